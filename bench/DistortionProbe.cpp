/*  How the limiter sounds when it works hard: THD+N of steady tones, SMPTE
    twin-tone IMD, and the integrated loudness it leaves on pink noise and two
    mixes, every case into a -1 dBTP ceiling, printed as tables.

      build/bench/ktr_distortion               our limiter on every case
      build/bench/ktr_distortion --write DIR   the input signals as DIR/<signal>.wav
                                               (32-bit float, stereo) and DIR/cases.txt,
                                               one line per case: case, signal,
                                               input gain dB, release ms
      build/bench/ktr_distortion --compare DIR the same tables with a second column
                                               measured from DIR/<case>.out.wav, the
                                               output of another limiter at the same
                                               settings

    The tests hold the same figures to their bounds; this prints them all and
    measures another limiter on the same signals in the same run. */

#include "dsp/Limiter.h"
#include "../tests/dsp/DspTestSignals.h"
#include "../tests/dsp/IntegratedLoudness.h"
#include "../tests/dsp/Distortion.h"
#include "../tests/dsp/ProgramSignals.h"

#include <ebur128.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace ktrtest;

namespace
{

// Renders every test signal once, then runs each case's signal through a newly prepared limiter
// and turns the output into one figure. Signal names tie the stages together: they key the
// rendered inputs, name the WAV files, and are parsed to decide which measurement and settings a
// signal gets. The cases point into the signal list, so that list is built first and stays in
// place until the run ends. With a directory argument the program exports inputs and settings, or
// adds figures from another limiter's files; otherwise it prints one column.
constexpr float ceilingDb = -1.0f;
// Figures for steady tones skip the first two seconds, so the limiter's onset stays out of them.
// Both spans together set the length that steady renders.
constexpr double settleSeconds = 2.0, measureSeconds = 3.0;

// The name is more than a label: makeCases reads the kind of signal from its prefix and a tone's
// frequency from its last field.
struct Signal
{
    std::string name;
    double rate;
    std::function<Stereo()> make;
};

// The order matters, because printTables uses the value as an index into its titles.
enum class Measure { thd, imd, lufs };

struct Case
{
    std::string name;
    const Signal* signal;
    float inputDb, releaseMs;
    Measure measure;
    double hz; // the tone's frequency, for THD+N
};

// Gives both channels the same samples, so measure can read channel 0 alone for tones. At 48 kHz
// the length is 5 x 48000 = 240000 samples.
Stereo steady (double rate, const std::function<double (double)>& f)
{
    Stereo s ((size_t) ((settleSeconds + measureSeconds) * rate));

    for (size_t i = 0; i < s.size(); ++i)
        s.ch[0][i] = s.ch[1][i] = (float) f ((double) i / rate);

    return s;
}

// Takes the signal by value because the limiter works in place and the rendered input is used
// again by other cases. A new limiter per call keeps gain reduction from carrying over between
// cases.
Stereo limit (Stereo s, double rate, float inputDb, float releaseMs)
{
    dyn::Limiter lim;
    lim.prepare (rate, 512);
    dyn::LimParams p;
    p.inputDb = inputDb;
    p.ceilingDb = ceilingDb;
    p.releaseMs = releaseMs;
    inBlocks (s, 2, 512, [&] (float* const* ptrs, int n, int len) { lim.process (ptrs, n, len, p); });
    return s;
}

// Tones are measured over the window after settling, which at 48 kHz is samples 96000 to 239999,
// the end of a steady signal. Loudness takes the whole program instead.
double measure (const Case& c, const Stereo& out)
{
    const double rate = c.signal->rate;
    const auto start = (size_t) (settleSeconds * rate);
    const auto n = (size_t) (measureSeconds * rate);

    switch (c.measure)
    {
        case Measure::thd:  return Distortion::thdPlusNoiseDb (out.ch[0].data() + start, n, rate, c.hz);
        case Measure::imd:  return Distortion::imdDb (out.ch[0].data() + start, n, rate, 60.0, 7000.0);
        case Measure::lufs: return integratedLufs (out, rate);
    }

    return 0.0;
}

//==============================================================================
std::vector<Signal> makeSignals()
{
    std::vector<Signal> signals;

    for (double rate : { 44100.0, 48000.0 })
    {
        // The generators run after these loops have ended, so they capture rate and frequency by
        // value.
        for (double hz : { 30.0, 50.0, 100.0, 200.0, 1000.0 })
            signals.push_back ({ "tone-" + std::to_string ((int) rate) + "-" + std::to_string ((int) hz), rate, [rate, hz]
                                 { return steady (rate, [hz] (double t) { return 0.5 * std::sin (2.0 * pi * hz * t); }); } });

        // The amplitudes 0.8 and 0.2 give the 4:1 ratio and cannot sum above full scale.
        signals.push_back ({ "twin-" + std::to_string ((int) rate), rate, [rate]
                             {
                                 return steady (rate, [] (double t)
                                                { return 0.8 * std::sin (2.0 * pi * 60.0 * t) + 0.2 * std::sin (2.0 * pi * 7000.0 * t); });
                             } });
    }

    for (auto program : { Program::pink, Program::music, Program::bassHeavy })
    {
        std::string name = programName (program);
        // Puts an underscore in place of the first space, or of the first hyphen if there is no
        // space, so the name must contain one of them. Spaces separate the fields in cases.txt.
        name[name.find (' ') != std::string::npos ? name.find (' ') : name.find ('-')] = '_';
        signals.push_back ({ name, 48000.0, [program] { return makeProgram (program, 48000.0, 20.0); } });
    }

    return signals;
}

// Each case keeps a pointer to an element of signals, so the vector must outlive the cases and
// must not be resized. The present signals give 60 tone, 6 twin-tone and 18 loudness cases.
std::vector<Case> makeCases (const std::vector<Signal>& signals)
{
    std::vector<Case> cases;
    const auto add = [&] (const Signal& s, float inputDb, Measure m, double hz)
    {
        // A name looks like tone-48000-1000_in12_rel100 and must be unique, as it also finds the
        // other limiter's output. Gain and release are cut to integers, so 6.0 and 6.5 dB would
        // share a name.
        for (float releaseMs : { 10.0f, 100.0f, 1000.0f })
            cases.push_back ({ s.name + "_in" + std::to_string ((int) inputDb) + "_rel" + std::to_string ((int) releaseMs), &s,
                               inputDb, releaseMs, m, hz });
    };

    for (const auto& s : signals)
    {
        if (s.name.rfind ("tone-", 0) == 0)
        {
            // The text after the last hyphen is the frequency: tone-44100-30 gives 30.
            const double hz = std::stod (s.name.substr (s.name.rfind ('-') + 1));
            add (s, 12.0f, Measure::thd, hz); // about 7 dB of reduction
            add (s, 7.0f, Measure::thd, hz);  // about 2 dB
        }
        else if (s.name.rfind ("twin-", 0) == 0)
        {
            add (s, 12.0f, Measure::imd, 0.0);
        }
        else
        {
            add (s, 6.0f, Measure::lufs, 0.0);
            add (s, 12.0f, Measure::lufs, 0.0);
        }
    }

    return cases;
}

//==============================================================================
bool writeWav (const juce::File& file, const Stereo& s, double rate)
{
    // JUCE's output stream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    juce::WavAudioFormat wav;
    // The writer takes the stream over only if it is created; until then the unique_ptr still
    // frees it on failure.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 32, {}, 0));

    if (writer == nullptr)
        return false;

    stream.release(); // the writer owns it now
    const float* ptrs[2] = { s.ch[0].data(), s.ch[1].data() };
    return writer->writeFromFloatArrays (ptrs, 2, (int) s.size());
}

std::optional<Stereo> readWav (const juce::File& file)
{
    auto stream = file.createInputStream();

    if (stream == nullptr)
        return std::nullopt;

    juce::WavAudioFormat wav;
    // Unlike the writer, the reader call owns the stream at once, and the true flag deletes it if
    // the format is not recognised.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));

    if (reader == nullptr)
        return std::nullopt;

    Stereo s ((size_t) reader->lengthInSamples);
    juce::AudioBuffer<float> buffer (2, (int) s.size());
    reader->read (&buffer, 0, (int) s.size(), 0, true, true);

    // A mono file fills both channels from the first one.
    for (int c = 0; c < 2; ++c)
        std::copy (buffer.getReadPointer (reader->numChannels > 1 ? c : 0), buffer.getReadPointer (reader->numChannels > 1 ? c : 0) + s.size(),
                   s.ch[(size_t) c].begin());

    return s;
}

void printTables (const std::vector<Case>& cases, const std::map<std::string, Stereo>& inputs, const juce::File* peerDir)
{
    const char* titles[] = { "THD+N, steady tone at -6 dBFS, dB", "SMPTE IMD, 60 Hz + 7 kHz 4:1 at 0 dBFS peak, dB",
                             "Integrated loudness, 20 s, LUFS" };

    for (auto m : { Measure::thd, Measure::imd, Measure::lufs })
    {
        std::printf ("\n%s, into %.0f dBTP%s\n", titles[(int) m], (double) ceilingDb, peerDir != nullptr ? "  (ours | other)" : "");

        for (const auto& c : cases)
        {
            if (c.measure != m)
                continue;

            const double rate = c.signal->rate;
            // Throws if a case names a signal that was not rendered.
            const double ours = measure (c, limit (inputs.at (c.signal->name), rate, c.inputDb, c.releaseMs));
            std::printf ("  %-28s %+3.0f dB %5.0f ms %9.2f", c.signal->name.c_str(), (double) c.inputDb, (double) c.releaseMs, ours);

            if (peerDir != nullptr)
            {
                // The other output is measured at the signal's rate, so it must have been rendered
                // at that rate. A file that cannot be read leaves a note and the run goes on.
                if (auto other = readWav (peerDir->getChildFile (c.name + ".out.wav")))
                    std::printf (" | %9.2f", measure (c, *other));
                else
                    std::printf (" | (missing)");
            }

            std::printf ("\n");
        }
    }
}

} // namespace

int main (int argc, char** argv)
{
    const auto signals = makeSignals();
    const auto cases = makeCases (signals);
    std::map<std::string, Stereo> inputs;

    for (const auto& s : signals)
        inputs[s.name] = s.make();

    // A mode without a directory counts as no mode and prints the plain tables.
    const std::string mode = argc > 2 ? argv[1] : "";

    if (mode == "--write")
    {
        const juce::File dir (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));
        dir.createDirectory();

        // The files hold the signals before any input gain; the other limiter applies the gain
        // listed in cases.txt.
        for (const auto& s : signals)
            if (! writeWav (dir.getChildFile (s.name + ".wav"), inputs[s.name], s.rate))
                return 1;

        juce::String list;

        for (const auto& c : cases)
            list << c.name << " " << c.signal->name << " " << c.inputDb << " " << c.releaseMs << "\n";

        return dir.getChildFile ("cases.txt").replaceWithText (list, false, false, "\n") ? 0 : 1;
    }

    if (mode == "--compare")
    {
        const juce::File dir (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));
        printTables (cases, inputs, &dir);
        return 0;
    }

    printTables (cases, inputs, nullptr);
    return 0;
}
