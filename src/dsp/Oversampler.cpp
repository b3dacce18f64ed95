#include "dsp/Oversampler.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dyn
{

void Oversampler::HalfBand::design (float transitionWidth, float stopbandDb, float gain)
{
    const auto fir = juce::dsp::FilterDesign<float>::designFIRLowpassHalfBandEquirippleMethod (transitionWidth, stopbandDb);
    const float* h = fir->getRawCoefficients();
    const int taps = (int) fir->getFilterOrder() + 1;

    // A half-band design has 4m + 3 taps; the taps at odd distance from the
    // centre carry the filter, the rest are zero except the centre itself.
    jassert (taps % 4 == 3);
    order = taps - 1;
    m = (taps - 3) / 4;
    pairs.resize ((size_t) m + 1);

    for (int j = 0; j <= m; ++j)
        pairs[(size_t) j] = gain * h[2 * j];

    centre = gain * h[2 * m + 1];
}

Oversampler::Oversampler() = default;
Oversampler::~Oversampler() = default;

void Oversampler::prepare (int maxBlock, Filters filters)
{
    maxSamples = std::max (maxBlock, 0);
    kernels = &vectorKernels();
    reference.reset();

    if (useJuceReference.load() && filters == Filters::roundTrip)
    {
        using JuceOversampling = juce::dsp::Oversampling<float>;
        reference = std::make_unique<JuceOversampling> (2, 2, JuceOversampling::filterHalfBandFIREquiripple, true, true);
        reference->initProcessing ((size_t) maxSamples);
    }

    // Two 2x stages at maximum quality; the first (at the host rate) gets half
    // the transition width, and each later stage 10 dB less stopband. The way
    // up doubles its input to make up for the inserted zeros; the factor is a
    // power of two, so folding it into the taps changes no rounding.
    for (int n = 0; n < 2; ++n)
    {
        const float widthScale = n == 0 ? 0.5f : 1.0f;
        up[(size_t) n].design (0.10f * widthScale, -90.0f + 10.0f * (float) n, 2.0f);
        down[(size_t) n].design (0.12f * widthScale, -75.0f + 10.0f * (float) n, 1.0f);
    }

    // Integer latency: the stages' latency in host samples is fractional; a
    // Thiran all-pass on the way down adds what is missing to the next whole
    // sample, at least 0.618 samples so the all-pass stays well behaved.
    float stagesLatency = 0.0f;

    for (int n = 0; n < 2; ++n)
        stagesLatency += (float) (up[(size_t) n].order + down[(size_t) n].order) * 0.5f / (float) (2 << n);

    float fractional = 1.0f - (stagesLatency - std::floor (stagesLatency));

    if (fractional == 1.0f)
        fractional = 0.0f;
    else if (fractional < 0.618f)
        fractional += 1.0f;

    for (auto& a : allPass)
    {
        a.a = (1.0f - fractional) / (1.0f + fractional);
        a.active = fractional > 0.0f && reference == nullptr;
    }

    latency = (int) std::round (stagesLatency + fractional);

    // The peak detector's way up: flat to 0.453 fs, just above the guard
    // band's stop band edge (0.4525 fs). The second stage then only has to
    // keep the images of that band (from 1.547 fs) out of 0 to 0.453 fs. Its
    // images are what make a steady tone's crest reading differ from cycle to
    // cycle, and the gain with it: 88 dB holds a limited 1 kHz tone's
    // distortion under -97 dB at 44.1 kHz (75 dB: -92). The pass band
    // ripples as deep as the stop band, a few thousandths of a dB that the
    // detector makes up for as headroom.
    if (filters == Filters::peakDetector)
    {
        up[0].design (0.047f, -88.0f, 2.0f);
        up[1].design (0.26f, -80.0f, 2.0f);
    }

    upLatency = 0.0f;

    for (int n = 0; n < 2; ++n)
        upLatency += (float) up[(size_t) n].order * 0.5f / (float) (2 << n);

    const auto n1 = (size_t) maxSamples;

    for (auto& c : channels)
    {
        c.up0.assign ((size_t) up[0].history() + n1, 0.0f);
        c.up1.assign ((size_t) up[1].history() + 2 * n1, 0.0f);
        c.out4.assign (4 * n1, 0.0f);
        c.downEven1.assign ((size_t) down[1].history() + 2 * n1, 0.0f);
        c.downOdd1.assign ((size_t) down[1].m + 1 + 2 * n1, 0.0f);
        c.down2x.assign (2 * n1, 0.0f);
        c.downEven0.assign ((size_t) down[0].history() + n1, 0.0f);
        c.downOdd0.assign ((size_t) down[0].m + 1 + n1, 0.0f);
    }

    evenScratch.assign (2 * n1, 0.0f);

    for (size_t ch = 0; ch < channels.size(); ++ch)
        out4[ch] = channels[ch].out4.data();

    reset();
}

void Oversampler::reset() noexcept
{
    if (reference != nullptr)
        reference->reset();

    for (auto& c : channels)
    {
        for (auto* v : { &c.up0, &c.up1, &c.out4, &c.downEven1, &c.downOdd1, &c.down2x, &c.downEven0, &c.downOdd0 })
            std::fill (v->begin(), v->end(), 0.0f);

    }

    for (auto& a : allPass)
        a.xPrev = a.yPrev = 0.0f;
}

double Oversampler::upGainFloor (double edge) const
{
    // Each stage's zero-phase response at w radians per sample of its output,
    // halved for the zeros that the way up inserts (its taps carry a gain of 2).
    auto response = [] (const HalfBand& f, double w)
    {
        double sum = f.centre;

        for (int j = 0; j <= f.m; ++j)
            sum += 2.0 * f.pairs[(size_t) j] * std::cos ((double) (2 * f.m + 1 - 2 * j) * w);

        return 0.5 * sum;
    };

    constexpr int points = 512;
    double floor = 1.0;

    for (int i = 0; i <= points; ++i)
    {
        const double w = juce::MathConstants<double>::twoPi * edge * i / points; // at the host rate
        floor = std::min (floor, response (up[0], 0.5 * w) * response (up[1], 0.25 * w));
    }

    return floor;
}

// `x` holds the stage's history followed by n new samples; `out` receives 2n.
void Oversampler::upStage (const HalfBand& f, float* x, float* out, int n) noexcept
{
    const int h = f.history();
    float* now = x + h;

    kernels->symmetricFir (now, evenScratch.data(), n, f.pairs.data(), f.m, 2 * f.m + 1);
    kernels->interleave (evenScratch.data(), now - f.m, f.centre, out, n);
    std::memmove (x, x + n, sizeof (float) * (size_t) h);
}

// `even` and `odd` hold their histories (2m + 1 and m + 1 samples) in front of
// the n new samples of each phase, split from 2n inputs.
void Oversampler::downStage (const HalfBand& f, const float* in, float* even, float* odd, float* out, int n) noexcept
{
    const int he = f.history();
    const int ho = f.m + 1;

    kernels->deinterleave (in, even + he, odd + ho, n);
    kernels->symmetricFir (even + he, evenScratch.data(), n, f.pairs.data(), f.m, 2 * f.m + 1);
    kernels->addCentre (evenScratch.data(), odd, f.centre, out, n);
    std::memmove (even, even + n, sizeof (float) * (size_t) he);
    std::memmove (odd, odd + n, sizeof (float) * (size_t) ho);
}

float* const* Oversampler::processUp (const float* const* input, int numChannels, int numSamples) noexcept
{
    numChannels = std::clamp (numChannels, 0, 2);
    numSamples = std::clamp (numSamples, 0, maxSamples);

    if (reference != nullptr)
    {
        const juce::dsp::AudioBlock<const float> block (input, (size_t) numChannels, (size_t) numSamples);
        auto result = reference->processSamplesUp (block);

        for (size_t ch = 0; ch < result.getNumChannels(); ++ch)
            referenceOut[ch] = result.getChannelPointer (ch);

        return referenceOut.data();
    }

    for (int ch = 0; ch < numChannels && numSamples > 0; ++ch)
    {
        auto& c = channels[(size_t) ch];
        std::memcpy (c.up0.data() + up[0].history(), input[ch], sizeof (float) * (size_t) numSamples);
        upStage (up[0], c.up0.data(), c.up1.data() + up[1].history(), numSamples);
        upStage (up[1], c.up1.data(), c.out4.data(), 2 * numSamples);
    }

    return out4.data();
}

void Oversampler::processDownToAllPass (float* const* output, int numChannels, int numSamples) noexcept
{
    numChannels = std::clamp (numChannels, 0, 2);
    numSamples = std::clamp (numSamples, 0, maxSamples);

    if (reference != nullptr)
    {
        juce::dsp::AudioBlock<float> block (output, (size_t) numChannels, (size_t) numSamples);
        reference->processSamplesDown (block);
        return;
    }

    for (int ch = 0; ch < numChannels && numSamples > 0; ++ch)
    {
        auto& c = channels[(size_t) ch];
        downStage (down[1], c.out4.data(), c.downEven1.data(), c.downOdd1.data(), c.down2x.data(), 2 * numSamples);
        downStage (down[0], c.down2x.data(), c.downEven0.data(), c.downOdd0.data(), output[ch], numSamples);
    }
}

void Oversampler::processDown (float* const* output, int numChannels, int numSamples) noexcept
{
    processDownToAllPass (output, numChannels, numSamples);
    numChannels = std::clamp (numChannels, 0, 2);
    numSamples = std::clamp (numSamples, 0, maxSamples);

    if (! allPass[0].active)
        return;

    // The all-pass's recursion is a chain of three roundings per sample; the
    // two channels run in one loop, so that their chains overlap.
    auto left = allPass[0], right = allPass[1];

    if (numChannels == 2)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            output[0][i] = left.process (output[0][i]);
            output[1][i] = right.process (output[1][i]);
        }
    }
    else if (numChannels == 1)
    {
        for (int i = 0; i < numSamples; ++i)
            output[0][i] = left.process (output[0][i]);
    }

    allPass = { left, right };
}

} // namespace dyn
