#pragma once

#include "dsp/GuardBandFilter.h"
#include "dsp/Oversampler.h"
#include "dsp/SlidingMax.h"
#include "dsp/StereoBiquad.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <vector>

namespace dyn
{

/** The limiter's per-block parameters. */
struct LimParams
{
    float inputDb = 0.0f;     ///< input gain, dB (0 to 24)
    float ceilingDb = -1.0f;  ///< ceiling, dBTP (-6 to -0.1)
    float releaseMs = 100.0f; ///< time in which the reduction recovers by 6 dB
    bool autoRelease = false; ///< "Auto": the reduction also ramps in over the whole latency (see Limiter)
};

/** True-peak lookahead limiter: input gain, a peak detector, a sliding
    maximum and a box average over the lookahead, a release of 6 dB per release
    time, and a hard clip of the delayed audio at the ceiling.

    The detector reads the true peak, not the largest sample: a 4x copy made
    by a wide-band up-sampler (flat to 0.453 fs), each local maximum refined
    to the crest of the sinusoid through it and its neighbours, and the larger of that and what a BS.1770 meter's own
    interpolator reads between the samples. The input first passes a
    linear-phase low-pass that leaves nothing above 0.4525 fs (GuardBandFilter.h),
    so nothing reaches the output that the detector cannot read: the output
    holds its ceiling on any true-peak meter, an ideal reconstruction
    included, within a few hundredths of a dB.

    "Auto" adds an early reading: the crests of the input, low-passed at the
    guard band's edge and taken as it enters, so that the reduction they call
    for ramps in over the whole latency rather than over the lookahead alone. Movement above 20 Hz is set
    by how fast the gain falls into a peak; the early ramp is several times
    slower at the same latency. The exact reading still follows, and the
    deeper of the two reductions applies, so the ceiling holds as in Manual.

    The lookahead is a setting (`setLookahead`, 0.5 to 20 ms); every buffer
    is sized for the longest in `prepare`.

    `prepare` allocates and clears; `process` and `setLookahead` run in place
    on at most two channels and at most `maxBlock` samples and allocate nothing. */
class Limiter
{
public:
    static constexpr float minLookaheadMs = 0.5f, defaultLookaheadMs = 2.0f, maxLookaheadMs = 20.0f;

    /** Allocates and clears everything for `sampleRate`, blocks of at most
        `maxBlock` samples and lookaheads up to maxLookaheadMs; keeps the
        lookahead last set. Never called from `process`. */
    void prepare (double sampleRate, int maxBlock);

    /** Changes the lookahead (held to 0.5 to 20 ms) and with it `lookahead` and
        `latency`, and clears every state as `prepare` does: the audio starts
        again from silence, so the caller fades around it. */
    void setLookahead (float ms) noexcept;

    /** The lookahead in use, ms. */
    float lookaheadMs() const noexcept { return lookaheadSetting; }

    /** The latency that `setLookahead (ms)` would give, at the prepared rate. */
    int latencyFor (float ms) const noexcept;

    /** The lookahead L in samples for `ms` (held to 0.5 to 20 ms) at `rate`: rounded up, at least 1. */
    static int lookaheadSamples (float ms, double rate) noexcept;

    /** Limits `numSamples` samples of `numChannels` (at most 2) channels in place
        and leaves the block's deepest smoothed reduction in `lastGrDb`. */
    void process (float* const* channels, int numChannels, int numSamples, const LimParams& params) noexcept;

    /** Minus the largest smoothed gain reduction of the last block, dB; never positive. */
    float lastGrDb = 0.0f;

    /** The input gain (linear, after its glide) that the last block's output
        samples were raised by, one per sample. */
    const double* appliedInputGains() const noexcept { return inputGains.data(); }

private:
    double sampleRate = 48000.0;
    float lookaheadSetting = defaultLookaheadMs;
    int guardInWait = 0; // the part of the guard band's delay that the detector's wait absorbs

public:
    /** The detector's 4x oversampler; its `latency` is part of the plug-in latency. */
    Oversampler oversampler;

private:
    int delayLength = 0;
    std::array<std::vector<float>, 2> delay; // the last delayLength inputs, then the block

public:
    /** The lookahead L in host samples: the setting rounded up, at least 1. */
    int lookahead = 96;

    /** The delay from input to output in host samples: the guard band, the
        lookahead and the detector's latency, less the part of the guard
        band's delay that the detector's wait absorbs. */
    int latency = 0;

