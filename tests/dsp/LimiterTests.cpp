#include "dsp/Biquad.h"
#include "dsp/Limiter.h"
#include "dsp/SlidingMax.h"
#include "dsp/StereoBiquad.h"

#include "AllocationCounter.h"
#include "DspTestSignals.h"
#include "KernelSets.h"
#include "TruePeakMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace dyn
{
/** Read-only view of the limiter's private state, for the timing tests: the
    envelope, and its window of the last L+1 values (oldest first), described
    as a deque of falling maxima would hold it: its maximum, when that maximum
    last occurred, and how many values are larger than every later one. */
struct LimiterTestAccess
{
    static double envDb (const Limiter& l) { return l.envDb; }
    static int64_t sampleCount (const Limiter& l) { return l.samplesDone; }
    static float peak (const Limiter& l, int i) { return l.peaks[(size_t) i]; }
    static double detectorGain (const Limiter& l) { return l.detectorGain; }
    static int detectorWait (const Limiter& l) { return l.detectorWait; }

    static double windowMax (const Limiter& l)
    {
        const auto w = window (l);
        return *std::max_element (w.begin(), w.end());
    }

    static int64_t headTime (const Limiter& l)
    {
        const auto w = window (l);
        const auto latest = std::max_element (w.rbegin(), w.rend());
        return l.samplesDone - 1 - (int64_t) (latest - w.rbegin());
    }

    static int dequeSize (const Limiter& l)
    {
        const auto w = window (l);
        int size = 0;
        double later = -1.0; // below every envelope value, which is never negative

        for (auto v = w.rbegin(); v != w.rend(); ++v)
        {
            if (*v > later)
            {
                ++size;
                later = *v;
            }
        }

        return size;
    }

private:
    /** The values since prepare among the last L+1, oldest first. */
    static std::vector<double> window (const Limiter& l)
    {
        const auto count = (size_t) std::min<int64_t> (l.samplesDone, l.lookahead + 1);
        return { l.envelopes.begin() + (l.lookahead + 1 - (std::ptrdiff_t) count), l.envelopes.begin() + l.lookahead + 1 };
    }
};
} // namespace dyn

