#include "dsp/ColorStage.h"

#include <algorithm>
#include <cmath>

namespace dyn
{

namespace
{
    // tanh (0.25) in float, as the curve defines it; set when the library loads, so
    // that the audio thread never meets a guarded static.
    const float tanhQuarter = std::tanh (0.25f);

    constexpr float halfPi = 1.5707964f;
    constexpr float twoOverPi = 0.63661975f;
}

float ColorStage::warmCurve (float x, float g) noexcept
{
    const float t = tanhQuarter;
    return (std::tanh (x * g + 0.25f) - t) / (g * (1.0f - t * t));
}

float ColorStage::tapeCurve (float x, float g) noexcept
{
    return std::atan (x * g * halfPi) * twoOverPi / g;
}

void ColorStage::shapeWarm (float* x, std::size_t n, float g) noexcept
{
    shape (halfBandKernels(), 1, x, (int) n, g);
}

void ColorStage::shapeTape (float* x, std::size_t n, float g) noexcept
{
    shape (halfBandKernels(), 2, x, (int) n, g);
}

void ColorStage::shape (const HalfBandKernels& kernels, int mode, float* x, int n, float g) noexcept
{
    if (mode == 2)
    {
        kernels.tapeCurve (x, n, g);
        return;
    }

    const float t = tanhQuarter;
    kernels.warmCurve (x, n, g, t, g * (1.0f - t * t));
}

void ColorStage::prepare (double sampleRate, int maxBlock)
{
    oversampler.prepare (maxBlock);

    dryDelay = std::max (0, oversampler.latency);

    for (auto& line : dry)
        line.assign ((size_t) dryDelay + 1, 0.0f);

    dryWrite = 0;

    // Second-order Butterworth high-pass at 10 Hz (audio-EQ-cookbook form).
    const double f = std::min (0.45 * sampleRate, 10.0);
    const double w = 2.0 * juce::MathConstants<double>::pi * f / sampleRate;
    const double alpha = std::sin (w) / 1.4142135623730951;
    const double cosw = std::cos (w);
    const double a0 = 1.0 + alpha;

    b0 = 0.5 * (1.0 + cosw) / a0;
    b1 = -(1.0 + cosw) / a0;
    b2 = b0;
    a1 = -2.0 * cosw / a0;
    a2 = (1.0 - alpha) / a0;

    const int blockSize = std::max (maxBlock, 0);

    if (scratch.getNumChannels() != 2 || scratch.getNumSamples() != blockSize)
        scratch.setSize (2, blockSize);

    scratch.clear();
    oversampler.reset();

    for (auto& line : dry)
        std::fill (line.begin(), line.end(), 0.0f);

    dryWrite = 0;
    z1 = {};
    z2 = {};
}

void ColorStage::process (float* const* channels, int numChannels, int numSamples, int mode, float driveDb) noexcept
{
    numChannels = std::clamp (numChannels, 0, 2);
    const auto n = (size_t) numChannels;
    const auto N = (size_t) std::max (numSamples, 0);

    // 1. Up-sample the block.
    float* const* up = oversampler.processUp (channels, numChannels, (int) N);

    // 2-3. Shape every oversampled sample of the n channels (also in "Clean",
    //      where the result is not used).
    const auto g = (float) std::pow (10.0, (double) driveDb / 20.0);

    for (size_t ch = 0; ch < n; ++ch)
        shape (oversampler.kernelSet(), mode, up[ch], 4 * (int) N, g);

    // 4. Back to the host rate: `scratch` now holds the wet signal.
    oversampler.processDown (scratch.getArrayOfWritePointers(), numChannels, (int) N);

    // 5. Dry delay, DC blocker and the choice of output.
    if (numSamples <= 0)
        return;

    const int slots = dryDelay + 1;

    for (int i = 0; i < numSamples; ++i)
    {
        const int readPos = (dryWrite + 1) % slots;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto& line = dry[(size_t) ch];
            line[(size_t) dryWrite] = channels[ch][i];
            const float dryOut = line[(size_t) readPos];

            const float wet = scratch.getSample (ch, i);
            const double w = (double) wet;
            const double y = b0 * w + z1[(size_t) ch];
            z1[(size_t) ch] = b1 * w - a1 * y + z2[(size_t) ch];
            z2[(size_t) ch] = b2 * w - a2 * y;

            channels[ch][i] = mode == 0 ? dryOut : (mode == 2 ? wet : (float) y);
        }

        dryWrite = readPos;
    }
}

} // namespace dyn
