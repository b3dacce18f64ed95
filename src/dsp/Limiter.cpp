#include "dsp/Limiter.h"

#include "dsp/TruePeakInterpolator.h"

#include <algorithm>
#include <cmath>

namespace dyn
{

namespace
{
/*  A peak that the bass alone nearly reaches recurs every half period of the
    bass, so its reduction is held for longer than half a period of the
    lowest bass that matters (25 Hz), and the gain no longer rises and falls
    with the waveform: that modulation is what multiplies bass into harmonics
    and sidebands. A peak that the bass does not account for (a snare, a
    cymbal, the top of the mix) is held only over the lookahead as before.

    "Accounts for": the low-passed level, raised by the margin, reaches the
    peak. 2 dB covers the filter's loss at 200 Hz (1.4 dB) and a bass carrying
    a quarter of its amplitude in treble (the SMPTE twin tone's 4:1). */
constexpr double bassCutoffHz = 250.0;
constexpr double bassMarginDb = 2.0;
constexpr double bassHoldMs = 20.0;

/** A second-order Butterworth low-pass at `cutoffHz` (bilinear transform). */
void makeButterworthLowPass (StereoBiquad& filter, double cutoffHz, double sampleRate)
{
    const double w0 = juce::MathConstants<double>::twoPi * cutoffHz;
    const double k = std::tan (0.5 * w0 / sampleRate);
    const double norm = 1.0 / (1.0 + juce::MathConstants<double>::sqrt2 * k + k * k);
    filter.b0 = k * k * norm;
    filter.b1 = 2.0 * filter.b0;
    filter.b2 = filter.b0;
    filter.a1 = 2.0 * (k * k - 1.0) * norm;
    filter.a2 = (1.0 - juce::MathConstants<double>::sqrt2 * k + k * k) * norm;
}
} // namespace

void Limiter::prepare (double newSampleRate, int maxBlock)
{
    sampleRate = newSampleRate;
    oversampler.prepare (maxBlock, Oversampler::Filters::peakDetector);
    jassert (oversampler.upLatency <= (float) oversampler.latency);

    guardBand.prepare (sampleRate, maxBlock);

    // Whatever the guard band leaves, the way up reads within its pass band's
    // ripple; the detector makes up for the lowest it can read. Dense content
    // near the top of the band (a saturated colour's harmonics, full-band
    // noise) sums several tones between the 4x samples, where the crest of
    // one sinusoid reads up to 0.02 dB low: 0.01 dB of headroom covers that
    // for the cost of 0.01 dB of level, where a detector at 8x would double
    // its cost.
    constexpr double crestHeadroomDb = 0.01;
    detectorGainAt2Ms = std::pow (10.0, crestHeadroomDb / 20.0) / oversampler.upGainFloor (GuardBandFilter::stopbandEdge);

    // The detector's way up is shorter than the delay the audio gets, so its
    // readings would lead the audio by several samples, and the reduction would
    // already be releasing when the peak passes. They wait so that the full
    // reduction arrives two samples before the peak: its neighbours, which
    // shape the crest between the samples, are then reduced as deeply. The
    // guard band's delay comes out of that wait first, and adds to the
    // latency only where it is longer; but always by at least
    // `guardBeyondWait`: Auto's early reading ramps in over the whole
    // latency, and 16 samples less of it at 48 kHz (231 in place of 247)
    // measured up to 7 % more movement above 100 Hz.
    constexpr int leadSamples = 2, guardBeyondWait = 29;
    const int wait = std::max (0, (int) std::floor ((float) oversampler.latency - oversampler.upLatency) - leadSamples);
    guardInWait = std::max (0, std::min (guardBand.latency - guardBeyondWait, wait));
    detectorWait = wait - guardInWait;

    // Everything that grows with the lookahead is sized for the longest.
    const int longest = lookaheadSamples (maxLookaheadMs, sampleRate);
    const auto L = (size_t) longest;
    const auto longestDelay = (size_t) std::max (0, longest + oversampler.latency - guardInWait);
    const auto longestEarly = (size_t) latencyFor (maxLookaheadMs);
    const auto blockSize = (size_t) std::max (maxBlock, 0);

    for (auto& line : delay)
        line.assign (longestDelay + blockSize, 0.0f);

    // BS.1770 meters interpolate with a short filter (4x below 96 kHz, 2x
    // below 192 kHz; here the 49-tap Hann-windowed sinc of the common reference
    // implementation, TruePeakInterpolator.h) whose images make it read a
    // little above the 4x detector on dense high-frequency content. The
    // detector also takes that reading, so the output passes such a meter too.
    // Its filter is centred 24 / factor samples back; the readings wait in
    // `meterPeaks` until they line up with the 4x detector's (never later, so
    // the ramp still leads).
    meterFactor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 1;
    constexpr int meterLength = TruePeakInterpolator::length;
    meterTaps = (meterLength + meterFactor - 1) / meterFactor;
    meterPhases.assign ((size_t) ((meterFactor - 1) * meterTaps), 0.0f);

    for (int p = 1; p < meterFactor; ++p)
        TruePeakInterpolator::designPhase (meterFactor, p, meterPhases.data() + (p - 1) * meterTaps, meterTaps);

    meterLead = meterFactor > 1 ? std::max (0, (int) std::floor (oversampler.upLatency - (meterLength - 1) / 2.0 / meterFactor)) : 0;

    for (auto& line : meterInput)
        line.assign ((size_t) (meterTaps - 1) + blockSize, 0.0f);

    meterPeaks.assign ((size_t) meterLead + blockSize, 0.0f);

    // The bass path (see `process`). A second-order Butterworth low-pass over
    // the input as it enters (the guard band changes nothing down there); its
    // readings wait so that they line up with the detector's, which come
    // through the guard band and the way up, less the filter's own group
    // delay at low frequencies (sqrt 2 / w0).
    {
        makeButterworthLowPass (bassFilter, bassCutoffHz, sampleRate);
        const double w0 = juce::MathConstants<double>::twoPi * bassCutoffHz;
        const double filterDelay = juce::MathConstants<double>::sqrt2 / w0 * sampleRate;
        const double detectorDelay = guardBand.latency + oversampler.upLatency + detectorWait;
        bassWait = std::max (0, (int) std::lround (detectorDelay - filterDelay));
        bassHeld.prepare (0, std::max (longest, (int) std::ceil (bassHoldMs * 0.001 * sampleRate)));
        bassPeaks.assign ((size_t) bassWait + blockSize, 0.0f);
    }

    // The early reading's low-pass: second-order Butterworth at the guard
    // band's pass-band edge (19 kHz, and no higher than 0.42 fs).
    makeButterworthLowPass (earlyFilter, std::min (guardBand.passbandEdgeHz, 0.42 * sampleRate), sampleRate);

    box.assign (L + 1 + blockSize, 0.0);
    needHeld.prepare (0, longest - 1);
    envelopes.assign (L + 1 + blockSize, 0.0);
    peaks.assign ((size_t) detectorWait + blockSize, 0.0f);
    gains.assign (blockSize, 0.0);
    inputGains.assign (blockSize, 1.0);
    needs.assign (blockSize, 0.0);
    needMaxes.assign (blockSize, 0.0);
    bassHolds.assign (blockSize, 0.0);
    reductions.assign (blockSize, 0.0);

    earlyHeld.prepare (0, (int) longestEarly - 1);
    earlyBox.assign (longestEarly + 1 + blockSize, 0.0);
    earlyEnvelopes.assign (longestEarly + 1 + blockSize, 0.0);
    earlyPeaks.assign (blockSize, 0.0f);
    earlyCrests.assign (blockSize, 0.0f);

    for (auto& line : earlyInput)
        line.assign (2 + blockSize, 0.0f);
    earlyNeeds.assign (blockSize, 0.0);
    earlyNeedMaxes.assign (blockSize, 0.0);
    earlyReductions.assign (blockSize, 0.0);
    earlyUnused.assign (blockSize, 0.0);

    setLookahead (lookaheadSetting);
}

int Limiter::lookaheadSamples (float ms, double rate) noexcept
{
    // ms * 0.001 first: 2 ms gives 0.002 exactly as a double, as it always has.
    const auto held = std::clamp (ms, minLookaheadMs, maxLookaheadMs);
    return std::max (1, (int) std::ceil ((double) held * 0.001 * rate));
}

int Limiter::latencyFor (float ms) const noexcept
{
    return guardBand.latency + std::max (0, lookaheadSamples (ms, sampleRate) + oversampler.latency - guardInWait);
}

void Limiter::setLookahead (float ms) noexcept
{
    lookaheadSetting = std::clamp (ms, minLookaheadMs, maxLookaheadMs);
    lookahead = lookaheadSamples (lookaheadSetting, sampleRate);
    delayLength = std::max (0, lookahead + oversampler.latency - guardInWait);
    latency = guardBand.latency + delayLength;

    // The early reading, taken from the input as it enters (its crests one
    // sample late), reaches its full reduction two samples before the peak
    // leaves, as the exact one does: it ramps in over the whole latency.
    constexpr int leadSamples = 2;
    earlyLength = std::max (1, latency - leadSamples - 1);

    // A gain that falls faster than over 2 ms spreads what is near the top of
    // the band beyond the guard band's edge, where the 4x detector reads a
    // little low (0.5 ms: white noise 0.005 dB over the ideal margin); up to
    // 0.01 dB more headroom below 2 ms covers it.
    const auto shortness = std::clamp ((2.0 - (double) lookaheadSetting) / 1.5, 0.0, 1.0);
    detectorGain = shortness > 0.0 ? detectorGainAt2Ms * std::pow (10.0, 0.01 * shortness / 20.0) : detectorGainAt2Ms;

    needHeld.setSpan (lookahead - 1);
    bassHeld.setSpan (std::max (lookahead, (int) std::ceil (bassHoldMs * 0.001 * sampleRate)));
    earlyHeld.setSpan (earlyLength - 1);
    clearState();
}

void Limiter::clearState() noexcept
{
    const auto clear = [] (auto& v) { std::fill (v.begin(), v.end(), 0); };

    for (auto& line : delay)
        clear (line);

    for (auto& line : meterInput)
        clear (line);

    clear (meterPeaks);
    clear (bassPeaks);
    clear (box);
    clear (envelopes);
    clear (peaks);
    clear (earlyBox);
    clear (earlyEnvelopes);

    for (auto& line : earlyInput)
        clear (line);

    oversampler.reset();
    guardBand.reset();
    needHeld.reset();
    bassHeld.reset();
    earlyHeld.reset();

    crestHistory = {};
    envDb = 0.0;
    boxSum = 0.0;
    boxQuiet = 0;
    bassFilter.reset();
    earlyFilter.reset();

    bassEnvDb = 0.0;
    samplesDone = 0;
    bassHeldOver = 0.0;
    bassHeldDb = 0.0;
    lastGrDb = 0.0f;
    inputGain = -1.0;

    earlyRunning = false;
    earlyQuiet = 0;
    earlyEnvDb = 0.0;
    earlyBoxSum = 0.0;
}

void Limiter::process (float* const* channels, int numChannels, int numSamples, const LimParams& params) noexcept
{
    numChannels = std::clamp (numChannels, 0, 2);

    const double targetGain = std::pow (10.0, (double) params.inputDb / 20.0);
    const double ceiling = std::pow (10.0, (double) params.ceilingDb / 20.0);

    // The first block after `prepare` starts at the target, without a glide.
    if (inputGain < 0.0)
        inputGain = targetGain;

    // The early reading starts with Auto and stops once, after a switch to
    // Manual, what it holds has released: the reduction never steps.
    earlyRunning = earlyRunning || params.autoRelease;

    if (earlyRunning)
        keepEarlyInput (channels, numChannels, numSamples);

    // The serial stages run the early reading's chains beside the exact ones,
    // in the same loops, where the processor overlaps them.
    readBass (channels, numChannels, numSamples, earlyRunning);

    // Every stage after this one sees the band-limited signal, and only that
    // reaches the output.
    guardBand.process (channels, numChannels, numSamples);
    float* const* up = oversampler.processUp (channels, numChannels, numSamples);

    if (numSamples <= 0)
    {
        lastGrDb = 0.0f;
        return;
    }

    readCrests (up, numChannels, numSamples);
    readMeterInterpolator (channels, numChannels, numSamples);
    glideInputGain (targetGain, numSamples);
    computeNeed (ceiling, numSamples);
    holdMaxima (numSamples);

    if (earlyRunning)
    {
        computeEarlyNeed (params.autoRelease, ceiling, numChannels, numSamples);
        releaseAndAverage<true> (params.releaseMs, numSamples);
    }
    else
    {
        releaseAndAverage<false> (params.releaseMs, numSamples);
    }

    const double deepestDb = reductionToGain (numSamples);
    applyGain (channels, numChannels, numSamples, ceiling);
    advanceReadings (numSamples);

    if (earlyRunning && ! params.autoRelease && earlyQuiet > earlyLength)
        earlyRunning = false;

    // +0 rather than -0 when nothing was reduced.
    lastGrDb = (float) (0.0 - deepestDb);
}

// The early reading: the larger crest of the channels as they enter, read at
// the host rate (the crest of the sinusoid through each local maximum and its
// neighbours, as the 4x detector reads its own samples), before the guard
// band and the detector's filters delay them. It is an estimate, and the
// exact reading that follows catches what it misses. A short low-pass (run
// in readBass) keeps out most of what the guard band removes (a tone near
// fs/2 would otherwise be read at full level and reduced for, though it
// never reaches the output) with a delay of about a sample where music has
// its peaks. Here the input is kept as it enters; a mono call leaves the
// second channel silent.
void Limiter::keepEarlyInput (const float* const* channels, int numChannels, int numSamples) noexcept
{
    for (int ch = 0; ch < 2; ++ch)
    {
        float* now = earlyInput[(size_t) ch].data() + 2;

        if (ch < numChannels)
            std::copy (channels[ch], channels[ch] + numSamples, now);
        else
            std::fill (now, now + numSamples, 0.0f);
    }
}

// The early reading's need from its low-passed input's crests (in Manual,
// while it releases, nothing), and its maximum over its window.
void Limiter::computeEarlyNeed (bool autoRelease, double ceiling, int numChannels, int numSamples) noexcept
{
    const auto& kernels = oversampler.kernelSet();
    float* peak = earlyPeaks.data();
    std::fill (peak, peak + numSamples, 0.0f);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* line = earlyInput[(size_t) ch].data();
        kernels.crest (line + 2, earlyCrests.data(), numSamples);

        for (int i = 0; i < numSamples; ++i)
            peak[i] = earlyCrests[(size_t) i] > peak[i] ? earlyCrests[(size_t) i] : peak[i];
    }

