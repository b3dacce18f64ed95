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
} // namespace

void Limiter::prepare (double newSampleRate, int maxBlock)
{
    sampleRate = newSampleRate;
    oversampler.prepare (maxBlock, Oversampler::Filters::peakDetector);
    jassert (oversampler.upLatency <= (float) oversampler.latency);

    lookahead = std::max (1, (int) std::ceil (0.002 * sampleRate));
    delayLength = std::max (0, lookahead + oversampler.latency);

    const auto L = (size_t) lookahead;
    const auto blockSize = (size_t) std::max (maxBlock, 0);

    for (auto& line : delay)
        line.assign ((size_t) delayLength + 1, 0.0f);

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
    meterPhases.assign ((size_t) meterFactor - 1, std::vector<float> ((size_t) meterTaps, 0.0f));

    for (int p = 1; p < meterFactor; ++p)
        TruePeakInterpolator::designPhase (meterFactor, p, meterPhases[(size_t) p - 1].data(), meterTaps);

    meterLead = meterFactor > 1 ? std::max (0, (int) std::floor (oversampler.upLatency - (meterLength - 1) / 2.0 / meterFactor)) : 0;

    // The detector's way up is shorter than the delay the audio gets, so its
    // readings would lead the audio by several samples, and the reduction would
    // already be releasing when the peak passes. They wait so that the full
    // reduction arrives two samples before the peak: its neighbours, which
    // shape the crest between the samples, are then reduced as deeply.
    constexpr int leadSamples = 2;
    detectorWait = std::max (0, (int) std::floor ((float) oversampler.latency - oversampler.upLatency) - leadSamples);

    for (auto& line : meterInput)
        line.assign ((size_t) (meterTaps - 1) + blockSize, 0.0f);

    meterPeaks.assign ((size_t) meterLead + blockSize, 0.0f);

    // The bass path (see `process`). A second-order Butterworth low-pass; its
    // readings wait so that they line up with the detector's, less the
    // filter's own group delay at low frequencies (sqrt 2 / w0).
    {
        const double w0 = juce::MathConstants<double>::twoPi * bassCutoffHz;
        const double k = std::tan (0.5 * w0 / sampleRate);
        const double norm = 1.0 / (1.0 + juce::MathConstants<double>::sqrt2 * k + k * k);
        Biquad lowPass;
        lowPass.b0 = k * k * norm;
        lowPass.b1 = 2.0 * lowPass.b0;
        lowPass.b2 = lowPass.b0;
        lowPass.a1 = 2.0 * (k * k - 1.0) * norm;
        lowPass.a2 = (1.0 - juce::MathConstants<double>::sqrt2 * k + k * k) * norm;
        bassFilter = { lowPass, lowPass };

        const double filterDelay = juce::MathConstants<double>::sqrt2 / w0 * sampleRate;
        bassWait = std::max (0, (int) std::lround ((double) detectorWait + oversampler.upLatency - filterDelay));
        bassHeld.prepare (std::max (lookahead, (int) std::ceil (bassHoldMs * 0.001 * sampleRate)));
        bassPeaks.assign ((size_t) bassWait + blockSize, 0.0f);
    }

    box.assign (L + 1, 0.0);
    held.prepare (lookahead);
    peaks.assign ((size_t) detectorWait + blockSize, 0.0f);
    crestInput.assign (2 + 4 * blockSize, 0.0f);
    crestOut.assign (4 * blockSize, 0.0f);

    oversampler.reset();

    crestHistory = {};
    delayWrite = 0;
    envDb = 0.0;
    boxSum = 0.0;
    boxPos = 0;
    for (auto& f : bassFilter)
        f.reset();

    bassEnvDb = 0.0;
    bassHeldOver = 0.0;
    bassHeldDb = 0.0;
    lastGrDb = 0.0f;
    inputGain = -1.0;
}

