#pragma once

#include <cmath>

namespace dyn
{

/** The interpolator of a BS.1770 true-peak meter as meters commonly build it:
    a 49-tap Hann-windowed sinc that raises the rate by a whole factor, split
    into its phases.

    The sinc's zeros fall on the other input samples, so phase 0 is the input
    sample itself, delayed by `centre / factor` samples, and a meter only needs
    phases 1 to factor - 1. Phase p holds the filter's taps p, p + factor,
    p + 2 factor, ..., applied to x[n], x[n-1], x[n-2], ...: it gives the
    point p / factor of a sample after x[n - centre / factor]. Each phase is
    scaled to unity gain at DC: the window leaves them up to 0.008 dB above
    it, which would read every low-frequency peak high.

    The limiter's detector and the loudness meter both use it, so that what
    the meter reads is what the limiter holds under its ceiling. */
struct TruePeakInterpolator
{
    static constexpr int length = 49;
    static constexpr int centre = (length - 1) / 2;

    /** The number of taps of each phase p >= 1 at `factor`. */
    static constexpr int tapsPerPhase (int factor) noexcept { return (length - 1) / factor; }

    /** Writes `taps` coefficients of phase p (1 <= p < factor), those past the
        end of the filter as 0, each phase scaled to a sum of 1. */
    static void designPhase (int factor, int p, float* out, int taps) noexcept
    {
        constexpr double pi = 3.141592653589793238;
        float sum = 0.0f;

        for (int k = 0; k < taps; ++k)
        {
            const int j = k * factor + p;
            float c = 0.0f;

            if (j < length)
            {
                const double m = (double) (j - centre);
                const double x = m * pi / factor;
                const double hann = 0.5 * (1.0 - std::cos (2.0 * pi * j / (length - 1)));
                c = (float) ((std::abs (m) < 1e-9 ? 1.0 : std::sin (x) / x) * hann);
            }

            out[k] = c;
            sum += c;
        }

        for (int k = 0; k < taps; ++k)
            out[k] /= sum;
    }
};

} // namespace dyn
