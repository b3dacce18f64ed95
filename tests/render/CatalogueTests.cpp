// ktr-render on whole catalogues: damaged inputs refused, option bounds,
// albums, resumable and interruptible runs, JSON lines, GNU parallel, and
// memory that does not grow with the file.

#include "RenderTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

namespace
{
using namespace rendertest;

/** Steady tones: loud enough to measure, never near the ceiling, so that the
    limiter leaves their loudness alone. */
juce::AudioBuffer<float> tones (int channels, double rate, double seconds, float level)
{
    // The cast drops any fraction of a frame: 48000 Hz for 0.5 s gives 24000 frames.
    const auto n = (int) (rate * seconds);
    juce::AudioBuffer<float> b (channels, n);

    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        // The two weights add up to 1, so no sample goes beyond `level` in size; `level` is thus
        // an upper bound on the peak as well as the handle on loudness.
        const auto v = level * (float) (0.6 * std::sin (twoPi * 220.0 * t) + 0.4 * std::sin (twoPi * 1000.0 * t));

        for (int ch = 0; ch < channels; ++ch)
            b.setSample (ch, i, v);
    }

    return b;
}

/** The level factor that gives `lufs` for `tones` in stereo. */
float levelFor (double lufs)
{
    // Loudness moves one dB for each dB of gain, so a single measurement at 0.1 is enough to work
    // out the factor. If the reference came out at -20, asking for -14 would give 0.1 * 10^(6/20),
    // about 0.2. The tones are steady, so the factor found on 2 s also holds for longer signals.
    const auto reference = integratedLufs (tones (2, 48000.0, 2.0, 0.1f), 48000.0);
    return 0.1f * (float) std::pow (10.0, (lufs - reference) / 20.0);
}

std::vector<juce::File> hiddenFiles (const juce::File& dir)
{
    std::vector<juce::File> found;
    // Not recursive: the caller passes the very directory the outputs go to. Directories are
    // listed too, so a hidden one counts as a leftover just as a file does.
    for (const auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories, false, ".*"))
        found.push_back (f);
    return found;
}

