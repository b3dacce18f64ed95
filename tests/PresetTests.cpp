/*
 * Checks that loading a preset moves the four sound parameters, then the preset name, and nothing
 * else, and that each preset keeps a loud mix under its ceiling. Two listeners watch a load from
 * outside: one logs host gestures by parameter index, the other reads the values at the moment the
 * name changes. The rest covers what must leave the values alone: an index outside the table and
 * the host's program calls. A knob moved by hand must in turn leave the name alone.
 */
#include "Processor.h"
#include "dsp/DspTestSignals.h"
#include "dsp/ProgramSignals.h"
#include "dsp/TruePeakMeter.h"

#include <gtest/gtest.h>

namespace
{
/** Counts host gestures and value changes on every parameter of a processor. */
struct HostRecorder : juce::AudioProcessorListener
{
    // Registers for its own lifetime, so the processor must outlive it, and only what happens
    // after construction is recorded.
    explicit HostRecorder (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostRecorder() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { changes.add (index); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { begins.add (index); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { ends.add (index); }

    juce::AudioProcessor& processor;
    // Parameter indices in order of arrival, with repeats kept, so comparing a whole array checks
    // both order and count.
    juce::Array<int> begins, ends, changes;
};

// Reads input, ceiling, release and colour, the first four slots of rawParams, in their own units.
std::array<float, 4> values (lm::Processor& p)
{
    std::array<float, 4> v {};
    for (size_t k = 0; k < v.size(); ++k)
        v[k] = p.rawParams[k]->load();
    return v;
}

//==============================================================================
struct PresetCase
{
    int index;
    const char* name;
    const char* category;
    // In host order, the same as values() returns them; colour is the choice index as a float.
    float inputDb, ceilingDb, releaseMs, colour;
};

void PrintTo (const PresetCase& c, std::ostream* os) { *os << c.name; }

class PresetTable : public testing::TestWithParam<PresetCase> {};

TEST_P (PresetTable, LoadSetsValuesThenName)
{
    const auto& c = GetParam();
    lm::Processor p;

    // Start away from every preset so each load must move all four values.
    for (auto* prm : p.getParameters())
        prm->setValueNotifyingHost (0.37f);

    const auto listen = p.rawParams[lm::Processor::listenIndex]->load(), unity = p.rawParams[lm::Processor::unityIndex]->load();
    // Created after the parameters were moved to 0.37, so those changes are not in its arrays.
    HostRecorder host (p);
    p.loadPreset (c.index);

    // The monitoring switches are the listener's, not the preset's.
    EXPECT_EQ (p.rawParams[lm::Processor::listenIndex]->load(), listen);
    EXPECT_EQ (p.rawParams[lm::Processor::unityIndex]->load(), unity);

    const auto v = values (p);
    EXPECT_NEAR (v[0], c.inputDb, 1.0e-4f);
    EXPECT_NEAR (v[1], c.ceilingDb, 1.0e-4f);
    EXPECT_NEAR (v[2], c.releaseMs, 1.0e-4f);
    // Compared exactly, since a choice index is a small whole number that a float holds without
    // rounding.
    EXPECT_EQ (v[3], c.colour);
    EXPECT_EQ (p.presetName(), c.name);
    EXPECT_STREQ (lm::presets()[(size_t) c.index].name, c.name);
    EXPECT_STREQ (lm::presets()[(size_t) c.index].category, c.category);

    // One gesture per parameter, in host order.
    EXPECT_EQ (host.begins, (juce::Array<int> { 0, 1, 2, 3 }));
    EXPECT_EQ (host.ends, (juce::Array<int> { 0, 1, 2, 3 }));
}

TEST_P (PresetTable, RendersABassHeavyMixUnderItsCeiling)
{
    using namespace ktrtest;
    const auto& c = GetParam();
    lm::Processor p;
    p.loadPreset (c.index);
    p.prepareToPlay (48000.0, 512);

    // Pushed 6 dB harder than the mix itself, so every preset limits.
    Stereo s = makeProgram (Program::bassHeavy, 48000.0, 3.0);

    // A factor of 2 is 6.02 dB.
    for (auto& ch : s.ch)
        for (auto& v : ch)
            v *= 2.0f;

    juce::MidiBuffer midi;
    inBlocks (s, 2, 512, [&] (float* const* ptrs, int channels, int len)
    {
        // Wraps the block's own channel pointers without copying, so processBlock writes its
        // output back into s, which is measured below.
        juce::AudioBuffer<float> block (const_cast<float**> (ptrs), channels, len);
        p.processBlock (block, midi);
    });

    // For -1 dBTP this is 10^(-0.05), about 0.891.
    const double ceiling = std::pow (10.0, (double) c.ceilingDb / 20.0);
    const TruePeakMeter meter;

    for (const auto& x : s.ch)
    {
        // The samples are floats, so the limit is rounded to float as well; otherwise a sample
        // exactly on the ceiling could count as over by the rounding alone.
        EXPECT_LE (TruePeakMeter::samplePeak (x.data(), x.size()), (double) (float) ceiling);
        // Peaks between the samples get 0.10 dB of tolerance, the samples themselves none.
        EXPECT_LE (dB (meter.truePeak (x.data(), x.size()) / ceiling), 0.10);
    }
}

// Each index must equal the row's place in lm::presets(). The tests are named by index because the
// preset names hold spaces, which googletest does not allow in test names.
INSTANTIATE_TEST_SUITE_P (
    Presets, PresetTable,
    testing::Values (
        PresetCase { 0, "Init", "Start", 0, -1.0f, 100, 0 },
        PresetCase { 1, "Gentle safety", "Start", 0, -1.0f, 200, 0 },
        PresetCase { 2, "Transparent master", "Start", 3, -1.0f, 150, 0 },
        PresetCase { 3, "Streaming safe", "Master", 4, -1.0f, 120, 0 },
        PresetCase { 4, "Warm master", "Master", 4, -1.0f, 150, 1 },
        PresetCase { 5, "Tape master", "Master", 5, -1.0f, 180, 2 },
        PresetCase { 6, "Loud club", "Master", 8, -0.3f, 60, 1 },
        PresetCase { 7, "Broadcast -2 dBTP", "Master", 3, -2.0f, 200, 0 },
        PresetCase { 8, "Demo loud", "Master", 10, -0.5f, 50, 1 },
        PresetCase { 9, "Drum bus clip", "Tracks", 6, -3.0f, 20, 1 },
        PresetCase { 10, "Vocal peak catcher", "Tracks", 3, -3.0f, 80, 0 },
        PresetCase { 11, "Bass glue", "Tracks", 4, -2.0f, 150, 2 },
        PresetCase { 12, "Podcast", "Tracks", 6, -1.5f, 150, 0 }),
    [] (const auto& testInfo) { return "Preset" + std::to_string (testInfo.param.index); });

TEST (Presets, TableHasThirteenEntriesAndInitIsTheDefaults)
{
    ASSERT_EQ (lm::presets().size(), 13u);

    lm::Processor p;
    const auto defaults = values (p);
    const auto& init = lm::presets().front();
    EXPECT_EQ (defaults, (std::array<float, 4> { init.inputDb, init.ceilingDb, init.releaseMs, init.colourIndex }));
}

TEST (Presets, LoadSendsNameAfterValues)
{
    lm::Processor p;

    struct NameWatcher : juce::ValueTree::Listener
    {
        lm::Processor& proc;
        // Stays all zero if the name never changes, so a missing notification fails the checks for
        // 8.0 and -0.3.
        std::array<float, 4> valuesWhenNamed {};
        explicit NameWatcher (lm::Processor& pr) : proc (pr) {}
        void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& id) override
        {
            // A listener on the state also hears changes in its child trees, so both the tree and
            // the property name are tested.
            if (tree == proc.apvts.state && id.toString() == "preset")
                valuesWhenNamed = values (proc);
        }
    } watcher (p);

    p.apvts.state.addListener (&watcher);
    p.loadPreset (6);
    // The tree keeps a plain pointer to the watcher, so it is taken off before the watcher goes
    // out of scope.
    p.apvts.state.removeListener (&watcher);

    EXPECT_NEAR (watcher.valuesWhenNamed[0], 8.0f, 1.0e-4f);
    EXPECT_NEAR (watcher.valuesWhenNamed[1], -0.3f, 1.0e-4f);
    EXPECT_EQ (p.apvts.getParameter ("lm_ceiling")->getCurrentValueAsText(), "-0.3 dBTP");
}

class OutOfRangePreset : public testing::TestWithParam<int> {};

TEST_P (OutOfRangePreset, ChangesNothingAndSendsNoGesture)
{
    lm::Processor p;
    // Starts from a preset other than the defaults, so a fall back to "Init" would show up as
    // well.
    p.loadPreset (5);
    const auto before = values (p);

    HostRecorder host (p);
    p.loadPreset (GetParam());

    EXPECT_EQ (values (p), before);
    EXPECT_EQ (p.presetName(), "Tape master");
    EXPECT_TRUE (host.begins.isEmpty());
    EXPECT_TRUE (host.changes.isEmpty());
}

// -1 and 13 lie just outside the valid 0 to 12. The last value is the lowest int, written as a
// subtraction because 2147483648 does not fit in an int.
INSTANTIATE_TEST_SUITE_P (Presets, OutOfRangePreset, testing::Values (-1, 13, 1000, -2147483647 - 1));

TEST (Presets, HandMovedKnobKeepsTheName)
{
    lm::Processor p;
    p.loadPreset (5);
    auto* input = p.apvts.getParameter ("lm_input");
    input->beginChangeGesture();
    input->setValueNotifyingHost (input->convertTo0to1 (11.0f));
    input->endChangeGesture();

    EXPECT_NEAR (p.rawParams[0]->load(), 11.0f, 1.0e-4f);
    // The name tells which preset was loaded last, not that the values still match it.
    EXPECT_EQ (p.presetName(), "Tape master");
}

TEST (Presets, HostSeesOneProgramThatChangesNothing)
{
    lm::Processor p;
    p.loadPreset (6);
    const auto before = values (p);

    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    EXPECT_EQ (p.getProgramName (0), "Default");
    EXPECT_EQ (p.getProgramName (7), "Default");

    // Hosts may call these while opening a session; with a single program neither may disturb the
    // loaded preset.
    p.setCurrentProgram (0);
    p.changeProgramName (0, "Renamed");

    EXPECT_EQ (values (p), before);
    EXPECT_EQ (p.getProgramName (0), "Default");
    EXPECT_EQ (p.presetName(), "Loud club");
}
} // namespace
