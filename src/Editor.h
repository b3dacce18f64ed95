#pragma once

#include "editor/GrHistory.h"
#include "editor/ListenWarning.h"
#include "editor/LoudnessColumn.h"
#include "editor/Readout.h"
#include "ui/KtrUi.h"

namespace lm
{

class Processor;

/** Size in bytes of the embedded logo (assets/ktr-logo.svg), handed to the SVG
    parser with the data pointer; a test holds it to the file. */
constexpr int logoSvgSize = 29589;

//==============================================================================
/** The plug-in's window: an 880 x 450 panel with the gain-reduction meter and
    history, the three knobs and the colour switch, the two monitoring
    switches, the output's momentary, short-term and integrated loudness,
    loudness range and true peak with RESET, and the preset display. The user
    sizes it from 75 % to 200 % with the corner, and it opens at the size kept
    in the processor's state. */
class Editor : public juce::AudioProcessorEditor,
               private juce::Timer,
               private juce::ValueTree::Listener
{
public:
    explicit Editor (Processor&);
    ~Editor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** One refresh of the meters and readouts from the processor's values,
        30 times a second: on the window's display frames once it is on
        screen, on the timer until then. */
    void timerCallback() override;

    /** Called on every display frame of the window; runs the ticks that are due. */
    void displayFrame (double nowMs);

    /** Loads the factory preset `delta` places from the current one, wrapping round. */
    void stepPreset (int delta);

    /** Opens the factory preset menu at the preset display; returns at once. */
    void showMenu();

    /** The menu of factory presets by category, the current one ticked. */
    juce::PopupMenu presetMenu() const;

    /** What the menu does with its result; safe to call after the editor is gone. */
    static void menuResult (juce::Component::SafePointer<Editor> editor, int result);

    /** The size everything is laid out and painted at: 100 %. */
    static constexpr int designWidth = 880;
    static constexpr int designHeight = 450;
    static constexpr double aspectRatio = (double) designWidth / (double) designHeight;

    /** The window's size at `scale` times the design size, as the corner gives it. */
    static juce::Point<int> windowSize (float scale);

    /** How much the panel is enlarged to fill the window: 1 at the design size. */
    float scale() const;

    /** Holds every child and paints the plate at the design size; the editor
        scales it to the window as one piece, so that the children keep their
        coordinates and draw, kept layers included, at the screen's resolution. */
    class Panel : public juce::Component
    {
    public:
        explicit Panel (Editor&);
        ~Panel() override;

        void paint (juce::Graphics&) override;
        void resized() override;

    private:
        Editor& editor;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Panel)
    };

    Processor& proc;
    ktrui::Look look;
    std::unique_ptr<juce::Drawable> logo;
    Panel panel { *this };
    ktrui::PresetDisplay presetDisplay;
    ktrui::VuMeter vu { "LIMITING" };
    GrHistory history;
    ktrui::Knob inputKnob;
    ktrui::Knob ceilingKnob;
    ktrui::Knob releaseKnob;
    ktrui::Switch colourSwitch;
    ktrui::Switch releaseModeSwitch; // by the release knob
    ktrui::Knob lookaheadKnob;       // small, beside the input knob
    ktrui::Switch listenSwitch;
    ktrui::Switch unitySwitch;
    LoudnessColumn loudness;
    // The column's readouts by the names the timer and the tests use.
    Readout& momentaryReadout { loudness.momentaryReadout };
    Readout& shortTermReadout { loudness.shortTermReadout };
    Readout& integratedReadout { loudness.integratedReadout };
    Readout& rangeReadout { loudness.rangeReadout };
    Readout& truePeakReadout { loudness.truePeakReadout };
    juce::TextButton& resetButton { loudness.resetButton };
    juce::HyperlinkButton linkButton;
    ListenWarning listenWarning;
    juce::Rectangle<int> meterArea, knobArea, loudnessArea; // in the panel's coordinates

private:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeRedirected (juce::ValueTree&) override;
    void showPresetName();
    void resetLoudness();
    void layOut();
    void paintPanel (juce::Graphics&);
    void paintPlate (juce::Graphics&) const;
    void parentHierarchyChanged() override;

    // The plate with its engraving, logo and panel recesses never changes
    // while the window is open; it is kept and only copied on a repaint.
    ktrui::CachedLayer plateLayer;
    const juce::Drawable* plateLogo = nullptr; // the logo the kept plate shows

    // A timer tick costs the message thread a wake-up and a dispatch of its
    // own, and its repaint then waits for the window's next frame; ticks run
    // from the frames cost neither. Last member: it stops before anything goes.
    double nextTickMs = 0.0;
    juce::VBlankAttachment frames;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Editor)
};

} // namespace lm
