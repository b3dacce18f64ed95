/*
 * Drives whole lm::Processor instances with generated audio and checks what comes out: latency,
 * tone response, block splitting, peak and loudness meters, non-finite and huge input, and
 * agreement with JUCE's oversampler. Audio is processed in place, so after a call the input buffer
 * holds the output, delayed by the reported latency. Many tests run two processors, or one setup
 * twice, and compare the outputs bit for bit, which makes identical input and identical settings
 * on both sides a requirement. Several tests skip prepareToPlay and rely on a new instance being
 * ready for 48 kHz and blocks of 512, which NewInstanceAlreadyReportsLatencyFor48k pins down.
 */
#include "Processor.h"
#include "ProcessorTestSupport.h"
#include "dsp/IdealTruePeak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace
{
constexpr double twoPi = 6.283185307179586;

using ktrtest::setValue;

/** Stereo test audio: a sine on the left, seeded noise on the right. */
juce::AudioBuffer<float> testAudio (int numSamples, float level, int channels = 2, int seed = 1)
{
    juce::AudioBuffer<float> buffer (channels, numSamples);
    // The seed shapes the right channel alone. The left sine is the same for any seed, and its
    // phase step assumes 48 kHz, so a processor prepared at another rate sees a different pitch.
    juce::Random rng (seed);

    for (int i = 0; i < numSamples; ++i)
    {
        buffer.setSample (0, i, level * (float) std::sin (twoPi * 997.0 * i / 48000.0));
        // A mono buffer has no channel 1 to write to, so the noise is skipped and the sine alone
        // remains.
        if (channels > 1)
            buffer.setSample (1, i, level * (rng.nextFloat() * 2.0f - 1.0f));
    }

    return buffer;
}

// Runs one host call on part of a buffer. The slice points into the caller's channels rather than
// copying them, so the output replaces the input there. The caller keeps start + length within the
// buffer.
void process (lm::Processor& p, juce::AudioBuffer<float>& buffer, int start, int length)
{
    juce::AudioBuffer<float> slice (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, length);
    juce::MidiBuffer midi;
    p.processBlock (slice, midi);
}

/** Processes a buffer in consecutive blocks of the given size. */
void processInBlocks (lm::Processor& p, juce::AudioBuffer<float>& buffer, int blockSize)
{
    // The last block shrinks to what is left: 1300 samples in blocks of 512 give 512, 512 and 276.
    for (int pos = 0; pos < buffer.getNumSamples(); pos += blockSize)
        process (p, buffer, pos, juce::jmin (blockSize, buffer.getNumSamples() - pos));
}

::testing::AssertionResult buffersIdentical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // The comparison is of bytes, not values: 0.0 and -0.0 differ, while two NaNs with the same
    // bits match. Both loops take their size from a, so b must have at least as many channels and
    // samples.
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (std::memcmp (a.getReadPointer (ch) + i, b.getReadPointer (ch) + i, sizeof (float)) != 0)
                return ::testing::AssertionFailure() << "channel " << ch << " first differs at sample " << i
                                                     << ": " << a.getSample (ch, i) << " vs " << b.getSample (ch, i);
    return ::testing::AssertionSuccess();
}

//==============================================================================
struct LatencyCase
{
    double sampleRate;
    // Both figures are in samples. The lookahead is 2 ms rounded up to whole samples: 88.2 at 44.1
    // kHz becomes 89, and 96 at 48 kHz stays 96.
    int lookahead;
    int latency;
};

void PrintTo (const LatencyCase& c, std::ostream* os) { *os << c.sampleRate << " Hz"; }

class LatencyTable : public testing::TestWithParam<LatencyCase> {};

