// ktr-render's codec check: the decoded true peak it reports, the codec-safe
// ceiling and the delivery targets, held against ffmpeg's command-line encoder
// and decoder at the same settings, and the ceiling search on its own.

#include "CeilingSearch.h"
#include "RenderTestSupport.h"

#include <cstdio>
#include <fstream>
#include <map>

namespace
{
using namespace rendertest;

/** A loud master's material: a kick on every beat, a sawtooth bass, a bright
    sawtooth chord, hi-hats and a bed of noise, with each channel's noise its
    own. Limited to -9 LUFS it is the kind of master whose peaks a lossy
    codec raises. */
juce::AudioBuffer<float> loudMaster (int channels, double rate, double seconds, float level = 0.5f)
{
    const auto n = (int) (rate * seconds);
    juce::AudioBuffer<float> b (channels, n);
    // The fixed seed makes the noise, and so the measured peaks, repeat from run to run.
    juce::Random rng (11);
    auto saw = [] (double f, double t) { return 2.0 * std::fmod (f * t, 1.0) - 1.0; };

    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        // Both are the time since the last onset in seconds: the kick restarts each 0.5 s, the
        // hi-hat each 0.125 s, so four hats fall to a beat.
        const auto beat = std::fmod (t, 0.5), hat = std::fmod (t, 0.125);
        // The second phase term bends the pitch. The slope of the phase is 45 + 100 * exp (-25 *
        // beat) Hz, so each kick starts at 145 Hz and settles towards 45 Hz while its level
        // decays.
        const auto kick = 0.9 * std::exp (-10.0 * beat) * std::sin (twoPi * (45.0 * beat + 4.0 * (1.0 - std::exp (-25.0 * beat))));
        const auto bass = 0.35 * std::sin (twoPi * 55.0 * t) + 0.25 * saw (110.0, t);

        for (int ch = 0; ch < channels; ++ch)
        {
            // The second note is 554.37 Hz in the first channel and 554.9 Hz in the other, so the
            // two drift in and out of phase about once in two seconds and the channels' peaks
            // differ.
            const auto chord = 0.12 * (saw (440.0, t) + saw (ch == 0 ? 554.37 : 554.9, t) + saw (659.26, t) + saw (1318.5, t));
            // Drawn inside the channel loop, so each channel takes its own values from the one
            // generator. The order of the loops therefore shapes the signal: swapping them would
            // give different noise.
            const auto noise = 0.25 * (2.0 * rng.nextDouble() - 1.0) * std::exp (-30.0 * hat) + 0.08 * (2.0 * rng.nextDouble() - 1.0);
            b.setSample (ch, i, level * (float) (kick + bass + chord + noise));
        }
    }

    return b;
}

//==============================================================================
// The oracle: ffmpeg's own programs, the same encoders at the same settings,
// the file muxed into its usual container and decoded to float.

struct OracleCodec
{
    const char* name;
    // Pasted unquoted into a shell command, so it may hold several options. The bit rates here are
    // repeated as the expected "bitrateKbps" in CodecCheck, so the two must change together.
    const char* ffmpegArgs;
    // Chooses the container, as ffmpeg picks its muxer from the output file's extension.
    const char* extension;
};

const std::vector<OracleCodec>& oracleCodecs()
{
    static const std::vector<OracleCodec> table {
        { "aac", "-c:a aac -b:a 256k", "m4a" },
        { "mp3", "-c:a libmp3lame -b:a 320k", "mp3" },
        { "opus", "-c:a libopus -b:a 160k", "opus" },
    };
    return table;
}

bool haveFfmpeg()
{
    // The list itself is thrown away and the exit status alone counts. It is nonzero when the
    // shell can't find the program, and the tests that call this then skip instead of failing.
    return std::system ("ffmpeg -hide_banner -loglevel quiet -encoders > /dev/null 2>&1") == 0;
}

// What came out of one encode and decode. Until `ok` is true the peak holds the -1000 placeholder
// or no finite value, so callers assert `ok` before they compare anything.
struct Decoded
{
    double truePeakDb = -1000.0;
    // Samples whose magnitude is above 1.0, added up over the channels. One at exactly full scale
    // is not counted.
    long long samplesOver = 0;
    bool ok = false;
};

/** `file` encoded and decoded by ffmpeg, then measured by libebur128's true
    peak (BS.1770, 4x), as the report measures. */