namespace
{
using dyn::LimiterTestAccess;
using namespace ktrtest;

dyn::LimParams params (float inputDb, float ceilingDb, float releaseMs)
{
    dyn::LimParams p;
    p.inputDb = inputDb;
    p.ceilingDb = ceilingDb;
    p.releaseMs = releaseMs;
    return p;
}

void runLimiter (dyn::Limiter& lim, Stereo& s, int channels, int block, const dyn::LimParams& p)
{
    inBlocks (s, channels, block, [&] (float* const* ptrs, int n, int len) { lim.process (ptrs, n, len, p); });
}

/** Processes one stereo sample of value v in each channel; returns lastGrDb. */
float stepOne (dyn::Limiter& lim, float v, const dyn::LimParams& p)
{
    float a = v, b = v;
    float* ptrs[2] = { &a, &b };
    lim.process (ptrs, 2, 1, p);
    return lim.lastGrDb;
}

//==============================================================================
// The reference meter of the ceiling tests (TruePeakTests.cpp).

TEST (TruePeakMeter, ReadsSinesBetweenSamplesWithinAHundredthOfADb)
{
    const TruePeakMeter meter;

    for (double f : { 0.01, 0.1, 0.25, 0.3333, 0.4375, 0.44, 0.45, 0.46 })
    {
        for (double phase : { 0.0, 0.3, 1.1 })
        {
            std::vector<float> x (4096);

            for (size_t i = 0; i < x.size(); ++i)
                x[i] = (float) (0.5 * std::sin (2.0 * pi * f * (double) i + phase));

            // The tone starts abruptly; its first samples are not measured.
            EXPECT_NEAR (dB (meter.truePeak (x.data(), x.size(), 256) / 0.5), 0.0, 0.005) << "f " << f << " phase " << phase;
        }
    }
}

/** The guard band's output for x, computed in double from the filter's taps:
    the band-limited signal, `latency` samples late. */
std::vector<double> bandLimited (const dyn::GuardBandFilter& f, const std::vector<float>& x)
{
    std::vector<double> y (x.size(), 0.0);

    for (size_t i = 0; i < x.size(); ++i)
        for (size_t k = 0; k < f.taps.size() && k <= i; ++k)
            y[i] += f.taps[k] * (double) x[i - k];

    return y;
}

//==============================================================================
// The guard band on its own: whatever the blocks (odd ones too, which change
// the parity that the complementary form splits its narrow band by), its
// output is the input through `taps`, in both of its forms.

struct GuardBandCase
{
    double rate;
    std::vector<int> blocks; // taken in turn
};

void PrintTo (const GuardBandCase& c, std::ostream* os) { *os << c.rate << " Hz"; }

class GuardBandBlocks : public testing::TestWithParam<GuardBandCase> {};

TEST_P (GuardBandBlocks, OutputIsTheInputThroughItsTapsWhateverTheBlocks)
{
    const auto& c = GetParam();
    dyn::GuardBandFilter f;
    f.prepare (c.rate, 512);
    ASSERT_EQ (f.taps.size(), (size_t) (2 * f.latency + 1));

    Noise noise (7);
    Stereo in (6000);

    for (size_t i = 0; i < in.size(); ++i)
        for (auto& line : in.ch)
            line[i] = 0.5f * noise.next();

    for (int pass = 0; pass < 2; ++pass) // the second after a reset, which starts from silence again
    {
        Stereo out = in;

        for (size_t pos = 0, b = 0; pos < out.size(); ++b)
        {
            const int len = (int) std::min ((size_t) c.blocks[b % c.blocks.size()], out.size() - pos);
            float* ptrs[] { out.ch[0].data() + pos, out.ch[1].data() + pos };
            f.process (ptrs, 2, len);
            pos += (size_t) len;
        }

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto expected = bandLimited (f, in.ch[(size_t) ch]);

            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR (out.ch[(size_t) ch][i], expected[i], 2e-6) << "pass " << pass << ", channel " << ch << ", sample " << i;
        }

        f.reset();
    }
}

INSTANTIATE_TEST_SUITE_P (Limiter, GuardBandBlocks,
                          testing::Values (GuardBandCase { 44100.0, { 512, 1, 7, 64, 333, 2 } },
                                           GuardBandCase { 44100.0, { 3 } },
                                           GuardBandCase { 32000.0, { 1, 512, 5 } },
                                           GuardBandCase { 48000.0, { 512, 1, 7, 64, 333, 2 } },
                                           GuardBandCase { 96000.0, { 17, 256 } }),
                          [] (const auto& testInfo)
                          {
                              return std::to_string ((int) testInfo.param.rate) + "Hz_" + std::to_string (testInfo.index);
                          });

//==============================================================================
// Transparency: under the ceiling the output is the band-limited input times
// the input gain, `latency` samples after the input.

struct TransparencyCase
{
    double rate;
    float inputDb;
    float ceilingDb;
    int channels;
};

class Transparency : public testing::TestWithParam<TransparencyCase> {};

