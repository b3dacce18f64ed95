#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace ktrtest
{

/*  Reference true-peak meter for the tests, independent of JUCE's oversampler:
    16x interpolation by a polyphase windowed sinc (Kaiser, beta 10, 64 host
    samples on each side of the point, 128 taps per phase), each phase
    normalised to unity gain at DC.

    Its interpolators are flat within 0.05 dB up to 0.48 fs (21.2 kHz at
    44.1 kHz) and roll off above (the half-sample phase is -1.9 dB at 0.49 fs
    and has its zero at fs/2), much like a good DAC's reconstruction filter.
    Tones up to 0.46 fs read their true peak within 0.005 dB (tested), and the
    16x grid itself misses a peak by at most 1 - cos (pi f / (16 fs)), under
    0.05 dB at 0.48 fs.

    A longer kernel reads higher on full-band noise that has been clipped:
    the ideal band-limited interpolation of an arbitrary bounded sequence has no
    finite bound, and clipped white noise keeps energy right up to fs/2. So the
    margin that the ceiling test states is the margin measured by this meter.

    The signal is taken as silent before its first sample. The last 64 samples
    are not interpolated (the kernel would run off the end of the signal and
    read an artificial step to silence), nor are the first `skip` samples (for
    a test signal that starts abruptly). */
class TruePeakMeter
{
public:
    static constexpr int phases = 16;
    static constexpr int half = 64;   // host samples on each side
    static constexpr int taps = 2 * half;

    TruePeakMeter()
    {
        const double beta = 10.0;

        for (int p = 1; p < phases; ++p)
        {
            const double f = (double) p / phases;
            double sum = 0.0;
            std::array<double, taps> h {};

            // y (n + f) = sum over k of x[n + k] h[k + half - 1], k = -half+1 .. half.
            for (int k = -half + 1; k <= half; ++k)
            {
                const double t = f - (double) k; // distance from the sample to the point
                const double sinc = std::sin (3.14159265358979323846 * t) / (3.14159265358979323846 * t);
                const double r = t / (double) half;
                const double w = std::abs (r) < 1.0 ? bessel0 (beta * std::sqrt (1.0 - r * r)) / bessel0 (beta) : 0.0;
                h[(size_t) (k + half - 1)] = sinc * w;
                sum += sinc * w;
            }

            for (int i = 0; i < taps; ++i)
                kernel[(size_t) p][(size_t) i] = (float) (h[(size_t) i] / sum);
        }
    }

    /** The largest absolute value of the 16x interpolated signal (linear). */
    double truePeak (const float* x, std::size_t n, std::size_t skip = 0) const
    {
        if (n <= (std::size_t) half + skip)
            return samplePeak (x + std::min (skip, n), n - std::min (skip, n));

        const std::size_t count = n - (std::size_t) half; // points n0 = 0 .. count-1
        std::vector<float> padded ((std::size_t) half, 0.0f);
        padded.insert (padded.end(), x, x + n);
        std::vector<float> y (count);

        double peak = samplePeak (x + skip, count - skip);

        for (int p = 1; p < phases; ++p)
        {
            std::fill (y.begin(), y.end(), 0.0f);
            const auto& h = kernel[(size_t) p];

            // Outer loop over taps, inner over time, so that the inner loop is
            // a plain multiply-add over arrays that the compiler vectorises.
            for (int i = 0; i < taps; ++i)
            {
                const float c = h[(size_t) i];
                const float* src = padded.data() + i + 1; // x[n0 + k] with k = i - half + 1

                for (std::size_t n0 = 0; n0 < count; ++n0)
                    y[n0] += c * src[n0];
            }

            for (std::size_t n0 = skip; n0 < count; ++n0)
                peak = std::max (peak, (double) std::abs (y[n0]));
        }

        return peak;
    }

    static double samplePeak (const float* x, std::size_t n)
    {
        double peak = 0.0;

        for (std::size_t i = 0; i < n; ++i)
            peak = std::max (peak, (double) std::abs (x[i]));

        return peak;
    }

private:
    static double bessel0 (double x)
    {
        double sum = 1.0, term = 1.0;

        for (int k = 1; k < 200; ++k)
        {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;

            if (term < 1e-17 * sum)
                break;
        }

        return sum;
    }

    std::array<std::array<float, taps>, phases> kernel {};
};

} // namespace ktrtest
