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

    for (auto& line : recent)
        line.assign ((size_t) std::clamp ((int) std::ceil (catchUpSeconds * sampleRate), 1, catchUpMostSamples), 0.0f);

    reset();
}

void ColorStage::reset() noexcept
{
    for (auto& line : dry)
        std::fill (line.begin(), line.end(), 0.0f);

    scratch.clear();
    oversampler.reset();
    dcBlocker.reset();
    recentEnd = recentHeld = 0;
    shapedPathCurrent = true; // from silence, which is where it would be
}

void ColorStage::process (float* const* channels, int numChannels, int numSamples, int mode, float driveDb) noexcept
{
    numChannels = std::clamp (numChannels, 0, 2);
    const auto n = (size_t) numChannels;
    const auto N = (size_t) std::max (numSamples, 0);
    const auto g = (float) std::pow (10.0, (double) driveDb / 20.0);
    const bool shaped = mode != 0;

    if (N == 0 || n == 0)
        return;

    // "Clean" never uses the shaped path, so it does not run it; a switch to
    // another colour first brings that path to where it would be had it run
    // all along (see catchUp), so that the switch sounds as it always has.
    if (shaped && ! shapedPathCurrent)
        catchUp (numChannels, g);

    remember (channels, numChannels, (int) N);

    for (size_t ch = 0; ch < n; ++ch)
        std::copy (channels[ch], channels[ch] + N, dry[ch].data() + dryDelay);

    if (shaped)
    {
        float* const* wet = runShapedPath (channels, numChannels, (int) N, mode, g, channels);

        if (mode == 2)
            for (size_t ch = 0; ch < n; ++ch)
                std::copy (wet[ch], wet[ch] + N, channels[ch]);
    }

    shapedPathCurrent = shaped;

    // `dry` holds the last `dryDelay` inputs in front of the block.
    for (size_t ch = 0; ch < n; ++ch)
    {
        float* line = dry[ch].data();

        if (! shaped)
            std::copy (line, line + N, channels[ch]);

        std::copy (line + N, line + N + (size_t) dryDelay, line);
    }
}

float* const* ColorStage::runShapedPath (const float* const* input, int numChannels, int numSamples, int mode, float g,
                                         float* const* blocked) noexcept
{
    const auto n = (size_t) numChannels;
    const auto N = (size_t) numSamples;

    // 1. Up-sample the block.
    float* const* up = oversampler.processUp (input, numChannels, numSamples);

    // 2-3. Shape every oversampled sample of the n channels.
    for (size_t ch = 0; ch < n; ++ch)
        shape (oversampler.kernelSet(), mode, up[ch], 4 * numSamples, g);

    // 4. Back to the host rate: `scratch` now holds the wet signal, but for
    //    the oversampler's all-pass, which runs in the loop below.
    float* const* wet = scratch.getArrayOfWritePointers();
    oversampler.processDownToAllPass (wet, numChannels, numSamples);

    // 5. The all-pass and the DC blocker run in every shaped colour, so that
    //    Warm starts from a settled filter; both channels in one loop and one
    //    filter, so that the recursions overlap (a mono block runs silence in
    //    the second).
    auto& left = oversampler.allPass[0];
    auto& right = oversampler.allPass[1];
    float allPass[] { left.a, left.xPrev, left.yPrev, right.xPrev, right.yPrev };
    const bool stereo = n == 2;
    oversampler.kernelSet().allPassAndBlock (wet[0], stereo ? wet[1] : nullptr, (int) N, left.active ? allPass : nullptr,
                                             dcBlocker, blocked != nullptr ? blocked[0] : nullptr,
                                             blocked != nullptr && stereo ? blocked[1] : nullptr);
    left.xPrev = allPass[1], left.yPrev = allPass[2];
    right.xPrev = allPass[3], right.yPrev = allPass[4];
    return wet;
}

void ColorStage::remember (const float* const* channels, int numChannels, int numSamples) noexcept
{
    const auto capacity = (int) recent[0].size();

    if (capacity == 0) // not prepared
        return;

    for (int ch = 0; ch < numChannels; ++ch)
        for (int done = 0; done < numSamples;)
        {
            const auto at = (recentEnd + done) % capacity;
            const auto n = std::min (numSamples - done, capacity - at);
            std::copy (channels[ch] + done, channels[ch] + done + n, recent[(size_t) ch].data() + at);
            done += n;
        }

    recentEnd = (recentEnd + numSamples) % capacity;
    recentHeld = std::min (recentHeld + numSamples, capacity);
}

// The shaped path's state depends on what entered it: its filters' histories
// on the last few dozen samples, exactly, and the DC blocker (10 Hz, its
// memory decaying by e in 22 ms) on the last fraction of a second, to within
// float rounding after `catchUpSeconds`. So the path restarts from silence
// and runs over the input it would have seen (shaped with Warm's curve, as
// it always was where "Clean" ran it), as far back as it is kept or to the
// last reset. Once per switch, 0.3 s of shaping in one block, about 0.2 ms
// at 48 kHz; above 96 kHz less than 0.3 s is kept, so that the block stays
// short (0.15 s at 192 kHz, where the blocker starts within 1.5e-4).
void ColorStage::catchUp (int numChannels, float g) noexcept
{
    oversampler.reset();
    dcBlocker.reset();

    const auto capacity = (int) recent[0].size();
    const auto maxBlock = scratch.getNumSamples();

    for (int done = 0; done < recentHeld;)
    {
        const auto at = (recentEnd - recentHeld + done + capacity) % capacity;
        const auto n = std::min ({ recentHeld - done, capacity - at, maxBlock });
        const float* input[] { recent[0].data() + at, recent[1].data() + at };
        runShapedPath (input, numChannels, n, 1, g, nullptr);
        done += n;
    }
}

} // namespace dyn
