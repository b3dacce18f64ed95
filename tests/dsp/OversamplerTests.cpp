#include "dsp/Oversampler.h"
#include "DspTestSignals.h"

#include <gtest/gtest.h>
#include <juce_dsp/juce_dsp.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace ktrtest;

namespace
{

using JuceOversampling = juce::dsp::Oversampling<float>;

std::unique_ptr<JuceOversampling> makeJuceOracle (int maxBlock)
{
    auto os = std::make_unique<JuceOversampling> (2, 2, JuceOversampling::filterHalfBandFIREquiripple, true, true);
    os->initProcessing ((size_t) maxBlock);
    return os;
}

enum class Signal { tone, whiteNoise, pinkNoise, impulse, silence, denormal };

struct EqualityCase
{
    Signal signal;
    double toneHz;   // for tones
    double rate;
    int channels;
};

std::string caseName (const EqualityCase& c)
{
    static const char* names[] = { "tone", "white", "pink", "impulse", "silence", "denormal" };
    std::string s = names[(int) c.signal];

    if (c.signal == Signal::tone)
        s += std::to_string ((int) c.toneHz) + "Hz";

    return s + "_" + std::to_string ((int) c.rate) + "_" + std::to_string (c.channels) + "ch";
}

Stereo makeSignal (const EqualityCase& c, std::size_t n)
{
    Stereo s (n);
    Noise noise (7);

    for (int ch = 0; ch < 2; ++ch)
    {
        auto& x = s.ch[(size_t) ch];
        double b0 = 0, b1 = 0, b2 = 0; // pink: Paul Kellet's economy filter

        for (std::size_t i = 0; i < n; ++i)
        {
            switch (c.signal)
            {
                case Signal::tone:
                    x[i] = (float) std::sin (2.0 * pi * c.toneHz * (double) i / c.rate + 0.3 * ch);
                    break;
                case Signal::whiteNoise:
                    x[i] = noise.next();
                    break;
                case Signal::pinkNoise:
                {
                    const double w = noise.next();
                    b0 = 0.99765 * b0 + w * 0.0990460;
                    b1 = 0.96300 * b1 + w * 0.2965164;
                    b2 = 0.57000 * b2 + w * 1.0526913;
                    x[i] = (float) std::clamp ((b0 + b1 + b2 + w * 0.1848) * 0.25, -1.0, 1.0);
                    break;
                }
                case Signal::impulse:
                    x[i] = i == 100 + (std::size_t) ch ? 1.0f : 0.0f;
                    break;
                case Signal::silence:
                    x[i] = 0.0f;
                    break;
                case Signal::denormal:
                    x[i] = noise.next() * 1.0e-39f;
                    break;
            }
        }
    }

    return s;
}

/** Block sizes from 1 to 4096 that change from block to block. */
std::vector<int> blockSizes (std::size_t total)
{
    std::vector<int> sizes { 1, 2, 3, 7, 8, 31, 32, 33, 64, 4096 };
    Noise pick (3);

    for (std::size_t sum = 0; sum < total;)
    {
        const int next = sizes.size() < 16 ? 1 + (int) (std::abs (pick.next()) * 700.0f)
                                           : 1 + (int) (std::abs (pick.next()) * 4095.0f);
        sizes.push_back (next);
        sum += (std::size_t) next;
    }

    return sizes;
}

struct Worst
{
    double up = 0.0, roundTrip = 0.0;
};

/** Runs the signal through ours (with kernel set `k`) and JUCE's oversampler
    in the same varying blocks, up and round trip, and returns the largest
    differences. `resetAt` resets both once at that sample. */
Worst compareWithJuce (const EqualityCase& c, const dyn::HalfBandKernels& k, std::size_t resetAt)
{
    constexpr int maxBlock = 4096;
    const std::size_t n = (std::size_t) (0.5 * c.rate);
    const Stereo input = makeSignal (c, n);

    dyn::Oversampler ours;
    ours.prepare (maxBlock);
    ours.useKernels (k);
    auto oracle = makeJuceOracle (maxBlock);

    std::vector<float> a (2 * (size_t) maxBlock), b (2 * (size_t) maxBlock);
    Worst worst;
    std::size_t pos = 0;
    bool didReset = false;

    for (int size : blockSizes (n))
    {
        if (pos >= n)
            break;

        const int len = (int) std::min ((std::size_t) size, n - pos);

        if (! didReset && pos >= resetAt)
        {
            ours.reset();
            oracle->reset();
            didReset = true;
        }

        const float* in[2] = { input.ch[0].data() + pos, input.ch[1].data() + pos };
        float* const* up = ours.processUp (in, c.channels, len);
        const juce::dsp::AudioBlock<const float> inBlock (in, (size_t) c.channels, (size_t) len);
        auto juceUp = oracle->processSamplesUp (inBlock);

        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < 4 * len; ++i)
                worst.up = std::max (worst.up, (double) std::abs (up[ch][i] - juceUp.getSample (ch, i)));

        float* outA[2] = { a.data(), a.data() + maxBlock };
        float* outB[2] = { b.data(), b.data() + maxBlock };
        ours.processDown (outA, c.channels, len);
        juce::dsp::AudioBlock<float> outBlock (outB, (size_t) c.channels, (size_t) len);
        oracle->processSamplesDown (outBlock);

        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < len; ++i)
                worst.roundTrip = std::max (worst.roundTrip, (double) std::abs (outA[ch][i] - outB[ch][i]));