    for (auto& line : earlyInput)
        std::copy (line.begin() + numSamples, line.begin() + numSamples + 2, line.begin());

    if (autoRelease)
        kernels.needDb (peak, peak, gains.data(), detectorGain / ceiling, 1.0, earlyNeeds.data(), earlyUnused.data(), numSamples);
    else
        std::fill (earlyNeeds.begin(), earlyNeeds.begin() + numSamples, 0.0);

    earlyHeld.process (earlyNeeds.data(), earlyNeedMaxes.data(), numSamples);
}

// The 4x detector's reading per host sample. The 4x samples alone miss the
// crest between them (by up to 0.69 dB for content near fs/2), so every local
// maximum of the 4x magnitude is refined to the crest of the sinusoid through
// it and its two neighbours, which is exact for a tone at any frequency (a
// parabola left up to 0.06 dB at 0.48 fs). The crest around 4x sample k-1 is known once sample k has arrived;
// it counts for host sample floor (k / 4), a quarter of a sample early, which
// the audio delay more than covers. A NaN never wins.
void Limiter::readCrests (const float* const* up, int numChannels, int numSamples) noexcept
{
    float* fresh = peaks.data() + detectorWait;
    std::fill (fresh, fresh + numSamples, 0.0f);
    const auto& kernels = oversampler.kernelSet();

    for (int ch = 0; ch < numChannels; ++ch)
    {
        // The first host sample's crests reach two 4x samples back, into the
        // last block; the others' lie within this block.
        auto& history = crestHistory[(size_t) ch];
        const float* x = up[ch];
        const int n4 = 4 * numSamples;
        const float first[6] = { history[0], history[1], x[0], x[1], x[2], x[3] };
        kernels.crestPeak (first + 2, fresh, 1);
        kernels.crestPeak (x + 4, fresh + 1, numSamples - 1);
        history = { x[n4 - 2], x[n4 - 1] };
    }
}

