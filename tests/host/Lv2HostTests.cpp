// The built LV2 bundle, loaded from the build tree through JUCE's own LV2
// hosting: a full host that shows the control ports as parameters and keeps
// state, latency and programs. Where the formats meet, the VST3 bundle is the
// reference. Lv2PortTests.cpp drives the ports through a bare lilv host.

#include "Lv2Support.h"
#include "../ui/UiTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace
{
using namespace lv2test;

/** One silent block without a prepare. JUCE's LV2 host rebuilds the instance,
    and its UI, from a saved state on every prepare (as some hosts do on a
    change of sample rate), and the state it saves takes the ports' values
    before it has handed them its parameters' changes: a change made since the
    last block is lost. Tests prepare first, then change, then process. */
void processWithoutPreparing (juce::AudioPluginInstance& p)
{
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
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

    /** The plug-in's editor in the host's window at the screen's top left, shown and painted. */
    static std::unique_ptr<juce::AudioProcessorEditor> showEditor (juce::AudioPluginInstance& plugin)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());

        if (editor != nullptr)
        {
            editor->setTopLeftPosition (0, 0);
            editor->addToDesktop (0);
            editor->setVisible (true);
            uitest::pumpMessages (2000);
        }

        return editor;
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

    auto vst3 = hosttest::loadVst3 (48000.0, 512);
    ASSERT_NE (vst3, nullptr);
    EXPECT_EQ (plugin->getParameters().size(), vst3->getParameters().size())
        << "the plug-in's parameters, and the host's bypass on the enabled port as the VST3 wrapper's own";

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
        Lv2ParameterCase { "Colour", "Clean", "Clean", "Tape" },
        Lv2ParameterCase { "Listen", "Output", "Output", "Removed" },
        Lv2ParameterCase { "Unity Gain", "Off", "Off", "On" }),
    [] (const auto& testInfo) { return juce::String (testInfo.param.name).removeCharacters (" ").toStdString(); });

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

TEST_F (Lv2Hosted, DefaultIsTheOnlyPresetAndRestoresTheDefaults)
{
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);

    // The factory presets live in the editor; an LV2 host sees one preset,
    // made of the ports' defaults.
    ASSERT_EQ (plugin->getNumPrograms(), 1);
    EXPECT_EQ (plugin->getProgramName (0), "Default");

    hosttest::setFromText (*plugin, "Release", "300");
    hosttest::setFromText (*plugin, "Colour", "Tape");
    hosttest::processOneBlock (*plugin);
    plugin->setCurrentProgram (0);
    hosttest::processOneBlock (*plugin);

    for (const auto& [name, shown] : { std::pair { "Release", "100" }, std::pair { "Colour", "Clean" } })
    {
        auto* prm = hosttest::byName (*plugin, name);
        ASSERT_NE (prm, nullptr);
        EXPECT_PRED2 (sameReading, prm->getCurrentValueAsText(), shown) << name;
    }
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
        const auto editor = showEditor (*plugin);
        ASSERT_NE (editor, nullptr);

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

    lv2->prepareToPlay (rate, block);
    vst3->prepareToPlay (rate, block);

    for (int k = 0; k < 4; ++k)
    {
        if (c.texts[k] == nullptr)
            continue;

        hosttest::setFromText (*lv2, hosttest::parameterNames[k], c.texts[k]);
        hosttest::setFromText (*vst3, hosttest::parameterNames[k], c.texts[k]);
    }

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

    EXPECT_EQ (firstDifference (fromLv2, fromVst3).sample, -1) << firstDifference (fromLv2, fromVst3);
    EXPECT_EQ (firstDifference (fromLv2, input).sample, 0) << "the plug-in must have changed the audio";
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

    hosttest::processOneBlock (*first);
    const char* texts[] { "6", "-2.5", "120", "Tape" };
    for (int k = 0; k < 4; ++k)
        hosttest::setFromText (*first, hosttest::parameterNames[k], texts[k]);

    processWithoutPreparing (*first);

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

    // The host takes the restored values from the port values it saved.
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
        hosttest::processOneBlock (*p);
        hosttest::setFromText (*p, "Input", "9");
        hosttest::setFromText (*p, "Colour", "Warm");
        processWithoutPreparing (*p);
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
/** The plug-in's own X window inside the host's editor window, or 0 while
    there is none. X gives every client a range of window ids of its own, at
    least 2^18 wide: the plug-in's window is the first one out of the host's
    range. (It is looked up in the window tree, not under a point: on a busy
    machine JUCE's host can leave the window that holds it at 1 x 1.) */
Window pluginWindowIn (Display* display, Window hostWindow)
{
    std::vector<Window> queue { hostWindow };

    for (size_t next = 0; next < queue.size(); ++next)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;

        if (XQueryTree (display, queue[next], &root, &parent, &children, &count) == 0)
            continue;

        queue.insert (queue.end(), children, children + count);

        if (children != nullptr)
            XFree (children);
    }

    for (const auto window : queue)
        if ((window >> 18) != (hostWindow >> 18))
            return window;

    return 0;
}

/** Turns the mouse wheel one notch over a point of the host's editor window,
    in the plug-in's window there. The event goes to that window itself, so
    another test's window on the same screen cannot take it. */
