// Tests of ktr-render: the built program is run as a user would run it, and
// its files are compared with the plug-in's processor run in-process.

#include "Processor.h"
#include "ProcessorTestSupport.h"
#include "RenderTestSupport.h"
#include "dsp/GuardBandFilter.h"
#include "dsp/TruePeakMeter.h"

#include <ebur128.h>
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{
using namespace rendertest;


/** Speech-like audio: noisy syllables at 4 Hz, with a pause of 0.7 s every 2 s. */
juce::AudioBuffer<float> speech (int channels, double rate, double seconds, float level)
{
    // The generator has a fixed seed, so each call with the same arguments gives the same samples.
    const auto n = (int) (rate * seconds);
    juce::AudioBuffer<float> b (channels, n);
    juce::Random rng (7);
    // Filter state carried from sample to sample; it makes the noise duller than the generator's
    // white noise.
    double lowPass = 0.0;

    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        const bool pause = std::fmod (t, 2.0) > 1.3;
        // The negative half of the sine is clamped to zero, so a hump of 0.25 s is followed by
        // 0.25 s of silence; squaring softens its edges.
        const auto syllable = std::pow (std::max (0.0, std::sin (twoPi * 2.0 * t)), 2.0);
        // Moves a fifth of the way towards a new random value at each sample. It also runs during
        // a pause, where the output is exactly zero, so the noise sequence does not depend on
        // where the pauses fall.
        lowPass += 0.2 * ((rng.nextFloat() * 2.0f - 1.0f) - lowPass);
        const auto v = pause ? 0.0 : level * syllable * (0.6 * std::sin (twoPi * 180.0 * t) + 2.0 * lowPass);

        for (int ch = 0; ch < channels; ++ch)
            b.setSample (ch, i, (float) v);
    }

    return b;
}

/** The processor as a host runs it: `setUp` applies the settings, then blocks of 512
    with the latency flushed by silence and dropped from the front. */
juce::AudioBuffer<float> hostRender (const juce::AudioBuffer<float>& input, double rate, const std::function<void (lm::Processor&)>& setUp)
{
    lm::Processor p;
    // Input and output get the same layout. Anything but one channel is set up as stereo, so
    // callers pass one or two channels.
    const auto set = input.getNumChannels() == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    EXPECT_TRUE (p.setBusesLayout (layout));
    // The settings go in before prepareToPlay and the latency is read after both, so the padding
    // and the trim below use the figure the processor reports for these settings.
    setUp (p);
    p.prepareToPlay (rate, 512);

    const auto latency = p.getLatencySamples();
    const auto n = input.getNumSamples();
    // The extra samples at the end push the last of the input out through the delay. AudioBuffer
    // does not clear its memory on construction, so without clear() the tail would be whatever was
    // there.
    juce::AudioBuffer<float> padded (input.getNumChannels(), n + latency);
    padded.clear();
    for (int ch = 0; ch < input.getNumChannels(); ++ch)
        padded.copyFrom (ch, 0, input, ch, 0, n);

    juce::MidiBuffer midi;
    // The last block may be short: 1100 padded samples run as 512, 512 and 76.
    for (int pos = 0; pos < padded.getNumSamples(); pos += 512)
    {
        // This buffer refers to the memory of padded and copies nothing, so processBlock
        // overwrites padded in place and the result is collected from there.
        juce::AudioBuffer<float> block (padded.getArrayOfWritePointers(), padded.getNumChannels(), pos,
                                        std::min (512, padded.getNumSamples() - pos));
        p.processBlock (block, midi);
    }

    // Output sample i sits at latency + i in padded. Copying n samples from there gives the
    // input's length again, lined up with it.
    juce::AudioBuffer<float> out (input.getNumChannels(), n);
    for (int ch = 0; ch < input.getNumChannels(); ++ch)
        out.copyFrom (ch, 0, padded, ch, latency, n);
    return out;
}

