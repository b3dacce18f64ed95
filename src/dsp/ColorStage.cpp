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

    const int blockSize = std::max (maxBlock, 0);

    for (auto& line : dry)
        line.assign ((size_t) (dryDelay + blockSize), 0.0f);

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

    if (scratch.getNumChannels() != 2 || scratch.getNumSamples() != blockSize)
        scratch.setSize (2, blockSize);

    scratch.clear();
    oversampler.reset();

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

    // 4. Back to the host rate: `scratch` now holds the wet signal, but for
    //    the oversampler's all-pass, which runs in the loop below.
    float* const* wet = scratch.getArrayOfWritePointers();
    oversampler.processDownToAllPass (wet, numChannels, (int) N);

    // 5. Dry delay, the all-pass, the DC blocker and the choice of output.
    //    `dry` holds the last `dryDelay` inputs in front of the block.
    if (numSamples <= 0)
        return;

    for (size_t ch = 0; ch < n; ++ch)
        std::copy (channels[ch], channels[ch] + N, dry[ch].data() + dryDelay);

    // The all-pass and the DC blocker run in every mode, so that Warm starts
    // from a settled filter; both channels and both recursions in one loop,
    // so that the four chains overlap.
    const auto blockDc = [this] (double w, double& s1, double& s2)
    {
        const double y = b0 * w + s1;
        s1 = b1 * w - a1 * y + s2;
        s2 = b2 * w - a2 * y;
        return (float) y;
    };

    auto left = oversampler.allPass[0], right = oversampler.allPass[1];
    const bool delayed = left.active;

    if (n == 2)
    {
        double l1 = z1[0], l2 = z2[0], r1 = z1[1], r2 = z2[1];

        for (size_t i = 0; i < N; ++i)
        {
            const float l = delayed ? left.process (wet[0][i]) : wet[0][i];
            const float r = delayed ? right.process (wet[1][i]) : wet[1][i];
            wet[0][i] = l;
            wet[1][i] = r;
            channels[0][i] = blockDc ((double) l, l1, l2);
            channels[1][i] = blockDc ((double) r, r1, r2);
        }

        z1 = { l1, r1 };
        z2 = { l2, r2 };
    }
    else if (n == 1)
    {
        double s1 = z1[0], s2 = z2[0];

        for (size_t i = 0; i < N; ++i)
        {
            const float l = delayed ? left.process (wet[0][i]) : wet[0][i];
            wet[0][i] = l;
            channels[0][i] = blockDc ((double) l, s1, s2);
        }

        z1[0] = s1;
        z2[0] = s2;
    }

    oversampler.allPass = { left, right };

    for (size_t ch = 0; ch < n; ++ch)
    {
        float* line = dry[ch].data();

        if (mode == 0)
            std::copy (line, line + N, channels[ch]);
        else if (mode == 2)
            std::copy (wet[ch], wet[ch] + N, channels[ch]);

        std::copy (line + N, line + N + (size_t) dryDelay, line);
    }
}

} // namespace dyn
