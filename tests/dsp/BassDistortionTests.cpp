#include "dsp/Limiter.h"

#include "Distortion.h"
#include "DspTestSignals.h"
#include "IntegratedLoudness.h"
#include "ProgramSignals.h"
#include "TruePeakMeter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

/*  How clean the limiter stays when it works hard on bass: steady tones,
    the SMPTE twin tone, and drums over a sustained bass, into a -1 dBTP
    ceiling; and what the longer hold costs in loudness. The figures of the
    limiter that held every reduction for the lookahead alone (`beforeDb`,
    `beforeLufs`) are the floor that every case must beat, or stay near. */

using namespace ktrtest;

namespace
{

constexpr float ceilingDb = -1.0f;
// The limiter gets 1.5 s to reach a steady reduction before the measurement. One second holds a
// whole number of periods of the tones used, since their frequencies are whole hertz.
constexpr double settleSeconds = 1.5, measureSeconds = 1.0;

/** A release mode and a lookahead: the bass promises hold in each. */
struct Mode
{
    // The defaults are what limit() uses when no mode is given, as in the twin tone and drum
    // tests.
    bool autoRelease = false;
    float lookaheadMs = 2.0f;
};

// Takes the signal by value and limits that copy in place, as one channel, with a new limiter per
// call so that no gain state carries over between cases. The last block is shorter when the length
// is no multiple of 512: 110250 samples (2.5 s at 44.1 kHz) give 215 full blocks and one of 170.
std::vector<float> limit (std::vector<float> x, double rate, float inputDb, float releaseMs, Mode mode = {})
{
    dyn::Limiter lim;
    lim.prepare (rate, 512);
    lim.setLookahead (mode.lookaheadMs);
    dyn::LimParams p;
    p.inputDb = inputDb;
    p.ceilingDb = ceilingDb;
    p.releaseMs = releaseMs;
    p.autoRelease = mode.autoRelease;

    for (size_t pos = 0; pos < x.size(); pos += 512)
    {
        float* ptr = x.data() + pos;
        lim.process (&ptr, 1, (int) std::min<size_t> (512, x.size() - pos), p);
    }

    return x;
}

// The peak of 0.5 sets the reduction: -6 dBFS plus 12 dB of input gain is +6, 7 dB over the -1 dB
// ceiling; plus 7 dB it is +1, 2 dB over.
std::vector<float> tone (double rate, double hz, double seconds)
{
    std::vector<float> x ((size_t) (seconds * rate));

    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) (0.5 * std::sin (2.0 * pi * hz * (double) i / rate)); // -6 dBFS

    return x;
}

// y must hold at least fromSeconds + measureSeconds of signal, as the analysis reads straight from
// its data.
double thdAfter (const std::vector<float>& y, double rate, double hz, double fromSeconds)
{
    const auto start = (size_t) (fromSeconds * rate);
    return Distortion::thdPlusNoiseDb (y.data() + start, (size_t) (measureSeconds * rate), rate, hz);
}

//==============================================================================
struct ToneCase
{
    double rate;
    double hz;
    float inputDb;                   // +12: about 7 dB of reduction; +7: about 2 dB
    std::array<double, 3> beforeDb;  // releases 10, 100, 1000 ms
};

// beforeDb and beforeLufs are read with the same index as this array, so the three must keep one
// order.
constexpr std::array<float, 3> releasesMs { 10.0f, 100.0f, 1000.0f };

class BassTone : public testing::TestWithParam<ToneCase> {};