TEST_P (Transparency, OutputIsGainedInputDelayedByD)
{
    const auto c = GetParam();
    dyn::Limiter lim;
    lim.prepare (c.rate, 256);
    const int D = lim.latency - lim.guardBand.latency; // after the guard band's own delay

    // Two tones whose 4x peaks stay more than 2 dB under the ceiling after the gain.
    const double gain = std::pow (10.0, (double) c.inputDb / 20.0);
    const double amplitude = std::pow (10.0, ((double) c.ceilingDb - 2.5) / 20.0) / gain / 2.0;
    const auto n = (size_t) (0.25 * c.rate);
    Stereo in (n);

    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / c.rate;
        in.ch[0][i] = (float) (amplitude * (std::sin (2.0 * pi * 1000.0 * t) + std::sin (2.0 * pi * 5123.0 * t + 0.4)));
        in.ch[1][i] = (float) (amplitude * (std::sin (2.0 * pi * 440.0 * t + 1.0) + std::sin (2.0 * pi * 7001.0 * t)));
    }

    Stereo out = in;
    const auto p = params (c.inputDb, c.ceilingDb, 100.0f);

    inBlocks (out, c.channels, 256, [&] (float* const* ptrs, int chans, int len)
    {
        lim.process (ptrs, chans, len, p);
        EXPECT_EQ (lim.lastGrDb, 0.0f);
    });

    for (int ch = 0; ch < c.channels; ++ch)
    {
        const auto limited = bandLimited (lim.guardBand, in.ch[(size_t) ch]);

        for (size_t i = 0; i < n; ++i)
        {
            const double expected = i < (size_t) D ? 0.0 : limited[i - (size_t) D] * gain;
            ASSERT_LE (std::abs ((double) out.ch[(size_t) ch][i] - expected), 1e-6 * 2.0 * amplitude * gain)
                << "channel " << ch << " sample " << i;
        }
    }

    if (c.channels == 1) // a mono call leaves the second channel alone
    {
        EXPECT_TRUE (out.ch[1] == in.ch[1]);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Limiter, Transparency,
    testing::Values (TransparencyCase { 44100.0, 0.0f, -1.0f, 2 },
                     TransparencyCase { 48000.0, 6.0f, -0.1f, 2 },
                     TransparencyCase { 48000.0, 12.0f, -6.0f, 1 },
                     TransparencyCase { 96000.0, 24.0f, -1.0f, 2 }),
    [] (const auto& testInfo)
    {
        return std::to_string ((int) testInfo.param.rate) + "Hz_in" + std::to_string ((int) testInfo.param.inputDb) + "dB_"
             + std::to_string (testInfo.param.channels) + "ch";
    });

TEST (Limiter, MonoCallMatchesStereoCallWithASilentSecondChannel)
{
    Stereo loud (24000);
    Noise noise (7);

    for (auto& v : loud.ch[0])
        v = noise.next();

    Stereo mono = loud, stereo = loud;
    const auto p = params (12.0f, -1.0f, 50.0f);

    dyn::Limiter a, b;
    a.prepare (48000.0, 512);
    b.prepare (48000.0, 512);
    runLimiter (a, mono, 1, 512, p);
    runLimiter (b, stereo, 2, 512, p);

    EXPECT_TRUE (mono.ch[0] == stereo.ch[0]);
    EXPECT_EQ (a.lastGrDb, b.lastGrDb);
    EXPECT_LT (a.lastGrDb, -1.0f);
}

//==============================================================================
// Timing.

struct LookaheadCase
{
    double rate;
    int lookahead;
};

class Lookahead : public testing::TestWithParam<LookaheadCase> {};

TEST_P (Lookahead, LookaheadAndDelay)
{
    const auto c = GetParam();
    dyn::Limiter lim;
    lim.prepare (c.rate, 64);

    EXPECT_EQ (lim.lookahead, c.lookahead);
    EXPECT_GT (lim.oversampler.latency, 0);
    EXPECT_GE (lim.latency, lim.lookahead + lim.oversampler.latency);

    // A small impulse comes out as the guard band's impulse response, centred
    // exactly `latency` samples later: the lookahead and the detector's
    // latency, and the part of the guard band's delay beyond the detector's wait.
    const int D = lim.latency;
    const int K = lim.guardBand.latency;
    Stereo s ((size_t) (D + K + 300));
    s.ch[0][10] = 0.125f;
    s.ch[1][10] = -0.25f;
    runLimiter (lim, s, 2, 64, params (0.0f, -1.0f, 100.0f));

    for (size_t i = 0; i < s.size(); ++i)
    {
        const int k = (int) i - (D + 10) + K; // the tap that this sample meets
        const double h = k >= 0 && k <= 2 * K ? lim.guardBand.taps[(size_t) k] : 0.0;
        ASSERT_NEAR (s.ch[0][i], 0.125 * h, 1e-7) << i;
        ASSERT_NEAR (s.ch[1][i], -0.25 * h, 1e-7) << i;
    }

    EXPECT_EQ (std::max_element (s.ch[0].begin(), s.ch[0].end()) - s.ch[0].begin(), D + 10);
}

