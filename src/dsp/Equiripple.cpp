#include "dsp/Equiripple.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dyn
{

namespace
{
constexpr double twoPi = 6.283185307179586;

/** The exchange's state: the grid (frequency as cos 2 pi f, wanted value,
    weight), the current alternation set and the response through it. */
struct Exchange
{
    std::vector<double> x, wanted, weight;
    int passPoints = 0;
    std::vector<int> extremal;
    std::vector<double> xe, ye, c;
    double delta = 0.0;

    /** Barycentric weights of the first `count` points of the alternation set. */
    void weigh (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            double product = 1.0;

            for (int j = 0; j < count; ++j)
                if (j != i)
                    product *= 2.0 * (xe[(size_t) i] - xe[(size_t) j]); // the 2 keeps the product from underflowing

            c[(size_t) i] = 1.0 / product;
        }
    }

    /** The response at cos 2 pi f = v: the polynomial through all but the last alternation point. */
    double response (double v) const
    {
        double num = 0.0, den = 0.0;

        for (size_t i = 0; i + 1 < xe.size(); ++i)
        {
            const double dx = v - xe[i];

            if (std::abs (dx) < 1.0e-15)
                return ye[i];

            num += c[i] / dx * ye[i];
            den += c[i] / dx;
        }

        return num / den;
    }

    /** The deviation that alternates on the set, and the response's values there. */
    void level()
    {
        const auto r = extremal.size();

        for (size_t i = 0; i < r; ++i)
            xe[i] = x[(size_t) extremal[i]];

        weigh ((int) r);
        double num = 0.0, den = 0.0;

        for (size_t i = 0; i < r; ++i)
        {
            const auto k = (size_t) extremal[i];
            num += c[i] * wanted[k];
            den += (i % 2 == 0 ? 1.0 : -1.0) * c[i] / weight[k];
        }

        delta = num / den;

        for (size_t i = 0; i < r; ++i)
        {
            const auto k = (size_t) extremal[i];
            ye[i] = wanted[k] - (i % 2 == 0 ? 1.0 : -1.0) * delta / weight[k];
        }

        weigh ((int) r - 1);
    }

    /** The next alternation set from the weighted error's extrema (band edges
        included, one per run of a sign); false where there are too few. */
    bool exchange (const std::vector<double>& error)
    {
        const int g = (int) error.size();
        std::vector<int> found;

        for (int k = 0; k < g; ++k)
        {
            const bool bandStart = k == 0 || k == passPoints, bandEnd = k == passPoints - 1 || k == g - 1;
            const double e = error[(size_t) k], a = std::abs (e);
            const double before = bandStart ? -1.0 : (e >= 0.0 ? error[(size_t) k - 1] : -error[(size_t) k - 1]);
            const double after = bandEnd ? -1.0 : (e >= 0.0 ? error[(size_t) k + 1] : -error[(size_t) k + 1]);

            if (a < before || a < after || a < 0.999 * std::abs (delta))
                continue;

            if (! found.empty() && (error[(size_t) found.back()] >= 0.0) == (e >= 0.0))
            {
                if (a > std::abs (error[(size_t) found.back()]))
                    found.back() = k;
            }
            else
            {
                found.push_back (k);
            }
        }

        // Too many: the smaller end goes, which keeps the signs alternating.
        while (found.size() > extremal.size())
        {
            if (std::abs (error[(size_t) found.front()]) < std::abs (error[(size_t) found.back()]))
                found.erase (found.begin());
            else
                found.pop_back();
        }

        if (found.size() < extremal.size())
            return false;

        extremal = found;
        return true;
    }
};
} // namespace

std::vector<double> designEquirippleLowPass (int m, double passEdge, double stopEdge, double passWeight, double stopWeight)
{
    if (m < 1 || ! (passEdge > 0.0 && passEdge < stopEdge && stopEdge < 0.5))
        return {};

    // About 24 grid points per alternation point, shared by the bands by width.
    const int r = m + 2;
    const double passWidth = passEdge, stopWidth = 0.5 - stopEdge;
    const int passPoints = std::max (4, (int) std::lround (24.0 * r * passWidth / (passWidth + stopWidth)));
    const int stopPoints = std::max (4, 24 * r - passPoints);

    Exchange ex;
    ex.passPoints = passPoints;

    for (int i = 0; i < passPoints + stopPoints; ++i)
    {
        const bool pass = i < passPoints;
        const double f = pass ? passEdge * i / (passPoints - 1) : stopEdge + stopWidth * (i - passPoints) / (stopPoints - 1);
        ex.x.push_back (std::cos (twoPi * f));
        ex.wanted.push_back (pass ? 1.0 : 0.0);
        ex.weight.push_back (pass ? passWeight : stopWeight);
    }

    const int g = (int) ex.x.size();
    ex.extremal.resize ((size_t) r);
    ex.xe.resize ((size_t) r);
    ex.ye.resize ((size_t) r);
    ex.c.resize ((size_t) r);

    for (int i = 0; i < r; ++i)
        ex.extremal[(size_t) i] = (int) std::lround ((double) i * (g - 1) / (r - 1));

    std::vector<double> error ((size_t) g);
    bool settled = false;

    for (int iteration = 0; iteration < 100 && ! settled; ++iteration)
    {
        ex.level();
        double most = 0.0;

        for (int k = 0; k < g; ++k)
        {
            error[(size_t) k] = ex.weight[(size_t) k] * (ex.wanted[(size_t) k] - ex.response (ex.x[(size_t) k]));
            most = std::max (most, std::abs (error[(size_t) k]));
        }

        // Settled when no error on the grid exceeds the level alternating on the set.
        settled = std::isfinite (most) && most - std::abs (ex.delta) <= 1.0e-7 * std::abs (ex.delta);

        if (! settled && ! ex.exchange (error))
            break;
    }

    if (! settled)
        return {};

    // The taps from the response at 2m + 1 frequencies: A (w) = a0 + sum a_k cos (k w).
    const int n = 2 * m + 1;
    std::vector<double> a ((size_t) m + 1, 0.0), taps ((size_t) n, 0.0);

    for (int l = 0; l < n; ++l)
    {
        const double w = twoPi * l / n;
        const double value = ex.response (std::cos (w));

        for (int k = 0; k <= m; ++k)
            a[(size_t) k] += value * std::cos (k * w) * (k == 0 ? 1.0 : 2.0) / n;
    }

    taps[(size_t) m] = a[0];

    for (int k = 1; k <= m; ++k)
        taps[(size_t) (m - k)] = taps[(size_t) (m + k)] = 0.5 * a[(size_t) k];

    return taps;
}

BandDeviations bandDeviations (const std::vector<double>& taps, double passEdge, double stopEdge, int points)
{
    // The zero-phase response of symmetric taps, h[c] + 2 sum h[c + k] cos (k w),
    // with the cosines by their recurrence.
    BandDeviations d;
    const auto c = (taps.size() - 1) / 2;

    for (int i = 0; i <= points; ++i)
    {
        const double f = 0.5 * i / points;

        if (f > passEdge && f < stopEdge)
            continue;

        const double twoCos = 2.0 * std::cos (twoPi * f);
        double before = 1.0, now = 0.5 * twoCos, response = taps[c];

        for (size_t k = 1; k <= c; ++k)
        {
            response += 2.0 * taps[c + k] * now;
            const double next = twoCos * now - before;
            before = now;
            now = next;
        }

        if (f <= passEdge)
            d.pass = std::max (d.pass, std::abs (response - 1.0));
        else
            d.stop = std::max (d.stop, std::abs (response));
    }

    return d;
}

} // namespace dyn
