// The built LV2 bundle, loaded from the build tree the ways LV2 hosts load it:
// through JUCE's own LV2 hosting (a full host: parameters through patch
// messages, state, latency) and through a bare lilv host that connects only
// what LV2 requires and sends nothing. Where the formats meet, the VST3 bundle
// is the reference.

#include "HostingSupport.h"
#include "../ui/UiTestSupport.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
const char* const pluginUri = KTR_LV2_URI;

// JUCE's oversampler as the plug-in configures it delays by this many host
// samples at any rate; the plug-in runs two of them beside its lookahead.
constexpr int oversamplerLatency = 61;

int expectedLatency (double rate)
{
    return (int) std::ceil (0.002 * rate) + 2 * oversamplerLatency;
}

/** Stereo test material: a sweep under noise bursts, louder than the ceiling
    and different on each side, so every stage of the plug-in has work. */
juce::AudioBuffer<float> material (double rate, double seconds)
{
    const auto n = (int) (rate * seconds);
    juce::AudioBuffer<float> audio (2, n);
    juce::Random random (1234);
    double phase = 0.0;

    for (int i = 0; i < n; ++i)
    {
        const auto t = i / rate;
        phase += juce::MathConstants<double>::twoPi * (60.0 + 4000.0 * t / seconds) / rate;
        const auto burst = std::fmod (t, 0.25) < 0.08 ? 0.9f : 0.1f;

        for (int ch = 0; ch < 2; ++ch)
            audio.setSample (ch, i, (float) (0.6 * std::sin (phase + ch)) + burst * (random.nextFloat() * 2.0f - 1.0f));
    }

    return audio;
}

/** Processes the audio in place in blocks of at most `block` samples. */
void render (juce::AudioPluginInstance& p, juce::AudioBuffer<float>& audio, int block)
{
    juce::AudioBuffer<float> chunk (2, block);
    juce::MidiBuffer midi;

    for (int start = 0; start < audio.getNumSamples(); start += block)
    {
        const auto n = juce::jmin (block, audio.getNumSamples() - start);
        chunk.setSize (2, n, false, false, true);

        for (int ch = 0; ch < 2; ++ch)
            chunk.copyFrom (ch, 0, audio, ch, start, n);

        p.processBlock (chunk, midi);

        for (int ch = 0; ch < 2; ++ch)
            audio.copyFrom (ch, start, chunk, ch, 0, n);
    }
}

/** Index of the first sample that differs, or -1 when the buffers are bit-identical. */
int firstDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int i = 0; i < a.getNumSamples(); ++i)
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            if (std::memcmp (a.getReadPointer (ch, i), b.getReadPointer (ch, i), sizeof (float)) != 0)
                return i;

    return -1;
}

//==============================================================================
/** Loads the bundle through JUCE's LV2 hosting, which always scans ~/.lv2
    before any path it is given: an installed copy of the plug-in would be
    loaded in place of the build tree's, so these tests run with a home of their own. */
class Lv2Hosted : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const auto home = juce::File (KTR_TEST_OUTPUT_DIR).getChildFile ("lv2-home");
        home.createDirectory();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    }

    void SetUp() override
    {
        format = std::make_unique<juce::LV2PluginFormat>();
        format->searchPathsForPlugins (juce::FileSearchPath (juce::File (KTR_LV2_BUNDLE).getParentDirectory().getFullPathName()), false);
    }

    juce::PluginDescription describe()
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, pluginUri);
        EXPECT_EQ (found.size(), 1) << "URI: " << pluginUri;
        return found.isEmpty() ? juce::PluginDescription() : *found[0];
    }

    std::unique_ptr<juce::AudioPluginInstance> instantiate (double rate = 48000.0, int block = 512)
    {
        juce::String error;
        auto instance = format->createInstanceFromDescription (describe(), rate, block, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    std::unique_ptr<juce::LV2PluginFormat> format;
};

TEST_F (Lv2Hosted, DescriptionNamesTheProductFromTheBuildTree)
{
    const auto d = describe();
    EXPECT_EQ (d.name, "KTR Limiter");
    EXPECT_EQ (d.manufacturerName, "Kettrow Tone Research");
    EXPECT_EQ (d.category, "Limiter Plugin");
    EXPECT_EQ (d.pluginFormatName, "LV2");
    EXPECT_EQ (d.fileOrIdentifier, pluginUri);
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 2);
    EXPECT_EQ (d.numOutputChannels, 2);

    // The library that runs must be the one this build made.
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);
    const auto maps = juce::File ("/proc/self/maps").loadFileAsString();
    EXPECT_TRUE (maps.contains (juce::File (KTR_LV2_BUNDLE).getChildFile ("libKTR Limiter.so").getFullPathName()));
}

