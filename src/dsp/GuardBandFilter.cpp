#include "dsp/GuardBandFilter.h"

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

    // y[i] = sum_j c[j] (x[i - j] + x[i - 2 latency + j]), j = 0 .. latency: the
    // symmetric kernel's form, with the centre tap met twice and so halved.
    pairs.resize ((size_t) latency + 1);

    for (int j = 0; j < latency; ++j)
        pairs[(size_t) j] = (float) taps[(size_t) j];

    pairs[(size_t) latency] = (float) (0.5 * taps[(size_t) latency]);

    maxSamples = std::max (maxBlock, 0);

    for (auto& line : history)
        line.assign ((size_t) (2 * latency + maxSamples), 0.0f);

    kernels = &vectorKernels();
    reset();
}

void GuardBandFilter::reset() noexcept
{
    for (auto& line : history)
        std::fill (line.begin(), line.end(), 0.0f);
}

void GuardBandFilter::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    numChannels = std::clamp (numChannels, 0, 2);
    numSamples = std::clamp (numSamples, 0, maxSamples);
    const int span = 2 * latency;

    for (int ch = 0; ch < numChannels && numSamples > 0; ++ch)
    {
        float* line = history[(size_t) ch].data();
        std::memcpy (line + span, channels[ch], sizeof (float) * (size_t) numSamples);
        kernels->symmetricFir (line + span, channels[ch], numSamples, pairs.data(), latency, span);
        std::memmove (line, line + numSamples, sizeof (float) * (size_t) span);
    }
}

} // namespace dyn