// The lookahead, both oversamplers and the part of the guard band's delay
// that the detector's wait does not absorb.
TEST_P (LatencyTable, LookaheadBothOversamplersAndTheGuardBand)
{
    const auto& c = GetParam();
    lm::Processor p;
    p.prepareToPlay (c.sampleRate, 256);

    const auto oversamplerLatency = p.colourStage.oversampler.latency;
    EXPECT_EQ (p.limiter.lookahead, c.lookahead);
    EXPECT_EQ (p.limiter.oversampler.latency, oversamplerLatency);
    EXPECT_GT (oversamplerLatency, 0);
    EXPECT_EQ (p.getLatencySamples(), c.latency);
    EXPECT_EQ (p.getLatencySamples(), oversamplerLatency + p.limiter.latency);
    // The limiter's own latency lies between lookahead plus oversampler and that sum plus the
    // whole guard band. At 48 kHz it is 247 - 61 = 186, between 96 + 61 = 157 and 157 + 40 = 197.
    EXPECT_GE (p.limiter.latency, c.lookahead + oversamplerLatency);
    EXPECT_LE (p.limiter.latency, c.lookahead + oversamplerLatency + p.limiter.guardBand.latency);

    // Preparing again reports the same figure; only the rate changes it.
    p.prepareToPlay (c.sampleRate, 1024);
    EXPECT_EQ (p.getLatencySamples(), c.latency);
}

// Beyond the lookahead, the total carries 151 samples at both 48 kHz (247 - 96) and 96 kHz (343 -
// 192), but 196 at 44.1 kHz (285 - 89). A change to a filter's length therefore shows up here per
// rate.
INSTANTIATE_TEST_SUITE_P (AudioPath, LatencyTable,
                          testing::Values (LatencyCase { 44100.0, 89, 285 }, LatencyCase { 48000.0, 96, 247 },
                                           LatencyCase { 96000.0, 192, 343 }));

TEST (AudioPath, NewInstanceAlreadyReportsLatencyFor48k)
{
    lm::Processor p;
    // 2 ms lookahead at 48 kHz, two oversamplers of 61 samples each, and 29
    // samples of the guard band's 40 that the detector's wait does not absorb.
    EXPECT_EQ (p.getLatencySamples(), 96 + 2 * 61 + 29);
    // LongBlockEqualsConsecutiveMaxBlockCalls depends on this default, since it cuts its audio at
    // multiples of 512 without preparing first.
    EXPECT_EQ (p.maxBlock, 512);
}

//==============================================================================
/*  The audio path's response, Clean and far under the ceiling: flat within
    0.01 dB up to 19 kHz at every rate, 20 kHz at 96 kHz, and the guard
    band's stop band (at least 65 dB down) from 0.4525 fs. The tone's gain is its least-squares fit
    against the input tone, latency removed. */
struct ResponseCase
{
    double rate, hz;
    // Bounds on the gain in dB, both inclusive.
    double lowestDb, highestDb;
};

void PrintTo (const ResponseCase& c, std::ostream* os) { *os << c.hz << " Hz at " << c.rate << " Hz"; }

class ResponseTable : public testing::TestWithParam<ResponseCase> {};

TEST_P (ResponseTable, ToneGainThroughTheAudioPath)
{
    const auto& c = GetParam();
    lm::Processor p;
    p.prepareToPlay (c.rate, 512);
    const int latency = p.getLatencySamples();
    // A quarter of a second: 11025 samples at 44.1 kHz. After the latency of 285 and 2000 samples
    // for the filters to settle, 8740 are left for the fit.
    const int n = (int) (0.25 * c.rate);
    // Peaks at -20 dBFS, low enough that the limiter should leave the tone alone and the measured
    // gain is that of the filters.
    constexpr double amplitude = 0.1;

    juce::AudioBuffer<float> buffer (2, n);

    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < 2; ++ch)
            buffer.setSample (ch, i, (float) (amplitude * std::sin (twoPi * c.hz * i / c.rate)));

    processInBlocks (p, buffer, 512);

    // y = a sin + b cos over the steady part, by the normal equations.
    double ss = 0.0, cc = 0.0, sc = 0.0, ys = 0.0, yc = 0.0;

    for (int i = latency + 2000; i < n; ++i)
    {
        // Counting from the delayed start lines the fit up with the input tone. The gain below
        // uses the length of (a, b), so a phase shift in the path does not alter it.
        const double phase = twoPi * c.hz * (i - latency) / c.rate;
        const double si = std::sin (phase), co = std::cos (phase), y = buffer.getSample (0, i);
        ss += si * si;
        cc += co * co;
        sc += si * co;
        ys += y * si;
        yc += y * co;
    }

    // The determinant would vanish at half the sample rate, where the sine is zero at each sample.
    // The highest tone tested, 0.49 of the rate, stays clear of that.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    // An output of exact zeros would give minus infinity here and fail even the stop-band cases,
    // whose lower bound is -300 dB.
    const double gainDb = 20.0 * std::log10 (std::sqrt (a * a + b * b) / amplitude);

    EXPECT_GE (gainDb, c.lowestDb);
    EXPECT_LE (gainDb, c.highestDb);
    std::printf ("[ response ] %.0f Hz at %.0f Hz: %+.4f dB\n", c.hz, c.rate, gainDb);
}

