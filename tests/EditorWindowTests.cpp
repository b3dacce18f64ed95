// The editor in a real window on the desktop while another thread processes
// audio, as a host runs it. Needs a display (the test command provides one).

#include "Editor.h"
#include "Processor.h"
#include "ui/UiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace
{
bool haveDisplay() { return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty(); }

/** Feeds the processor a loud, changing signal in 512-sample blocks on its own
    thread, at roughly twice real time, until destroyed. */
class AudioThread
{
public:
    explicit AudioThread (lm::Processor& p) : proc (p), thread ([this] { run(); }) {}

    ~AudioThread()
    {
        running = false;
        thread.join();
    }

    std::atomic<int> blocks { 0 };

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        juce::Random rng (3);
        double phase = 0.0;

        while (running)
        {
            const auto level = 0.2f + 0.6f * (float) ((blocks / 20) % 3) / 2.0f;
            for (int i = 0; i < 512; ++i)
            {
                phase += 0.057;
                const auto s = level * (float) std::sin (phase) + 0.1f * (rng.nextFloat() - 0.5f);
                buffer.setSample (0, i, s);
                buffer.setSample (1, i, s * 0.9f);
            }

            proc.processBlock (buffer, midi);
            ++blocks;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    lm::Processor& proc;
    std::atomic<bool> running { true };
    std::thread thread;
};

TEST (EditorWindow, ShowsLiveMetersWhileAudioRuns)
{
    if (! haveDisplay())
        GTEST_SKIP() << "no display";

    lm::Processor proc;
    proc.loadPreset (8); // "Demo loud": plenty of gain reduction
    AudioThread audio (proc);

    std::unique_ptr<juce::AudioProcessorEditor> editor (proc.createEditor());
    auto& e = dynamic_cast<lm::Editor&> (*editor);
    editor->setTopLeftPosition (40, 40);
    editor->addToDesktop (0);
    editor->setVisible (true);

    // Long enough for the short-term window (3 s of audio) to fill, and the
    // loudness range with it.
    for (int wait = 0; wait < 100 && (e.shortTermReadout.value == "--" || e.rangeReadout.value == "--"); ++wait)
        uitest::pumpMessages (100);

    ASSERT_NE (editor->getPeer(), nullptr);
    for (auto* readout : { &e.momentaryReadout, &e.shortTermReadout, &e.integratedReadout, &e.rangeReadout, &e.truePeakReadout })
        EXPECT_NE (readout->value, "--") << readout->caption;
    EXPECT_LT (e.vu.needleDb, -1.0f) << "the needle follows the limiter";
    EXPECT_EQ (e.presetDisplay.text, "Demo loud");

    uitest::save (editor->createComponentSnapshot (editor->getLocalBounds()), "editor-window");
}

TEST (EditorWindow, OpensAndClosesHundredTimesWhileAudioRuns)
{
    if (! haveDisplay())
        GTEST_SKIP() << "no display";

    lm::Processor proc;
    AudioThread audio (proc);

    for (int round = 0; round < 100; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (proc.createEditor());
        editor->addToDesktop (0);
        editor->setVisible (true);
        uitest::pumpMessages (round % 10 == 0 ? 60 : 5);

        ASSERT_NE (editor->getPeer(), nullptr) << "round " << round;
    }

    // Each editor started from scratch and the audio never stopped.
    EXPECT_GT (audio.blocks.load(), 0);
}
} // namespace
