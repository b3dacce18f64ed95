/*  Records the whole plug-in's output over a grid of settings and signals, or
    compares it with a recording made earlier, so that a change meant to leave
    the sound alone (a faster kernel, a reordered loop) can be checked sample
    by sample against the build before it.

      build/bench/ktr_sound_check --write DIR     one raw file per case in DIR
      build/bench/ktr_sound_check --compare DIR   the largest difference per case
                                                  from those files; exit status 1
                                                  when one exceeds the tolerance
      --tolerance T   largest absolute difference allowed (default 1e-6)
      --portable      run the portable kernels instead of the widest ones
      --auto          the release mode Auto (default Manual, at a 2 ms
                      lookahead, the limiter as it has always sounded)

    The grid: every colour; driven 24 dB into the ceiling with the shortest and
    the longest release, driven 6 dB, and a quiet signal that is not reduced at
    all; mono and stereo; 44.1, 48 and 96 kHz; a music-like mix and pink noise.
    lm::Processor::processBlock in 512-sample blocks, as a host runs it. Each
    file holds the channels one after the other as 32-bit floats in the
    machine's byte order, so the recordings belong to this machine. */

#include "Processor.h"
#include "../tests/ProcessorTestSupport.h"
#include "../tests/dsp/DspTestSignals.h"
#include "../tests/dsp/ProgramSignals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace ktrtest;

namespace
{

constexpr int blockSize = 512;
constexpr double seconds = 2.0;

struct Setting
{
    const char* name;
    float inputDb, ceilingDb, releaseMs;
    double signalGainDb; // applied to the programme before the plug-in
};

constexpr Setting settings[] {
    { "hard-10ms", 24.0f, -1.0f, 10.0f, 0.0 },
    { "hard-1000ms", 24.0f, -1.0f, 1000.0f, 0.0 },
    { "moderate", 6.0f, -0.3f, 100.0f, 0.0 },
    { "none", 0.0f, -1.0f, 100.0f, -20.0 },
};

struct Result
{
    Stereo out;
    float deepestGrDb = 0.0f;
};

/** The release mode of every render (--auto), where the plug-in has one. */
bool autoRelease = false;

Result render (const Stereo& input, double rate, int channels, int colour, const Setting& s, bool portable)
{
    lm::Processor p;
    const auto layout = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    p.setBusesLayout ({ { layout }, { layout } });
    setValue (p, "lm_input", s.inputDb);
    setValue (p, "lm_ceiling", s.ceilingDb);
    setValue (p, "lm_release", s.releaseMs);
    setValue (p, "lm_color", (float) colour);

    if (p.apvts.getParameter ("lm_release_mode") != nullptr)
        setValue (p, "lm_release_mode", autoRelease ? 1.0f : 0.0f);

    p.prepareToPlay (rate, blockSize);

    if (portable)
    {
        p.colourStage.oversampler.useKernels (dyn::portableVectorKernels());
        p.limiter.oversampler.useKernels (dyn::portableVectorKernels());
    }

    Result r { input, 0.0f };
    juce::MidiBuffer midi;

    inBlocks (r.out, channels, blockSize, [&] (float* const* ptrs, int n, int len)
    {
        juce::AudioBuffer<float> block (const_cast<float**> (ptrs), n, len);
        p.processBlock (block, midi);
        r.deepestGrDb = std::min (r.deepestGrDb, p.grDb.load());
    });

    return r;
}

std::string caseName (Program program, double rate, int channels, int colour, const Setting& s)
{
    return std::string (program == Program::music ? "music" : "pink") + "_" + std::to_string ((int) rate) + "Hz_"
         + std::to_string (channels) + "ch_colour" + std::to_string (colour) + "_" + s.name;
}

bool writeFile (const std::string& path, const Stereo& s, int channels)
{
    std::ofstream file (path, std::ios::binary);

    for (int c = 0; c < channels; ++c)
        file.write (reinterpret_cast<const char*> (s.ch[(size_t) c].data()), (std::streamsize) (s.size() * sizeof (float)));

    return (bool) file;
}

bool readFile (const std::string& path, Stereo& s, int channels)
{
    std::ifstream file (path, std::ios::binary | std::ios::ate);

    if (! file || (size_t) file.tellg() != (size_t) channels * s.size() * sizeof (float))
        return false;

    file.seekg (0);

    for (int c = 0; c < channels; ++c)
        file.read (reinterpret_cast<char*> (s.ch[(size_t) c].data()), (std::streamsize) (s.size() * sizeof (float)));

    return (bool) file;
}

int usage()
{
    std::fprintf (stderr, "usage: ktr_sound_check (--write DIR | --compare DIR) [--tolerance T] [--portable] [--auto]\n");
    return 2;
}

} // namespace

