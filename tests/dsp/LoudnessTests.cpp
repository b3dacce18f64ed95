// Tests of dyn::Loudness: readings against ITU-R BS.1770 / EBU Tech 3341
// and 3342, against libebur128 as an independent oracle, the timing and
// gating rules, the true peak, and the reset request. Generated signals only.

#include "dsp/Loudness.h"
#include "dsp/TruePeakInterpolator.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;
constexpr float minusInf = -std::numeric_limits<float>::infinity();

size_t samplesFor (double seconds, int rate) { return (size_t) std::llround (seconds * rate); }
double gainFor (double db) { return std::pow (10.0, db / 20.0); }

/** Deterministic generator (a 64-bit LCG), the same on every platform. */
struct Rng
{
    std::uint64_t state;

    double uniform() // [0, 1)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (double) (state >> 11) / 9007199254740992.0;
    }

    double between (double lo, double hi) { return lo + (hi - lo) * uniform(); }

    double gauss() // unit variance, bell-shaped
    {
        return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772;
    }
};

/** A test signal: one or two channels at one sample rate. */
struct Signal
{
    int rate = 48000;
    bool stereo = true;
    std::vector<float> left, right;

    size_t size() const { return left.size(); }
};

/** Feeds `count` samples from `from` to the meter in blocks of varying sizes
    that never cross a hop boundary, and calls onHop (number of hops completed
    since prepare) after each hop. The meter must have been prepared or reset
    at a hop boundary, with `hopsDone` hops behind it. */
void feed (dyn::Loudness& meter, const Signal& s, size_t from, size_t count, int& hopsDone,
           const std::function<void (int)>& onHop = {})
{
    static const size_t sizes[] = { 512, 1, 4096, 37, 1000, 333, 2048, 64 };
    const auto hop = (size_t) meter.hopSize;
    size_t pos = from, k = 0;
    const size_t end = from + count;

    while (pos < end)
    {
        const size_t toHop = hop - (size_t) meter.hopCount;
        const size_t len = std::min ({ sizes[k++ % 8], end - pos, toHop });
        meter.process (s.left.data() + pos, s.stereo ? s.right.data() + pos : nullptr, (int) len);
        pos += len;

        if (len == toHop)
        {
            ++hopsDone;
            if (onHop)
                onHop (hopsDone);
        }
    }
}

//==============================================================================
// Sines made of level segments, for the table of the standard.

struct Segment
{
    double seconds;
    double dbfs; // peak level of the sine on each channel it is on
};

enum class Layout
{
    mono,     // right pointer null
    leftOnly, // right channel present and silent
    both      // the same sine on both channels
};

Signal sineSegments (int rate, double freq, Layout layout, const std::vector<Segment>& segments, int repeats)
{
    Signal s;
    s.rate = rate;
    s.stereo = layout != Layout::mono;

    size_t total = 0;
    for (const auto& seg : segments)
        total += (size_t) repeats * samplesFor (seg.seconds, rate);
    s.left.reserve (total);

    // sin (w n) by the recurrence x[n] = 2 cos (w) x[n-1] - x[n-2], in double
    // (its error after 10^7 samples is still far below float resolution). The
    // phase runs on across segments: the level changes, not the wave.
    const double w = twoPi * freq / rate, c2 = 2.0 * std::cos (w);
    double prev = -std::sin (w), cur = 0.0;

    for (int r = 0; r < repeats; ++r)
        for (const auto& seg : segments)
        {
            const double g = gainFor (seg.dbfs);
            const size_t n = samplesFor (seg.seconds, rate);
            for (size_t i = 0; i < n; ++i)
            {
                s.left.push_back ((float) (g * cur));
                const double next = c2 * cur - prev;
                prev = cur;
                cur = next;
            }
        }

    if (layout == Layout::leftOnly)
        s.right.assign (s.left.size(), 0.0f);
    else if (layout == Layout::both)
        s.right = s.left;
    return s;
}

constexpr double unchecked = std::numeric_limits<double>::quiet_NaN();

struct StandardCase
{
    std::string name;
    double freq;
    Layout layout;
    std::vector<Segment> segments;
    int repeats;
    double momentary; // expected at every hop from `momentaryFrom` to the end; NaN: not checked
    double shortTerm; // expected at every hop from 3 s to the end; NaN: not checked
    double integrated;
    int momentaryFrom = 4;
};

void PrintTo (const StandardCase& c, std::ostream* os) { *os << c.name; }

std::vector<StandardCase> standardCases()
{
    std::vector<StandardCase> cases {
        { "FullScale997HzMono", 997.0, Layout::mono, { { 5.0, 0.0 } }, 1, -3.01, -3.01, -3.01 },
        { "FullScale997HzLeftOnly", 997.0, Layout::leftOnly, { { 5.0, 0.0 } }, 1, -3.01, -3.01, -3.01 },
        { "FullScale997HzBoth", 997.0, Layout::both, { { 5.0, 0.0 } }, 1, 0.0, 0.0, 0.0 },
    };

    // EBU Tech 3341's minimum requirements and EBU Mode cases for a stereo
    // meter's M, S and I (the true-peak cases have a table of their own).
    const std::vector<StandardCase> tech3341 {
        { "Tech3341Case1", 1000.0, Layout::both, { { 20.0, -23.0 } }, 1, -23.0, -23.0, -23.0 },
        { "Tech3341Case2", 1000.0, Layout::both, { { 20.0, -33.0 } }, 1, -33.0, -33.0, -33.0 },
        { "Tech3341Case3", 1000.0, Layout::both, { { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 } }, 1, unchecked, unchecked, -23.0 },
        { "Tech3341Case4", 1000.0, Layout::both, { { 10.0, -72.0 }, { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 }, { 10.0, -72.0 } }, 1, unchecked, unchecked, -23.0 },
        { "Tech3341Case5", 1000.0, Layout::both, { { 20.0, -26.0 }, { 20.1, -20.0 }, { 20.0, -26.0 } }, 1, unchecked, unchecked, -23.0 },
        // 1.34 s + 1.66 s = 3 s, one short-term window: constant once 3 s have passed.
        { "Tech3341Case9", 1000.0, Layout::both, { { 1.34, -20.0 }, { 1.66, -30.0 } }, 5, unchecked, -23.0, unchecked },
        // 0.18 s + 0.22 s = 400 ms, one momentary window: constant from 1 s on.
        { "Tech3341Case12", 1000.0, Layout::both, { { 0.18, -20.0 }, { 0.22, -30.0 } }, 25, -23.0, unchecked, unchecked, 10 },
    };

    // Each also on one channel alone, as the mono layout measures it: 3.01 LU lower.
    const double monoLu = -10.0 * std::log10 (2.0);
    const auto lower = [monoLu] (double lufs) { return std::isnan (lufs) ? lufs : lufs + monoLu; };

    for (const auto& c : tech3341)
    {
        cases.push_back (c);
        auto mono = c;
        mono.name += "Mono";
        mono.layout = Layout::mono;
        mono.momentary = lower (c.momentary);
        mono.shortTerm = lower (c.shortTerm);
        mono.integrated = lower (c.integrated);
        cases.push_back (mono);
    }

    return cases;
}

class StandardTable : public testing::TestWithParam<std::tuple<StandardCase, int>> {};

