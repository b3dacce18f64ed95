// The LV2 bundle through a bare lilv host: the settings are control ports,
// which is all such a host can drive. Where the formats meet, the VST3
// bundle, whose parameters the same processor publishes, is the reference.

#include "Lv2Support.h"
#include "../ui/UiTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace
{
using namespace lv2test;

#define KTR_UNITS "http://lv2plug.in/ns/extensions/units#"

constexpr double rate = 48000.0;
constexpr int block = 512;

/** The plug-in's block inside a state that lilv saved, as its XML. */
juce::String pluginXml (const std::string& turtle)
{
    const juce::String text (turtle);
    const auto keyAt = text.indexOf (juce::String (pluginUri) + ":StateString>");
    const auto start = keyAt < 0 ? -1 : text.indexOfChar (keyAt, '"') + 1;
    const auto end = start <= 0 ? -1 : text.indexOfChar (start, '"');

    if (end <= start)
        return {};

    juce::MemoryBlock stateBlock;
    stateBlock.fromBase64Encoding (text.substring (start, end));
    const auto xml = juce::AudioProcessor::getXmlFromBinary (stateBlock.getData(), (int) stateBlock.getSize());
    return xml == nullptr ? juce::String() : xml->toString();
}

juce::AudioBuffer<float> renderVst3 (const std::map<juce::String, juce::String>& texts, double seconds)
{
    auto vst3 = hosttest::loadVst3 (rate, block);
    juce::AudioBuffer<float> audio = material (rate, seconds);

    if (vst3 == nullptr)
        return audio;

    for (const auto& [name, text] : texts)
        hosttest::setFromText (*vst3, name, text);

    vst3->prepareToPlay (rate, block);
    render (*vst3, audio, block);
    return audio;
}

//==============================================================================
struct PortCase
{
    const char* symbol;
    const char* name;
    float defaultValue, minimum, maximum;
    std::vector<const char*> unitPath; // from the port to the unit's IRI, or to its symbol
    const char* unit;
    const char* labels;   // scale points in value order
    const char* property; // lv2:enumeration or lv2:toggled for a switch, else none
};

void PrintTo (const PortCase& c, std::ostream* os) { *os << c.symbol; }

class Lv2PortTable : public testing::TestWithParam<PortCase> {};

TEST_P (Lv2PortTable, RangeDefaultUnitAndLabels)
{
    const auto& c = GetParam();
    const Lv2Bundle bundle;
    ASSERT_NE (bundle.plugin, nullptr);
    const auto* port = bundle.port (c.symbol);
    ASSERT_NE (port, nullptr);

    EXPECT_TRUE (bundle.portIs (port, LV2_CORE__ControlPort));
    EXPECT_TRUE (bundle.portIs (port, LV2_CORE__InputPort));

    EXPECT_EQ (bundle.name (port), c.name);

    const auto range = bundle.range (port);
    EXPECT_EQ (range.defaultValue, c.defaultValue);
    EXPECT_EQ (range.minimum, c.minimum);
    EXPECT_EQ (range.maximum, c.maximum);

    auto* unitPredicate = lilv_new_uri (bundle.world, KTR_UNITS "unit");
    auto* unit = lilv_port_get (bundle.plugin, port, unitPredicate);
    const auto unitText = unit == nullptr ? juce::String()
                                          : (c.unitPath.empty() ? juce::String (lilv_node_as_string (unit)) : bundle.text (unit, c.unitPath));
    EXPECT_EQ (unitText, c.unit);
    lilv_node_free (unit);
    lilv_node_free (unitPredicate);

    const auto byValue = bundle.scalePoints (port);
    juce::StringArray labels;

    for (const auto& [value, label] : byValue)
        labels.add (label);

    EXPECT_EQ (labels.joinIntoString (","), c.labels);

    for (const juce::String property : { LV2_CORE__enumeration, LV2_CORE__toggled })
        EXPECT_EQ (bundle.portIs (port, property.toRawUTF8()), property == juce::String (c.property)) << property;
}

INSTANTIATE_TEST_SUITE_P (
    Lv2, Lv2PortTable,
    testing::Values (
        PortCase { "lm_input", "Input", 0.0f, 0.0f, 24.0f, {}, KTR_UNITS "db", "", "" },
        PortCase { "lm_ceiling", "Ceiling", -1.0f, -6.0f, -0.1f, { KTR_UNITS "symbol" }, "dBTP", "", "" },
        PortCase { "lm_release", "Release", 100.0f, 10.0f, 1000.0f, {}, KTR_UNITS "ms", "", "" },
        PortCase { "lm_color", "Colour", 0.0f, 0.0f, 2.0f, {}, "", "Clean,Warm,Tape", LV2_CORE__enumeration },
        PortCase { "lm_listen", "Listen", 0.0f, 0.0f, 1.0f, {}, "", "Output,Removed", LV2_CORE__enumeration },
        PortCase { "lm_unity", "Unity Gain", 0.0f, 0.0f, 1.0f, {}, "", "Off,On", LV2_CORE__toggled },
        PortCase { "lm_release_mode", "Release Mode", 1.0f, 0.0f, 1.0f, {}, "", "Manual,Auto", LV2_CORE__enumeration },
        PortCase { "lm_lookahead", "Lookahead", 2.0f, 0.5f, 20.0f, {}, KTR_UNITS "ms", "", "" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.symbol); });

//==============================================================================
/** A reading of a VST3 parameter's text in its own units ("+0.0 dB" is 0). */
float numberIn (const juce::String& text) { return text.trimCharactersAtStart ("+").getFloatValue(); }

// Whatever parameters the processor has, the LV2 build has one control port
// for each, described as the VST3 build describes the parameter.
TEST (Lv2Ports, EverySettingPortDescribesItsVst3Parameter)
{
    const Lv2Bundle bundle;
    ASSERT_NE (bundle.plugin, nullptr);
    auto vst3 = hosttest::loadVst3 (rate, block);
    ASSERT_NE (vst3, nullptr);

    const auto settingPorts = bundle.settingPorts();
    EXPECT_EQ ((int) settingPorts.size(), vst3->getParameters().size() - 1) << "the VST3 wrapper adds a bypass";

    for (const auto* port : settingPorts)
    {
        const auto name = bundle.name (port);
        SCOPED_TRACE (name.toStdString());

        auto* param = hosttest::byName (*vst3, name);
        ASSERT_NE (param, nullptr);

        const auto range = bundle.range (port);
        auto labels = bundle.scalePoints (port);

        if (! labels.empty())
        {
            ASSERT_EQ ((int) labels.size(), param->getNumSteps());
            EXPECT_EQ (labels.begin()->first, range.minimum);
            EXPECT_EQ (labels.rbegin()->first, range.maximum);
            EXPECT_EQ (labels[range.defaultValue], param->getText (param->getDefaultValue(), 100));

            int step = 0;
            for (const auto& [value, label] : labels)
                EXPECT_EQ (label, param->getText ((float) step++ / (float) (labels.size() - 1), 100)) << value;
        }
        else
        {
            EXPECT_NEAR (range.defaultValue, numberIn (param->getText (param->getDefaultValue(), 100)), 1.0e-4f);
            EXPECT_NEAR (range.minimum, numberIn (param->getText (0.0f, 100)), 1.0e-4f);
            EXPECT_NEAR (range.maximum, numberIn (param->getText (1.0f, 100)), 1.0e-4f);
        }
    }
}

// Each port's far end, set before the first block, changes the audio from
// that block on exactly as the VST3 parameter's far end does. The other
// ports' renders start from 6 dB of input gain, which "Unity Gain" takes off
// again (the input's own far end is compared with its default: on material
// limited throughout, every gain above 0 dB limits to the same output).
TEST (Lv2Ports, EverySettingPortReachesTheAudioAsItsVst3Parameter)
{
    const Lv2Bundle bundle;
    ASSERT_NE (bundle.plugin, nullptr);
    constexpr double seconds = 0.3;

    for (const auto* port : bundle.settingPorts())
    {
        const auto symbol = bundle.symbol (port);
        SCOPED_TRACE (symbol.toStdString());

        const auto range = bundle.range (port);
        const auto toMaximum = range.defaultValue != range.maximum;
        const auto farEnd = toMaximum ? range.maximum : range.minimum;
        const auto name = bundle.name (port);
        const auto baseInputDb = symbol == "lm_input" ? 0.0f : 6.0f;

        BareLv2Host defaults (rate, block);
        ASSERT_TRUE (defaults.loaded());
        defaults.control ("lm_input") = baseInputDb;
        auto fromDefaults = material (rate, seconds);
        defaults.render (fromDefaults);

        BareLv2Host lv2 (rate, block);
        ASSERT_TRUE (lv2.loaded());
        lv2.control ("lm_input") = baseInputDb;
        lv2.control (symbol.toRawUTF8()) = farEnd;
        auto fromLv2 = material (rate, seconds);
        lv2.render (fromLv2);

        auto vst3 = hosttest::loadVst3 (rate, block);
        ASSERT_NE (vst3, nullptr);
        auto* input = hosttest::byName (*vst3, "Input");
        auto* param = hosttest::byName (*vst3, name);
        ASSERT_NE (input, nullptr);
        ASSERT_NE (param, nullptr);
        input->setValueNotifyingHost (baseInputDb / 24.0f); // 0 to 24 dB
        param->setValueNotifyingHost (toMaximum ? 1.0f : 0.0f);
        vst3->prepareToPlay (rate, block);
        auto fromVst3 = material (rate, seconds);
        render (*vst3, fromVst3, block);

        EXPECT_EQ (firstDifference (fromLv2, fromVst3).sample, -1) << firstDifference (fromLv2, fromVst3);
        EXPECT_NE (firstDifference (fromLv2, fromDefaults).sample, -1) << "the port changed nothing";
    }
}

//==============================================================================
struct HostCase
{
    double rate;
    int maxBlock; // 0: no features at all, one sample a block, as lv2apply runs it
};

void PrintTo (const HostCase& c, std::ostream* os) { *os << c.rate << " Hz, blocks of " << c.maxBlock; }

class BareLv2HostTable : public testing::TestWithParam<HostCase> {};

TEST_P (BareLv2HostTable, RunsWithDefaultsAndReportsLatency)
{
    const auto& c = GetParam();

    BareLv2Host bare (c.rate, c.maxBlock);
    ASSERT_TRUE (bare.loaded());

    // The processor's rounding depends on where blocks start, so the
    // reference runs in the same blocks.
    auto reference = hosttest::loadVst3 (c.rate, block);
    ASSERT_NE (reference, nullptr);
    reference->prepareToPlay (c.rate, block);

    auto fromBare = material (c.rate, 1.0);
    auto fromVst3 = fromBare;
    bare.render (fromBare);
    render (*reference, fromVst3, bare.maxBlock);

    EXPECT_EQ (bare.latency, (float) expectedLatency (c.rate));
    EXPECT_EQ (firstDifference (fromBare, fromVst3).sample, -1) << firstDifference (fromBare, fromVst3);
}

INSTANTIATE_TEST_SUITE_P (Lv2, BareLv2HostTable,
                          testing::Values (HostCase { 44100.0, 512 }, HostCase { 48000.0, 512 }, HostCase { 96000.0, 512 },
                                           HostCase { 48000.0, 0 }),
                          [] (const auto& testInfo)
                          {
                              return std::to_string ((int) testInfo.param.rate) + "Hz"
                                     + (testInfo.param.maxBlock == 0 ? "_NoFeaturesOneSampleBlocks" : "");
                          });

//==============================================================================
// The host's bypass is the enabled port. The plug-in keeps reporting its
// latency, so bypassed it passes the input delayed by exactly that much, and
// a switch fades as the VST3 build's bypass does.
TEST (Lv2Bypass, EnabledPortSwitchesAsTheVst3BypassAndKeepsTheLatency)
{
    constexpr int bypassFrom = 20, bypassTo = 60; // blocks
    const auto input = material (rate, 1.0);

    BareLv2Host lv2 (rate, block);
    ASSERT_TRUE (lv2.loaded());
    auto vst3 = hosttest::loadVst3 (rate, block);
    ASSERT_NE (vst3, nullptr);
    vst3->prepareToPlay (rate, block);

    auto fromLv2 = input;
    auto fromVst3 = input;
    juce::AudioBuffer<float> chunk (2, block);
    juce::MidiBuffer midi;
    lilv_instance_activate (lv2.lilvInstance());

    for (int start = 0, k = 0; start < input.getNumSamples(); start += block, ++k)
    {
        const auto bypassed = k >= bypassFrom && k < bypassTo;
        lv2.control ("enabled") = bypassed ? 0.0f : 1.0f;
        vst3->getBypassParameter()->setValueNotifyingHost (bypassed ? 1.0f : 0.0f);

        const auto n = juce::jmin (block, input.getNumSamples() - start);
        lv2.run (fromLv2, start, n);

        juce::AudioBuffer<float> view (chunk.getArrayOfWritePointers(), 2, n);
        for (int ch = 0; ch < 2; ++ch)
            view.copyFrom (ch, 0, fromVst3, ch, start, n);
        vst3->processBlock (view, midi);
        for (int ch = 0; ch < 2; ++ch)
            fromVst3.copyFrom (ch, start, view, ch, 0, n);
    }

    lilv_instance_deactivate (lv2.lilvInstance());
    EXPECT_EQ (lv2.latency, (float) expectedLatency (rate)) << "bypassed, the latency stays";
    EXPECT_EQ (firstDifference (fromLv2, fromVst3).sample, -1) << firstDifference (fromLv2, fromVst3);

    // Once the fade is over, the output is the input, delayed.
    const auto latency = expectedLatency (rate);
    const auto fade = (int) std::lround (0.005 * rate);
    for (int i = bypassFrom * block + fade; i < bypassTo * block; ++i)
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ (fromLv2.getSample (ch, i), input.getSample (ch, i - latency)) << "sample " << i << ", channel " << ch;
}

//==============================================================================
juce::String fixture()
{
    return juce::File (juce::String (KTR_FIXTURE_DIR)).getChildFile ("lv2-state-1.0.0.ttl").loadFileAsString();
}

struct FixtureCase
{
    const char* label;
    bool runBeforeRestore; // a host that runs the instance before it restores the session, or one that restores first
};

void PrintTo (const FixtureCase& c, std::ostream* os) { *os << c.label; }

class Lv2SessionFixture : public testing::TestWithParam<FixtureCase> {};

// The first LV2 build kept its settings in its state block only, so a
// session it saved holds no values for the ports: the host keeps their
// defaults. The restored settings must stand until the host moves a port.
TEST_P (Lv2SessionFixture, SettingsSavedByTheFirstLv2BuildRestoreAndStandUntilAPortMoves)
{
    // Saved before the release mode existed: it opens in Manual, as it sounded.
    const std::map<juce::String, juce::String> saved { { "Input", "7.5" }, { "Ceiling", "-2.2" }, { "Release", "333" }, { "Colour", "Warm" },
                                                       { "Release Mode", "Manual" } };
    constexpr double seconds = 0.5;

    BareLv2Host host (rate, block);
    ASSERT_TRUE (host.loaded());

    if (GetParam().runBeforeRestore)
    {
        auto warmUp = material (rate, 0.05);
        host.render (warmUp);
    }

    ASSERT_TRUE (host.restoreState (fixture().toStdString()));
    EXPECT_EQ (host.control ("lm_ceiling"), -1.0f) << "the old session sets no setting port";

    auto restored = material (rate, seconds);
    host.render (restored);
    const auto expected = renderVst3 (saved, seconds);
    EXPECT_EQ (firstDifference (restored, expected).sample, -1) << firstDifference (restored, expected);

    const auto xml = pluginXml (host.saveState());
    EXPECT_TRUE (xml.contains ("preset=\"Bass glue\"")) << xml;
    EXPECT_TRUE (xml.contains ("id=\"lm_release\" value=\"333")) << xml;

    // The host now moves one port: that one setting follows, the others stay.
    host.control ("lm_ceiling") = -4.0f;
    auto moved = material (rate, seconds);
    host.render (moved);
    auto movedSettings = saved;
    movedSettings["Ceiling"] = "-4";
    const auto expectedMoved = renderVst3 (movedSettings, seconds);
    EXPECT_EQ (firstDifference (moved, expectedMoved).sample, -1) << firstDifference (moved, expectedMoved);
}

INSTANTIATE_TEST_SUITE_P (Lv2, Lv2SessionFixture,
                          testing::Values (FixtureCase { "RestoredBeforeTheFirstBlock", false },
                                           FixtureCase { "RestoredIntoARunningInstance", true }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.label); });

