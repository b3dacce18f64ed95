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
    shape (vectorKernels(), 1, x, (int) n, g);
}

void ColorStage::shapeTape (float* x, std::size_t n, float g) noexcept
{
    shape (vectorKernels(), 2, x, (int) n, g);
}

void ColorStage::shape (const VectorKernels& kernels, int mode, float* x, int n, float g) noexcept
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

    dcBlocker.b0 = 0.5 * (1.0 + cosw) / a0;
    dcBlocker.b1 = -(1.0 + cosw) / a0;
    dcBlocker.b2 = dcBlocker.b0;
    dcBlocker.a1 = -2.0 * cosw / a0;
    dcBlocker.a2 = (1.0 - alpha) / a0;

    if (scratch.getNumChannels() != 2 || scratch.getNumSamples() != blockSize)
        scratch.setSize (2, blockSize);

    reset();
}

void ColorStage::reset() noexcept
{
    for (auto& line : dry)
        std::fill (line.begin(), line.end(), 0.0f);

    scratch.clear();
    oversampler.reset();
    dcBlocker.reset();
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
    if (numSamples <= 0 || n == 0)
        return;

    for (size_t ch = 0; ch < n; ++ch)
        std::copy (channels[ch], channels[ch] + N, dry[ch].data() + dryDelay);

    // The all-pass and the DC blocker run in every mode, so that Warm starts
    // from a settled filter; both channels in one loop and one filter, so
    // that the recursions overlap (a mono block runs silence in the second).
    auto left = oversampler.allPass[0], right = oversampler.allPass[1];
    auto blocker = dcBlocker;
    const bool delayed = left.active;
    const bool stereo = n == 2;

    for (size_t i = 0; i < N; ++i)
    {
        const float l = delayed ? left.process (wet[0][i]) : wet[0][i];
        wet[0][i] = l;
        float r = 0.0f;

        if (stereo)
        {
            r = delayed ? right.process (wet[1][i]) : wet[1][i];
            wet[1][i] = r;
        }

        const auto y = blocker.process (StereoBiquad::Pair { (double) l, (double) r });
        channels[0][i] = (float) y[0];

        if (stereo)
            channels[1][i] = (float) y[1];
    }

    dcBlocker = blocker;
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