struct Lv2ParameterCase
{
    const char* name;
    const char* defaultText;
    const char* minText;
    const char* maxText;
};

void PrintTo (const Lv2ParameterCase& c, std::ostream* os) { *os << c.name; }

/** The host prints plain floats ("-0.0999999" for -0.1); labels must match exactly. */
bool sameReading (const juce::String& shown, const char* meant)
{
    if (! shown.containsAnyOf ("0123456789"))
        return shown == meant;

    return std::abs (shown.getFloatValue() - juce::String (meant).getFloatValue()) < 1.0e-4f;
}

class Lv2ParameterTable : public Lv2Hosted, public testing::WithParamInterface<Lv2ParameterCase> {};

// An LV2 host formats numbers itself from the published range; the choice
// parameter's labels come from its scale points.
TEST_P (Lv2ParameterTable, NameRangeAndDefault)
{
    const auto& c = GetParam();
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (plugin->getParameters().size(), 7) << "six parameters plus the host's bypass on the plug-in's enabled port";

    auto* prm = hosttest::byName (*plugin, c.name);
    ASSERT_NE (prm, nullptr);
    EXPECT_PRED2 (sameReading, prm->getCurrentValueAsText(), c.defaultText);
    EXPECT_PRED2 (sameReading, prm->getText (0.0f, 100), c.minText);
    EXPECT_PRED2 (sameReading, prm->getText (1.0f, 100), c.maxText);
}

INSTANTIATE_TEST_SUITE_P (
    Lv2, Lv2ParameterTable,
    testing::Values (
        Lv2ParameterCase { "Input", "0", "0", "24" },
        Lv2ParameterCase { "Ceiling", "-1", "-6", "-0.1" },
        Lv2ParameterCase { "Release", "100", "10", "1000" },
        Lv2ParameterCase { "Colour", "Clean", "Clean", "Tape" }),
    [] (const auto& testInfo) { return juce::String (testInfo.param.name).toStdString(); });

TEST_F (Lv2Hosted, ColourChoicesMapToTheirOwnValues)
{
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);
    auto* colour = hosttest::byName (*plugin, "Colour");
    ASSERT_NE (colour, nullptr);

    EXPECT_EQ (colour->getAllValueStrings().joinIntoString (","), "Clean,Warm,Tape");

    // Each label must round-trip through the value the host sends for it.
    for (const auto* label : { "Clean", "Warm", "Tape" })
        EXPECT_EQ (colour->getText (colour->getValueForText (label), 100), juce::String (label));
}

struct LatencyCase
{
    double rate;
};

void PrintTo (const LatencyCase& c, std::ostream* os) { *os << c.rate << " Hz"; }

class Lv2LatencyTable : public Lv2Hosted, public testing::WithParamInterface<LatencyCase> {};