// A session saved now holds the settings twice, as port values and in the
// block with the preset name; a second instance takes both back.
TEST (Lv2State, RoundTripThroughLilvKeepsTheSettingsAndThePresetName)
{
    constexpr double seconds = 0.5;
    std::string session;

    {
        BareLv2Host first (rate, block);
        ASSERT_TRUE (first.loaded());
        ASSERT_TRUE (first.restoreState (fixture().toStdString())); // the preset name "Bass glue"
        first.control ("lm_input") = 6.0f;
        first.control ("lm_ceiling") = -2.5f;
        first.control ("lm_release") = 120.0f;
        first.control ("lm_color") = 2.0f;
        auto audio = material (rate, 0.05);
        first.render (audio);
        session = first.saveState();
    }

    for (const auto* saved : { "\"lm_input\" ;\n\t\tpset:value 6.0", "\"lm_ceiling\" ;\n\t\tpset:value -2.5", "\"lm_color\" ;\n\t\tpset:value 2.0" })
        EXPECT_NE (session.find (saved), std::string::npos) << saved << " in\n" << session;

    BareLv2Host second (rate, block);
    ASSERT_TRUE (second.loaded());
    ASSERT_TRUE (second.restoreState (session));
    EXPECT_EQ (second.control ("lm_release"), 120.0f);

    auto restored = material (rate, seconds);
    second.render (restored);
    const auto expected = renderVst3 ({ { "Input", "6" }, { "Ceiling", "-2.5" }, { "Release", "120" }, { "Colour", "Tape" } }, seconds);
    EXPECT_EQ (firstDifference (restored, expected).sample, -1) << firstDifference (restored, expected);

    const auto xml = pluginXml (second.saveState());
    EXPECT_TRUE (xml.contains ("preset=\"Bass glue\"")) << xml;
    for (const auto* param : { "id=\"lm_input\" value=\"6", "id=\"lm_ceiling\" value=\"-2.5", "id=\"lm_release\" value=\"120", "id=\"lm_color\" value=\"2" })
        EXPECT_TRUE (xml.contains (param)) << param << " in " << xml;
}