void Limiter::process (float* const* channels, int numChannels, int numSamples, const LimParams& params) noexcept
{
    numChannels = std::clamp (numChannels, 0, 2);

    // 1-2. Targets and the 5 ms one-pole of the input gain.
    const double targetGain = std::pow (10.0, (double) params.inputDb / 20.0);
    const double ceiling = std::pow (10.0, (double) params.ceilingDb / 20.0);

    if (inputGain < 0.0)
        inputGain = targetGain;

    const double alpha = 1.0 - std::exp (-1.0 / (0.005 * sampleRate));

    // 3. Up-sample the block for the detector.
    float* const* up = oversampler.processUp (channels, numChannels, numSamples);

    // 4. Nothing to limit.
    if (numSamples <= 0)
    {
        lastGrDb = 0.0f;
        return;
    }

    // 5. Release rate in dB per sample.
    const double releaseSamples = std::max (sampleRate * (double) params.releaseMs * 0.001, 1.0);
    const double releaseStep = 6.0 / releaseSamples;

    // 6. Peak estimate per host sample. The 4x samples alone miss the crest
    //    between them (by up to 0.69 dB for content near fs/2), so every local
    //    maximum of the 4x magnitude is refined by a parabola through it and its
    //    two neighbours, which leaves under 0.08 dB for a tone at fs/2 and far
    //    less below. The crest around 4x sample k-1 is known once sample k
    //    has arrived; it counts for host sample floor (k / 4), a quarter of a
    //    sample early, which the audio delay more than covers. A NaN never wins.
    float* fresh = peaks.data() + detectorWait;
    std::fill (fresh, fresh + numSamples, 0.0f);

    const auto& kernels = oversampler.kernelSet();

    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* x = crestInput.data();
        const int n4 = 4 * numSamples;

        x[0] = crestHistory[(size_t) ch][0];
        x[1] = crestHistory[(size_t) ch][1];
        std::copy (up[ch], up[ch] + n4, x + 2);
        kernels.crest (x + 2, crestOut.data(), n4);
        crestHistory[(size_t) ch] = { x[n4], x[n4 + 1] };

        const auto larger = [] (float a, float b) { return a > b ? a : b; };
        const float* c = crestOut.data();

        for (int i = 0; i < numSamples; ++i)
            fresh[i] = larger (larger (larger (c[4 * i], c[4 * i + 1]), larger (c[4 * i + 2], c[4 * i + 3])), fresh[i]);
    }

    // 6b. The BS.1770 meter's reading, taken from the host-rate input and
    //     delayed to line up with the 4x detector's. `peaks` then holds, from
    //     index 0, the readings that are due now (see `detectorWait`).
    if (meterFactor > 1)
    {
        float* reading = meterPeaks.data() + meterLead;
        std::fill (reading, reading + numSamples, 0.0f);

        for (int ch = 0; ch < numChannels; ++ch)
        {
            float* history = meterInput[(size_t) ch].data();
            float* now = history + meterTaps - 1;
            std::copy (channels[ch], channels[ch] + numSamples, now);

            for (const auto& phase : meterPhases)
                kernels.firPeak (now, reading, numSamples, phase.data(), meterTaps);

            std::copy (history + numSamples, history + numSamples + meterTaps - 1, history);
        }

        for (int i = 0; i < numSamples; ++i)
            fresh[i] = meterPeaks[(size_t) i] > fresh[i] ? meterPeaks[(size_t) i] : fresh[i];

        std::copy (meterPeaks.begin() + numSamples, meterPeaks.begin() + numSamples + meterLead, meterPeaks.begin());
    }

    // 6c. The bass reading: the larger low-passed magnitude of the channels.
    //     Both channels in one pass, so their two recursions overlap.
    {
        float* reading = bassPeaks.data() + bassWait;
        auto& left = bassFilter[0];
        auto& right = bassFilter[1];

        if (numChannels == 2)
        {
            for (int i = 0; i < numSamples; ++i)
            {
                const auto l = (float) std::abs (left.process ((double) channels[0][i]));
                const auto r = (float) std::abs (right.process ((double) channels[1][i]));
                reading[i] = l > r ? l : r;
            }
        }
        else
        {
            for (int i = 0; i < numSamples; ++i)
                reading[i] = (float) std::abs (left.process ((double) channels[0][i]));
        }
    }

    // 7. Per sample: envelope, sliding maximum, box average, gain, delayed output.
    const int L = lookahead;
    const int delaySlots = delayLength + 1;
    constexpr double dbToLogGain = -0.11512925464970228; // 10^(-dB/20) = e^(dB * -ln (10) / 20)
    constexpr double logToDb = 8.685889638065035;        // 20 log10 (x) = ln (x) * 20 / ln (10)
    const double bassMarginGain = std::pow (10.0, bassMarginDb / 20.0);
    const double perCeiling = 1.0 / ceiling;
    double blockMax = 0.0;

    for (int i = 0; i < numSamples; ++i)
    {
        inputGain += (targetGain - inputGain) * alpha;

        const double level = (double) peaks[(size_t) i] * inputGain;
        const double over = level * perCeiling;
        const double need = over > 1.0 ? logToDb * std::log (over) : 0.0;

        envDb = std::max (envDb - releaseStep, need);

        // The bass path: as much of the need as the low-passed signal, with its
        // margin, accounts for; held, then released at the same rate. It holds
        // the level over the ceiling, whose maximum changes rarely, and takes
        // the logarithm only when it does. Levels under the ceiling all count
        // as the ceiling: equal values keep the deque short and its branches
        // predictable.
        const double bassLevel = (double) bassPeaks[(size_t) i] * inputGain * bassMarginGain;
        const double bassOver = bassHeld.push (std::max (bassLevel >= level ? over : bassLevel * perCeiling, 1.0));

        if (bassOver != bassHeldOver)
        {
            bassHeldOver = bassOver;
            bassHeldDb = bassOver > 1.0 ? logToDb * std::log (bassOver) : 0.0;
        }

        bassEnvDb = std::max (bassEnvDb - releaseStep, bassHeldDb);

        const double windowMax = std::max (held.push (envDb), bassEnvDb);

        // Moving average over the last L+1 window maxima.
        boxSum += windowMax - box[(size_t) boxPos];
        box[(size_t) boxPos] = windowMax;
        boxPos = boxPos == L ? 0 : boxPos + 1;

        const double gr = std::max (boxSum / (double) (L + 1), 0.0);
        const double gain = gr > 0.0 ? std::exp (gr * dbToLogGain) * inputGain : inputGain;

        const int readPos = delayWrite + 1 == delaySlots ? 0 : delayWrite + 1;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto& line = delay[(size_t) ch];
            line[(size_t) delayWrite] = channels[ch][i];

            const double y = (double) line[(size_t) readPos] * gain;
            channels[ch][i] = (float) std::min (std::max (y, -ceiling), ceiling);
        }

        delayWrite = readPos;
        blockMax = std::max (blockMax, gr);
    }

    std::copy (peaks.begin() + numSamples, peaks.begin() + numSamples + detectorWait, peaks.begin());
    std::copy (bassPeaks.begin() + numSamples, bassPeaks.begin() + numSamples + bassWait, bassPeaks.begin());

    // 8. +0 rather than -0 when nothing was reduced.
    lastGrDb = (float) (0.0 - blockMax);
}

} // namespace dyn