TEST_P (Lv2LatencyTable, LatencyPortReportsLookaheadPlusBothOversamplers)
{
    const auto rate = GetParam().rate;
    auto plugin = instantiate (rate);
    ASSERT_NE (plugin, nullptr);

    hosttest::processOneBlock (*plugin, rate);
    EXPECT_EQ (plugin->getLatencySamples(), expectedLatency (rate));

    // The VST3 build reports its latency one activation late to a console host.
    auto vst3 = hosttest::loadVst3 (rate, 512);
    ASSERT_NE (vst3, nullptr);
    vst3->prepareToPlay (rate, 512);
    vst3->releaseResources();
    vst3->prepareToPlay (rate, 512);
    EXPECT_EQ (plugin->getLatencySamples(), vst3->getLatencySamples());
}

INSTANTIATE_TEST_SUITE_P (Lv2, Lv2LatencyTable,
                          testing::Values (LatencyCase { 44100.0 }, LatencyCase { 48000.0 }, LatencyCase { 96000.0 }),
                          [] (const auto& testInfo) { return std::to_string ((int) testInfo.param.rate) + "Hz"; });

TEST_F (Lv2Hosted, SingleProgramIsTheOnlyPresetAndChangesNothing)
{
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);

    // The factory presets live in the editor; an LV2 host sees the single
    // program as one preset.
    ASSERT_EQ (plugin->getNumPrograms(), 1);
    EXPECT_EQ (plugin->getProgramName (0), "Default");

    hosttest::setFromText (*plugin, "Release", "300");
    hosttest::processOneBlock (*plugin);
    plugin->setCurrentProgram (0);
    hosttest::processOneBlock (*plugin);

    auto* release = hosttest::byName (*plugin, "Release");
    ASSERT_NE (release, nullptr);
    EXPECT_PRED2 (sameReading, release->getCurrentValueAsText(), "300");
}

class Lv2LayoutTable : public Lv2Hosted, public testing::WithParamInterface<hosttest::LayoutCase> {};

// An LV2 plug-in has a fixed set of ports, and JUCE's wrapper declares the
// plug-in's default layout: a host sees a stereo plug-in and feeds a mono
// track into it as it does for any stereo LV2 plug-in.
TEST_P (Lv2LayoutTable, DeclaredLayout)
{
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (hosttest::acceptsLayout (*plugin, GetParam()), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P (
    Lv2, Lv2LayoutTable,
    testing::Values (
        hosttest::LayoutCase { "StereoToStereo", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true },
        hosttest::LayoutCase { "MonoToMono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), false },
        hosttest::LayoutCase { "MonoToStereo", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), false },
        hosttest::LayoutCase { "FiveOne", juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.label); });

TEST_F (Lv2Hosted, EditorOpensInAWindowAndClosesCleanly)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no display";

    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);
    hosttest::processOneBlock (*plugin);
    ASSERT_TRUE (plugin->hasEditor());

    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
        uitest::pumpMessages (2000);

        EXPECT_EQ (editor->getWidth(), 880);
        EXPECT_EQ (editor->getHeight(), 450);

        editor->setVisible (false);
        plugin->editorBeingDeleted (editor.get());
    }

    plugin->releaseResources();
    EXPECT_EQ (plugin->getActiveEditor(), nullptr);
}

//==============================================================================
struct SettingsCase
{
    const char* label;
    const char* texts[4]; // input, ceiling, release, colour, in their own units; null keeps the default
};

void PrintTo (const SettingsCase& c, std::ostream* os) { *os << c.label; }

class Lv2MatchesVst3 : public Lv2Hosted, public testing::WithParamInterface<SettingsCase> {};

