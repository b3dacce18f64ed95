#include "dsp/Limiter.h"

#include <algorithm>
#include <cmath>

namespace dyn
{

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
    // implementation) whose images make it read a little above the 4x
    // detector on dense high-frequency content. The detector also takes that
    // reading, so the output passes such a meter too. Its filter is centred
    // 24 / factor samples back; the readings wait in `meterPeaks` until they
    // line up with the 4x detector's (never later, so the ramp still leads).
    meterFactor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 1;
    constexpr int meterLength = 49;
    meterTaps = (meterLength + meterFactor - 1) / meterFactor;
    meterPhases.assign ((size_t) meterFactor - 1, std::vector<float> ((size_t) meterTaps, 0.0f));

    for (int j = 0; j < meterLength; ++j)
    {
        const double m = (double) j - (meterLength - 1) / 2.0;
        const double x = m * juce::MathConstants<double>::pi / meterFactor;
        const double hann = 0.5 * (1.0 - std::cos (juce::MathConstants<double>::twoPi * j / (meterLength - 1)));
        const int phase = j % meterFactor;

        if (phase != 0)
            meterPhases[(size_t) phase - 1][(size_t) (j / meterFactor)] = (float) ((std::abs (m) < 1e-9 ? 1.0 : std::sin (x) / x) * hann);
    }

    // Each phase is scaled to unity gain at DC: the window leaves them up to
    // 0.008 dB above it, which would cost loudness on every low-frequency peak.
    for (auto& phase : meterPhases)
    {
        float sum = 0.0f;

        for (float c : phase)
            sum += c;

        for (float& c : phase)
            c /= sum;
    }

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

    box.assign (L + 1, 0.0);
    dequeValue.assign (L + 4, 0.0);
    dequeTime.assign (L + 4, 0);
    peaks.assign ((size_t) detectorWait + blockSize, 0.0f);
    crestInput.assign (2 + 4 * blockSize, 0.0f);
    crestOut.assign (4 * blockSize, 0.0f);

    oversampler.reset();

    crestHistory = {};
    delayWrite = 0;
    envDb = 0.0;
    boxSum = 0.0;
    boxPos = 0;
    dequeHead = 0;
    dequeTail = 0;
    sampleCount = 0;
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

    // 7. Per sample: envelope, sliding maximum, box average, gain, delayed output.
    const int L = lookahead;
    const int ring = L + 4;
    const int delaySlots = delayLength + 1;
    constexpr double dbToLogGain = -0.11512925464970228; // 10^(-dB/20) = e^(dB * -ln (10) / 20)
    constexpr double logToDb = 8.685889638065035;        // 20 log10 (x) = ln (x) * 20 / ln (10)
    double blockMax = 0.0;

    for (int i = 0; i < numSamples; ++i)
    {
        inputGain += (targetGain - inputGain) * alpha;

        const double level = (double) peaks[(size_t) i] * inputGain;
        const double need = level > ceiling ? logToDb * std::log (level / ceiling) : 0.0;

        envDb = std::max (envDb - releaseStep, need);

        // Sliding maximum over the last L+1 envelope values.
        if (dequeHead != dequeTail)
        {
            while (dequeHead != dequeTail && dequeTime[(size_t) dequeHead] < sampleCount - L)
                dequeHead = dequeHead + 1 == ring ? 0 : dequeHead + 1;
        }

        while (dequeHead != dequeTail)
        {
            const int newest = dequeTail == 0 ? ring - 1 : dequeTail - 1;

            if (envDb < dequeValue[(size_t) newest])
                break;

            dequeTail = newest;
        }

        dequeValue[(size_t) dequeTail] = envDb;
        dequeTime[(size_t) dequeTail] = sampleCount;
        dequeTail = dequeTail + 1 == ring ? 0 : dequeTail + 1;
        ++sampleCount;

        const double windowMax = dequeValue[(size_t) dequeHead];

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

    // 8. +0 rather than -0 when nothing was reduced.
    lastGrDb = (float) (0.0 - blockMax);
}

} // namespace dyn
