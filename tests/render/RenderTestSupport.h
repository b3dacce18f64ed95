/*
 * Starts the renderer through a shell, makes the audio it is fed and measures what it wrote. A
 * test takes an empty folder from freshDir, puts its input there with writeAudio, and hands the
 * same folder to runRender, so file names in the arguments can be relative. The result comes back
 * through readAudio as floats, ready for integratedLufs, truePeakDb or identical. The folder is
 * the state these steps share: runRender keeps its two capture files in it, so two runs at once
 * need two folders.
 */
#pragma once

// Running ktr-render as a user would, and the files and material its tests use.

#include "Decoder.h"
#include "dsp/TruePeakMeter.h"

#include <ebur128.h>
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace rendertest
{
constexpr double twoPi = 6.283185307179586;

//==============================================================================
struct RunResult
{
    // Stays -1 when the shell did not end by a normal exit.
    int status = -1;
    std::string out, err;
};

inline std::string quoted (const std::string& arg)
{
    // Inside single quotes the shell takes all characters literally but the quote itself, which
    // has to close the string, stand escaped and open it again: it's becomes 'it'\''s'.
    std::string q = "'";
    for (auto c : arg)
        q += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return q + "'";
}

inline std::string readText (const juce::File& f) { return f.loadFileAsString().toStdString(); }

/** Runs the program in `dir` with `args`; standard output and error are kept
    apart. `shellPrefix`, when given, is shell text run before the program in
    the same shell (limits set with ulimit, a command such as timeout). */
inline RunResult runRender (const juce::File& dir, const std::vector<std::string>& args, const std::string& shellPrefix = {})
{
    // shellPrefix goes in unquoted, so it has to end in its own separator or in a command that
    // takes the program as an argument, with a space after it.
    std::string command = "cd " + quoted (dir.getFullPathName().toStdString()) + " && " + shellPrefix + quoted (KTR_RENDER_BINARY);
    for (const auto& a : args)
        command += " " + quoted (a);

    const auto outFile = dir.getChildFile (".stdout"), errFile = dir.getChildFile (".stderr");
    command += " > " + quoted (outFile.getFullPathName().toStdString()) + " 2> " + quoted (errFile.getFullPathName().toStdString());

    RunResult r;
    const auto raw = std::system (command.c_str());
    r.status = WIFEXITED (raw) ? WEXITSTATUS (raw) : -1;
    r.out = readText (outFile);
    r.err = readText (errFile);
    // Without this, a later run that stops before its redirection, say at a failed cd, would read
    // the text of the previous one.
    outFile.deleteFile();
    errFile.deleteFile();
    return r;
}

/** A fresh, empty folder for one test. */
inline juce::File freshDir (const std::string& name)
{
    auto dir = juce::File (KTR_TEST_OUTPUT_DIR).getChildFile ("render").getChildFile (name);
    // Outputs left from an earlier run would be refused as existing, so the folder is emptied
    // first. Two tests that use one name would wipe each other's files.
    dir.deleteRecursively();
    dir.createDirectory();
    return dir;
}

inline bool writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits,
                 std::unique_ptr<juce::AudioFormat> format = std::make_unique<juce::WavAudioFormat>())
{
    // FileOutputStream appends to an existing file, so the old one has to go first.
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), rate, (unsigned) audio.getNumChannels(), bits, {}, 0));
    if (writer == nullptr)
        return false;
    // The writer owns the stream only once it has been created; until then the unique_ptr frees it
    // on the early return. The writer's destructor completes the file as the function returns.
    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

struct ReadBack
{
    juce::AudioBuffer<float> audio;
    double rate = 0.0;
    int bits = 0;
    bool isFloat = false;
    juce::String format;
};

/** Reads a file whole through the renderer's own decoders, which refuse a
    damaged file (and do not shift negative FLAC samples as JUCE's reader does). */