// What the BS.1770 meter's interpolator reads, taken from the host-rate input
// and delayed to line up with the 4x detector's; the larger of the two counts.
// `peaks` then holds, from index 0, the readings that are due now (see
// `detectorWait`).
void Limiter::readMeterInterpolator (const float* const* channels, int numChannels, int numSamples) noexcept
{
    if (meterFactor <= 1)
        return;

    const auto& kernels = oversampler.kernelSet();
    float* fresh = peaks.data() + detectorWait;
    float* reading = meterPeaks.data() + meterLead;
    std::fill (reading, reading + numSamples, 0.0f);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* history = meterInput[(size_t) ch].data();
        float* now = history + meterTaps - 1;
        std::copy (channels[ch], channels[ch] + numSamples, now);

        kernels.firPeak (now, reading, numSamples, meterPhases.data(), meterTaps, meterFactor - 1);

        std::copy (history + numSamples, history + numSamples + meterTaps - 1, history);
    }

    for (int i = 0; i < numSamples; ++i)
        fresh[i] = meterPeaks[(size_t) i] > fresh[i] ? meterPeaks[(size_t) i] : fresh[i];

    std::copy (meterPeaks.begin() + numSamples, meterPeaks.begin() + numSamples + meterLead, meterPeaks.begin());
}

