#include "CpuUse.h"
#include "HostedPlugin.h"
#include "../ui/UiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace
{
TEST_F (HostedPlugin, DescriptionNamesTheProduct)
{
    const auto d = describe();
    EXPECT_EQ (d.name, "KTR Limiter");
    EXPECT_EQ (d.manufacturerName, "Kettrow Tone Research");
    EXPECT_EQ (d.version, "1.0.0");
    EXPECT_EQ (d.category, "Fx|Dynamics");
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_FALSE (d.isInstrument);
}

struct HostParameterCase
{
    int index;
    const char* name;
    const char* defaultText;
    const char* maxText;
};

void PrintTo (const HostParameterCase& c, std::ostream* os) { *os << c.name; }

class HostParameterTable : public HostedPlugin, public testing::WithParamInterface<HostParameterCase> {};

TEST_P (HostParameterTable, NameAndValueTexts)
{
    const auto& c = GetParam();
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);

    const auto& params = plugin->getParameters();
    ASSERT_EQ (params.size(), 9) << "eight parameters plus the wrapper's bypass";

    auto* prm = params[c.index];
    EXPECT_EQ (prm->getName (100), c.name);
    EXPECT_EQ (prm->getCurrentValueAsText(), c.defaultText);
    EXPECT_EQ (prm->getText (1.0f, 100), c.maxText);
}

INSTANTIATE_TEST_SUITE_P (
    Host, HostParameterTable,
    testing::Values (
        HostParameterCase { 0, "Input", "+0.0 dB", "+24.0 dB" },
        HostParameterCase { 1, "Ceiling", "-1.0 dBTP", "-0.1 dBTP" },
        HostParameterCase { 2, "Release", "100 ms", "1000 ms" },
        HostParameterCase { 3, "Colour", "Clean", "Tape" },
        HostParameterCase { 4, "Listen", "Output", "Removed" },
        HostParameterCase { 5, "Unity Gain", "Off", "On" },
        HostParameterCase { 6, "Release Mode", "Auto", "Auto" },
        HostParameterCase { 7, "Lookahead", "2.0 ms", "20.0 ms" },
        HostParameterCase { 8, "Bypass", "Off", "On" }),
    [] (const auto& testInfo) { return juce::String (testInfo.param.name).removeCharacters (" ").toStdString(); });

TEST_F (HostedPlugin, SingleProgramPublishesNoProgramList)
{
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);

    // With one program the wrapper publishes neither a program list nor a
    // program-change parameter, so the host sees none.
    EXPECT_EQ (plugin->getNumPrograms(), 0);
    EXPECT_EQ (plugin->getParameters().size(), 9);
}

class HostLayoutTable : public HostedPlugin, public testing::WithParamInterface<hosttest::LayoutCase> {};

TEST_P (HostLayoutTable, AcceptedLayouts)
{
    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (hosttest::acceptsLayout (*plugin, GetParam()), GetParam().accepted);
}

// A VST3 host may switch any bus off, so the host's own check reports a
// disabled input with a stereo output as accepted; the plug-in refuses it in
// its own check (covered by the in-process layout table).
INSTANTIATE_TEST_SUITE_P (
    Host, HostLayoutTable,
    testing::Values (
        hosttest::LayoutCase { "MonoToMono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true },
        hosttest::LayoutCase { "StereoToStereo", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true },
        hosttest::LayoutCase { "MonoToStereo", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), false },
        hosttest::LayoutCase { "StereoToMono", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false },
        hosttest::LayoutCase { "FiveOne", juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.label); });

