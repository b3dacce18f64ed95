#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace lm
{

/** The dry path of a plug-in that delays its audio. Hosts compensate the
    reported latency whether or not the plug-in is bypassed, so the bypassed
    output is the input delayed by exactly that latency, at unity gain. A
    switch between the processed and the dry signal is a short linear
    crossfade, equal in gain because the two signals are nearly alike; the
    caller keeps processing throughout so both are there to fade between.

    `prepare` allocates and clears; `pushInput` and `mix` run in place on at
    most two channels and `maxBlock` samples and allocate nothing. */
class Bypass
{
public:
    /** Length of a switch between processed and dry output. */
    static constexpr double fadeMs = 5.0;

    /** Sizes the delay for `latencySamples` (at least 1) and blocks of at most
        `maxBlock` samples and fills it with silence. A bypass that was on stays
        on, without a fade. */
    void prepare (double sampleRate, int latencySamples, int maxBlock, int largestLatency = 0);

    /** Changes the delay within what `prepare` allocated for (at least 1
        sample) and fills it with silence; the switch's state stays. */
    void setLatency (int latencySamples) noexcept;

    /** Takes the block's input before it is processed in place, and keeps the
        input from `latency` samples ago for `mix`. */
    void pushInput (const float* const* channels, int numChannels, int numSamples) noexcept;

    /** Replaces the processed block in place with what leaves the plug-in:
        processed, dry, or a fade from one to the other towards `bypassed`. */
    void mix (float* const* channels, int numChannels, int numSamples, bool bypassed) noexcept;

    /** The input `latency` samples ago for each sample of the block that
        pushInput took last. */
    const float* delayedInput (int channel) const noexcept { return dry[(std::size_t) channel].data(); }

    /** True when the last mixed block was the dry signal throughout. */
    bool lastBlockWasDry() const noexcept { return lastDry; }

    /** The delay of the dry path in samples. */
    int latency() const noexcept { return length; }

    /** Samples in one full switch. */
    int fadeSamples() const noexcept { return fadeLength; }

private:
    int length = 1;
    int writePos = 0;
    std::array<std::vector<float>, 2> line;
    std::array<std::vector<float>, 2> dry;

    int fadeLength = 1;
    int fadePos = 0; // 0 is all processed, fadeLength all dry
    bool lastDry = false;
};

} // namespace lm
