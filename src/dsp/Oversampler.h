#pragma once

#include <juce_dsp/juce_dsp.h>

#include <memory>

namespace dyn
{

/** One 4x JUCE oversampler (two half-band equiripple FIR stages, maximum
    quality, integer latency) and its latency in whole host samples.
    The owner calls the JUCE object through `oversampling` directly. */
struct Oversampler
{
    /** Builds a fresh oversampler for blocks of up to `maxBlock` host samples on
        at most two channels and stores its rounded latency. Not for the audio thread. */
    void prepare (int maxBlock);

    std::unique_ptr<juce::dsp::Oversampling<float>> oversampling;
    int latency = 0;
};

} // namespace dyn
