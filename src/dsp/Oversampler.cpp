#include "dsp/Oversampler.h"

#include <algorithm>
#include <cmath>

namespace dyn
{

void Oversampler::prepare (int maxBlock)
{
    auto fresh = std::make_unique<juce::dsp::Oversampling<float>> (
        2, 2, juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, true, true);

    oversampling = std::move (fresh);
    oversampling->initProcessing ((size_t) std::max (maxBlock, 0));
    latency = (int) std::round (oversampling->getLatencyInSamples());
}

} // namespace dyn
