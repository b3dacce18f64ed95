#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace lm
{

/** What the user listens to while setting the limiter. "Removed" plays the
    input, gained and delayed as the output is, minus the output: exactly what
    limiting, colour and the final clip took away. "Unity" divides what plays
    by the input gain again, so that the ear compares dynamics, not loudness.
    Each switch is a short linear crossfade, as the bypass is.

    The processed block is kept as it came, so that the meters can go on
    measuring what the plug-in delivers. `prepare` allocates; `process` runs
    in place on at most two channels and `maxBlock` samples and allocates
    nothing. */
class Monitor
{
public:
    /** Length of a switch of either kind. */
    static constexpr double fadeMs = 5.0;

    /** Sizes the kept block and the fades. The first block after it starts
        where the switches stand, without a fade: no audio ran before it. */
    void prepare (double sampleRate, int maxBlock);

    /** Turns the processed block in `channels` into what the switches ask
        for. `dry` holds the input delayed by the plug-in's latency and
        `inputGains` the input gain the limiter applied to each sample. */
    void process (float* const* channels, const float* const* dry, const double* inputGains, int numChannels,
                  int numSamples, bool removed, bool unity) noexcept;

    /** True when the last block went out as processed, untouched. */
    bool lastBlockUntouched() const noexcept { return untouched; }

    /** The last block as processed, before the switches; valid only when
        lastBlockUntouched() is false. */
    const float* processed (int channel) const noexcept { return kept[(std::size_t) channel].data(); }

    /** Samples in one full switch. */
    int fadeSamples() const noexcept { return fadeLength; }

private:
    int fadeLength = 1;
    int listenPos = 0; // 0 is the output, fadeLength what was removed
    int unityPos = 0;  // 0 is as processed, fadeLength at the input's level
    bool untouched = true;
    bool fresh = true; // no block since prepare
    std::array<std::vector<float>, 2> kept;
};

} // namespace lm
