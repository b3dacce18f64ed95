/*
 * Checks a colour stage from its curves up to whole signals. The saturation curves are compared
 * with tabulated values and with double-precision references, first as scalar functions and block
 * forms, then in the kernels of each vector set. The stage tests push generated stereo signals
 * through `process` in blocks and look at delay, gain, offset, mode switches and allocation. A
 * stage carries history from block to block, so each one is prepared before use, and runs to be
 * compared get a stage of their own or a fresh `prepare`. The whole-float-range sweeps call the
 * math functions and kernels directly, without a stage.
 */
#include "dsp/ColorStage.h"
#include "dsp/VecMath.h"

#include "AllocationCounter.h"
#include "DspTestSignals.h"
#include "KernelSets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

namespace
{
using namespace ktrtest;

// These are the mode numbers handed to `process`. They also index the per-mode output and delay
// arrays below, so they have to stay 0, 1 and 2.
constexpr int clean = 0, warm = 1, tape = 2;
const float drive3 = (float) std::pow (10.0, 3.0 / 20.0);

// Processes `s` in place, so a caller that still needs the input keeps a copy. The stage must
// already be prepared for blocks of at least `block` samples.
void runColour (dyn::ColorStage& stage, Stereo& s, int channels, int block, int mode, float driveDb = 3.0f)
{
    inBlocks (s, channels, block, [&] (float* const* ptrs, int n, int len) { stage.process (ptrs, n, len, mode, driveDb); });
}

Stereo noiseSignal (size_t n, float level, std::uint64_t seed)
{
    Stereo s (n);
    // Neighbouring seeds give the channels separate noise streams, so a stage that swapped or
    // merged channels would show up in a comparison.
    Noise a (seed), b (seed + 1);

    for (size_t i = 0; i < n; ++i)
    {
        s.ch[0][i] = level * a.next();
        s.ch[1][i] = level * b.next();
    }

    return s;
}

// Channel 1 leads channel 0 by one radian, so the two carry the same tone but never the same
// waveform. The phase is computed in double and only the result is rounded to float.
Stereo sineSignal (size_t n, double rate, double freq, double amplitude)
{
    Stereo s (n);

    for (size_t i = 0; i < n; ++i)
    {
        s.ch[0][i] = (float) (amplitude * std::sin (2.0 * pi * freq * (double) i / rate));
        s.ch[1][i] = (float) (amplitude * std::sin (2.0 * pi * freq * (double) i / rate + 1.0));
    }

    return s;
}

//==============================================================================

TEST (ColorStage, DriveOfThreeDbIsTheTablesGain)
{
    EXPECT_EQ (drive3, 1.4125376f);
}

// One row of expected values at 3 dB of drive. For x = 0.5, Warm computes tanh(0.5 * 1.41254 +
// 0.25), subtracts tanh(0.25) and divides by the drive times the slope at the bias: (0.7426 -
// 0.2449) / 1.3278 = 0.3748.
struct CurvePoint
{
    float x;
    double warm;
    double tape;
};

class CurveTable : public testing::TestWithParam<CurvePoint> {};

TEST_P (CurveTable, MatchesPartTwoThreeToFiveDecimals)
{
    const auto c = GetParam();

    // Half a unit in the fifth decimal is exactly the rounding error the table itself may have.
    EXPECT_NEAR (dyn::ColorStage::warmCurve (c.x, drive3), c.warm, 5e-6);
    EXPECT_NEAR (dyn::ColorStage::tapeCurve (c.x, drive3), c.tape, 5e-6);

    // The block forms that `process` runs give the same values.
    float w[5] = { c.x, c.x, c.x, c.x, c.x }, t[5] = { c.x, c.x, c.x, c.x, c.x };
    // Five samples do not fill a whole number of 4- or 8-wide vectors, so a block form built on
    // those also has to get its remainder right.
    dyn::ColorStage::shapeWarm (w, 5, drive3);
    dyn::ColorStage::shapeTape (t, 5, drive3);

    for (int i = 0; i < 5; ++i)
    {
        EXPECT_NEAR (w[i], c.warm, 5e-6);
        EXPECT_NEAR (t[i], c.tape, 5e-6);
    }
}

INSTANTIATE_TEST_SUITE_P (
    ColorStage, CurveTable,
    testing::Values (CurvePoint { 0.1f, 0.09604, 0.09841 },
                     CurvePoint { 0.5f, 0.37482, 0.37733 },
                     CurvePoint { 1.0f, 0.51637, 0.51711 },
                     CurvePoint { 2.0f, 0.56546, 0.60805 },
                     CurvePoint { -0.5f, -0.50607, -0.37733 },
                     CurvePoint { -1.0f, -0.80342, -0.51711 },
                     CurvePoint { -2.0f, -0.92889, -0.60805 },
                     CurvePoint { std::numeric_limits<float>::infinity(), 0.56867, 0.70795 },
                     CurvePoint { 1.0e6f, 0.56867, 0.70795 },
                     CurvePoint { -std::numeric_limits<float>::infinity(), -0.93758, -0.70795 },
                     CurvePoint { -1.0e6f, -0.93758, -0.70795 }),
    [] (const auto& testInfo) { return "point" + std::to_string (testInfo.index); });

TEST (ColorStage, CurvesHaveUnitSlopeAtZeroForAnyDrive)
{
    for (double driveDb : { 0.0, 3.0, 6.0, 12.0, 24.0 })
    {
        const auto g = (float) std::pow (10.0, driveDb / 20.0);
        // Small enough for the curve to be nearly straight, large enough for float rounding not to
        // swamp it. At 24 dB, g is 15.85 and Warm's bend lowers the ratio by about 0.245 * 15.85 *
        // 1e-4 = 0.0004, well inside the 2e-3 allowed.
        const float x = 1.0e-4f;

        EXPECT_NEAR (dyn::ColorStage::warmCurve (x, g) / x, 1.0, 2e-3) << driveDb;
        EXPECT_NEAR (dyn::ColorStage::tapeCurve (x, g) / x, 1.0, 2e-3) << driveDb;
        // Compared exactly: the bias has to cancel completely at zero input, or silence would come
        // out as a constant offset.
        EXPECT_EQ (dyn::ColorStage::warmCurve (0.0f, g), 0.0f);
        EXPECT_EQ (dyn::ColorStage::tapeCurve (0.0f, g), 0.0f);
    }
}

TEST (ColorStage, CurvesStayWithinTheirLimitsAndBlockFormsFollowTheScalarOnes)
{
    std::vector<float> x;

    for (double v = -50.0; v <= 50.0; v += 0.001)
        x.push_back ((float) v);

    // The block forms overwrite their argument, so they work on copies and `x` stays available for
    // the scalar curves.
    auto w = x, t = x;
    dyn::ColorStage::shapeWarm (w.data(), w.size(), drive3);
    dyn::ColorStage::shapeTape (t.data(), t.size(), drive3);

    for (size_t i = 0; i < x.size(); ++i)
    {
        const float sw = dyn::ColorStage::warmCurve (x[i], drive3);
        const float st = dyn::ColorStage::tapeCurve (x[i], drive3);

        // Tape below 1/g, Warm between its two limits.
        ASSERT_LE (std::abs (t[i]), 0.70795f) << x[i];
        // The bounds are the exact limits rounded away from zero in the fifth decimal, which
        // leaves a little room for float rounding at the flat ends.
        ASSERT_GE (w[i], -0.93758f) << x[i];
        ASSERT_LE (w[i], 0.56867f) << x[i];

        // The vectorised tanh and atan are within 2 ulp of the standard ones,
        // which, through the curves' float arithmetic, stays under 3e-7.
        ASSERT_NEAR (w[i], sw, 3e-7) << x[i];
        ASSERT_NEAR (t[i], st, 3e-7) << x[i];
    }
}

//==============================================================================
// The vectorised tanh and atan against the standard functions in float.

std::int64_t ordered (float f)
{
    // Maps a float to an integer so that neighbouring floats differ by one, which turns a
    // subtraction into a distance in ulp. Negative floats have bit patterns that grow with
    // magnitude, so they are mirrored: -0.0f is INT32_MIN and maps to 0, like +0.0f, and the
    // smallest negative denormal maps to -1. The 64-bit result keeps the difference of two such
    // values from overflowing.
    std::int32_t i;
    std::memcpy (&i, &f, sizeof (i));
    return i < 0 ? (std::int64_t) INT32_MIN - i : i;
}

template <typename Vec, typename Std>
void sweepAgainstStd (Vec&& vec, Std&& stdFn, const char* what)
{
    // Every 61st bit pattern of the 2^32 floats: both signs, denormals, the
    // saturated tails, the infinities and NaNs.
    constexpr std::uint64_t stride = 61;
    // Working in chunks of 16384 values keeps the memory small although about 70 million are
    // tested.
    constexpr size_t chunk = 1 << 14;
    std::vector<float> in (chunk), out (chunk);
    std::int64_t worst = 0;
    std::uint64_t count = 0;

    // The counter is 64 bits wide because the end value 2^32 does not fit in 32; a 32-bit counter
    // would wrap round and never reach it. The stride is odd, so the low mantissa bits vary from
    // step to step.
    for (std::uint64_t u = 0; u < (1ull << 32);)
    {
        size_t n = 0;

        for (; n < chunk && u < (1ull << 32); ++n, u += stride)
        {
            const auto bits = (std::uint32_t) u;
            std::memcpy (&in[n], &bits, sizeof (float));
        }

        vec (in.data(), out.data(), n);

        for (size_t i = 0; i < n; ++i)
        {
            const float expected = stdFn (in[i]);

            // A NaN has no place in the ulp ordering, so it is only required that both sides agree
            // on it, and it is left out of `count`.
            if (std::isnan (expected) || std::isnan (out[i]))
            {
                ASSERT_EQ (std::isnan (expected), std::isnan (out[i])) << what << " " << in[i];
                continue;
            }

            const auto d = std::abs (ordered (out[i]) - ordered (expected));
            ASSERT_LE (d, 2) << what << " of " << std::hexfloat << in[i] << ": " << out[i] << " vs " << expected;
            worst = std::max (worst, d);
            ++count;
        }
    }

    // Guards against a sweep that compared almost nothing. 2^32 / 61 is about 70.41 million
    // patterns, of which some 0.28 million are NaN, leaving about 70.13 million.
    EXPECT_GT (count, 70000000u);
    std::printf ("[ ulp      ] %s: %llu values, largest difference from std %lld ulp\n", what,
                 (unsigned long long) count, (long long) worst);
}

TEST (VecMath, TanhWithinTwoUlpOfStdTanhOverTheWholeFloatRange)
{
    sweepAgainstStd (dyn::vec::tanhArray, [] (float v) { return std::tanh (v); }, "tanh");
}

TEST (VecMath, AtanWithinTwoUlpOfStdAtanOverTheWholeFloatRange)
{
    sweepAgainstStd (dyn::vec::atanArray, [] (float v) { return std::atan (v); }, "atan");
}

TEST (VecMath, SpecialValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float denormal = std::numeric_limits<float>::denorm_min() * 5.0f;
    float in[8] = { 0.0f, -0.0f, inf, -inf, nan, denormal, 9.5f, -1.0e30f };
    float t[8], a[8];
    dyn::vec::tanhArray (in, t, 8);
    dyn::vec::atanArray (in, a, 8);

    EXPECT_EQ (t[0], 0.0f);
    // -0.0f compares equal to 0.0f, so only the sign bit shows whether the zero kept its sign.
    EXPECT_TRUE (std::signbit (t[1]));
    EXPECT_EQ (t[2], 1.0f);
    EXPECT_EQ (t[3], -1.0f);
    EXPECT_TRUE (std::isnan (t[4]));
    // For so small an argument the correctly rounded result is the argument itself. An exact match
    // also shows that the denormal was not flushed to zero.
    EXPECT_EQ (t[5], denormal);
    // 1 - tanh(9.5) is about 1.1e-8, less than half the float spacing just below 1, so the nearest
    // float is exactly 1.
    EXPECT_EQ (t[6], 1.0f);
    EXPECT_EQ (t[7], -1.0f);

    EXPECT_EQ (a[0], 0.0f);
    EXPECT_TRUE (std::signbit (a[1]));
    EXPECT_EQ (a[2], std::atan (inf));
    EXPECT_EQ (a[3], std::atan (-inf));
    EXPECT_TRUE (std::isnan (a[4]));
    EXPECT_EQ (a[5], denormal);
    EXPECT_EQ (a[7], std::atan (-1.0e30f));
}

//==============================================================================
// The curve kernels of every kernel set against the curves in double, taken
// from the same float argument (the drive and the bias round as in the
// scalar curves). The approximations are within 1 ulp of tanh and atan, and
// the curves' float operations round twice more: under 2e-7 in all.

constexpr double curveTolerance = 2e-7;

// Everything up to the argument of tanh stays in float on purpose. The reference then sees the
// same rounded argument as the kernel, and the tolerance has to cover only the approximation and
// the later roundings.
double warmInDouble (float x, float g)
{
    const float t = std::tanh (0.25f);
    const float norm = g * (1.0f - t * t);
    const float driven = x * g;
    return (std::tanh ((double) (driven + 0.25f)) - (double) t) / (double) norm;
}

double tapeInDouble (float x, float g)
{
    // The product may overflow to infinity, as with x = 3.0e38 and g = 16. atan is then still
    // pi/2, so the expected value is the limit 1/g = 0.0625.
    const float driven = x * g;
    return std::atan ((double) (driven * 1.5707964f)) * (double) 0.63661975f / (double) g;
}

// Overwrites `x` with the shaped samples. The Warm kernel does not derive its constants: the
// caller supplies tanh of the bias and the normalising divisor, and they must match those in
// `warmInDouble`.
void runCurve (const dyn::VectorKernels& k, int mode, float* x, int n, float g)
{
    if (mode == tape)
    {
        k.tapeCurve (x, n, g);
        return;
    }

    const float t = std::tanh (0.25f);
    k.warmCurve (x, n, g, t, g * (1.0f - t * t));
}

/** Checks out[i] against the curve of in[i]; NaN in gives NaN out. */
void expectCurve (int mode, const float* in, const float* out, size_t n, float g)
{
    for (size_t i = 0; i < n; ++i)
    {
        // The assertions here return from this helper only, so after a failure the calling test
        // still goes on to its next kernel or length.
        if (std::isnan (in[i]))
        {
            ASSERT_TRUE (std::isnan (out[i])) << "at " << i;
            continue;
        }

        const double expected = mode == tape ? tapeInDouble (in[i], g) : warmInDouble (in[i], g);
        ASSERT_NEAR (out[i], expected, curveTolerance) << "curve " << mode << " of " << std::hexfloat << in[i] << " at " << i;
    }
}

class CurveKernels : public testing::TestWithParam<int> {};

TEST_P (CurveKernels, FollowTheCurveOverEveryLengthAndAtTheExtremes)
{
    const int mode = GetParam();
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = { std::numeric_limits<float>::quiet_NaN(), inf, -inf, 3.0e38f, -3.0e38f, -0.0f,
                               std::numeric_limits<float>::denorm_min(), 9.0f, -9.0f };

    for (const auto* k : kernelSets())
    {
        for (float g : { 1.0f, drive3, 16.0f })
        {
            for (int n : kernelLengths())
            {
                SCOPED_TRACE (testing::Message() << k->name << ", drive " << g << ", n " << n);
                std::vector<float> in ((size_t) n);
                Noise noise ((std::uint64_t) n + 1);

                for (int i = 0; i < n; ++i)
                    in[(size_t) i] = 4.0f * noise.next();

                // Scatters the special values from the end backwards in steps of seven, wrapping
                // round, so that they land in different vector positions and in the remainder.
                // With n = 16 the first four go to 15, 8, 1 and 10. The bound on `j` also keeps an
                // empty vector away from the modulo by zero.
                for (size_t j = 0; j < std::size (specials) && j < in.size(); ++j)
                    in[(in.size() - 1 - j * 7 % in.size())] = specials[j];

                auto out = in;
                runCurve (*k, mode, out.data(), n, g);
                expectCurve (mode, in.data(), out.data(), in.size(), g);
            }
        }
    }
}

TEST_P (CurveKernels, FollowTheCurveOverTheWholeFloatRange)
{
    // Every 509th bit pattern of the 2^32 floats: both signs, denormals, the
    // saturated tails, the infinities and NaNs.
    const int mode = GetParam();
    constexpr std::uint64_t stride = 509;
    std::vector<float> in, out;

    for (std::uint64_t u = 0; u < (1ull << 32); u += stride)
    {
        const auto bits = (std::uint32_t) u;
        float f;
        std::memcpy (&f, &bits, sizeof (f));
        in.push_back (f);
    }

    for (const auto* k : kernelSets())
    {
        SCOPED_TRACE (k->name);
        out = in;
        runCurve (*k, mode, out.data(), (int) out.size(), drive3);
        expectCurve (mode, in.data(), out.data(), in.size(), drive3);
    }
}

TEST_P (CurveKernels, ASamplesValueDoesNotDependOnItsNeighbours)
{
    // A vector whose samples all lie on one side of a curve's switch-over
    // computes that side's form alone; samples around the switch-over, mixed
    // at random, must come out as they do among neighbours of their own side.
    const int mode = GetParam();
    // The input at which the driven argument reaches the switch-over: pi/2 * g * x = 1 for Tape,
    // so x is about 0.451, and g * x + 0.25 = 0.9 for Warm, so x is about 0.460.
    const float switchOver = mode == tape ? 1.0f / (drive3 * 1.5707964f) : (0.9f - 0.25f) / drive3;
    Noise noise (7);
    std::vector<float> in (1001);

    for (auto& x : in)
        x = switchOver * (1.0f + 0.05f * noise.next()) * (noise.next() < 0.0f ? -1.0f : 1.0f);

    for (const auto* k : kernelSets())
    {
        SCOPED_TRACE (k->name);
        auto mixed = in;
        runCurve (*k, mode, mixed.data(), (int) mixed.size(), drive3);

        for (size_t i = 0; i < in.size(); ++i)
        {
            // Sixteen copies of one sample all lie on the same side of the switch-over, which
            // gives the value computed without mixed neighbours.
            float alike[16];
            std::fill (std::begin (alike), std::end (alike), in[i]);
            runCurve (*k, mode, alike, 16, drive3);
            // Exact equality, not a tolerance: a sample that changed in its last bit with its
            // neighbours would make the output depend on how the signal is cut into blocks.
            ASSERT_EQ (mixed[i], alike[0]) << std::hexfloat << in[i] << " at " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (ColorStage, CurveKernels, testing::Values (warm, tape),
                          [] (const auto& testInfo) { return testInfo.param == warm ? "Warm" : "Tape"; });

//==============================================================================

TEST (ColorStage, CleanIsTheInputDelayedByTheOversamplerLatencyBitForBit)
{
    dyn::ColorStage stage;
    stage.prepare (48000.0, 512);
    const int latency = stage.oversampler.latency;
    // With a latency of zero, the comparison below would be satisfied by a stage that never
    // touched its input.
    ASSERT_GT (latency, 0);

    const Stereo in = noiseSignal (20000, 1.5f, 11);
    Stereo out = in;
    int block = 1;

    // Blocks of changing size, up to maxBlock.
    for (size_t pos = 0; pos < out.size();)
    {
        const int len = (int) std::min ((size_t) block, out.size() - pos);
        float* ptrs[2] = { out.ch[0].data() + pos, out.ch[1].data() + pos };
        stage.process (ptrs, 2, len, clean, 3.0f);
        pos += (size_t) len;
        // Runs through 1, 4, 13, 40, 121, 364, 69 and so on. The remainder is at most 511, so the
        // length stays between 1 and the prepared 512.
        block = block * 3 % 512 + 1;
    }

    for (int ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ (out.ch[(size_t) ch][i], i < (size_t) latency ? 0.0f : in.ch[(size_t) ch][i - (size_t) latency])
                << "channel " << ch << " sample " << i;
}

/** The complex amplitude of the component at `freq` over samples [from, to),
    a whole number of periods. */
std::complex<double> component (const std::vector<float>& x, size_t from, size_t to, double rate, double freq)
{
    std::complex<double> sum;

    for (size_t i = from; i < to; ++i)
        sum += (double) x[i] * std::polar (1.0, -2.0 * pi * freq * (double) i / rate);

    // A real tone of amplitude A splits into two halves at plus and minus `freq`. The sum picks up
    // one of them, hence the factor 2. The other cancels only over whole periods, which is why the
    // range has to hold a whole number of them.
    return sum * (2.0 / (double) (to - from));
}

/** Response of a second-order Butterworth high-pass at 10 Hz (the cookbook
    design of the colour stage, written out again here) at `freq`. */
std::complex<double> highPass10Hz (double rate, double freq)
{
    const double w0 = 2.0 * pi * 10.0 / rate;
    // This is sin(w0) / (2Q) with the Butterworth Q of 1/sqrt(2).
    const double alpha = std::sin (w0) / std::sqrt (2.0);
    const double c = std::cos (w0);
    const auto z1 = std::polar (1.0, -2.0 * pi * freq / rate);
    const auto z2 = z1 * z1;
    return ((1.0 + c) / 2.0 - (1.0 + c) * z1 + (1.0 + c) / 2.0 * z2) / ((1.0 + alpha) - 2.0 * c * z1 + (1.0 - alpha) * z2);
}

TEST (ColorStage, AllModesHaveTheSameDelayAndPassSmallSignalsAtUnityGain)
{
    const double rate = 48000.0;
    const double amplitude = 1.0e-3; // where the curves are linear

    // How far the shaped path may lead or lag Clean, in samples: JUCE's
    // integer-latency compensation (a Thiran fractional delay after the
    // down-sampler) is exact only towards DC. One whole sample would be 1.0.
    const std::array<std::pair<double, double>, 3> tonesAndTolerances { { { 1000.0, 0.01 }, { 3000.0, 0.03 }, { 9000.0, 0.2 } } };

    for (const auto& [freq, tolerance] : tonesAndTolerances)
    {
        const Stereo in = sineSignal (24000, rate, freq, amplitude);
        std::array<Stereo, 3> out { in, in, in };

        for (int mode : { clean, warm, tape })
        {
            // A new stage for each mode, so that no filter memory from one measurement leaks into
            // the next.
            dyn::ColorStage stage;
            stage.prepare (rate, 512);
            runColour (stage, out[(size_t) mode], 2, 512, mode);
        }

        for (int ch = 0; ch < 2; ++ch)
        {
            // The last 12000 samples: whole periods of each tone.
            const auto dry = component (out[clean].ch[(size_t) ch], 12000, 24000, rate, freq);
            EXPECT_NEAR (std::abs (dry), amplitude, 1e-6 * amplitude);
            double delays[3] {};

            for (int mode : { warm, tape })
            {
                SCOPED_TRACE (testing::Message() << freq << " Hz, mode " << mode << ", channel " << ch);
                // Both spectra are taken over the same samples, so the common latency cancels in
                // the ratio and only the difference in delay remains. The first 12000 samples are
                // skipped to let the filters settle.
                auto wet = component (out[(size_t) mode].ch[(size_t) ch], 12000, 24000, rate, freq);

                // The high-pass leads by about 0.014 radians at 1 kHz, which is 0.11 samples at 48
                // kHz. Left in, it would exceed the 0.01 allowed there.
                if (mode == warm) // take out the DC blocker's own response
                    wet /= highPass10Hz (rate, freq);

                // Unity gain within 0.01 dB.
                EXPECT_NEAR (dB (std::abs (wet) / std::abs (dry)), 0.0, 0.01);

                // The same delay as Clean, up to the compensation's fraction.
                delays[mode] = std::arg (dry / wet) / (2.0 * pi * freq / rate);
                // Positive means later than Clean. The phase is unambiguous up to half a period,
                // 2.67 samples at 9 kHz, so an error of one whole sample would be seen as such.
                EXPECT_NEAR (delays[mode], 0.0, tolerance);
            }

            // Warm and Tape share the oversampler path exactly.
            EXPECT_NEAR (delays[warm], delays[tape], 0.002) << freq << " Hz";
        }
    }
}

TEST (ColorStage, WarmSettlesToZeroMeanAndTapeHasNoOffset)
{
    const double rate = 48000.0;
    const double amplitude = 0.8;
    const Stereo in = sineSignal ((size_t) (2.0 * rate), rate, 100.0, amplitude);

    // The Warm curve alone gives a symmetric signal a negative mean.
    double shapedMean = 0.0;

    for (size_t i = 0; i < 48000; ++i)
        shapedMean += dyn::ColorStage::warmCurve (in.ch[0][i], drive3);

    shapedMean /= 48000.0;
    // Confirms that the curve really produces an offset at this level; otherwise the small mean
    // required below would prove nothing about the DC blocker.
    EXPECT_LT (shapedMean, -0.02);

    for (int mode : { warm, tape })
    {
        Stereo out = in;
        dyn::ColorStage stage;
        stage.prepare (rate, 480);
        runColour (stage, out, 2, 480, mode);

        for (int ch = 0; ch < 2; ++ch)
        {
            double mean = 0.0;

            for (size_t i = 48000; i < 96000; ++i) // the last second: 100 whole periods
                mean += out.ch[(size_t) ch][i];

            mean /= 48000.0;
            EXPECT_LT (std::abs (mean), 1.0e-4) << "mode " << mode << " channel " << ch;
        }
    }
}

TEST (ColorStage, ZeroSampleBlocksChangeNothing)
{
    for (int mode : { clean, warm, tape })
    {
        const Stereo in = noiseSignal (6000, 0.9f, 5);
        Stereo plain = in, interrupted = in;

        dyn::ColorStage a, b;
        a.prepare (44100.0, 300);
        b.prepare (44100.0, 300);
        runColour (a, plain, 2, 300, mode);

        inBlocks (interrupted, 2, 300, [&] (float* const* ptrs, int n, int len)
        {
            b.process (ptrs, n, len, mode, 3.0f);
            // Distinct non-zero values behind valid pointers, so that a write of even one sample
            // by the empty call is noticed.
            float sentinel[2] = { 7.0f, -7.0f };
            float* sp[2] = { &sentinel[0], &sentinel[1] };
            b.process (sp, 2, 0, mode, 3.0f);
            EXPECT_EQ (sentinel[0], 7.0f);
            EXPECT_EQ (sentinel[1], -7.0f);
        });

        // Bit-for-bit equality shows that the empty calls between the blocks left the stage's
        // history alone as well.
        EXPECT_TRUE (plain.ch == interrupted.ch) << mode;
    }
}

TEST (ColorStage, MonoCallMatchesChannelZeroOfAStereoCall)
{
    for (int mode : { clean, warm, tape })
    {
        const Stereo in = noiseSignal (6000, 0.9f, 9);
        Stereo mono = in, stereo = in;

        dyn::ColorStage a, b;
        a.prepare (48000.0, 256);
        b.prepare (48000.0, 256);
        runColour (a, mono, 1, 256, mode);
        runColour (b, stereo, 2, 256, mode);

        EXPECT_TRUE (mono.ch[0] == stereo.ch[0]) << mode;
        // A one-channel call must leave the second buffer as it was.
        EXPECT_TRUE (mono.ch[1] == in.ch[1]) << mode;
    }
}

// "Clean" leaves the shaped path idle; a switch away from it must sound as it
// did when the path ran all along (with Warm's curve, in every mode but Tape).
struct SwitchCase
{
    const char* name;
    std::vector<std::pair<int, double>> modesAndSeconds; // the stage under test
    std::vector<std::pair<int, double>> alongside;       // one that never idles
    double lastSeconds;                                  // compared at the end
    float tolerance;
    double rate = 48000.0;
};

class ColourSwitch : public testing::TestWithParam<SwitchCase>
{
};

TEST_P (ColourSwitch, SoundsAsIfTheShapedPathHadRunAllAlong)
{
    const auto& c = GetParam();
    const double rate = c.rate;
    double total = 0.0;
    for (const auto& [mode, seconds] : c.modesAndSeconds)
        total += seconds;

    // Loud bass under noise: the Warm curve's offset, and so the DC blocker's
    // memory, is large.
    const auto length = (size_t) std::lround (total * rate);
    Stereo input = sineSignal (length, rate, 45.0, 0.6);
    const Stereo noise = noiseSignal (length, 0.3f, 5);
    for (size_t ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < length; ++i)
            input.ch[ch][i] += noise.ch[ch][i];

    const auto run = [&] (const std::vector<std::pair<int, double>>& plan, int block)
    {
        dyn::ColorStage stage;
        stage.prepare (rate, 256);
        Stereo s = input;
        size_t pos = 0;

        for (const auto& [mode, seconds] : plan)
        {
            // Each plan entry ends on its own sample position, so a block never spans a change of
            // mode; the last block before a switch is simply shorter. The minimum keeps rounded
            // durations from running past the buffer.
            const auto end = std::min (length, pos + (size_t) std::lround (seconds * rate));
            while (pos < end)
            {
                const auto n = std::min ((size_t) block, end - pos);
                float* ptrs[] { s.ch[0].data() + pos, s.ch[1].data() + pos };
                stage.process (ptrs, 2, (int) n, mode, 3.0f);
                pos += n;
            }
        }
        return s;
    };

    // One size is the prepared maximum and the other an odd length, which puts the switch at a
    // different place relative to the blocks.
    for (int block : { 256, 77 })
    {
        const auto ours = run (c.modesAndSeconds, block), theirs = run (c.alongside, block);
        const auto from = length - (size_t) std::lround (c.lastSeconds * rate);
        float worst = 0.0f;

        for (size_t ch = 0; ch < 2; ++ch)
            for (size_t i = from; i < length; ++i)
                worst = std::max (worst, std::abs (ours.ch[ch][i] - theirs.ch[ch][i]));

        EXPECT_LE (worst, c.tolerance) << "blocks of " << block;
    }
}

// Tolerances are absolute sample differences. The 192 kHz case allows 2.0e-4, which is the -74 dB
// named beside it, and the others 1.0e-6.
INSTANTIATE_TEST_SUITE_P (
    ColorStage, ColourSwitch,
    testing::Values (
        SwitchCase { "clean_then_warm", { { clean, 1.0 }, { warm, 0.5 } }, { { warm, 1.0 }, { warm, 0.5 } }, 0.5, 1.0e-6f },
        SwitchCase { "clean_then_tape", { { clean, 1.0 }, { tape, 0.5 } }, { { warm, 1.0 }, { tape, 0.5 } }, 0.5, 1.0e-6f },
        SwitchCase { "warm_clean_warm", { { warm, 0.5 }, { clean, 0.03 }, { warm, 0.5 } }, { { warm, 1.03 } }, 0.5, 1.0e-6f },
        // Above 96 kHz the kept input is shorter than 0.3 s (0.15 s here):
        // the DC blocker then starts within -74 dB of where it would be.
        SwitchCase { "clean_then_warm_at_192k", { { clean, 1.0 }, { warm, 0.5 } }, { { warm, 1.0 }, { warm, 0.5 } }, 0.5, 2.0e-4f, 192000.0 },
        SwitchCase { "tape_clean_tape", { { tape, 0.5 }, { clean, 0.3 }, { tape, 0.5 } }, { { tape, 0.5 }, { warm, 0.3 }, { tape, 0.5 } }, 0.5, 1.0e-6f },
        // Within the kept input of the reset, the catch-up starts where the stage did.
        SwitchCase { "clean_after_a_reset_then_warm", { { clean, 0.05 }, { warm, 0.3 } }, { { warm, 0.35 } }, 0.3, 1.0e-6f }),
    [] (const auto& switchInfo) { return std::string (switchInfo.param.name); });

TEST (ColorStage, ProcessAllocatesNothing)
{
    if (! ScopedAllocationCounter::available)
        GTEST_SKIP() << "allocations are not counted in this build";

    dyn::ColorStage stage;
    stage.prepare (96000.0, 512);
    Stereo s = noiseSignal (4096, 1.0f, 3);

    // Counting starts only now, since `prepare` and building the test signal are allowed to
    // allocate.
    ScopedAllocationCounter counter;

    for (int mode : { clean, warm, tape })
    {
        runColour (stage, s, 2, 512, mode);
        runColour (stage, s, 1, 77, mode);
    }

    // With zero samples the channel pointers may even be null, as nothing should be read through
    // them.
    float* none[2] = { nullptr, nullptr };
    stage.process (none, 2, 0, warm, 3.0f);
    EXPECT_EQ (counter.count(), 0);
}

TEST (ColorStage, PrepareClearsAllHistory)
{
    dyn::ColorStage stage;
    stage.prepare (48000.0, 256);
    Stereo first = noiseSignal (3000, 0.9f, 21);
    const Stereo input = first;
    runColour (stage, first, 2, 256, warm);

    // Unrelated noise fills the stage's memory, so that anything the second `prepare` failed to
    // clear would alter the repeated run.
    Stereo noise = noiseSignal (3000, 0.5f, 99);
    runColour (stage, noise, 2, 256, warm);

    stage.prepare (48000.0, 256);
    Stereo again = input;
    runColour (stage, again, 2, 256, warm);

    // The second `prepare` uses the same rate and block size, so a fully cleared stage has to
    // repeat the first output exactly.
    EXPECT_TRUE (first.ch == again.ch);
}

} // namespace
