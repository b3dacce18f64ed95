/*
 * Turns the output in place into the removed signal, a level-matched one, or both. Two fade
 * positions move one step per sample towards 0 or fadeLength, and carry over between blocks.
 * Before a channel is altered, its output is copied to kept; an untouched block skips that copy.
 */
#include "Monitor.h"

#include <algorithm>
#include <cmath>

namespace lm
{

void Monitor::prepare (double sampleRate, int maxBlock)
{
    fadeLength = std::max (1, (int) std::lround (fadeMs * 0.001 * sampleRate));
    listenPos = unityPos = 0;
    untouched = true;
    fresh = true;

    for (auto& channel : kept)
        channel.assign ((size_t) std::max (1, maxBlock), 0.0f);
}

void Monitor::process (float* const* channels, const float* const* dry, const double* inputGains, int numChannels,
                       int numSamples, bool removed, bool unity) noexcept
{
    const int listenTarget = removed ? fadeLength : 0;
    const int unityTarget = unity ? fadeLength : 0;

    // The first block after prepare starts at its targets, without a fade.
    if (fresh)
    {
        listenPos = listenTarget;
        unityPos = unityTarget;
        fresh = false;
    }

    // A target of 0 is not enough: a fade back to 0 may still be running.
    untouched = listenPos == 0 && unityPos == 0 && listenTarget == 0 && unityTarget == 0;

    if (untouched)
        return;

    const auto step = [] (int pos, int target) { return pos < target ? pos + 1 : pos > target ? pos - 1 : pos; };
    const auto length = (double) fadeLength;
    int listen = listenPos, level = unityPos;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* io = channels[ch];
        const float* d = dry[ch];
        // numSamples must not exceed the maxBlock given to prepare, which sized this buffer.
        std::copy (io, io + numSamples, kept[(size_t) ch].data());
        // Every channel restarts from the same positions, so all fade alike; the members are
        // updated after the loop.
        listen = listenPos;
        level = unityPos;

        for (int i = 0; i < numSamples; ++i)
        {
            listen = step (listen, listenTarget);
            level = step (level, unityTarget);

            // The ends of each fade are exact: the output untouched, the
            // difference and the inverse gain taken whole.
            const double out = io[i];
            double v = out;

            if (listen != 0)
            {
                // With gain 2, dry 0.4 and out 0.5 the difference is 0.3; halfway through the fade
                // v is 0.4.
                const double difference = inputGains[i] * (double) d[i] - out;
                v = listen == fadeLength ? difference : out + (difference - out) * ((double) listen / length);
            }

            if (level != 0)
            {
                // Applied after the listen blend, so the difference is scaled too. Gain 2 halfway
                // gives a factor of 0.75; the gain must not be zero.
                const double inverse = 1.0 / inputGains[i];
                v *= level == fadeLength ? inverse : 1.0 + (inverse - 1.0) * ((double) level / length);
            }

            io[i] = (float) v;
        }
    }

    listenPos = listen;
    unityPos = level;
}

} // namespace lm