// The bass reading: the larger low-passed magnitude of the channels as they
// enter, both in one filter (a mono call leaves the second at rest); and with
// the early reading, its low-pass over the input kept as it entered, in place.
void Limiter::readBass (const float* const* channels, int numChannels, int numSamples, bool withEarly) noexcept
{
    oversampler.kernelSet().bassReading (channels[0], numChannels == 2 ? channels[1] : nullptr, numSamples, bassFilter,
                                         bassPeaks.data() + bassWait, withEarly ? &earlyFilter : nullptr,
                                         earlyInput[0].data() + 2, earlyInput[1].data() + 2);
}

// The input gain of every sample: a one-pole glide with a 5 ms time constant
// where it moves, the target itself once it has arrived (where the glide adds
// nothing).
void Limiter::glideInputGain (double targetGain, int numSamples) noexcept
{
    const double alpha = 1.0 - std::exp (-1.0 / (0.005 * sampleRate));
    double* gain = gains.data();

    for (int i = 0; i < numSamples; ++i)
    {
        const double next = inputGain + (targetGain - inputGain) * alpha;

        if (next == inputGain) // arrived, or as close as the glide's rounding gets
        {
            std::fill (gain + i, gain + numSamples, inputGain);
            break;
        }

        inputGain = next;
        gain[i] = inputGain;
    }
}