TEST_F (HostedPlugin, StateSavedThroughHostRestoresIntoSecondInstance)
{
    auto first = instantiate();
    ASSERT_NE (first, nullptr);

    // Values on each parameter's grid: +6.0 dB, -2.5 dBTP, 120 ms, Tape.
    const float normalised[] { 0.25f, 3.5f / 5.9f, 0.5f, 1.0f };
    for (int k = 0; k < 4; ++k)
        first->getParameters()[k]->setValueNotifyingHost (normalised[k]);

    processOneBlock (*first);

    juce::MemoryBlock saved;
    first->getStateInformation (saved);

    // The plug-in's own block travels inside the host's state; give it a
    // preset name of its own so that the name's round trip is visible too.
    auto component = componentState (saved);
    const juce::String from ("preset=\"Init\""), to ("preset=\"Mine\"");
    auto* name = findBytes (component, from);
    ASSERT_NE (name, nullptr);
    std::memcpy (name, to.toRawUTF8(), (size_t) to.length()); // same length, so the block's sizes stay valid

    const auto edited = withComponentState (saved, component);
    ASSERT_FALSE (edited.isEmpty());

    auto second = instantiate();
    ASSERT_NE (second, nullptr);
    second->setStateInformation (edited.getData(), (int) edited.getSize());
    processOneBlock (*second);

    for (int k = 0; k < 4; ++k)
    {
        auto* a = first->getParameters()[k];
        auto* b = second->getParameters()[k];
        EXPECT_EQ (b->getCurrentValueAsText(), a->getCurrentValueAsText()) << a->getName (100);
        EXPECT_NEAR (b->getValue(), a->getValue(), 1.0e-4f) << a->getName (100);
    }

    EXPECT_EQ (second->getParameters()[0]->getCurrentValueAsText(), "+6.0 dB");
    EXPECT_EQ (second->getParameters()[1]->getCurrentValueAsText(), "-2.5 dBTP");
    EXPECT_EQ (second->getParameters()[2]->getCurrentValueAsText(), "120 ms");
    EXPECT_EQ (second->getParameters()[3]->getCurrentValueAsText(), "Tape");

    juce::MemoryBlock resaved;
    second->getStateInformation (resaved);
    EXPECT_TRUE (containsBytes (componentState (resaved), to));
}

//==============================================================================
/** Hides the plug-in's window and tells the plug-in it goes; the caller then
    deletes it. JUCE's window embedding answers some of the X server's
    notices with an asynchronous call on itself: those are let run while the
    window exists, or the next window's messages would run them on a deleted
    one. */
void closeEditor (juce::AudioPluginInstance& plugin, juce::AudioProcessorEditor& editor)
{
    editor.setVisible (false);
    uitest::pumpMessages (200);
    plugin.editorBeingDeleted (&editor);
}

TEST_F (HostedPlugin, EditorOpensInAWindowAndClosesCleanly)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no display";

    auto plugin = instantiate();
    ASSERT_NE (plugin, nullptr);
    plugin->getParameters()[0]->setValueNotifyingHost (0.5f); // +12 dB into the limiter
    plugin->prepareToPlay (48000.0, 512);

    // Audio runs on its own thread while the editor is open, as in a host.
    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> buffer (2, 512);
                           juce::MidiBuffer midi;
                           double phase = 0.0;
                           for (int block = 0; running; ++block)
                           {
                               const auto level = block % 90 < 45 ? 0.5f : 0.15f;
                               for (int i = 0; i < 512; ++i, phase += 0.031)
                                   for (int ch = 0; ch < 2; ++ch)
                                       buffer.setSample (ch, i, level * (float) std::sin (phase + ch));
                               plugin->processBlock (buffer, midi);
                               ++blocks;
                               std::this_thread::sleep_for (std::chrono::milliseconds (10));
                           }
                       });

    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);

        // Five seconds of audio at least, so that every loudness readout has
        // a value (the short-term one and the range from 3 s on), however
        // busy the machine.
        constexpr int fiveSeconds = 5 * 48000 / 512;
        for (int waitedMs = 0; waitedMs < 30000 && blocks < fiveSeconds; waitedMs += 100)
            uitest::pumpMessages (100);
        uitest::pumpMessages (500); // the readouts' next ticks reach the screen
        EXPECT_GE (blocks.load(), fiveSeconds);

        EXPECT_EQ (editor->getWidth(), 880);
        EXPECT_EQ (editor->getHeight(), 450);

        // The plug-in's window is a foreign X window inside ours; only the X
        // server has its pixels. Keep a screenshot for review when ImageMagick is there.
        const auto shot = juce::File (juce::String (KTR_TEST_OUTPUT_DIR)).getChildFile ("hosted-editor.png");
        shot.deleteFile();
        const auto pos = editor->getScreenPosition();
        juce::ChildProcess import;
        if (import.start (juce::StringArray { "import", "-window", "root", "-crop",
                                              "880x450+" + juce::String (pos.x) + "+" + juce::String (pos.y),
                                              shot.getFullPathName() }))
            import.waitForProcessToFinish (20000);

        // Each of the five readouts shows a number, whose glyphs stand far
        // taller than the two dashes shown for nothing: count the rows of the
        // value's box (editor coordinates) that hold bright pixels.
        if (const auto image = juce::ImageFileFormat::loadFrom (shot); image.isValid())
        {
            for (const auto readoutY : { 108, 160, 212, 264, 316 })
            {
                int rows = 0;
                for (int y = readoutY + 15; y < readoutY + 48; ++y)
                {
                    bool lit = false;
                    for (int x = 650; x < 786 && ! lit; ++x)
                        lit = image.getPixelAt (x, y).getPerceivedBrightness() > 0.3f;
                    rows += lit ? 1 : 0;
                }
                EXPECT_GE (rows, 10) << "the readout at y = " << readoutY << " shows no number";
            }
        }

        closeEditor (*plugin, *editor);
    }

    running = false;
    audio.join();
    plugin->releaseResources();
    EXPECT_EQ (plugin->getActiveEditor(), nullptr);
}

