#pragma once

#include "ui/KtrUi.h"

#include <array>

namespace lm
{

class Processor;

/** Size in bytes of the embedded logo (assets/ktr-logo.svg), handed to the SVG
    parser with the data pointer; a test holds it to the file. */
constexpr int logoSvgSize = 29589;

//==============================================================================
/** The last eight seconds of gain reduction as an amber area hanging from the
    top edge: 0 dB on the top, 12 dB of reduction or more on the bottom. The
    editor's 30 Hz timer writes one value per tick and repaints. */
class GrHistory : public juce::Component
{
public:
    static constexpr int length = 240; // 8 s at 30 ticks a second

    GrHistory();
    ~GrHistory() override;

    void paint (juce::Graphics&) override;

    std::array<float, length> values {}; // dB, 0 or below, as read
    int writeIndex = 0;                  // the next slot to write, also the oldest value

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GrHistory)
};

//==============================================================================
/** One measured number in a tinted well under a caption, with its unit beside
    it. It formats nothing: the owner writes the text and repaints. */
class Readout : public juce::Component
{
public:
    Readout();
    ~Readout() override;

    void paint (juce::Graphics&) override;

    juce::String caption;
    juce::String value { "--" };
    juce::String unit;
    juce::Colour colour { ktrui::amber };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Readout)
};

//==============================================================================
/** The plug-in's window: a fixed 880 x 450 panel with the gain-reduction
    meter and history, the three knobs and the colour switch, the loudness
    readouts with RESET, and the preset display. */
class Editor : public juce::AudioProcessorEditor,
               private juce::Timer,
               private juce::ValueTree::Listener
{
public:
    explicit Editor (Processor&);
    ~Editor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** One refresh of the meters and readouts from the processor's values;
        the timer calls it 30 times a second. */
    void timerCallback() override;

    /** Loads the factory preset `delta` places from the current one, wrapping round. */
    void stepPreset (int delta);

    /** Opens the factory preset menu at the preset display; returns at once. */
    void showMenu();

    /** The menu of factory presets by category, the current one ticked. */
    juce::PopupMenu presetMenu() const;

    /** What the menu does with its result; safe to call after the editor is gone. */
    static void menuResult (juce::Component::SafePointer<Editor> editor, int result);

    Processor& proc;
    ktrui::Look look;
    std::unique_ptr<juce::Drawable> logo;
    ktrui::PresetDisplay presetDisplay;
    ktrui::VuMeter vu { "LIMITING" };
    GrHistory history;
    ktrui::Knob inputKnob;
    ktrui::Knob ceilingKnob;
    ktrui::Knob releaseKnob;
    ktrui::Switch colourSwitch;
    Readout shortTermReadout;
    Readout integratedReadout;
    Readout outputPeakReadout;
    juce::TextButton resetButton { "RESET" };
    juce::HyperlinkButton linkButton;
    juce::Rectangle<int> meterArea, knobArea, loudnessArea;
    float heldPeakDb = -120.0f;
    int peakHoldTicks = 0;

private:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeRedirected (juce::ValueTree&) override;
    void showPresetName();
    void resetLoudness();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Editor)
};

} // namespace lm