std::vector<ResponseCase> responseCases()
{
    std::vector<ResponseCase> cases;

    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (double hz : { 1000.0, 10000.0, 16000.0, 18000.0, 19000.0 })
            cases.push_back ({ rate, hz, -0.01, 0.01 });

        // At 44.1 kHz the stop band already starts at 0.4525 * 44100 = 19955 Hz, and at 48 kHz 20
        // kHz lies between the flat range and the stop band at 21720 Hz, so neither rate can
        // promise a flat 20 kHz.
        if (rate > 48000.0)
            cases.push_back ({ rate, 20000.0, -0.01, 0.01 });

        for (double fraction : { 0.4525, 0.46, 0.49 })
            cases.push_back ({ rate, fraction * rate, -300.0, -65.0 });
    }

    return cases;
}

INSTANTIATE_TEST_SUITE_P (AudioPath, ResponseTable, testing::ValuesIn (responseCases()),
                          [] (const auto& testInfo)
                          {
                              // Test names may hold only letters, digits and underscores, so
                              // fractions are cut off: 19955.25 Hz becomes 19955Hz_at_44100. Two
                              // cases at one rate must not truncate to the same frequency, as
                              // names have to be unique.
                              return std::to_string ((int) testInfo.param.hz) + "Hz_at_" + std::to_string ((int) testInfo.param.rate);
                          });

