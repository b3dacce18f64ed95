// Bypass inside the processor: what the meters show and what a prepare keeps.
// Timing and fades are checked through the host (host/BypassTests.cpp).

#include "Processor.h"
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
constexpr int block = 480;

/** One block of a 0.5 sine at 100 Hz, processed or bypassed. */
juce::AudioBuffer<float> runBlock (lm::Processor& p, bool bypassed, int index)
{
    juce::AudioBuffer<float> buffer (2, block);
    for (int i = 0; i < block; ++i)
        for (int ch = 0; ch < 2; ++ch)
            buffer.setSample (ch, i, 0.5f * (float) std::sin (6.283185307179586 * 100.0 * (index * block + i) / 48000.0));

    juce::MidiBuffer midi;
    if (bypassed)
        p.processBlockBypassed (buffer, midi);
    else
        p.processBlock (buffer, midi);
    return buffer;
}

// Driven 12 dB into the ceiling, the processed output shows reduction; the
// bypassed output is the dry sine, which is what the meters must then show.
TEST (Bypass, MetersShowWhatLeavesThePlugin)
{
    lm::Processor p;
    ktrtest::setValue (p, "lm_input", 12.0f);
    p.prepareToPlay (48000.0, block);

    int index = 0;
    for (; index < 20; ++index)
        runBlock (p, false, index);
    EXPECT_LT (p.grDb.load(), -6.0f);

    for (; index < 40; ++index)
        runBlock (p, true, index);

    p.outPeakDb.store (-120.0f);
    const auto out = runBlock (p, true, index);
    EXPECT_EQ (p.grDb.load(), 0.0f);
    EXPECT_NEAR (p.outPeakDb.load(), 20.0f * std::log10 (out.getMagnitude (0, block)), 1.0e-4);
    EXPECT_NEAR (p.outPeakDb.load(), 20.0f * std::log10 (0.5f), 0.05);
}

// A host may prepare again while bypassed (a new sample rate, a new block
// size); the plug-in stays bypassed, without fading the processed signal in.
TEST (Bypass, PrepareKeepsBypassWithoutAFade)
{
    lm::Processor p;
    p.prepareToPlay (48000.0, block);
    for (int index = 0; index < 4; ++index)
        runBlock (p, true, index);

    p.prepareToPlay (48000.0, block);
    const auto latency = p.getLatencySamples();

    juce::AudioBuffer<float> impulse (2, block);
    impulse.clear();
    impulse.setSample (0, 0, 1.0f);
    juce::MidiBuffer midi;
    p.processBlockBypassed (impulse, midi);

    // Dry and at unity from the first sample: a fade from processed would
    // scale the impulse down.
    EXPECT_EQ (impulse.getSample (0, latency), 1.0f);
    EXPECT_EQ (impulse.getMagnitude (0, block), 1.0f);
}
} // namespace
