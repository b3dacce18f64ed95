// The release mode and the lookahead, changed while audio plays: the audio
// fades out and back in with nothing sudden, the host is told the new
// latency, and the dry path of the bypass follows it.

#include "Processor.h"
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;
constexpr double twoPi = 6.283185307179586;

using ktrtest::setValue;

/** A 200 Hz tone 6 dB over a -1 dBTP ceiling: limited throughout, and slow
    enough that any step in the output stands far above its own slope. */
float tone (int i) { return 1.78f * (float) std::sin (twoPi * 200.0 * i / rate); }

/** What a run reports: its largest step between two samples, and whether
    every sample was finite and within the ceiling. */
struct Run
{
    float largestStep = 0.0f;
    bool finite = true;
    float peak = 0.0f;
};

/** Plays `blocks` blocks of the tone, calling `beforeBlock (k)` first. */
Run play (lm::Processor& p, int blocks, const std::function<void (int)>& beforeBlock, int& position, float& last)
{
    Run run;
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int k = 0; k < blocks; ++k)
    {
        beforeBlock (k);

        for (int i = 0; i < blockSize; ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, tone (position + i));

        position += blockSize;
        p.processBlock (buffer, midi);

        for (int i = 0; i < blockSize; ++i)
        {
            const auto y = buffer.getSample (0, i);
            run.finite = run.finite && std::isfinite (y) && std::isfinite (buffer.getSample (1, i));
            run.largestStep = std::max (run.largestStep, std::abs (y - last));
            run.peak = std::max (run.peak, std::abs (y));
            last = y;
        }
    }

    return run;
}

struct ChangeCase
{
    float fromMs, toMs;
    bool autoRelease;
};

void PrintTo (const ChangeCase& c, std::ostream* os)
{
    *os << c.fromMs << " to " << c.toMs << " ms, " << (c.autoRelease ? "Auto" : "Manual");
}

class LookaheadWhilePlaying : public testing::TestWithParam<ChangeCase> {};