// The detector's need in dB, and what the bass path holds: as much of the need
// as the low-passed signal, with its margin, accounts for. Levels under the
// ceiling all count as the ceiling.
void Limiter::computeNeed (double ceiling, int numSamples) noexcept
{
    const double perCeiling = detectorGain / ceiling;
    const double bassMarginGain = std::pow (10.0, bassMarginDb / 20.0);
    oversampler.kernelSet().needDb (peaks.data(), bassPeaks.data(), gains.data(), perCeiling, bassMarginGain,
                                    needs.data(), bassHolds.data(), numSamples);
}

// The maxima over the windows. The envelope never falls faster than it
// releases and never lies under the need, so its maximum over the last L+1
// samples is the larger of its value L samples ago and the need's maximum over
// the last L (exactly, as a rounded subtraction of the release never raises a
// value). The bass hold keeps the level over the ceiling, whose maximum
// changes rarely, and takes the logarithm only when it does.
void Limiter::holdMaxima (int numSamples) noexcept
{
    constexpr double logToDb = 8.685889638065035; // 20 log10 (x) = ln (x) * 20 / ln (10)
    double* bass = bassHolds.data();
    needHeld.process (needs.data(), needMaxes.data(), numSamples);
    bassHeld.process (bass, bass, numSamples);

    for (int i = 0; i < numSamples; ++i)
    {
        if (bass[i] != bassHeldOver)
        {
            bassHeldOver = bass[i];
            bassHeldDb = bassHeldOver > 1.0 ? logToDb * std::log (bassHeldOver) : 0.0;
        }

        bass[i] = bassHeldDb;
    }
}