INSTANTIATE_TEST_SUITE_P (Limiter, Lookahead,
                          testing::Values (LookaheadCase { 44100.0, 89 }, LookaheadCase { 48000.0, 96 },
                                           LookaheadCase { 96000.0, 192 }, LookaheadCase { 8000.0, 16 },
                                           LookaheadCase { 100.0, 1 }),
                          [] (const auto& testInfo) { return std::to_string ((int) testInfo.param.rate) + "Hz"; });

/** A steady level and a one-sample drop of the ceiling give an isolated need
    of exactly known size at a known sample. The level is DC (all bass, which
    the limiter holds for its bass hold) or a tone at fs/2 (no bass at all,
    held over the lookahead only). */
enum class Steady { dc, quarterRate };

struct IsolatedNeed
{
    static constexpr float level = 0.25f;
    static constexpr int settle = 2000;

    dyn::Limiter lim;
    dyn::LimParams normal;
    dyn::LimParams low;
    Steady kind;
    int sampleIndex = 0;
    float crest = 0.0f; // the detector's reading on the steady level's crests

    IsolatedNeed (double needDb, float releaseMs, Steady steady) : kind (steady)
    {
        normal = params (0.0f, -1.0f, releaseMs);
        lim.prepare (48000.0, 16);

        for (int i = 0; i < settle; ++i)
        {
            step (normal);

            if (i >= settle - 8) // past the guard band's ringing at the start
                crest = std::max (crest, LimiterTestAccess::peak (lim, 0));
        }

        // The detector's steady peak for the level, and a ceiling that it exceeds by needDb.
        const double peak = crest * LimiterTestAccess::detectorGain (lim);
        low = params (0.0f, (float) (dB (peak) - needDb), releaseMs);
    }

    /** Processes the next sample of the steady signal; returns lastGrDb. */
    float step (const dyn::LimParams& p)
    {
        // A tone at fs/4 whose samples all have the level's magnitude: +, +, -, -.
        const bool negative = kind == Steady::quarterRate && (sampleIndex++ & 2) != 0;
        return stepOne (lim, negative ? -level : level, p);
    }

    /** Processes one sample with the low ceiling and returns the need it caused.
        The quarter-rate tone's crests fall in every other sample: the strike
        waits for the next one. Where the readings wait, `peak (0)` is the one
        the next sample uses; otherwise the one the last sample used. */
    double strike()
    {
        if (kind == Steady::quarterRate)
        {
            if (LimiterTestAccess::detectorWait (lim) > 0)
                while (LimiterTestAccess::peak (lim, 0) != crest)
                    step (normal);
            else
                while (LimiterTestAccess::peak (lim, 0) == crest)
                    step (normal);
        }

        step (low);
        return LimiterTestAccess::envDb (lim);
    }
};

struct HoldCase
{
    Steady steady;
    double holdMs; // 0: the lookahead alone
    const char* name;
};

class HoldAndRelease : public testing::TestWithParam<HoldCase> {};