inline std::optional<ReadBack> readAudio (const juce::File& file)
{
    std::string error;
    auto decoder = ktrrender::openDecoder (file, error);

    if (decoder == nullptr)
        return std::nullopt;

    const auto& info = decoder->info();
    ReadBack r;
    r.audio.setSize (info.channels, (int) info.frames);
    r.rate = info.sampleRate;
    r.bits = info.bits;
    r.isFloat = info.isFloat;
    r.format = juce::String (ktrrender::formatName (info.format)) + " file";

    // The decoder may give fewer frames than asked for, so reading goes on from pos until it
    // returns 0. A negative count is a decoding error and discards what was read.
    for (int pos = 0;;)
    {
        std::vector<float*> channels;
        for (int ch = 0; ch < info.channels; ++ch)
            channels.push_back (r.audio.getWritePointer (ch, std::min (pos, r.audio.getNumSamples())));

        const auto n = decoder->read (channels.data(), r.audio.getNumSamples() - pos);

        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return r;

        pos += n;
    }
}

inline double integratedLufs (const juce::AudioBuffer<float>& audio, double rate)
{
    const auto channels = audio.getNumChannels();
    auto* st = ebur128_init ((unsigned) channels, (unsigned long) rate, EBUR128_MODE_I);
    // libebur128 takes interleaved frames while AudioBuffer keeps channels apart: in stereo, the
    // right sample of frame 3 goes to index 3 * 2 + 1 = 7.
    std::vector<float> frames ((size_t) (audio.getNumSamples() * channels));

    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < channels; ++ch)
            frames[(size_t) (i * channels + ch)] = audio.getSample (ch, i);

    ebur128_add_frames_float (st, frames.data(), (size_t) audio.getNumSamples());
    double lufs = 0.0;
    ebur128_loudness_global (st, &lufs);
    ebur128_destroy (&st);
    return lufs;
}

inline double truePeakDb (const juce::AudioBuffer<float>& audio)
{
    // Built at the first call and shared by later ones. The loudest channel decides the result,
    // and silence gives minus infinity.
    static const ktrtest::TruePeakMeter meter;
    double peak = 0.0;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        peak = std::max (peak, meter.truePeak (audio.getReadPointer (ch), (size_t) audio.getNumSamples()));
    return 20.0 * std::log10 (peak);
}

inline ::testing::AssertionResult identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return ::testing::AssertionFailure() << "shape " << a.getNumChannels() << " x " << a.getNumSamples()
                                             << " vs " << b.getNumChannels() << " x " << b.getNumSamples();

    // Compares bits, not values: 0.0 and -0.0 count as different, and equal NaN patterns as the
    // same.
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (std::memcmp (a.getReadPointer (ch, i), b.getReadPointer (ch, i), sizeof (float)) != 0)
                return ::testing::AssertionFailure() << "channel " << ch << " first differs at sample " << i << ": "
                                                     << a.getSample (ch, i) << " vs " << b.getSample (ch, i);
    return ::testing::AssertionSuccess();
}

/** A case name as GoogleTest accepts it. */
inline std::string testName (std::string name)
{
    // Names that differ only in punctuation become equal here, and GoogleTest needs them unique
    // within a suite.
    for (auto& ch : name)
        if (! std::isalnum ((unsigned char) ch))
            ch = '_';
    return name;
}

//==============================================================================
// Test material, all deterministic.

/** Dense music-like audio: a chord over seeded noise, peaks well above its loudness. */
inline juce::AudioBuffer<float> music (int channels, double rate, double seconds, float level, int seed = 3)
{
    const auto n = (int) (rate * seconds);
    juce::AudioBuffer<float> b (channels, n);
    juce::Random rng (seed);

    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        // Falls from 1 to exp(-4), about 0.018, over each half second.
        const auto beat = std::exp (-8.0 * std::fmod (t, 0.5)); // a kick on every beat
        const auto tone = 0.3 * std::sin (twoPi * 110.0 * t) + 0.2 * std::sin (twoPi * 277.2 * t) + 0.15 * std::sin (twoPi * 659.3 * t);

        for (int ch = 0; ch < channels; ++ch)
            b.setSample (ch, i, level * (float) (tone + 0.8 * beat * std::sin (twoPi * 55.0 * t) + 0.2 * (rng.nextFloat() * 2.0f - 1.0f)));
    }

    return b;
}

} // namespace rendertest
