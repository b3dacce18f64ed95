#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace ktrtest
{

/*  Distortion of a limited tone, measured as an analyser does it with the
    frequencies known exactly: a window of whole seconds, so every integer
    frequency completes whole cycles and the sine and cosine projections are
    exact (no leakage, no window function).

    THD+N: everything that is not the fundamental (and not DC), relative to the
    fundamental, in dB. IMD (SMPTE): the sidebands of the high tone at
    high +- k x low, k = 1 to 4, relative to the high tone, in dB. */
struct Distortion
{
    /** Amplitude and phase components of `x` at `hz` over n samples. */
    static void project (const float* x, std::size_t n, double rate, double hz, double& c, double& s)
    {
        const double w = 2.0 * 3.14159265358979323846 * hz / rate;
        c = s = 0.0;

        // A rotating phasor: one complex multiply per sample, renormalised now
        // and then, instead of a sine and a cosine.
        const double cw = std::cos (w), sw = std::sin (w);
        double pc = 1.0, ps = 0.0;

        for (std::size_t i = 0; i < n; ++i)
        {
            c += x[i] * pc;
            s += x[i] * ps;
            const double nc = pc * cw - ps * sw;
            ps = ps * cw + pc * sw;
            pc = nc;

            if ((i & 1023) == 1023)
            {
                const double norm = 1.0 / std::sqrt (pc * pc + ps * ps);
                pc *= norm;
                ps *= norm;
            }
        }

        c *= 2.0 / (double) n;
        s *= 2.0 / (double) n;
    }

    static double amplitude (const float* x, std::size_t n, double rate, double hz)
    {
        double c, s;
        project (x, n, rate, hz, c, s);
        return std::sqrt (c * c + s * s);
    }

    /** THD+N of a tone at `hz` (an integer frequency) over n samples, n a whole number of seconds. */
    static double thdPlusNoiseDb (const float* x, std::size_t n, double rate, double hz)
    {
        double mean = 0.0;

        for (std::size_t i = 0; i < n; ++i)
            mean += x[i];

        mean /= (double) n;

        double c, s;
        project (x, n, rate, hz, c, s);

        // The residual sample by sample: subtracting energies would lose the
        // last digits that a clean tone's residual lives in.
        const double w = 2.0 * 3.14159265358979323846 * hz / rate;
        double rest = 0.0;

        for (std::size_t i = 0; i < n; ++i)
        {
            const double phase = w * (double) i;
            const double r = x[i] - mean - c * std::cos (phase) - s * std::sin (phase);
            rest += r * r;
        }

        const double fundamental = 0.5 * (c * c + s * s) * (double) n;
        return 10.0 * std::log10 (std::max (rest, 1e-300) / fundamental);
    }

    static double imdDb (const float* x, std::size_t n, double rate, double lowHz, double highHz)
    {
        const double carrier = amplitude (x, n, rate, highHz);
        double sidebands = 0.0;

        for (int k = 1; k <= 4; ++k)
            for (double side : { highHz - k * lowHz, highHz + k * lowHz })
            {
                const double a = amplitude (x, n, rate, side);
                sidebands += a * a;
            }

        return 10.0 * std::log10 (std::max (sidebands, 1e-300) / (carrier * carrier));
    }
};

} // namespace ktrtest