TEST_P (HoldAndRelease, TwelveDbNeedRampsHoldsAndReleasesAtSixDbPerReleaseTime)
{
    const auto c = GetParam();
    IsolatedNeed s (12.0, 100.0f, c.steady);
    const int L = s.lim.lookahead;
    const int hold = c.holdMs > 0.0 ? (int) std::ceil (c.holdMs * 48.0) : L; // in samples at 48 kHz
    const double step = 6.0 / 4800.0;                                         // 6 dB per 100 ms at 48 kHz

    EXPECT_EQ (s.lim.lastGrDb, 0.0f);
    const double need = s.strike();
    ASSERT_NEAR (need, 12.0, 1e-5);

    std::vector<float> gr { s.lim.lastGrDb }; // gr[k]: k samples after the step
    std::vector<double> env { need };

    for (int k = 1; k <= 9600 + hold + 2 * L + 10; ++k)
    {
        gr.push_back (s.step (s.normal));
        env.push_back (LimiterTestAccess::envDb (s.lim));
    }

    // The envelope itself releases at once, 6 dB per release time: 9600
    // samples from 12 dB back to 0.
    int back = -1;

    for (int k = 0; k < (int) env.size(); ++k)
    {
        if (env[(size_t) k] == 0.0)
        {
            back = k;
            break;
        }

        ASSERT_NEAR (env[(size_t) k], need - k * step, 1e-9) << k;
    }

    EXPECT_NEAR (back, 9600, 1);

    // What reaches the gain is held: the need for `hold` samples after the
    // step, then falling at the same rate. The applied reduction is its
    // average over the last L+1 samples: a ramp linear in dB over L+1 samples
    // to the full reduction, the hold, the release, and 0 again once the
    // average has passed the end of the release.
    const auto heldAt = [&] (int k) { return k < 0 ? 0.0 : std::max (0.0, need - std::max (0, k - hold) * step); };
    int zeroFrom = -1;

    for (int k = 0; k < (int) gr.size(); ++k)
    {
        double sum = 0.0;

        for (int j = k - L; j <= k; ++j)
            sum += heldAt (j);

        ASSERT_NEAR (-gr[(size_t) k], sum / (L + 1), 2e-5) << k;

        if (zeroFrom < 0 && gr[(size_t) k] == 0.0f && k > L)
            zeroFrom = k;
    }

    EXPECT_NEAR (-gr[(size_t) L], need, 2e-5);
    EXPECT_NEAR (zeroFrom, hold + 9600 + L + 1, 2);
    EXPECT_EQ (gr.back(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P (Limiter, HoldAndRelease,
                          testing::Values (HoldCase { Steady::quarterRate, 0.0, "TrebleHeldOverTheLookahead" },
                                           HoldCase { Steady::dc, 20.0, "BassHeldTwentyMs" }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (Limiter, EqualNeedReplacesTheNewestDequeEntry)
{
    IsolatedNeed s (6.0, 10.0f, Steady::dc);
    const int L = s.lim.lookahead;

    const double first = s.strike();

    for (int k = 0; k < 20; ++k)
        s.step (s.normal);

    EXPECT_GE (LimiterTestAccess::dequeSize (s.lim), 2); // the first need and the released values below it
    const int64_t secondTime = LimiterTestAccess::sampleCount (s.lim);
    const double second = s.strike();

    // The same level against the same ceiling: an equal value, which replaces
    // the older one, so the deque holds only the newer entry.
    ASSERT_EQ (first, second);
    EXPECT_EQ (LimiterTestAccess::dequeSize (s.lim), 1);
    EXPECT_EQ (LimiterTestAccess::headTime (s.lim), secondTime);

    // So the held maximum expires L+1 samples after the later peak.
    for (int k = 1; k <= L; ++k)
    {
        s.step (s.normal);
        ASSERT_EQ (LimiterTestAccess::windowMax (s.lim), second) << k;
    }

    s.step (s.normal);
    EXPECT_LT (LimiterTestAccess::windowMax (s.lim), second);

    // A need that stays constant keeps a single entry.
    for (int k = 0; k < 3 * L; ++k)
    {
        s.step (s.low);
        ASSERT_EQ (LimiterTestAccess::dequeSize (s.lim), 1) << k;
    }
}

TEST (Limiter, InputGainStartsAtTargetThenGlidesWithFiveMsTimeConstant)
{
    const double rate = 48000.0;
    const float dc = 0.01f;

    {
        // First block after prepare at +12 dB: the full gain from its first output sample.
        dyn::Limiter lim;
        lim.prepare (rate, 1024);
        const int D = lim.latency + lim.guardBand.latency; // once the guard band has met only the DC
        Stereo s (1024);
        std::fill (s.ch[0].begin(), s.ch[0].end(), dc);
        std::fill (s.ch[1].begin(), s.ch[1].end(), dc);
        runLimiter (lim, s, 2, 1024, params (12.0f, -1.0f, 100.0f));

        const double expected = dc * std::pow (10.0, 12.0 / 20.0);

        for (size_t i = (size_t) D; i < s.size(); ++i)
            ASSERT_NEAR (s.ch[0][i], expected, 1e-6 * expected) << i;
    }

    {
        // 0 dB, then 6 dB: g (k) = g6 + (1 - g6) c^(k+1), c = exp (-1 / (0.005 fs)).
        dyn::Limiter lim;
        lim.prepare (rate, 480);
        Stereo before (4800), after (4800);

        for (auto* s : { &before, &after })
        {
            std::fill (s->ch[0].begin(), s->ch[0].end(), dc);
            std::fill (s->ch[1].begin(), s->ch[1].end(), dc);
        }

        runLimiter (lim, before, 2, 480, params (0.0f, -1.0f, 100.0f));
        EXPECT_NEAR (before.ch[0].back(), dc, 1e-9);
        runLimiter (lim, after, 2, 480, params (6.0f, -1.0f, 100.0f));

        const double g6 = std::pow (10.0, 6.0 / 20.0);
        const double c = std::exp (-1.0 / (0.005 * rate));

        for (size_t k = 0; k < after.size(); ++k)
        {
            const double expected = dc * (g6 + (1.0 - g6) * std::pow (c, (double) k + 1.0));
            ASSERT_NEAR (after.ch[1][k], expected, 1e-6 * expected) << k;
        }

        // One time constant (5 ms = 240 samples) covers 1 - 1/e of the way.
        EXPECT_NEAR ((after.ch[0][239] / dc - 1.0) / (g6 - 1.0), 1.0 - std::exp (-1.0), 1e-4);
    }
}

//==============================================================================

class SlidingMaxWindows : public testing::TestWithParam<int> {};

TEST_P (SlidingMaxWindows, EveryOutputIsTheLargestOfTheLastSpanPlusOneValues)
{
    // Values with runs of equal ones and NaNs, in blocks of changing size
    // (shorter and longer than a window, in place or not), against the
    // plain maximum over each window. A reset forgets everything before it.
    const int span = GetParam();
    const double none = -std::numeric_limits<double>::infinity();
    Noise noise ((std::uint64_t) span + 1);
    std::vector<double> in (5000);

    for (size_t i = 0; i < in.size(); ++i)
        in[i] = i % 97 < 20 ? 0.5 : (double) noise.next();

    in[1234] = in[1235] = std::numeric_limits<double>::quiet_NaN();

    for (const auto* kernels : kernelSets())
    {
        dyn::SlidingMax held;
        held.useKernels (*kernels);
        held.prepare (span);

        for (int pass = 0; pass < 2; ++pass)
        {
            std::vector<double> out (in.size());
            const int blocks[] = { 1, 7, 512, 3, 64, 200, 1 };

            for (size_t pos = 0, b = 0; pos < in.size(); ++b)
            {
                const int len = (int) std::min ((size_t) blocks[b % std::size (blocks)], in.size() - pos);

                if (b % 2 == 0)
                {
                    held.process (in.data() + pos, out.data() + pos, len);
                }
                else
                {
                    std::copy (in.begin() + (std::ptrdiff_t) pos, in.begin() + (std::ptrdiff_t) pos + len, out.begin() + (std::ptrdiff_t) pos);
                    held.process (out.data() + pos, out.data() + pos, len);
                }

                pos += (size_t) len;
            }

            for (size_t i = 0; i < in.size(); ++i)
            {
                double expected = none;

                for (size_t j = i >= (size_t) span ? i - (size_t) span : 0; j <= i; ++j)
                    if (in[j] > expected)
                        expected = in[j];

                ASSERT_EQ (out[i], expected) << kernels->name << ", span " << span << ", pass " << pass << ", at " << i;
            }

            held.reset();
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Limiter, SlidingMaxWindows, testing::Values (0, 1, 2, 7, 96, 960),
                          [] (const auto& testInfo) { return "span" + std::to_string (testInfo.param); });

//==============================================================================

TEST (StereoBiquad, EachChannelFollowsTheTransposedFormOfTheSameSection)
{
    // The bass path's low-pass at 48 kHz: poles close to z = 1, where the
    // two forms' roundings differ most. Different signals in the two lanes
    // show that the channels neither mix nor swap.
    dyn::Biquad left, right;
    left.b0 = 2.6124e-4;
    left.b1 = 5.2248e-4;
    left.b2 = 2.6124e-4;
    left.a1 = -1.9537208;
    left.a2 = 0.9547658;
    right = left;

    dyn::StereoBiquad both;
    both.b0 = left.b0;
    both.b1 = left.b1;
    both.b2 = left.b2;
    both.a1 = left.a1;
    both.a2 = left.a2;

    Noise noise (5);

    for (int i = 0; i < 20000; ++i)
    {
        const double l = noise.next(), r = i % 400 < 200 ? 0.9 : -0.9; // noise, and a square wave
        const auto y = both.process (dyn::StereoBiquad::Pair { l, r });
        const double expectedL = left.process (l), expectedR = right.process (r);
        ASSERT_NEAR (y[0], expectedL, 1e-12) << i;
        ASSERT_NEAR (y[1], expectedR, 1e-12) << i;
    }

    both.reset();
    const auto y = both.process (dyn::StereoBiquad::Pair { 1.0, 0.0 });
    EXPECT_EQ (y[0], left.b0); // an impulse after reset: the first tap alone
    EXPECT_EQ (y[1], 0.0);
}

//==============================================================================

TEST (Limiter, ZeroSampleBlocksChangeNothingAndReportNoReduction)
{
    Stereo loud (9600);
    Noise noise (3);

    for (auto& ch : loud.ch)
        for (auto& v : ch)
            v = noise.next();

    const auto p = params (18.0f, -1.0f, 100.0f);
    Stereo plain = loud, interrupted = loud;

    dyn::Limiter a, b;
    a.prepare (48000.0, 480);
    b.prepare (48000.0, 480);
    runLimiter (a, plain, 2, 480, p);

    inBlocks (interrupted, 2, 480, [&] (float* const* ptrs, int chans, int len)
    {
        b.process (ptrs, chans, len, p);
        EXPECT_LT (b.lastGrDb, 0.0f);

        float sentinel[2] = { 7.0f, -7.0f };
        float* sp[2] = { &sentinel[0], &sentinel[1] };
        b.process (sp, 2, 0, p);
        EXPECT_EQ (b.lastGrDb, 0.0f);
        EXPECT_EQ (sentinel[0], 7.0f);
        EXPECT_EQ (sentinel[1], -7.0f);
    });

    EXPECT_TRUE (plain.ch == interrupted.ch);
}

TEST (Limiter, ProcessAllocatesNothing)
{
    if (! ScopedAllocationCounter::available)
        GTEST_SKIP() << "allocations are not counted in this build";

    {
        ScopedAllocationCounter counter; // the counter itself counts
        std::vector<float> v (100);
        EXPECT_GT (counter.count(), 0);
    }

    dyn::Limiter lim;
    lim.prepare (44100.0, 512);
    Stereo s (4096);
    Noise noise (4);

    for (auto& ch : s.ch)
        for (auto& v : ch)
            v = noise.next();

    ScopedAllocationCounter counter;
    runLimiter (lim, s, 2, 512, params (24.0f, -1.0f, 10.0f));
    runLimiter (lim, s, 1, 100, params (0.0f, -6.0f, 1000.0f));
    float* none[2] = { nullptr, nullptr };
    lim.process (none, 2, 0, params (0.0f, -1.0f, 100.0f));
    EXPECT_EQ (counter.count(), 0);
}

TEST (Limiter, PrepareClearsAllHistory)
{
    Stereo input (6000);
    Noise noise (8);

    for (auto& ch : input.ch)
        for (auto& v : ch)
            v = noise.next();

    dyn::Limiter lim;
    lim.prepare (48000.0, 256);
    Stereo first = input;
    runLimiter (lim, first, 2, 256, params (12.0f, -1.0f, 100.0f));

    Stereo other = input;
    runLimiter (lim, other, 2, 256, params (3.0f, -3.0f, 10.0f));

    lim.prepare (48000.0, 256);
    Stereo again = input;
    runLimiter (lim, again, 2, 256, params (12.0f, -1.0f, 100.0f));

    EXPECT_TRUE (first.ch == again.ch);
}

} // namespace