/** Starts the program in `dir` without waiting for it; its output is discarded. */
pid_t startRender (const juce::File& dir, const std::vector<std::string>& args)
{
    // Everything the child needs is made before the fork: only exec-safe calls after it.
    const auto path = dir.getFullPathName().toStdString();
    // execv takes pointers to non-const char, hence the casts. The pointers lead into the strings
    // of `args`, which must stay alive and unchanged until the fork has copied the process.
    std::vector<char*> argv { const_cast<char*> (KTR_RENDER_BINARY) };
    for (const auto& a : args)
        argv.push_back (const_cast<char*> (a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back (nullptr);

    // Returns twice: 0 in the child, the child's id in the parent. On failure there is no child
    // and the caller gets -1, which Resume checks before it sends a signal.
    const auto pid = ::fork();

    if (pid == 0)
    {
        // On failure the child leaves with _exit, not exit: exit would flush the stdio buffers and
        // run the exit handlers copied from the test process. Status 127 is what a shell reports
        // for a command it could not start.
        const auto devNull = ::open ("/dev/null", O_WRONLY);
        if (::chdir (path.c_str()) != 0 || devNull < 0)
            ::_exit (127);
        ::dup2 (devNull, STDOUT_FILENO);
        ::dup2 (devNull, STDERR_FILENO);
        ::execv (KTR_RENDER_BINARY, argv.data());
        ::_exit (127);
    }

    // The caller must collect the child with waitpid; until then its exit status is kept and its
    // id is not reused.
    return pid;
}

//==============================================================================
// Damaged inputs: refused with one line naming the file, exit status 1, the
// rest of the batch rendered, nothing left behind.

enum class Damage
{
    // Nothing lists the values of this type by itself: a new kind of damage needs a case in
    // damageName and in the test's switch, and an entry in damageCases.
    cutAfterHeader,
    cutAt30,
    cutAt60,
    cutAt90,
    lastByteMissing,
    corruptAudio,
    noAudio
};

struct DamageCase
{
    // Serves as the file extension, as the key for formatFor and as part of the test's name.
    const char* format; // wav, aiff, flac, ogg
    Damage damage;
};

std::unique_ptr<juce::AudioFormat> formatFor (const std::string& ext)
{
    if (ext == "aiff")
        return std::make_unique<juce::AiffAudioFormat>();
    if (ext == "flac")
        return std::make_unique<juce::FlacAudioFormat>();
    if (ext == "ogg")
        return std::make_unique<juce::OggVorbisAudioFormat>();
    // The fallback: "wav" ends here, and so does any extension not named above.
    return std::make_unique<juce::WavAudioFormat>();
}

// These texts become part of a GoogleTest parameter name, which may hold only letters, digits and
// underscores, and must be different for each case.
const char* damageName (Damage d)
{
    switch (d)
    {
        case Damage::cutAfterHeader:  return "cut_after_header";
        case Damage::cutAt30:         return "cut_at_30_percent";
        case Damage::cutAt60:         return "cut_at_60_percent";
        case Damage::cutAt90:         return "cut_at_90_percent";
        case Damage::lastByteMissing: return "last_byte_missing";
        case Damage::corruptAudio:    return "corrupt_audio";
        case Damage::noAudio:         return "no_audio";
    }

    return "";
}

class DamagedInput : public testing::TestWithParam<DamageCase> {};

TEST_P (DamagedInput, IsRefusedAndTheBatchGoesOn)
{
    const auto c = GetParam();
    const std::string ext = c.format;
    const auto dir = freshDir (std::string ("damaged-") + c.format + "-" + damageName (c.damage));
    const auto bad = dir.getChildFile ("bad." + ext);
    // With 0 seconds the writer produces a well-formed file without a single frame, so noAudio
    // needs no change to the bytes afterwards.
    const auto material = music (2, 48000.0, c.damage == Damage::noAudio ? 0.0 : 3.0, 0.2f);
    ASSERT_TRUE (writeAudio (bad, material, 48000.0, ext == "ogg" ? 16 : 24, formatFor (ext)));
    ASSERT_TRUE (writeAudio (dir.getChildFile ("good.wav"), music (2, 48000.0, 0.5, 0.2f), 48000.0, 24));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (bad.loadFileAsData (bytes));
    // Taken once from the whole file; each cut below is a share of this length.
    const auto size = bytes.getSize();
    // Rewrites the file with the first n bytes of the copy in memory, so changes made to `bytes`
    // reach the disk only through this call. The lambda returns nothing because ASSERT_TRUE
    // contains a plain return.
    const auto keep = [&] (size_t n) { ASSERT_TRUE (bad.replaceWithData (bytes.getData(), n)); };

    switch (c.damage)
    {
        case Damage::cutAfterHeader:  keep (ext == "ogg" ? 6000 : 200); break; // Ogg's headers carry the codebooks
        // Multiplied before dividing, since 3 / 10 in integers would be 0. For the WAV, 3 s of
        // 24-bit stereo at 48 kHz are 864000 bytes of audio, so roughly 259000 bytes remain.
        case Damage::cutAt30:         keep (size * 3 / 10); break;
        case Damage::cutAt60:         keep (size * 6 / 10); break;
        case Damage::cutAt90:         keep (size * 9 / 10); break;
        // In the 24-bit stereo WAV a frame takes 6 bytes, so one missing byte leaves the last
        // frame incomplete.
        case Damage::lastByteMissing: keep (size - 1); break;
        case Damage::noAudio:         break;
        case Damage::corruptAudio:
        {
            if (ext == "wav" || ext == "aiff")
            {
                // Plain PCM has no check of its own: what can be wrong is the
                // length, a header that claims more audio than the file holds
                // (WAV: the data chunk's size, AIFF: the frame count).
                auto* b = static_cast<unsigned char*> (bytes.getData());
                // The fields lie at fixed distances from the tag. After "data" comes the 4-byte
                // size, at i + 4. After "COMM" come a 4-byte chunk size and a 2-byte channel
                // count, then the 4-byte frame count at i + 10.
                const char* tag = ext == "wav" ? "data" : "COMM";

                // The bound keeps the whole AIFF frame count, up to i + 13, inside the buffer.
                for (size_t i = 0; i + 14 < size; ++i)
                    if (std::memcmp (b + i, tag, 4) == 0)
                    {
                        // Adds 1 to the byte worth 65536 in either field. The WAV's 864000 bytes
                        // are 0x0D2F00, so 0x0D turns into 0x0E and the header claims 929536. The
                        // AIFF's 144000 frames are 0x023280, so 0x02 turns into 0x03 and it claims
                        // 209536.
                        if (ext == "wav")
                            b[i + 6] = (unsigned char) (b[i + 6] + 1); // +64 KiB, little-endian
                        else
                            b[i + 11] = (unsigned char) (b[i + 11] + 1); // +64 Ki frames, big-endian
                        // Stops at the first match, since the same four bytes could also turn up
                        // by chance among the samples.
                        break;
                    }
            }
            else
            {
                // A fixed seed gives the same 64 bytes on every run. FLAC frames and Ogg pages
                // carry checksums, so noise in the middle of the file can be detected, unlike in
                // plain PCM.
                juce::Random noise (99);
                for (size_t i = size / 2; i < size / 2 + 64; ++i)
                    static_cast<unsigned char*> (bytes.getData())[i] = (unsigned char) noise.nextInt (256);
            }

            // Same length as before: only the content differs, so a check of the file's size alone
            // would not notice it.
            keep (size);
            break;
        }
    }

    // The damaged file is named first, so the good one is rendered only if the program carries on
    // after a refusal.
    const auto run = runRender (dir, { "-q", "-o", "out", bad.getFileName().toStdString(), "good.wav" });
    EXPECT_EQ (run.status, 1) << run.err;
    // rfind with position 0 tests for a prefix: it returns 0 only if the text starts there, and
    // does not search further.
    EXPECT_EQ (run.err.rfind ("ktr-render: " + bad.getFileName().toStdString() + ": ", 0), 0u) << run.err;
    // Exactly one newline, the one that ends the message, so the reason itself spans no second
    // line.
    EXPECT_EQ (std::count (run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    std::cout << "[ refused  ] " << run.err;

    EXPECT_FALSE (dir.getChildFile ("out/bad.wav").exists());
    EXPECT_FALSE (dir.getChildFile ("out/bad.flac").exists());
    const auto good = readAudio (dir.getChildFile ("out/good.wav"));
    ASSERT_TRUE (good.has_value());
    // Half a second at 48 kHz, so the good file has to come out at full length.
    EXPECT_EQ (good->audio.getNumSamples(), 24000);

    for (const auto& f : hiddenFiles (dir.getChildFile ("out")))
        ADD_FAILURE() << "left behind: " << f.getFullPathName();
}

std::vector<DamageCase> damageCases()
{
    std::vector<DamageCase> cases;

    // Four formats with seven kinds of damage each make 28 cases.
    for (const char* format : { "wav", "aiff", "flac", "ogg" })
        for (auto d : { Damage::cutAfterHeader, Damage::cutAt30, Damage::cutAt60, Damage::cutAt90, Damage::lastByteMissing,
                        Damage::corruptAudio, Damage::noAudio })
            cases.push_back ({ format, d });

    return cases;
}

// Gives names such as wav_cut_after_header, by which a single case can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P (Formats, DamagedInput, testing::ValuesIn (damageCases()),
                          [] (const auto& testInfo) { return std::string (testInfo.param.format) + "_" + damageName (testInfo.param.damage); });

//==============================================================================
// Every option with a range accepts its own ends and refuses what lies just beyond.

std::string joined (const std::vector<std::string>& args)
{
    std::string text;
    // The separator is left out before the first part: "--input" and "24" give "--input_24".
    for (const auto& a : args)
        text += (text.empty() ? "" : "_") + a;
    return text;
}

struct BoundCase
{
    // The option must come first: the test expects a refusal to name args[0].
    std::vector<std::string> args;
    bool accepted;
};

class OptionBounds : public testing::TestWithParam<BoundCase> {};

TEST_P (OptionBounds, EndsAreAcceptedAndBeyondIsRefused)
{
    const auto& c = GetParam();
    const auto dir = freshDir ("bounds-" + testName (joined (c.args)));
    ASSERT_TRUE (writeAudio (dir.getChildFile ("in.wav"), music (2, 48000.0, 0.5, 0.2f), 48000.0, 24));

    auto args = c.args;
    // The case's own option stays in front; the rest is the same for each row, so the option alone
    // decides the outcome.
    args.insert (args.end(), { "-q", "-o", "out", "in.wav" });
    const auto run = runRender (dir, args);

    if (c.accepted)
    {
        // Rendered (3: rendered, but a loudness target at an extreme is out of reach).
        EXPECT_TRUE (run.status == 0 || run.status == 3) << run.status << ": " << run.err;
        EXPECT_TRUE (dir.getChildFile ("out/in.wav").existsAsFile());
    }
    else
    {
        // A bad option gives 2, not the 1 of a file that could not be rendered, so scripts can
        // tell the two apart.
        EXPECT_EQ (run.status, 2);
        EXPECT_EQ (run.err.rfind ("ktr-render: " + c.args[0] + ": ", 0), 0u) << run.err;
    }
}

// Each row pairs a value with the expected verdict: for --ceiling, -6 and -0.1 are accepted while
// -6.1 and -0.05 are refused. The index at the end of the name keeps names apart should two texts
// come out alike.
INSTANTIATE_TEST_SUITE_P (Table, OptionBounds,
    testing::Values (BoundCase { { "--input", "0" }, true }, BoundCase { { "--input", "24" }, true },
                     BoundCase { { "--input", "-0.1" }, false }, BoundCase { { "--input", "24.1" }, false },
                     BoundCase { { "--ceiling", "-6" }, true }, BoundCase { { "--ceiling", "-0.1" }, true },
                     BoundCase { { "--ceiling", "-6.1" }, false }, BoundCase { { "--ceiling", "-0.05" }, false },
                     BoundCase { { "--release", "10" }, true }, BoundCase { { "--release", "1000" }, true },
                     BoundCase { { "--release", "9.9" }, false }, BoundCase { { "--release", "1000.1" }, false },
                     BoundCase { { "--target-lufs", "-70" }, true }, BoundCase { { "--target-lufs", "0" }, true },
                     BoundCase { { "--target-lufs", "-70.1" }, false }, BoundCase { { "--target-lufs", "0.1" }, false },
                     BoundCase { { "--preset", "0" }, true }, BoundCase { { "--preset", "12" }, true },
                     BoundCase { { "--preset", "-1" }, false }, BoundCase { { "--preset", "13" }, false },
                     BoundCase { { "-j", "1" }, true }, BoundCase { { "-j", "64" }, true },
                     BoundCase { { "-j", "0" }, false }, BoundCase { { "-j", "65" }, false },
                     BoundCase { { "--bits", "16" }, true }, BoundCase { { "--bits", "32" }, true },
                     BoundCase { { "--bits", "8" }, false }, BoundCase { { "--bits", "33" }, false }),
    [] (const auto& testInfo) { return testName (joined (testInfo.param.args)) + "_" + std::to_string (testInfo.index); });

//==============================================================================
// Albums: one gain for every track, from the album's loudness measured as one programme.

double albumLufs (const std::vector<juce::AudioBuffer<float>>& tracks, double rate)
{
    // One state per track, all kept alive until the joint measurement: the gate has to see the
    // blocks of all the tracks together, so the result is not the average of the tracks' own
    // figures.
    std::vector<ebur128_state*> states;

    for (const auto& t : tracks)
    {
        auto* st = ebur128_init ((unsigned) t.getNumChannels(), (unsigned long) rate, EBUR128_MODE_I);
        std::vector<float> frames ((size_t) (t.getNumSamples() * t.getNumChannels()));

        // Interleaves the channels, as libebur128 expects: in stereo, frame 1 goes to positions 2
        // and 3.
        for (int i = 0; i < t.getNumSamples(); ++i)
            for (int ch = 0; ch < t.getNumChannels(); ++ch)
                frames[(size_t) (i * t.getNumChannels() + ch)] = t.getSample (ch, i);

        // The count is in frames, not in single samples, so it is not multiplied by the channels.
        ebur128_add_frames_float (st, frames.data(), (size_t) t.getNumSamples());
        states.push_back (st);
    }

    double lufs = 0.0;
    ebur128_loudness_global_multiple (states.data(), states.size(), &lufs);

    // ebur128_destroy frees the state and sets the pointer it is given to null. That pointer is
    // the loop's copy, so the entries in `states` must not be used after this.
    for (auto* st : states)
        ebur128_destroy (&st);

    return lufs;
}

TEST (Album, OneGainLandsTheAlbumOnTheTargetAndKeepsTheTracksApart)
{
    const auto dir = freshDir ("album");
    const double rate = 48000.0;
    // The spread puts the joint gate to work. With 4, 5 and 6 s, the ungated mean is near -17.1,
    // so the relative gate sits near -27.1 and leaves out the -30 track. The other two give about
    // -15.8, so one gain of roughly +1.8 dB should reach -14.
    const std::vector<double> levels { -30.0, -20.0, -14.0 };
    std::vector<std::string> names;

    for (size_t k = 0; k < levels.size(); ++k)
    {
        names.push_back ("track" + std::to_string (k + 1) + ".wav");
        ASSERT_TRUE (writeAudio (dir.getChildFile (names.back()), tones (2, rate, 4.0 + (double) k, levelFor (levels[k])), rate, 24));
    }

    auto args = std::vector<std::string> { "--album", "--target-lufs", "-14", "--json", "-o", "album" };
    args.insert (args.end(), names.begin(), names.end());
    const auto run = runRender (dir, args);
    ASSERT_EQ (run.status, 0) << run.err;

    std::vector<juce::AudioBuffer<float>> outs;
    for (const auto& n : names)
    {
        auto out = readAudio (dir.getChildFile ("album").getChildFile (n));
        ASSERT_TRUE (out.has_value());
        outs.push_back (out->audio);
    }

    EXPECT_NEAR (albumLufs (outs, rate), -14.0, 0.1);

    for (size_t k = 1; k < levels.size(); ++k)
        EXPECT_NEAR (integratedLufs (outs[k], rate) - integratedLufs (outs[0], rate), levels[k] - levels[0], 0.1) << names[k];

    // The report: every track, then the album with its one gain.
    const auto report = juce::JSON::parse (juce::String (run.out));
    ASSERT_TRUE (report.isArray()) << run.out;
    // Three tracks and the album entry, which comes last and is read at index 3.
    ASSERT_EQ (report.size(), 4);
    const auto album = report[3];
    EXPECT_EQ (album["type"].toString(), "album");
    EXPECT_EQ (album["target"]["outcome"].toString(), "reached");
    EXPECT_NEAR ((double) album["outputIntegratedLufs"], -14.0, 0.1);

    for (int k = 0; k < 3; ++k)
        EXPECT_EQ ((double) report[k]["settings"]["inputDb"], (double) album["inputDb"]);

    // Without --album every track lands on the target by itself.
    const auto alone = runRender (dir, [&]
                                  {
                                      auto a = std::vector<std::string> { "-q", "--target-lufs", "-14", "-o", "singles" };
                                      a.insert (a.end(), names.begin(), names.end());
                                      return a;
                                  }());
    ASSERT_EQ (alone.status, 0) << alone.err;

    for (const auto& n : names)
    {
        const auto out = readAudio (dir.getChildFile ("singles").getChildFile (n));
        ASSERT_TRUE (out.has_value());
        // Here the differences are gone: the -30 track is raised by about 16 dB, the -14 track
        // hardly at all.
        EXPECT_NEAR (integratedLufs (out->audio, rate), -14.0, 0.1) << n;
    }
}

//==============================================================================
// Long runs: followed line by line, interrupted and resumed.

TEST (JsonLines, OneObjectPerFileAsEachFinishesThenTheAlbum)
{
    const auto dir = freshDir ("json-lines");
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE (writeAudio (dir.getChildFile ("in" + std::to_string (k) + ".wav"), music (2, 48000.0, 0.5, 0.1f, k + 1), 48000.0, 24));

    for (bool album : { false, true })
    {
        // missing.wav is never written, so each run has one failure among three good files. The
        // second pass renders to the same names as the first, hence --overwrite.
        std::vector<std::string> args { "--json-lines", "--overwrite", "-o", "out", "in0.wav", "in1.wav", "in2.wav", "missing.wav" };
        if (album)
            args.insert (args.begin(), "--album");

        const auto run = runRender (dir, args);
        EXPECT_EQ (run.status, 1); // the missing file

        // The final newline is trimmed first, or it could count as one more, empty line.
        const auto lines = juce::StringArray::fromLines (juce::String (run.out).trimEnd());
        // The missing file gets an object too: four lines for four inputs, and a fifth for the
        // album.
        ASSERT_EQ (lines.size(), album ? 5 : 4) << run.out;
        std::map<std::string, int> statuses;

        for (const auto& line : lines)
        {
            const auto obj = juce::JSON::parse (line);
            ASSERT_TRUE (obj.isObject()) << line;
            // Counted by kind, so the order in which the files finish does not matter. The album's
            // object is told by its type and kept apart from the per-file statuses.
            statuses[(obj["type"].toString() == "album" ? juce::String ("album") : obj["status"].toString()).toStdString()]++;
        }

        EXPECT_EQ (statuses["ok"], 3);
        EXPECT_EQ (statuses["error"], 1);
        EXPECT_EQ (statuses["album"], album ? 1 : 0);
    }
}

struct Snapshot
{
    // Shows a rewrite even when the new bytes equal the old ones.
    juce::Time modified;
    juce::MemoryBlock content;
};

std::map<std::string, Snapshot> snapshot (const juce::File& dir)
{
    std::map<std::string, Snapshot> files;
    // Temporary files end in .tmp, so the pattern leaves them out and only finished outputs are
    // compared.
    for (const auto& f : dir.findChildFiles (juce::File::findFiles, false, "*.wav"))
    {
        Snapshot s;
        s.modified = f.getLastModificationTime();
        f.loadFileAsData (s.content);
        files[f.getFileName().toStdString()] = s;
    }
    return files;
}

TEST (Resume, InterruptedRunsLeaveNothingHalfMadeAndSkipExistingCompletesTheSet)
{
    const auto dir = freshDir ("resume");
    const auto out = dir.getChildFile ("out");
    std::vector<std::string> names;

    for (int k = 0; k < 20; ++k)
    {
        // Two digits, song00 to song19, so song19.wav, whose stale temporary file is planted
        // below, is the last in the batch.
        names.push_back ("song" + juce::String (k).paddedLeft ('0', 2).toStdString() + ".wav");
        ASSERT_TRUE (writeAudio (dir.getChildFile (names.back()), music (2, 48000.0, 4.0, 0.2f, k + 1), 48000.0, 24));
    }

    // The same arguments serve each run below: with --skip-existing a new run goes on where the
    // last one stopped.
    std::vector<std::string> args { "-q", "-j", "1", "--skip-existing", "--target-lufs", "-12", "-o", "out" };
    args.insert (args.end(), names.begin(), names.end());

    // Left by an earlier run that was killed outright, and files that are not ours.
    out.createDirectory();
    // This name contains that of an output in the batch, while the next one belongs to other.wav,
    // which is not in it. That difference decides which of the two may be deleted.
    const auto stale = out.getChildFile (".song19.wav.ktr-render-0badf00d.tmp");
    const auto foreignTemp = out.getChildFile (".other.wav.ktr-render-12345678.tmp");
    const auto notes = out.getChildFile ("notes.txt");
    stale.replaceWithText ("half a file");
    foreignTemp.replaceWithText ("not in this batch");
    notes.replaceWithText ("keep me");

    // Interrupt at several moments, with each signal; every output is whole
    // or absent, and no temporary file of the run is left.
    int doneBefore = 0;

    for (const auto& [signal, afterMs] : std::vector<std::pair<int, int>> { { SIGINT, 150 }, { SIGTERM, 400 }, { SIGINT, 700 } })
    {
        const auto pid = startRender (dir, args);
        ASSERT_GT (pid, 0);
        // Counted from the fork, so it includes the program's start. Should the run end sooner,
        // the signal still hits no other process, since the child has not been collected yet.
        std::this_thread::sleep_for (std::chrono::milliseconds (afterMs));
        ::kill (pid, signal);
        // The child must have ended before the directory is examined; otherwise a file still being
        // written could be taken for a leftover.
        int status = 0;
        ::waitpid (pid, &status, 0);

        int done = 0;
        for (const auto& n : names)
        {
            const auto f = out.getChildFile (n);
            // Absent is allowed; a file that exists under its final name must be complete, with
            // all 192000 frames.
            if (! f.exists())
                continue;

            const auto audio = readAudio (f);
            ASSERT_TRUE (audio.has_value()) << n;
            EXPECT_EQ (audio->audio.getNumSamples(), 4 * 48000) << n;
            ++done;
        }

        for (const auto& f : hiddenFiles (out))
            if (f != stale && f != foreignTemp)
                ADD_FAILURE() << "left behind: " << f.getFileName();

        std::cout << "[ stopped  ] signal " << signal << " after " << afterMs << " ms: " << done << " of 20 done, "
                  << (WIFSIGNALED (status) ? "killed by it" : "had finished") << "\n";
        // Equal is allowed, since a run may be stopped before it finishes another file; fewer
        // would mean that finished work was lost.
        EXPECT_GE (done, doneBefore);
        doneBefore = done;
    }

    const auto before = snapshot (out);
    const auto run = runRender (dir, args);
    EXPECT_EQ (run.status, 0) << run.err;

    const auto after = snapshot (out);
    EXPECT_EQ (after.size(), 20u);

    for (const auto& [name, s] : before)
    {
        // Checked first because at() throws for a missing key.
        ASSERT_EQ (after.count (name), 1u);
        EXPECT_EQ (after.at (name).modified, s.modified) << name;
        EXPECT_TRUE (after.at (name).content == s.content) << name;
    }

    // The stale temporary file of a rendered output is gone; nothing else was touched.
    EXPECT_FALSE (stale.exists());
    EXPECT_TRUE (foreignTemp.exists());
    EXPECT_EQ (notes.loadFileAsString(), "keep me");

    // Run again: everything is skipped, and said so.
    const auto again = runRender (dir, { "--skip-existing", "-o", "out", names[0], names[1] });
    EXPECT_EQ (again.status, 0) << again.err;
    // This run goes without -q, as the line about the skipped file is expected on standard output.
    EXPECT_NE (again.out.find ("song00.wav -> out/song00.wav: skipped"), std::string::npos) << again.out;
}

TEST (Parallel, TheCatalogueRecipeRendersEveryFileOnceAndResumes)
{
    // Without the tool the test counts as skipped, not failed.
    if (std::system ("command -v parallel > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "GNU parallel is not installed (scripts/setup.sh installs it)";

    const auto dir = freshDir ("parallel");
    dir.getChildFile ("in").createDirectory();

    for (int k = 0; k < 6; ++k)
        ASSERT_TRUE (writeAudio (dir.getChildFile ("in/t" + std::to_string (k) + ".wav"), music (2, 48000.0, 1.0, 0.2f, k + 1), 48000.0, 24));

    // The catalogue recipe of docs/rendering.md, on this machine: one ktr-render per file, two at a time.
    const auto recipe = "cd " + quoted (dir.getFullPathName().toStdString()) + " && parallel --halt never -j 2 " + quoted (KTR_RENDER_BINARY)
                        + " -q -j 1 --skip-existing --target-lufs -14 -o out {} ::: in/*.wav";
    // GNU parallel's exit status reflects failed jobs, so 0 means that each of the six renders
    // succeeded.
    EXPECT_EQ (std::system (recipe.c_str()), 0);

    for (int k = 0; k < 6; ++k)
    {
        const auto out = readAudio (dir.getChildFile ("out/t" + std::to_string (k) + ".wav"));
        ASSERT_TRUE (out.has_value()) << k;
        EXPECT_NEAR (integratedLufs (out->audio, 48000.0), -14.0, 0.1);
    }

    const auto before = snapshot (dir.getChildFile ("out"));
    // The same command again: the files must keep their modification times, which shows they were
    // skipped and not rendered anew.
    EXPECT_EQ (std::system (recipe.c_str()), 0);
    const auto after = snapshot (dir.getChildFile ("out"));

    for (const auto& [name, s] : before)
        EXPECT_EQ (after.at (name).modified, s.modified) << name;
}

//==============================================================================
// Memory: a measurement, not a timed test. The peak resident size of the
// program rendering one long file at -j 1, with a loudness target (the
// search renders it several times).

/** The program's own peak resident size, read from /proc while it runs.
    Not the child's rusage: a forked child inherits the test process's pages,
    and their high-water mark survives the exec. */
long peakMemoryKb (const juce::File& dir, const std::vector<std::string>& args, int& status)
{
    const auto pid = startRender (dir, args);
    const auto proc = "/proc/" + std::to_string (pid);
    char binary[4096] {};
    ::realpath (KTR_RENDER_BINARY, binary);
    long peak = 0;

    for (;;)
    {
        // readlink adds no terminating zero; the cleared buffer and the size less one make sure
        // there is one.
        char exe[4096] {};

        // Only once the child runs the program, not while it is a copy of this process.
        if (::readlink ((proc + "/exe").c_str(), exe, sizeof (exe) - 1) > 0 && std::strcmp (exe, binary) == 0)
        {
            // VmHWM is the kernel's own high-water mark, so a peak between two polls still shows
            // at the next. The line gives kilobytes; atol skips the blanks after the 6-character
            // label and stops before the unit.
            std::ifstream statusFile (proc + "/status");
            std::string line;

            while (std::getline (statusFile, line))
                if (line.rfind ("VmHWM:", 0) == 0)
                    peak = std::max (peak, std::atol (line.c_str() + 6));
        }

        // With WNOHANG this returns 0 while the child runs. Once it has ended, the call collects
        // it and fills `status`, which the caller must check: a program that never started leaves
        // a peak of 0.
        if (::waitpid (pid, &status, WNOHANG) == pid)
            return peak;

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
}

TEST (Memory, PeakStaysUnder150MegabytesWhateverTheLength)
{
    // A 60-minute file takes minutes to write and render; it runs when
    // KTR_LONG_RENDER_TESTS is set.
    std::vector<int> minutes { 10 };
    // Ten minutes are enough to tell: 44.1 kHz stereo held whole as 32-bit floats would take about
    // 202 MB, over the limit already. The variable counts as set even when it is empty.
    if (std::getenv ("KTR_LONG_RENDER_TESTS") != nullptr)
        minutes.push_back (60);

    const auto dir = freshDir ("memory");

    for (const auto length : minutes)
    {
        const auto name = std::to_string (length) + "min.wav";
        {
            // Written a minute at a time, so the test itself stays small too.
            auto stream = std::make_unique<juce::FileOutputStream> (dir.getChildFile (name));
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 2, 16, {}, 0));
            ASSERT_NE (writer, nullptr);
            // The writer owns the stream from here on. It is released only after the null check,
            // because a failed createWriterFor leaves the stream with the caller. The writer is
            // destroyed at the end of this block, which completes the file before it is rendered.
            stream.release();
            const auto minute = music (2, 44100.0, 60.0, 0.2f);

            for (int m = 0; m < length; ++m)
                ASSERT_TRUE (writer->writeFromAudioSampleBuffer (minute, 0, minute.getNumSamples()));
        }

        // The codec check (an encoder and a decoder per codec, every trial
        // of the codec-safe search) takes minutes more; it joins the long run.
        std::vector<std::vector<std::string>> settings { { "--target-lufs", "-14" } };
        if (std::getenv ("KTR_LONG_RENDER_TESTS") != nullptr)
            settings.push_back ({ "--delivery", "streaming" });

        for (const auto& extra : settings)
        {
            // --overwrite is needed because a second setting renders to the same output name.
            std::vector<std::string> args { "-q", "-j", "1", "--overwrite", "-o", "out", name };
            args.insert (args.begin(), extra.begin(), extra.end());

            int status = -1;
            const auto kb = peakMemoryKb (dir, args, status);
            // The exit status means something only after a normal exit, so that is tested first. A
            // peak taken from a failed run would prove nothing.
            EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << extra[0];
            std::cout << "[ memory   ] " << length << "-minute stereo 44.1 kHz file, " << extra[0] << " " << extra[1] << ": peak "
                      << kb / 1024 << " MB\n";
            EXPECT_LT (kb, 150 * 1024) << extra[0];
        }
        // Removed before the next length is written: the 60-minute input alone takes about 635
        // million bytes.
        dir.getChildFile (name).deleteFile();
        dir.getChildFile ("out").deleteRecursively();
    }
}

} // namespace