Decoded decodedByFfmpeg (const juce::File& file, const OracleCodec& codec, int channels, double fileRate)
{
    const auto dir = file.getParentDirectory();
    // Both temporary files sit beside the input and carry the codec's name, so the results of
    // different codecs for one file don't overwrite each other: in.wav gives in.aac.m4a and
    // in.aac.f32.
    const auto encoded = dir.getChildFile (file.getFileNameWithoutExtension() + "." + codec.name + "." + codec.extension);
    const auto raw = dir.getChildFile (file.getFileNameWithoutExtension() + "." + codec.name + ".f32");
    // Two runs joined by &&, so a failed encode also stops the decode and the exit status covers
    // both. -nostdin keeps ffmpeg from reading the terminal under a test runner, and -y replaces
    // leftovers without asking.
    const auto command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + quoted (file.getFullPathName().toStdString()) + " "
                         + codec.ffmpegArgs + " " + quoted (encoded.getFullPathName().toStdString())
                         + " && ffmpeg -nostdin -hide_banner -loglevel error -y -i " + quoted (encoded.getFullPathName().toStdString())
                         + " -f f32le -c:a pcm_f32le " + quoted (raw.getFullPathName().toStdString());

    Decoded d;
    if (std::system (command.c_str()) != 0)
        return d;

    // Opus decodes at 48 kHz whatever the file's rate.
    const auto rate = std::string (codec.name) == "opus" ? 48000.0 : fileRate;
    // The raw file has no header: just interleaved 32-bit little-endian floats, read straight into
    // memory as the host's own floats. Channel count and rate must therefore come from the caller.
    std::ifstream in (raw.getFullPathName().toStdString(), std::ios::binary);
    auto* st = ebur128_init ((unsigned) channels, (unsigned long) rate, EBUR128_MODE_TRUE_PEAK);
    // A whole number of frames, so a full read never splits a frame between two passes.
    std::vector<float> frames ((size_t) (4096 * channels));

    // The last block is usually short: read() then fails, but gcount() still tells how much
    // arrived. Without the second condition the end of the file would go unmeasured. The pass
    // after that reads nothing and ends the loop.
    while (in.read (reinterpret_cast<char*> (frames.data()), (std::streamsize) (frames.size() * sizeof (float))) || in.gcount() > 0)
    {
        const auto count = (size_t) in.gcount() / sizeof (float);
        for (size_t i = 0; i < count; ++i)
            d.samplesOver += std::abs (frames[i]) > 1.0f ? 1 : 0;
        // The library counts frames, not samples: 8192 stereo floats are 4096 frames.
        ebur128_add_frames_float (st, frames.data(), count / (size_t) channels);
    }

    // The library gives one linear peak per channel, and the loudest channel decides.
    double peak = 0.0, value = 0.0;
    for (int ch = 0; ch < channels; ++ch)
        if (ebur128_true_peak (st, (unsigned) ch, &value) == EBUR128_SUCCESS)
            peak = std::max (peak, value);

    ebur128_destroy (&st);
    // A linear peak of 1.0 is 0 dB and 0.5 is about -6 dB. Silence or an empty decode leaves the
    // peak at 0, whose logarithm is minus infinity, and `ok` then stays false.
    d.truePeakDb = 20.0 * std::log10 (peak);
    d.ok = peak > 0.0;
    return d;
}

/** The report's entry for `codec`, or a void var. */
juce::var reportedCodec (const juce::var& file, const std::string& codec)
{
    if (auto* list = file["codecs"].getArray())
        for (const auto& c : *list)
            if (c["codec"].toString().toStdString() == codec)
                return c;
    // Reached both when the file has no "codecs" array and when no entry in it matches.
    return {};
}

// The report's decoded true peak and ffmpeg's, encoded apart, agree within this.
constexpr double agreementDb = 0.15;

//==============================================================================
struct CodecCase
{
    const char* name;
    double rate;
    int channels;
    std::vector<std::string> args;
    double ceilingDb;       ///< the set ceiling that every decoded peak must stay under
    bool safe;              ///< --codec-safe given (else the figures are only reported)
    // Read for codec-safe rows alone; in the others it has no effect.
    bool mustLower;         ///< the material overshoots at the set ceiling: the search must lower it
    // Empty when the row sets a fixed input gain instead of a loudness target; the loudness check
    // is then left out.
    std::optional<double> targetLufs;
};

// GoogleTest finds this overload through the type's namespace and names the case in its messages,
// in place of a dump of the struct's bytes.
void PrintTo (const CodecCase& c, std::ostream* os) { *os << c.name; }

class CodecCheck : public testing::TestWithParam<CodecCase> {};

