/*  How the limiter sounds when it works hard: THD+N of steady bass tones,
    SMPTE twin-tone IMD, and the integrated loudness it leaves on noise and
    on music-like material, printed as tables.

      build/bench/ktr_distortion            the full tables (3 steady seconds)

    The tests hold the same figures to their bounds; this prints them all. */

#include "dsp/Limiter.h"
#include "../tests/dsp/DspTestSignals.h"
#include "../tests/dsp/Distortion.h"
#include "../tests/dsp/ProgramSignals.h"

#include <ebur128.h>

#include <cstdio>
#include <vector>

using namespace ktrtest;

namespace
{

std::vector<float> limitMono (std::vector<float> x, double rate, float inputDb, float releaseMs)
{
    dyn::Limiter lim;
    lim.prepare (rate, 512);
    dyn::LimParams p;
    p.inputDb = inputDb;
    p.ceilingDb = -1.0f;
    p.releaseMs = releaseMs;

    for (size_t pos = 0; pos < x.size(); pos += 512)
    {
        float* ptr = x.data() + pos;
        lim.process (&ptr, 1, (int) std::min<size_t> (512, x.size() - pos), p);
    }

    return x;
}

Stereo limitStereo (Stereo s, double rate, float inputDb, float releaseMs)
{
    dyn::Limiter lim;
    lim.prepare (rate, 512);
    dyn::LimParams p;
    p.inputDb = inputDb;
    p.ceilingDb = -1.0f;
    p.releaseMs = releaseMs;
    inBlocks (s, 2, 512, [&] (float* const* ptrs, int n, int len) { lim.process (ptrs, n, len, p); });
    return s;
}

double integratedLufs (const Stereo& s, double rate)
{
    auto* st = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_I);
    std::vector<float> frames (2 * s.size());

    for (size_t i = 0; i < s.size(); ++i)
    {
        frames[2 * i] = s.ch[0][i];
        frames[2 * i + 1] = s.ch[1][i];
    }

    ebur128_add_frames_float (st, frames.data(), s.size());
    double lufs = 0.0;
    ebur128_loudness_global (st, &lufs);
    ebur128_destroy (&st);
    return lufs;
}

constexpr double settleSeconds = 2.0, measureSeconds = 3.0;

std::vector<float> tone (double rate, double hz, double peakDb)
{
    std::vector<float> x ((size_t) ((settleSeconds + measureSeconds) * rate));
    const double a = std::pow (10.0, peakDb / 20.0);

    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (a * std::sin (2.0 * pi * hz * (double) i / rate));

    return x;
}

double steadyThd (const std::vector<float>& y, double rate, double hz)
{
    const auto start = (size_t) (settleSeconds * rate);
    return Distortion::thdPlusNoiseDb (y.data() + start, (size_t) (measureSeconds * rate), rate, hz);
}

} // namespace

int main()
{
    std::printf ("THD+N, steady tone at -6 dBFS into a -1 dBTP ceiling, dB\n");
    std::printf ("%6s %5s %6s %9s %9s %9s\n", "rate", "Hz", "red.", "10 ms", "100 ms", "1000 ms");

    for (double rate : { 44100.0, 48000.0 })
        for (double hz : { 30.0, 50.0, 100.0, 200.0, 1000.0 })
            for (float inputDb : { 12.0f, 7.0f })
            {
                std::printf ("%6.0f %5.0f %4.0fdB", rate, hz, inputDb - 5.0f);

                for (float releaseMs : { 10.0f, 100.0f, 1000.0f })
                    std::printf (" %9.1f", steadyThd (limitMono (tone (rate, hz, -6.0), rate, inputDb, releaseMs), rate, hz));

                std::printf ("\n");
            }

    std::printf ("\nSMPTE IMD, 60 Hz + 7 kHz 4:1 at 0 dBFS peak, +12 dB into -1 dBTP, dB\n");

    for (double rate : { 44100.0, 48000.0 })
    {
        std::vector<float> x ((size_t) ((settleSeconds + measureSeconds) * rate));

        for (size_t i = 0; i < x.size(); ++i)
        {
            const double t = (double) i / rate;
            x[i] = (float) (0.8 * std::sin (2.0 * pi * 60.0 * t) + 0.2 * std::sin (2.0 * pi * 7000.0 * t));
        }

        std::printf ("%6.0f", rate);

        for (float releaseMs : { 10.0f, 100.0f, 1000.0f })
        {
            const auto y = limitMono (x, rate, 12.0f, releaseMs);
            const auto start = (size_t) (settleSeconds * rate);
            std::printf (" %9.1f", Distortion::imdDb (y.data() + start, (size_t) (measureSeconds * rate), rate, 60.0, 7000.0));
        }

        std::printf ("\n");
    }

    std::printf ("\nIntegrated loudness after the limiter, 20 s, 48 kHz, -1 dBTP, LUFS\n");
    std::printf ("%-12s %6s %9s %9s %9s\n", "signal", "input", "10 ms", "100 ms", "1000 ms");

    for (auto program : { Program::pink, Program::music, Program::bassHeavy })
        for (float inputDb : { 6.0f, 12.0f })
        {
            const Stereo in = makeProgram (program, 48000.0, 20.0);
            std::printf ("%-12s %+5.0f ", programName (program), inputDb);

            for (float releaseMs : { 10.0f, 100.0f, 1000.0f })
                std::printf (" %9.2f", integratedLufs (limitStereo (in, 48000.0, inputDb, releaseMs), 48000.0));

            std::printf ("\n");
        }

    return 0;
}