TEST_P (StandardTable, ReadsWithinATenthOfALoudnessUnit)
{
    const auto& [c, rate] = GetParam();
    const auto s = sineSegments (rate, c.freq, c.layout, c.segments, c.repeats);

    dyn::Loudness meter;
    meter.prepare (rate);
    int hops = 0, momentaryChecked = 0, shortTermChecked = 0;
    double worst = 0.0;
    feed (meter, s, 0, s.size(), hops, [&] (int h) {
        if (! std::isnan (c.momentary) && h >= c.momentaryFrom)
        {
            const double m = meter.momentaryLufs.load();
            worst = std::max (worst, std::abs (m - c.momentary));
            EXPECT_NEAR (m, c.momentary, 0.1) << "momentary at hop " << h;
            ++momentaryChecked;
        }

        if (! std::isnan (c.shortTerm) && h >= 30)
        {
            const double st = meter.shortTermLufs.load();
            worst = std::max (worst, std::abs (st - c.shortTerm));
            EXPECT_NEAR (st, c.shortTerm, 0.1) << "short-term at hop " << h;
            ++shortTermChecked;
        }
    });

    EXPECT_EQ (momentaryChecked > 0, ! std::isnan (c.momentary));
    EXPECT_EQ (shortTermChecked > 0, ! std::isnan (c.shortTerm));

    if (! std::isnan (c.integrated))
    {
        const double i = meter.integratedLufs();
        worst = std::max (worst, std::abs (i - c.integrated));
        EXPECT_NEAR (i, c.integrated, 0.1);
    }

    std::printf ("[ loudness ] %s at %d Hz: largest deviation %.4f LU\n", c.name.c_str(), rate, worst);
}

INSTANTIATE_TEST_SUITE_P (
    Loudness, StandardTable,
    testing::Combine (testing::ValuesIn (standardCases()), testing::Values (44100, 48000, 96000)),
    [] (const auto& testInfo) {
        return std::get<0> (testInfo.param).name + "_" + std::to_string (std::get<1> (testInfo.param));
    });

//==============================================================================
// Against libebur128.

struct Oracle
{
    ebur128_state* st = nullptr;
    unsigned channels;

    Oracle (unsigned numChannels, int rate) :
        st (ebur128_init (numChannels, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK)),
        channels (numChannels) {}
    ~Oracle() { ebur128_destroy (&st); }
    Oracle (const Oracle&) = delete;
    Oracle& operator= (const Oracle&) = delete;

    double momentary()
    {
        double v = 0.0;
        EXPECT_EQ (ebur128_loudness_momentary (st, &v), EBUR128_SUCCESS);
        return v;
    }

    double shortTerm()
    {
        double v = 0.0;
        EXPECT_EQ (ebur128_loudness_shortterm (st, &v), EBUR128_SUCCESS);
        return v;
    }

    double integrated()
    {
        double v = 0.0;
        EXPECT_EQ (ebur128_loudness_global (st, &v), EBUR128_SUCCESS);
        return v;
    }

    /** The library's own loudness range, from one short-term value a second. */
    double range()
    {
        double v = 0.0;
        EXPECT_EQ (ebur128_loudness_range (st, &v), EBUR128_SUCCESS);
        return v;
    }

    /** The highest true peak of any channel so far, dBTP. */
    double truePeakDb()
    {
        double peak = 0.0;
        for (unsigned ch = 0; ch < channels; ++ch)
        {
            double v = 0.0;
            EXPECT_EQ (ebur128_true_peak (st, ch, &v), EBUR128_SUCCESS);
            peak = std::max (peak, v);
        }
        return 20.0 * std::log10 (peak);
    }
};

/** The loudness range of a list of short-term values as EBU Tech 3342 defines
    it, from the exact values: those above -70 LUFS and no more than 20 LU
    below their power mean, from the 10th to the 95th percentile (the values
    at ranks (n - 1) q rounded, in ascending order). Minus infinity when no
    value passes the gates. */
double rangeOf (const std::vector<double>& shortTermLufs)
{
    std::vector<double> passed;
    double energy = 0.0;
    for (auto v : shortTermLufs)
        if (v > -70.0)
        {
            passed.push_back (v);
            energy += std::pow (10.0, (v + 0.691) / 10.0);
        }

    if (passed.empty())
        return -INFINITY;

    const double gate = 10.0 * std::log10 (energy / (double) passed.size()) - 0.691 - 20.0;
    std::vector<double> gated;
    for (auto v : passed)
        if (v >= gate)
            gated.push_back (v);

    std::sort (gated.begin(), gated.end());
    const auto at = [&gated] (double q) { return gated[(size_t) std::llround (q * (double) (gated.size() - 1))]; };
    return at (0.95) - at (0.10);
}

/** Steady coloured noise whose level steps every 2 s, independent per channel. */
Signal noiseSteps (int rate, bool stereo)
{
    Signal s { rate, stereo, {}, {} };
    const double levels[] = { -18.0, -30.0, -12.0, -45.0, -24.0, -60.0 };
    const size_t step = samplesFor (2.0, rate);

    for (int ch = 0; ch < (stereo ? 2 : 1); ++ch)
    {
        Rng rng { 0x1234u + (std::uint64_t) ch };
        auto& out = ch == 0 ? s.left : s.right;
        double lp = 0.0;
        for (size_t i = 0; i < 6 * step; ++i)
        {
            const double w = rng.gauss();
            lp += 0.02 * (w - lp); // plenty of low end for the K-weighting high-pass
            out.push_back ((float) (gainFor (levels[i / step]) * (0.5 * w + 4.0 * lp)));
        }
    }
    return s;
}

/** Noise bursts of random length and level, hard-edged or ramped, between
    gaps of digital silence, one of them 3.5 s long. */
Signal bursts (int rate, bool stereo)
{
    Signal s { rate, stereo, {}, {} };
    const size_t total = samplesFor (12.0, rate);
    const size_t longGapFrom = samplesFor (5.0, rate), longGapTo = samplesFor (8.5, rate);
    Rng schedule { 0xb0057u }, noise { 0x4015eu }; // the same bursts at every rate

    s.left.assign (total, 0.0f);
    s.right.assign (stereo ? total : 0, 0.0f);

    size_t pos = samplesFor (0.2, rate);
    bool ramped = false;
    while (pos < total)
    {
        const size_t len = samplesFor (schedule.between (0.05, 0.6), rate);
        const double g = gainFor (schedule.between (-40.0, -8.0));
        const double pan = schedule.between (0.2, 1.0);
        const double gap = schedule.between (0.1, 1.5);
        const size_t ramp = ramped ? samplesFor (0.005, rate) : 0;

        for (size_t i = 0; i < len && pos + i < total; ++i)
        {
            if (pos + i >= longGapFrom && pos + i < longGapTo)
                break;
            double env = 1.0;
            if (i < ramp)
                env = 0.5 - 0.5 * std::cos (0.5 * twoPi * (double) i / (double) ramp);
            else if (len - i <= ramp)
                env = 0.5 - 0.5 * std::cos (0.5 * twoPi * (double) (len - i) / (double) ramp);
            s.left[pos + i] = (float) (g * env * noise.gauss());
            if (stereo)
                s.right[pos + i] = (float) (g * env * pan * noise.gauss());
        }

        pos += len + samplesFor (gap, rate);
        ramped = ! ramped;
    }
    return s;
}

/** Something like music: overlapping harmonic notes with decaying envelopes,
    a bass line, hi-hat ticks, panning, a fade-in, a 1 s gap of silence and a
    long fade-out. */
