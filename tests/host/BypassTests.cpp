// The wrapper's "Bypass" through the built bundle. The host compensates the
// reported latency whether or not the plug-in is bypassed, so the bypassed
// output must be the input delayed by exactly that latency, and switching
// must not click.

#include "HostedPlugin.h"

#include <cmath>
#include <string>
#include <vector>

namespace
{
using Signal = std::vector<std::vector<float>>; // [channel][sample]

/** Prepares p for rate and channels and returns the latency it reports. The
    host reads the latency one activation late, so it activates twice. */
int prepare (juce::AudioPluginInstance& p, double rate, int channels, int block)
{
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    EXPECT_TRUE (p.setBusesLayout ({ { set }, { set } }));
    p.prepareToPlay (rate, block);
    p.releaseResources();
    p.prepareToPlay (rate, block);
    return p.getLatencySamples();
}

void setBypass (juce::AudioPluginInstance& p, bool on)
{
    p.getBypassParameter()->setValueNotifyingHost (on ? 1.0f : 0.0f);
}

/** Runs input through p in blocks; before block k, bypassAt (k) may switch the bypass. */
template <typename BeforeBlock>
Signal render (juce::AudioPluginInstance& p, const Signal& input, int block, BeforeBlock&& beforeBlock)
{
    const auto channels = (int) input.size();
    const auto length = (int) input[0].size();
    Signal output (input.size(), std::vector<float> ((size_t) length));
    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;

    for (int start = 0, k = 0; start < length; start += block, ++k)
    {
        beforeBlock (k);
        const auto n = juce::jmin (block, length - start);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), channels, 0, n);

        for (int ch = 0; ch < channels; ++ch)
            std::copy_n (input[(size_t) ch].data() + start, n, view.getWritePointer (ch));

        p.processBlock (view, midi);

        for (int ch = 0; ch < channels; ++ch)
            std::copy_n (view.getReadPointer (ch), n, output[(size_t) ch].data() + start);
    }

    return output;
}

