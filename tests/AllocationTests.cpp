// The audio thread never allocates: every heap allocation made on the thread
// that runs processBlock is counted (see dsp/AllocationCounter.h).

#include "Processor.h"
#include "dsp/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using ktrtest::ScopedAllocationCounter;

struct AllocationCase
{
    int numChannels;
    int colour;
    bool autoRelease = true;
    float lookaheadMs = 2.0f;
};

void PrintTo (const AllocationCase& c, std::ostream* os)
{
    *os << (c.numChannels == 1 ? "mono" : "stereo") << ", colour " << c.colour << ", " << (c.autoRelease ? "Auto" : "Manual")
        << " at " << c.lookaheadMs << " ms";
}

class ProcessBlockAllocations : public testing::TestWithParam<AllocationCase> {};

TEST_P (ProcessBlockAllocations, NoneWhateverTheBlockSizeOrParameters)
{
    if (! ScopedAllocationCounter::available)
        GTEST_SKIP() << "allocations are not counted in this build";

    const auto& c = GetParam();
    lm::Processor p;
    const auto set = c.numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    ASSERT_TRUE (p.setBusesLayout ({ { set }, { set } }));
    auto& params = p.getParameters();
    auto* mode = p.apvts.getParameter (lm::Processor::releaseModeId);
    auto* lookahead = p.apvts.getParameter (lm::Processor::lookaheadId);
    mode->setValueNotifyingHost (c.autoRelease ? 1.0f : 0.0f);
    lookahead->setValueNotifyingHost (lookahead->convertTo0to1 (c.lookaheadMs));
    p.prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> buffer (c.numChannels, 4096);
    juce::MidiBuffer midi;
    juce::Random rng (42);

    params[3]->setValueNotifyingHost ((float) c.colour / 2.0f); // choice index 0, 1, 2

    // Block sizes below, at and above the prepared size, so long blocks take the split path.
    const int sizes[] { 1, 2, 15, 16, 17, 64, 511, 512, 513, 1024, 1300, 4096 };

    // About 5 s of audio, so that every meter fills (the loudness range from
    // 3 s on), with a loudness reset on the way.
    for (int round = 0; round < 20; ++round)
    {
        if (round == 10)
            p.loudness.resetRequested.store (true);

        // The release mode flips, and the lookahead moves to the other end of
        // its range and back: each change fades through while blocks run.
        if (round == 5 || round == 15)
            mode->setValueNotifyingHost (mode->getValue() < 0.5f ? 1.0f : 0.0f);

        if (round == 7 || round == 13)
            lookahead->setValueNotifyingHost (round == 7 ? (c.lookaheadMs < 10.0f ? 1.0f : 0.0f) : lookahead->convertTo0to1 (c.lookaheadMs));

        for (auto size : sizes)
        {
            // Parameters change from the message thread before every block.
            for (int k = 0; k < 3; ++k)
                params[k]->setValueNotifyingHost (rng.nextFloat());

            // The monitoring switches flip now and then, inside fades and after them.
            for (int k = 4; k < 6; ++k)
                if (rng.nextInt (3) == 0)
                    params[k]->setValueNotifyingHost (params[k]->getValue() < 0.5f ? 1.0f : 0.0f);

            for (int ch = 0; ch < c.numChannels; ++ch)
                for (int i = 0; i < size; ++i)
                    buffer.setSample (ch, i, 1.5f * (rng.nextFloat() * 2.0f - 1.0f));

            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), c.numChannels, 0, size);

            ScopedAllocationCounter counter;
            p.processBlock (block, midi);
            EXPECT_EQ (counter.count(), 0) << "block of " << size << " samples";

            // Through every change, fades and switches included, the output
            // stays finite (the monitoring switches may play more than the
            // ceiling: the difference, or the level before the input gain).
            for (int ch = 0; ch < c.numChannels; ++ch)
                for (int i = 0; i < size; ++i)
                    ASSERT_TRUE (std::isfinite (block.getSample (ch, i))) << "round " << round << ", block of " << size;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (RealTime, ProcessBlockAllocations,
                          testing::Values (AllocationCase { 1, 0 }, AllocationCase { 1, 1 }, AllocationCase { 1, 2 },
                                           AllocationCase { 2, 0 }, AllocationCase { 2, 1 }, AllocationCase { 2, 2 },
                                           AllocationCase { 2, 0, false, 0.5f }, AllocationCase { 2, 1, false, 2.0f },
                                           AllocationCase { 2, 0, false, 10.0f }, AllocationCase { 1, 2, false, 20.0f },
                                           AllocationCase { 2, 1, true, 0.5f }, AllocationCase { 2, 0, true, 10.0f },
                                           AllocationCase { 1, 0, true, 20.0f }));
} // namespace

namespace
{
// The wrapper switches between processBlock and processBlockBypassed from one
// block to the next; every switch starts a fade, and none may allocate.
TEST (RealTime, NoAllocationAcrossBypassSwitches)
{
    if (! ScopedAllocationCounter::available)
        GTEST_SKIP() << "allocations are not counted in this build";

    lm::Processor p;
    p.prepareToPlay (44100.0, 256);

    juce::AudioBuffer<float> buffer (2, 2048);
    juce::MidiBuffer midi;
    juce::Random rng (7);

    // Switches inside a fade, after it, and in blocks longer than the prepared size.
    const int sizes[] { 1, 17, 64, 100, 255, 256, 257, 1000, 2048 };

    for (int round = 0; round < 4; ++round)
    {
        for (auto size : sizes)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < size; ++i)
                    buffer.setSample (ch, i, rng.nextFloat() * 2.0f - 1.0f);

            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, 0, size);
            const bool bypassed = rng.nextBool();

            ScopedAllocationCounter counter;
            if (bypassed)
                p.processBlockBypassed (block, midi);
            else
                p.processBlock (block, midi);
            EXPECT_EQ (counter.count(), 0) << (bypassed ? "bypassed" : "processed") << " block of " << size << " samples";
        }
    }
}
} // namespace
