// The monitoring switches inside the processor: "Removed" is exactly what the
// plug-in took away, "Unity Gain" takes the input gain off again, switching
// either is a fade, and the meters go on measuring the delivered output. The
// first block after a prepare starts where the switches stand, unfaded, so
// each render is what its switches give from the first sample.

#include "Processor.h"
#include "ProcessorTestSupport.h"
#include "dsp/ProgramSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace
{
using ktrtest::Stereo;
using ktrtest::setValue;

constexpr double rate = 48000.0;
constexpr int block = 512;

struct Setup
{
    float inputDb = 0.0f;
    int colour = 0;
    int channels = 2;
    bool removed = false;
    bool unity = false;
};

struct Run
{
    Stereo out;
    std::vector<float> grDb, peakDb; // per block, as the editor would read them
    float momentaryLufs = 0.0f;
    int latency = 0;
};

/** Renders input through a fresh processor; beforeBlock (p, k) may change
    settings before block k. */
Run render (const Stereo& input, const Setup& s, const std::function<void (lm::Processor&, int)>& beforeBlock = {})
{
    lm::Processor p;
    const auto layout = s.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    p.setBusesLayout ({ { layout }, { layout } });
    setValue (p, "lm_input", s.inputDb);
    setValue (p, "lm_color", (float) s.colour);
    setValue (p, lm::Processor::listenId, s.removed ? 1.0f : 0.0f);
    setValue (p, lm::Processor::unityId, s.unity ? 1.0f : 0.0f);
    p.prepareToPlay (rate, block);

    Run r { input, {}, {}, 0.0f, p.getLatencySamples() };
    juce::MidiBuffer midi;
    int k = 0;

    ktrtest::inBlocks (r.out, s.channels, block, [&] (float* const* ptrs, int n, int len)
    {
        if (beforeBlock)
            beforeBlock (p, k);
        ++k;

        juce::AudioBuffer<float> buffer (const_cast<float**> (ptrs), n, len);
        p.processBlock (buffer, midi);
        r.grDb.push_back (p.grDb.load());
        r.peakDb.push_back (p.outPeakDb.exchange (-120.0f));
    });

    r.momentaryLufs = p.loudness.momentaryLufs.load();
    return r;
}

/** A music-like mix at `gainDb`, 2 s. */
Stereo programme (double gainDb)
{
    auto s = ktrtest::makeProgram (ktrtest::Program::music, rate, 2.0);
    const auto g = (float) std::pow (10.0, gainDb / 20.0);

    for (auto& channel : s.ch)
        for (auto& x : channel)
            x *= g;

    return s;
}

double gainOf (float inputDb) { return std::pow (10.0, (double) inputDb / 20.0); }

//==============================================================================
struct SignalCase
{
    const char* name;
    double programmeDb; // the mix peaks at -1 dBFS before this
    float inputDb;
    int colour;
    int channels;
};

void PrintTo (const SignalCase& c, std::ostream* os) { *os << c.name; }

class RemovedTable : public testing::TestWithParam<SignalCase> {};

TEST_P (RemovedTable, IsTheGainedDelayedInputMinusTheOutput)
{
    const auto& c = GetParam();
    const auto input = programme (c.programmeDb);
    const auto output = render (input, { c.inputDb, c.colour, c.channels, false, false });
    const auto removed = render (input, { c.inputDb, c.colour, c.channels, true, false });
    const auto g = gainOf (c.inputDb);
    const auto latency = (size_t) output.latency;

    double largestError = 0.0, largestRemoved = 0.0;

    for (int ch = 0; ch < c.channels; ++ch)
    {
        const auto& x = input.ch[(size_t) ch];

        for (size_t i = 0; i < input.size(); ++i)
        {
            const double delayed = i >= latency ? g * (double) x[i - latency] : 0.0;
            const double expected = delayed - (double) output.out.ch[(size_t) ch][i];
            largestError = std::max (largestError, std::abs ((double) removed.out.ch[(size_t) ch][i] - expected));
            largestRemoved = std::max (largestRemoved, std::abs (expected));
        }
    }

    EXPECT_LE (largestError, 1.0e-6) << "largest removed sample " << largestRemoved;

    // What was removed is what the meters must not show: they measure the output.
    EXPECT_EQ (removed.grDb, output.grDb);
    EXPECT_EQ (removed.peakDb, output.peakDb);
    EXPECT_EQ (removed.momentaryLufs, output.momentaryLufs);
}

INSTANTIATE_TEST_SUITE_P (
    Monitor, RemovedTable,
    testing::Values (SignalCase { "HardClean", 0.0, 18.0f, 0, 2 }, SignalCase { "HardWarm", 0.0, 18.0f, 1, 2 },
                     SignalCase { "HardTape", 0.0, 18.0f, 2, 2 }, SignalCase { "HardWarmMono", 0.0, 18.0f, 1, 1 },
                     SignalCase { "NoneClean", -30.0, 6.0f, 0, 2 }, SignalCase { "NoneWarm", -30.0, 6.0f, 1, 2 },
                     SignalCase { "NoneTape", -30.0, 6.0f, 2, 2 }, SignalCase { "NoneTapeMono", -30.0, 0.0f, 2, 1 }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// With nothing to limit and no colour nothing audible is removed: of tones
// in the audible band only what the guard band's pass-band ripple leaves,
// more than 60 dB under them. (Above 20 kHz the guard band does remove.)
TEST (Monitor, RemovedIsNearSilentWhenNothingIsLimitedInClean)
{
    Stereo tones ((size_t) (2.0 * rate));

    for (size_t i = 0; i < tones.size(); ++i)
    {
        const double t = (double) i / rate;
        const double fade = 0.05 * (t < 0.05 ? 0.5 - 0.5 * std::cos (ktrtest::pi * t / 0.05) : 1.0); // no click at the start
        tones.ch[0][i] = (float) (fade * (std::sin (2.0 * ktrtest::pi * 440.0 * t) + std::sin (2.0 * ktrtest::pi * 15000.0 * t)));
        tones.ch[1][i] = (float) (fade * (std::sin (2.0 * ktrtest::pi * 3000.0 * t) + std::sin (2.0 * ktrtest::pi * 19000.0 * t)));
    }

    for (const float inputDb : { 0.0f, 6.0f, 12.0f })
    {
        const auto removed = render (tones, { inputDb, 0, 2, true, false });
        float peak = 0.0f;

        for (const auto& channel : removed.out.ch)
            for (const auto x : channel)
                peak = std::max (peak, std::abs (x));

        EXPECT_LT (peak, 0.1f * std::pow (10.0f, -60.0f / 20.0f)) << inputDb << " dB";
    }
}

//==============================================================================
class UnityTable : public testing::TestWithParam<SignalCase> {};

TEST_P (UnityTable, DividesWhatPlaysByTheInputGain)
{
    const auto& c = GetParam();
    const auto input = programme (c.programmeDb);
    const auto inverse = 1.0 / gainOf (c.inputDb);

    for (const bool removed : { false, true })
    {
        const auto off = render (input, { c.inputDb, c.colour, c.channels, removed, false });
        const auto on = render (input, { c.inputDb, c.colour, c.channels, removed, true });
        double largestError = 0.0;

        for (int ch = 0; ch < c.channels; ++ch)
            for (size_t i = 0; i < input.size(); ++i)
                largestError = std::max (largestError, std::abs ((double) on.out.ch[(size_t) ch][i]
                                                                 - (double) off.out.ch[(size_t) ch][i] * inverse));

        EXPECT_LE (largestError, 1.0e-6) << (removed ? "removed" : "output");
        EXPECT_EQ (on.peakDb, off.peakDb) << "the meters measure the output as delivered";
    }
}

INSTANTIATE_TEST_SUITE_P (
    Monitor, UnityTable,
    testing::Values (SignalCase { "HardClean", 0.0, 18.0f, 0, 2 }, SignalCase { "HardTape", 0.0, 18.0f, 2, 2 },
                     SignalCase { "NoneWarm", -30.0, 12.0f, 1, 2 }, SignalCase { "NoneCleanMono", -30.0, 24.0f, 0, 1 }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// Far below the ceiling the limiter does nothing but raise the level, and
// Unity Gain takes exactly that off again: the input's own level comes out.
TEST (Monitor, UnityGivesAnUnlimitedSignalItsInputLevel)
{
    const auto input = programme (-30.0);

    for (const float inputDb : { 6.0f, 12.0f, 24.0f })
    {
        const auto on = render (input, { inputDb, 0, 2, false, true });
        const auto latency = (size_t) on.latency;
        double in = 0.0, out = 0.0;

        for (size_t i = 0; i + latency < input.size(); ++i)
        {
            in += (double) input.ch[0][i] * input.ch[0][i];
            out += (double) on.out.ch[0][i + latency] * on.out.ch[0][i + latency];
        }

        // The mix's thin top octave of noise above 20 kHz goes to the guard band (0.01 dB).
        EXPECT_NEAR (10.0 * std::log10 (out / in), 0.0, 0.02) << inputDb << " dB";
    }
}

//==============================================================================
struct SwitchCase
{
    const char* name;
    int onBlock; // the block before which the switch goes on
    bool listen; // "Removed", else "Unity Gain"
};

void PrintTo (const SwitchCase& c, std::ostream* os) { *os << c.name; }

class SwitchTable : public testing::TestWithParam<SwitchCase> {};

// Driven 12 dB into the ceiling, the output and what each switch gives
// differ by far more than either moves from one sample to the next, so a
// switch without a fade would show as a step.
TEST_P (SwitchTable, FadesWithoutAStep)
{
    const auto& c = GetParam();
    constexpr int offBlock = 60;
    constexpr float inputDb = 12.0f;

    Stereo input ((size_t) (block * 90));
    for (size_t i = 0; i < input.size(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            input.ch[(size_t) ch][i] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 100.0 * (double) i / rate + ch);

    const char* id = c.listen ? lm::Processor::listenId : lm::Processor::unityId;
    const auto normal = render (input, { inputDb, 1, 2, false, false });
    const auto switched = render (input, { inputDb, 1, 2, c.listen, ! c.listen });
    const auto toggled = render (input, { inputDb, 1, 2, false, false }, [&] (lm::Processor& p, int k)
                                 {
                                     if (k == c.onBlock) setValue (p, id, 1.0f);
                                     if (k == offBlock) setValue (p, id, 0.0f);
                                 });

    const auto fade = (int) std::lround (lm::Monitor::fadeMs * 0.001 * rate);
    const int on = c.onBlock * block, off = offBlock * block, end = (int) input.size();

    // Outside the fades the output is exactly one signal or the other.
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto& t = toggled.out.ch[(size_t) ch];

        for (int i = 0; i < end; ++i)
        {
            const bool fading = (i >= on && i < on + fade) || (i >= off && i < off + fade);
            const bool isSwitched = i >= on + fade && i < off;

            if (! fading)
            {
                ASSERT_EQ (t[(size_t) i], (isSwitched ? switched : normal).out.ch[(size_t) ch][(size_t) i])
                    << "channel " << ch << ", sample " << i;
            }
        }
    }

    // From well after the start, where both signals jump in from silence.
    float largestStep = 0.0f, largestGap = 0.0f, stepOfToggled = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto& a = normal.out.ch[(size_t) ch];
        const auto& b = switched.out.ch[(size_t) ch];
        const auto& t = toggled.out.ch[(size_t) ch];

        for (size_t i = (size_t) block * 10; i < (size_t) end; ++i)
        {
            largestStep = std::max ({ largestStep, std::abs (a[i] - a[i - 1]), std::abs (b[i] - b[i - 1]) });
            largestGap = std::max (largestGap, std::abs (a[i] - b[i]));
            stepOfToggled = std::max (stepOfToggled, std::abs (t[i] - t[i - 1]));
        }
    }

    // A linear fade adds at most the gap per step of the fade on top of the signals' own steps.
    const auto allowed = largestStep + largestGap / (float) fade + 1.0e-6f;
    ASSERT_GT (largestGap, 4.0f * allowed) << "the test signal cannot tell a fade from a jump";
    EXPECT_LE (stepOfToggled, allowed) << "largest step of either signal " << largestStep << ", largest gap " << largestGap;
}

INSTANTIATE_TEST_SUITE_P (
    Monitor, SwitchTable,
    testing::Values (SwitchCase { "RemovedEarly", 20, true }, SwitchCase { "RemovedLate", 45, true },
                     SwitchCase { "UnityEarly", 20, false }, SwitchCase { "UnityLate", 45, false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

} // namespace
