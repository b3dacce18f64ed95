#include "Editor.h"

#include "Processor.h"

#include <LimAssets.h>

#include <cmath>

namespace lm
{

namespace
{
    const juce::Colour truePeakGreen { 0xff9fd08a };

    // Needle ballistics at the 30 Hz tick: a damped spring whose pull is
    // 1 - e^(-1 / (30 * 0.09)), a 90 ms time constant.
    constexpr float needlePull = 0.30952144f;
    constexpr float needleStiffness = 2.2f;
    constexpr float needleDamping = 0.55f;

    constexpr float loudnessFloorLufs = -70.0f;
    constexpr float truePeakFloorDb = -100.0f;

    // The monitoring switches: "REMOVED" needs a 54 px button, "OFF" 40 px,
    // each in a cell 4 px wider.
    constexpr int listenSwitchWidth = 116;
    constexpr int unitySwitchWidth = 88;
    constexpr int monitoringGap = 16;
    constexpr int monitoringWidth = listenSwitchWidth + monitoringGap + unitySwitchWidth;

    juce::String loudnessText (float lufs)
    {
        return std::isfinite (lufs) && lufs > loudnessFloorLufs ? juce::String (lufs, 1) : juce::String ("--");
    }

    juce::String rangeText (float lu)
    {
        return std::isfinite (lu) ? juce::String (lu, 1) : juce::String ("--");
    }

    bool truePeakShown (float db) { return std::isfinite (db) && db > truePeakFloorDb; }

    juce::String truePeakText (float db)
    {
        return truePeakShown (db) ? juce::String (db, 1) : juce::String ("--");
    }

    /** A level in tenths of a dB, rounded as juce::String shows it with one
        decimal (ties to even; ten times a float is exact in double). */
    double tenthsShown (float db) { return std::nearbyint (10.0 * (double) db); }

