/*
 * Steps a lookahead change through its stages from two sides that share stage and position.
 * switchDue, called before a block, starts the fade-out and ends the drain; shapeInput counts
 * samples and makes the other moves, so the path switches only between blocks.
 */
#include "LookaheadChange.h"

#include <algorithm>
#include <cmath>

namespace lm
{

void LookaheadChange::prepare (double sampleRate)
{
    fadeLength = std::max (1, (int) std::lround (fadeMs * 0.001 * sampleRate));
    stage = Stage::steady;
    position = 0;
}

bool LookaheadChange::switchDue (float wantedMs, float currentMs, int latencySamples) noexcept
{
    // A wantedMs that moves during a change starts no second one; it is compared again once
    // steady.
    if (stage == Stage::steady && wantedMs != currentMs)
    {
        stage = Stage::fadingOut;
        position = 0;
    }

    // With a latency of 240, position 240 still waits and 241 switches.
    if (stage == Stage::draining && position > latencySamples)
    {
        stage = Stage::fadingIn;
        position = 0;
        return true;
    }

    return false;
}

void LookaheadChange::shapeInput (float* const* channels, int numChannels, int numSamples) noexcept
{
    if (stage == Stage::steady)
        return;

    for (int i = 0; i < numSamples; ++i)
    {
        float gain = 0.0f;

        if (stage == Stage::fadingOut || stage == Stage::fadingIn)
        {
            // Linear, and reaching 0 (or 1) on the fade's last sample.
            const auto step = (float) (position + 1) / (float) fadeLength;
            gain = stage == Stage::fadingOut ? 1.0f - step : step;

            if (++position == fadeLength)
            {
                position = 0;
                stage = stage == Stage::fadingOut ? Stage::draining : Stage::steady;
            }
        }
        else
        {
            ++position;
        }

        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][i] *= gain;

        // The fade-in can end mid-block; going on would silence the remaining samples.
        if (stage == Stage::steady)
            return;
    }
}

} // namespace lm
