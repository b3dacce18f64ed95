#pragma once

#include "dsp/Oversampler.h"
#include "dsp/StereoBiquad.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstddef>
#include <vector>

namespace dyn
{

/** The colour stage: "Clean" (mode 0) passes the input delayed by
    the oversampler's latency, and leaves the shaped path idle until another
    colour is chosen; "Warm" (1) shapes it at 4x with a biased tanh
    curve and removes the DC with a 10 Hz high-pass; "Tape" (2) shapes it at 4x
    with an arctangent curve. Every mode has the same delay.

    `prepare` allocates and clears; `process` runs in place on at most two
    channels and at most `maxBlock` samples and allocates nothing. */
class ColorStage
{
public:
    /** Allocates and clears everything for `sampleRate` and blocks of at most `maxBlock` samples. */
    void prepare (double sampleRate, int maxBlock);

    /** Clears every state, as prepare leaves it; allocates nothing. */
    void reset() noexcept;

    /** Colours `numSamples` samples of `numChannels` (at most 2) channels in place. */
    void process (float* const* channels, int numChannels, int numSamples, int mode, float driveDb) noexcept;

    /** The "Warm" curve at drive g (linear), with std::tanh, exactly as the curve is defined. */
    static float warmCurve (float x, float g) noexcept;

    /** The "Tape" curve at drive g (linear), with std::atan, exactly as the curve is defined. */
    static float tapeCurve (float x, float g) noexcept;

    /** The curves applied in place to n samples, as `process` runs them: the same
        float arithmetic, with the vectorised tanh and atan of the widest kernel
        set (VectorKernels.h; within 1 ulp of the correctly rounded values). */
    static void shapeWarm (float* x, std::size_t n, float g) noexcept;
    static void shapeTape (float* x, std::size_t n, float g) noexcept;

    /** The 4x oversampler of the shaped path; its `latency` is the delay of every mode. */
    Oversampler oversampler;

private:
    /** The Warm (any mode but 2) or Tape curve, in place, with these kernels. */
    static void shape (const VectorKernels& kernels, int mode, float* x, int n, float g) noexcept;

    /** Up, shape, down, all-pass and DC blocker over one block; the blocked
        signal goes to `blocked` where given. Returns the unblocked wet signal. */
    float* const* runShapedPath (const float* const* input, int numChannels, int numSamples, int mode, float g,
                                 float* const* blocked) noexcept;

    void remember (const float* const* channels, int numChannels, int numSamples) noexcept;
    void catchUp (int numChannels, float g) noexcept;

    static constexpr double catchUpSeconds = 0.3;
    static constexpr int catchUpMostSamples = 28800; // 0.3 s at 96 kHz: the catch-up's cost in one block stays bounded

    int dryDelay = 0;
    std::array<std::vector<float>, 2> dry; // the last dryDelay inputs, then the block
    StereoBiquad dcBlocker;
    juce::AudioBuffer<float> scratch;

    std::array<std::vector<float>, 2> recent; // the last catchUpSeconds of input (at most catchUpMostSamples), a ring
    int recentEnd = 0, recentHeld = 0;
    bool shapedPathCurrent = true;
};

} // namespace dyn
