#include "dsp/Limiter.h"

#include <algorithm>
#include <cmath>

namespace dyn
{

void Limiter::prepare (double newSampleRate, int maxBlock)
{
    sampleRate = newSampleRate;
    oversampler.prepare (maxBlock);

    lookahead = std::max (1, (int) std::ceil (0.002 * sampleRate));
    delayLength = std::max (0, lookahead + oversampler.latency);

    const auto L = (size_t) lookahead;
    const auto blockSize = (size_t) std::max (maxBlock, 0);

    for (auto& line : delay)
        line.assign ((size_t) delayLength + 1, 0.0f);

    box.assign (L + 1, 0.0);
    dequeValue.assign (L + 4, 0.0);
    dequeTime.assign (L + 4, 0);
    peaks.assign (blockSize, 0.0f);

    oversampler.reset();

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

    // 6. Peak estimate per host sample: the largest magnitude of its four
    //    oversampled samples over all channels (a NaN never wins).
    std::fill (peaks.begin(), peaks.begin() + numSamples, 0.0f);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        const float* x = up[ch];

        for (int i = 0; i < numSamples; ++i)
        {
            float p = peaks[(size_t) i];

            for (int k = 0; k < 4; ++k)
            {
                const float v = std::abs (x[4 * i + k]);
                p = v > p ? v : p;
            }

            peaks[(size_t) i] = p;
        }
    }

    // 7. Per sample: envelope, sliding maximum, box average, gain, delayed output.
    const int L = lookahead;
    const int ring = L + 4;
    const int delaySlots = delayLength + 1;
    double blockMax = 0.0;

    for (int i = 0; i < numSamples; ++i)
    {
        inputGain += (targetGain - inputGain) * alpha;

        const double level = (double) peaks[(size_t) i] * inputGain;
        const double need = level > ceiling ? 20.0 * std::log10 (level / ceiling) : 0.0;

        envDb = std::max (envDb - releaseStep, need);

        // Sliding maximum over the last L+1 envelope values.
        if (dequeHead != dequeTail)
        {
            while (dequeHead != dequeTail && dequeTime[(size_t) dequeHead] < sampleCount - L)
                dequeHead = (dequeHead + 1) % ring;
        }

        while (dequeHead != dequeTail)
        {
            const int newest = (dequeTail + ring - 1) % ring;

            if (envDb < dequeValue[(size_t) newest])
                break;

            dequeTail = newest;
        }

        dequeValue[(size_t) dequeTail] = envDb;
        dequeTime[(size_t) dequeTail] = sampleCount;
        dequeTail = (dequeTail + 1) % ring;
        ++sampleCount;

        const double windowMax = dequeValue[(size_t) dequeHead];

        // Moving average over the last L+1 window maxima.
        boxSum += windowMax - box[(size_t) boxPos];
        box[(size_t) boxPos] = windowMax;
        boxPos = (boxPos + 1) % (L + 1);

        const double gr = std::max (boxSum / (double) (L + 1), 0.0);
        const double gain = std::pow (10.0, gr / -20.0) * inputGain;

        const int readPos = (delayWrite + 1) % delaySlots;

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

    // 8. +0 rather than -0 when nothing was reduced.
    lastGrDb = (float) (0.0 - blockMax);
}

} // namespace dyn
