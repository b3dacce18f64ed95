#pragma once

#include "dsp/StereoBiquad.h"
#include "dsp/VectorKernels.h"
#include "dsp/TruePeakInterpolator.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

namespace dyn
{

/** Loudness of the plug-in's output after ITU-R BS.1770: K-weighting,
    400 ms gating blocks every 100 ms, an absolute gate at -70 LUFS and a
    relative gate 10 LU below the absolute-gated loudness; the loudness range
    after EBU Tech 3342; and the true peak.

    The momentary value (the last 400 ms) and the short-term value (the last
    3 s) are published every 100 ms in `momentaryLufs` and `shortTermLufs`.
    Every gating block since the last prepare or reset is kept in an 800-bin
    histogram from which `integratedLufs` works out the integrated loudness on
    demand, and every short-term value in a finer one from which
    `loudnessRangeLu` works out the loudness range; neither grows with the
    length of the programme. `truePeakDb` holds the highest true peak since
    the last prepare or reset, read through the interpolator of a BS.1770
    meter (TruePeakInterpolator.h): 4x at 44.1 and 48 kHz, 2x at 88.2 and
    96 kHz, none from 176.4 kHz.

    Threads: `prepare` runs off the audio thread; `process` and `finishHop` run
    on the audio thread and write everything; the message thread may load
    `momentaryLufs`, `shortTermLufs` and `truePeakDb`, store true into
    `resetRequested` and call `integratedLufs` and `loudnessRangeLu` at any
    time. The histograms' bins are relaxed atomics, each read and written
    whole, so nobody waits and nobody reads a torn element. */
class Loudness
{
public:
    static constexpr int ringHops = 30;  // 3 s of 100 ms hops
    static constexpr int numBins = 800;  // -70 to +10 LUFS in 0.1 LU steps

    // Short-term values for the loudness range, -70 to +10 LUFS in 0.02 LU
    // steps: fine enough that the two percentiles, taken at bin centres, are
    // each within 0.01 LU of the exact values.
    static constexpr int rangeBinsPerLu = 50;
    static constexpr int numRangeBins = 80 * rangeBinsPerLu;

    /** Computes the K-weighting filters and the true-peak interpolator for
        `sampleRate` and clears the whole measurement; leaves `resetRequested`
        alone. Not real-time. */
    void prepare (double sampleRate);

    /** Measures `count` samples of `left` and, unless it is null, `right`.
        First carries out a pending reset. Real-time safe. */
    void process (const float* left, const float* right, int count) noexcept;

    /** Closes the current hop: stores it in the ring, adds a gating block to
        the histogram, refreshes the momentary and short-term values and adds
        the short-term value to the range histogram. Called by process. */
    void finishHop() noexcept;

    /** The integrated loudness in LUFS from the histogram, or minus infinity
        when there is nothing to report. Safe on any thread. */
    float integratedLufs() const noexcept;

    /** The loudness range in LU from the short-term histogram, or minus
        infinity when no short-term value has passed the gates. Safe on any
        thread. */
    float loudnessRangeLu() const noexcept;

    /** How many times the true-peak interpolator raises the rate: 4, 2 or 1. */
    int truePeakFactor() const noexcept { return peakFactor; }

    //==============================================================================
    std::atomic<float> momentaryLufs { -std::numeric_limits<float>::infinity() };
    std::atomic<float> shortTermLufs { -std::numeric_limits<float>::infinity() };
    std::atomic<float> truePeakDb { -std::numeric_limits<float>::infinity() }; // dBTP
    int hopSize = 4800;
    int hopCount = 0;
    int hopsFilled = 0;
    int hopPos = 0;
    double hopEnergy = 0.0;
    StereoBiquad shelf;
    StereoBiquad highPass;
    std::array<double, ringHops> hopRing {};
    std::array<std::atomic<std::uint32_t>, numBins> histCount {};
    std::array<std::atomic<double>, numBins> histEnergy {};

    // The range's relative gate needs only the mean of all short-term values
    // above the absolute gate, so one sum of their mean squares suffices.
    std::array<std::atomic<std::uint32_t>, numRangeBins> rangeCount {};
    std::atomic<double> rangeEnergy { 0.0 };

    std::atomic<bool> resetRequested { false };

private:
    void clear() noexcept;
    void measureTruePeak (const float* left, const float* right, int count) noexcept;

    // The true peak is read in chunks of the input, each after the last
    // samples of the chunk before, so that the filters run over contiguous
    // memory whatever the host's block size.
    static constexpr int peakChunk = 256;
    static constexpr int peakHistory = TruePeakInterpolator::tapsPerPhase (2) - 1; // the longest phase's

    int peakFactor = 4;
    int peakTaps = TruePeakInterpolator::tapsPerPhase (4);
    std::array<float, 3 * TruePeakInterpolator::tapsPerPhase (4)> peakPhases {}; // phases 1, 2, 3 one after another
    std::array<std::array<float, peakHistory + peakChunk>, 2> peakInput {};       // per channel
    int peakSkip = 0;        // samples whose interpolated points do not count yet
    float peakLinear = 0.0f; // the highest true peak so far, as a gain
    const VectorKernels* kernels = &vectorKernels();
};

static_assert (std::atomic<double>::is_always_lock_free, "the histogram's energies must be lock-free atomics");
static_assert (std::atomic<std::uint32_t>::is_always_lock_free, "the histogram's counts must be lock-free atomics");
static_assert (std::atomic<float>::is_always_lock_free, "the published values must be lock-free atomics");

} // namespace dyn