TEST_P (Lv2MatchesVst3, SameAudioForTheSameSettings)
{
    const auto& c = GetParam();
    constexpr double rate = 48000.0;
    constexpr int block = 512;

    auto lv2 = instantiate (rate, block);
    auto vst3 = hosttest::loadVst3 (rate, block);
    ASSERT_NE (lv2, nullptr);
    ASSERT_NE (vst3, nullptr);

    for (int k = 0; k < 4; ++k)
    {
        if (c.texts[k] == nullptr)
            continue;

        hosttest::setFromText (*lv2, hosttest::parameterNames[k], c.texts[k]);
        hosttest::setFromText (*vst3, hosttest::parameterNames[k], c.texts[k]);
    }

    lv2->prepareToPlay (rate, block);
    vst3->prepareToPlay (rate, block);

    auto fromLv2 = material (rate, 1.5);
    auto fromVst3 = fromLv2;
    const auto input = fromLv2;
    render (*lv2, fromLv2, block);
    render (*vst3, fromVst3, block);

    // The settings reached the plug-in as meant: the VST3 host shows them in the plug-in's own words.
    for (int k = 0; k < 4; ++k)
    {
        if (c.texts[k] == nullptr)
            continue;

        auto* prm = hosttest::byName (*vst3, hosttest::parameterNames[k]);
        ASSERT_NE (prm, nullptr);
        const auto shown = prm->getCurrentValueAsText();
        EXPECT_PRED2 (sameReading, shown, c.texts[k]) << hosttest::parameterNames[k];
    }

    EXPECT_EQ (firstDifference (fromLv2, fromVst3), -1);
    EXPECT_EQ (firstDifference (fromLv2, input), 0) << "the plug-in must have changed the audio";
}

INSTANTIATE_TEST_SUITE_P (
    Lv2, Lv2MatchesVst3,
    testing::Values (
        SettingsCase { "Defaults", { nullptr, nullptr, nullptr, nullptr } },
        SettingsCase { "LoudWarm", { "12", "-0.3", "60", "Warm" } },
        SettingsCase { "ClipTape", { "6", "-3", "20", "Tape" } },
        SettingsCase { "SlowClean", { "24", "-6", "1000", "Clean" } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.label); });

//==============================================================================
/** The plug-in's own state block inside the Turtle that JUCE's LV2 host saves. */
struct SavedLv2State
{
    explicit SavedLv2State (const juce::MemoryBlock& hostState) : turtle (hostState.toString())
    {
        const auto key = juce::String (pluginUri) + ":StateString>";
        const auto keyAt = turtle.indexOf (key);
        start = keyAt < 0 ? -1 : turtle.indexOfChar (keyAt, '"') + 1;
        end = start <= 0 ? -1 : turtle.indexOfChar (start, '"');
    }

    bool found() const { return start > 0 && end > start; }

    juce::String pluginXml() const
    {
        juce::MemoryBlock block;
        block.fromBase64Encoding (turtle.substring (start, end));
        const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
        return xml == nullptr ? juce::String() : xml->toString();
    }

    /** The saved Turtle with the plug-in's block replaced by one holding xml. */
    juce::MemoryBlock withPluginXml (const juce::String& xml) const
    {
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (xml), block);
        const auto edited = turtle.substring (0, start) + block.toBase64Encoding() + turtle.substring (end);
        return { edited.toRawUTF8(), edited.getNumBytesAsUTF8() };
    }

    juce::String turtle;
    int start = -1, end = -1;
};