// The bundle's "Default" preset, the one earlier builds published, is made
// of port values: every setting at its default.
TEST (Lv2State, DefaultPresetSetsEveryPortToItsDefault)
{
    constexpr double seconds = 0.5;
    BareLv2Host host (rate, block);
    ASSERT_TRUE (host.loaded());
    host.control ("lm_ceiling") = -3.0f;
    host.control ("lm_color") = 1.0f;
    auto changed = material (rate, 0.05);
    host.render (changed);

    const auto preset = juce::String (pluginUri) + ":preset1";
    ASSERT_TRUE (host.restorePreset (preset.toRawUTF8()));
    EXPECT_EQ (host.bundle.text (preset, { "http://www.w3.org/2000/01/rdf-schema#label" }), "Default");

    for (const auto* port : host.bundle.settingPorts())
        EXPECT_EQ (host.control (host.bundle.symbol (port).toRawUTF8()), host.bundle.range (port).defaultValue) << host.bundle.symbol (port);

    auto audio = material (rate, seconds);
    host.render (audio);
    const auto expected = renderVst3 ({}, seconds);
    EXPECT_EQ (firstDifference (audio, expected).sample, -1) << firstDifference (audio, expected);
}

} // namespace

namespace
{
/** The lookahead in samples at the tests' rate, as the plug-in rounds it. */
int lookaheadSamples (double ms) { return (int) std::ceil (ms * 0.001 * rate); }

// A new lookahead while the plug-in runs: the LV2 latency port reads the new
// latency once the change has faded through, and a VST3 host is told it.
TEST (Lv2Ports, LatencyPortFollowsALookaheadChangedWhileRunning)
{
    BareLv2Host host (rate, block);
    ASSERT_TRUE (host.loaded());
    auto* instance = host.lilvInstance();
    auto audio = material (rate, 0.5);

    lilv_instance_activate (instance);
    host.run (audio, 0, block);
    const auto before = host.latency;
    EXPECT_EQ (before, (float) expectedLatency (rate));

    host.control ("lm_lookahead") = 10.0f;

    // The input fades out (5 ms), silence runs through the old latency, then
    // the path switches: well within a tenth of a second.
    for (int start = block; start + block <= (int) (0.1 * rate); start += block)
        host.run (audio, start, block);

    lilv_instance_deactivate (instance);
    EXPECT_EQ (host.latency - before, (float) (lookaheadSamples (10.0) - lookaheadSamples (2.0)));
}

TEST (Vst3Latency, TheHostIsToldWhenTheLookaheadChanges)
{
    auto vst3 = hosttest::loadVst3 (rate, block);
    ASSERT_NE (vst3, nullptr);
    hosttest::processOneBlock (*vst3, rate, block);
    uitest::pumpMessages (50); // the wrapper tells the host through the message loop
    const auto before = vst3->getLatencySamples();
    EXPECT_EQ (before, expectedLatency (rate));

    hosttest::setFromText (*vst3, "Lookahead", "20.0");
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;

    for (int k = 0; k < 10 && vst3->getLatencySamples() == before; ++k)
    {
        buffer.clear();
        vst3->processBlock (buffer, midi);
        uitest::pumpMessages (50);
    }

    EXPECT_EQ (vst3->getLatencySamples() - before, lookaheadSamples (20.0) - lookaheadSamples (2.0));
}
} // namespace