// Each pair is the block size the host announces and the maxBlock expected from it. Zero and
// negative sizes are raised to 16 as well.
class MaxBlockTable : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P (MaxBlockTable, HostBlockSizeRaisedToSixteen)
{
    lm::Processor p;
    p.prepareToPlay (44100.0, GetParam().first);
    EXPECT_EQ (p.maxBlock, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P (AudioPath, MaxBlockTable,
                          testing::Values (std::pair { 8, 16 }, std::pair { 0, 16 }, std::pair { -5, 16 },
                                           std::pair { 16, 16 }, std::pair { 1024, 1024 }));

//==============================================================================
TEST (AudioPath, LongBlockEqualsConsecutiveMaxBlockCalls)
{
    lm::Processor whole, split;
    for (auto* p : { &whole, &split })
    {
        setValue (*p, "lm_input", 12.0f);
        setValue (*p, "lm_color", 1.0f);
    }

    // A level of 0.5 with 12 dB of input gain peaks near +6 dBFS, so the limiter is working across
    // the block boundaries and a state lost at a split would show in the output.
    auto a = testAudio (1300, 0.5f);
    auto b = a;

    process (whole, a, 0, 1300);
    process (split, b, 0, 512);
    process (split, b, 512, 512);
    process (split, b, 1024, 276);

    EXPECT_TRUE (buffersIdentical (a, b));
    EXPECT_EQ (whole.grDb.load(), split.grDb.load());
    EXPECT_EQ (whole.outPeakDb.load(), split.outPeakDb.load());
}

TEST (AudioPath, SmallHostBlocksAreProcessedWholeAndLongOnesSplit)
{
    lm::Processor small, reference;
    small.prepareToPlay (44100.0, 8);
    // The reference takes its 16-sample blocks whole. The small one's host blocks end at multiples
    // of 100, which is 6 * 16 + 4, so the two cut the audio at different places and must still
    // agree.
    reference.prepareToPlay (44100.0, 100);

    auto a = testAudio (400, 0.9f);
    auto b = a;
    processInBlocks (small, a, 100); // each 100-sample block is cut into slices of 16
    processInBlocks (reference, b, 16);

    EXPECT_TRUE (buffersIdentical (a, b));
}

TEST (AudioPath, ZeroSampleBlockChangesNothing)
{
    lm::Processor withEmpty, reference;
    auto a = testAudio (2048, 0.8f);
    auto b = a;

    processInBlocks (withEmpty, a, 512);
    processInBlocks (reference, b, 512);
    const auto gr = withEmpty.grDb.load();
    const auto peak = withEmpty.outPeakDb.load();

    juce::AudioBuffer<float> empty (2, 0);
    juce::MidiBuffer midi;
    withEmpty.processBlock (empty, midi);
    EXPECT_EQ (withEmpty.grDb.load(), gr);
    EXPECT_EQ (withEmpty.outPeakDb.load(), peak);

    // The meters can look right while a delay line or envelope has moved. Feeding both processors
    // more audio, with new noise on the right, exposes any hidden state the empty block disturbed.
    auto c = testAudio (1024, 0.8f, 2, 7);
    auto d = c;
    processInBlocks (withEmpty, c, 512);
    processInBlocks (reference, d, 512);
    EXPECT_TRUE (buffersIdentical (c, d));
}

//==============================================================================
struct PeakCase
{
    const char* label;
    float dc;
    float expectedDb;
};

void PrintTo (const PeakCase& c, std::ostream* os) { *os << c.label; }

class OutputPeakTable : public testing::TestWithParam<PeakCase> {};

TEST_P (OutputPeakTable, SteadyLevelGivesItsPeak)
{
    const auto& c = GetParam();
    lm::Processor p;
    // A ceiling this high lets the steady 0.5 through untouched, so its expected peak is simply 20
    // * log10 (0.5) = -6.0206 dB.
    setValue (p, "lm_ceiling", -0.1f);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;

    // Run until the delay lines are full of the steady level, then read one block alone.
    for (int block = 0; block < 4; ++block)
    {
        // The buffer holds the previous block's output after each call, so the steady level has to
        // be written again before the next one.
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), c.dc, 512);
        p.processBlock (buffer, midi);
    }

    // The peak accumulates, so whatever the onset of the level produced would still be held.
    // Putting it back to its floor of -120 makes the reading below belong to one block.
    p.outPeakDb.store (-120.0f);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), c.dc, 512);
    p.processBlock (buffer, midi);

    // The tolerance takes in the whole ripple range of the limited case: -0.1 less 0.01 dB of
    // headroom is -0.11, less 0.009 dB of ripple is -0.119, and the accepted window runs from
    // -0.120 to -0.110.
    EXPECT_NEAR (p.outPeakDb.load(), c.expectedDb, 0.005f);
}

INSTANTIATE_TEST_SUITE_P (
    AudioPath, OutputPeakTable,
    testing::Values (PeakCase { "Half", 0.5f, -6.0206f },
                     PeakCase { "NegativeHalf", -0.5f, -6.0206f },
                     PeakCase { "Silence", 0.0f, -120.0f },
                     // 0.01 dB of detector headroom and up to 0.009 dB of up-sampler ripple
                     PeakCase { "AboveCeilingHeldJustUnderIt", 2.0f, -0.115f }),
    [] (const auto& testInfo) { return std::string (testInfo.param.label); });

