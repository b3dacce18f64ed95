#include "Processor.h"
#include "../ProcessorTestSupport.h"
#include "DspTestSignals.h"
#include "IdealTruePeak.h"
#include "TruePeakMeter.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

/*  The ceiling holds on true-peak meters: the whole audio path (colour stage
    and limiter), over a table of signals, settings, rates and layouts, read
    by the 16x reference meter of TruePeakMeter.h and by libebur128's BS.1770-4
    true peak. The sample peak never passes the ceiling at all. */

using namespace ktrtest;

namespace
{

constexpr double referenceMeterMarginDb = 0.10;
constexpr double bs1770MarginDb = 0.05;

enum class Signal { spike, square, sineQuarter, sineSevenSixteenths, sine045Fs, sineNearNyquist, sine049Fs, whiteNoise,
                    pinkNoise, bandNoise, burst, music };

const char* name (Signal s)
{
    switch (s)
    {
        case Signal::spike:               return "Spike";
        case Signal::square:              return "Square";
        case Signal::sineQuarter:         return "SineQuarterFs";
        case Signal::sineSevenSixteenths: return "SineSevenSixteenthsFs";
        case Signal::sine045Fs:           return "Sine045Fs";
        case Signal::sineNearNyquist:     return "Sine047Fs";
        case Signal::sine049Fs:           return "Sine049Fs";
        case Signal::whiteNoise:          return "WhiteNoise";
        case Signal::pinkNoise:           return "PinkNoise";
        case Signal::bandNoise:           return "BandNoise";
        case Signal::burst:               return "BurstAfterSilence";
        case Signal::music:               return "MusicLike";
    }

    return "";
}

void normalise (std::vector<float>& x)
{
    const double peak = TruePeakMeter::samplePeak (x.data(), x.size());

    if (peak > 0.0)
        for (auto& v : x)
            v = (float) (v / peak);
}

/** `seconds` of the signal at full scale (sample peak 1). */
Stereo makeSignal (Signal sig, double rate, double seconds = 0.3)
{
    const auto n = (size_t) (seconds * rate);
    Stereo s (n);

    for (int c = 0; c < 2; ++c)
    {
        auto& x = s.ch[(size_t) c];
        Noise noise ((std::uint64_t) (c + 1));
        double z[7] {};

        for (size_t i = 0; i < n; ++i)
        {
            const double t = (double) i / rate;

            switch (sig)
            {
                case Signal::spike:
                    x[i] = i == n / (3 + (size_t) c) ? (c == 0 ? 1.0f : -1.0f) : 0.0f;
                    break;
                case Signal::square: // naive, not band-limited
                    x[i] = std::sin (2.0 * pi * (c == 0 ? 997.0 : 661.0) * t) >= 0.0 ? 1.0f : -1.0f;
                    break;
                case Signal::sineQuarter: // samples at +-0.707, crest between them
                    x[i] = (float) std::sin (2.0 * pi * 0.25 * (double) i + pi / 4.0 + c);
                    break;
                case Signal::sineSevenSixteenths:
                    x[i] = (float) std::sin (2.0 * pi * (7.0 / 16.0) * (double) i + pi / 16.0 + c);
                    break;
                case Signal::sine045Fs:
                    x[i] = (float) std::sin (2.0 * pi * 0.45 * (double) i + 0.7 * c);
                    break;
                case Signal::sineNearNyquist:
                    x[i] = (float) std::sin (2.0 * pi * 0.47 * (double) i + 0.3 * c);
                    break;
                case Signal::sine049Fs:
                    x[i] = (float) std::sin (2.0 * pi * 0.49 * (double) i + 0.5 * c);
                    break;
                case Signal::whiteNoise:
                    x[i] = noise.next();
                    break;
                case Signal::pinkNoise: // Kellet's filter
                {
                    const double w = noise.next();
                    z[0] = 0.99886 * z[0] + w * 0.0555179;
                    z[1] = 0.99332 * z[1] + w * 0.0750759;
                    z[2] = 0.96900 * z[2] + w * 0.1538520;
                    z[3] = 0.86650 * z[3] + w * 0.3104856;
                    z[4] = 0.55000 * z[4] + w * 0.5329522;
                    z[5] = -0.7616 * z[5] - w * 0.0168980;
                    x[i] = (float) (z[0] + z[1] + z[2] + z[3] + z[4] + z[5] + z[6] + w * 0.5362);
                    z[6] = w * 0.115926;
                    break;
                }
                case Signal::bandNoise: // white noise through a resonator around 6 kHz
                {
                    const double w = 2.0 * pi * 6000.0 / rate, r = 0.97;
                    const double y = noise.next() + 2.0 * r * std::cos (w) * z[0] - r * r * z[1];
                    z[1] = z[0];
                    z[0] = y;
                    x[i] = (float) y;
                    break;
                }
                case Signal::burst: // silence, then at once a 3 kHz cosine from its crest, or noise
                    x[i] = i < n / 2 ? 0.0f
                                     : c == 0 ? (float) std::cos (2.0 * pi * 3000.0 * (double) (i - n / 2) / rate)
                                              : noise.next();
                    break;
                case Signal::music: // a kick, a bass line, a chord and a little noise
                {
                    const double beat = std::fmod (t, 0.25);
                    const double kick = std::exp (-beat * 18.0) * std::sin (2.0 * pi * 55.0 * beat * (1.0 + 2.0 * std::exp (-beat * 40.0)));
                    z[0] += 0.2 * (noise.next() - z[0]);
                    x[i] = (float) (0.45 * kick + 0.25 * std::sin (2.0 * pi * (55.0 + 27.5 * std::floor (t * 4.0)) * t)
                                    + 0.1 * (std::sin (2.0 * pi * 440.0 * t + c) + std::sin (2.0 * pi * 554.4 * t) + std::sin (2.0 * pi * 659.3 * t))
                                    + 0.3 * z[0] + 0.03 * noise.next());
                    break;
                }
            }
        }

        normalise (x);
    }

    return s;
}

double bs1770TruePeak (const std::vector<float>& x, double rate)
{
    auto* state = ebur128_init (1, (unsigned long) rate, EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float (state, x.data(), x.size());
    double peak = 0.0;
    ebur128_true_peak (state, 0, &peak);
    ebur128_destroy (&state);
    return peak;
}

struct Settings
{
    float ceilingDb, releaseMs, inputDb;
    int colour, channels;
    bool autoRelease = false; // the tables below hold the limiter at its Manual 2 ms unless they say
    float lookaheadMs = 2.0f;
};

/** The processor's output for the signal, in 512-sample blocks, latency and all. */
Stereo render (const Stereo& input, double rate, const Settings& s)
{
    lm::Processor p;
    const auto layout = s.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    EXPECT_TRUE (p.setBusesLayout ({ { layout }, { layout } }));
    setValue (p, "lm_input", s.inputDb);
    setValue (p, "lm_ceiling", s.ceilingDb);
    setValue (p, "lm_release", s.releaseMs);
    setValue (p, "lm_color", (float) s.colour);
    setValue (p, lm::Processor::releaseModeId, s.autoRelease ? 1.0f : 0.0f);
    setValue (p, lm::Processor::lookaheadId, s.lookaheadMs);
    p.prepareToPlay (rate, 512);

    Stereo out = input;
    juce::MidiBuffer midi;
    inBlocks (out, s.channels, 512, [&] (float* const* ptrs, int channels, int len)
    {
        juce::AudioBuffer<float> block (const_cast<float**> (ptrs), channels, len);
        p.processBlock (block, midi);
    });

    return out;
}

class TruePeakTable : public testing::TestWithParam<std::tuple<Signal, double>> {};

TEST_P (TruePeakTable, OutputStaysUnderTheCeilingOnTruePeakMeters)
{
    const auto [signal, rate] = GetParam();
    const TruePeakMeter meter;
    const Stereo input = makeSignal (signal, rate);
    double worstReference = -100.0, worstBs1770 = -100.0, leastLoud = 100.0;

    for (float ceilingDb : { -0.1f, -1.0f, -6.0f })
        for (float releaseMs : { 10.0f, 100.0f, 1000.0f })
            for (float inputDb : { 6.0f, 24.0f })
                for (int colour : { 0, 1, 2 })
                    for (int channels : { 1, 2 })
                    {
                        const Settings s { ceilingDb, releaseMs, inputDb, colour, channels };
                        SCOPED_TRACE (testing::Message() << "ceiling " << ceilingDb << " dBTP, release " << releaseMs
                                                         << " ms, input +" << inputDb << " dB, colour " << colour
                                                         << ", " << channels << " ch");
                        const Stereo out = render (input, rate, s);
                        const double ceiling = std::pow (10.0, (double) ceilingDb / 20.0);
                        double loudest = -100.0;

                        for (int c = 0; c < channels; ++c)
                        {
                            const auto& x = out.ch[(size_t) c];
                            ASSERT_LE (TruePeakMeter::samplePeak (x.data(), x.size()), (double) (float) ceiling);

                            const double reference = dB (meter.truePeak (x.data(), x.size()) / ceiling);
                            const double bs1770 = dB (bs1770TruePeak (x, rate) / ceiling);
                            EXPECT_LE (reference, referenceMeterMarginDb);
                            EXPECT_LE (bs1770, bs1770MarginDb);
                            worstReference = std::max (worstReference, reference);
                            worstBs1770 = std::max (worstBs1770, bs1770);
                            loudest = std::max (loudest, reference);
                        }

                        // No blanket margin: driven 24 dB into the ceiling, the
                        // output's true peak reaches it.
                        if (inputDb >= 24.0f)
                        {
                            EXPECT_GE (loudest, -0.1);
                            leastLoud = std::min (leastLoud, loudest);
                        }
                    }

    std::printf ("[ ceiling  ] %s %.0f Hz: true peak at most %+.3f dB (16x) and %+.3f dB (BS.1770) over the ceiling; "
                 "at +24 dB at least %+.3f dB\n", name (signal), rate, worstReference, worstBs1770, leastLoud);
}

INSTANTIATE_TEST_SUITE_P (
    Limiter, TruePeakTable,
    testing::Combine (testing::Values (Signal::spike, Signal::square, Signal::sineQuarter, Signal::sineSevenSixteenths,
                                       Signal::sineNearNyquist, Signal::whiteNoise, Signal::pinkNoise, Signal::bandNoise,
                                       Signal::burst, Signal::music),
                      testing::Values (44100.0, 48000.0, 96000.0)),
    [] (const auto& testInfo)
    {
        return std::string (name (std::get<0> (testInfo.param))) + "_" + std::to_string ((int) std::get<1> (testInfo.param)) + "Hz";
    });

//==============================================================================
/*  The ideal reconstruction: what any meter reads at most on a signal that
    starts and ends in silence. Full-band noise, tones near fs/2, a naive
    square wave and every colour's harmonics stay under the ceiling on it too.
    The whole response comes out (the input followed by silence), so that the
    reconstruction's wrap from the end to the start meets silence on both
    sides. */
constexpr double idealMarginDb = 0.02;

Stereo renderWhole (const Stereo& input, double rate, const Settings& s)
{
    Stereo padded (input.size() + (size_t) (0.04 * rate));

    for (int c = 0; c < 2; ++c)
        std::copy (input.ch[(size_t) c].begin(), input.ch[(size_t) c].end(), padded.ch[(size_t) c].begin());

    return render (padded, rate, s);
}

/** How far over the ceiling an output reads, dB, on an ideal reconstruction and on BS.1770's meter. */
struct Over
{
    double ideal = -100.0, bs1770 = -100.0;
};

/** Checks both channels of `out` against the ceiling: the samples, the ideal
    reconstruction, BS.1770's meter and, where given, the reference meter. */
Over checkUnderTheCeiling (const Stereo& out, double rate, float ceilingDb, const IdealTruePeak& ideal, const TruePeakMeter* meter)
{
    const double ceiling = std::pow (10.0, (double) ceilingDb / 20.0);
    const auto [left, right] = ideal.truePeaks (out.ch[0], out.ch[1]);
    Over worst;

    for (int c = 0; c < 2; ++c)
    {
        const auto& x = out.ch[(size_t) c];
        EXPECT_LE (TruePeakMeter::samplePeak (x.data(), x.size()), (double) (float) ceiling) << "channel " << c;

        const double over = dB ((c == 0 ? left : right) / ceiling);
        const double bs1770 = dB (bs1770TruePeak (x, rate) / ceiling);
        EXPECT_LE (over, idealMarginDb) << "channel " << c;
        EXPECT_LE (bs1770, bs1770MarginDb) << "channel " << c;

        if (meter != nullptr)
        {
            EXPECT_LE (dB (meter->truePeak (x.data(), x.size()) / ceiling), referenceMeterMarginDb) << "channel " << c;
        }

        worst.ideal = std::max (worst.ideal, over);
        worst.bs1770 = std::max (worst.bs1770, bs1770);
    }

    return worst;
}

class IdealCeilingTable : public testing::TestWithParam<std::tuple<Signal, double>> {};

TEST_P (IdealCeilingTable, OutputStaysUnderTheCeilingOnAnIdealReconstruction)
{
    const auto [signal, rate] = GetParam();
    const IdealTruePeak ideal;
    const TruePeakMeter meter;
    const Stereo input = makeSignal (signal, rate, 0.2);
    double worstIdeal[3] { -100.0, -100.0, -100.0 }, worstBs1770 = -100.0;

    for (float ceilingDb : { -0.1f, -1.0f, -6.0f })
        for (float releaseMs : { 10.0f, 1000.0f })
            for (float inputDb : { 6.0f, 24.0f })
                for (int colour : { 0, 1, 2 })
                {
                    const Settings s { ceilingDb, releaseMs, inputDb, colour, 2 };
                    SCOPED_TRACE (testing::Message() << "ceiling " << ceilingDb << " dBTP, release " << releaseMs
                                                     << " ms, input +" << inputDb << " dB, colour " << colour);
                    const auto worst = checkUnderTheCeiling (renderWhole (input, rate, s), rate, ceilingDb, ideal, &meter);
                    worstIdeal[colour] = std::max (worstIdeal[colour], worst.ideal);
                    worstBs1770 = std::max (worstBs1770, worst.bs1770);
                }

    std::printf ("[ ideal    ] %s %.0f Hz: true peak at most %+.3f / %+.3f / %+.3f dB (ideal; Clean / Warm / Tape) "
                 "and %+.3f dB (BS.1770) over the ceiling\n",
                 name (signal), rate, worstIdeal[0], worstIdeal[1], worstIdeal[2], worstBs1770);
}

INSTANTIATE_TEST_SUITE_P (
    Limiter, IdealCeilingTable,
    testing::Combine (testing::Values (Signal::whiteNoise, Signal::pinkNoise, Signal::sine045Fs, Signal::sineNearNyquist,
                                       Signal::sine049Fs, Signal::square, Signal::spike, Signal::music),
                      testing::Values (44100.0, 48000.0, 96000.0)),
    [] (const auto& testInfo)
    {
        return std::string (name (std::get<0> (testInfo.param))) + "_" + std::to_string ((int) std::get<1> (testInfo.param)) + "Hz";
    });

// The high rates, each with every colour as above, on the signals whose
// content reaches the top of the band.
INSTANTIATE_TEST_SUITE_P (
    LimiterHighRates, IdealCeilingTable,
    testing::Combine (testing::Values (Signal::whiteNoise, Signal::pinkNoise, Signal::sineNearNyquist, Signal::square,
                                       Signal::spike, Signal::music),
                      testing::Values (88200.0, 176400.0, 192000.0)),
    [] (const auto& testInfo)
    {
        return std::string (name (std::get<0> (testInfo.param))) + "_" + std::to_string ((int) std::get<1> (testInfo.param)) + "Hz";
    });

//==============================================================================
/*  The same promises in every release mode and at the lookahead's ends and
    middle: Auto's early reading only ever adds reduction, and a longer or
    shorter window changes where the gain moves, never how far. */
struct ModeCase
{
    bool autoRelease;
    float lookaheadMs;
};

class CeilingInEveryMode : public testing::TestWithParam<std::tuple<ModeCase, Signal, double>> {};

TEST_P (CeilingInEveryMode, OutputStaysUnderTheCeilingOnAnIdealReconstruction)
{
    const auto [mode, signal, rate] = GetParam();
    const IdealTruePeak ideal;
    const Stereo input = makeSignal (signal, rate, 0.2);
    double worstIdeal = -100.0, worstBs1770 = -100.0;

    for (float ceilingDb : { -0.1f, -1.0f })
        for (float releaseMs : { 10.0f, 1000.0f })
            for (int colour : { 0, 1, 2 })
            {
                const Settings s { ceilingDb, releaseMs, 24.0f, colour, 2, mode.autoRelease, mode.lookaheadMs };
                SCOPED_TRACE (testing::Message() << "ceiling " << ceilingDb << " dBTP, release " << releaseMs << " ms, colour " << colour);
                const auto worst = checkUnderTheCeiling (renderWhole (input, rate, s), rate, ceilingDb, ideal, nullptr);
                worstIdeal = std::max (worstIdeal, worst.ideal);
                worstBs1770 = std::max (worstBs1770, worst.bs1770);
            }

    std::printf ("[ modes    ] %s at %.1f ms, %s %.0f Hz: at most %+.3f dB (ideal) and %+.3f dB (BS.1770) over the ceiling\n",
                 mode.autoRelease ? "Auto" : "Manual", (double) mode.lookaheadMs, name (signal), rate, worstIdeal, worstBs1770);
}

INSTANTIATE_TEST_SUITE_P (
    Limiter, CeilingInEveryMode,
    testing::Combine (testing::Values (ModeCase { false, 0.5f }, ModeCase { false, 10.0f }, ModeCase { false, 20.0f },
                                       ModeCase { true, 0.5f }, ModeCase { true, 2.0f }, ModeCase { true, 10.0f },
                                       ModeCase { true, 20.0f }),
                      testing::Values (Signal::whiteNoise, Signal::sineNearNyquist, Signal::square, Signal::spike, Signal::burst,
                                       Signal::music),
                      testing::Values (44100.0, 48000.0)),
    [] (const auto& testInfo)
    {
        const auto& mode = std::get<0> (testInfo.param);
        return std::string (mode.autoRelease ? "Auto" : "Manual") + std::to_string ((int) (mode.lookaheadMs * 10.0f)) + "_"
               + name (std::get<1> (testInfo.param)) + "_" + std::to_string ((int) std::get<2> (testInfo.param)) + "Hz";
    });

} // namespace