//==============================================================================
struct HostSizeCase
{
    const char* name;
    juce::Point<int> asked, given;
};

void PrintTo (const HostSizeCase& c, std::ostream* os) { *os << c.name; }

class HostEditorSize : public HostedPlugin, public testing::WithParamInterface<HostSizeCase> {};

/** Opens the plug-in's window on the desktop, as a host does, and hands it to check. */
void withOpenEditor (juce::AudioPluginInstance& plugin, const std::function<void (juce::AudioProcessorEditor&)>& check)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    editor->setTopLeftPosition (0, 0);
    editor->addToDesktop (0);
    editor->setVisible (true);
    uitest::pumpMessages (300);

    check (*editor);
    closeEditor (plugin, *editor);
}

// The host sizes the window within what the plug-in allows; the plug-in keeps
// the size in its state, and an instance restored from that state opens its
// window at the same size.
TEST_P (HostEditorSize, WindowOpensAtTheSizeKeptInTheState)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no display";

    const auto& c = GetParam();
    const auto sizeOf = [] (const juce::Component& e) { return juce::Point<int> (e.getWidth(), e.getHeight()); };

    auto first = instantiate();
    ASSERT_NE (first, nullptr);
    processOneBlock (*first);

    withOpenEditor (*first, [&] (juce::AudioProcessorEditor& editor)
                    {
                        ASSERT_EQ (sizeOf (editor), juce::Point<int> (880, 450));
                        editor.setSize (c.asked.x, c.asked.y);
                        uitest::pumpMessages (300);
                        EXPECT_EQ (sizeOf (editor), c.given);
                    });

    juce::MemoryBlock saved;
    first->getStateInformation (saved);

    auto second = instantiate();
    ASSERT_NE (second, nullptr);
    second->setStateInformation (saved.getData(), (int) saved.getSize());
    processOneBlock (*second);

    withOpenEditor (*second, [&] (juce::AudioProcessorEditor& editor) { EXPECT_EQ (sizeOf (editor), c.given); });
}