Signal musicLike (int rate, bool stereo)
{
    Signal s { rate, stereo, {}, {} };
    const size_t total = samplesFor (15.0, rate);
    s.left.assign (total, 0.0f);
    s.right.assign (stereo ? total : 0, 0.0f);
    std::vector<double> l (total, 0.0), r (total, 0.0);
    Rng rng { 0x5eedu };

    // One decaying note of five harmonics from `start`, `seconds` long.
    auto addNote = [&] (size_t start, double seconds, double freq, double gain, double tau, double pan) {
        const size_t n = std::min (samplesFor (seconds, rate), total - std::min (start, total));
        const double w = twoPi * freq / rate;
        const size_t attack = samplesFor (0.005, rate);
        for (size_t i = 0; i < n; ++i)
        {
            const double t = (double) i / rate;
            const double env = gain * std::min (1.0, (double) i / (double) attack) * std::exp (-t / tau);
            // sin(k x) by the Chebyshev recurrence.
            const double x = w * (double) i, c2 = 2.0 * std::cos (x);
            double prev = 0.0, cur = std::sin (x), v = 0.0;
            for (int k = 1; k <= 5; ++k)
            {
                if (k * freq < 0.45 * rate)
                    v += cur / k;
                const double next = c2 * cur - prev;
                prev = cur;
                cur = next;
            }
            l[start + i] += env * v * (1.0 - pan);
            r[start + i] += env * v * pan;
        }
    };

    static const double scale[] = { 110.0, 130.81, 146.83, 164.81, 196.0, 220.0, 261.63, 293.66, 329.63, 392.0, 440.0, 523.25, 659.26, 880.0 };
    for (size_t pos = 0; pos < total; pos += samplesFor (rng.between (0.15, 0.5), rate))
        addNote (pos, 1.5, scale[(size_t) rng.between (0.0, 14.0)], rng.between (0.1, 0.3), rng.between (0.3, 1.2), rng.between (0.1, 0.9));

    static const double bass[] = { 41.2, 55.0, 61.74, 73.42, 82.41 };
    for (size_t pos = 0; pos < total; pos += samplesFor (1.0, rate))
        addNote (pos, 1.0, bass[(size_t) rng.between (0.0, 5.0)], 0.5, 0.6, 0.5);

    for (size_t pos = 0; pos < total; pos += samplesFor (0.125, rate))
    {
        double last = 0.0;
        const size_t n = std::min (samplesFor (0.03, rate), total - pos);
        for (size_t i = 0; i < n; ++i)
        {
            const double w = rng.gauss();
            const double tick = 0.05 * (w - last) * std::exp (-(double) i / (0.008 * rate));
            last = w;
            l[pos + i] += tick;
            r[pos + i] += 0.7 * tick;
        }
    }

    // Master envelope: fade-in, a silent second, fade-out to -60 dB.
    const double fadeIn = 2.0, gapFrom = 6.0, gapTo = 7.0, fadeOutFrom = 11.0;
    double peak = 0.0;
    for (size_t i = 0; i < total; ++i)
    {
        const double t = (double) i / rate;
        double g = std::min (1.0, t / fadeIn);
        if (t >= gapFrom && t < gapTo)
            g = 0.0;
        if (t > fadeOutFrom)
            g *= gainFor (-60.0 * (t - fadeOutFrom) / (15.0 - fadeOutFrom));
        if (! stereo)
            l[i] += r[i];
        l[i] *= g;
        r[i] *= g;
        peak = std::max ({ peak, std::abs (l[i]), stereo ? std::abs (r[i]) : 0.0 });
    }

    const double norm = 0.5 / peak; // peaks at -6 dBFS
    for (size_t i = 0; i < total; ++i)
    {
        s.left[i] = (float) (l[i] * norm);
        if (stereo)
            s.right[i] = (float) (r[i] * norm);
    }
    return s;
}

struct OracleCase
{
    const char* name;
    Signal (*make) (int rate, bool stereo);
};

void PrintTo (const OracleCase& c, std::ostream* os) { *os << c.name; }

class AgainstLibebur128 : public testing::TestWithParam<std::tuple<OracleCase, int, bool>> {};

// Alignment with libebur128. Both meters use 100 ms hops of round(rate / 10)
// samples from the first sample, form a 400 ms gating block at the end of
// every hop from the fourth on, and gate at -70 LUFS and 10 LU below. The
// oracle's short-term value is the mean square of the last 3 s of filtered
// samples at the moment it is asked (zeros before the start), whereas ours is
// refreshed only when a hop closes and is minus infinity until 30 hops have
// passed. So both are fed exactly the same samples up to the end of each hop,
// and they are compared there, from the 30th hop on: at those moments both
// cover the same 30 hops. The integrated values are compared at the same
// moments. The oracle runs its exact (block list) mode; ours applies the
// relative gate at 0.1 LU bin resolution, see below.
TEST_P (AgainstLibebur128, EveryReadingAgrees)
{
    const auto& [c, rate, stereo] = GetParam();
    const auto s = c.make (rate, stereo);

    std::vector<float> interleaved;
    if (stereo)
        for (size_t i = 0; i < s.size(); ++i)
            interleaved.insert (interleaved.end(), { s.left[i], s.right[i] });
    const float* oracleData = stereo ? interleaved.data() : s.left.data();
    const unsigned channels = stereo ? 2u : 1u;

    Oracle oracle (channels, rate);
    dyn::Loudness meter;
    meter.prepare (rate);
    ASSERT_EQ (meter.hopSize, (int) ((rate + 5) / 10)); // libebur128's samples per 100 ms

    size_t oracleFrames = 0;
    int hops = 0, momentaryCompared = 0, shortTermCompared = 0, integratedCompared = 0, integratedAtGate = 0, rangeCompared = 0;
    double worstMomentary = 0.0, worstShort = 0.0, worstIntegrated = 0.0, worstAtGate = 0.0, worstRange = 0.0;
    std::vector<double> oracleShortTerms;

    feed (meter, s, 0, s.size(), hops, [&] (int h) {
        const size_t frames = (size_t) h * (size_t) meter.hopSize;
        ASSERT_EQ (ebur128_add_frames_float (oracle.st, oracleData + oracleFrames * channels, frames - oracleFrames), EBUR128_SUCCESS);
        oracleFrames = frames;

        // Momentary: both cover the last four hops from the fourth on.
        if (h >= 4)
        {
            const double expected = oracle.momentary();
            const double actual = meter.momentaryLufs.load();
            if (expected > -70.0)
            {
                EXPECT_NEAR (actual, expected, 0.05) << "momentary at hop " << h;
                worstMomentary = std::max (worstMomentary, std::abs (actual - expected));
                ++momentaryCompared;
            }
            else
            {
                EXPECT_FALSE (actual > -69.95) << "momentary at hop " << h << ": " << actual << " vs " << expected;
            }
        }
        else
        {
            EXPECT_EQ (meter.momentaryLufs.load(), minusInf) << "hop " << h;
        }

        // The range, against Tech 3342 worked out exactly from the oracle's
        // short-term values at every hop (the library's own range takes one
        // value a second; ours ten, as Tech 3342 asks).
        if (h >= 30)
        {
            oracleShortTerms.push_back (oracle.shortTerm());
            const double expected = rangeOf (oracleShortTerms);
            const double actual = meter.loudnessRangeLu();
            if (std::isfinite (expected))
            {
                EXPECT_NEAR (actual, expected, 0.1) << "range at hop " << h;
                worstRange = std::max (worstRange, std::abs (actual - expected));
                ++rangeCompared;
            }
            else
            {
                EXPECT_EQ (actual, minusInf) << "range at hop " << h;
            }
        }

        if (h >= 30)
        {
            const double expected = oracle.shortTerm();
            const double actual = meter.shortTermLufs.load();
            if (expected > -70.0)
            {
                EXPECT_NEAR (actual, expected, 0.05) << "short-term at hop " << h;
                worstShort = std::max (worstShort, std::abs (actual - expected));
                ++shortTermCompared;
            }
            else // silence or nearly: both below the display's floor
            {
                EXPECT_FALSE (actual > -69.95) << "short-term at hop " << h << ": " << actual << " vs " << expected;
            }
        }
        else
        {
            EXPECT_EQ (meter.shortTermLufs.load(), minusInf) << "hop " << h;
        }

        // Integrated. Ours drops every block of the bin that holds the relative
        // gate, the oracle only those below the gate. Where that bin is empty
        // the two gates select the same blocks and the readings agree far
        // better than the 0.1 LU asked for (0.001 is checked); where it is
        // not, ours can only read louder, by an amount that depends on how
        // many blocks sit there (up to 1.75 LU early in NoiseSteps, where a
        // steady passage lies right at the gate).
        const double expected = oracle.integrated();
        const double actual = meter.integratedLufs();
        if (std::isfinite (expected))
        {
            double gate = 0.0;
            ASSERT_EQ (ebur128_relative_threshold (oracle.st, &gate), EBUR128_SUCCESS);
            const double gateBin = std::floor ((gate + 70.0) * 10.0);
            const bool gateBinOccupied = gateBin >= 0.0 && gateBin < 800.0 && meter.histCount[(size_t) gateBin].load() > 0;

            if (gateBinOccupied)
            {
                EXPECT_GE (actual, expected - 0.001) << "integrated at hop " << h;
                worstAtGate = std::max (worstAtGate, std::abs (actual - expected));
                ++integratedAtGate;
            }
            else
            {
                EXPECT_NEAR (actual, expected, 0.001) << "integrated at hop " << h;
                worstIntegrated = std::max (worstIntegrated, std::abs (actual - expected));
                ++integratedCompared;
            }
        }
        else
        {
            EXPECT_EQ (actual, minusInf) << "integrated at hop " << h;
        }
    });

    // The programme's integrated loudness, at its end: within 0.1 LU whatever the gate.
    const double finalDeviation = std::abs (meter.integratedLufs() - oracle.integrated());
    EXPECT_LT (finalDeviation, 0.1);

    // The true peak of the whole programme: the same interpolator, within 0.05 dB.
    const double truePeakDeviation = std::abs (meter.truePeakDb.load() - oracle.truePeakDb());
    EXPECT_LT (truePeakDeviation, 0.05) << meter.truePeakDb.load() << " dBTP vs " << oracle.truePeakDb();

    EXPECT_GT (momentaryCompared, 30);
    EXPECT_GT (shortTermCompared, 30);
    EXPECT_GT (integratedCompared, 30);
    EXPECT_GT (rangeCompared, 30);
    std::printf ("[ loudness ] %s %s at %d Hz vs libebur128: momentary %.6f LU (%d hops); short-term %.6f LU (%d hops); "
                 "integrated %.4f LU at the end, %.4f LU at most on the way (%d hops), %.4f LU with blocks in the gate's bin (%d hops); "
                 "range %.4f LU (%d hops; %.2f LU, the library's own at 1 Hz %.2f LU); true peak %.4f dB (%.2f dBTP)\n",
                 c.name, stereo ? "stereo" : "mono", rate, worstMomentary, momentaryCompared, worstShort, shortTermCompared,
                 finalDeviation, worstIntegrated, integratedCompared, worstAtGate, integratedAtGate, worstRange, rangeCompared,
                 (double) meter.loudnessRangeLu(), oracle.range(), truePeakDeviation, (double) meter.truePeakDb.load());
}