TEST (AudioPath, OutputPeakAccumulatesAndSilenceNeverRaisesIt)
{
    lm::Processor p;
    auto loud = testAudio (512, 0.5f);
    juce::MidiBuffer midi;

    juce::AudioBuffer<float> silence (2, 512);
    silence.clear();
    p.processBlock (silence, midi);
    EXPECT_EQ (p.outPeakDb.load(), -120.0f);

    for (int block = 0; block < 3; ++block)
    {
        // Processing overwrites its buffer, so each round gets a fresh copy. Repeating the same
        // audio also matters later: the 247 samples still in the delay when silence begins repeat
        // what earlier rounds already played, so they should set no new peak.
        auto copy = loud;
        p.processBlock (copy, midi);
    }

    const auto held = p.outPeakDb.load();
    EXPECT_GT (held, -7.0f);

    for (int block = 0; block < 3; ++block)
    {
        // Cleared each time because the previous call left its output here, which at first
        // includes the delayed end of the loud audio.
        silence.clear();
        p.processBlock (silence, midi);
    }

    EXPECT_EQ (p.outPeakDb.load(), held) << "a peak accumulator is emptied only by its reader";
}

TEST (AudioPath, GainReductionFollowsTheLatestBlock)
{
    lm::Processor p;
    setValue (p, "lm_input", 18.0f);
    setValue (p, "lm_release", 10.0f);
    juce::MidiBuffer midi;

    auto loud = testAudio (512, 0.9f);
    p.processBlock (loud, midi);
    const auto loudGr = p.grDb.load();
    // Gain reduction is reported as a negative number of dB, so a stronger reduction is a lower
    // value.
    EXPECT_LT (loudGr, -10.0f);
    EXPECT_EQ (loudGr, p.limiter.lastGrDb);

    setValue (p, "lm_input", 0.0f);
    juce::AudioBuffer<float> quiet (2, 512);
    // Twenty blocks are 10240 samples, about 213 ms at 48 kHz, which gives the delayed loud audio
    // time to leave and the gain time to return to 0 dB.
    for (int block = 0; block < 20; ++block)
    {
        quiet.clear();
        p.processBlock (quiet, midi);
        EXPECT_EQ (p.grDb.load(), p.limiter.lastGrDb) << "block " << block;
    }

    // No hold: the quiet block's value replaces the loud one (the limiter's
    // running average leaves only rounding residue once released).
    EXPECT_NEAR (p.grDb.load(), 0.0f, 1.0e-6f);
}

TEST (AudioPath, MonoLayoutMeasuresOneChannel)
{
    lm::Processor mono, stereo;
    ASSERT_TRUE (mono.setBusesLayout ({ { juce::AudioChannelSet::mono() }, { juce::AudioChannelSet::mono() } }));
    // Prepared again after the layout change so that the processing is set up for one channel; the
    // stereo instance keeps its initial 48 kHz and 512, which match.
    mono.prepareToPlay (48000.0, 512);
    ASSERT_EQ (mono.getTotalNumInputChannels(), 1);

    // Four seconds, so that the 3 s short-term window is full of signal when it is read.
    const int length = 48000 * 4;
    auto monoAudio = testAudio (length, 0.25f, 1);
    juce::AudioBuffer<float> stereoAudio (2, length);
    stereoAudio.copyFrom (0, 0, monoAudio, 0, 0, length);
    stereoAudio.copyFrom (1, 0, monoAudio, 0, 0, length);

    processInBlocks (mono, monoAudio, 512);
    processInBlocks (stereo, stereoAudio, 512);

    const auto monoLufs = mono.loudness.shortTermLufs.load();
    const auto stereoLufs = stereo.loudness.shortTermLufs.load();
    ASSERT_TRUE (std::isfinite (monoLufs));
    // Loudness adds the channels' powers, so the same signal on two channels reads 10 * log10 (2)
    // = 3.01 dB higher than on one.
    EXPECT_NEAR (stereoLufs - monoLufs, 3.01f, 0.02f);
    EXPECT_NEAR (stereo.loudness.momentaryLufs.load() - mono.loudness.momentaryLufs.load(), 3.01f, 0.02f);

    // Levels do not add up across channels; the range does not depend on the level.
    ASSERT_TRUE (std::isfinite (mono.loudness.truePeakDb.load()));
    EXPECT_EQ (stereo.loudness.truePeakDb.load(), mono.loudness.truePeakDb.load());
    EXPECT_NEAR (stereo.loudness.loudnessRangeLu(), mono.loudness.loudnessRangeLu(), 0.02f);
    // Single-channel views onto the existing samples, so mono output is compared with the left
    // channel of the stereo output.
    EXPECT_TRUE (buffersIdentical (juce::AudioBuffer<float> (monoAudio.getArrayOfWritePointers(), 1, length),
                                   juce::AudioBuffer<float> (stereoAudio.getArrayOfWritePointers(), 1, length)));
}

