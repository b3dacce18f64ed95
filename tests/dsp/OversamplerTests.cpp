#include "dsp/Equiripple.h"
#include "dsp/Oversampler.h"
#include "DspTestSignals.h"
#include "KernelSets.h"

#include <gtest/gtest.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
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
Worst compareWithJuce (const EqualityCase& c, const dyn::VectorKernels& k, std::size_t resetAt)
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
    EXPECT_EQ (&os.kernelSet(), &dyn::vectorKernels());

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

TEST (DetectorKernels, CrestIsTheSampleOrTheCrestOfTheSinusoidThroughItsNeighbours)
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
                    expected = b * std::sqrt (1.0 + (a - c) * (a - c) / ((2.0 * b - a - c) * (2.0 * b + a + c)));

                ASSERT_NEAR (out[(size_t) i], expected, 1.0e-6 * (1.0 + expected)) << "at " << i;
            }
        }
    }
}

// Sampled at 4x, a tone anywhere up to fs/2 reads its amplitude whatever
// the phase of the samples: a parabola read a tone at 0.45 fs up to 0.05 dB
// low, at 0.48 fs 0.06 dB.
TEST (DetectorKernels, CrestOfASampledToneIsItsAmplitude)
{
    for (const auto* k : kernelSets())
        for (double f : { 0.01, 0.1, 0.25, 0.4, 0.45, 0.47, 0.48, 0.5 })
        {
            SCOPED_TRACE (testing::Message() << k->name << ", " << f << " fs");
            const int n = 2048;
            std::vector<float> x ((size_t) n + 2);
            const double step = 2.0 * pi * f / 4.0;

            for (size_t i = 0; i < x.size(); ++i)
                x[i] = (float) (0.8 * std::cos (step * (double) i + 0.3));

            std::vector<float> out ((size_t) n);
            k->crest (x.data() + 2, out.data(), n);
            EXPECT_NEAR (*std::max_element (out.begin(), out.end()), 0.8, 2.0e-6);
        }
}

TEST (DetectorKernels, FirPeakRaisesEachPeakToTheFiltersMagnitudes)
{
    // Three filters of five taps, one after another, as the kernel takes them.
    const std::vector<float> taps { 0.1f, -0.25f, 0.9f, 0.3f, -0.05f,
                                    -0.02f, 0.4f, 0.6f, -0.15f, 0.05f,
                                    0.3f, 0.3f, -0.7f, 0.2f, 0.01f };
    const int length = 5, history = length - 1;

    for (const auto* k : kernelSets())
    {
        for (int phases : { 1, 2, 3 })
            for (int n : { 0, 1, 5, 7, 8, 9, 16, 17, 31, 32, 33, 1000 })
            {
                SCOPED_TRACE (testing::Message() << k->name << ", " << phases << " phases, n " << n);
                auto x = noiseWithHistory (n, history, (std::uint64_t) n + 7);

                if (n > 3)
                    x[(size_t) (history + 3)] = std::numeric_limits<float>::quiet_NaN();

                std::vector<float> peak ((size_t) n, 0.3f);
                k->firPeak (x.data() + history, peak.data(), n, taps.data(), length, phases);

                for (int i = 0; i < n; ++i)
                {
                    double expected = 0.3;

                    for (int p = 0; p < phases; ++p)
                    {
                        double sum = 0.0;

                        for (int t = 0; t < length; ++t)
                            sum += (double) taps[(size_t) (p * length + t)] * x[(size_t) (history + i - t)];

                        // A reading that is NaN leaves the peak as it was.
                        if (! std::isnan (sum))
                            expected = std::max (expected, std::abs (sum));
                    }

                    ASSERT_NEAR (peak[(size_t) i], expected, 1.0e-6) << "at " << i;
                }
            }
    }
}