        pos += (std::size_t) len;
    }

    return worst;
}

std::vector<const dyn::HalfBandKernels*> kernelSets()
{
    std::vector<const dyn::HalfBandKernels*> sets { &dyn::portableHalfBandKernels() };

    if (&dyn::halfBandKernels() != sets.front())
        sets.push_back (&dyn::halfBandKernels());

    return sets;
}

class OversamplerEqualsJuce : public testing::TestWithParam<EqualityCase> {};

TEST_P (OversamplerEqualsJuce, UpAndRoundTripWithinFloatRounding)
{
    for (const auto* k : kernelSets())
    {
        SCOPED_TRACE (k->name);
        const auto worst = compareWithJuce (GetParam(), *k, (std::size_t) (0.3 * GetParam().rate));
        EXPECT_LE (worst.up, 1.0e-5) << "up-sampled block";
        EXPECT_LE (worst.roundTrip, 1.0e-5) << "round trip";
    }
}

std::vector<EqualityCase> equalityCases()
{
    std::vector<EqualityCase> cases;

    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (int channels : { 1, 2 })
        {
            for (double f : { 20.0, 1000.0, 0.25 * rate, 0.45 * rate, 0.49 * rate })
                cases.push_back ({ Signal::tone, f, rate, channels });

            for (Signal s : { Signal::whiteNoise, Signal::pinkNoise, Signal::impulse, Signal::silence, Signal::denormal })
                cases.push_back ({ s, 0.0, rate, channels });
        }

    return cases;
}

INSTANTIATE_TEST_SUITE_P (Oversampler, OversamplerEqualsJuce, testing::ValuesIn (equalityCases()),
                          [] (const auto& testInfo) { return caseName (testInfo.param); });

TEST (Oversampler, LatencyIsJucesRoundedLatencyForAnyBlockSize)
{
    auto oracle = makeJuceOracle (512);

    for (int maxBlock : { 16, 512, 4096 })
    {
        dyn::Oversampler os;
        os.prepare (maxBlock);
        EXPECT_EQ (os.latency, 61);
        EXPECT_EQ ((float) os.latency, oracle->getLatencyInSamples());
    }
}

TEST (Oversampler, ChoosesTheWidestKernelsTheCpuRuns)
{
    dyn::Oversampler os;
    os.prepare (64);
    EXPECT_EQ (&os.kernelSet(), &dyn::halfBandKernels());

   #if defined(__x86_64__)
    __builtin_cpu_init();
    const bool wide = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    EXPECT_STREQ (os.kernelSet().name, wide ? "avx2+fma" : "portable");
   #endif
}

//==============================================================================
// The limiter's two detector kernels and the loudness meter's true-peak
// kernel, in every kernel set, against plain double-precision references,
// over lengths that cover the vector bodies and their scalar tails.

std::vector<float> noiseWithHistory (int n, int history, std::uint64_t seed)
{
    std::vector<float> x ((size_t) (history + n));
    Noise noise (seed);

    for (auto& v : x)
        v = noise.next();

    return x;
}

