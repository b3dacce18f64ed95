#include "Loudness.h"

#include <algorithm>
#include <cmath>

namespace dyn
{

namespace
{
constexpr auto relaxed = std::memory_order_relaxed;
constexpr double minusInf = -std::numeric_limits<double>::infinity();
constexpr float none = -std::numeric_limits<float>::infinity();

// BS.1770 K-weighting for any sample rate: the pre-filter (a high shelf) and
// the RLB weighting (a high-pass), given by their analogue prototypes.
constexpr double shelfOmega = 5284.078578647628; // pi * 1681.974450955533
constexpr double shelfQ = 0.7071752369554196;
constexpr double shelfVh = 1.5848647011308556;
constexpr double shelfVb = 1.2587209302325617;
constexpr double highPassOmega = 119.8061151453059; // pi * 38.13547087602444
constexpr double highPassQ = 0.5003270373238773;

// EBU Tech 3342: short-term values more than 20 LU below their mean do not
// count towards the range, which spans their 10th to 95th percentiles.
constexpr double rangeGateLu = -20.0;
constexpr double rangeLowQuantile = 0.10;
constexpr double rangeHighQuantile = 0.95;

double loudnessOf (double meanSquare) { return 10.0 * std::log10 (meanSquare) - 0.691; }

/** The first bin at or above `lufs` of a histogram that starts at -70 LUFS
    with `binsPerLu` bins per LU. The small subtraction makes a gate that lies
    exactly on a bin edge select that bin, so the bin that starts at the gate
    passes; the bin that merely contains it does not. */
double firstBinFrom (double lufs, int binsPerLu)
{
    return std::ceil ((lufs + 70.0) * binsPerLu - 0.000000001);
}
} // namespace

void Loudness::prepare (double sampleRate)
{
    hopSize = (int) std::max (1L, std::lround (sampleRate * 0.1));

    {
        const double k = std::tan (shelfOmega / sampleRate);
        const double a0 = 1.0 + k / shelfQ + k * k;
        shelf.b0 = (shelfVh + shelfVb * k / shelfQ + k * k) / a0;
        shelf.b1 = 2.0 * (k * k - shelfVh) / a0;
        shelf.b2 = (shelfVh - shelfVb * k / shelfQ + k * k) / a0;
        shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        shelf.a2 = (1.0 - k / shelfQ + k * k) / a0;
    }
    {
        const double k = std::tan (highPassOmega / sampleRate);
        const double a0 = 1.0 + k / highPassQ + k * k;
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (k * k - 1.0) / a0;
        highPass.a2 = (1.0 - k / highPassQ + k * k) / a0;
    }

    // BS.1770 interpolates 4x at 48 kHz. The interpolated rate stays at
    // 176.4 kHz or more: 4x at 44.1 and 48 kHz, 2x at 88.2 and 96 kHz, and
    // none from 176.4 kHz on, where the samples lie close enough together.
    peakFactor = sampleRate < 88200.0 ? 4 : sampleRate < 176400.0 ? 2 : 1;
    peakTaps = TruePeakInterpolator::tapsPerPhase (peakFactor);

    peakPhases.fill (0.0f);

    for (int p = 1; p < peakFactor; ++p)
        TruePeakInterpolator::designPhase (peakFactor, p, peakPhases.data() + (p - 1) * peakTaps, peakTaps);

    kernels = &vectorKernels();
    clear();

    // Before the first sample there was silence, so the points between it
    // and the first samples are real: the first step is read as it rings.
    peakSkip = 0;
}

void Loudness::clear() noexcept
{
    shelf.reset();
    highPass.reset();

    hopCount = 0;
    hopsFilled = 0;
    hopPos = 0;
    hopEnergy = 0.0;
    hopRing.fill (0.0);

    for (auto& c : histCount)
        c.store (0, relaxed);
    for (auto& e : histEnergy)
        e.store (0.0, relaxed);
    for (auto& c : rangeCount)
        c.store (0, relaxed);
    rangeEnergy.store (0.0, relaxed);

    // After a reset the audio goes on: the points between the samples count
    // again once the interpolator's window lies wholly after the reset. Sooner,
    // they would either mix in audio from before it or, from a cleared
    // history, read the ringing of a step that never was.
    for (auto& line : peakInput)
        line.fill (0.0f);
    peakSkip = peakTaps - 1;
    peakLinear = 0.0f;

    momentaryLufs.store (none);
    shortTermLufs.store (none);
    truePeakDb.store (none);
}

void Loudness::process (const float* left, const float* right, int count) noexcept
{
    if (resetRequested.exchange (false))
        clear();

    if (left == nullptr)
        return;

    // Runs up to the next hop boundary; both channels share one pair of
    // filters (a mono call runs silence in the second).
    for (int i = 0; i < count;)
    {
        const int n = std::min (count - i, hopSize - hopCount);
        hopEnergy += kernels->weightedEnergy (left + i, right != nullptr ? right + i : nullptr, n, shelf, highPass);
        hopCount += n;
        i += n;

        if (hopCount >= hopSize)
            finishHop();
    }

    measureTruePeak (left, right, count);
}

void Loudness::measureTruePeak (const float* left, const float* right, int count) noexcept
{
    const int numChannels = right == nullptr ? 1 : 2;
    const int phases = peakFactor - 1;
    float blockPeak = 0.0f;

    for (int i = 0; i < count; i += peakChunk)
    {
        const int n = std::min (count - i, peakChunk);
        const int skip = std::min (n, peakSkip);
        peakSkip -= skip;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            float* line = peakInput[(size_t) ch].data();
            float* now = line + peakHistory;
            std::copy_n ((ch == 0 ? left : right) + i, n, now);

            blockPeak = kernels->phasePeak (now, skip, peakPhases.data(), peakTaps, 0, blockPeak);
            blockPeak = kernels->phasePeak (now + skip, n - skip, peakPhases.data(), peakTaps, phases, blockPeak);

            std::copy_n (line + n, peakHistory, line);
        }
    }