TEST (DetectorKernels, CrestPeakIsTheLargestOfFourCrestsAndTheOldPeak)
{
    for (const auto* k : kernelSets())
    {
        for (int n : kernelLengths())
        {
            SCOPED_TRACE (testing::Message() << k->name << ", n " << n);
            auto x = noiseWithHistory (4 * n, 2, (std::uint64_t) n + 3);

            if (n > 2)
                x[(size_t) (2 + 4 * (n / 2) + 1)] = std::numeric_limits<float>::quiet_NaN();

            std::vector<float> peak ((size_t) n);
            Noise noise (99);

            for (auto& p : peak)
                p = 0.5f + 0.5f * noise.next(); // in [0, 1): sometimes above every crest

            const auto before = peak;
            k->crestPeak (x.data() + 2, peak.data(), n);

            // Bit for bit the crest kernel's readings, reduced in pairs with a
            // NaN never winning: what the limiter took in two passes before.
            std::vector<float> crests ((size_t) (4 * n));
            k->crest (x.data() + 2, crests.data(), 4 * n);
            const auto larger = [] (float a, float b) { return a > b ? a : b; };

            for (int i = 0; i < n; ++i)
            {
                const float* c = crests.data() + 4 * i;
                const float expected = larger (larger (larger (c[0], c[1]), larger (c[2], c[3])), before[(size_t) i]);
                ASSERT_EQ (peak[(size_t) i], expected) << "at " << i;
                ASSERT_FALSE (std::isnan (peak[(size_t) i])) << "at " << i;
            }
        }
    }
}

//=======================================================================
// The limiter's need, gain and output kernels, in every kernel set, against
// the plain double-precision formulas.

TEST (LimiterKernels, NeedIsTheLevelOverTheCeilingInDbAndTheBassReadingTakesItsShare)
{
    constexpr double perCeiling = 1.1220184543019633; // a -1 dB ceiling
    constexpr double margin = 1.2589254117941673;     // 2 dB

    for (const auto* k : kernelSets())
    {
        for (int n : kernelLengths())
        {
            SCOPED_TRACE (testing::Message() << k->name << ", n " << n);
            std::vector<float> peak ((size_t) n), bass ((size_t) n);
            std::vector<double> gain ((size_t) n), need ((size_t) n, -1.0), bassOver ((size_t) n, -1.0);
            Noise noise ((std::uint64_t) n + 5);

            for (int i = 0; i < n; ++i)
            {
                peak[(size_t) i] = 1.5f + 1.5f * noise.next();            // under and over the ceiling
                bass[(size_t) i] = peak[(size_t) i] * (0.6f + 0.4f * noise.next());
                gain[(size_t) i] = std::pow (10.0, (6.0 + 6.0 * noise.next()) / 20.0);
            }

            if (n > 5)
            {
                peak[2] = std::numeric_limits<float>::quiet_NaN();           // no need, as the scalar code gave none
                peak[3] = std::numeric_limits<float>::infinity();
                peak[4] = std::numeric_limits<float>::max();
                peak[5] = 0.0f;
            }

            k->needDb (peak.data(), bass.data(), gain.data(), perCeiling, margin, need.data(), bassOver.data(), n);

            for (int i = 0; i < n; ++i)
            {
                const double level = (double) peak[(size_t) i] * gain[(size_t) i];
                const double over = level * perCeiling;
                const double expected = over > 1.0 ? 8.685889638065035 * std::log (over) : 0.0;

                if (std::isinf (expected))
                    ASSERT_EQ (need[(size_t) i], expected) << "at " << i;
                else
                    ASSERT_NEAR (need[(size_t) i], expected, 1e-14 * (1.0 + expected)) << "at " << i;

                // The same products and choice as the scalar code: equal to the bit.
                const double bassLevel = (double) bass[(size_t) i] * gain[(size_t) i] * margin;
                const double share = std::max (bassLevel >= level ? over : bassLevel * perCeiling, 1.0);

                if (std::isnan (share))
                    ASSERT_TRUE (std::isnan (bassOver[(size_t) i])) << "at " << i;
                else
                    ASSERT_EQ (bassOver[(size_t) i], share) << "at " << i;
            }
        }
    }
}

TEST (LimiterKernels, ReductionGainScalesTheGainWhereThereIsReduction)
{
    for (const auto* k : kernelSets())
    {
        for (int n : kernelLengths())
        {
            SCOPED_TRACE (testing::Message() << k->name << ", n " << n);
            std::vector<double> gr ((size_t) n), gain ((size_t) n);
            Noise noise ((std::uint64_t) n + 11);

            for (int i = 0; i < n; ++i)
            {
                gr[(size_t) i] = 30.0 + 30.0 * noise.next(); // 0 to 60 dB
                gain[(size_t) i] = 1.0 + noise.next();
            }

            if (n > 4)
            {
                gr[1] = 0.0;  // no reduction: the gain as it is
                gr[2] = -1.0; // never negative in the limiter, but untouched too
                gr[3] = std::numeric_limits<double>::quiet_NaN();
                gr[4] = 1e-300;
            }

            const auto inputGain = gain;
            k->reductionGain (gr.data(), gain.data(), n);

            for (int i = 0; i < n; ++i)
            {
                // 10^(-dB/20) as the scalar code took it, within two roundings.
                const double g = inputGain[(size_t) i];
                const double expected = gr[(size_t) i] > 0.0 ? std::exp (gr[(size_t) i] * -0.11512925464970228) * g : g;

                if (! (gr[(size_t) i] > 0.0))
                    ASSERT_EQ (gain[(size_t) i], expected) << "at " << i;
                else
                    ASSERT_NEAR (gain[(size_t) i], expected, 5e-16 * std::abs (expected)) << "at " << i;
            }
        }
    }
}