int loudestSample (const std::vector<float>& x)
{
    return (int) std::distance (x.begin(), std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
}

//==============================================================================
struct TimingCase
{
    double rate;
    int channels;
};

void PrintTo (const TimingCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.channels << " ch"; }

class BypassTiming : public HostedPlugin, public testing::WithParamInterface<TimingCase> {};

TEST_P (BypassTiming, ImpulseLandsOnTheSameSampleBypassedAndProcessed)
{
    const auto& c = GetParam();
    constexpr int block = 512, at = 100;
    const float heights[] { 0.25f, -0.125f };

    Signal input ((size_t) c.channels, std::vector<float> ((size_t) (4 * block), 0.0f));
    for (int ch = 0; ch < c.channels; ++ch)
        input[(size_t) ch][(size_t) (at + 7 * ch)] = heights[ch]; // a second channel of its own, a little later

    auto processed = instantiate (c.rate, block);
    auto bypassed = instantiate (c.rate, block);
    ASSERT_NE (processed, nullptr);
    ASSERT_NE (bypassed, nullptr);

    const auto latency = prepare (*processed, c.rate, c.channels, block);
    ASSERT_GT (latency, 0);

    // Bypass on and settled, then a clean start, as when a project opens bypassed.
    setBypass (*bypassed, true);
    ASSERT_EQ (prepare (*bypassed, c.rate, c.channels, block), latency);
    render (*bypassed, Signal ((size_t) c.channels, std::vector<float> ((size_t) block, 0.0f)), block, [] (int) {});
    bypassed->prepareToPlay (c.rate, block);

    const auto wet = render (*processed, input, block, [] (int) {});
    const auto dry = render (*bypassed, input, block, [] (int) {});

    for (int ch = 0; ch < c.channels; ++ch)
    {
        const auto expected = at + 7 * ch + latency;
        EXPECT_EQ (loudestSample (wet[(size_t) ch]), expected) << "processed, channel " << ch;
        EXPECT_EQ (loudestSample (dry[(size_t) ch]), expected) << "bypassed, channel " << ch;

        // Bypassed is the input delayed, sample for sample, at unity gain.
        for (size_t i = 0; i < dry[(size_t) ch].size(); ++i)
        {
            const auto want = (int) i >= latency ? input[(size_t) ch][i - (size_t) latency] : 0.0f;
            ASSERT_EQ (dry[(size_t) ch][i], want) << "channel " << ch << ", sample " << i << ", latency " << latency;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Host, BypassTiming,
                          testing::Values (TimingCase { 44100.0, 1 }, TimingCase { 44100.0, 2 },
                                           TimingCase { 48000.0, 1 }, TimingCase { 48000.0, 2 },
                                           TimingCase { 96000.0, 1 }, TimingCase { 96000.0, 2 }),
                          [] (const auto& testInfo)
                          { return std::to_string ((int) testInfo.param.rate) + (testInfo.param.channels == 1 ? "Mono" : "Stereo"); });

//==============================================================================
TEST_F (HostedPlugin, BypassSwitchFadesWithoutAStep)
{
    constexpr double rate = 48000.0;
    constexpr int block = 480, onBlock = 20, offBlock = 40, blocks = 60;
    constexpr double shortestFadeMs = 2.0, longestFadeMs = 20.0;

    // A low sine driven 12 dB into the ceiling: processed and dry differ by
    // far more than the sine moves from one sample to the next.
    Signal input (2, std::vector<float> ((size_t) (block * blocks)));
    for (size_t i = 0; i < input[0].size(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            input[(size_t) ch][i] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 100.0 * (double) i / rate + ch);

    auto run = [&] (bool startBypassed, auto&& beforeBlock)
    {
        auto p = instantiate (rate, block);
        p->getParameters()[0]->setValueNotifyingHost (0.5f); // +12 dB
        setBypass (*p, startBypassed);
        prepare (*p, rate, 2, block);
        render (*p, Signal (2, std::vector<float> ((size_t) block, 0.0f)), block, [] (int) {});
        p->prepareToPlay (rate, block); // a clean start with the settings in place
        return render (*p, input, block, [&] (int k) { beforeBlock (*p, k); });
    };

    const auto wet = run (false, [] (auto&, int) {});
    const auto dry = run (true, [] (auto&, int) {});
    const auto toggled = run (false, [] (auto& p, int k)
                              {
                                  if (k == onBlock) setBypass (p, true);
                                  if (k == offBlock) setBypass (p, false);
                              });

    // Outside the fades the output is exactly one signal or the other.
    auto expectSame = [&] (const Signal& reference, int from, int to, const char* what)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = from; i < to; ++i)
                ASSERT_EQ (toggled[(size_t) ch][(size_t) i], reference[(size_t) ch][(size_t) i]) << what << ", channel " << ch << ", sample " << i;
    };

    const auto settle = (int) std::ceil (longestFadeMs * 0.001 * rate);
    const int on = onBlock * block, off = offBlock * block, end = blocks * block;
    expectSame (wet, 0, on, "before the switch");
    expectSame (dry, on + settle, off, "bypassed");
    expectSame (wet, off + settle, end, "after the switch back"); // the limiter ran on while bypassed

    // Measured from well after the start, where both signals jump in from silence.
    float largestStep = 0.0f, largestGap = 0.0f, stepOfToggled = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
    {
        for (int i = on / 2; i < end; ++i)
        {
            const auto c = (size_t) ch, n = (size_t) i;
            largestStep = juce::jmax (largestStep, std::abs (wet[c][n] - wet[c][n - 1]), std::abs (dry[c][n] - dry[c][n - 1]));
            largestGap = juce::jmax (largestGap, std::abs (wet[c][n] - dry[c][n]));
            stepOfToggled = juce::jmax (stepOfToggled, std::abs (toggled[c][n] - toggled[c][n - 1]));
        }
    }

    // A linear fade over at least the shortest fade adds at most the gap per
    // step of the fade on top of the signals' own steps.
    const auto allowed = largestStep + largestGap / (float) (shortestFadeMs * 0.001 * rate) + 1.0e-6f;
    ASSERT_GT (largestGap, 4.0f * allowed) << "the test signal cannot tell a fade from a jump";
    EXPECT_LE (stepOfToggled, allowed) << "largest step of either signal " << largestStep << ", largest gap " << largestGap;
}
} // namespace