TEST (AudioPath, LoudnessMeterReadsTheLimitedOutput)
{
    // The input peaks near +6 dBFS after its gain; what leaves is held at -2 dBTP.
    lm::Processor p;
    setValue (p, "lm_input", 12.0f);
    setValue (p, "lm_ceiling", -2.0f);
    p.prepareToPlay (48000.0, 512);
    // An independent meter fed with the processed output. It gets the same samples in the same
    // block sizes as the processor's own meter, which is why the readings are compared for exact
    // equality.
    dyn::Loudness outputMeter;
    outputMeter.prepare (48000.0);

    auto audio = testAudio (48000 * 4, 0.5f);
    for (int pos = 0; pos < audio.getNumSamples(); pos += 512)
    {
        const int n = juce::jmin (512, audio.getNumSamples() - pos);
        // Must come before the meter's call: it turns the input in this stretch of the buffer into
        // the output to be measured.
        process (p, audio, pos, n);
        outputMeter.process (audio.getReadPointer (0, pos), audio.getReadPointer (1, pos), n);
    }

    EXPECT_EQ (p.loudness.momentaryLufs.load(), outputMeter.momentaryLufs.load());
    EXPECT_EQ (p.loudness.shortTermLufs.load(), outputMeter.shortTermLufs.load());
    EXPECT_EQ (p.loudness.integratedLufs(), outputMeter.integratedLufs());
    EXPECT_EQ (p.loudness.loudnessRangeLu(), outputMeter.loudnessRangeLu());
    EXPECT_EQ (p.loudness.truePeakDb.load(), outputMeter.truePeakDb.load());

    EXPECT_LE (p.loudness.truePeakDb.load(), -2.0f + 0.05f) << "the limiter holds the true peak under its ceiling";
    // The lower bound shows the output really was pushed up against the ceiling; a much quieter
    // signal would pass the upper bound without testing anything.
    EXPECT_GT (p.loudness.truePeakDb.load(), -2.5f);
}

//==============================================================================
struct NonFiniteCase
{
    float value;
    const char* valueName;
    int position; // within the poisoned block
    int colour;
};

void PrintTo (const NonFiniteCase& c, std::ostream* os)
{
    *os << c.valueName << " at " << c.position << ", colour " << c.colour;
}

class NonFiniteInput : public testing::TestWithParam<NonFiniteCase> {};

TEST_P (NonFiniteInput, IsSilencedAndEverythingRecoversAtOnce)
{
    const auto& c = GetParam();
    lm::Processor poisoned, reference;

    for (auto* p : { &poisoned, &reference })
    {
        setValue (*p, "lm_input", 12.0f);
        setValue (*p, "lm_release", 100.0f);
        setValue (*p, "lm_color", (float) c.colour);
    }

    const int blockSize = 512, poisonedBlock = 10;
    const int length = 48000 * 4; // longer than the release and the 3 s short-term window
    auto a = testAudio (length, 0.5f);
    auto b = a;

    // Block 10 starts at sample 5120, so position 255 lands on sample 5375, well after the
    // processor has started up and with most of the audio still to come.
    const auto index = poisonedBlock * blockSize + c.position;
    a.setSample (0, index, c.value);
    a.setSample (1, index, c.value);
    b.setSample (0, index, 0.0f);
    b.setSample (1, index, 0.0f);

    processInBlocks (poisoned, a, blockSize);
    processInBlocks (reference, b, blockSize);

    // Checked separately because the bytewise comparison below would accept the same NaN in both
    // buffers.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
            ASSERT_TRUE (std::isfinite (a.getSample (ch, i))) << "channel " << ch << " sample " << i;

    // A silenced sample behaves exactly like a zero: output, gain reduction
    // and loudness follow the clean reference.
    EXPECT_TRUE (buffersIdentical (a, b));
    EXPECT_EQ (poisoned.grDb.load(), reference.grDb.load());
    // Two readings of minus infinity would also compare equal, so the short-term value has to be
    // finite in its own right.
    EXPECT_TRUE (std::isfinite (poisoned.loudness.shortTermLufs.load()));
    EXPECT_TRUE (std::isfinite (poisoned.loudness.integratedLufs()));
    EXPECT_EQ (poisoned.loudness.shortTermLufs.load(), reference.loudness.shortTermLufs.load());
    EXPECT_EQ (poisoned.loudness.momentaryLufs.load(), reference.loudness.momentaryLufs.load());
    EXPECT_EQ (poisoned.loudness.loudnessRangeLu(), reference.loudness.loudnessRangeLu());
    EXPECT_TRUE (std::isfinite (poisoned.loudness.truePeakDb.load()));
    EXPECT_EQ (poisoned.loudness.truePeakDb.load(), reference.loudness.truePeakDb.load());
}

