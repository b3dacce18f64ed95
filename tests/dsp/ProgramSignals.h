#pragma once

#include "DspTestSignals.h"

namespace ktrtest
{

/*  Longer stereo programmes for the loudness and distortion measurements:
    pink noise, a music-like mix, and a bass-heavy mix (kick and snare over a
    sustained sub bass and a bass line), each deterministic. */
enum class Program { pink, music, bassHeavy };

inline const char* programName (Program p)
{
    switch (p)
    {
        case Program::pink:      return "pink noise";
        case Program::music:     return "music-like";
        case Program::bassHeavy: return "bass-heavy";
    }

    return "";
}

/** A decaying drum hit `beat` seconds after its start: a pitch-swept sine. */
inline double kickAt (double beat)
{
    return std::exp (-beat * 18.0) * std::sin (2.0 * pi * 55.0 * beat * (1.0 + 2.0 * std::exp (-beat * 40.0)));
}

/** Pink noise at -18 dBFS RMS; the two mixes with a sample peak of -1 dBFS. */
inline Stereo makeProgram (Program program, double rate, double seconds)
{
    const auto n = (size_t) (seconds * rate);
    Stereo s (n);

    for (int c = 0; c < 2; ++c)
    {
        auto& x = s.ch[(size_t) c];
        Noise noise ((std::uint64_t) (11 + c));
        double z[7] {};

        for (size_t i = 0; i < n; ++i)
        {
            const double t = (double) i / rate;
            const double w = noise.next();

            switch (program)
            {
                case Program::pink: // Kellet's filter
                    z[0] = 0.99886 * z[0] + w * 0.0555179;
                    z[1] = 0.99332 * z[1] + w * 0.0750759;
                    z[2] = 0.96900 * z[2] + w * 0.1538520;
                    z[3] = 0.86650 * z[3] + w * 0.3104856;
                    z[4] = 0.55000 * z[4] + w * 0.5329522;
                    z[5] = -0.7616 * z[5] - w * 0.0168980;
                    x[i] = (float) (z[0] + z[1] + z[2] + z[3] + z[4] + z[5] + z[6] + w * 0.5362);
                    z[6] = w * 0.115926;
                    break;

                case Program::music: // a kick, a bass line, a chord and a little noise
                    z[0] += 0.2 * (w - z[0]);
                    x[i] = (float) (0.45 * kickAt (std::fmod (t, 0.25))
                                    + 0.25 * std::sin (2.0 * pi * (55.0 + 27.5 * std::fmod (std::floor (t * 4.0), 4.0)) * t)
                                    + 0.1 * (std::sin (2.0 * pi * 440.0 * t + c) + std::sin (2.0 * pi * 554.4 * t) + std::sin (2.0 * pi * 659.3 * t))
                                    + 0.3 * z[0] + 0.03 * w);
                    break;

                case Program::bassHeavy: // kick on the beat, a snare on two and four, a 45 Hz sub and a bass line
                {
                    const double beat = std::fmod (t, 0.5);
                    const double bar = std::fmod (t, 1.0);
                    const double snareTime = std::fmod (bar + 0.5, 1.0);
                    z[0] += 0.5 * (w - z[0]);
                    const double snare = std::exp (-snareTime * 30.0) * (0.6 * z[0] + 0.4 * std::sin (2.0 * pi * 190.0 * snareTime));
                    const double bassHz = std::fmod (std::floor (t * 2.0), 2.0) == 0.0 ? 55.0 : 73.4;
                    x[i] = (float) (0.6 * kickAt (beat) + 0.35 * std::sin (2.0 * pi * 45.0 * t)
                                    + 0.25 * std::sin (2.0 * pi * bassHz * t + 0.4 * c) + 0.3 * snare + 0.02 * w);
                    break;
                }
            }
        }
    }

    // One gain for both channels keeps the stereo image.
    double peak = 0.0, energy = 0.0;

    for (const auto& x : s.ch)
        for (float v : x)
        {
            peak = std::max (peak, (double) std::abs (v));
            energy += (double) v * v;
        }

    const double gain = program == Program::pink ? std::pow (10.0, -18.0 / 20.0) / std::sqrt (energy / (2.0 * (double) n))
                                                 : std::pow (10.0, -1.0 / 20.0) / peak;

    for (auto& x : s.ch)
        for (auto& v : x)
            v = (float) (v * gain);

    return s;
}

} // namespace ktrtest