TEST (LimiterKernels, AverageReductionIsTheSumOverTheWindowAtLeastZeroAndTheEarlyReading)
{
    for (const auto* k : kernelSets())
    {
        for (int n : kernelLengths())
        {
            for (bool withEarly : { false, true })
            {
                SCOPED_TRACE (testing::Message() << k->name << ", n " << n << (withEarly ? ", with the early reading" : ""));
                std::vector<double> sums ((size_t) n), early ((size_t) n);
                Noise noise ((std::uint64_t) n + 23);

                for (int i = 0; i < n; ++i)
                {
                    sums[(size_t) i] = 500.0 * noise.next(); // some below 0, as rounding can leave a sum
                    early[(size_t) i] = 2.0 + 2.0 * noise.next();
                }

                auto out = sums;
                const double deepest = k->averageReduction (out.data(), withEarly ? early.data() : nullptr, 97.0, n);
                double expectedDeepest = 0.0;

                for (int i = 0; i < n; ++i)
                {
                    double expected = std::max (sums[(size_t) i] / 97.0, 0.0); // divided, to the bit
                    expected = withEarly ? std::max (expected, early[(size_t) i]) : expected;
                    expectedDeepest = std::max (expectedDeepest, expected);
                    ASSERT_EQ (out[(size_t) i], expected) << "at " << i;
                }

                EXPECT_EQ (deepest, expectedDeepest);
            }
        }
    }
}