TEST (DetectorKernels, CrestIsTheSampleOrTheVertexOfItsParabola)
{
    for (const auto* k : kernelSets())
    {
        for (int n : { 0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 33, 1000 })
        {
            SCOPED_TRACE (testing::Message() << k->name << ", n " << n);
            const auto x = noiseWithHistory (n, 2, (std::uint64_t) n + 1);
            std::vector<float> out ((size_t) n, -1.0f);
            k->crest (x.data() + 2, out.data(), n);

            for (int i = 0; i < n; ++i)
            {
                const double a = std::abs (x[(size_t) i]), b = std::abs (x[(size_t) i + 1]), c = std::abs (x[(size_t) i + 2]);
                double expected = b;

                if (b >= a && b >= c && 2.0 * b - a - c > 0.0)
                    expected = b + (a - c) * (a - c) / (8.0 * (2.0 * b - a - c));

                ASSERT_NEAR (out[(size_t) i], expected, 1.0e-6 * (1.0 + expected)) << "at " << i;
            }
        }
    }
}

TEST (DetectorKernels, FirPeakRaisesEachPeakToTheFiltersMagnitude)
{
    const std::vector<float> taps { 0.1f, -0.25f, 0.9f, 0.3f, -0.05f };
    const int history = (int) taps.size() - 1;

    for (const auto* k : kernelSets())
    {
        for (int n : { 0, 1, 5, 7, 8, 9, 16, 17, 31, 32, 33, 1000 })
        {
            SCOPED_TRACE (testing::Message() << k->name << ", n " << n);
            auto x = noiseWithHistory (n, history, (std::uint64_t) n + 7);

            if (n > 3)
                x[(size_t) (history + 3)] = std::numeric_limits<float>::quiet_NaN();

            std::vector<float> peak ((size_t) n, 0.3f);
            k->firPeak (x.data() + history, peak.data(), n, taps.data(), (int) taps.size());

            for (int i = 0; i < n; ++i)
            {
                double sum = 0.0;

                for (size_t t = 0; t < taps.size(); ++t)
                    sum += (double) taps[t] * x[(size_t) (history + i) - t];

                // A reading that is NaN leaves the peak as it was.
                const double expected = std::isnan (sum) ? 0.3 : std::max (0.3, std::abs (sum));
                ASSERT_NEAR (peak[(size_t) i], expected, 1.0e-6) << "at " << i;
            }
        }
    }
}

TEST (DetectorKernels, PhasePeakIsTheLargestSampleOrFilterMagnitude)
{
    const int taps = 5;
    const std::vector<float> c { 0.1f, -0.25f, 0.9f, 0.3f, -0.05f, // three filters, one after another
                                 -0.2f, 0.6f, 0.6f, -0.2f, 0.05f,
                                 0.05f, 0.3f, -0.6f, 1.1f, 0.2f };

    for (const auto* k : kernelSets())
    {
        for (int phases = 0; phases <= 3; ++phases)
        {
            for (int n : { 0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 256, 1000 })
            {
                SCOPED_TRACE (testing::Message() << k->name << ", " << phases << " phases, n " << n);
                const auto x = noiseWithHistory (n, taps - 1, (std::uint64_t) (n + 13 * phases));
                const float* now = x.data() + taps - 1;

                // The largest value in the middle of the run or at its end, in a sample or a filter.
                double expected = 0.0;
                for (int i = 0; i < n; ++i)
                {
                    expected = std::max (expected, (double) std::abs (now[i]));
                    for (int p = 0; p < phases; ++p)
                    {
                        double sum = 0.0;
                        for (int t = 0; t < taps; ++t)
                            sum += (double) c[(size_t) (p * taps + t)] * now[i - t];
                        expected = std::max (expected, std::abs (sum));
                    }
                }

                EXPECT_NEAR (k->phasePeak (now, n, c.data(), taps, phases, 0.0f), expected, 1.0e-6);
                EXPECT_EQ (k->phasePeak (now, n, c.data(), taps, phases, 10.0f), 10.0f) << "a higher peak stays";
            }
        }
    }
}

} // namespace
