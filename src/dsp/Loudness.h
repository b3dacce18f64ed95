#pragma once

#include "dsp/Biquad.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

namespace dyn
{

/** Loudness of the plug-in's output after ITU-R BS.1770: K-weighting,
    400 ms gating blocks every 100 ms, an absolute gate at -70 LUFS and a
    relative gate 10 LU below the absolute-gated loudness.

    The short-term value (the last 3 s) is published in `shortTermLufs`; every
    gating block since the last prepare or reset is kept in an 800-bin
    histogram from which `integratedLufs` works out the integrated loudness on
    demand.

    Threads: `prepare` runs off the audio thread; `process` and `finishHop` run
    on the audio thread and write everything; the message thread may load
    `shortTermLufs`, store true into `resetRequested` and call `integratedLufs`
    at any time. The histogram's bins are relaxed atomics, each read and
    written whole, so nobody waits and nobody reads a torn element. */
class Loudness
{
public:
    using Biquad = dyn::Biquad;

    static constexpr int ringHops = 30;  // 3 s of 100 ms hops
    static constexpr int numBins = 800;  // -70 to +10 LUFS in 0.1 LU steps

    /** Computes the K-weighting filters for `sampleRate` and clears the whole
        measurement; leaves `resetRequested` alone. Not real-time. */
    void prepare (double sampleRate);

    /** Measures `count` samples of `left` and, unless it is null, `right`.
        First carries out a pending reset. Real-time safe. */
    void process (const float* left, const float* right, int count) noexcept;

    /** Closes the current hop: stores it in the ring, adds a gating block to
        the histogram and refreshes the short-term value. Called by process. */
    void finishHop() noexcept;

    /** The integrated loudness in LUFS from the histogram, or minus infinity
        when there is nothing to report. Safe on any thread. */
    float integratedLufs() const noexcept;

    //==============================================================================
    std::atomic<float> shortTermLufs { -std::numeric_limits<float>::infinity() };
    int hopSize = 4800;
    int hopCount = 0;
    int hopsFilled = 0;
    int hopPos = 0;
    double hopEnergy = 0.0;
    std::array<Biquad, 2> shelf {};
    std::array<Biquad, 2> highPass {};
    std::array<double, ringHops> hopRing {};
    std::array<std::atomic<std::uint32_t>, numBins> histCount {};
    std::array<std::atomic<double>, numBins> histEnergy {};
    std::atomic<bool> resetRequested { false };

private:
    void clear() noexcept;
};

static_assert (std::atomic<double>::is_always_lock_free, "the histogram's energies must be lock-free atomics");
static_assert (std::atomic<std::uint32_t>::is_always_lock_free, "the histogram's counts must be lock-free atomics");
static_assert (std::atomic<float>::is_always_lock_free, "the short-term value must be a lock-free atomic");

} // namespace dyn