    // Published only when it rises, so a block costs a logarithm only then.
    if (blockPeak > peakLinear)
    {
        peakLinear = blockPeak;
        truePeakDb.store ((float) (20.0 * std::log10 ((double) blockPeak)));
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

    // The gating block is also the momentary window: the last 400 ms.
    const double z = 0.25 * sum;
    const double blockLufs = z > 0.0 ? loudnessOf (z) : minusInf;
    momentaryLufs.store ((float) blockLufs);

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
        const double shortTerm = e > 0.0 ? loudnessOf (e) : minusInf;
        shortTermLufs.store ((float) shortTerm);

        // Ten short-term values a second for the range, above the absolute gate.
        if (shortTerm > -70.0)
        {
            const double b = std::clamp (std::floor ((shortTerm + 70.0) * rangeBinsPerLu), 0.0, (double) (numRangeBins - 1));
            const auto bin = (size_t) b;
            rangeCount[bin].store (rangeCount[bin].load (relaxed) + 1, relaxed);
            rangeEnergy.store (rangeEnergy.load (relaxed) + e, relaxed);
        }
    }
}

float Loudness::integratedLufs() const noexcept
{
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

    const double first = firstBinFrom (gate, 10);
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

float Loudness::loudnessRangeLu() const noexcept
{
    // One copy of the counts, so that both percentiles come from the same
    // histogram while the audio thread goes on adding to it.
    std::array<std::uint32_t, numRangeBins> counts;
    std::uint64_t n = 0;
    for (size_t k = 0; k < counts.size(); ++k)
        n += counts[k] = rangeCount[k].load (relaxed);

    if (n == 0)
        return none;

    const double mean = rangeEnergy.load (relaxed) / (double) n;
    if (! (mean > 0.0))
        return none;

    const double first = firstBinFrom (loudnessOf (mean) + rangeGateLu, rangeBinsPerLu);
    if (first > numRangeBins - 1)
        return none;
    const auto k0 = first < 0.0 ? size_t { 0 } : (size_t) first;

    std::uint64_t gated = 0;
    for (size_t k = k0; k < counts.size(); ++k)
        gated += counts[k];

    if (gated == 0)
        return none;

    // The value of a given rank among the gated ones, sorted, at its bin's centre.
    const auto valueAt = [&] (double quantile)
    {
        const auto rank = (std::uint64_t) std::llround (quantile * (double) (gated - 1));
        std::uint64_t below = 0;
        size_t k = k0;
        while (k + 1 < counts.size() && below + counts[k] <= rank)
            below += counts[k++];
        return -70.0 + ((double) k + 0.5) / rangeBinsPerLu;
    };

    return (float) (valueAt (rangeHighQuantile) - valueAt (rangeLowQuantile));
}

} // namespace dyn