TEST_F (Lv2Hosted, StateSavedThroughHostRestoresIntoSecondInstance)
{
    auto first = instantiate();
    ASSERT_NE (first, nullptr);

    const char* texts[] { "6", "-2.5", "120", "Tape" };
    for (int k = 0; k < 4; ++k)
        hosttest::setFromText (*first, hosttest::parameterNames[k], texts[k]);

    hosttest::processOneBlock (*first);

    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    const SavedLv2State state (saved);
    ASSERT_TRUE (state.found()) << saved.toString();

    // The host's session holds the settings as the plug-in wrote them.
    const auto xml = state.pluginXml();
    EXPECT_TRUE (xml.contains ("preset=\"Init\"")) << xml;
    for (const auto* param : { "id=\"lm_input\" value=\"6", "id=\"lm_ceiling\" value=\"-2.5", "id=\"lm_release\" value=\"120", "id=\"lm_color\" value=\"2" })
        EXPECT_TRUE (xml.contains (param)) << param << " in " << xml;

    // A preset name of its own makes the name's round trip visible too.
    auto second = instantiate();
    ASSERT_NE (second, nullptr);
    const auto edited = state.withPluginXml (xml.replace ("preset=\"Init\"", "preset=\"Loud club\""));
    second->setStateInformation (edited.getData(), (int) edited.getSize());
    hosttest::processOneBlock (*second);

    // The host learns the restored values from the plug-in's own messages.
    const char* shown[] { "6", "-2.5", "120", "Tape" };
    for (int k = 0; k < 4; ++k)
    {
        auto* prm = hosttest::byName (*second, hosttest::parameterNames[k]);
        ASSERT_NE (prm, nullptr);
        EXPECT_EQ (prm->getCurrentValueAsText(), juce::String (shown[k])) << hosttest::parameterNames[k];
    }

    juce::MemoryBlock resaved;
    second->getStateInformation (resaved);
    EXPECT_TRUE (SavedLv2State (resaved).pluginXml().contains ("preset=\"Loud club\""));
}

TEST_F (Lv2Hosted, SessionStateMatchesTheVst3Build)
{
    auto lv2 = instantiate();
    auto vst3 = hosttest::loadVst3 (48000.0, 512);
    ASSERT_NE (lv2, nullptr);
    ASSERT_NE (vst3, nullptr);

    for (auto* p : { lv2.get(), vst3.get() })
    {
        hosttest::setFromText (*p, "Input", "9");
        hosttest::setFromText (*p, "Colour", "Warm");
        hosttest::processOneBlock (*p);
    }

    juce::MemoryBlock lv2State, vst3State;
    lv2->getStateInformation (lv2State);
    vst3->getStateInformation (vst3State);

    // The VST3 host wraps the plug-in's block in XML of its own and the
    // wrapper adds a trailer after it; the plug-in's XML itself is the same.
    const auto vst3Xml = juce::AudioProcessor::getXmlFromBinary (vst3State.getData(), (int) vst3State.getSize());
    ASSERT_NE (vst3Xml, nullptr);
    juce::MemoryBlock component;
    component.fromBase64Encoding (vst3Xml->getChildByName ("IComponent")->getAllSubText());
    const auto pluginXml = juce::AudioProcessor::getXmlFromBinary (component.getData(), (int) component.getSize());
    ASSERT_NE (pluginXml, nullptr);

    EXPECT_EQ (SavedLv2State (lv2State).pluginXml(), pluginXml->toString());
}

//==============================================================================
/** The bundle as lilv reads it: only the build tree's copy, nothing installed. */
struct Lv2Bundle
{
    Lv2Bundle()
    {
        auto* bundle = lilv_new_file_uri (world, nullptr, (juce::String (KTR_LV2_BUNDLE) + "/").toRawUTF8());
        lilv_world_load_bundle (world, bundle);
        lilv_node_free (bundle);

        auto* uri = lilv_new_uri (world, pluginUri);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);

        // lilv reads a plug-in's description lazily; queries below need it now.
        if (plugin != nullptr)
            lilv_world_load_resource (world, uri);

        lilv_node_free (uri);
    }

    ~Lv2Bundle() { lilv_world_free (world); }

    /** The text of the first object of (subject, predicate), or of a chain of predicates. */
    juce::String text (const juce::String& subject, const std::vector<const char*>& predicates) const
    {
        LilvNode* node = lilv_new_uri (world, subject.toRawUTF8());

        for (const auto* predicate : predicates)
        {
            auto* p = lilv_new_uri (world, predicate);
            auto* next = node == nullptr ? nullptr : lilv_world_get (world, node, p, nullptr);
            lilv_node_free (p);
            lilv_node_free (node);
            node = next;
        }

        const juce::String result (node == nullptr ? "" : lilv_node_as_string (node));
        lilv_node_free (node);
        return result;
    }

    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;

    JUCE_DECLARE_NON_COPYABLE (Lv2Bundle)
};

