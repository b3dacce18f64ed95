#include "Loudness.h"

#include <algorithm>
#include <cmath>

namespace dyn
{

namespace
{
constexpr auto relaxed = std::memory_order_relaxed;
constexpr double minusInf = -std::numeric_limits<double>::infinity();

// BS.1770 K-weighting for any sample rate: the pre-filter (a high shelf) and
// the RLB weighting (a high-pass), given by their analogue prototypes.
constexpr double shelfOmega = 5284.078578647628; // pi * 1681.974450955533
constexpr double shelfQ = 0.7071752369554196;
constexpr double shelfVh = 1.5848647011308556;
constexpr double shelfVb = 1.2587209302325617;
constexpr double highPassOmega = 119.8061151453059; // pi * 38.13547087602444
constexpr double highPassQ = 0.5003270373238773;

double loudnessOf (double meanSquare) { return 10.0 * std::log10 (meanSquare) - 0.691; }
} // namespace

void Loudness::prepare (double sampleRate)
{
    hopSize = (int) std::max (1L, std::lround (sampleRate * 0.1));

    {
        const double k = std::tan (shelfOmega / sampleRate);
        const double a0 = 1.0 + k / shelfQ + k * k;
        Biquad f;
        f.b0 = (shelfVh + shelfVb * k / shelfQ + k * k) / a0;
        f.b1 = 2.0 * (k * k - shelfVh) / a0;
        f.b2 = (shelfVh - shelfVb * k / shelfQ + k * k) / a0;
        f.a1 = 2.0 * (k * k - 1.0) / a0;
        f.a2 = (1.0 - k / shelfQ + k * k) / a0;
        shelf = { f, f };
    }
    {
        const double k = std::tan (highPassOmega / sampleRate);
        const double a0 = 1.0 + k / highPassQ + k * k;
        Biquad f;
        f.b0 = 1.0;
        f.b1 = -2.0;
        f.b2 = 1.0;
        f.a1 = 2.0 * (k * k - 1.0) / a0;
        f.a2 = (1.0 - k / highPassQ + k * k) / a0;
        highPass = { f, f };
    }

    clear();
}

void Loudness::clear() noexcept
{
    for (auto* f : { &shelf[0], &shelf[1], &highPass[0], &highPass[1] })
        f->z1 = f->z2 = 0.0;

    hopCount = 0;
    hopsFilled = 0;
    hopPos = 0;
    hopEnergy = 0.0;
    hopRing.fill (0.0);

    for (auto& c : histCount)
        c.store (0, relaxed);
    for (auto& e : histEnergy)
        e.store (0.0, relaxed);

    shortTermLufs.store (-std::numeric_limits<float>::infinity());
}

void Loudness::process (const float* left, const float* right, int count) noexcept
{
    if (resetRequested.exchange (false))
        clear();

    if (left == nullptr)
        return;

    // Runs up to the next hop boundary with the filters in locals, so that the
    // inner loop keeps its state in registers; the arithmetic is the same,
    // sample by sample, as one call per sample.
    for (int i = 0; i < count;)
    {
        const int n = std::min (count - i, hopSize - hopCount);
        double energy = hopEnergy;

        if (right == nullptr)
        {
            auto s = shelf[0], h = highPass[0];
            for (int j = i; j < i + n; ++j)
            {
                const double y = h.process (s.process ((double) left[j]));
                energy += y * y;
            }
            shelf[0] = s;
            highPass[0] = h;
        }
        else
        {
            auto sl = shelf[0], hl = highPass[0], sr = shelf[1], hr = highPass[1];
            for (int j = i; j < i + n; ++j)
            {
                const double yl = hl.process (sl.process ((double) left[j]));
                const double yr = hr.process (sr.process ((double) right[j]));
                double e = yl * yl;
                e += yr * yr;
                energy += e;
            }
            shelf = { sl, sr };
            highPass = { hl, hr };
        }

        hopEnergy = energy;
        hopCount += n;
        i += n;

        if (hopCount >= hopSize)
            finishHop();
    }
}

void Loudness::finishHop() noexcept
{
    hopRing[(size_t) hopPos] = hopEnergy / hopSize;
    hopPos = (hopPos + 1) % ringHops;
    const int previous = hopsFilled;
    hopsFilled = std::min (previous + 1, ringHops);
    hopEnergy = 0.0;
    hopCount = 0;

    if (previous < 3)
        return; // a gating block needs four hops

    double sum = 0.0;
    for (int k = 1; k <= 4; ++k)
        sum += hopRing[(size_t) ((hopPos - k + ringHops) % ringHops)];

    const double z = 0.25 * sum;
    const double blockLufs = z > 0.0 ? loudnessOf (z) : minusInf;

    if (blockLufs > -70.0)
    {
        const double b = std::clamp (std::floor ((blockLufs + 70.0) * 10.0), 0.0, (double) (numBins - 1));
        const auto bin = (size_t) b;
        // The audio thread is the only writer, so a load and a store suffice.
        histCount[bin].store (histCount[bin].load (relaxed) + 1, relaxed);
        histEnergy[bin].store (histEnergy[bin].load (relaxed) + z, relaxed);
    }

    if (hopsFilled == ringHops)
    {
        double e = 0.0;
        for (auto hop : hopRing)
            e += hop;
        e /= ringHops;
        shortTermLufs.store (e > 0.0 ? (float) loudnessOf (e) : -std::numeric_limits<float>::infinity());
    }
}

float Loudness::integratedLufs() const noexcept
{
    constexpr float none = -std::numeric_limits<float>::infinity();

    std::uint64_t n = 0;
    double e = 0.0;
    for (int k = 0; k < numBins; ++k)
    {
        n += histCount[(size_t) k].load (relaxed);
        e += histEnergy[(size_t) k].load (relaxed);
    }

    if (n == 0)
        return none;

    const double mean = e / (double) n;
    const double absoluteGated = mean > 0.0 ? loudnessOf (mean) : minusInf;
    const double gate = absoluteGated - 10.0;

    // The bin that starts at the gate passes; the bin that merely contains it does not.
    const double first = std::ceil ((gate + 70.0) * 10.0 - 0.000000001);
    if (first > numBins - 1)
        return none;
    const int k0 = first < 0.0 ? 0 : (int) first;

    std::uint64_t n2 = 0;
    double e2 = 0.0;
    for (int k = k0; k < numBins; ++k)
    {
        n2 += histCount[(size_t) k].load (relaxed);
        e2 += histEnergy[(size_t) k].load (relaxed);
    }

    if (n2 == 0 || ! (e2 / (double) n2 > 0.0))
        return none;

    return (float) loudnessOf (e2 / (double) n2);
}

} // namespace dyn