std::vector<NonFiniteCase> nonFiniteCases()
{
    std::vector<NonFiniteCase> cases;
    const std::pair<float, const char*> values[] { { std::numeric_limits<float>::quiet_NaN(), "NaN" },
                                                   { std::numeric_limits<float>::infinity(), "+Inf" },
                                                   { -std::numeric_limits<float>::infinity(), "-Inf" } };
    // Positions 0, 255 and 511 put the bad sample first, near the middle and last in its block.
    // With three values and three colours that makes 27 cases.
    for (const auto& [value, name] : values)
        for (auto position : { 0, 255, 511 })
            for (auto colour : { 0, 1, 2 })
                cases.push_back ({ value, name, position, colour });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (AudioPath, NonFiniteInput, testing::ValuesIn (nonFiniteCases()));

//==============================================================================
struct AbsurdLevelCase
{
    float peak;
    int colour;
};

void PrintTo (const AbsurdLevelCase& c, std::ostream* os) { *os << "peaks of " << c.peak << ", colour " << c.colour; }

class AbsurdLevelInput : public testing::TestWithParam<AbsurdLevelCase> {};

// Finite input of any size, up to the largest float, comes out finite and
// under the ceiling on an ideal reconstruction; a sample beyond maxInputLevel
// is held there, exactly as if it had come in held.
TEST_P (AbsurdLevelInput, IsLimitedUnderTheCeilingAndStaysFinite)
{
    const auto& c = GetParam();
    constexpr float ceilingDb = -1.0f;
    // One second of noise and 0.1 s of silence at 48 kHz. The silence far exceeds the latency, so
    // the end of the limited noise is inside the rendered buffer.
    constexpr int length = 48000, padding = 4800;

    const auto render = [&] (bool heldBeforehand)
    {
        lm::Processor p;
        setValue (p, "lm_input", 24.0f);
        setValue (p, "lm_ceiling", ceilingDb);
        setValue (p, "lm_color", (float) c.colour);
        p.prepareToPlay (48000.0, 512);

        // Full-band noise at the peak, then silence so the reconstruction
        // sees a signal that starts and ends quiet.
        auto audio = testAudio (length + padding, 1.0f);
        // Created anew in each render, so both renders draw the same noise and differ only in
        // whether it was held beforehand. The audio from testAudio is wholly overwritten; it just
        // supplies a buffer of the right size.
        juce::Random rng (9);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                // The factor stays within -1 to 1, so even the largest float as peak gives a
                // finite product.
                const auto v = i < length ? c.peak * (rng.nextFloat() * 2.0f - 1.0f) : 0.0f;
                const auto held = std::clamp (v, -lm::Processor::maxInputLevel, lm::Processor::maxInputLevel);
                audio.setSample (ch, i, heldBeforehand ? held : v);
            }

        processInBlocks (p, audio, 512);
        return audio;
    };

    const auto out = render (false);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < out.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (out.getSample (ch, i))) << "channel " << ch << " sample " << i;

    const std::vector<float> left (out.getReadPointer (0), out.getReadPointer (0) + out.getNumSamples());
    const std::vector<float> right (out.getReadPointer (1), out.getReadPointer (1) + out.getNumSamples());
    const auto [l, r] = ktrtest::IdealTruePeak().truePeaks (left, right);
    // The peaks are linear, so the larger of the two is converted to dB before it is compared,
    // with 0.02 dB of tolerance.
    EXPECT_LE (20.0 * std::log10 (std::max (l, r)), ceilingDb + 0.02);

    // At or below maxInputLevel holding changes no sample, and the second render would merely
    // repeat the first.
    if (c.peak > lm::Processor::maxInputLevel)
    {
        EXPECT_TRUE (buffersIdentical (out, render (true)));
    }
}