#define KTR_UNITS "http://lv2plug.in/ns/extensions/units#"

struct UnitCase
{
    const char* parameterId;
    std::vector<const char*> path;
    const char* expected;
};

void PrintTo (const UnitCase& c, std::ostream* os) { *os << c.parameterId; }

class Lv2UnitTable : public testing::TestWithParam<UnitCase> {};

// JUCE publishes no units; the bundle adds them so that hosts can show them.
TEST_P (Lv2UnitTable, ParameterCarriesItsUnit)
{
    const auto& c = GetParam();
    const Lv2Bundle bundle;
    ASSERT_NE (bundle.plugin, nullptr);
    EXPECT_EQ (bundle.text (juce::String (pluginUri) + ":" + c.parameterId, c.path), c.expected);
}

INSTANTIATE_TEST_SUITE_P (
    Lv2, Lv2UnitTable,
    testing::Values (
        UnitCase { "lm_input", { KTR_UNITS "unit" }, KTR_UNITS "db" },
        UnitCase { "lm_ceiling", { KTR_UNITS "unit", KTR_UNITS "symbol" }, "dBTP" },
        UnitCase { "lm_release", { KTR_UNITS "unit" }, KTR_UNITS "ms" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.parameterId); });

TEST (Lv2Description, VersionAndMaker)
{
    const Lv2Bundle bundle;
    ASSERT_NE (bundle.plugin, nullptr);
    EXPECT_EQ (bundle.text (pluginUri, { "http://usefulinc.com/ns/doap#release", "http://usefulinc.com/ns/doap#revision" }), "1.0.0");
    EXPECT_EQ (bundle.text (pluginUri, { "http://usefulinc.com/ns/doap#maintainer", "http://xmlns.com/foaf/0.1/name" }), "Kettrow Tone Research");

    // No e-mail was given, so none is published (JUCE writes an empty IRI that
    // would resolve to the description file itself).
    EXPECT_EQ (bundle.text (pluginUri, { "http://usefulinc.com/ns/doap#maintainer", "http://xmlns.com/foaf/0.1/mbox" }), "");
}

//==============================================================================
/** What every LV2 host must do and no more: map URIs, give the block size,
    connect the ports that are not optional and run. It sends no messages, so
    the plug-in runs with its defaults. */
class BareLv2Host
{
public:
    BareLv2Host (double rate, int maxBlockIn) : maxBlock (maxBlockIn)
    {
        if (plugin == nullptr)
            return;

        options[0] = { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__maxBlockLength), sizeof (maxBlock), map (LV2_ATOM__Int), &maxBlock };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };

        const LV2_Feature* features[] { &mapFeature, &optionsFeature, &boundedFeature, nullptr };
        instance = lilv_plugin_instantiate (plugin, rate, features);

        if (instance != nullptr)
            connectPorts();
    }

    ~BareLv2Host()
    {
        if (instance != nullptr)
            lilv_instance_free (instance);
    }

    bool loaded() const { return instance != nullptr; }

    /** Runs the audio through in blocks of maxBlock, in place. */
    void render (juce::AudioBuffer<float>& audio)
    {
        lilv_instance_activate (instance);

        for (int start = 0; start < audio.getNumSamples(); start += maxBlock)
        {
            const auto n = juce::jmin (maxBlock, audio.getNumSamples() - start);

            for (size_t ch = 0; ch < inputs.size(); ++ch)
                std::copy_n (audio.getReadPointer ((int) ch, start), n, inputs[ch].data());

            // An empty event sequence in, room for the plug-in's messages out.
            inSequence.atom = { sizeof (LV2_Atom_Sequence_Body), map (LV2_ATOM__Sequence) };
            outSequence.atom = { (uint32_t) (sizeof (outSequence) - sizeof (LV2_Atom)), map (LV2_ATOM__Chunk) };

            lilv_instance_run (instance, (uint32_t) n);

            for (size_t ch = 0; ch < outputs.size(); ++ch)
                std::copy_n (outputs[ch].data(), n, audio.getWritePointer ((int) ch, start));
        }

        lilv_instance_deactivate (instance);
    }

    float latency = -1.0f;
    int32_t maxBlock;