// The renderer's claims are checked in two ways: its reported figures against ffmpeg's, and
// ffmpeg's decoded peaks against the ceiling that was asked for. The second would still catch an
// overshoot if the renderer's own measurement were wrong.
TEST_P (CodecCheck, DecodedPeaksAgreeWithFfmpegAndStayUnderTheCeilingWhenSafe)
{
    if (! haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/setup.sh installs it)";

    const auto& c = GetParam();
    const auto dir = freshDir (std::string ("codec-") + c.name);
    ASSERT_TRUE (writeAudio (dir.getChildFile ("in.wav"), loudMaster (c.channels, c.rate, 4.0), c.rate, 24));

    // ffmpeg encodes the file as written, rounded (and at 16 bits dithered):
    // the renderer must have fed its codecs those very samples.
    auto args = c.args;
    // The paths are relative to `dir`, where the output is looked for afterwards as out/in.wav,
    // under the input's own name.
    args.insert (args.end(), { "--json", "-o", "out", "in.wav" });
    const auto run = runRender (dir, args);
    EXPECT_EQ (run.status, 0) << run.err;

    const auto report = juce::JSON::parse (juce::String (run.out));
    // An assertion, not an expectation: the lines below index into the array and would have
    // nothing to read.
    ASSERT_TRUE (report.isArray()) << run.out;
    const auto file = report[0];
    const auto out = dir.getChildFile ("out/in.wav");
    ASSERT_TRUE (out.existsAsFile()) << run.err;

    if (c.safe)
    {
        // Two ceilings are in play: "setCeilingDbtp" is the one asked for, and "ceilingDbtp" is
        // the one the search settled on and the file was rendered with.
        EXPECT_EQ (file["codecSafe"]["outcome"].toString(), "safe");
        EXPECT_EQ ((double) file["codecSafe"]["setCeilingDbtp"], c.ceilingDb);

        const auto usedDb = (double) file["settings"]["ceilingDbtp"];
        std::cout << "[ ceiling  ] " << c.name << ": " << usedDb << " dBTP after " << (int) file["codecSafe"]["trials"] << " trials\n";
        EXPECT_EQ ((double) file["codecSafe"]["ceilingDbtp"], usedDb);
        EXPECT_LE (usedDb, c.ceilingDb);
        // The bottom of the search's range, the same floor that CodecSafeFloor runs into.
        EXPECT_GE (usedDb, -6.0);

        // Keeps the case meaningful: if the material already passed at the set ceiling, the run
        // could succeed without any search having been needed.
        if (c.mustLower)
        {
            EXPECT_LT (usedDb, c.ceilingDb);
        }
    }
    else
    {
        EXPECT_FALSE (file.hasProperty ("codecSafe"));
    }

    // Measured on the written file and not taken from the report. In the codec-safe rows it also
    // shows that lowering the ceiling did not cost loudness.
    if (c.targetLufs)
    {
        const auto written = readAudio (out);
        ASSERT_TRUE (written.has_value());
        EXPECT_NEAR (integratedLufs (written->audio, c.rate), *c.targetLufs, 0.1);
    }

    // One codec over the ceiling is enough, so the result is gathered across the loop and judged
    // after it.
    bool anyOver = false;

    for (const auto& codec : oracleCodecs())
    {
        const auto reported = reportedCodec (file, codec.name);
        ASSERT_TRUE (reported.isObject()) << codec.name << " missing from the report: " << run.out;

        // Encodes the rendered output, not in.wav, so ffmpeg starts from the samples a user would
        // hand to an encoder.
        const auto oracle = decodedByFfmpeg (out, codec, c.channels, c.rate);
        ASSERT_TRUE (oracle.ok) << codec.name;

        const auto reportedDb = (double) reported["truePeakDb"];
        std::cout << "[ decoded  ] " << c.name << " " << codec.name << ": report " << juce::String (reportedDb, 2) << " dBTP, ffmpeg "
                  << juce::String (oracle.truePeakDb, 3) << " dBTP, " << oracle.samplesOver << " samples over\n";

        EXPECT_NEAR (reportedDb, oracle.truePeakDb, agreementDb) << codec.name;
        EXPECT_EQ ((int) reported["bitrateKbps"], std::string (codec.name) == "aac" ? 256 : std::string (codec.name) == "mp3" ? 320 : 160);

        // A codec-safe run gets no tolerance: ffmpeg's own peak must be at or under the set
        // ceiling. Otherwise the reported count may differ from ffmpeg's by 2 samples plus 2
        // percent, so 12 where ffmpeg finds 500.
        if (c.safe)
        {
            EXPECT_LE (oracle.truePeakDb, c.ceilingDb) << codec.name;
            EXPECT_EQ ((int) reported["samplesOver"], 0) << codec.name;
        }
        else
        {
            // Counted as ffmpeg's decoder gives them, within a few samples of
            // rounding at full scale.
            EXPECT_NEAR ((double) (int) reported["samplesOver"], (double) oracle.samplesOver, 2.0 + 0.02 * (double) oracle.samplesOver)
                << codec.name;
        }

        // Compared with the set ceiling, not with full scale: a peak of -0.4 dBTP under a -1
        // ceiling counts as over.
        anyOver = anyOver || oracle.truePeakDb > c.ceilingDb;
    }

    // Without the safe mode, the material shows the fault the mode exists for.
    if (! c.safe)
    {
        EXPECT_TRUE (anyOver) << "the fixture no longer overshoots after a codec: it tests nothing";
    }
}