INSTANTIATE_TEST_SUITE_P (
    Loudness, AgainstLibebur128,
    testing::Combine (testing::Values (OracleCase { "NoiseSteps", noiseSteps }, OracleCase { "Bursts", bursts }, OracleCase { "MusicLike", musicLike }),
                      testing::Values (44100, 48000, 96000),
                      testing::Bool()),
    [] (const auto& testInfo) {
        return std::string (std::get<0> (testInfo.param).name) + "_" + std::to_string (std::get<1> (testInfo.param))
               + (std::get<2> (testInfo.param) ? "_Stereo" : "_Mono");
    });

//==============================================================================
// Timing.

struct HopCase
{
    double rate;
    int hopSize;
};

void PrintTo (const HopCase& c, std::ostream* os) { *os << c.rate; }

class HopSizes : public testing::TestWithParam<HopCase> {};

TEST_P (HopSizes, AreATenthOfASecondRoundedHalfAwayFromZero)
{
    dyn::Loudness meter;
    meter.prepare (GetParam().rate);
    EXPECT_EQ (meter.hopSize, GetParam().hopSize);
}

INSTANTIATE_TEST_SUITE_P (
    Loudness, HopSizes,
    testing::Values (HopCase { 44100.0, 4410 }, HopCase { 48000.0, 4800 }, HopCase { 96000.0, 9600 },
                     HopCase { 11025.0, 1103 }, HopCase { 22050.0, 2205 }, HopCase { 5.0, 1 }, HopCase { 1.0, 1 }),
    [] (const auto& testInfo) { return std::to_string ((int) testInfo.param.rate); });

class Timing : public testing::TestWithParam<int> {};

TEST_P (Timing, FirstShortTermAfterExactlyThirtyHops)
{
    const int rate = GetParam();
    const auto s = sineSegments (rate, 997.0, Layout::both, { { 3.5, 0.0 } }, 1);
    dyn::Loudness meter;
    meter.prepare (rate);
    const int n = 30 * meter.hopSize;

    meter.process (s.left.data(), s.right.data(), n - 1);
    EXPECT_EQ (meter.shortTermLufs.load(), minusInf);
    EXPECT_EQ (meter.hopsFilled, 29);

    meter.process (s.left.data() + n - 1, s.right.data() + n - 1, 1);
    EXPECT_EQ (meter.hopsFilled, 30);
    EXPECT_NEAR (meter.shortTermLufs.load(), 0.0, 0.05);
}

TEST_P (Timing, NothingCountedDuringTheFirstThreeHops)
{
    const int rate = GetParam();
    const auto s = sineSegments (rate, 997.0, Layout::both, { { 0.5, 0.0 } }, 1);
    dyn::Loudness meter;
    meter.prepare (rate);
    const int hop = meter.hopSize;

    auto counted = [&] {
        std::uint64_t n = 0;
        for (const auto& c : meter.histCount)
            n += c.load();
        return n;
    };

    meter.process (s.left.data(), s.right.data(), 3 * hop);
    EXPECT_EQ (counted(), 0u);
    EXPECT_EQ (meter.integratedLufs(), minusInf);

    meter.process (s.left.data() + 3 * hop, s.right.data() + 3 * hop, hop - 1);
    EXPECT_EQ (counted(), 0u);
    EXPECT_EQ (meter.integratedLufs(), minusInf);

    meter.process (s.left.data() + 4 * hop - 1, s.right.data() + 4 * hop - 1, 1);
    EXPECT_EQ (counted(), 1u);
    EXPECT_NEAR (meter.integratedLufs(), 0.0, 0.1);
    EXPECT_EQ (meter.shortTermLufs.load(), minusInf);
}

INSTANTIATE_TEST_SUITE_P (Loudness, Timing, testing::Values (44100, 48000, 96000));

//==============================================================================
// Gating: blocks of chosen loudness through finishHop.

double loudnessOf (double meanSquare) { return 10.0 * std::log10 (meanSquare) - 0.691; }

/** A mean square near `lufs` whose mantissa ends in two zero bits, so that
    adding it to itself four times and taking a quarter gives it back exactly:
    four equal hops make a gating block of exactly this energy. */
double exactBlockEnergy (double lufs)
{
    int e = 0;
    const double m = std::frexp (std::pow (10.0, (lufs + 0.691) / 10.0), &e);
    const double q = std::round (std::ldexp (m, 51));
    return std::ldexp (q, e - 51);
}

/** The next such energy above or below z. */
double stepEnergy (double z, int direction)
{
    int e = 0;
    const double m = std::frexp (z, &e);
    return std::ldexp (std::round (std::ldexp (m, 51)) + direction, e - 51);
}

/** A meter whose hops are one sample long, so that a test sets each hop's energy. */
struct HopFeeder
{
    dyn::Loudness meter;

    HopFeeder()
    {
        meter.prepare (10.0);
        EXPECT_EQ (meter.hopSize, 1);
    }