private:
    LV2_URID map (const char* uri)
    {
        const auto found = std::find (uris.begin(), uris.end(), uri);

        if (found != uris.end())
            return (LV2_URID) (found - uris.begin()) + 1;

        uris.emplace_back (uri);
        return (LV2_URID) uris.size();
    }

    void connectPorts()
    {
        auto* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
        auto* inputClass = lilv_new_uri (world, LV2_CORE__InputPort);
        auto* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);
        const auto latencyPort = lilv_plugin_has_latency (plugin) ? lilv_plugin_get_latency_port_index (plugin) : UINT32_MAX;

        for (uint32_t i = 0, n = lilv_plugin_get_num_ports (plugin); i < n; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, i);
            const auto isInput = lilv_port_is_a (plugin, port, inputClass);

            if (lilv_port_is_a (plugin, port, audioClass))
            {
                auto& buffers = isInput ? inputs : outputs;
                buffers.emplace_back ((size_t) maxBlock, 0.0f);
                lilv_instance_connect_port (instance, i, buffers.back().data());
            }
            else if (i == latencyPort)
            {
                lilv_instance_connect_port (instance, i, &latency);
            }
            else if (lilv_port_is_a (plugin, port, atomClass))
            {
                lilv_instance_connect_port (instance, i, isInput ? &inSequence : &outSequence);
            }
            // Every other port is optional and stays unconnected.
        }

        lilv_node_free (audioClass);
        lilv_node_free (inputClass);
        lilv_node_free (atomClass);
    }

    struct alignas (8) Sequence
    {
        LV2_Atom atom;
        char body[16384];
    };

    Lv2Bundle bundle;
    LilvWorld* world = bundle.world;
    const LilvPlugin* plugin = bundle.plugin;
    LilvInstance* instance = nullptr;

    std::vector<std::string> uris;
    LV2_URID_Map mapData { this, [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<BareLv2Host*> (h)->map (uri); } };
    LV2_Feature mapFeature { LV2_URID__map, &mapData };
    LV2_Options_Option options[2] {};
    LV2_Feature optionsFeature { LV2_OPTIONS__options, options };
    LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };

    std::vector<std::vector<float>> inputs, outputs;
    Sequence inSequence {}, outSequence {};
};

class BareLv2HostTable : public Lv2Hosted, public testing::WithParamInterface<LatencyCase> {};

TEST_P (BareLv2HostTable, RunsWithDefaultsAndReportsLatency)
{
    const auto rate = GetParam().rate;
    constexpr int block = 512;

    BareLv2Host bare (rate, block);
    ASSERT_TRUE (bare.loaded());

    auto reference = hosttest::loadVst3 (rate, block);
    ASSERT_NE (reference, nullptr);
    reference->prepareToPlay (rate, block);

    auto fromBare = material (rate, 1.0);
    auto fromVst3 = fromBare;
    bare.render (fromBare);
    render (*reference, fromVst3, block);

    EXPECT_EQ (bare.latency, (float) expectedLatency (rate));
    EXPECT_EQ (firstDifference (fromBare, fromVst3), -1);
}

INSTANTIATE_TEST_SUITE_P (Lv2, BareLv2HostTable,
                          testing::Values (LatencyCase { 44100.0 }, LatencyCase { 48000.0 }, LatencyCase { 96000.0 }),
                          [] (const auto& testInfo) { return std::to_string ((int) testInfo.param.rate) + "Hz"; });

} // namespace