void wheelAt (Display* display, juce::AudioProcessorEditor& hostEditor, juce::Point<int> point, bool up)
{
    const auto hostWindow = (Window) (juce::pointer_sized_uint) hostEditor.getWindowHandle();
    Window window = 0;

    for (int waitedMs = 0; waitedMs < 10000 && window == 0; waitedMs += 50)
        if ((window = pluginWindowIn (display, hostWindow)) == 0)
            uitest::pumpMessages (50);

    ASSERT_NE (window, 0u) << "the host never embedded the plug-in's window";

    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates (display, hostWindow, window, point.x, point.y, &x, &y, &child);

    for (const auto type : { ButtonPress, ButtonRelease })
    {
        XEvent event {};
        event.xbutton.type = type;
        event.xbutton.display = display;
        event.xbutton.window = window;
        event.xbutton.root = DefaultRootWindow (display);
        event.xbutton.x = x;
        event.xbutton.y = y;
        event.xbutton.button = up ? Button4 : Button5;
        event.xbutton.same_screen = True;
        XSendEvent (display, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    }

    XSync (display, False);
}

/** Hands the host's port values over block by block until `changed` holds,
    for up to ten seconds: the plug-in's UI reads X events only when the host
    gives it time, which a loaded machine makes late. */
bool waitForHost (juce::AudioPluginInstance& plugin, const std::function<bool()>& changed)
{
    for (int waitedMs = 0; waitedMs < 10000; waitedMs += 100)
    {
        uitest::pumpMessages (100);
        processWithoutPreparing (plugin); // the host hands the UI's writes to the ports

        if (changed())
            return true;
    }

    return false;
}

// The editor is the LV2 UI: a knob turned in it reaches the host as a
// control port's new value, and a value that the host sets turns the knob.
TEST_F (Lv2Hosted, EditorKnobsAndTheHostsPortsFollowEachOther)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no display";

    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);
    hosttest::processOneBlock (*plugin);
    auto* ceiling = hosttest::byName (*plugin, "Ceiling");
    auto* input = hosttest::byName (*plugin, "Input");
    ASSERT_TRUE (ceiling != nullptr && input != nullptr);

    const auto editor = showEditor (*plugin);
    ASSERT_NE (editor, nullptr);
    std::unique_ptr<Display, int (*) (Display*)> display (XOpenDisplay (nullptr), XCloseDisplay);
    ASSERT_NE (display, nullptr);

    // The middles of the ceiling and input knobs, as the editor lays them out.
    const juce::Point<int> ceilingKnob (411, 285), inputKnob (475, 160);

    // A notch up on the ceiling knob: the host's port takes the new value.
    const auto before = ceiling->getCurrentValueAsText();
    wheelAt (display.get(), *editor, ceilingKnob, true);
    waitForHost (*plugin, [&] { return ceiling->getCurrentValueAsText() != before; });
    const auto after = ceiling->getCurrentValueAsText();
    EXPECT_GT (after.getFloatValue(), before.getFloatValue()) << before << " -> " << after;

    // What the host now holds is what the plug-in saves.
    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);
    const auto xml = SavedLv2State (saved).pluginXml();
    const auto savedCeiling = xml.fromFirstOccurrenceOf ("id=\"lm_ceiling\" value=\"", false, false).getFloatValue();
    EXPECT_NEAR (savedCeiling, after.getFloatValue(), 1.0e-4f) << xml;

    // The host sets the input to its top; a notch down on the knob then
    // lands just below the top only if the knob went up with the port (from
    // the bottom, where it stood, it could not go lower). A notch that comes
    // before the knob has followed changes nothing, so another follows.
    hosttest::setFromText (*plugin, "Input", "24");
    processWithoutPreparing (*plugin);
    uitest::pumpMessages (500);

    for (int notch = 0; notch < 3; ++notch)
    {
        wheelAt (display.get(), *editor, inputKnob, false);

        if (waitForHost (*plugin, [&] { return input->getCurrentValueAsText().getFloatValue() < 24.0f; }))
            break;
    }

    const auto turned = input->getCurrentValueAsText().getFloatValue();
    EXPECT_LT (turned, 24.0f);
    EXPECT_GT (turned, 12.0f);

    editor->setVisible (false);
    plugin->editorBeingDeleted (editor.get());
}

//==============================================================================
TEST (Lv2Description, VersionAndMaker)
{
    const Lv2Bundle bundle;
    ASSERT_NE (bundle.plugin, nullptr);
    EXPECT_EQ (bundle.text (pluginUri, { "http://usefulinc.com/ns/doap#release", "http://usefulinc.com/ns/doap#revision" }), "1.0.0");
    EXPECT_EQ (bundle.text (pluginUri, { "http://usefulinc.com/ns/doap#maintainer", "http://xmlns.com/foaf/0.1/name" }), "Kettrow Tone Research");

    // No e-mail was given, so none is published (an empty IRI would resolve
    // to the description file itself).
    EXPECT_EQ (bundle.text (pluginUri, { "http://usefulinc.com/ns/doap#maintainer", "http://xmlns.com/foaf/0.1/mbox" }), "");
}

} // namespace