//==============================================================================
struct SameAsPluginCase
{
    // Used in the test's folder name and, through testName, in the name GoogleTest shows.
    const char* name;
    double rate;
    int channels;
    // args configures the program and setUp the in-process processor. The two have to describe the
    // same settings, or the comparison fails for a reason that has nothing to do with rendering.
    std::vector<std::string> args;
    std::function<void (lm::Processor&)> setUp;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it, the struct
// would be shown as raw bytes.
void PrintTo (const SameAsPluginCase& c, std::ostream* os) { *os << c.name; }

class SameAsPlugin : public testing::TestWithParam<SameAsPluginCase> {};

// The file from the program equals the plug-in's output, sample for sample,
// at each rate and channel count, with the colour stage and the limiter at work.
TEST_P (SameAsPlugin, OutputIsBitIdenticalToTheProcessorInAHost)
{
    const auto& c = GetParam();
    const auto dir = freshDir (std::string ("same-") + c.name);
    // At level 1 the parts of the mix can add up past full scale, which gives the limiter
    // something to do.
    const auto input = music (c.channels, c.rate, 3.3, 1.0f);
    // 32 bits makes JUCE write a float WAV. An integer format would round the samples and clip
    // those above 1.0, and the program would then start from other audio than hostRender.
    ASSERT_TRUE (writeAudio (dir.getChildFile ("in.wav"), input, c.rate, 32));

    auto args = c.args;
    // -o names a folder and the output keeps the input's name, so the result is out/in.wav.
    args.insert (args.end(), { "-q", "-o", "out", "in.wav" });
    const auto run = runRender (dir, args);
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_EQ (run.err, "");

    // The result has to be float as well: rounding to integer steps would break the bit comparison
    // below.
    const auto out = readAudio (dir.getChildFile ("out/in.wav"));
    ASSERT_TRUE (out.has_value());
    EXPECT_TRUE (out->isFloat);
    EXPECT_EQ (out->rate, c.rate);

    const auto expected = hostRender (input, c.rate, c.setUp);
    EXPECT_TRUE (identical (out->audio, expected));

    // Peaks above full scale went in and none came out: the comparison
    // covers the limiter at work, not only its quiet path.
    EXPECT_GT (input.getMagnitude (0, input.getNumSamples()), 1.2f);
    // 0.9 is about -0.9 dBFS, while the input check above asks for more than 1.2, about +1.6 dBFS.
    EXPECT_LT (out->audio.getMagnitude (0, out->audio.getNumSamples()), 0.9f);
}

// Presets are chosen by name, by name in other letter case and by index, and options are given
// both as two words and with an equals sign. Each preset named in args has to be the one whose
// index setUp loads, for example "Streaming safe" and 3.
INSTANTIATE_TEST_SUITE_P (RatesAndSettings, SameAsPlugin,
                          testing::Values (
                              SameAsPluginCase { "mono-44k-init", 44100.0, 1, {}, [] (lm::Processor&) {} },
                              SameAsPluginCase { "stereo-48k-streaming", 48000.0, 2, { "--preset", "Streaming safe" },
                                                 [] (lm::Processor& p) { p.loadPreset (3); } },
                              SameAsPluginCase { "stereo-96k-tape-overrides", 96000.0, 2,
                                                 { "--preset", "5", "--input", "9", "--ceiling", "-2.5", "--release", "300", "--colour", "warm" },
                                                 [] (lm::Processor& p)
                                                 {
                                                     // The preset comes first and the single values after
                                                     // it, so that they have the last word, as the
                                                     // options do over --preset on the command line.
                                                     p.loadPreset (5);
                                                     ktrtest::setValue (p, "lm_input", 9.0f);
                                                     ktrtest::setValue (p, "lm_ceiling", -2.5f);
                                                     ktrtest::setValue (p, "lm_release", 300.0f);
                                                     ktrtest::setValue (p, "lm_color", 1.0f);
                                                 } },
                              SameAsPluginCase { "mono-96k-warm", 96000.0, 1, { "--preset", "warm master" },
                                                 [] (lm::Processor& p) { p.loadPreset (4); } },
                              SameAsPluginCase { "stereo-44k-manual-10ms", 44100.0, 2, { "--release-mode", "manual", "--lookahead", "10" },
                                                 [] (lm::Processor& p)
                                                 {
                                                     // 0 is the processor's value for what the command
                                                     // line calls manual.
                                                     ktrtest::setValue (p, lm::Processor::releaseModeId, 0.0f);
                                                     ktrtest::setValue (p, lm::Processor::lookaheadId, 10.0f);
                                                 } },
                              SameAsPluginCase { "stereo-48k-auto-20ms", 48000.0, 2, { "--preset", "Warm master", "--lookahead=20", "--release-mode=auto" },
                                                 [] (lm::Processor& p)
                                                 {
                                                     // The release mode is left as the preset sets it, so
                                                     // this case also expects --release-mode=auto to
                                                     // match what the processor has after loading preset
                                                     // 4.
                                                     p.loadPreset (4);
                                                     ktrtest::setValue (p, lm::Processor::lookaheadId, 20.0f);
                                                 } }),
                          [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
struct AlignmentCase
{
    double rate;
    int channels;
};

void PrintTo (const AlignmentCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.channels << " ch"; }

class Alignment : public testing::TestWithParam<AlignmentCase> {};

// Audio the limiter leaves alone comes out where it went in, as the guard
// band leaves it (nothing above 0.48 fs): no latency left, nothing cut from
// either end, including an odd length.
TEST_P (Alignment, UntouchedAudioComesOutInPlaceAndWhole)
{
    const auto& c = GetParam();
    const auto dir = freshDir ("align-" + std::to_string ((int) c.rate) + "-" + std::to_string (c.channels));
    // Half a second plus 37 samples, for example 24037 at 48 kHz: odd, and not a multiple of the
    // 512-sample block.
    const auto n = (int) (c.rate * 0.5) + 37;
    juce::AudioBuffer<float> input (c.channels, n);
    // The noise stays within 0.05 of zero, far under the limiter's ceiling, so that the output can
    // be predicted by filtering alone.
    juce::Random rng (11);

    for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < n; ++i)
            input.setSample (ch, i, 0.05f * (rng.nextFloat() * 2.0f - 1.0f));

    // Clicks at the very first and very last sample show any shift or cut.
    input.setSample (0, 0, 0.3f);
    // The first click is in channel 0 and this one in the last channel, so a stereo file has one
    // in each and a mono file has both.
    input.setSample (c.channels - 1, n - 1, -0.3f);

    ASSERT_TRUE (writeAudio (dir.getChildFile ("in.wav"), input, c.rate, 32));
    const auto run = runRender (dir, { "-q", "--output", "out.wav", "in.wav" });
    ASSERT_EQ (run.status, 0) << run.err;

    const auto out = readAudio (dir.getChildFile ("out.wav"));
    ASSERT_TRUE (out.has_value());
    // Length and channel count have to hold before the loops below index the output by the input's
    // shape.
    ASSERT_EQ (out->audio.getNumSamples(), n);
    ASSERT_EQ (out->audio.getNumChannels(), c.channels);

    // Serves only as the source of the coefficients and the delay; the filtering itself is done by
    // hand below. prepare has to run first, as it is given the rate that the taps are for.
    dyn::GuardBandFilter guard;
    guard.prepare (c.rate, 512);
    const int K = guard.latency;

    for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < n; ++i)
        {
            double expected = 0.0;

            // Convolution with 2K + 1 taps, shifted by K so that the delay is taken out: tap K
            // meets input sample i. Positions outside the file count as zero, so at i = 0 just
            // taps 0 to K contribute, with input samples K down to 0.
            for (int k = 0; k <= 2 * K; ++k)
                if (i + K - k >= 0 && i + K - k < n)
                    expected += guard.taps[(size_t) k] * input.getSample (ch, i + K - k);

            // The tolerance, about -114 dBFS, covers float arithmetic in the program against
            // double here. ASSERT stops at the first sample that differs, where EXPECT could print
            // one failure per sample.
            ASSERT_NEAR (out->audio.getSample (ch, i), expected, 2.0e-6) << "channel " << ch << " sample " << i;
        }
}

INSTANTIATE_TEST_SUITE_P (RatesAndLayouts, Alignment,
                          testing::Values (AlignmentCase { 44100.0, 1 }, AlignmentCase { 44100.0, 2 },
                                           AlignmentCase { 48000.0, 1 }, AlignmentCase { 48000.0, 2 },
                                           AlignmentCase { 96000.0, 1 }, AlignmentCase { 96000.0, 2 }));

//==============================================================================
struct TargetCase
{
    const char* name;
    // A function rather than a buffer, so the audio is made when its case runs and not when the
    // table is built.
    std::function<juce::AudioBuffer<float>()> material;
    double targetLufs;
    std::vector<std::string> args;
    // The ceiling the program is expected to use, from the preset in args or from the defaults. It
    // is not passed on the command line, so it has to be kept in step with them.
    double ceilingDb;
    // Chooses between the two sets of expectations: exit status 0 and the target met, or exit
    // status 3 and a file that stays too quiet.
    bool reachable;
};

void PrintTo (const TargetCase& c, std::ostream* os) { *os << c.name; }

class LoudnessTarget : public testing::TestWithParam<TargetCase> {};

// The limiter's promise on the 16x reference meter: the true peak at most
// 0.1 dB over the ceiling (tests/dsp/TruePeakTests.cpp).
constexpr double limiterTruePeakMarginDb = 0.10;

TEST_P (LoudnessTarget, HitsTheTargetUnderTheCeilingOrSaysItCannot)
{
    const auto& c = GetParam();
    const auto dir = freshDir (std::string ("target-") + c.name);
    const auto input = c.material();
    const double rate = 48000.0;
    ASSERT_TRUE (writeAudio (dir.getChildFile ("in.wav"), input, rate, 24));

    auto args = c.args;
    // The target is written with one decimal, so -16 goes out as -16.0, and a case with a finer
    // target would be rounded here. --json puts the report on standard output, where run.out picks
    // it up.
    args.insert (args.end(), { "--json", "--target-lufs", juce::String (c.targetLufs, 1).toStdString(), "-o", "out", "in.wav" });
    const auto run = runRender (dir, args);

    // The report is an array with an entry for each input; this run has one input, so entry 0 is
    // the one to read.
    const auto report = juce::JSON::parse (juce::String (run.out));
    ASSERT_TRUE (report.isArray()) << run.out;
    const auto file = report[0];
    const auto renders = (int) file["target"]["renders"];
    // Kept in GoogleTest's result file and printed below, so the number of renders can be followed
    // even while it stays within its limit.
    RecordProperty ("renders", renders);
    std::cout << "[ renders  ] " << c.name << ": " << renders << "\n";

    const auto out = readAudio (dir.getChildFile ("out/in.wav"));
    ASSERT_TRUE (out.has_value()) << run.err;
    ASSERT_EQ (out->audio.getNumSamples(), input.getNumSamples());

    // Measured here from the written file, not taken from the report, so a wrong figure in the
    // report cannot hide a missed target.
    const auto lufs = integratedLufs (out->audio, rate);

    if (c.reachable)
    {
        EXPECT_EQ (run.status, 0) << run.err;
        EXPECT_EQ (file["target"]["outcome"].toString(), "reached");
        EXPECT_NEAR (lufs, c.targetLufs, 0.1);
        EXPECT_LE (renders, 6);

        // A file louder than its target is turned down by a clean gain
        // before the limiter; a quieter one is raised by the limiter's input.
        const auto inputLufs = (double) file["inputLoudness"]["integratedLufs"];
        const auto gainDb = (double) file["settings"]["gainDb"];
        const auto inputDb = (double) file["settings"]["inputDb"];

        // The 1 LU margins leave a gap: for an input closer than that to its target, neither
        // branch applies and the split between gain and input is not checked.
        if (inputLufs > c.targetLufs + 1.0)
        {
            EXPECT_LT (gainDb, -1.0);
            EXPECT_EQ (inputDb, 0.0);
        }
        else if (inputLufs < c.targetLufs - 1.0)
        {
            EXPECT_EQ (gainDb, 0.0);
        }
    }
    else
    {
        // Rendered at the nearest end of the input range and said so.
        EXPECT_EQ (run.status, 3);
        EXPECT_NE (run.err.find ("ktr-render: in.wav: loudness target"), std::string::npos) << run.err;
        EXPECT_EQ (file["target"]["outcome"].toString(), "too quiet");
        // The out_of_reach material cannot exceed 0.001 * 1.65, about -56 dBFS. With 24 dB of
        // input it peaks near -32 dBFS, so -14 LUFS is far away.
        EXPECT_EQ ((double) file["settings"]["inputDb"], 24.0);
        EXPECT_LT (lufs, c.targetLufs - 0.1);
    }

    // The limiter's promise: sample peaks at or under the ceiling, true peak
    // (16x meter) no more than its stated margin above it.
    const auto samplePeakDb = 20.0 * std::log10 ((double) out->audio.getMagnitude (0, out->audio.getNumSamples()));
    const auto overDb = truePeakDb (out->audio) - c.ceilingDb;
    std::cout << "[ peak     ] " << c.name << ": true peak " << juce::String (overDb, 2) << " dB from the ceiling\n";
    EXPECT_LE (samplePeakDb, c.ceilingDb + 0.001);
    EXPECT_LE (overDb, limiterTruePeakMarginDb);
}

// quiet_needs_20dB and loud_turned_down share seed, length and target, and their levels, 0.045 and
// 0.9, are 26 dB apart. The same audio thus has to be raised in one case and turned down in the
// other.
INSTANTIATE_TEST_SUITE_P (Materials, LoudnessTarget,
                          testing::Values (
                              TargetCase { "speech", [] { return speech (1, 48000.0, 12.0, 0.2f); }, -16.0, { "--preset", "Podcast" }, -1.5, true },
                              TargetCase { "dense_music", [] { return music (2, 48000.0, 12.0, 0.3f); }, -9.0, { "--preset", "Streaming safe" }, -1.0, true },
                              TargetCase { "quiet_needs_20dB", [] { return music (2, 48000.0, 12.0, 0.045f, 5); }, -14.0, {}, -1.0, true },
                              TargetCase { "loud_turned_down", [] { return music (2, 48000.0, 12.0, 0.9f, 5); }, -14.0, {}, -1.0, true },
                              TargetCase { "louder_than_the_limiter_gives", [] { return music (2, 48000.0, 12.0, 0.3f); }, -20.0, { "--preset", "Demo loud" }, -0.5, true },
                              TargetCase { "out_of_reach", [] { return music (2, 48000.0, 6.0, 0.001f); }, -14.0, {}, -1.0, false }),
                          [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
struct BadInputCase
{
    const char* name;
    // Runs after good.wav has been written, so it can add to the folder without having to provide
    // that file.
    std::function<void (const juce::File& dir)> makeFiles;
    std::vector<std::string> args;
    // 1 when an input fails and the batch goes on, 2 when the command line is refused before
    // anything is rendered.
    int status;
    const char* message; ///< the start of the one line on standard error
    bool goodFileRenders; ///< good.wav, last in the batch, still renders
};

void PrintTo (const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public testing::TestWithParam<BadInputCase> {};

// Gives the same audio at each call, so the test can call it again for the length it expects
// instead of keeping the buffer.
juce::AudioBuffer<float> shortClip (int channels = 2) { return music (channels, 48000.0, 0.3, 0.2f); }

TEST_P (BadInput, OneLineNamingTheCulpritAndTheBatchGoesOn)
{
    const auto& c = GetParam();
    const auto dir = freshDir (std::string ("bad-") + c.name);
    ASSERT_TRUE (writeAudio (dir.getChildFile ("good.wav"), shortClip(), 48000.0, 24));
    c.makeFiles (dir);

    const auto run = runRender (dir, c.args);
    EXPECT_EQ (run.status, c.status);
    // rfind with position 0 can match only at the start, so this checks a prefix without searching
    // the rest.
    EXPECT_EQ (run.err.rfind (c.message, 0), 0u) << run.err;
    // One newline in all: the good file must add no message of its own, and a refused command line
    // must not be followed by a usage text.
    EXPECT_EQ (std::count (run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ (run.out, "");

    // Cases that expect this file pass -o out. For a refused command line its absence shows that
    // nothing was rendered before the options had been checked.
    const auto good = dir.getChildFile ("out/good.wav");
    if (c.goodFileRenders)
    {
        const auto out = readAudio (good);
        ASSERT_TRUE (out.has_value());
        EXPECT_EQ (out->audio.getNumSamples(), shortClip().getNumSamples());
    }
    else
    {
        EXPECT_FALSE (good.exists());
    }

    // Nothing half-written is left behind.
    for (const auto& f : dir.getChildFile ("out").findChildFiles (juce::File::findFilesAndDirectories, false, ".*"))
        ADD_FAILURE() << "left behind: " << f.getFullPathName();
}

void writeText (const juce::File& f, const char* text) { f.replaceWithText (text); }

// Cases with status 1 fail on one input and still expect good.wav; those with status 2 fail on the
// options and expect no output. Opening a pipe that has no writer blocks, and /dev/zero never
// ends, so those two also show that the kind of file is checked before its content is read.
// Messages that end in a newline are compared to the end of the line, the others as a beginning.
INSTANTIATE_TEST_SUITE_P (Table, BadInput,
    testing::Values (
        BadInputCase { "missing", [] (const juce::File&) {}, { "-q", "-o", "out", "missing.wav", "good.wav" }, 1,
                       "ktr-render: missing.wav: No such file or directory\n", true },
        BadInputCase { "directory", [] (const juce::File& d) { d.getChildFile ("folder.wav").createDirectory(); },
                       { "-q", "-o", "out", "folder.wav", "good.wav" }, 1, "ktr-render: folder.wav: is a directory\n", true },
        BadInputCase { "empty", [] (const juce::File& d) { d.getChildFile ("empty.wav").create(); },
                       { "-q", "-o", "out", "empty.wav", "good.wav" }, 1, "ktr-render: empty.wav: empty file\n", true },
        BadInputCase { "fifo", [] (const juce::File& d) { ::mkfifo (d.getChildFile ("pipe.wav").getFullPathName().toRawUTF8(), 0600); },
                       { "-q", "-o", "out", "pipe.wav", "good.wav" }, 1, "ktr-render: pipe.wav: not a regular file\n", true },
        BadInputCase { "device", [] (const juce::File&) {},
                       { "-q", "-o", "out", "/dev/zero", "good.wav" }, 1, "ktr-render: /dev/zero: not a regular file\n", true },
        BadInputCase { "no_samples", [] (const juce::File& d) { writeAudio (d.getChildFile ("none.wav"), juce::AudioBuffer<float> (2, 0), 48000.0, 24); },
                       { "-q", "-o", "out", "none.wav", "good.wav" }, 1, "ktr-render: none.wav: no audio", true },
        BadInputCase { "truncated", [] (const juce::File& d)
                       {
                           // Writes a whole file and cuts its end off, so the header still
                           // promises the full length. At 6 bytes a frame for 24-bit stereo, 3000
                           // bytes are 500 frames.
                           const auto f = d.getChildFile ("cut.wav");
                           writeAudio (f, shortClip(), 48000.0, 24);
                           juce::MemoryBlock bytes;
                           f.loadFileAsData (bytes);
                           f.replaceWithData (bytes.getData(), bytes.getSize() - 3000);
                       },
                       { "-q", "-o", "out", "cut.wav", "good.wav" }, 1, "ktr-render: cut.wav: truncated", true },
        BadInputCase { "not_audio", [] (const juce::File& d) { writeText (d.getChildFile ("notes.wav"), "Mix notes: more bass.\n"); },
                       { "-q", "-o", "out", "notes.wav", "good.wav" }, 1, "ktr-render: notes.wav: not an audio file", true },
        BadInputCase { "three_channels", [] (const juce::File& d) { writeAudio (d.getChildFile ("three.wav"), music (3, 48000.0, 0.3, 0.2f), 48000.0, 24); },
                       { "-q", "-o", "out", "three.wav", "good.wav" }, 1, "ktr-render: three.wav: 3 channels: only mono and stereo", true },
        BadInputCase { "output_is_input", [] (const juce::File& d)
                       {
                           // With -o out, an input that already lies in out/ maps onto itself.
                           // good.wav goes to another name there and is not affected.
                           d.getChildFile ("out").createDirectory();
                           writeAudio (d.getChildFile ("out/mix.wav"), shortClip(), 48000.0, 24);
                       },
                       { "-q", "-o", "out", "out/mix.wav", "good.wav" }, 1, "ktr-render: out/mix.wav: the output", true },
        BadInputCase { "two_inputs_one_output", [] (const juce::File& d)
                       {
                           // --format wav turns b/good.flac into out/good.wav, the name good.wav
                           // has already claimed. Without that option the FLAC would keep its own
                           // extension and the two would not meet.
                           d.getChildFile ("b").createDirectory();
                           writeAudio (d.getChildFile ("b/good.flac"), shortClip(), 48000.0, 24, std::make_unique<juce::FlacAudioFormat>());
                       },
                       { "-q", "-o", "out", "--format", "wav", "good.wav", "b/good.flac" }, 1, "ktr-render: b/good.flac: the output", true },
        BadInputCase { "unknown_preset", [] (const juce::File&) {}, { "--preset", "Nope", "-o", "out", "good.wav" }, 2,
                       "ktr-render: --preset: no factory preset 'Nope'", false },
        BadInputCase { "preset_index_out_of_range", [] (const juce::File&) {}, { "--preset", "13", "-o", "out", "good.wav" }, 2,
                       "ktr-render: --preset: no factory preset '13'", false },
        BadInputCase { "ceiling_out_of_range", [] (const juce::File&) {}, { "--ceiling", "0.5", "-o", "out", "good.wav" }, 2,
                       "ktr-render: --ceiling: 0.5 is outside -6.0 to -0.1 dBTP\n", false },
        BadInputCase { "release_not_a_number", [] (const juce::File&) {}, { "--release=fast", "-o", "out", "good.wav" }, 2,
                       "ktr-render: --release: 'fast' is not a number\n", false },
        BadInputCase { "lookahead_out_of_range", [] (const juce::File&) {}, { "--lookahead", "25", "-o", "out", "good.wav" }, 2,
                       "ktr-render: --lookahead: 25 is outside 0.5 to 20.0 ms", false },
        BadInputCase { "unknown_release_mode", [] (const juce::File&) {}, { "--release-mode", "fast", "-o", "out", "good.wav" }, 2,
                       "ktr-render: --release-mode: 'fast' is not manual or auto", false },
        BadInputCase { "unknown_colour", [] (const juce::File&) {}, { "--colour", "purple", "-o", "out", "good.wav" }, 2,
                       "ktr-render: --colour: 'purple'", false },
        BadInputCase { "one_output_two_inputs", [] (const juce::File&) {}, { "--output", "x.wav", "good.wav", "good.wav" }, 2,
                       "ktr-render: --output: names one file, but 2 inputs", false },
        BadInputCase { "gain_and_target", [] (const juce::File&) {}, { "--input", "3", "--target-lufs", "-14", "-o", "out", "good.wav" }, 2,
                       "ktr-render: --target-lufs and --input", false },
        BadInputCase { "flac_float", [] (const juce::File&) {}, { "--format", "flac", "--bits", "32", "-o", "out", "good.wav" }, 2,
                       "ktr-render: --bits 32 and FLAC", false },
        BadInputCase { "extension_against_format", [] (const juce::File&) {}, { "--format", "wav", "--output", "out/x.flac", "good.wav" }, 2,
                       "ktr-render: --format and --output", false },
        BadInputCase { "no_output", [] (const juce::File&) {}, { "good.wav" }, 2, "ktr-render: no output", false },
        BadInputCase { "unknown_option", [] (const juce::File&) {}, { "--loud", "-o", "out", "good.wav" }, 2,
                       "ktr-render: --loud: unknown option", false }),
    [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
struct DiskFullCase
{
    const char* name;
    // The options for the output format. The test reads the first entry to tell which extension to
    // expect, so the list cannot be empty and a FLAC case has to start with --format.
    std::vector<std::string> format;
};

void PrintTo (const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public testing::TestWithParam<DiskFullCase> {};

// A disk that fills during a render: the file fails with its reason, its
// temporary file is removed, and the rest of the batch goes on. The full disk
// is a file-size limit on the process (EFBIG from write, as ENOSPC would be),
// which needs no privileges; SIGXFSZ is ignored, as a full disk sends none.
TEST_P (DiskFull, TheFileFailsAndTheBatchGoesOn)
{
    const auto& c = GetParam();
    const auto dir = freshDir (std::string ("disk-full-") + c.name);
    // The limit has to fall between the two outputs. The smallest uncompressed one for long.wav is
    // 6 * 48000 * 4 = 1,152,000 bytes at 16 bits, and the largest for short.wav is 0.2 * 48000 * 8
    // = 76,800 bytes as float; 800 blocks of 512 bytes are 409,600. The inputs are written by the
    // test itself, which has no such limit.
    ASSERT_TRUE (writeAudio (dir.getChildFile ("long.wav"), music (2, 48000.0, 6.0, 0.2f), 48000.0, 24));
    ASSERT_TRUE (writeAudio (dir.getChildFile ("short.wav"), music (2, 48000.0, 0.2, 0.2f), 48000.0, 24));

    auto args = c.format;
    for (const char* a : { "-q", "-o", "out", "long.wav", "short.wav" })
        args.push_back (a);

    // 400 kB: short.wav's output fits, long.wav's does not in any format.
    const auto run = runRender (dir, args, "trap '' XFSZ && ulimit -f 800 && timeout 120 ");
    // A render that hangs is ended by timeout, whose own exit status, 124, then fails this check.
    EXPECT_EQ (run.status, 1) << run.err;
    EXPECT_EQ (run.err.rfind ("ktr-render: ", 0), 0u) << run.err;
    // The message names the output, not the input, with the extension that follows from the
    // format.
    EXPECT_NE (run.err.find (std::string ("out/long.") + (c.format[0] == "--format" ? "flac" : "wav") + ": writing failed"), std::string::npos) << run.err;
    EXPECT_EQ (std::count (run.err.begin(), run.err.end(), '\n'), 1) << run.err;

    // No flag leaves out hidden entries, so a temporary file under any name would be listed here
    // and raise the count.
    const auto kept = dir.getChildFile ("out").findChildFiles (juce::File::findFilesAndDirectories, false, "*");
    juce::StringArray names;
    for (const auto& f : kept)
        names.add (f.getFileName());
    // ASSERT, because the lines below read kept[0].
    ASSERT_EQ (kept.size(), 1) << "in out/: " << names.joinIntoString (", ");
    EXPECT_EQ (kept[0].getFileNameWithoutExtension(), "short");
    // readAudio refuses a damaged file, so this shows that the output after the failed one is
    // whole.
    EXPECT_TRUE (readAudio (kept[0]).has_value());
}

INSTANTIATE_TEST_SUITE_P (Formats, DiskFull,
                          testing::Values (DiskFullCase { "wav16", { "--bits", "16" } }, DiskFullCase { "wav24", { "--bits", "24" } },
                                           DiskFullCase { "wav32_float", { "--bits", "32" } },
                                           DiskFullCase { "flac24", { "--format", "flac", "--bits", "24" } }),
                          [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
// The report names the release mode and the lookahead a file was rendered
// with: Auto at 2 ms unless the command line says otherwise.
TEST (RenderReport, SettingsNameTheReleaseModeAndTheLookahead)
{
    const auto dir = freshDir ("report-release-mode");
    ASSERT_TRUE (writeAudio (dir.getChildFile ("mix.wav"), shortClip(), 48000.0, 24));

    // The two runs write to different folders, because the second would otherwise be refused for
    // an output that exists.
    const auto byDefault = runRender (dir, { "--json", "-o", "default", "mix.wav" });
    const auto chosen = runRender (dir, { "--json", "--release-mode", "manual", "--lookahead", "7.5", "-o", "chosen", "mix.wav" });
    ASSERT_EQ (byDefault.status, 0) << byDefault.err;
    ASSERT_EQ (chosen.status, 0) << chosen.err;

    // Takes the settings of the first entry in the report; there is one input, so there is one
    // entry.
    const auto settingsOf = [] (const RunResult& run) { return juce::JSON::parse (juce::String (run.out))[0]["settings"]; };
    EXPECT_EQ (settingsOf (byDefault)["releaseMode"].toString(), "Auto");
    // 2.0 and 7.5 are exact in binary, so comparing with == is sound here.
    EXPECT_EQ ((double) settingsOf (byDefault)["lookaheadMs"], 2.0);
    EXPECT_EQ (settingsOf (chosen)["releaseMode"].toString(), "Manual");
    EXPECT_EQ ((double) settingsOf (chosen)["lookaheadMs"], 7.5);
}

//==============================================================================
// An existing output is kept, and replaced only when asked.
TEST (RenderSafety, ExistingOutputIsKeptUnlessOverwriteIsGiven)
{
    const auto dir = freshDir ("overwrite");
    ASSERT_TRUE (writeAudio (dir.getChildFile ("mix.wav"), shortClip(), 48000.0, 24));
    dir.getChildFile ("out").createDirectory();
    const auto old = dir.getChildFile ("out/mix.wav");
    // Plain text stands in for the old output: it shows a single changed byte, and because it is
    // not audio, the readAudio at the end can succeed only if the file was really replaced.
    writeText (old, "yesterday's master");

    const auto kept = runRender (dir, { "-q", "-o", "out", "mix.wav" });
    // An existing output counts as a failed file, so the status is 1 and not the 2 of a refused
    // command line.
    EXPECT_EQ (kept.status, 1);
    EXPECT_NE (kept.err.find ("out/mix.wav: exists (use --overwrite to replace it)"), std::string::npos) << kept.err;
    EXPECT_EQ (old.loadFileAsString(), "yesterday's master");

    const auto replaced = runRender (dir, { "-q", "--overwrite", "-o", "out", "mix.wav" });
    EXPECT_EQ (replaced.status, 0) << replaced.err;
    ASSERT_TRUE (readAudio (old).has_value());
}

//==============================================================================
struct FormatCase
{
    const char* name;
    std::function<void (const juce::File& dir)> makeInput; ///< writes in.*
    std::vector<std::string> args;
    // Relative to the test's folder: under out/ for cases with -o, directly in the folder for
    // those with --output.
    const char* output;
    // Compared with the name readAudio builds, which ends in " file".
    const char* formatName;
    int bits;
    bool isFloat;
};

void PrintTo (const FormatCase& c, std::ostream* os) { *os << c.name; }

class OutputFormat : public testing::TestWithParam<FormatCase> {};

TEST_P (OutputFormat, FollowsTheInputTheExtensionOrTheOptions)
{
    const auto& c = GetParam();
    const auto dir = freshDir (std::string ("format-") + c.name);
    c.makeInput (dir);

    // Found by pattern because the extension differs from case to case. Taking entry 0 relies on
    // makeInput having written exactly one such file.
    const auto input = dir.findChildFiles (juce::File::findFiles, false, "in.*")[0];
    // The length is taken from the decoded input rather than from the half second that was asked
    // for, so the comparison holds for a lossy format too.
    const auto inLength = readAudio (input)->audio.getNumSamples();

    auto args = c.args;
    args.insert (args.end(), { "-q", input.getFileName().toStdString() });
    const auto run = runRender (dir, args);
    ASSERT_EQ (run.status, 0) << run.err;

    const auto out = readAudio (dir.getChildFile (c.output));
    ASSERT_TRUE (out.has_value()) << c.output;
    EXPECT_EQ (out->format, c.formatName);
    EXPECT_EQ (out->bits, c.bits);
    EXPECT_EQ (out->isFloat, c.isFloat);
    EXPECT_EQ (out->audio.getNumSamples(), inLength);
    // inputAs writes its files at 44100 Hz, so this shows that no option or format changes the
    // rate.
    EXPECT_EQ (out->rate, 44100.0);
}

// Takes a function that makes a format, not a format object: writeAudio consumes the one it is
// given, and std::function needs a callable that can be copied, which a captured unique_ptr would
// prevent. name is kept as a pointer, so it has to outlive the table, as a literal does.
auto inputAs (std::function<juce::AudioFormat*()> format, const char* name, int bits)
{
    return [format, name, bits] (const juce::File& d)
    { writeAudio (d.getChildFile (name), music (2, 44100.0, 0.5, 0.2f), 44100.0, bits, std::unique_ptr<juce::AudioFormat> (format())); };
}

// Each call returns a new object that the caller owns; inputAs puts it into a unique_ptr at once.
const auto wav = [] { return (juce::AudioFormat*) new juce::WavAudioFormat(); };
const auto flac = [] { return (juce::AudioFormat*) new juce::FlacAudioFormat(); };
const auto aiff = [] { return (juce::AudioFormat*) new juce::AiffAudioFormat(); };
const auto ogg = [] { return (juce::AudioFormat*) new juce::OggVorbisAudioFormat(); };

// WAV and FLAC inputs keep their format and depth, while AIFF and Ogg become 24-bit WAV, even from
// a 16-bit AIFF. --format or the extension given to --output changes the format, and --bits
// changes the depth, also from float to integer.
INSTANTIATE_TEST_SUITE_P (Table, OutputFormat,
    testing::Values (
        FormatCase { "wav16_keeps_16", inputAs (wav, "in.wav", 16), { "-o", "out" }, "out/in.wav", "WAV file", 16, false },
        FormatCase { "wav32f_keeps_float", inputAs (wav, "in.wav", 32), { "-o", "out" }, "out/in.wav", "WAV file", 32, true },
        FormatCase { "flac24_keeps_flac", inputAs (flac, "in.flac", 24), { "-o", "out" }, "out/in.flac", "FLAC file", 24, false },
        FormatCase { "aiff_to_wav24", inputAs (aiff, "in.aiff", 16), { "-o", "out" }, "out/in.wav", "WAV file", 24, false },
        FormatCase { "ogg_to_wav24", inputAs (ogg, "in.ogg", 16), { "-o", "out" }, "out/in.wav", "WAV file", 24, false },
        FormatCase { "format_flac", inputAs (wav, "in.wav", 24), { "--format", "flac", "-o", "out" }, "out/in.flac", "FLAC file", 24, false },
        FormatCase { "bits_16_flac", inputAs (wav, "in.wav", 24), { "--bits", "16", "--output", "x.flac" }, "x.flac", "FLAC file", 16, false },
        FormatCase { "float_to_wav24", inputAs (wav, "in.wav", 32), { "--bits", "24", "--output", "y.wav" }, "y.wav", "WAV file", 24, false }),
    [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
// 16-bit output: rounded without dither stays within half a step of the float
// render; with dither the error is noise of at most 1.5 steps, never a copy of
// the plain rounding.
TEST (RenderDither, SixteenBitIsDitheredUnlessAskedNotTo)
{
    const auto dir = freshDir ("dither");
    ASSERT_TRUE (writeAudio (dir.getChildFile ("in.wav"), music (2, 48000.0, 1.0, 0.2f), 48000.0, 32));

    // Three renders of one input that differ only in how the result is stored. The input is float
    // and no depth is given, so the first stays float and serves as the reference.
    ASSERT_EQ (runRender (dir, { "-q", "--output", "float.wav", "in.wav" }).status, 0);
    ASSERT_EQ (runRender (dir, { "-q", "--bits", "16", "--output", "dither.wav", "in.wav" }).status, 0);
    ASSERT_EQ (runRender (dir, { "-q", "--bits", "16", "--no-dither", "--output", "plain.wav", "in.wav" }).status, 0);

    const auto ref = readAudio (dir.getChildFile ("float.wav"))->audio;
    const auto dithered = readAudio (dir.getChildFile ("dither.wav"))->audio;
    const auto plain = readAudio (dir.getChildFile ("plain.wav"))->audio;
    // One 16-bit step with full scale at 1.0.
    const double step = 1.0 / 32768.0;
    double maxPlain = 0.0, maxDither = 0.0, sumDither = 0.0;
    int differ = 0;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < ref.getNumSamples(); ++i)
        {
            // Kept with its sign for the average below; the largest error uses its absolute value.
            const auto e = (double) dithered.getSample (ch, i) - ref.getSample (ch, i);
            maxPlain = std::max (maxPlain, std::abs ((double) plain.getSample (ch, i) - ref.getSample (ch, i)));
            maxDither = std::max (maxDither, std::abs (e));
            sumDither += e;
            differ += dithered.getSample (ch, i) != plain.getSample (ch, i) ? 1 : 0;
        }

    // 1.0e-9 is far smaller than a step, about 3.05e-5, and just absorbs rounding in float.
    EXPECT_LE (maxPlain, 0.5 * step + 1.0e-9);
    // Half a step for the rounding, as above, and one more for the added noise.
    EXPECT_LE (maxDither, 1.5 * step + 1.0e-9);
    // differ counts both channels, so the bound is 12000 of 96000 samples, one in eight. Output
    // that had been rounded without dither would give 0.
    EXPECT_GT (differ, ref.getNumSamples() / 4);
    // Averaged over both channels. Noise centred on zero nearly cancels over 96000 samples, while
    // a constant shift would remain in full.
    EXPECT_LT (std::abs (sumDither / (2.0 * ref.getNumSamples())), 0.05 * step); // no offset
}

//==============================================================================
// The files and the report are the same whether the batch runs on one thread
// or on several.
TEST (RenderThreads, OutputAndReportDoNotDependOnTheThreadCount)
{
    const auto dir = freshDir ("threads");
    const std::vector<std::string> names { "a.wav", "b.wav", "c.wav", "d.wav" };

    // The four files differ in length, 1.0 to 3.1 s, in level and in seed. Parallel jobs therefore
    // need not finish in the order they started, and a swapped result would show.
    for (size_t k = 0; k < names.size(); ++k)
        ASSERT_TRUE (writeAudio (dir.getChildFile (names[k]), music (2, 48000.0, 1.0 + 0.7 * (double) k, 0.05f * (float) (k + 1), (int) k), 48000.0, 24));

    std::vector<std::string> reports;
    // The first index is the run, 0 for one thread and 1 for three; within a run the files are in
    // the order of names.
    std::vector<juce::MemoryBlock> files[2];

    for (const auto* jobs : { "1", "3" })
    {
        // Both runs write to the same folder with the same arguments apart from -j, so the reports
        // can be compared as text. The second run finds the first one's files there and needs
        // --overwrite.
        std::vector<std::string> args { "--json", "--overwrite", "--target-lufs", "-12", "-j", jobs, "-o", "out" };
        args.insert (args.end(), names.begin(), names.end());
        const auto run = runRender (dir, args);
        ASSERT_EQ (run.status, 0) << run.err;
        // Has to come before the loop below, which uses the number of reports to find the index of
        // the current run: 1 - 1 = 0 in the first, 2 - 1 = 1 in the second.
        reports.push_back (run.out);

        for (const auto& n : names)
        {
            juce::MemoryBlock bytes;
            dir.getChildFile ("out").getChildFile (n).loadFileAsData (bytes);
            files[reports.size() - 1].push_back (bytes);
        }
    }

    // The whole text is compared, so the entries have to come in the same order too, not just hold
    // the same values.
    EXPECT_EQ (reports[0], reports[1]);
    for (size_t k = 0; k < names.size(); ++k)
        EXPECT_TRUE (files[0][k] == files[1][k]) << names[k];
}

//==============================================================================
struct InfoCase
{
    const char* name;
    std::vector<std::string> args;
    // A part of the text to look for, not the whole output.
    const char* expected;
};

void PrintTo (const InfoCase& c, std::ostream* os) { *os << c.name; }

class Information : public testing::TestWithParam<InfoCase> {};

TEST_P (Information, PrintsOnStandardOutputAndSucceeds)
{
    // The folder is empty and no input is named, so these options have to work without one.
    const auto run = runRender (freshDir (std::string ("info-") + GetParam().name), GetParam().args);
    EXPECT_EQ (run.status, 0);
    EXPECT_NE (run.out.find (GetParam().expected), std::string::npos) << run.out;
    EXPECT_EQ (run.err, "");
}

// help_monitoring looks for text that runs over a line break, so it also depends on where the help
// is wrapped. presets expects index 12, one below the 13 that BadInput expects to be refused.
INSTANTIATE_TEST_SUITE_P (Table, Information,
    testing::Values (InfoCase { "help", { "--help" }, "Usage: ktr-render [options] INPUT..." },
                     InfoCase { "help_monitoring", { "--help" }, "a render ignores them and is always the limiter's\n  output" },
                     InfoCase { "help_codecs", { "--help" }, "      --codecs LIST         encode and decode each output in memory" },
                     InfoCase { "version", { "--version" }, "ktr-render 1.0.0" },
                     InfoCase { "presets", { "--list-presets" }, "12  Tracks   Podcast" }),
    [] (const auto& c) { return testName (c.param.name); });

} // namespace