INSTANTIATE_TEST_SUITE_P (
    Host, HostEditorSize,
    testing::Values (HostSizeCase { "OneAndAHalf", { 1320, 675 }, { 1320, 675 } },
                     HostSizeCase { "BelowTheSmallest", { 500, 300 }, { 660, 338 } },
                     HostSizeCase { "AboveTheLargest", { 2400, 1000 }, { 1760, 900 } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
using cpuuse::threadCpuSeconds;

/** Delivers messages until `seconds` of wall time have passed, sleeping in
    the event loop between them as a host's message thread does. */
void runMessageLoop (double seconds)
{
    // One wake-up at the end, so that waiting for the next message never
    // oversleeps it when nothing else is due.
    juce::Timer::callAfterDelay (juce::roundToInt (1000.0 * seconds) + 1, [] {});

    const auto end = juce::Time::getMillisecondCounterHiRes() + 1000.0 * seconds;
    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::dispatchNextMessageOnSystemQueue (false);
}

// How much of one core the open editor costs a host, for comparison by hand:
//   xvfb-run -a -s "-screen 0 1280x800x24" build/tests/host/ktr_host_tests
//       --gtest_also_run_disabled_tests --gtest_filter='*EditorCpu*'
// Audio runs in real time (512-sample blocks at 48 kHz, +12 dB into the
// limiter) throughout; 10 s with the window closed and 10 s with it open
// alternate three times. The machine is shared, so the figures are printed
// with their medians rather than held to a limit here.
TEST_F (HostedPlugin, DISABLED_EditorCpuWhileAudioRuns)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no display";

    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;
    constexpr double measureSeconds = 10.0;
    constexpr int rounds = 3;

    auto plugin = instantiate (rate, blockSize);
    ASSERT_NE (plugin, nullptr);
    plugin->getParameters()[0]->setValueNotifyingHost (0.5f); // +12 dB into the limiter
    plugin->prepareToPlay (rate, blockSize);

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::atomic<double> audioCpu { 0.0 };
    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> buffer (2, blockSize);
                           juce::MidiBuffer midi;
                           double phase = 0.0;
                           const auto period = std::chrono::duration<double> (blockSize / rate);
                           auto next = std::chrono::steady_clock::now();

                           for (int block = 0; running; ++block)
                           {
                               const auto level = block % 90 < 45 ? 0.5f : 0.15f;
                               for (int i = 0; i < blockSize; ++i, phase += 0.031)
                                   for (int ch = 0; ch < 2; ++ch)
                                       buffer.setSample (ch, i, level * (float) std::sin (phase + ch));
                               plugin->processBlock (buffer, midi);
                               ++blocks;
                               audioCpu = threadCpuSeconds();
                               next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
                               std::this_thread::sleep_until (next);
                           }
                       });

    const auto measure = [&]
    {
        const auto wall0 = juce::Time::getMillisecondCounterHiRes();
        const auto process0 = cpuuse::processCpuSeconds(), audio0 = audioCpu.load(), message0 = threadCpuSeconds();
        const auto blocks0 = blocks.load();
        const auto threads0 = cpuuse::useByThread();
        runMessageLoop (measureSeconds);
        const auto wall = 0.001 * (juce::Time::getMillisecondCounterHiRes() - wall0);
        const auto percent = [wall] (double cpu) { return 100.0 * cpu / wall; };
        const cpuuse::Figures figures { percent (cpuuse::processCpuSeconds() - process0), percent (audioCpu.load() - audio0),
                                        percent (threadCpuSeconds() - message0) };
        cpuuse::printThreads (threads0, cpuuse::useByThread(), wall);

        // The audio ran in real time all along: within 2 % of the blocks due.
        const auto due = wall * rate / blockSize;
        EXPECT_NEAR ((double) (blocks.load() - blocks0), due, 0.02 * due);

        return figures;
    };

    std::vector<cpuuse::Figures> closed, open;
    runMessageLoop (1.0);

    for (int round = 0; round < rounds; ++round)
    {
        closed.push_back (measure());

        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
        runMessageLoop (1.0); // the first paint, which fills any caches, stays out of the figures
        ASSERT_NE (editor->getPeer(), nullptr);

        open.push_back (measure());
        closeEditor (*plugin, *editor);
    }

    running = false;
    audio.join();
    plugin->releaseResources();

    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        std::printf ("display: %s at %.1f Hz\n", display->totalArea.toString().toRawUTF8(),
                     display->verticalFrequencyHz.value_or (0.0));

    cpuuse::printTable (closed, open, measureSeconds);
}
} // namespace