TEST_P (LookaheadWhilePlaying, FadesThroughReportsTheLatencyAndKeepsBypassAligned)
{
    const auto& c = GetParam();
    lm::Processor p;
    setValue (p, "lm_ceiling", -1.0f);
    setValue (p, lm::Processor::releaseModeId, c.autoRelease ? 1.0f : 0.0f);
    setValue (p, lm::Processor::lookaheadId, c.fromMs);
    p.prepareToPlay (rate, blockSize);
    const auto before = p.getLatencySamples();
    EXPECT_EQ (p.pathLatency.load(), before);

    // A second of steady limiting gives the largest step the tone itself makes.
    int position = 0;
    float last = 0.0f;
    const auto steady = play (p, 94, [] (int) {}, position, last);

    // The host is told at once; the path follows once the change has faded through.
    setValue (p, lm::Processor::lookaheadId, c.toMs);
    const auto after = p.getLatencySamples();
    const auto changing = play (p, 40, [] (int) {}, position, last);

    EXPECT_EQ (after - before, dyn::Limiter::lookaheadSamples (c.toMs, rate) - dyn::Limiter::lookaheadSamples (c.fromMs, rate));
    EXPECT_EQ (p.pathLatency.load(), after);
    EXPECT_FLOAT_EQ (p.limiter.lookaheadMs(), c.toMs);

    EXPECT_TRUE (changing.finite);
    EXPECT_LE (changing.peak, std::pow (10.0f, -1.0f / 20.0f));
    EXPECT_LE (changing.largestStep, 1.2f * steady.largestStep) << "a click: the output stepped while the lookahead changed";

    // Bypassed now, the output is the input delayed by the latency reported.
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    for (int k = 0; k < 4; ++k)
    {
        for (int i = 0; i < blockSize; ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, tone (position + i));

        p.processBlockBypassed (buffer, midi);
        position += blockSize;
    }

    for (int i = 0; i < blockSize; ++i)
        ASSERT_EQ (buffer.getSample (0, i), tone (position - blockSize + i - after)) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P (Lookahead, LookaheadWhilePlaying,
                          testing::Values (ChangeCase { 2.0f, 10.0f, true }, ChangeCase { 10.0f, 0.5f, true },
                                           ChangeCase { 0.5f, 20.0f, false }, ChangeCase { 20.0f, 2.0f, false },
                                           ChangeCase { 2.0f, 20.0f, true }));

// Flipping the release mode changes how the reduction ramps in, and with no
// step: the early reading starts from nothing, and after a switch to Manual
// it releases to nothing before it stops.
TEST (ReleaseMode, SwitchingWhilePlayingMakesNoStep)
{
    for (const float lookaheadMs : { 0.5f, 2.0f, 10.0f, 20.0f })
    {
        SCOPED_TRACE (lookaheadMs);
        lm::Processor p;
        setValue (p, "lm_ceiling", -1.0f);
        setValue (p, lm::Processor::lookaheadId, lookaheadMs);
        p.prepareToPlay (rate, blockSize);

        int position = 0;
        float last = 0.0f;
        const auto steady = play (p, 94, [] (int) {}, position, last);
        const auto switching = play (p, 120, [&p] (int k)
                                     {
                                         if (k % 30 == 0)
                                             setValue (p, lm::Processor::releaseModeId, k % 60 == 0 ? 0.0f : 1.0f);
                                     },
                                     position, last);

        EXPECT_TRUE (switching.finite);
        EXPECT_LE (switching.peak, std::pow (10.0f, -1.0f / 20.0f));
        EXPECT_LE (switching.largestStep, 1.2f * steady.largestStep);
    }
}

// A transient followed by silence: in either mode the reduction recovers at
// 6 dB per release time, so it is gone within that time per 6 dB it reached,
// plus the latency (after which the transient has left) and the length of the
// average that smooths the reduction (at most the latency again).
TEST (ReleaseMode, ATransientThenSilenceRecoversWithinTheKnobsTime)
{
    for (const bool autoRelease : { false, true })
        for (const float releaseMs : { 10.0f, 100.0f })
        {
            SCOPED_TRACE (testing::Message() << (autoRelease ? "Auto" : "Manual") << ", release " << releaseMs << " ms");
            lm::Processor p;
            setValue (p, "lm_ceiling", -1.0f);
            setValue (p, "lm_release", releaseMs);
            setValue (p, lm::Processor::releaseModeId, autoRelease ? 1.0f : 0.0f);
            p.prepareToPlay (rate, 64);

            juce::AudioBuffer<float> buffer (2, 64);
            juce::MidiBuffer midi;
            float deepestDb = 0.0f;
            int blocksAfter = 0, recoveredAfter = -1;

            // 20 ms of a tone 12 dB over the ceiling, then silence.
            for (int k = 0; k < 400 && recoveredAfter < 0; ++k)
            {
                const bool burst = k * 64 < (int) (0.02 * rate);

                for (int i = 0; i < 64; ++i)
                    for (int ch = 0; ch < 2; ++ch)
                        buffer.setSample (ch, i, burst ? 3.5f * (float) std::sin (twoPi * 1000.0 * (k * 64 + i) / rate) : 0.0f);

                p.processBlock (buffer, midi);
                deepestDb = std::min (deepestDb, p.grDb.load());

                if (! burst && ++blocksAfter > 0 && p.grDb.load() == 0.0f)
                    recoveredAfter = blocksAfter * 64;
            }

            ASSERT_LT (deepestDb, -6.0f);
            ASSERT_GE (recoveredAfter, 0) << "never recovered";
            const auto allowed = 2.0 * p.getLatencySamples() + (-deepestDb / 6.0) * releaseMs * 0.001 * rate + 64;
            EXPECT_LE (recoveredAfter, allowed);
        }
}

} // namespace
