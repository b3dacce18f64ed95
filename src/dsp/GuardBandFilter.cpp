#include "dsp/GuardBandFilter.h"

#include "dsp/Equiripple.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dyn
{

namespace
{
constexpr double pi = 3.14159265358979323846;

double bessel0 (double x)
{
    double sum = 1.0, term = 1.0;

    for (int k = 1; k < 500; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;

        if (term < 1e-17 * sum)
            break;
    }

    return sum;
}
} // namespace

void GuardBandFilter::prepare (double sampleRate, int maxBlock)
{
    // 19 kHz where the rate allows, and never a transition narrower than at
    // 44.1 kHz (0.0215 fs), which sets the filter's length there.
    const double stopHz = stopbandEdge * sampleRate;
    passbandEdgeHz = std::min (std::max (19000.0, 0.3877 * sampleRate), (stopbandEdge - 0.0215) * sampleRate);

    // Kaiser's design formulas: the window's beta for the attenuation, the
    // length for the transition width, the cut-off midway.
    const double attenuation = -stopbandDb;
    const double beta = 0.1102 * (attenuation - 8.7);
    const double transition = 2.0 * pi * (stopHz - passbandEdgeHz) / sampleRate;
    const int order = (int) std::ceil ((attenuation - 7.95) / (2.285 * transition));
    latency = (order + 1) / 2;

    const double cutoff = 0.5 * (passbandEdgeHz + stopHz) / sampleRate;
    taps.assign ((size_t) (2 * latency + 1), 0.0);
    double sum = 0.0;

    for (int k = -latency; k <= latency; ++k)
    {
        const double t = 2.0 * pi * cutoff * k;
        const double sinc = k == 0 ? 2.0 * cutoff : std::sin (t) / (pi * k);
        const double r = (double) k / (double) latency;
        const double h = sinc * bessel0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / bessel0 (beta);
        taps[(size_t) (k + latency)] = h;
        sum += h;
    }

    for (auto& h : taps)
        h /= sum; // unity gain at DC

    pairs = folded (taps);
    maxSamples = std::max (maxBlock, 0);

    // A sinc longer than 150 taps: the complementary form, where it can be
    // designed within the sinc's delay and its figures.
    complementary = order > 150 && designComplementary (passbandEdgeHz / sampleRate);

    const int phaseBlock = maxSamples / 2 + 1;

    for (auto& line : history)
        line.assign ((size_t) ((complementary ? 1 : 2) * latency + maxSamples), 0.0f);

    imaged.assign (complementary ? (size_t) maxSamples : 0, 0.0f);

    for (auto& line : narrowed)
        line.assign (complementary ? (size_t) phaseBlock : 0, 0.0f);

    for (auto& channel : phases)
        for (auto& line : channel)
            line.assign (complementary ? (size_t) (2 * narrowM + phaseBlock) : 0, 0.0f);

    for (auto& line : waiting)
        line.assign (complementary ? (size_t) (pad + maxSamples) : 0, 0.0f);

    kernels = &vectorKernels();
    reset();
}

std::vector<float> GuardBandFilter::folded (const std::vector<double>& h)
{
    // y[i] = sum_j c[j] (x[i - j] + x[i - 2m + j]), j = 0 .. m: the symmetric
    // kernel's form, with the centre tap met twice and so halved.
    const auto m = (h.size() - 1) / 2;
    std::vector<float> c (m + 1);

    for (size_t j = 0; j < m; ++j)
        c[j] = (float) h[j];

    c[m] = (float) (0.5 * h[m]);
    return c;
}

bool GuardBandFilter::designComplementary (double passFraction)
{
    // The narrow band next to fs/2, moved down by fs/2: a low-pass that
    // passes up to 0.5 - 0.4525 (where the guard band stops) and stops from
    // 0.5 - passFraction (where it passes). Its deviations: within 3e-4 of 1
    // in its pass band, which is the guard band's stop band (70 dB), and
    // 5.8e-4 in its stop band, the guard band's pass band (0.005 dB).
    constexpr double passDeviation = 3.0e-4, stopDeviation = 5.8e-4, imageDeviation = 1.0e-5;
    const double narrowPass = 0.5 - stopbandEdge, narrowStop = 0.5 - passFraction;

    // I: from the narrow pass band to where F (z^2) passes again, at fs/2 - narrowStop.
    constexpr int imageLength = 13;
    const auto image = designEquirippleLowPass (imageLength / 2, narrowPass, passFraction, 1.0, 1.0);

    if (image.empty() || bandDeviations (image, narrowPass, passFraction).pass > imageDeviation)
        return false;

    // F at half the rate: its edges twice as far from 0. The shortest that
    // meets both deviations, within the sinc's delay, searched from a little
    // under the usual estimate of an equiripple filter's length.
    std::vector<double> narrow;
    const double estimate = (-10.0 * std::log10 (passDeviation * stopDeviation) - 13.0) / (14.6 * 2.0 * (narrowStop - narrowPass));
    const int shortest = std::max (3, ((int) estimate - 6) | 1);

    for (int length = shortest; (length - 1) + imageLength / 2 <= latency; length += 2)
    {
        auto h = designEquirippleLowPass (length / 2, 2.0 * narrowPass, 2.0 * narrowStop, 1.0 / passDeviation, 1.0 / stopDeviation);
        const auto d = h.empty() ? BandDeviations { 1.0, 1.0 } : bandDeviations (h, 2.0 * narrowPass, 2.0 * narrowStop);

        if (d.pass + imageDeviation <= passDeviation && d.stop <= stopDeviation)
        {
            narrow = std::move (h);
            break;
        }
    }

    if (narrow.empty())
        return false;

    // The narrow band's taps: F at every other sample, through I (-z).
    const int narrowDelay = (int) narrow.size() - 1 + imageLength / 2;
    std::vector<double> band (2 * narrow.size() - 1 + image.size() - 1, 0.0);

    for (size_t j = 0; j < narrow.size(); ++j)
        for (size_t k = 0; k < image.size(); ++k)
            band[2 * j + k] += narrow[j] * (k % 2 == 0 ? image[k] : -image[k]);

    // The whole: the input delayed less (or plus) the band, whichever cancels at fs/2.
    const int wait = latency - narrowDelay;
    std::vector<double> whole;

    for (double s : { 1.0, -1.0 })
    {
        std::vector<double> h ((size_t) (2 * latency + 1), 0.0);
        h[(size_t) latency] = 1.0;

        for (size_t k = 0; k < band.size(); ++k)
            h[(size_t) wait + k] += s * band[k];

        double atHalf = 0.0;

        for (size_t k = 0; k < h.size(); ++k)
            atHalf += k % 2 == 0 ? h[k] : -h[k];

        if (std::abs (atHalf) < 0.5)
        {
            whole = std::move (h);
            sign = (float) s;
            break;
        }
    }

    const auto d = whole.empty() ? BandDeviations { 1.0, 1.0 } : bandDeviations (whole, passFraction, stopbandEdge);

    if (d.pass > stopDeviation + passDeviation || d.stop > std::pow (10.0, stopbandDb / 20.0))
        return false;

    std::vector<double> imageModulated (image);

    for (size_t k = 1; k < imageModulated.size(); k += 2)
        imageModulated[k] = -imageModulated[k];

    taps = std::move (whole);
    narrowPairs = folded (narrow);
    imagePairs = folded (imageModulated);
    narrowM = (int) narrow.size() / 2;
    imageM = imageLength / 2;
    pad = wait;
    return true;
}

void GuardBandFilter::reset() noexcept
{
    for (auto& line : history)
        std::fill (line.begin(), line.end(), 0.0f);

    for (auto& channel : phases)
        for (auto& line : channel)
            std::fill (line.begin(), line.end(), 0.0f);

    for (auto& line : waiting)
        std::fill (line.begin(), line.end(), 0.0f);

    parity = 0;
}

void GuardBandFilter::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    numChannels = std::clamp (numChannels, 0, 2);
    numSamples = std::clamp (numSamples, 0, maxSamples);

    if (complementary)
    {
        processComplementary (channels, numChannels, numSamples);
        return;
    }

    const int span = 2 * latency;

    for (int ch = 0; ch < numChannels && numSamples > 0; ++ch)
    {
        float* line = history[(size_t) ch].data();
        std::memcpy (line + span, channels[ch], sizeof (float) * (size_t) numSamples);
        kernels->symmetricFir (line + span, channels[ch], numSamples, pairs.data(), latency, span);
        std::memmove (line, line + numSamples, sizeof (float) * (size_t) span);
    }
}