namespace
{
/** A session as a build before the release mode and the lookahead saved it:
    neither their ports' values nor their parameters in the block. */
std::string withoutTheLaterSettings (std::string session)
{
    for (const char* symbol : { "lm_release_mode", "lm_lookahead" })
    {
        const std::regex port (std::string (", \\[\\s*lv2:symbol \"") + symbol + "\" ;\\s*pset:value [^\\]]*\\]");
        session = std::regex_replace (session, port, "");
    }

    const juce::String text (session);
    const auto keyAt = text.indexOf (juce::String (pluginUri) + ":StateString>");
    const auto start = text.indexOfChar (keyAt, '"') + 1;
    const auto end = text.indexOfChar (start, '"');
    juce::MemoryBlock saved;
    saved.fromBase64Encoding (text.substring (start, end));
    auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());

    for (const char* id : { "lm_release_mode", "lm_lookahead" })
        xml->removeChildElement (xml->getChildByAttribute ("id", id), true);

    juce::MemoryBlock old;
    juce::AudioProcessor::copyXmlToBinary (*xml, old);
    return (text.substring (0, start) + old.toBase64Encoding() + text.substring (end)).toStdString();
}

// An LV2 session saved with ports but before the release mode existed: the
// host leaves the new port at its default (Auto), and the session opens in
// Manual as it sounded, until the host moves the port.
TEST (Lv2State, ASessionSavedBeforeTheReleaseModeOpensInManual)
{
    constexpr double seconds = 0.5;
    std::string session;

    {
        BareLv2Host first (rate, block);
        ASSERT_TRUE (first.loaded());
        first.control ("lm_input") = 6.0f;
        first.control ("lm_release_mode") = 0.0f;
        auto audio = material (rate, 0.05);
        first.render (audio);
        session = withoutTheLaterSettings (first.saveState());
    }

    ASSERT_EQ (session.find ("lm_release_mode"), std::string::npos) << session;

    BareLv2Host second (rate, block);
    ASSERT_TRUE (second.loaded());
    ASSERT_EQ (second.control ("lm_release_mode"), 1.0f) << "the host keeps the port's default";
    ASSERT_TRUE (second.restoreState (session));

    auto restored = material (rate, seconds);
    second.render (restored);
    const auto expected = renderVst3 ({ { "Input", "6" }, { "Release Mode", "Manual" } }, seconds);
    EXPECT_EQ (firstDifference (restored, expected).sample, -1) << firstDifference (restored, expected);
    EXPECT_TRUE (pluginXml (second.saveState()).contains ("id=\"lm_release_mode\" value=\"0"));
}
} // namespace