    /** Whether the true peak, as the readout shows it, lies above the ceiling
        as its knob shows it: both to a tenth of a dB, so that a peak a few
        hundredths over the ceiling, shown as the ceiling itself, is no alarm. */
    bool truePeakPassesCeiling (float truePeakDb, float ceilingDb)
    {
        return truePeakShown (truePeakDb) && tenthsShown (truePeakDb) > tenthsShown (ceilingDb);
    }
} // namespace

Editor::Editor (Processor& p)
    : AudioProcessorEditor (p),
      proc (p),
      inputKnob (p.apvts, "lm_input", "Input", ktrui::amber),
      ceilingKnob (p.apvts, "lm_ceiling", "Ceiling", ktrui::cream),
      releaseKnob (p.apvts, "lm_release", "Release", ktrui::cream),
      colourSwitch (p.apvts, "lm_color", { "CLEAN", "WARM", "TAPE" }, "Colour"),
      releaseModeSwitch (p.apvts, Processor::releaseModeId, { "MAN", "AUTO" }, "Release Mode"),
      lookaheadKnob (p.apvts, Processor::lookaheadId, "Lookahead", ktrui::cream),
      listenSwitch (p.apvts, Processor::listenId, { "OUTPUT", "REMOVED" }, "Listen"),
      unitySwitch (p.apvts, Processor::unityId, { "OFF", "ON" }, "Unity Gain"),
      linkButton ("Need EQ, compression and multiband too?  KTR Finishing Suite  >", juce::URL (KTR_LINK_URL)),
      listenWarning (*p.apvts.getParameter (Processor::listenId))
{
    setLookAndFeel (&look);

    logo = juce::Drawable::createFromImageData (LimAssets::ktrlogo_svg, logoSvgSize);

    presetDisplay.text = proc.presetName();
    presetDisplay.onStep = [this] (int delta) { stepPreset (delta); };
    presetDisplay.onMenu = [this] { showMenu(); };

    momentaryReadout.caption = "MOMENTARY";
    momentaryReadout.unit = "LUFS";
    shortTermReadout.caption = "SHORT-TERM";
    shortTermReadout.unit = "LUFS";
    integratedReadout.caption = "INTEGRATED";
    integratedReadout.unit = "LUFS";
    rangeReadout.caption = "LOUDNESS RANGE";
    rangeReadout.unit = "LU";
    truePeakReadout.caption = "TRUE PEAK";
    truePeakReadout.unit = "dBTP";
    truePeakReadout.colour = truePeakGreen;

    resetButton.onClick = [this] { resetLoudness(); };

    for (auto* child : std::initializer_list<juce::Component*> { &presetDisplay, &vu, &history, &inputKnob, &ceilingKnob,
                                                                 &releaseKnob, &colourSwitch, &releaseModeSwitch, &lookaheadKnob,
                                                                 &listenSwitch, &unitySwitch, &loudness, &linkButton })
        panel.addAndMakeVisible (child);

    // Over the history, and only while its parameter says so.
    panel.addChildComponent (listenWarning);

    linkButton.setFont (ktrui::mono (11.0f, true), false, juce::Justification::centredRight);
    linkButton.setColour (juce::HyperlinkButton::textColourId, ktrui::amber);

    proc.apvts.state.addListener (this);

    // The plate covers every pixel, so nothing behind the panel or the editor is ever painted.
    panel.setOpaque (true);
    panel.setSize (designWidth, designHeight);
    addAndMakeVisible (panel);
    setOpaque (true);

    // At the kept size first: the limits below then find the window within
    // them and leave it as it is.
    const auto size = windowSize (proc.editorScale());
    setSize (size.x, size.y);

    // The lower limit's height is rounded down, so that the aspect ratio,
    // which rounds a height of 337.5 up, lands on 660 x 338: exactly 75 %.
    setResizable (true, true);
    setResizeLimits (windowSize (Processor::minEditorScale).x, (int) (Processor::minEditorScale * (float) designHeight),
                     windowSize (Processor::maxEditorScale).x, windowSize (Processor::maxEditorScale).y);
    getConstrainer()->setFixedAspectRatio (aspectRatio);

    startTimerHz (30);
    frames = juce::VBlankAttachment (this, [this] { displayFrame (juce::Time::getMillisecondCounterHiRes()); });
}

Editor::~Editor()
{
    proc.apvts.state.removeListener (this);
    setLookAndFeel (nullptr);
}

//==============================================================================
juce::Point<int> Editor::windowSize (float s)
{
    // The height as the aspect ratio of the window's constrainer gives it
    // for that width, so that a size the corner left opens again unchanged.
    const auto width = juce::roundToInt (s * (float) designWidth);
    return { width, juce::roundToInt (width / aspectRatio) };
}

float Editor::scale() const
{
    // The width leads: at the heights the aspect ratio rounds to, the panel
    // then overhangs the bottom by half a pixel at most. A host that forces
    // a flatter window gets the panel whole, with plate colour beside it.
    return juce::jmin ((float) getWidth() / (float) designWidth, ((float) getHeight() + 0.5f) / (float) designHeight);
}

void Editor::resized()
{
    const auto s = scale();

    if (s <= 0.0f)
        return;

    panel.setTransform (juce::AffineTransform::scale (s));

    // Opening at the kept size writes nothing, so that opening the window
    // leaves a project unchanged; a size the user chose is kept.
    if (windowSize (proc.editorScale()) != juce::Point<int> (getWidth(), getHeight()))
        proc.setEditorScale (s);
}

Editor::Panel::Panel (Editor& e) : editor (e) {}

Editor::Panel::~Panel() = default;

void Editor::Panel::paint (juce::Graphics& g) { editor.paintPanel (g); }

void Editor::Panel::resized() { editor.layOut(); }

void Editor::layOut()
{
    plateLayer.invalidate();

    const auto width = panel.getWidth();
    const auto height = panel.getHeight();
    presetDisplay.setBounds (width - 330, 22, 300, 30);

    // The monitoring switches sit in the header left of the preset display,
    // their buttons level with its bottom.
    auto monitoring = juce::Rectangle<int> (width - 330 - 14 - monitoringWidth, 8, monitoringWidth, 44);
    unitySwitch.setBounds (monitoring.removeFromRight (unitySwitchWidth));
    monitoring.removeFromRight (monitoringGap);
    listenSwitch.setBounds (monitoring);

    auto body = panel.getLocalBounds().withTrimmedLeft (24).withTrimmedRight (24).withTrimmedTop (80).withTrimmedBottom (44);
    meterArea = body.removeFromLeft (300);
    body.removeFromLeft (14);
    loudnessArea = body.removeFromRight (230);
    body.removeFromRight (14);
    knobArea = body;

    auto meter = meterArea.reduced (12);
    vu.setBounds (meter.removeFromTop (170));
    meter.removeFromTop (10);
    history.setBounds (meter);

    // Inside the history's plot, over its caption and the deepest reduction,
    // below the -9 dB label, so that the curve's top, where the limiter
    // usually works, stays in view.
    listenWarning.setBounds (history.getBounds().reduced (6).removeFromBottom (20));

    auto knobs = knobArea.reduced (10);
    const auto inputRow = knobs.removeFromTop (150);
    inputKnob.setBounds (inputRow.withSizeKeepingCentre (150, 150));

    // The two settings that trade latency and movement, small, in the corners
    // beside the input knob: the lookahead over the ceiling knob, the release
    // mode over the release knob.
    lookaheadKnob.setBounds (inputRow.getX(), inputRow.getBottom() - 80, 64, 80);
    releaseModeSwitch.setBounds (inputRow.getRight() - 68, inputRow.getBottom() - 42, 72, 40);
    knobs.removeFromTop (4);
    auto row = knobs.removeFromTop (100);
    ceilingKnob.setBounds (row.removeFromLeft (row.getWidth() / 2).reduced (6, 0));
    releaseKnob.setBounds (row.reduced (6, 0));
    knobs.removeFromTop (4);
    colourSwitch.setBounds (knobs.removeFromTop (46).reduced (8, 0));

    loudness.setBounds (loudnessArea);

    linkButton.setBounds (width - 564, height - 38, 540, 24);
}

//==============================================================================
void Editor::paint (juce::Graphics& g)
{
    // Only what the scaled panel leaves uncovered: part of a pixel's row, or
    // the strip beside it in a window a host made flatter. At 100 % the
    // opaque panel keeps this from being called at all.
    g.excludeClipRegion ({ (int) std::floor (scale() * (float) designWidth), (int) std::floor (scale() * (float) designHeight) });
    g.fillAll (ktrui::plateBottom);
}

void Editor::paintPanel (juce::Graphics& g)
{
    if (logo.get() != plateLogo)
    {
        plateLogo = logo.get();
        plateLayer.invalidate();
    }

    // The displays cover their wells with opaque pixels of their own, so the
    // plate under them would only be painted over again.
    for (const auto& [display, area] : { std::pair<juce::Component*, juce::RectangleList<int>> { &vu, vu.opaqueArea() },
                                         { &history, history.opaqueArea() },
                                         { &loudness, loudness.opaqueArea() } })
        if (display->isVisible())
            for (const auto r : area)
                g.excludeClipRegion (r + display->getPosition());

    plateLayer.draw (g, panel.getWidth(), panel.getHeight(), [this] (juce::Graphics& layer) { paintPlate (layer); });
}

void Editor::paintPlate (juce::Graphics& g) const
{
    ktrui::drawFaceplate (g, panel.getLocalBounds().toFloat());

    if (logo != nullptr)
        logo->drawWithin (g, { 26.0f, 14.0f, 96.0f, 47.0f }, juce::RectanglePlacement::centred, 1.0f);

    // Engraved grooves: a dark line with a faint light one beside it.
    g.setColour (juce::Colours::black.withAlpha (0.35f));
    g.drawLine (127.0f, 20.0f, 127.0f, 56.0f, 1.0f);
    g.setColour (juce::Colours::white.withAlpha (0.06f));
    g.drawLine (128.0f, 20.0f, 128.0f, 56.0f, 1.0f);

    g.setColour (ktrui::engrave);
    g.setFont (ktrui::mono (20.0f, true));
    g.drawText ("KTR LIMITER", 138, 18, 300, 22, juce::Justification::centredLeft, true);

    g.setColour (ktrui::engraveDim);
    g.setFont (ktrui::mono (10.0f, true));
    g.drawText ("FREE TRUE-PEAK LIMITER", 138, 40, 300, 14, juce::Justification::centredLeft, true);

    const auto right = (float) panel.getWidth() - 24.0f;
    g.setColour (juce::Colours::black.withAlpha (0.35f));
    g.drawLine (24.0f, 68.0f, right, 68.0f, 1.0f);
    g.setColour (juce::Colours::white.withAlpha (0.05f));
    g.drawLine (24.0f, 69.0f, right, 69.0f, 1.0f);

    for (auto area : { meterArea, knobArea, loudnessArea })
    {
        g.setColour (juce::Colours::black.withAlpha (0.18f));
        g.fillRoundedRectangle (area.toFloat(), 8.0f);
        g.setColour (juce::Colours::white.withAlpha (0.06f));
        g.drawRoundedRectangle (area.toFloat().reduced (0.5f), 8.0f, 1.0f);
    }

    g.setColour (ktrui::engraveDim);
    g.setFont (ktrui::mono (10.0f, true));
    g.drawText ("LOUDNESS  -  OUTPUT", loudnessArea.reduced (14, 10).removeFromTop (14),
                juce::Justification::centredLeft, true);
}

//==============================================================================
void Editor::timerCallback()
{
    const auto grDb = proc.grDb.load();

    const auto target = juce::jlimit (vu.minDb - 2.0f, vu.maxDb + 1.0f, grDb);
    vu.needleVelocity = (vu.needleVelocity + (target - vu.needleDb) * needlePull * needleStiffness) * needleDamping;
    vu.moveNeedle (juce::jlimit (vu.minDb - 3.0f, vu.maxDb + 2.0f, vu.needleDb + vu.needleVelocity));

    history.push (grDb);

    const auto& meter = proc.loudness;
    momentaryReadout.show (loudnessText (meter.momentaryLufs.load()));
    shortTermReadout.show (loudnessText (meter.shortTermLufs.load()));
    integratedReadout.show (loudnessText (meter.integratedLufs()));
    rangeReadout.show (rangeText (meter.loudnessRangeLu()));

    // The meter holds the highest true peak until RESET.
    const auto truePeakDb = meter.truePeakDb.load();
    truePeakReadout.show (truePeakText (truePeakDb));

    // The colour tints the whole well, so a change repaints the whole readout.
    const auto ceilingDb = proc.rawParams[1]->load(); // "lm_ceiling", in the order of paramIds
    const auto colour = truePeakPassesCeiling (truePeakDb, ceilingDb) ? ktrui::red : truePeakGreen;

    if (truePeakReadout.colour != colour)
    {
        truePeakReadout.colour = colour;
        truePeakReadout.repaint();
    }
}

void Editor::displayFrame (double nowMs)
{
    constexpr double tickMs = 1000.0 / 30.0;
    constexpr double earlyMs = 4.0;    // frames arrive a little early or late
    constexpr double stalledMs = 250.0; // after a stall, carry on rather than catch up

    if (isTimerRunning() || nowMs - nextTickMs > stalledMs)
    {
        stopTimer();
        nextTickMs = nowMs;
    }

    // At most two ticks a frame, so a display slower than 30 Hz keeps the pace.
    for (int ticks = 0; ticks < 2 && nowMs >= nextTickMs - earlyMs; ++ticks)
    {
        timerCallback();
        nextTickMs += tickMs;
    }
}

void Editor::parentHierarchyChanged()
{
    // Off screen there are no frames; the timer keeps the meters going.
    if (getPeer() == nullptr && ! isTimerRunning())
        startTimerHz (30);
}

void Editor::resetLoudness()
{
    // The audio thread clears the meter, all five readings, at the start of
    // its next block.
    proc.loudness.resetRequested.store (true);
}

//==============================================================================
void Editor::stepPreset (int delta)
{
    const auto& table = presets();
    const auto n = (int) table.size();
    const auto name = proc.presetName();

    int current = 0;
    for (int i = 0; i < n; ++i)
        if (name == table[(size_t) i].name)
            current = i;

    proc.loadPreset (((current + delta) % n + n) % n);
}

juce::PopupMenu Editor::presetMenu() const
{
    const auto current = proc.presetName();
    juce::PopupMenu menu, subMenu;
    juce::String category;

    for (size_t i = 0; i < presets().size(); ++i)
    {
        const auto& preset = presets()[i];

        if (category != preset.category)
        {
            if (category.isNotEmpty())
            {
                menu.addSubMenu (category, subMenu);
                subMenu = {};
            }

            category = preset.category;
        }

        subMenu.addItem ((int) i + 1, preset.name, true, current == preset.name);
    }

    if (category.isNotEmpty())
        menu.addSubMenu (category, subMenu);

    return menu;
}

void Editor::menuResult (juce::Component::SafePointer<Editor> editor, int result)
{
    if (editor == nullptr || result <= 0)
        return;

    editor->proc.loadPreset (result - 1);
}

void Editor::showMenu()
{
    presetMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&presetDisplay),
                                [safeThis = juce::Component::SafePointer<Editor> (this)] (int result)
                                { menuResult (safeThis, result); });
}

void Editor::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&)
{
    showPresetName();
}

// Restoring a saved state replaces the whole tree rather than changing its
// "preset" property, so the name is read again when the tree is swapped too.
void Editor::valueTreeRedirected (juce::ValueTree&)
{
    showPresetName();
}

void Editor::showPresetName()
{
    // A host may restore state from a thread of its own; the display is only
    // touched on the message thread.
    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<Editor> (this)]
                                         {
                                             if (safeThis != nullptr)
                                                 safeThis->showPresetName();
                                         });
        return;
    }

    presetDisplay.text = proc.presetName();
    presetDisplay.repaint();
}

} // namespace lm