    /** Empties the band above 0.4525 fs before anything reads or passes the signal. */
    GuardBandFilter guardBand;

private:
    void clearState() noexcept;

    // The stages of `process`, in order.
    void keepEarlyInput (const float* const* channels, int numChannels, int numSamples) noexcept;
    void readCrests (const float* const* up, int numChannels, int numSamples) noexcept;
    void readMeterInterpolator (const float* const* channels, int numChannels, int numSamples) noexcept;
    void readBass (const float* const* channels, int numChannels, int numSamples, bool withEarly) noexcept;
    void glideInputGain (double targetGain, int numSamples) noexcept;
    void computeNeed (double ceiling, int numSamples) noexcept;
    void holdMaxima (int numSamples) noexcept;
    void computeEarlyNeed (bool autoRelease, double ceiling, int numChannels, int numSamples) noexcept;
    template <bool withEarly>
    void releaseAndAverage (float releaseMs, int numSamples) noexcept;
    double reductionToGain (int numSamples) noexcept;
    void applyGain (float* const* channels, int numChannels, int numSamples, double ceiling) noexcept;
    void advanceReadings (int numSamples) noexcept;

    double detectorGain = 1.0;       // makes up for the up-sampler's pass-band ripple, with headroom
    double detectorGainAt2Ms = 1.0;  // that at a lookahead of 2 ms and more
    std::vector<double> box;       // the window maxima: the last L+1, then the block's
    SlidingMax needHeld;           // the need's maximum over the last L samples
    std::vector<double> envelopes; // the envelope's last L+1 values, then the block's
    double boxSum = 0.0;
    double envDb = 0.0;
    int64_t samplesDone = 0;
    double inputGain = -1.0;
    int boxQuiet = 0; // samples since the window maximum was last above 0
    std::vector<float> peaks;

    // The bass path: the part of the need that a low-passed copy of the input
    // accounts for, held for longer than half a period of the lowest bass.
    StereoBiquad bassFilter;           // both channels
    int bassWait = 0;                  // aligns the bass reading with the detector's
    std::vector<float> bassPeaks;      // readings waiting for their moment, then the block's
    SlidingMax bassHeld;               // of the bass level over the ceiling
    double bassHeldOver = 0.0, bassHeldDb = 0.0; // its last maximum, and that in dB
    double bassEnvDb = 0.0;
    std::array<std::array<float, 2>, 2> crestHistory {}; // last two 4x samples per channel

    // The block's values per sample, between the vector passes and the serial one.
    std::vector<double> gains;      // input gain, then the whole gain
    std::vector<double> inputGains; // the input gain, as applied, for appliedInputGains()
    std::vector<double> needs;      // the detector's need, dB
    std::vector<double> needMaxes;  // its maximum over the last L samples
    std::vector<double> bassHolds;  // the bass level over the ceiling (at least 1), its held maximum, that in dB
    std::vector<double> reductions; // the moving sum, then the reduction in dB

    // The early reading of "Auto", held and averaged over earlyLength + 1
    // samples. It runs while Auto is on and, after a switch to Manual, until
    // its reduction has released to nothing.
    int earlyLength = 1;
    bool earlyRunning = false;
    int earlyQuiet = 0;                 // samples since its window maximum was last above 0
    SlidingMax earlyHeld;
    std::vector<float> earlyPeaks;      // the block's early readings
    StereoBiquad earlyFilter;           // keeps what the guard band takes out from reading early
    std::array<std::vector<float>, 2> earlyInput; // the last 2 filtered input samples, then the block's
    std::vector<float> earlyCrests;
    std::vector<double> earlyNeeds, earlyNeedMaxes, earlyReductions;
    std::vector<double> earlyUnused; // the need kernel's bass output, which the early reading has no use for
    std::vector<double> earlyBox, earlyEnvelopes; // the last earlyLength + 1 of each, then the block's
    double earlyEnvDb = 0.0, earlyBoxSum = 0.0;

    // What a BS.1770 meter's short interpolator reads between the samples.
    int meterFactor = 4;
    int meterTaps = 12;  // per phase
    int meterLead = 0;   // how much sooner than the 4x detector its readings arrive
    int detectorWait = 0; // how long every reading waits in `peaks` before it is used
    std::vector<float> meterPhases; // meterFactor - 1 phases of meterTaps, one after another
    std::array<std::vector<float>, 2> meterInput; // history + block, per channel
    std::vector<float> meterPeaks;                // readings waiting for their moment, then the block's

    friend struct LimiterTestAccess; // lets the tests read the envelope and its window
};

} // namespace dyn
