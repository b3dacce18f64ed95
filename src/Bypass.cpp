/*
 * Each channel's input passes through a ring into a dry buffer, which is then crossfaded with the
 * processed audio. For every block, pushInput must run before processing overwrites the input and
 * mix after it, with the same sample count, because mix reads what pushInput left in the dry
 * buffers. The fade position is kept between blocks, so a switch can span several.
 */
#include "Bypass.h"

#include <algorithm>
#include <cmath>

namespace lm
{

void Bypass::prepare (double sampleRate, int latencySamples, int maxBlock, int largestLatency)
{
    // Read before fadeLength changes below; a fade caught midway counts as processed.
    const bool wasDry = fadePos == fadeLength;

    for (auto& channel : line)
        channel.assign ((size_t) std::max ({ 1, latencySamples, largestLatency }), 0.0f);

    setLatency (latencySamples);

    for (auto& channel : dry)
        channel.assign ((size_t) std::max (1, maxBlock), 0.0f);

    fadeLength = std::max (1, (int) std::lround (fadeMs * 0.001 * sampleRate));
    fadePos = wasDry ? fadeLength : 0;
    lastDry = wasDry;
}

void Bypass::setLatency (int latencySamples) noexcept
{
    // The ring may be shorter than its storage, so a longer latency later needs no allocation.
    length = std::clamp (latencySamples, 1, (int) line[0].size());
    writePos = 0;

    for (auto& channel : line)
        std::fill (channel.begin(), channel.end(), 0.0f);
}

void Bypass::pushInput (const float* const* channels, int numChannels, int numSamples) noexcept
{
    int pos = writePos;

    // In runs up to the ring's end: each sample leaves the ring as the new one
    // takes its place.
    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* delay = line[(size_t) ch].data();
        auto* out = dry[(size_t) ch].data();
        const auto* in = channels[ch];
        pos = writePos;

        for (int i = 0; i < numSamples;)
        {
            // With length 64, pos 60 and 10 samples, the runs are 4 and 6.
            const int run = std::min (numSamples - i, length - pos);
            std::copy (delay + pos, delay + pos + run, out + i);
            std::copy (in + i, in + i + run, delay + pos);
            i += run;
            pos += run;

            if (pos == length)
                pos = 0;
        }
    }

    writePos = pos;
}

void Bypass::mix (float* const* channels, int numChannels, int numSamples, bool bypassed) noexcept
{
    const int target = bypassed ? fadeLength : 0;

    if (fadePos == target)
    {
        lastDry = bypassed;

        if (bypassed)
            for (int ch = 0; ch < numChannels; ++ch)
                std::copy (dry[(size_t) ch].data(), dry[(size_t) ch].data() + numSamples, channels[ch]);

        return;
    }

    // A switch reversed midway turns back from the current position, without a jump.
    const int step = bypassed ? 1 : -1;
    int pos = fadePos;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* io = channels[ch];
        const auto* d = dry[(size_t) ch].data();
        // Each channel replays the same ramp; fadePos moves on only after the last.
        pos = fadePos;

        for (int i = 0; i < numSamples; ++i)
        {
            if (pos != target)
                pos += step;

            // The ends of the fade are exact: processed untouched, dry copied.
            const auto g = (float) pos / (float) fadeLength;
            io[i] = pos == fadeLength ? d[i] : io[i] + g * (d[i] - io[i]);
        }
    }

    fadePos = pos;
    // A block that completes the fade to dry still reports false; the next bypassed one reports
    // true.
    lastDry = false;
}

} // namespace lm
