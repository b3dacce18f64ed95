#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace ktrtest
{

/*  The ideal band-limited reconstruction's peak: the whole signal's spectrum,
    zero-padded to `factor` times its length and transformed back, which is
    exactly the periodic sinc interpolation of the samples, flat to fs/2. No
    real meter reads higher on a signal that starts and ends in silence, so a
    ceiling that holds here holds on any meter.

    The signal is taken as periodic: it must begin and end in silence (pad
    it), or the wrap from its end to its start reads as a step. Two channels
    go through one complex transform, one as the real part, the other as the
    imaginary part; interpolation is linear and keeps real signals real, so
    they come back apart. The Nyquist bin is split between +fs/2 and -fs/2,
    as the band-limited reconstruction of a sequence defines it. Each local
    maximum of the 16x points is refined by a parabola. */
class IdealTruePeak
{
public:
    explicit IdealTruePeak (int oversampling = 16) : factor (oversampling) {}

    /** The largest absolute value of each channel's reconstruction, linear. */
    std::pair<double, double> truePeaks (const std::vector<float>& left, const std::vector<float>& right) const
    {
        const std::size_t n = std::max (left.size(), right.size());
        std::size_t size = 1;

        while (size < n)
            size <<= 1;

        std::vector<std::complex<double>> x (size);

        for (std::size_t i = 0; i < left.size(); ++i)
            x[i].real (left[i]);

        for (std::size_t i = 0; i < right.size(); ++i)
            x[i].imag (right[i]);

        transform (x, false);

        const std::size_t up = size * (std::size_t) factor;
        const std::size_t half = size / 2;
        std::vector<std::complex<double>> spectrum (up);

        for (std::size_t k = 0; k < half; ++k)
            spectrum[k] = x[k];

        for (std::size_t k = half + 1; k < size; ++k)
            spectrum[up - size + k] = x[k];

        spectrum[half] = 0.5 * x[half];
        spectrum[up - half] = 0.5 * x[half];

        transform (spectrum, true);

        const double scale = 1.0 / (double) size;
        double l = 0.0, r = 0.0;

        for (std::size_t k = 0; k < up; ++k)
        {
            const auto& a = spectrum[k == 0 ? up - 1 : k - 1];
            const auto& c = spectrum[k + 1 == up ? 0 : k + 1];
            l = std::max (l, crest (std::abs (a.real()), std::abs (spectrum[k].real()), std::abs (c.real())) * scale);
            r = std::max (r, crest (std::abs (a.imag()), std::abs (spectrum[k].imag()), std::abs (c.imag())) * scale);
        }

        return { l, r };
    }

    double truePeak (const std::vector<float>& x) const { return truePeaks (x, {}).first; }

private:
    /** b, or where b is a local maximum of three neighbouring points, the
        vertex of the parabola through them: the grid alone misses a peak
        between its points by up to 0.04 dB for content near fs/2. */
    static double crest (double a, double b, double c)
    {
        if (b < a || b < c)
            return b;

        const double curvature = a - 2.0 * b + c;
        return curvature < 0.0 ? b - (a - c) * (a - c) / (8.0 * curvature) : b;
    }

    /** In-place radix-2 FFT (size a power of two), unscaled. */
    static void transform (std::vector<std::complex<double>>& a, bool inverse)
    {
        const std::size_t n = a.size();

        for (std::size_t i = 1, j = 0; i < n; ++i)
        {
            std::size_t bit = n >> 1;

            for (; j & bit; bit >>= 1)
                j ^= bit;

            j ^= bit;

            if (i < j)
                std::swap (a[i], a[j]);
        }

        for (std::size_t len = 2; len <= n; len <<= 1)
        {
            const double angle = 2.0 * 3.14159265358979323846 / (double) len * (inverse ? 1.0 : -1.0);
            const std::complex<double> step (std::cos (angle), std::sin (angle));
            std::vector<std::complex<double>> twiddle (len / 2);
            twiddle[0] = 1.0;

            // Twiddles from the exact angle every so often, so the rounding
            // of the running product never builds up over long transforms.
            for (std::size_t k = 1; k < len / 2; ++k)
                twiddle[k] = k % 64 == 0 ? std::polar (1.0, angle * (double) k) : twiddle[k - 1] * step;

            for (std::size_t i = 0; i < n; i += len)
                for (std::size_t k = 0; k < len / 2; ++k)
                {
                    const auto u = a[i + k];
                    const auto v = a[i + k + len / 2] * twiddle[k];
                    a[i + k] = u + v;
                    a[i + k + len / 2] = u - v;
                }
        }
    }

    int factor;
};

} // namespace ktrtest