TEST (LimiterKernels, ApplyGainHoldsTheProductWithinTheCeiling)
{
    constexpr double ceiling = 0.8912509381337456; // -1 dB

    for (const auto* k : kernelSets())
    {
        for (int n : kernelLengths())
        {
            SCOPED_TRACE (testing::Message() << k->name << ", n " << n);
            auto in = noiseWithHistory (n, 0, (std::uint64_t) n + 13);
            std::vector<double> gain ((size_t) n);
            Noise noise ((std::uint64_t) n + 17);

            for (auto& g : gain)
                g = 1.0 + noise.next(); // 0 to 2: reaches the ceiling often

            if (n > 2)
                in[1] = std::numeric_limits<float>::quiet_NaN();

            std::vector<float> out ((size_t) n, 7.0f), inPlace = in;
            k->applyGain (in.data(), gain.data(), ceiling, out.data(), n);
            k->applyGain (inPlace.data(), gain.data(), ceiling, inPlace.data(), n);

            for (int i = 0; i < n; ++i)
            {
                const double y = (double) in[(size_t) i] * gain[(size_t) i];
                const auto expected = (float) std::min (std::max (y, -ceiling), ceiling);

                if (std::isnan (y))
                {
                    ASSERT_TRUE (std::isnan (out[(size_t) i])) << "at " << i;
                    continue;
                }

                ASSERT_EQ (out[(size_t) i], expected) << "at " << i;
                ASSERT_EQ (inPlace[(size_t) i], expected) << "at " << i;
                ASSERT_LE (std::abs (out[(size_t) i]), (float) ceiling) << "at " << i;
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

namespace
{
/** A second-order Butterworth low-pass (bilinear transform) and its high-pass twin. */
dyn::StereoBiquad butterworth (double cutoffHz, double rate, bool highPass)
{
    const double k = std::tan (3.141592653589793 * cutoffHz / rate);
    const double norm = 1.0 / (1.0 + std::sqrt (2.0) * k + k * k);
    dyn::StereoBiquad f;
    f.b0 = (highPass ? 1.0 : k * k) * norm;
    f.b1 = (highPass ? -2.0 : 2.0) * f.b0;
    f.b2 = f.b0;
    f.a1 = 2.0 * (k * k - 1.0) * norm;
    f.a2 = (1.0 - std::sqrt (2.0) * k + k * k) * norm;
    return f;
}

/** |a - b| within `relative` of the larger magnitude, or within `floor`. */
::testing::AssertionResult close (double a, double b, double relative, double floor = 1e-30)
{
    if (std::abs (a - b) <= std::max (floor, relative * std::max (std::abs (a), std::abs (b))))
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << a << " against " << b;
}
} // namespace

TEST (RecursionKernels, EachKernelRunsItsFiltersAsTheScalarFormsDo)
{
    // Against the same sections run one sample at a time in this file's own
    // arithmetic: only the roundings of fused multiply-adds may differ (in
    // float, within 1e-6 of the signal's full scale of 1).
    for (const auto* k : kernelSets())
    {
        for (int n : kernelLengths())
        {
            for (bool stereo : { true, false })
            {
                SCOPED_TRACE (testing::Message() << k->name << ", n " << n << (stereo ? ", stereo" : ", mono"));
                using Pair = dyn::StereoBiquad::Pair;
                const auto left = noiseWithHistory (n, 0, (std::uint64_t) n + 21);
                const auto right = noiseWithHistory (n, 0, (std::uint64_t) n + 22);
                const float* r = stereo ? right.data() : nullptr;
                const auto input = [&] (int i) { return Pair { (double) left[(size_t) i], stereo ? (double) right[(size_t) i] : 0.0 }; };

                // The meter's weighting: two sections in a row, the sum of the squares.
                {
                    auto first = butterworth (1500.0, 48000.0, false), second = butterworth (38.0, 48000.0, true);
                    auto a = first, b = second;
                    double expected = 0.0;

                    for (int i = 0; i < n; ++i)
                    {
                        const Pair y = b.process (a.process (input (i)));
                        expected += y[0] * y[0] + y[1] * y[1];
                    }

                    EXPECT_TRUE (close (k->weightedEnergy (left.data(), r, n, first, second), expected, 1e-12));
                    EXPECT_TRUE (close (first.y1[0], a.y1[0], 1e-12)) << "the first section's state goes on";
                    EXPECT_TRUE (close (second.y1[0], b.y1[0], 1e-12)) << "the second section's state goes on";
                }

                // The bass reading, with and without the early low-pass beside it.
                for (bool withEarly : { false, true })
                {
                    auto bass = butterworth (250.0, 48000.0, false), early = butterworth (19000.0, 48000.0, false);
                    auto bassRef = bass, earlyRef = early;
                    std::vector<float> reading ((size_t) n, -1.0f), earlyLeft = right, earlyRight = left;
                    const auto earlyLeftBefore = earlyLeft;
                    k->bassReading (left.data(), r, n, bass, reading.data(), withEarly ? &early : nullptr, earlyLeft.data(),
                                    earlyRight.data());

                    for (int i = 0; i < n; ++i)
                    {
                        const Pair y = bassRef.process (input (i));
                        const double l = std::abs (y[0]), rr = std::abs (y[1]);
                        ASSERT_TRUE (close (reading[(size_t) i], stereo ? std::max (l, rr) : l, 1e-6, 1e-6)) << "at " << i;

                        if (withEarly)
                        {
                            const Pair e = earlyRef.process (Pair { (double) earlyLeftBefore[(size_t) i], (double) left[(size_t) i] });
                            ASSERT_TRUE (close (earlyLeft[(size_t) i], e[0], 1e-6, 1e-6)) << "at " << i;
                            ASSERT_TRUE (close (earlyRight[(size_t) i], e[1], 1e-6, 1e-6)) << "at " << i;
                        }
                    }

                    if (! withEarly)
                    {
                        EXPECT_EQ (earlyLeft, earlyLeftBefore) << "no early low-pass, nothing of it touched";
                    }
                }

                // The colour stage's all-pass, where it runs, then the DC blocker.
                for (bool delayed : { false, true })
                {
                    auto blocker = butterworth (10.0, 48000.0, true), blockerRef = blocker;
                    dyn::Oversampler::AllPass apLeft, apRight;
                    apLeft.a = apRight.a = -0.3f;
                    apLeft.xPrev = 0.2f, apLeft.yPrev = -0.1f, apRight.xPrev = -0.4f, apRight.yPrev = 0.3f;
                    float state[] { apLeft.a, apLeft.xPrev, apLeft.yPrev, apRight.xPrev, apRight.yPrev };
                    auto wetLeft = left, wetRight = right;
                    std::vector<float> blockedLeft ((size_t) n), blockedRight ((size_t) n);
                    k->allPassAndBlock (wetLeft.data(), stereo ? wetRight.data() : nullptr, n, delayed ? state : nullptr, blocker,
                                        blockedLeft.data(), blockedRight.data());

                    for (int i = 0; i < n; ++i)
                    {
                        const float l = delayed ? apLeft.process (left[(size_t) i]) : left[(size_t) i];
                        const float rr = ! stereo ? 0.0f : delayed ? apRight.process (right[(size_t) i]) : right[(size_t) i];
                        const Pair y = blockerRef.process (Pair { (double) l, (double) rr });
                        ASSERT_TRUE (close (wetLeft[(size_t) i], l, 1e-6, 1e-6)) << "at " << i;
                        ASSERT_TRUE (close (blockedLeft[(size_t) i], y[0], 1e-6, 1e-6)) << "at " << i;

                        if (stereo)
                        {
                            ASSERT_TRUE (close (wetRight[(size_t) i], rr, 1e-6, 1e-6)) << "at " << i;
                            ASSERT_TRUE (close (blockedRight[(size_t) i], y[1], 1e-6, 1e-6)) << "at " << i;
                        }
                    }

                    if (delayed)
                    {
                        EXPECT_TRUE (close (state[2], apLeft.yPrev, 1e-6, 1e-6) && close (state[4], stereo ? apRight.yPrev : 0.3f, 1e-6, 1e-6))
                            << "the all-pass's state goes on";
                    }
                }
            }
        }
    }
}

TEST (Equiripple, DeviationsFollowTheWeightsAndBeatAKaiserSincOfTheSameLength)
{
    // The exchange's optimum: weighted deviations equal in both bands (their
    // ratio the weights' inverse), and smaller than what a Kaiser-windowed
    // sinc of the same length reaches at the same edges.
    struct Case { int m; double pass, stop, passWeight, stopWeight; };

    for (const auto& c : { Case { 20, 0.10, 0.15, 1.0, 1.0 }, Case { 44, 0.095, 0.1383, 1.0 / 3.0e-4, 1.0 / 5.8e-4 },
                           Case { 6, 0.0475, 0.4308, 1.0, 1.0 } })
    {
        SCOPED_TRACE (testing::Message() << "m " << c.m << ", edges " << c.pass << " and " << c.stop);
        const auto h = dyn::designEquirippleLowPass (c.m, c.pass, c.stop, c.passWeight, c.stopWeight);
        ASSERT_EQ (h.size(), (size_t) (2 * c.m + 1));

        const auto d = dyn::bandDeviations (h, c.pass, c.stop, 20000);
        EXPECT_NEAR (d.pass * c.passWeight / (d.stop * c.stopWeight), 1.0, 0.02);

        // A Kaiser sinc of the same length, cut off midway, at the beta for the equiripple's attenuation.
        const double attenuation = -20.0 * std::log10 (std::min (d.pass, d.stop));
        const double beta = attenuation > 50.0 ? 0.1102 * (attenuation - 8.7) : 0.5842 * std::pow (attenuation - 21.0, 0.4) + 0.07886 * (attenuation - 21.0);
        const double cutoff = 0.5 * (c.pass + c.stop);
        std::vector<double> kaiser (h.size());
        const auto bessel0 = [] (double x) { double sum = 1.0, term = 1.0; for (int k = 1; k < 200; ++k) { term *= (x / (2.0 * k)) * (x / (2.0 * k)); sum += term; } return sum; };

        for (int k = -c.m; k <= c.m; ++k)
        {
            const double sinc = k == 0 ? 2.0 * cutoff : std::sin (2.0 * 3.141592653589793 * cutoff * k) / (3.141592653589793 * k);
            const double r = (double) k / c.m;
            kaiser[(size_t) (k + c.m)] = sinc * bessel0 (beta * std::sqrt (1.0 - r * r)) / bessel0 (beta);
        }

        const auto dk = dyn::bandDeviations (kaiser, c.pass, c.stop, 20000);
        EXPECT_LT (std::max (d.pass * c.passWeight, d.stop * c.stopWeight), std::max (dk.pass * c.passWeight, dk.stop * c.stopWeight));
    }

    EXPECT_TRUE (dyn::designEquirippleLowPass (10, 0.3, 0.2, 1.0, 1.0).empty()) << "edges the wrong way round";
    EXPECT_TRUE (dyn::designEquirippleLowPass (0, 0.1, 0.2, 1.0, 1.0).empty());
}