// x's samples into even and odd by their parity, the first's given.
void GuardBandFilter::split (const float* x, float* const* byParity, int n, int firstParity) const noexcept
{
    int i = 0, even = 0, odd = 0;

    if (firstParity == 1 && n > 0)
        byParity[1][odd++] = x[i++];

    const int pairCount = (n - i) / 2;
    kernels->deinterleave (x + i, byParity[0] + even, byParity[1] + odd, pairCount);
    i += 2 * pairCount;

    if (i < n)
        byParity[0][even + pairCount] = x[i];
}

// The inverse of split.
void GuardBandFilter::merge (const float* even, const float* odd, float* out, int n, int firstParity) const noexcept
{
    int i = 0;

    if (firstParity == 1 && n > 0)
        out[i++] = *odd++;

    const int pairCount = (n - i) / 2;
    kernels->interleave (even, odd, 1.0f, out + i, pairCount);
    i += 2 * pairCount;

    if (i < n)
        out[i] = even[pairCount];
}

// y = x delayed by `latency` + sign F (z^2) I (-z) x, the narrow band waiting
// `pad` samples more. F (z^2) runs as F over the even and the odd samples of
// I (-z)'s output, each a line of its own, by the parity of the samples so far.
void GuardBandFilter::processComplementary (float* const* channels, int numChannels, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    const int firstParity = parity;
    const int evens = (numSamples + (firstParity == 0 ? 1 : 0)) / 2;
    const int counts[2] { evens, numSamples - evens };
    const int narrowSpan = 2 * narrowM, imageSpan = 2 * imageM;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* line = history[(size_t) ch].data();
        float* now = line + latency;
        std::memcpy (now, channels[ch], sizeof (float) * (size_t) numSamples);

        kernels->symmetricFir (now, imaged.data(), numSamples, imagePairs.data(), imageM, imageSpan);

        auto& lines = phases[(size_t) ch];
        float* fresh[2] { lines[0].data() + narrowSpan, lines[1].data() + narrowSpan };

        split (imaged.data(), fresh, numSamples, firstParity);

        for (int p = 0; p < 2; ++p)
        {
            kernels->symmetricFir (fresh[p], narrowed[(size_t) p].data(), counts[p], narrowPairs.data(), narrowM, narrowSpan);
            std::memmove (lines[(size_t) p].data(), lines[(size_t) p].data() + counts[p], sizeof (float) * (size_t) narrowSpan);
        }

        float* band = waiting[(size_t) ch].data();

        merge (narrowed[0].data(), narrowed[1].data(), band + pad, numSamples, firstParity);

        for (int i = 0; i < numSamples; ++i)
            channels[ch][i] = now[i - latency] + sign * band[i];

        std::memmove (line, line + numSamples, sizeof (float) * (size_t) latency);
        std::memmove (band, band + numSamples, sizeof (float) * (size_t) pad);
    }

    parity = (firstParity + numSamples) & 1;
}

} // namespace dyn