// Two rows run without --codec-safe as the control, and four with it. The codec order varies to
// show that it doesn't matter. Each name also becomes a folder and part of a test name, so names
// must be unique.
INSTANTIATE_TEST_SUITE_P (LoudMasters, CodecCheck,
    testing::Values (
        CodecCase { "reported_44k_float", 44100.0, 2, { "--bits", "32", "--target-lufs", "-9", "--ceiling", "-1", "--codecs", "aac,mp3,opus" }, -1.0, false, false, -9.0 },
        CodecCase { "reported_48k_24bit", 48000.0, 2, { "--target-lufs", "-9", "--ceiling", "-1", "--codecs", "aac,mp3,opus" }, -1.0, false, false, -9.0 },
        CodecCase { "safe_44k_target", 44100.0, 2, { "--target-lufs", "-9", "--ceiling", "-1", "--codecs", "aac,mp3,opus", "--codec-safe" }, -1.0, true, true, -9.0 },
        CodecCase { "safe_48k_target", 48000.0, 2, { "--target-lufs", "-9", "--ceiling", "-1", "--codecs", "opus,aac,mp3", "--codec-safe" }, -1.0, true, true, -9.0 },
        CodecCase { "safe_48k_input_gain_16bit", 48000.0, 2, { "--bits", "16", "--input", "8", "--ceiling", "-0.5", "--codecs", "aac,mp3,opus", "--codec-safe" }, -0.5, true, true, std::nullopt },
        CodecCase { "safe_44k_mono", 44100.0, 1, { "--target-lufs", "-13", "--ceiling", "-1", "--codecs", "mp3,opus,aac", "--codec-safe" }, -1.0, true, true, -13.0 }),
    [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
struct DeliveryCase
{
    const char* name;
    double rate;
    int channels;
    double lufs;
    // In the order the report must list them, since the whole vector is compared.
    std::vector<std::string> codecs;
};

void PrintTo (const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class DeliveryTarget : public testing::TestWithParam<DeliveryCase> {};

// No target, ceiling, codec list or --codec-safe is passed, so whatever the report and the file
// show of them comes from the delivery.
TEST_P (DeliveryTarget, LandsOnItsLoudnessWithEveryDecodedPeakUnderMinusOne)
{
    if (! haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/setup.sh installs it)";

    const auto& c = GetParam();
    const auto dir = freshDir (std::string ("delivery-") + c.name);
    // Uses the lower level of 0.3, about 4.4 dB below the material of CodecCheck.
    ASSERT_TRUE (writeAudio (dir.getChildFile ("in.wav"), loudMaster (c.channels, c.rate, 4.0, 0.3f), c.rate, 24));

    const auto run = runRender (dir, { "--json", "--delivery", c.name, "-o", "out", "in.wav" });
    EXPECT_EQ (run.status, 0) << run.err;
    const auto file = juce::JSON::parse (juce::String (run.out))[0];
    EXPECT_EQ (file["delivery"].toString(), c.name);
    EXPECT_EQ (file["codecSafe"]["outcome"].toString(), "safe");

    const auto out = dir.getChildFile ("out/in.wav");
    const auto written = readAudio (out);
    ASSERT_TRUE (written.has_value()) << run.err;
    EXPECT_NEAR (integratedLufs (written->audio, c.rate), c.lufs, 0.1);

    std::vector<std::string> listed;
    if (auto* list = file["codecs"].getArray())
        for (const auto& entry : *list)
            listed.push_back (entry["codec"].toString().toStdString());
    // Compares order as well as content, so an extra, missing or moved codec fails here.
    EXPECT_EQ (listed, c.codecs);

    for (const auto& codec : oracleCodecs())
    {
        // Decodes just the codecs that belong to the delivery: the podcast row checks mp3 and
        // passes over aac and opus.
        if (std::find (c.codecs.begin(), c.codecs.end(), codec.name) == c.codecs.end())
            continue;

        const auto oracle = decodedByFfmpeg (out, codec, c.channels, c.rate);
        ASSERT_TRUE (oracle.ok) << codec.name;
        std::cout << "[ decoded  ] " << c.name << " " << codec.name << ": ffmpeg " << juce::String (oracle.truePeakDb, 3) << " dBTP\n";
        // A fixed -1.0 fits both rows, as streaming and podcast share that ceiling; a row with
        // another ceiling would need a field for it.
        EXPECT_LE (oracle.truePeakDb, -1.0) << codec.name;
    }
}

// The broadcast deliveries have no codecs, so they could not report a codec-safe outcome and are
// not listed here.
INSTANTIATE_TEST_SUITE_P (Table, DeliveryTarget,
    testing::Values (DeliveryCase { "streaming", 48000.0, 2, -14.0, { "aac", "opus", "mp3" } },
                     DeliveryCase { "podcast", 44100.0, 1, -16.0, { "mp3" } }),
    [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
struct RefusedCase
{
    const char* name;
    std::vector<std::string> args;
    const char* message; ///< the whole line on standard error starts with this
};

void PrintTo (const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedCombination : public testing::TestWithParam<RefusedCase> {};

// The input is a valid file, so a refusal can come from the options alone. No encoder is run,
// hence no check for ffmpeg.
TEST_P (RefusedCombination, ExitsWithTwoAndOneLineBeforeRenderingAnything)
{
    const auto& c = GetParam();
    const auto dir = freshDir (std::string ("refused-") + c.name);
    ASSERT_TRUE (writeAudio (dir.getChildFile ("in.wav"), music (2, 48000.0, 0.5, 0.2f), 48000.0, 24));

    auto args = c.args;
    args.insert (args.end(), { "-o", "out", "in.wav" });
    const auto run = runRender (dir, args);
    EXPECT_EQ (run.status, 2);
    // Searching backwards from position 0 can match at position 0 alone, so this tests for a
    // prefix: a message with anything in front of it fails.
    EXPECT_EQ (run.err.rfind (c.message, 0), 0u) << run.err;
    EXPECT_EQ (std::count (run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ (run.out, "");
    // The folder must not even have been created, which shows that the options are judged before
    // any output is prepared.
    EXPECT_FALSE (dir.getChildFile ("out").exists());
}

// The broadcast row expects the same message as the one without --codecs, because that delivery
// brings no codecs of its own. The message for --input stops at its colon, leaving the explanation
// after it free to change.
INSTANTIATE_TEST_SUITE_P (Table, RefusedCombination,
    testing::Values (
        RefusedCase { "safe_without_codecs", { "--codec-safe" }, "ktr-render: --codec-safe: needs --codecs" },
        RefusedCase { "unknown_codec", { "--codecs", "aac,vorbis" }, "ktr-render: --codecs: 'vorbis' is not aac, mp3 or opus" },
        RefusedCase { "empty_codec_list", { "--codecs", "" }, "ktr-render: --codecs: empty list" },
        RefusedCase { "unknown_delivery", { "--delivery", "radio" }, "ktr-render: --delivery: no delivery target 'radio'" },
        RefusedCase { "delivery_and_input", { "--delivery", "streaming", "--input", "3" }, "ktr-render: --delivery streaming and --input:" },
        RefusedCase { "broadcast_is_not_codec_safe", { "--delivery", "broadcast", "--codec-safe" }, "ktr-render: --codec-safe: needs --codecs" }),
    [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
// Set at the lowest ceiling, a loud master still decodes above it: rendered
// there, reported, and exit status 3, as for a loudness target out of reach.
TEST (CodecSafeFloor, NotSafeEvenAtTheLowestCeilingIsRenderedThereAndSaysSo)
{
    const auto dir = freshDir ("codec-floor");
    ASSERT_TRUE (writeAudio (dir.getChildFile ("in.wav"), loudMaster (2, 48000.0, 4.0), 48000.0, 24));

    const auto run = runRender (dir, { "--json", "--ceiling", "-6", "--target-lufs", "-14", "--codecs", "aac,mp3,opus", "--codec-safe", "-o", "out", "in.wav" });
    EXPECT_EQ (run.status, 3);
    EXPECT_EQ (run.err.rfind ("ktr-render: in.wav: codec-safe: not safe even at -6.0 dBTP", 0), 0u) << run.err;
    EXPECT_EQ (std::count (run.err.begin(), run.err.end(), '\n'), 1) << run.err;

    const auto file = juce::JSON::parse (juce::String (run.out))[0];
    EXPECT_EQ (file["status"].toString(), "not codec-safe");
    EXPECT_EQ (file["codecSafe"]["outcome"].toString(), "not safe");
    EXPECT_EQ ((double) file["settings"]["ceilingDbtp"], -6.0);
    // Missing the codec goal must not be mistaken for missing the loudness goal: this target was
    // met, and the status above names the codecs as the cause.
    EXPECT_EQ (file["target"]["outcome"].toString(), "reached");

    // One codec above the ceiling makes the whole file fail, so the highest of the reported peaks
    // is the one to test.
    double loudest = -1000.0;
    for (int k = 0; k < file["codecs"].size(); ++k)
        loudest = std::max (loudest, (double) file["codecs"][k]["truePeakDb"]);
    EXPECT_GT (loudest, -6.0);
    EXPECT_TRUE (dir.getChildFile ("out/in.wav").existsAsFile());
}

//==============================================================================
// An album keeps one gain and one ceiling for every track: the ceiling is low
// enough for the loudest track's codecs, and the album still lands on its target.
TEST (CodecSafeAlbum, OneCeilingForEveryTrackAndTheAlbumOnItsTarget)
{
    if (! haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/setup.sh installs it)";

    const auto dir = freshDir ("codec-album");
    const double rate = 48000.0;
    // The same music at 0.3 instead of 0.5, about 4.4 dB down. With one gain for both tracks it
    // stays the quieter one, so the louder track is what forces the ceiling down.
    auto quieter = loudMaster (2, rate, 3.0, 0.3f);
    ASSERT_TRUE (writeAudio (dir.getChildFile ("a.wav"), loudMaster (2, rate, 3.0), rate, 24));
    ASSERT_TRUE (writeAudio (dir.getChildFile ("b.wav"), quieter, rate, 24));

    const auto run = runRender (dir, { "--json", "--album", "--target-lufs", "-9", "--codecs", "aac,opus", "--codec-safe", "-o", "out", "a.wav", "b.wav" });
    EXPECT_EQ (run.status, 0) << run.err;
    const auto report = juce::JSON::parse (juce::String (run.out));
    // Two tracks in the order given, then an entry for the album as a whole at index 2.
    ASSERT_TRUE (report.isArray() && report.size() == 3) << run.out;

    const auto albumCeiling = (double) report[2]["codecSafe"]["ceilingDbtp"];
    EXPECT_EQ (report[2]["codecSafe"]["outcome"].toString(), "safe");
    // No --ceiling is passed; the set ceiling is taken as -1.0 here and in the decoded peaks
    // below. The album's must lie under it, or the search had nothing to do.
    EXPECT_LT (albumCeiling, -1.0);

    // Kept alive past the loop because the album's loudness is worked out from all the tracks'
    // states together.
    std::vector<ebur128_state*> states;

    for (int t = 0; t < 2; ++t)
    {
        const auto name = t == 0 ? "a" : "b";
        // Compared exactly: each track must carry the very ceiling the album settled on, not one
        // close to it.
        EXPECT_EQ ((double) report[t]["settings"]["ceilingDbtp"], albumCeiling) << name;

        const auto out = dir.getChildFile ("out").getChildFile (juce::String (name) + ".wav");
        const auto written = readAudio (out);
        ASSERT_TRUE (written.has_value()) << name;

        auto* st = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_I);
        // The audio buffer keeps each channel apart while the library wants frames interleaved, so
        // the samples are reordered frame by frame.
        std::vector<float> frames;
        for (int i = 0; i < written->audio.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                frames.push_back (written->audio.getSample (ch, i));
        ebur128_add_frames_float (st, frames.data(), (size_t) written->audio.getNumSamples());
        states.push_back (st);

        for (const auto& codec : oracleCodecs())
        {
            // This run asked for aac and opus alone, so the report has no mp3 entry to compare.
            if (std::string (codec.name) == "mp3")
                continue;

            const auto oracle = decodedByFfmpeg (out, codec, 2, rate);
            ASSERT_TRUE (oracle.ok);
            EXPECT_LE (oracle.truePeakDb, -1.0) << name << " " << codec.name;
            EXPECT_NEAR ((double) reportedCodec (report[t], codec.name)["truePeakDb"], oracle.truePeakDb, agreementDb) << name << " " << codec.name;
        }
    }

    double albumLufs = 0.0;
    // Gates the blocks of both tracks as one programme. Averaging two separate loudness figures
    // would give another result, as the quiet track would then weigh differently.
    ebur128_loudness_global_multiple (states.data(), states.size(), &albumLufs);
    // Must come after the album measurement, which still reads the states. The vector's pointers
    // are stale from here on.
    for (auto* st : states)
        ebur128_destroy (&st);
    EXPECT_NEAR (albumLufs, -9.0, 0.1);
}

//==============================================================================
// Explicit options override the delivery's; the delivery overrides the preset.
TEST (Delivery, ExplicitOptionsOverrideItAndItOverridesThePreset)
{
    const auto dir = freshDir ("delivery-override");
    ASSERT_TRUE (writeAudio (dir.getChildFile ("in.wav"), music (2, 48000.0, 3.0, 0.2f), 48000.0, 24));

    const auto run = runRender (dir, { "--json", "--preset", "Demo loud", "--delivery", "broadcast-us", "--codecs", "mp3", "-o", "out", "in.wav" });
    EXPECT_EQ (run.status, 0) << run.err;
    const auto file = juce::JSON::parse (juce::String (run.out))[0];
    // Target and ceiling are those of broadcast-us, so the delivery won over the preset, while the
    // codec below comes from the command line.
    EXPECT_EQ ((double) file["target"]["lufs"], -24.0);
    EXPECT_EQ ((double) file["settings"]["ceilingDbtp"], -2.0);
    ASSERT_EQ (file["codecs"].size(), 1);
    EXPECT_EQ (file["codecs"][0]["codec"].toString(), "mp3");
    // Naming a codec adds the measurement but does not switch on the ceiling search, which this
    // delivery leaves off.
    EXPECT_FALSE (file.hasProperty ("codecSafe"));

    // The first run has already written out/in.wav, hence --overwrite.
    const auto over = runRender (dir, { "--json", "--overwrite", "--delivery", "streaming", "--target-lufs", "-16", "--ceiling", "-2", "--codecs", "opus", "-o", "out", "in.wav" });
    EXPECT_EQ (over.status, 0) << over.err;
    const auto second = juce::JSON::parse (juce::String (over.out))[0];
    EXPECT_EQ ((double) second["target"]["lufs"], -16.0);
    // Reads the set ceiling, not the one in "settings", which the search may have lowered below
    // -2. That the entry exists at all shows that codec-safe still came from the delivery.
    EXPECT_EQ ((double) second["codecSafe"]["setCeilingDbtp"], -2.0);
    ASSERT_EQ (second["codecs"].size(), 1);
    EXPECT_EQ (second["codecs"][0]["codec"].toString(), "opus");
}

//==============================================================================
// The ceiling search on its own, against decoded peaks modelled as functions
// of the ceiling: it must land on the highest safe ceiling of the 0.1 dB grid.

struct SearchCase
{
    const char* name;
    float setDb;
    std::function<double (float)> peakAt; ///< the loudest decoded true peak at a ceiling
    float expectedDb;
    // False when even the floor overshoots; the floor is then the expected ceiling.
    bool safe;
    // In the real renderer a trial stands for rendering and decoding, so the number of tries is
    // limited as well as the answer.
    int maxTrials;
};

void PrintTo (const SearchCase& c, std::ostream* os) { *os << c.name; }

class SafeCeilingSearch : public testing::TestWithParam<SearchCase> {};

TEST_P (SafeCeilingSearch, FindsTheHighestSafeCeilingOnTheGridInFewTrials)
{
    const auto& c = GetParam();
    // Keyed by whole tenths because floats such as -2.8f don't compare reliably after arithmetic:
    // -2.8 becomes -28.
    std::map<int, double> tried; // ceiling in tenths of a dB -> overshoot

    const auto result = ktrrender::searchSafeCeiling (c.setDb, -6.0f, 0.1f,
                                                      [&] (float ceilingDb)
                                                      {
                                                          // Measured against the set ceiling, not the one
                                                          // being tried. With a constant 1.75 dB added and -1
                                                          // set, trying -2.7 peaks at -0.95, which is 0.05
                                                          // over; trying -2.8 peaks at -1.05, which is 0.05
                                                          // under and passes.
                                                          const auto over = c.peakAt (ceilingDb) - c.setDb;
                                                          tried[(int) std::lround (ceilingDb * 10.0f)] = over;
                                                          return over;
                                                      },
                                                      [] { return false; });

    EXPECT_NEAR (result.ceilingDb, c.expectedDb, 1.0e-4);
    EXPECT_EQ (result.safe, c.safe);
    EXPECT_LE (result.trials, c.maxTrials);
    // A repeated ceiling would raise the trial count but land on the same key, leaving the map
    // smaller.
    EXPECT_EQ (result.trials, (int) tried.size()) << "a ceiling was tried twice";

    // The answer was itself measured, and on the grid.
    const auto tenths = (int) std::lround (result.ceilingDb * 10.0f);
    // Has to stop the test on failure: looking up an absent key below would insert a 0.0, and the
    // check for no overshoot would then pass on a value nobody measured.
    ASSERT_EQ (tried.count (tenths), 1u);
    EXPECT_NEAR (result.ceilingDb * 10.0f, (float) tenths, 1.0e-3);

    if (c.safe)
    {
        EXPECT_LE (tried[tenths], 0.0);

        // The next step up was measured and overshoots, unless it is the set ceiling's own step.
        if (tenths < (int) std::lround (c.setDb * 10.0f))
        {
            // Proves that the answer is the highest one on the grid: -2.8 is accepted only if -2.7
            // was tried and found to overshoot.
            ASSERT_EQ (tried.count (tenths + 1), 1u);
            EXPECT_GT (tried[tenths + 1], 0.0);
        }
    }
}

// The growing model peaks at 0.6 * c + 0.6, which meets -1 at c = -2.67, so -2.7 on the grid. The
// shrinking one peaks at 1.8 * c + 2.4 and meets -0.5 at -1.61, so -1.7. With 5 dB added, the
// floor of -6 decodes to exactly -1, and an overshoot of zero passes; with 6 dB it decodes to 0
// and fails.
INSTANTIATE_TEST_SUITE_P (Models, SafeCeilingSearch,
    testing::Values (
        // A codec that adds 1.75 dB whatever the level: -1 - 1.75 -> -2.8 on the grid.
        SearchCase { "constant_overshoot", -1.0f, [] (float c) { return c + 1.75; }, -2.8f, true, 3 },
        SearchCase { "already_safe", -1.0f, [] (float c) { return c - 0.3; }, -1.0f, true, 1 },
        SearchCase { "exactly_at_the_ceiling", -1.0f, [] (float c) { return c + 0.0; }, -1.0f, true, 1 },
        // A loudness target pushes harder as the ceiling drops: the codec adds more.
        SearchCase { "overshoot_grows_as_the_ceiling_drops", -1.0f, [] (float c) { return c + 1.0 + 0.4 * (-1.0 - c); }, -2.7f, true, 5 },
        // A codec that adds less as the level drops: the first step goes too far, the search climbs back.
        SearchCase { "overshoot_shrinks_as_the_ceiling_drops", -0.5f, [] (float c) { return c + std::max (0.0, 2.0 + 0.8 * (c + 0.5)); }, -1.7f, true, 5 },
        SearchCase { "never_safe", -1.0f, [] (float c) { return c + 6.0; }, -6.0f, false, 2 },
        SearchCase { "safe_only_at_the_floor", -1.0f, [] (float c) { return c + 5.0; }, -6.0f, true, 3 },
        SearchCase { "set_at_the_floor_and_unsafe", -6.0f, [] (float c) { return c + 0.5; }, -6.0f, false, 1 }),
    [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
TEST (CodecListing, DeliveriesAreListedWithTheirTargets)
{
    // Needs no input file: the folder is empty and the listing goes to standard output with
    // nothing on standard error.
    const auto run = runRender (freshDir ("list-deliveries"), { "--list-deliveries" });
    EXPECT_EQ (run.status, 0);
    EXPECT_EQ (run.err, "");

    // Matched with their column spacing, so a change of width or number format fails too. The
    // padding after "broadcast" also keeps that line from matching the "broadcast-us" one.
    for (const auto* line : { "streaming     -14.0 LUFS  ceiling -1.0 dBTP  aac,opus,mp3   codec-safe",
                              "podcast       -16.0 LUFS  ceiling -1.0 dBTP  mp3            codec-safe",
                              "broadcast     -23.0 LUFS  ceiling -1.0 dBTP  no codecs",
                              "broadcast-us  -24.0 LUFS  ceiling -2.0 dBTP  no codecs" })
        EXPECT_NE (run.out.find (line), std::string::npos) << line << "\n" << run.out;
}

} // namespace