TEST_P (BassTone, ThdPlusNoiseBeatsTheLookaheadOnlyLimiter)
{
    const auto c = GetParam();
    const auto input = tone (c.rate, c.hz, settleSeconds + measureSeconds);

    // The first entry is the default, Manual at 2 ms; it alone gets no slack in the cases that
    // were already at the noise floor.
    for (const auto mode : { Mode {}, Mode { false, 0.5f }, Mode { false, 10.0f }, Mode { false, 20.0f }, Mode { true, 0.5f },
                             Mode { true, 2.0f }, Mode { true, 10.0f }, Mode { true, 20.0f } })
    for (size_t r = 0; r < releasesMs.size(); ++r)
    {
        SCOPED_TRACE (testing::Message() << (mode.autoRelease ? "Auto" : "Manual") << " at " << mode.lookaheadMs << " ms");
        const double before = c.beforeDb[r];
        const double thd = thdAfter (limit (input, c.rate, c.inputDb, releasesMs[r], mode), c.rate, c.hz, settleSeconds);

        // At least as clean as before, and 20 dB cleaner wherever that was
        // audible (above -60 dB); 50 Hz at 7 dB of reduction as clean as the
        // best free limiters measured at the same settings.
        double bound = before > -60.0 ? before - 20.0 : before;

        // The minimum can only tighten the bound. At 44.1 kHz, release 10 ms goes from -23.3 - 20
        // = -43.3 to -60 and 100 ms from -58.8 to -75, while 1000 ms keeps its stricter -77.7.
        if (c.hz == 50.0 && c.inputDb == 12.0f)
            bound = std::min (bound, releasesMs[r] == 10.0f ? -60.0 : -75.0);

        // Near -92 dB the figure is the arithmetic's own floor: another
        // lookahead moves it by tenths of a dB (0.5 ms: -92.1 for a 1 kHz tone).
        const bool partsLimiter = ! mode.autoRelease && mode.lookaheadMs == 2.0f;
        // A recorded -92.3 thus allows -91.8 in the other modes, while the default mode must still
        // reach -92.3.
        if (! partsLimiter && before <= -90.0)
            bound = before + 0.5;

        EXPECT_LE (thd, bound) << "release " << releasesMs[r] << " ms";
        std::printf ("[ thd+n    ] %5.0f Hz %3.0f dB in, %6.0f Hz, release %4.0f ms, %s at %4.1f ms: %7.1f dB (before %6.1f)\n",
                     c.hz, c.inputDb, c.rate, releasesMs[r], mode.autoRelease ? "Auto  " : "Manual", (double) mode.lookaheadMs, thd, before);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Limiter, BassTone,
    testing::Values (ToneCase { 44100.0, 30.0, 12.0f, { -18.1, -32.5, -51.1 } },
                     ToneCase { 44100.0, 30.0, 7.0f, { -21.8, -32.5, -51.1 } },
                     ToneCase { 44100.0, 50.0, 12.0f, { -23.3, -38.8, -57.7 } },
                     ToneCase { 44100.0, 50.0, 7.0f, { -24.5, -38.8, -57.7 } },
                     ToneCase { 44100.0, 100.0, 12.0f, { -34.4, -51.6, -70.7 } },
                     ToneCase { 44100.0, 100.0, 7.0f, { -34.4, -51.6, -70.7 } },
                     ToneCase { 44100.0, 200.0, 12.0f, { -63.4, -79.4, -97.3 } },
                     ToneCase { 44100.0, 200.0, 7.0f, { -63.4, -79.4, -97.3 } },
                     ToneCase { 44100.0, 1000.0, 12.0f, { -92.3, -92.3, -92.3 } },
                     ToneCase { 48000.0, 30.0, 12.0f, { -18.1, -32.5, -51.1 } },
                     ToneCase { 48000.0, 30.0, 7.0f, { -21.8, -32.5, -51.1 } },
                     ToneCase { 48000.0, 50.0, 12.0f, { -23.2, -38.8, -57.6 } },
                     ToneCase { 48000.0, 50.0, 7.0f, { -24.5, -38.8, -57.6 } },
                     ToneCase { 48000.0, 100.0, 12.0f, { -34.3, -51.4, -70.6 } },
                     ToneCase { 48000.0, 100.0, 7.0f, { -34.3, -51.4, -70.6 } },
                     ToneCase { 48000.0, 200.0, 12.0f, { -62.3, -78.5, -97.5 } },
                     ToneCase { 48000.0, 200.0, 7.0f, { -62.3, -78.5, -97.5 } },
                     ToneCase { 48000.0, 1000.0, 12.0f, { -120.0, -120.0, -120.0 } }),
    [] (const auto& testInfo)
    {
        // Frequency, input gain and rate together tell the cases apart; gtest needs unique names
        // made of letters, digits and underscores. The casts to int keep the decimal point of
        // to_string out of them.
        const auto& p = testInfo.param;
        return std::to_string ((int) p.hz) + "Hz_in" + std::to_string ((int) p.inputDb) + "dB_" + std::to_string ((int) p.rate);
    });

//==============================================================================
/*  Above the bass hold's range a steady tone's crests recur every half period
    (1.7 ms at 300 Hz), and a window that holds each reduction across that gap
    keeps the gain still: Manual from 2 ms, and Auto at every lookahead, whose
    early ramp spans the whole latency. A reading that let the gain fall
    between the crests (a 0.5 ms final step measured -39 dB at 300 Hz) fails
    here; Manual at 0.5 ms cannot span the gap, by design. */
struct MidToneCase
{
    double rate;
    double hz;
};

class MidTone : public testing::TestWithParam<MidToneCase> {};

TEST_P (MidTone, AHeavilyLimitedSteadyToneStaysClean)
{
    const auto c = GetParam();
    const auto input = tone (c.rate, c.hz, settleSeconds + measureSeconds);

    for (const auto mode : { Mode {}, Mode { false, 10.0f }, Mode { true, 0.5f }, Mode { true, 2.0f }, Mode { true, 10.0f },
                             Mode { true, 20.0f } })
        for (const float releaseMs : { 10.0f, 100.0f })
        {
            SCOPED_TRACE (testing::Message() << (mode.autoRelease ? "Auto" : "Manual") << " at " << mode.lookaheadMs
                                             << " ms, release " << releaseMs << " ms");
            const double thd = thdAfter (limit (input, c.rate, 12.0f, releaseMs, mode), c.rate, c.hz, settleSeconds);
            EXPECT_LE (thd, -90.0);
        }
}

INSTANTIATE_TEST_SUITE_P (Limiter, MidTone,
                          testing::Values (MidToneCase { 44100.0, 300.0 }, MidToneCase { 44100.0, 500.0 },
                                           MidToneCase { 48000.0, 300.0 }, MidToneCase { 48000.0, 700.0 }),
                          [] (const auto& testInfo)
                          { return std::to_string ((int) testInfo.param.hz) + "Hz_" + std::to_string ((int) testInfo.param.rate); });

//==============================================================================
struct ImdCase
{
    double rate;
    float releaseMs;
    double boundDb;
};

class TwinTone : public testing::TestWithParam<ImdCase> {};

// The strong low tone moves the limiter's gain, and the weak high tone shows that movement as
// sidebands around 7 kHz, spaced by multiples of 60 Hz. With 12 dB of input gain the peaks stand
// 13 dB over the ceiling.
TEST_P (TwinTone, SmpteImdStaysLow)
{
    const auto c = GetParam();
    std::vector<float> x ((size_t) ((settleSeconds + measureSeconds) * c.rate));

    for (size_t i = 0; i < x.size(); ++i)
    {
        const double t = (double) i / c.rate;
        x[i] = (float) (0.8 * std::sin (2.0 * pi * 60.0 * t) + 0.2 * std::sin (2.0 * pi * 7000.0 * t)); // 0 dBFS peak
    }

    const auto y = limit (x, c.rate, 12.0f, c.releaseMs);
    const auto start = (size_t) (settleSeconds * c.rate);
    const double imd = Distortion::imdDb (y.data() + start, (size_t) (measureSeconds * c.rate), c.rate, 60.0, 7000.0);
    // The 10 ms cases get 18 dB more room than the 100 ms ones: the low tone peaks once per half
    // period, about 8.3 ms, and a release of similar length lets the gain move more between peaks.
    EXPECT_LE (imd, c.boundDb);
    std::printf ("[ imd      ] %6.0f Hz, release %4.0f ms: %7.1f dB\n", c.rate, c.releaseMs, imd);
}

INSTANTIATE_TEST_SUITE_P (Limiter, TwinTone,
                          testing::Values (ImdCase { 44100.0, 10.0f, -32.0 }, ImdCase { 44100.0, 100.0f, -50.0 },
                                           ImdCase { 48000.0, 10.0f, -32.0 }, ImdCase { 48000.0, 100.0f, -50.0 }),
                          [] (const auto& testInfo)
                          {
                              return std::to_string ((int) testInfo.param.rate) + "Hz_release"
                                   + std::to_string ((int) testInfo.param.releaseMs) + "ms";
                          });

//==============================================================================
class DrumsOverBass : public testing::TestWithParam<float> {};

TEST_P (DrumsOverBass, TransientsAreCaughtAndTheBassIsCleanOnceTheyHavePassed)
{
    // Two seconds of kick and snare over a 50 Hz bass at -6 dBFS, then the
    // bass alone; +12 dB into the ceiling.
    const float releaseMs = GetParam();
    const double rate = 48000.0, drumsSeconds = 2.0;
    // Four seconds in all: two with drums, one for the gain to recover, one to measure.
    auto x = tone (rate, 50.0, drumsSeconds + 1.0 + measureSeconds);
    Noise noise (5);
    double snareNoise = 0.0;

    for (size_t i = 0; i < (size_t) (drumsSeconds * rate); ++i)
    {
        const double t = (double) i / rate;
        // Both times restart at zero each half second, so kicks fall at 0, 0.5, 1 and 1.5 s and
        // snares midway between, at 0.25, 0.75, 1.25 and 1.75 s.
        const double beat = std::fmod (t, 0.5), snareTime = std::fmod (t + 0.25, 0.5);
        // A one-pole low-pass that moves 60% of the way to each new noise value and so dulls the
        // snare. It runs on between hits; the exponential below shapes the hits, falling to 1/e in
        // about 29 ms.
        snareNoise += 0.6 * (noise.next() - snareNoise);
        x[i] += (float) (0.45 * kickAt (beat) + 0.4 * std::exp (-snareTime * 35.0) * snareNoise);
    }

    const auto y = limit (x, rate, 12.0f, releaseMs);
    const double ceiling = std::pow (10.0, ceilingDb / 20.0);
    const TruePeakMeter meter;

    // The samples are floats, so the ceiling is rounded to float too; a sample sitting right on it
    // could otherwise fail by the rounding alone.
    EXPECT_LE (TruePeakMeter::samplePeak (y.data(), y.size()), (double) (float) ceiling);
    // The waveform between samples can rise above the samples themselves, so the reconstructed
    // peak gets 0.10 dB of room.
    EXPECT_LE (dB (meter.truePeak (y.data(), y.size()) / ceiling), 0.10);

    // A second after the last hit the reduction is the bass's own again, even
    // at the slowest release here.
    const double thd = thdAfter (y, rate, 50.0, drumsSeconds + 1.0);
    // The limits that BassTone sets for 50 Hz at 12 dB in, at these two releases: with the drums
    // gone, the signal is that same tone.
    EXPECT_LE (thd, releaseMs <= 10.0f ? -60.0 : -75.0);
    std::printf ("[ drums    ] release %4.0f ms: bass THD+N %7.1f dB after the drums\n", releaseMs, thd);
}

INSTANTIATE_TEST_SUITE_P (Limiter, DrumsOverBass, testing::Values (10.0f, 100.0f),
                          [] (const auto& testInfo) { return "release" + std::to_string ((int) testInfo.param) + "ms"; });

//==============================================================================
struct LoudnessCase
{
    float inputDb;
    std::array<double, 3> beforeLufs; // releases 10, 100, 1000 ms
};

class PinkNoiseLoudness : public testing::TestWithParam<LoudnessCase> {};

// Keeping the gain down for longer makes the output quieter, and this bounds that price. The check
// is one-sided, so louder output passes: at 6 dB in and 10 ms, the recorded -9.35 allows anything
// from -9.65 LUFS upwards.
TEST_P (PinkNoiseLoudness, TheBassHoldCostsAtMostAThirdOfALoudnessUnit)
{
    const auto c = GetParam();
    const double rate = 48000.0;
    const Stereo input = makeProgram (Program::pink, rate, 20.0);

    for (size_t r = 0; r < releasesMs.size(); ++r)
    {
        dyn::Limiter lim;
        // No setLookahead call follows, so the limiter runs with the lookahead it has after
        // prepare.
        lim.prepare (rate, 512);
        dyn::LimParams p;
        p.inputDb = c.inputDb;
        p.ceilingDb = ceilingDb;
        p.releaseMs = releasesMs[r];
        // The limiter works in place, so each release starts from a new copy of the unlimited
        // input.
        Stereo out = input;
        inBlocks (out, 2, 512, [&] (float* const* ptrs, int n, int len) { lim.process (ptrs, n, len, p); });

        const double lufs = integratedLufs (out, rate);
        EXPECT_GE (lufs, c.beforeLufs[r] - 0.3) << "release " << releasesMs[r] << " ms";
        std::printf ("[ loudness ] pink noise +%2.0f dB, release %4.0f ms: %6.2f LUFS (before %6.2f)\n", c.inputDb,
                     releasesMs[r], lufs, c.beforeLufs[r]);
    }
}

INSTANTIATE_TEST_SUITE_P (Limiter, PinkNoiseLoudness,
                          testing::Values (LoudnessCase { 6.0f, { -9.35, -9.37, -9.59 } },
                                           LoudnessCase { 12.0f, { -6.71, -7.99, -9.33 } }),
                          [] (const auto& testInfo) { return "in" + std::to_string ((int) testInfo.param.inputDb) + "dB"; });

} // namespace