// What is serial: the envelope's and the bass hold's releases at 6 dB per
// release time, and the moving sum over the last L+1 window maxima.
// `envelopes` holds the last L+1 values in front of the block's.
//
// With the early reading, its own release and moving average over
// earlyLength + 1 samples run in the same loop, and leave its reduction in
// dB. A single average over the whole window smooths the reduction most (two
// shorter ones in a row measured more movement above 100 Hz). Once its window
// has held nothing for a whole window in Manual, it has released completely,
// and stops.
template <bool withEarly>
void Limiter::releaseAndAverage (float releaseMs, int numSamples) noexcept
{
    const double releaseSamples = std::max (sampleRate * (double) releaseMs * 0.001, 1.0);
    const double releaseStep = 6.0 / releaseSamples;
    const int L = lookahead;
    const double* need = needs.data();
    const double* bass = bassHolds.data();
    const double* needMax = needMaxes.data();
    double env = envDb, bassEnv = bassEnvDb, sum = boxSum;
    int quietBox = boxQuiet;
    double* envelope = envelopes.data() + L + 1;
    double* held = box.data() + L + 1; // the window maxima: the last L+1 in front of the block's

    const int E = earlyLength;
    const double perEarlyWindow = 1.0 / (E + 1);
    const double* earlyNeed = earlyNeeds.data();
    const double* earlyNeedMax = earlyNeedMaxes.data();
    double earlyEnv = earlyEnvDb, earlySum = earlyBoxSum;
    int quiet = earlyQuiet;
    double* earlyEnvelope = earlyEnvelopes.data() + E + 1;
    double* earlyHeldMax = earlyBox.data() + E + 1;

    for (int i = 0; i < numSamples; ++i)
    {
        env = std::max (env - releaseStep, need[i]);
        envelope[i] = env;
        bassEnv = std::max (bassEnv - releaseStep, bass[i]);

        const double windowMax = std::max (std::max (envelope[i - L], needMax[i]), bassEnv);
        sum += windowMax - held[i - L - 1];
        held[i] = windowMax;
        quietBox = windowMax > 0.0 ? 0 : quietBox + 1;

        // A box of zeros sums to zero, not to what rounding left over, so
        // the reduction ends at 0 dB exactly.
        if (quietBox > L)
            sum = 0.0;

        reductions[(size_t) i] = sum;

        if constexpr (withEarly)
        {
            earlyEnv = std::max (earlyEnv - releaseStep, earlyNeed[i]);
            earlyEnvelope[i] = earlyEnv;

            const double earlyWindowMax = std::max (std::max (earlyEnvelope[i - E], earlyNeedMax[i]), 0.0);
            earlySum += earlyWindowMax - earlyHeldMax[i - E - 1];
            earlyHeldMax[i] = earlyWindowMax;
            quiet = earlyWindowMax > 0.0 ? 0 : quiet + 1;

            // A box of zeros sums to zero, not to what rounding left over.
            if (quiet > E)
                earlySum = 0.0;

            earlyReductions[(size_t) i] = earlySum * perEarlyWindow;
        }
    }

    std::copy (envelope + numSamples - (L + 1), envelope + numSamples, envelopes.begin());
    envDb = env;
    bassEnvDb = bassEnv;
    boxSum = sum;
    std::copy (held + numSamples - (L + 1), held + numSamples, box.begin());
    boxQuiet = quietBox;
    samplesDone += numSamples;

    if constexpr (withEarly)
    {
        std::copy (earlyEnvelope + numSamples - (E + 1), earlyEnvelope + numSamples, earlyEnvelopes.begin());
        earlyEnvDb = earlyEnv;
        earlyBoxSum = earlySum;
        std::copy (earlyHeldMax + numSamples - (E + 1), earlyHeldMax + numSamples, earlyBox.begin());
        earlyQuiet = quiet;
    }
}

// The moving average in dB and the gain that applies it, the input gain
// included; returns the block's deepest reduction.
double Limiter::reductionToGain (int numSamples) noexcept
{
    double* gr = reductions.data();
    const double deepest = oversampler.kernelSet().averageReduction (gr, earlyRunning ? earlyReductions.data() : nullptr,
                                                                     (double) (lookahead + 1), numSamples);
    std::copy (gains.begin(), gains.begin() + numSamples, inputGains.begin());
    oversampler.kernelSet().reductionGain (gr, gains.data(), numSamples);
    return deepest;
}

// The audio, delayed by the lookahead and the detector's latency (less what
// the guard band has delayed it already), times the gain, and held within the
// ceiling. `delay` holds the last `delayLength`
// inputs in front of the block.
void Limiter::applyGain (float* const* channels, int numChannels, int numSamples, double ceiling) noexcept
{
    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* line = delay[(size_t) ch].data();
        std::copy (channels[ch], channels[ch] + numSamples, line + delayLength);
        oversampler.kernelSet().applyGain (line, gains.data(), ceiling, channels[ch], numSamples);
        std::copy (line + numSamples, line + numSamples + delayLength, line);
    }
}

// The readings that wait for their moment move to the front.
void Limiter::advanceReadings (int numSamples) noexcept
{
    std::copy (peaks.begin() + numSamples, peaks.begin() + numSamples + detectorWait, peaks.begin());
    std::copy (bassPeaks.begin() + numSamples, bassPeaks.begin() + numSamples + bassWait, bassPeaks.begin());
}

} // namespace dyn