std::vector<AbsurdLevelCase> absurdLevelCases()
{
    std::vector<AbsurdLevelCase> cases;
    for (auto peak : { 1.0e3f, 1.0e6f, 1.0e10f, 1.0e20f, 1.0e30f, 3.0e38f, std::numeric_limits<float>::max() })
        for (auto colour : { 0, 1, 2 })
            cases.push_back ({ peak, colour });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (AudioPath, AbsurdLevelInput, testing::ValuesIn (absurdLevelCases()));

//==============================================================================
struct ReferenceCase
{
    int colour;
    int channels;
};

void PrintTo (const ReferenceCase& c, std::ostream* os) { *os << "colour " << c.colour << ", " << c.channels << " ch"; }

class OwnOversamplerMatchesJuces : public testing::TestWithParam<ReferenceCase> {};

// The whole plug-in, limiting hard, built on the project's oversampler and on
// juce::dsp::Oversampling configured the same way.
TEST_P (OwnOversamplerMatchesJuces, WholeOutputWithinFloatRounding)
{
    const auto c = GetParam();
    const auto layout = c.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    const int length = 48000 * 2;

    auto render = [&] (bool juceReference)
    {
        // The switch is shared by all oversamplers, so it is set before the processor is built and
        // put back once prepareToPlay is done. Left on, it would carry over into processors made
        // later.
        dyn::Oversampler::useJuceReference = juceReference;
        lm::Processor p;
        // ASSERT_TRUE returns without a value and cannot be used in a lambda that returns a
        // buffer. EXPECT_TRUE also carries on to the line that resets the switch.
        EXPECT_TRUE (p.setBusesLayout ({ { layout }, { layout } }));
        setValue (p, "lm_input", 18.0f);
        setValue (p, "lm_ceiling", -1.0f);
        setValue (p, "lm_release", 30.0f);
        setValue (p, "lm_color", (float) c.colour);
        p.prepareToPlay (48000.0, 512);
        dyn::Oversampler::useJuceReference = false;

        // Peaks of 0.5 raised by 18 dB reach about 3.97, some 13 dB over the ceiling of -1 dB, so
        // the limiter works hard in both renders.
        auto audio = testAudio (length, 0.5f, c.channels, 11);
        processInBlocks (p, audio, 512);
        return audio;
    };

    const auto ours = render (false);
    const auto juces = render (true);
    float worst = 0.0f;
    // Stays -1 if the two outputs are identical; otherwise it is the first sample with the largest
    // difference, in either channel.
    int worstAt = -1;

    for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < length; ++i)
            if (const float d = std::abs (ours.getSample (ch, i) - juces.getSample (ch, i)); d > worst)
                worst = d, worstAt = i;

    EXPECT_LE (worst, 1.0e-5f) << "largest difference at sample " << worstAt;
    EXPECT_GT (ours.getMagnitude (0, length), 0.5f); // it really was limiting loud audio
}

INSTANTIATE_TEST_SUITE_P (AudioPath, OwnOversamplerMatchesJuces,
                          testing::Values (ReferenceCase { 0, 2 }, ReferenceCase { 1, 2 }, ReferenceCase { 2, 2 },
                                           ReferenceCase { 0, 1 }, ReferenceCase { 1, 1 }, ReferenceCase { 2, 1 }));

} // namespace