int main (int argc, char** argv)
{
    std::string dir;
    bool write = false, portable = false;
    double tolerance = 1e-6;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];

        if ((arg == "--write" || arg == "--compare") && i + 1 < argc)
        {
            write = arg == "--write";
            dir = argv[++i];
        }
        else if (arg == "--tolerance" && i + 1 < argc)
            tolerance = std::atof (argv[++i]);
        else if (arg == "--portable")
            portable = true;
        else if (arg == "--auto")
            autoRelease = true;
        else
            return usage();
    }

    if (dir.empty())
        return usage();

    juce::ScopedJuceInitialiser_GUI juce; // the processor's parameter state needs the message manager
    int failures = 0;
    double worstOverall = 0.0;

    if (! write)
        std::printf ("%-44s %12s %10s %8s\n", "case", "max |diff|", "at sample", "gr dB");

    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (Program program : { Program::music, Program::pink })
        {
            const Stereo source = makeProgram (program, rate, seconds);

            for (const auto& s : settings)
            {
                Stereo input = source;
                const auto gain = (float) std::pow (10.0, s.signalGainDb / 20.0);

                for (auto& x : input.ch)
                    for (auto& v : x)
                        v *= gain;

                for (int channels : { 1, 2 })
                    for (int colour : { 0, 1, 2 })
                    {
                        const auto name = caseName (program, rate, channels, colour, s);
                        const auto path = dir + "/" + name + ".f32";
                        const auto result = render (input, rate, channels, colour, s, portable);

                        if (write)
                        {
                            if (! writeFile (path, result.out, channels))
                            {
                                std::fprintf (stderr, "ktr_sound_check: %s: cannot write\n", path.c_str());
                                return 1;
                            }

                            continue;
                        }

                        Stereo before (result.out.size());

                        if (! readFile (path, before, channels))
                        {
                            std::fprintf (stderr, "ktr_sound_check: %s: missing or of the wrong length\n", path.c_str());
                            ++failures;
                            continue;
                        }

                        double worst = 0.0;
                        size_t worstAt = 0;

                        for (int c = 0; c < channels; ++c)
                            for (size_t i = 0; i < before.size(); ++i)
                            {
                                const double d = std::abs ((double) result.out.ch[(size_t) c][i] - (double) before.ch[(size_t) c][i]);

                                if (! (d <= worst)) // a NaN counts as the worst
                                {
                                    worst = std::isnan (d) ? INFINITY : d;
                                    worstAt = i;
                                }
                            }

                        worstOverall = std::max (worstOverall, worst);
                        failures += worst > tolerance ? 1 : 0;
                        std::printf ("%-44s %12.3g %10zu %8.2f%s\n", name.c_str(), worst, worstAt, result.deepestGrDb,
                                     worst > tolerance ? "  FAIL" : "");
                    }
            }
        }

    if (! write)
        std::printf ("\nlargest difference %.3g; %d case(s) over %.3g\n", worstOverall, failures, tolerance);

    return failures == 0 ? 0 : 1;
}