    void hop (double meanSquare)
    {
        meter.hopEnergy = meanSquare;
        meter.hopCount = 1;
        meter.finishHop();
    }

    void block (double meanSquare)
    {
        for (int i = 0; i < 4; ++i)
            hop (meanSquare);
    }

    std::uint64_t counted() const
    {
        std::uint64_t n = 0;
        for (const auto& c : meter.histCount)
            n += c.load();
        return n;
    }
};

struct BinCase
{
    const char* name;
    double lufs;
    int bin;           // -1: not counted
    double integrated; // of this one block alone
};

void PrintTo (const BinCase& c, std::ostream* os) { *os << c.name; }

class BinEdges : public testing::TestWithParam<BinCase> {};

TEST_P (BinEdges, BlockLandsInItsBin)
{
    const auto& c = GetParam();
    HopFeeder f;
    const double z = exactBlockEnergy (c.lufs);
    ASSERT_NEAR (loudnessOf (z), c.lufs, 1e-9);

    f.block (z);
    if (c.bin < 0)
    {
        EXPECT_EQ (f.counted(), 0u);
        EXPECT_EQ (f.meter.integratedLufs(), minusInf);
        return;
    }

    EXPECT_EQ (f.counted(), 1u);
    EXPECT_EQ (f.meter.histCount[(size_t) c.bin].load(), 1u);
    EXPECT_EQ (f.meter.histEnergy[(size_t) c.bin].load(), z); // the exact energy is kept
    if (std::isinf (c.integrated))
    {
        EXPECT_EQ (f.meter.integratedLufs(), minusInf);
    }
    else
    {
        EXPECT_NEAR (f.meter.integratedLufs(), c.integrated, 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Loudness, BinEdges,
    testing::Values (BinCase { "Minus69_95ToBin0", -69.95, 0, -69.95 },
                     BinCase { "Minus69_85ToBin1", -69.85, 1, -69.85 },
                     BinCase { "Minus23_05ToBin469", -23.05, 469, -23.05 },
                     BinCase { "Plus9_85ToBin798", 9.85, 798, 9.85 },
                     BinCase { "Plus9_95ToBin799", 9.95, 799, 9.95 },
                     // Counted, but its relative gate (+10) lies above the top bin.
                     BinCase { "Plus20ToBin799", 20.0, 799, -INFINITY },
                     BinCase { "Minus70_05NotCounted", -70.05, -1, -INFINITY }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (LoudnessGating, BlockOfExactlyMinus70IsNotCounted)
{
    // Search the energies around -70 LUFS for one whose loudness, computed as
    // the meter computes it, is exactly -70.
    double z = exactBlockEnergy (-70.0);
    for (int i = 0; i < 4096 && loudnessOf (z) != -70.0; ++i)
        z = stepEnergy (z, loudnessOf (z) < -70.0 ? 1 : -1);
    ASSERT_EQ (loudnessOf (z), -70.0);

    HopFeeder f;
    f.block (z);
    EXPECT_EQ (f.counted(), 0u);
    EXPECT_EQ (f.meter.integratedLufs(), minusInf);

    // The next energy up is above the gate and counts in bin 0.
    double above = stepEnergy (z, 1);
    while (! (loudnessOf (above) > -70.0))
        above = stepEnergy (above, 1);
    f.block (above);
    EXPECT_EQ (f.counted(), 1u);
    EXPECT_EQ (f.meter.histCount[0].load(), 1u);
}

TEST (LoudnessGating, BlocksFormEveryHopFromTheLastFour)
{
    HopFeeder f;
    const double loud = exactBlockEnergy (-10.0), quiet = exactBlockEnergy (-40.0);
    f.block (loud); // one block: -10
    EXPECT_EQ (f.counted(), 1u);
    f.hop (quiet); // the next block spans three loud hops and the quiet one
    EXPECT_EQ (f.counted(), 2u);
    const double mixed = 0.25 * (3.0 * loud + quiet); // about -11.2 LUFS
    const auto bin = (size_t) std::floor ((loudnessOf (mixed) + 70.0) * 10.0);
    EXPECT_EQ (f.meter.histCount[bin].load(), 1u);
    EXPECT_DOUBLE_EQ (f.meter.histEnergy[bin].load(), mixed);
    EXPECT_EQ (f.meter.shortTermLufs.load(), minusInf);
}

struct GateCase
{
    const char* name;
    std::vector<std::pair<double, int>> blocks; // loudness, how many
    float expected;
};

void PrintTo (const GateCase& c, std::ostream* os) { *os << c.name; }

class RelativeGate : public testing::TestWithParam<GateCase> {};

TEST_P (RelativeGate, IntegratedFromTheHistogram)
{
    const auto& c = GetParam();
    dyn::Loudness meter;
    meter.prepare (48000.0);

    // Filled as finishHop would fill it: the bin of each block, its exact energy.
    for (const auto& [lufs, count] : c.blocks)
    {
        const double z = std::pow (10.0, (lufs + 0.691) / 10.0);
        const auto bin = (size_t) std::clamp (std::floor ((lufs + 70.0) * 10.0), 0.0, 799.0);
        for (int i = 0; i < count; ++i)
        {
            meter.histCount[bin].store (meter.histCount[bin].load() + 1);
            meter.histEnergy[bin].store (meter.histEnergy[bin].load() + z);
        }
    }

    if (std::isinf (c.expected))
    {
        EXPECT_EQ (meter.integratedLufs(), c.expected);
    }
    else
    {
        EXPECT_NEAR (meter.integratedLufs(), c.expected, 0.001);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Loudness, RelativeGate,
    testing::Values (
        // Absolute-gated -23.0, gate -33.0: the -40 blocks are dropped.
        GateCase { "Minus20AndMinus40Equally", { { -20.0, 50 }, { -40.0, 50 } }, -20.0f },
        GateCase { "OneEachOfMinus20AndMinus40", { { -20.0, 1 }, { -40.0, 1 } }, -20.0f },
        // Absolute-gated -22.6, gate -32.6: the -30 blocks stay.
        GateCase { "Minus20AndMinus30Equally", { { -20.0, 10 }, { -30.0, 10 } }, (float) loudnessOf (0.5 * (std::pow (10.0, (-20.0 + 0.691) / 10.0) + std::pow (10.0, (-30.0 + 0.691) / 10.0))) },
        GateCase { "SteadyMinus23", { { -23.0, 7 } }, -23.0f },
        GateCase { "Empty", {}, minusInf },
        // Absolute-gated +30, gate +20: beyond the top bin, nothing to report.
        GateCase { "GateAboveTheHistogram", { { 30.0, 3 } }, minusInf }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (LoudnessGating, AGateOnABinEdgeKeepsThatBin)
{
    // The relative gate is absolute-gated loudness - 10. With an absolute-gated
    // loudness of exactly -35.3 (as a double), the gate is -45.3, the lower
    // edge of bin 247, and (gate + 70) x 10 comes out as 247.00000000000003:
    // only the meter's small subtraction at the bin edge lets bin 247 pass. One block just
    // inside bin 247 and one loud block whose energy brings the mean of the
    // two exactly to -35.3 (energies summed bin 0 first).
    const double target = -35.3;
    ASSERT_GT ((target - 10.0 + 70.0) * 10.0, 247.0);

    const double zLow = std::pow (10.0, (-45.25 + 0.691) / 10.0);
    double zHigh = 2.0 * std::pow (10.0, (target + 0.691) / 10.0) - zLow;
    auto mean = [&] { return (zLow + zHigh) / 2.0; };
    for (int i = 0; i < 100000 && loudnessOf (mean()) != target; ++i)
        zHigh = std::nextafter (zHigh, loudnessOf (mean()) < target ? 1.0 : 0.0);
    ASSERT_EQ (loudnessOf (mean()), target);

    dyn::Loudness meter;
    meter.prepare (48000.0);
    const auto highBin = (size_t) std::floor ((loudnessOf (zHigh) + 70.0) * 10.0);
    ASSERT_GT (highBin, 247u);
    meter.histCount[247].store (1);
    meter.histEnergy[247].store (zLow);
    meter.histCount[highBin].store (1);
    meter.histEnergy[highBin].store (zHigh);
    EXPECT_FLOAT_EQ (meter.integratedLufs(), (float) target); // both blocks pass

    // The same block one bin lower lies below the gate and is dropped.
    meter.histCount[247].store (0);
    meter.histEnergy[247].store (0.0);
    meter.histCount[246].store (1);
    meter.histEnergy[246].store (zLow);
    EXPECT_FLOAT_EQ (meter.integratedLufs(), (float) loudnessOf (zHigh));
}

//==============================================================================
// True peak.

/** A sine with `period` samples per cycle (a quarter of the sample rate for 4)
    whose phase at sample n is 360 n / period + phaseDeg degrees and whose
    crest is at peakDb, faded in and out over 10 ms. A tone that started or
    stopped at full level would make a step, and every interpolating meter
    reads the step's ringing: libebur128 reads an eighth-rate sine that starts
    so 0.65 dB above its crest, as this meter does. */
Signal periodicSine (int rate, bool stereo, double period, double phaseDeg, double peakDb, double seconds)
{
    Signal s { rate, stereo, {}, {} };
    const double a = gainFor (peakDb), phase = phaseDeg * twoPi / 360.0;
    const size_t fade = samplesFor (0.01, rate), length = samplesFor (seconds, rate);
    for (size_t n = 0; n < length; ++n)
    {
        const auto edge = (double) std::min (n, length - 1 - n);
        const double g = edge < (double) fade ? 0.5 - 0.5 * std::cos (0.5 * twoPi * edge / (double) fade) : 1.0;
        s.left.push_back ((float) (g * a * std::sin (twoPi * (double) n / period + phase)));
    }
    if (stereo)
        s.right = s.left;
    return s;
}

void measureWhole (dyn::Loudness& meter, const Signal& s)
{
    meter.process (s.left.data(), s.stereo ? s.right.data() : nullptr, (int) s.size());
}

struct TruePeakCase
{
    const char* name;
    double period, phaseDeg, peakDb;
};

void PrintTo (const TruePeakCase& c, std::ostream* os) { *os << c.name; }

class Tech3341TruePeak : public testing::TestWithParam<std::tuple<TruePeakCase, int, bool>> {};

// EBU Tech 3341's true-peak cases: the crest of each sine falls between two
// samples (except in case 15), where a sample-peak meter reads up to 3 dB low.
TEST_P (Tech3341TruePeak, ReadsWithinPlusPoint2MinusPoint4Db)
{
    const auto& [c, rate, stereo] = GetParam();
    const auto s = periodicSine (rate, stereo, c.period, c.phaseDeg, c.peakDb, 1.0);
    dyn::Loudness meter;
    meter.prepare (rate);
    measureWhole (meter, s);

    const double reading = meter.truePeakDb.load();
    EXPECT_LE (reading, c.peakDb + 0.2);
    EXPECT_GE (reading, c.peakDb - 0.4);

    Oracle oracle (1, rate); // both channels are the same
    ASSERT_EQ (ebur128_add_frames_float (oracle.st, s.left.data(), s.size()), EBUR128_SUCCESS);
    EXPECT_NEAR (reading, oracle.truePeakDb(), 0.05);

    std::printf ("[ true peak ] %s at %d Hz, %s: %+.3f dBTP, expected %+.1f, libebur128 %+.3f\n", c.name, rate,
                 stereo ? "stereo" : "mono", reading, c.peakDb, oracle.truePeakDb());
}

INSTANTIATE_TEST_SUITE_P (
    Loudness, Tech3341TruePeak,
    testing::Combine (testing::Values (TruePeakCase { "Case15QuarterRate0Deg", 4.0, 0.0, -6.0 },
                                       TruePeakCase { "Case16QuarterRate45Deg", 4.0, 45.0, -6.0 },
                                       TruePeakCase { "Case17SixthRate60Deg", 6.0, 60.0, -6.0 },
                                       TruePeakCase { "Case18EighthRate67_5Deg", 8.0, 67.5, -6.0 },
                                       TruePeakCase { "Case19QuarterRate45DegOver", 4.0, 45.0, 3.0 }),
                      testing::Values (44100, 48000, 96000),
                      testing::Bool()),
    [] (const auto& testInfo) {
        return std::string (std::get<0> (testInfo.param).name) + "_" + std::to_string (std::get<1> (testInfo.param))
               + (std::get<2> (testInfo.param) ? "_Stereo" : "_Mono");
    });

struct FactorCase
{
    int rate;
    int factor;
    double at45Db, at22_5Db; // readings of quarter-rate sines at those phases, relative to their crests
};

void PrintTo (const FactorCase& c, std::ostream* os) { *os << c.rate; }

class TruePeakFactors : public testing::TestWithParam<FactorCase> {};

// A quarter-rate sine whose samples sit 45 degrees off its crest reads its
// crest at 4x and 2x, and 3 dB low without interpolation; one 22.5 degrees
// off reads its crest only at 4x, and 0.69 dB low otherwise. (At 4x the
// interpolator passes a quarter of the rate 0.04 dB under unity.)
TEST_P (TruePeakFactors, InterpolateToAtLeast176k4)
{
    const auto& c = GetParam();
    for (const auto& [phaseDeg, expectedDb] : { std::pair { 45.0, c.at45Db }, std::pair { 22.5, c.at22_5Db } })
    {
        dyn::Loudness meter;
        meter.prepare (c.rate);
        EXPECT_EQ (meter.truePeakFactor(), c.factor);
        measureWhole (meter, periodicSine (c.rate, true, 4.0, phaseDeg, -6.0, 0.5));
        EXPECT_NEAR (meter.truePeakDb.load(), -6.0 + expectedDb, 0.05) << phaseDeg << " degrees";
    }
}

constexpr double lowAt22_5Db = -0.688; // 20 log10 (sin 67.5 degrees)

INSTANTIATE_TEST_SUITE_P (Loudness, TruePeakFactors,
                          testing::Values (FactorCase { 44100, 4, 0.0, 0.0 }, FactorCase { 48000, 4, 0.0, 0.0 },
                                           FactorCase { 88200, 2, 0.0, lowAt22_5Db }, FactorCase { 96000, 2, 0.0, lowAt22_5Db },
                                           FactorCase { 176400, 1, -3.01, lowAt22_5Db }, FactorCase { 192000, 1, -3.01, lowAt22_5Db }),
                          [] (const auto& testInfo) { return std::to_string (testInfo.param.rate); });

/** The meter's true peak worked out by plain loops over the whole signal: the
    largest magnitude of every sample and of every interpolated point, in
    double, with silence before the first sample. */
double plainTruePeakDb (const Signal& s, int factor)
{
    const int taps = dyn::TruePeakInterpolator::tapsPerPhase (factor);
    std::vector<float> phase ((size_t) taps);
    double peak = 0.0;

    for (const auto* x : { &s.left, &s.right })
    {
        for (auto v : *x)
            peak = std::max (peak, (double) std::abs (v));

        for (int p = 1; p < factor; ++p)
        {
            dyn::TruePeakInterpolator::designPhase (factor, p, phase.data(), taps);
            for (size_t n = 0; n < x->size(); ++n)
            {
                double y = 0.0;
                for (int k = 0; k < taps && (size_t) k <= n; ++k)
                    y += (double) phase[(size_t) k] * (*x)[n - (size_t) k];
                peak = std::max (peak, std::abs (y));
            }
        }
    }

    return 20.0 * std::log10 (peak);
}

class TruePeakBlocks : public testing::TestWithParam<int> {};

// The meter reads in chunks after a history of the last samples; any way of
// cutting the audio into blocks reads what one pass over all of it reads.
TEST_P (TruePeakBlocks, AnySplitReadsThePlainPass)
{
    const int rate = GetParam();
    for (const auto& [name, make] : { std::pair { "Bursts", bursts }, std::pair { "MusicLike", musicLike } })
    {
        const auto s = make (rate, true);
        dyn::Loudness meter;
        meter.prepare (rate);
        const double expected = plainTruePeakDb (s, meter.truePeakFactor());

        for (const auto& sizes : { std::vector<size_t> { s.size() }, std::vector<size_t> { 1, 7, 255, 256, 257, 4096 },
                                  std::vector<size_t> { 23, 24, 25, 1000 } })
        {
            meter.prepare (rate);
            for (size_t pos = 0, k = 0; pos < s.size(); ++k)
            {
                const auto n = std::min (sizes[k % sizes.size()], s.size() - pos);
                meter.process (s.left.data() + pos, s.right.data() + pos, (int) n);
                pos += n;
            }
            EXPECT_NEAR (meter.truePeakDb.load(), expected, 0.0005) << name << ", blocks of " << sizes[0] << "...";
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Loudness, TruePeakBlocks, testing::Values (44100, 48000, 96000));

TEST (LoudnessTruePeak, MinusInfinityUntilAudioThenTheHighestUntilReset)
{
    const int rate = 48000;
    dyn::Loudness meter;
    meter.prepare (rate);
    EXPECT_EQ (meter.truePeakDb.load(), minusInf);

    const std::vector<float> silence (samplesFor (0.5, rate), 0.0f);
    meter.process (silence.data(), silence.data(), (int) silence.size());
    EXPECT_EQ (meter.truePeakDb.load(), minusInf) << "silence has no peak";

    measureWhole (meter, periodicSine (rate, true, 6.0, 60.0, -1.0, 0.2));
    const float loud = meter.truePeakDb.load();
    EXPECT_NEAR (loud, -1.0, 0.01);

    measureWhole (meter, periodicSine (rate, false, 6.0, 60.0, -20.0, 1.0));
    EXPECT_EQ (meter.truePeakDb.load(), loud) << "held through quieter audio";

    meter.resetRequested.store (true);
    EXPECT_EQ (meter.truePeakDb.load(), loud) << "until the audio thread carries the reset out";
    measureWhole (meter, periodicSine (rate, false, 6.0, 60.0, -20.0, 0.1));
    EXPECT_NEAR (meter.truePeakDb.load(), -20.0, 0.01);

    meter.prepare (rate);
    EXPECT_EQ (meter.truePeakDb.load(), minusInf);
}

// A reset in the middle of the programme starts the reading afresh from the
// audio after it, neither from the audio before it nor from a step at the reset.
TEST (LoudnessTruePeak, AfterAResetReadsOnlyTheAudioAfterIt)
{
    const int rate = 48000;
    // A tone near the top of the band: the interpolator would ring far above
    // its crest where the tone started from silence.
    const auto tone = periodicSine (rate, true, 2.1, 30.0, -1.0, 0.5);

    dyn::Loudness meter;
    meter.prepare (rate);

    const size_t half = tone.size() / 2 + 3;
    meter.process (tone.left.data(), tone.right.data(), (int) half);
    const float before = meter.truePeakDb.load();
    meter.resetRequested.store (true);
    for (size_t pos = half; pos < tone.size(); pos += 5)
        meter.process (tone.left.data() + pos, tone.right.data() + pos, (int) std::min<size_t> (5, tone.size() - pos));
    EXPECT_NEAR (meter.truePeakDb.load(), before, 0.01) << "the tone goes on at its own true peak";

    meter.resetRequested.store (true);
    const std::vector<float> silence (64, 0.0f);
    meter.process (silence.data(), silence.data(), (int) silence.size());
    EXPECT_EQ (meter.truePeakDb.load(), minusInf) << "the tone's last samples are not read after the reset";
}

//==============================================================================
// Loudness range.

struct RangeCase
{
    const char* name;
    std::vector<Segment> segments;
    double expected;
};

void PrintTo (const RangeCase& c, std::ostream* os) { *os << c.name; }

class Tech3342Range : public testing::TestWithParam<std::tuple<RangeCase, int, bool>> {};

// EBU Tech 3342's cases: 1 kHz tones in steps of 20 s. The library's own range
// (one short-term value a second) must agree as well on steps this long.
TEST_P (Tech3342Range, ReadsWithinOneLoudnessUnit)
{
    const auto& [c, rate, stereo] = GetParam();
    const auto s = sineSegments (rate, 1000.0, stereo ? Layout::both : Layout::mono, c.segments, 1);
    dyn::Loudness meter;
    meter.prepare (rate);
    Oracle oracle (stereo ? 2u : 1u, rate);

    std::vector<float> frames;
    for (size_t pos = 0; pos < s.size(); pos += 4096)
    {
        const auto n = std::min<size_t> (4096, s.size() - pos);
        meter.process (s.left.data() + pos, stereo ? s.right.data() + pos : nullptr, (int) n);
        frames.clear();
        for (size_t i = pos; i < pos + n; ++i)
        {
            frames.push_back (s.left[i]);
            if (stereo)
                frames.push_back (s.right[i]);
        }
        ASSERT_EQ (ebur128_add_frames_float (oracle.st, frames.data(), n), EBUR128_SUCCESS);
    }

    const double range = meter.loudnessRangeLu();
    EXPECT_NEAR (range, c.expected, 1.0);
    EXPECT_NEAR (range, oracle.range(), 0.1);
    std::printf ("[ range ] %s at %d Hz, %s: %.3f LU, expected %.0f, libebur128 %.3f\n", c.name, rate,
                 stereo ? "stereo" : "mono", range, c.expected, oracle.range());
}

INSTANTIATE_TEST_SUITE_P (
    Loudness, Tech3342Range,
    testing::Combine (testing::Values (RangeCase { "Case1", { { 20.0, -20.0 }, { 20.0, -30.0 } }, 10.0 },
                                       RangeCase { "Case2", { { 20.0, -20.0 }, { 20.0, -15.0 } }, 5.0 },
                                       RangeCase { "Case3", { { 20.0, -40.0 }, { 20.0, -20.0 } }, 20.0 },
                                       RangeCase { "Case4", { { 20.0, -50.0 }, { 20.0, -35.0 }, { 20.0, -20.0 }, { 20.0, -35.0 }, { 20.0, -50.0 } }, 15.0 }),
                      testing::Values (44100, 48000, 96000),
                      testing::Bool()),
    [] (const auto& testInfo) {
        return std::string (std::get<0> (testInfo.param).name) + "_" + std::to_string (std::get<1> (testInfo.param))
               + (std::get<2> (testInfo.param) ? "_Stereo" : "_Mono");
    });

struct RangeGateCase
{
    const char* name;
    std::vector<std::pair<double, int>> values; // short-term loudness, how many
    float expected;
};

void PrintTo (const RangeGateCase& c, std::ostream* os) { *os << c.name; }

class RangeGates : public testing::TestWithParam<RangeGateCase> {};

TEST_P (RangeGates, RangeFromTheHistogram)
{
    const auto& c = GetParam();
    dyn::Loudness meter;
    meter.prepare (48000.0);

    // Filled as finishHop fills it: the bin of each short-term value, the sum of their mean squares.
    for (const auto& [lufs, count] : c.values)
    {
        const auto bin = (size_t) std::floor ((lufs + 70.0) * dyn::Loudness::rangeBinsPerLu);
        for (int i = 0; i < count; ++i)
        {
            meter.rangeCount[bin].store (meter.rangeCount[bin].load() + 1);
            meter.rangeEnergy.store (meter.rangeEnergy.load() + std::pow (10.0, (lufs + 0.691) / 10.0));
        }
    }

    if (std::isinf (c.expected))
    {
        EXPECT_EQ (meter.loudnessRangeLu(), c.expected);
    }
    else
    {
        EXPECT_NEAR (meter.loudnessRangeLu(), c.expected, 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Loudness, RangeGates,
    testing::Values (
        RangeGateCase { "Empty", {}, minusInf },
        RangeGateCase { "Steady", { { -23.0, 50 } }, 0.0f },
        RangeGateCase { "TwoLevelsEqually", { { -20.0, 50 }, { -30.0, 50 } }, 10.0f },
        // Ranks 2 and 18 of 20: one value below and one above are left out.
        RangeGateCase { "OutliersBeyondThePercentiles", { { -40.0, 1 }, { -20.0, 18 }, { -10.0, 1 } }, 0.0f },
        // Power mean about -21 LUFS, relative gate about -41 LUFS.
        RangeGateCase { "QuietValuesBelowTheRelativeGate", { { -20.0, 100 }, { -45.0, 30 } }, 0.0f },
        RangeGateCase { "QuietValuesAboveTheRelativeGate", { { -20.0, 100 }, { -38.0, 30 } }, 18.0f }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
// Reset.

TEST (LoudnessReset, HonouredAtTheStartOfTheNextProcess)
{
    const int rate = 48000;
    const auto s = sineSegments (rate, 997.0, Layout::both, { { 5.0, -10.0 } }, 1);
    dyn::Loudness meter;
    meter.prepare (rate);
    const size_t before = samplesFor (4.0, rate);
    meter.process (s.left.data(), s.right.data(), (int) before);
    const float momentary = meter.momentaryLufs.load();
    const float shortTerm = meter.shortTermLufs.load();
    const float integrated = meter.integratedLufs();
    const float range = meter.loudnessRangeLu();
    ASSERT_NEAR (momentary, -10.0, 0.1);
    ASSERT_NEAR (shortTerm, -10.0, 0.1);
    ASSERT_NEAR (integrated, -10.0, 0.1);
    ASSERT_NEAR (range, 0.0, 0.1);

    // Asked for: nothing changes until the audio thread runs again.
    meter.resetRequested.store (true);
    EXPECT_EQ (meter.momentaryLufs.load(), momentary);
    EXPECT_EQ (meter.shortTermLufs.load(), shortTerm);
    EXPECT_EQ (meter.integratedLufs(), integrated);
    EXPECT_EQ (meter.loudnessRangeLu(), range);

    // The next block is measured after the reset.
    meter.process (s.left.data() + before, s.right.data() + before, 100);
    EXPECT_FALSE (meter.resetRequested.load());
    EXPECT_EQ (meter.momentaryLufs.load(), minusInf);
    EXPECT_EQ (meter.shortTermLufs.load(), minusInf);
    EXPECT_EQ (meter.integratedLufs(), minusInf);
    EXPECT_EQ (meter.loudnessRangeLu(), minusInf);
    EXPECT_EQ (meter.hopCount, 100);
    EXPECT_EQ (meter.hopsFilled, 0);
    EXPECT_EQ (meter.hopPos, 0);
    for (size_t k = 0; k < 800; ++k)
    {
        EXPECT_EQ (meter.histCount[k].load(), 0u);
        EXPECT_EQ (meter.histEnergy[k].load(), 0.0);
    }
    for (const auto& c : meter.rangeCount)
        EXPECT_EQ (c.load(), 0u);
    EXPECT_EQ (meter.rangeEnergy.load(), 0.0);
}

TEST (LoudnessReset, ThenMeasuresLikeAFreshMeter)
{
    const int rate = 44100;
    const auto loud = musicLike (rate, true);
    dyn::Loudness meter, fresh;
    meter.prepare (rate);
    fresh.prepare (rate);

    // Half a hop into some loud audio, so that filters, hop and ring are all busy.
    int hops = 0;
    feed (meter, loud, 0, samplesFor (4.0, rate) + 1234, hops);
    ASSERT_GT (meter.integratedLufs(), -70.0f);
    meter.resetRequested.store (true);

    // Afterwards: both readings minus infinity until their blocks come, then
    // bit for bit what a freshly prepared meter reads from the same audio.
    const size_t from = samplesFor (5.0, rate);
    for (size_t pos = from; pos < from + samplesFor (4.0, rate); pos += 1000)
    {
        const int n = (int) std::min<size_t> (1000, from + samplesFor (4.0, rate) - pos);
        meter.process (loud.left.data() + pos, loud.right.data() + pos, n);
        fresh.process (loud.left.data() + pos, loud.right.data() + pos, n);
        const size_t done = pos + (size_t) n - from;

        EXPECT_EQ (meter.momentaryLufs.load(), fresh.momentaryLufs.load()) << done;
        EXPECT_EQ (meter.shortTermLufs.load(), fresh.shortTermLufs.load()) << done;
        EXPECT_EQ (meter.integratedLufs(), fresh.integratedLufs()) << done;
        EXPECT_EQ (meter.loudnessRangeLu(), fresh.loudnessRangeLu()) << done;
        if (done < 4 * (size_t) meter.hopSize)
        {
            EXPECT_EQ (meter.integratedLufs(), minusInf) << done;
        }
        if (done < 30 * (size_t) meter.hopSize)
        {
            EXPECT_EQ (meter.shortTermLufs.load(), minusInf) << done;
        }
    }
    EXPECT_GT (meter.shortTermLufs.load(), -70.0f);
}

TEST (LoudnessReset, SilenceAfterAResetReadsNothing)
{
    const int rate = 48000;
    const auto s = sineSegments (rate, 997.0, Layout::both, { { 3.5, -10.0 } }, 1);
    dyn::Loudness meter;
    meter.prepare (rate);
    meter.process (s.left.data(), s.right.data(), (int) s.size());
    ASSERT_GT (meter.shortTermLufs.load(), -70.0f);

    meter.resetRequested.store (true);
    const std::vector<float> silence (samplesFor (4.0, rate), 0.0f);
    meter.process (silence.data(), silence.data(), (int) silence.size());
    EXPECT_EQ (meter.momentaryLufs.load(), minusInf);
    EXPECT_EQ (meter.shortTermLufs.load(), minusInf);
    EXPECT_EQ (meter.integratedLufs(), minusInf);
    EXPECT_EQ (meter.loudnessRangeLu(), minusInf);
    EXPECT_EQ (meter.truePeakDb.load(), minusInf);
}

TEST (LoudnessReset, PrepareLeavesTheRequestAlone)
{
    dyn::Loudness meter;
    meter.resetRequested.store (true);
    meter.prepare (48000.0);
    EXPECT_TRUE (meter.resetRequested.load());

    const float x = 0.5f;
    meter.process (&x, nullptr, 1);
    EXPECT_FALSE (meter.resetRequested.load());
}

TEST (LoudnessReset, KeepsTheFilterCoefficients)
{
    dyn::Loudness meter;
    meter.prepare (96000.0);
    const auto shelf = meter.shelf;
    const auto highPass = meter.highPass;
    meter.resetRequested.store (true);
    const float x = 0.5f;
    meter.process (&x, &x, 1);
    EXPECT_EQ (meter.shelf.b0, shelf.b0);
    EXPECT_EQ (meter.shelf.a2, shelf.a2);
    EXPECT_EQ (meter.highPass.a1, highPass.a1);
    EXPECT_EQ (meter.hopSize, 9600);
}

} // namespace
