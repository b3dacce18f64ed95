#include "Editor.h"
#include "Processor.h"
#include "ProcessorTestSupport.h"
#include "ui/RepaintRecorder.h"
#include "ui/UiTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace
{
using ktrtest::setValue;

/** Renders the whole editor as the screen would show it and keeps the picture. */
juce::Image render (juce::Component& c, const juce::String& name)
{
    auto image = c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
    uitest::save (image, name);
    return image;
}

using uitest::countNear;

float brightness (const juce::Image& image, int x, int y) { return image.getPixelAt (x, y).getPerceivedBrightness(); }

struct EditorFixture : testing::Test
{
    lm::Processor proc;
    std::unique_ptr<lm::Editor> editor { static_cast<lm::Editor*> (proc.createEditor()) };
};

//==============================================================================
/** The four window sizes the editor must look right at, as factors of 880 x 450. */
const std::vector<float> windowScales { 0.75f, 1.0f, 1.5f, 2.0f };

std::string percent (float scale) { return std::to_string (juce::roundToInt (100.0f * scale)); }

/** Sizes the window as the user's drag of the corner would ask for it. */
void dragCornerTo (lm::Editor& editor, int width, int height)
{
    editor.getConstrainer()->setBoundsForComponent (&editor, editor.getBounds().withSize (width, height),
                                                    false, false, true, true);
}

/** Sizes the window to `scale` of the design, as a host would set it. */
void sizeWindow (lm::Editor& editor, float scale)
{
    const auto size = lm::Editor::windowSize (scale);
    editor.setSize (size.x, size.y);
}

/** A rectangle of the panel's coordinates as the window shows it. */
/** A child's bounds in the panel's coordinates, wherever in the panel it sits
    (the loudness column's readouts sit inside the column). */
juce::Rectangle<int> inPanel (const lm::Editor& editor, const juce::Component& c)
{
    return editor.panel.getLocalArea (c.getParentComponent(), c.getBounds());
}

juce::Rectangle<float> onScreen (lm::Editor& editor, juce::Rectangle<int> inPanel)
{
    return editor.getLocalArea (&editor.panel, inPanel.toFloat());
}

testing::AssertionResult near (juce::Rectangle<float> actual, juce::Rectangle<float> expected)
{
    constexpr float tolerance = 1.0e-3f;

    for (const auto& [a, e] : { std::pair { actual.getX(), expected.getX() }, { actual.getY(), expected.getY() },
                               { actual.getRight(), expected.getRight() }, { actual.getBottom(), expected.getBottom() } })
        if (std::abs (a - e) > tolerance)
            return testing::AssertionFailure() << actual.toString() << " instead of " << expected.toString();

    return testing::AssertionSuccess();
}

struct BoundsCase
{
    const char* name;
    std::function<juce::Rectangle<int> (lm::Editor&)> get;
    juce::Rectangle<int> expected; // in the panel's coordinates, the window's at 100 %
};

void PrintTo (const BoundsCase& c, std::ostream* os) { *os << c.name; }

class EditorLayout : public EditorFixture, public testing::WithParamInterface<std::tuple<BoundsCase, float>> {};

// The layout stays in the panel's coordinates at every size; the window
// shows it enlarged by the scale as a whole.
TEST_P (EditorLayout, ChildAndAreaBounds)
{
    const auto& [c, scale] = GetParam();
    sizeWindow (*editor, scale);
    ASSERT_EQ (editor->scale(), scale);

    EXPECT_EQ (c.get (*editor), c.expected);
    EXPECT_TRUE (near (onScreen (*editor, c.get (*editor)), c.expected.toFloat() * scale));
}

#define KTR_CHILD(member) BoundsCase { #member, [] (lm::Editor& e) { return inPanel (e, e.member); }
#define KTR_AREA(member) BoundsCase { #member, [] (lm::Editor& e) { return e.member; }

INSTANTIATE_TEST_SUITE_P (
    Editor, EditorLayout,
    testing::Combine (
        testing::Values (
            KTR_CHILD (presetDisplay), { 550, 22, 300, 30 } },
            KTR_CHILD (listenSwitch), { 316, 8, 116, 44 } },
            KTR_CHILD (unitySwitch), { 448, 8, 88, 44 } },
            KTR_AREA (meterArea), { 24, 80, 300, 326 } },
            KTR_AREA (knobArea), { 338, 80, 274, 326 } },
            KTR_AREA (loudnessArea), { 626, 80, 230, 326 } },
            KTR_CHILD (vu), { 36, 92, 276, 170 } },
            KTR_CHILD (history), { 36, 272, 276, 122 } },
            KTR_CHILD (listenWarning), { 42, 368, 264, 20 } },
            KTR_CHILD (inputKnob), { 400, 90, 150, 150 } },
            KTR_CHILD (ceilingKnob), { 354, 244, 115, 100 } },
            KTR_CHILD (releaseKnob), { 481, 244, 115, 100 } },
            KTR_CHILD (colourSwitch), { 356, 348, 238, 46 } },
            KTR_CHILD (lookaheadKnob), { 348, 160, 64, 80 } },
            KTR_CHILD (releaseModeSwitch), { 534, 198, 72, 40 } },
            KTR_CHILD (momentaryReadout), { 640, 108, 202, 48 } },
            KTR_CHILD (shortTermReadout), { 640, 160, 202, 48 } },
            KTR_CHILD (integratedReadout), { 640, 212, 202, 48 } },
            KTR_CHILD (rangeReadout), { 640, 264, 202, 48 } },
            KTR_CHILD (truePeakReadout), { 640, 316, 202, 48 } },
            KTR_CHILD (resetButton), { 686, 370, 110, 26 } },
            KTR_CHILD (linkButton), { 316, 412, 540, 24 } }),
        testing::ValuesIn (windowScales)),
    [] (const auto& testInfo) { return std::string (std::get<0> (testInfo.param).name) + "_" + percent (std::get<1> (testInfo.param)); });

#undef KTR_CHILD
#undef KTR_AREA

TEST_F (EditorFixture, OpensAtDesignSizeWithEveryChildInThePanel)
{
    EXPECT_EQ (editor->getWidth(), 880);
    EXPECT_EQ (editor->getHeight(), 450);
    EXPECT_EQ (editor->scale(), 1.0f);
    EXPECT_EQ (editor->panel.getBounds(), juce::Rectangle<int> (0, 0, 880, 450));
    EXPECT_EQ (editor->panel.getNumChildComponents(), 14);
    EXPECT_EQ (editor->loudness.getNumChildComponents(), 6);

    for (auto* child : editor->panel.getChildren())
        EXPECT_EQ (child->isVisible(), child != &editor->listenWarning) << child->getName();

    for (auto* child : editor->loudness.getChildren())
        EXPECT_TRUE (child->isVisible()) << child->getName();

    EXPECT_EQ (editor->resetButton.getButtonText(), "RESET");
    EXPECT_EQ (editor->linkButton.getButtonText(), "Need EQ, compression and multiband too?  KTR Finishing Suite  >");
    EXPECT_EQ (editor->linkButton.getURL().toString (false), KTR_LINK_URL);
    EXPECT_EQ (&editor->getLookAndFeel(), &editor->look);
}

//==============================================================================
struct SizingCase
{
    const char* name;
    juce::Point<int> asked, given;
    float scale;
};

void PrintTo (const SizingCase& c, std::ostream* os) { *os << c.name; }

class WindowSizing : public EditorFixture, public testing::WithParamInterface<SizingCase> {};

// The corner keeps the panel's proportions within 75 % and 200 %; the panel
// fills the window, and the size chosen is kept in the processor's state.
TEST_P (WindowSizing, CornerKeepsTheAspectAndTheLimits)
{
    const auto& c = GetParam();
    ASSERT_TRUE (editor->isResizable());

    dragCornerTo (*editor, c.asked.x, c.asked.y);

    EXPECT_EQ (editor->getBounds().getBottomRight(), c.given);
    EXPECT_FLOAT_EQ (editor->scale(), c.scale);
    EXPECT_FLOAT_EQ (proc.editorScale(), c.scale);

    // The panel fills the window's width and its height to within half a pixel.
    const auto panel = onScreen (*editor, editor->panel.getLocalBounds());
    EXPECT_EQ (panel.getPosition(), juce::Point<float>());
    EXPECT_FLOAT_EQ (panel.getRight(), (float) c.given.x);
    EXPECT_NEAR (panel.getBottom(), (float) c.given.y, 0.5f);
}

INSTANTIATE_TEST_SUITE_P (
    Editor, WindowSizing,
    testing::Values (SizingCase { "OneAndAHalf", { 1320, 675 }, { 1320, 675 }, 1.5f },
                     SizingCase { "WiderOnly", { 1100, 450 }, { 1100, 562 }, 1.25f },
                     SizingCase { "TallerOnly", { 880, 600 }, { 1173, 600 }, 1173.0f / 880.0f },
                     SizingCase { "BelowTheSmallest", { 300, 100 }, { 660, 338 }, 0.75f },
                     SizingCase { "AboveTheLargest", { 4000, 3000 }, { 1760, 900 }, 2.0f }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

struct RoundTripCase
{
    const char* name;
    juce::Point<int> asked, size;
};

void PrintTo (const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class SizeRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// A size chosen in one session opens the next one's window at that size;
// opening a window at the kept size writes nothing into the state.
TEST_P (SizeRoundTrip, ThroughTheSavedState)
{
    const auto& [name, asked, size] = GetParam();
    juce::MemoryBlock saved;

    {
        lm::Processor first;
        std::unique_ptr<lm::Editor> editor (static_cast<lm::Editor*> (first.createEditor()));
        EXPECT_FALSE (first.apvts.state.hasProperty ("editorScale")) << "opening at 100 % keeps nothing";

        dragCornerTo (*editor, asked.x, asked.y);
        ASSERT_EQ (editor->getBounds().getBottomRight(), size);
        editor.reset();
        first.getStateInformation (saved);
    }

    lm::Processor second;
    second.setStateInformation (saved.getData(), (int) saved.getSize());
    const auto before = second.apvts.copyState().createXml()->toString();

    std::unique_ptr<lm::Editor> editor (static_cast<lm::Editor*> (second.createEditor()));
    EXPECT_EQ (editor->getBounds().getBottomRight(), size);
    EXPECT_EQ (second.apvts.copyState().createXml()->toString(), before);
}

// Sizes the corner gives: the four that must look right, one just above the
// smallest, and two whose height the aspect ratio rounds down and up.
INSTANTIATE_TEST_SUITE_P (
    Editor, SizeRoundTrip,
    testing::Values (RoundTripCase { "Smallest", { 300, 100 }, { 660, 338 } },
                     RoundTripCase { "JustAboveTheSmallest", { 660, 338 }, { 661, 338 } },
                     RoundTripCase { "Design", { 880, 450 }, { 880, 450 } },
                     RoundTripCase { "HeightRoundedDown", { 1086, 555 }, { 1086, 555 } },
                     RoundTripCase { "HeightRoundedUp", { 1173, 600 }, { 1173, 600 } },
                     RoundTripCase { "OneAndAHalf", { 1320, 675 }, { 1320, 675 } },
                     RoundTripCase { "Largest", { 4000, 3000 }, { 1760, 900 } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
class ScaledWindow : public EditorFixture, public testing::WithParamInterface<float> {};

// Sized up or down, the window shows what the 100 % window shows on a screen
// of that pixel density: every part drawn afresh at the new resolution, the
// kept layers made again, nothing enlarged from a smaller picture. (The size
// grip stays the same size and is left out.)
TEST_P (ScaledWindow, LooksAsTheDesignSizeDrawnAtThatResolution)
{
    const auto scale = GetParam();

    // Something in every display, and the warning up, so that the picture shows them all.
    ktrtest::setValue (proc, lm::Processor::listenId, 1.0f);
    uitest::pumpMessages (50); // the switch follows on the message thread
    proc.grDb.store (-4.0f);
    proc.loudness.momentaryLufs.store (-9.3f);
    proc.loudness.shortTermLufs.store (-10.1f);
    proc.loudness.truePeakDb.store (-1.2f);
    for (int tick = 0; tick < 40; ++tick)
        editor->timerCallback();

    // Drawn through one uniform scale: a snapshot's own scaling stretches the
    // height to whole pixels, 337.5 to 338 at 75 %.
    juce::Image reference (juce::Image::ARGB, lm::Editor::windowSize (scale).x, lm::Editor::windowSize (scale).y, true);
    {
        juce::Graphics g (reference);
        g.addTransform (juce::AffineTransform::scale (scale));
        editor->paintEntireComponent (g, true);
    }

    sizeWindow (*editor, scale);
    const auto window = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    uitest::save (window, "editor-window-" + percent (scale));

    // Whole pixels the panel covers, less the corner where either picture has the grip.
    const juce::Rectangle<int> covered ((int) std::floor (880.0f * scale), (int) std::floor (450.0f * scale));
    const auto gripPx = (int) std::ceil (18.0f * std::max (1.0f, scale));
    const auto grip = editor->getLocalBounds().removeFromRight (gripPx).removeFromBottom (gripPx);
    int differing = 0, most = 0;

    for (int y = 0; y < juce::jmin (covered.getBottom(), window.getHeight()); ++y)
    {
        for (int x = 0; x < juce::jmin (covered.getRight(), window.getWidth()); ++x)
        {
            if (grip.contains (x, y))
                continue;

            const auto d = uitest::channelDistance (window.getPixelAt (x, y), reference.getPixelAt (x, y));
            most = std::max (most, d);
            differing += d > 2 ? 1 : 0;
        }
    }

    EXPECT_EQ (differing, 0) << "largest difference " << most << " in 255";
}

INSTANTIATE_TEST_SUITE_P (Editor, ScaledWindow, testing::ValuesIn (windowScales),
                          [] (const auto& testInfo) { return percent (testInfo.param); });

//==============================================================================
TEST_F (EditorFixture, PanelPainting)
{
    const auto image = render (*editor, "editor");

    // Title and subtitle, engraved, from x = 138.
    EXPECT_GT (countNear (image, { 138, 18, 160, 22 }, ktrui::engrave, 40), 40);
    EXPECT_EQ (countNear (image, { 128, 18, 9, 22 }, ktrui::engrave, 20), 0);
    EXPECT_GT (countNear (image, { 138, 40, 160, 14 }, ktrui::engraveDim, 40), 20);

    // The header groove, drawn at y = 68 and 69 with 1 px lines that the
    // renderer spreads over the neighbouring rows: a dark band with a lighter
    // row under it, from x = 24 to 856 only.
    const auto grooveDepth = [&image] (int x)
    {
        const auto dark = juce::jmin (brightness (image, x, 67), brightness (image, x, 68));
        const auto plate = juce::jmin (brightness (image, x, 64), brightness (image, x, 65));
        return plate - dark;
    };

    for (auto x : { 30, 440, 850 })
    {
        EXPECT_GT (grooveDepth (x), 0.02f) << "x " << x;
        EXPECT_GT (brightness (image, x, 69), juce::jmin (brightness (image, x, 67), brightness (image, x, 68))) << "x " << x;
    }
    EXPECT_LT (grooveDepth (10), 0.01f) << "the groove stops 24 px from the edge";
    EXPECT_LT (grooveDepth (870), 0.01f) << "the groove stops 24 px from the edge";

    // Panels are darkened wells: a point just inside each is darker than the plate beside it.
    for (auto area : { editor->meterArea, editor->knobArea, editor->loudnessArea })
        EXPECT_LT (brightness (image, area.getX() + 4, area.getBottom() - 4),
                   brightness (image, area.getX() - 4, area.getBottom() - 4)) << area.toString();

    // Loudness caption in its strip.
    EXPECT_GT (countNear (image, { 640, 90, 202, 14 }, ktrui::engraveDim, 40), 20);
}

TEST_F (EditorFixture, LogoIsDrawnInItsBoxOnlyWhenPresent)
{
    const juce::Colour logoColour { 0xfff4f1ea };
    const juce::Rectangle<int> logoBox { 26, 14, 96, 47 };

    ASSERT_NE (editor->logo, nullptr);
    const auto withLogo = render (*editor, "editor-logo");
    EXPECT_GT (countNear (withLogo, logoBox, logoColour, 30), 200);
    EXPECT_EQ (countNear (withLogo, logoBox.withX (2).withWidth (20), logoColour, 30), 0);

    editor->logo.reset();
    const auto withoutLogo = render (*editor, "editor-no-logo");
    EXPECT_EQ (countNear (withoutLogo, logoBox, logoColour, 30), 0);
    EXPECT_GT (countNear (withoutLogo, { 138, 18, 160, 22 }, ktrui::engrave, 40), 40) << "the title stays in place";
}

TEST_F (EditorFixture, TruePeakDrawsGreenAndLoudnessAmber)
{
    const juce::Colour green { 0xff9fd08a };
    editor->momentaryReadout.value = "-12.8";
    editor->shortTermReadout.value = "-14.2";
    editor->integratedReadout.value = "-15.0";
    editor->rangeReadout.value = "6.4";
    editor->truePeakReadout.value = "-1.3";
    const auto image = render (*editor, "editor-readouts");

    for (auto* readout : { &editor->momentaryReadout, &editor->shortTermReadout, &editor->integratedReadout, &editor->rangeReadout })
    {
        const auto box = inPanel (*editor, *readout).withTrimmedTop (15);
        EXPECT_GT (countNear (image, box, ktrui::amber, 30), 20) << readout->caption;
        EXPECT_EQ (countNear (image, box, green, 20), 0) << readout->caption;
    }

    const auto peakBox = inPanel (*editor, editor->truePeakReadout).withTrimmedTop (15);
    EXPECT_GT (countNear (image, peakBox, green, 30), 20);
    EXPECT_EQ (countNear (image, peakBox, ktrui::amber, 20), 0);
}

TEST_F (EditorFixture, CaptionsAndUnitsInTheOrderOfTheColumn)
{
    const std::pair<lm::Readout*, std::pair<const char*, const char*>> expected[] {
        { &editor->momentaryReadout, { "MOMENTARY", "LUFS" } },
        { &editor->shortTermReadout, { "SHORT-TERM", "LUFS" } },
        { &editor->integratedReadout, { "INTEGRATED", "LUFS" } },
        { &editor->rangeReadout, { "LOUDNESS RANGE", "LU" } },
        { &editor->truePeakReadout, { "TRUE PEAK", "dBTP" } },
    };

    int top = 0;
    for (const auto& [readout, texts] : expected)
    {
        EXPECT_EQ (readout->caption, texts.first);
        EXPECT_EQ (readout->unit, texts.second);
        EXPECT_GT (readout->getY(), top) << texts.first << " lies below the one before";
        top = readout->getY();
    }
}

//==============================================================================
TEST_F (EditorFixture, NeedleStepResponse)
{
    proc.grDb.store (-6.0f);
    std::vector<float> needle;
    for (int tick = 1; tick <= 20; ++tick)
    {
        editor->timerCallback();
        needle.push_back (editor->vu.needleDb);
    }

    EXPECT_NEAR (needle[1], -4.9f, 0.05f);
    EXPECT_NEAR (needle[3], -7.5f, 0.05f) << "overshoot of about 1.5 dB";
    for (size_t tick = 11; tick < needle.size(); ++tick)
        EXPECT_NEAR (needle[tick], -6.0f, 0.1f) << "tick " << tick + 1;
}

TEST_F (EditorFixture, NeedlePinnedBelowTheScale)
{
    proc.grDb.store (-20.0f);
    std::vector<float> needle;
    for (int tick = 1; tick <= 40; ++tick)
    {
        editor->timerCallback();
        needle.push_back (editor->vu.needleDb);
    }

    for (size_t tick = 2; tick <= 5; ++tick)
        EXPECT_EQ (needle[tick], -15.0f) << "tick " << tick + 1;
    EXPECT_NEAR (needle.back(), -14.0f, 0.01f);
}

TEST_F (EditorFixture, HistoryRingTakesEveryTickUnclamped)
{
    const float values[] { -1.0f, -25.0f, 0.0f };
    for (auto v : values)
    {
        proc.grDb.store (v);
        editor->timerCallback();
    }

    EXPECT_EQ (editor->history.writeIndex, 3);
    EXPECT_EQ (editor->history.values[0], -1.0f);
    EXPECT_EQ (editor->history.values[1], -25.0f);

    for (int tick = 3; tick < 240; ++tick)
        editor->timerCallback();
    EXPECT_EQ (editor->history.writeIndex, 0) << "240 ticks wrap the ring";
}

enum class Reading
{
    momentary,
    shortTerm,
    integrated,
    range,
    truePeak
};

struct ReadoutCase
{
    const char* label;
    Reading reading;
    float value; // LUFS, LU or dBTP
    const char* text;
};

void PrintTo (const ReadoutCase& c, std::ostream* os) { *os << c.label; }

class ReadoutRules : public EditorFixture, public testing::WithParamInterface<ReadoutCase> {};

/** Makes the processor's meter report `value` for one reading, as the audio
    thread would: the published value, or a histogram that gives it. */
void publish (dyn::Loudness& meter, Reading reading, float value)
{
    const auto energyOf = [] (double lufs) { return std::pow (10.0, (lufs + 0.691) / 10.0); };

    switch (reading)
    {
        case Reading::momentary:
            meter.momentaryLufs.store (value);
            break;
        case Reading::shortTerm:
            meter.shortTermLufs.store (value);
            break;
        case Reading::integrated: // one gating block of that loudness; none for minus infinity
            if (std::isfinite (value))
            {
                const auto bin = (size_t) std::floor ((value + 70.0) * 10.0);
                meter.histCount[bin].store (1);
                meter.histEnergy[bin].store (energyOf (value));
            }
            break;
        case Reading::range: // as many short-term values at -30 LUFS as `value` LU above; none for minus infinity
            if (std::isfinite (value))
            {
                for (const double lufs : { -30.0, -30.0 + value })
                {
                    const auto bin = (size_t) std::floor ((lufs + 70.0) * dyn::Loudness::rangeBinsPerLu);
                    meter.rangeCount[bin].store (meter.rangeCount[bin].load() + 50);
                    meter.rangeEnergy.store (meter.rangeEnergy.load() + 50.0 * energyOf (lufs));
                }
            }
            break;
        case Reading::truePeak:
            meter.truePeakDb.store (value);
            break;
    }
}

lm::Readout& readoutOf (lm::Editor& e, Reading reading)
{
    switch (reading)
    {
        case Reading::momentary:  return e.momentaryReadout;
        case Reading::shortTerm:  return e.shortTermReadout;
        case Reading::integrated: return e.integratedReadout;
        case Reading::range:      return e.rangeReadout;
        case Reading::truePeak:   break;
    }
    return e.truePeakReadout;
}

TEST_P (ReadoutRules, DashesForMissingValues)
{
    const auto& c = GetParam();
    publish (proc.loudness, c.reading, c.value);
    editor->timerCallback();

    EXPECT_EQ (readoutOf (*editor, c.reading).value, c.text);

    for (auto other : { Reading::momentary, Reading::shortTerm, Reading::integrated, Reading::range, Reading::truePeak })
    {
        if (other != c.reading)
        {
            EXPECT_EQ (readoutOf (*editor, other).value, "--") << readoutOf (*editor, other).caption << " has nothing to show";
        }
    }
}

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P (
    Editor, ReadoutRules,
    testing::Values (ReadoutCase { "MomentaryNormal", Reading::momentary, -14.26f, "-14.3" },
                     ReadoutCase { "MomentaryMinusInfinity", Reading::momentary, -inf, "--" },
                     ReadoutCase { "MomentaryNaN", Reading::momentary, nan, "--" },
                     ReadoutCase { "MomentaryAtFloor", Reading::momentary, -70.0f, "--" },
                     ReadoutCase { "MomentaryJustAboveFloor", Reading::momentary, -69.9f, "-69.9" },
                     ReadoutCase { "ShortTermNormal", Reading::shortTerm, -14.26f, "-14.3" },
                     ReadoutCase { "ShortTermMinusInfinity", Reading::shortTerm, -inf, "--" },
                     ReadoutCase { "ShortTermPlusInfinity", Reading::shortTerm, inf, "--" },
                     ReadoutCase { "ShortTermNaN", Reading::shortTerm, nan, "--" },
                     ReadoutCase { "ShortTermAtFloor", Reading::shortTerm, -70.0f, "--" },
                     ReadoutCase { "ShortTermJustAboveFloor", Reading::shortTerm, -69.9f, "-69.9" },
                     ReadoutCase { "IntegratedNormal", Reading::integrated, -14.26f, "-14.3" },
                     ReadoutCase { "IntegratedNone", Reading::integrated, -inf, "--" },
                     ReadoutCase { "IntegratedJustAboveFloor", Reading::integrated, -69.84f, "-69.8" },
                     ReadoutCase { "IntegratedAboveFullScale", Reading::integrated, 5.04f, "5.0" },
                     ReadoutCase { "RangeNone", Reading::range, -inf, "--" },
                     ReadoutCase { "RangeZero", Reading::range, 0.0f, "0.0" },
                     ReadoutCase { "RangeNormal", Reading::range, 12.34f, "12.3" },
                     ReadoutCase { "TruePeakNormal", Reading::truePeak, -3.21f, "-3.2" },
                     ReadoutCase { "TruePeakOverFullScale", Reading::truePeak, 1.26f, "1.3" },
                     ReadoutCase { "TruePeakMinusInfinity", Reading::truePeak, -inf, "--" },
                     ReadoutCase { "TruePeakPlusInfinity", Reading::truePeak, inf, "--" },
                     ReadoutCase { "TruePeakNaN", Reading::truePeak, nan, "--" },
                     ReadoutCase { "TruePeakAtFloor", Reading::truePeak, -100.0f, "--" },
                     ReadoutCase { "TruePeakJustAboveFloor", Reading::truePeak, -99.94f, "-99.9" },
                     ReadoutCase { "TruePeakHalfwayBetweenTenths", Reading::truePeak, -0.25f, "-0.2" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.label); });

struct ColourCase
{
    const char* label;
    float ceilingDb, truePeakDb;
    bool red;
};

void PrintTo (const ColourCase& c, std::ostream* os) { *os << c.label; }

class TruePeakColour : public EditorFixture, public testing::WithParamInterface<ColourCase> {};

// Red once the true peak, as shown, passes the ceiling, as its knob shows it.
TEST_P (TruePeakColour, RedAboveTheCeiling)
{
    const auto& c = GetParam();
    setValue (proc, "lm_ceiling", c.ceilingDb);
    proc.loudness.truePeakDb.store (c.truePeakDb);
    editor->timerCallback();

    const juce::Colour green { 0xff9fd08a };
    EXPECT_EQ (editor->truePeakReadout.colour, c.red ? ktrui::red : green);

    const auto image = render (*editor, juce::String ("editor-true-peak-") + (c.red ? "red" : "green"));
    const auto box = inPanel (*editor, editor->truePeakReadout).withTrimmedTop (15);
    if (c.red)
    {
        EXPECT_GT (countNear (image, box, ktrui::red, 30), 20);
        EXPECT_EQ (countNear (image, box, green, 20), 0);
    }
    else
    {
        EXPECT_EQ (countNear (image, box, ktrui::red, 20), 0);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Editor, TruePeakColour,
    testing::Values (ColourCase { "BelowTheCeiling", -1.0f, -3.2f, false },
                     ColourCase { "ShownAsTheCeiling", -1.0f, -0.96f, false },
                     ColourCase { "ShownAboveTheCeiling", -1.0f, -0.94f, true },
                     ColourCase { "ShownAboveTheCeilingFromHalfway", -0.3f, -0.25f, true }, // shown as -0.2
                     ColourCase { "ShownAsTheCeilingFromHalfway", -0.8f, -0.75f, false },  // shown as -0.8
                     ColourCase { "OverFullScale", -0.1f, 0.4f, true },
                     ColourCase { "UnderALowCeiling", -6.0f, -3.2f, true },
                     ColourCase { "NoPeakYet", -6.0f, -inf, false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.label); });

TEST_F (EditorFixture, TruePeakColourFollowsTheCeilingBothWays)
{
    proc.loudness.truePeakDb.store (-0.5f);
    editor->timerCallback();
    EXPECT_EQ (editor->truePeakReadout.colour, ktrui::red);

    setValue (proc, "lm_ceiling", -0.1f);
    editor->timerCallback();
    EXPECT_NE (editor->truePeakReadout.colour, ktrui::red);

    setValue (proc, "lm_ceiling", -2.0f);
    editor->timerCallback();
    EXPECT_EQ (editor->truePeakReadout.colour, ktrui::red);
}

//==============================================================================
struct MonitoringCase
{
    const char* name;
    ktrui::Switch lm::Editor::*control;
    const char* parameterId;
    const char* caption;
    std::pair<const char*, const char*> choices;
};

void PrintTo (const MonitoringCase& c, std::ostream* os) { *os << c.name; }

class MonitoringSwitches : public EditorFixture, public testing::WithParamInterface<MonitoringCase> {};

// A click sets the parameter; the host's change, from its own thread, moves the lit button.
TEST_P (MonitoringSwitches, ClickSetsTheParameterAndTheHostMovesTheSwitch)
{
    const auto& c = GetParam();
    auto& control = (*editor).*(c.control);
    const auto buttons = uitest::buttonsOf (control);
    const auto* raw = proc.apvts.getRawParameterValue (c.parameterId);

    ASSERT_EQ (buttons.size(), 2);
    EXPECT_EQ (buttons[0]->getButtonText(), c.choices.first);
    EXPECT_EQ (buttons[1]->getButtonText(), c.choices.second);
    EXPECT_EQ (uitest::childOfType<juce::Label> (control)->getText(), c.caption);
    EXPECT_EQ (uitest::litButton (control), 0) << "the default";

    buttons[1]->triggerClick();
    uitest::pumpMessages (150);
    EXPECT_EQ (raw->load(), 1.0f);
    EXPECT_EQ (uitest::litButton (control), 1);

    std::thread host ([this, &c] { setValue (proc, c.parameterId, 0.0f); });
    host.join();
    uitest::pumpMessages (100);
    EXPECT_EQ (uitest::litButton (control), 0);
}

INSTANTIATE_TEST_SUITE_P (
    Editor, MonitoringSwitches,
    testing::Values (MonitoringCase { "Listen", &lm::Editor::listenSwitch, lm::Processor::listenId, "LISTEN", { "OUTPUT", "REMOVED" } },
                     MonitoringCase { "UnityGain", &lm::Editor::unitySwitch, lm::Processor::unityId, "UNITY GAIN", { "OFF", "ON" } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// The red banner is up exactly while Listen says Removed, whoever set it.
TEST_F (EditorFixture, ListenWarningShowsExactlyWhileRemoved)
{
    const auto redInBanner = [this] (const juce::String& name)
    {
        const auto image = render (*editor, "editor-listen-" + name);
        return countNear (image, editor->listenWarning.getBounds(), ktrui::red, 12);
    };
    const auto banner = editor->listenWarning.getWidth() * editor->listenWarning.getHeight();
    const auto hostSets = [this] (const char* id, float value)
    {
        std::thread host ([this, id, value] { setValue (proc, id, value); });
        host.join();
        uitest::pumpMessages (100);
    };

    EXPECT_EQ (redInBanner ("default"), 0);

    uitest::buttonsOf (editor->listenSwitch)[1]->triggerClick();
    uitest::pumpMessages (150);
    EXPECT_GT (redInBanner ("clicked"), banner / 2);

    hostSets (lm::Processor::listenId, 0.0f);
    EXPECT_EQ (redInBanner ("host-output"), 0);

    hostSets (lm::Processor::unityId, 1.0f);
    EXPECT_EQ (redInBanner ("unity"), 0) << "unity gain alone is no warning";

    hostSets (lm::Processor::listenId, 1.0f);
    EXPECT_GT (redInBanner ("host-removed"), banner / 2);

    lm::Processor fresh;
    juce::MemoryBlock output;
    fresh.getStateInformation (output);
    proc.setStateInformation (output.getData(), (int) output.getSize());
    EXPECT_EQ (redInBanner ("restored-output"), 0);

    // A window opened while Removed is on shows it from the start.
    setValue (proc, lm::Processor::listenId, 1.0f);
    editor.reset (static_cast<lm::Editor*> (proc.createEditor()));
    EXPECT_GT (redInBanner ("reopened"), banner / 2);
}

TEST_F (EditorFixture, ResetRestartsAllFiveAtTheNextBlock)
{
    // Four seconds of a loud sine give every reading.
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int block = 0; block < 400; ++block)
    {
        for (int i = 0; i < 512; ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, 0.3f * std::sin (0.13f * (float) (block * 512 + i)));
        proc.processBlock (buffer, midi);
    }

    // Silence through the plug-in's delay, so that what leaves it is silent
    // too (too short to close a 100 ms hop).
    for (int block = 0; block < 2; ++block)
    {
        buffer.clear(); // the block comes back holding the output
        proc.processBlock (buffer, midi);
    }

    const auto readouts = { &editor->momentaryReadout, &editor->shortTermReadout, &editor->integratedReadout,
                            &editor->rangeReadout, &editor->truePeakReadout };
    editor->timerCallback();
    for (auto* readout : readouts)
        ASSERT_NE (readout->value, "--") << readout->caption;

    editor->resetButton.triggerClick();
    uitest::pumpMessages (50);
    EXPECT_TRUE (proc.loudness.resetRequested.load());

    editor->timerCallback(); // no audio has run: the readings stay
    for (auto* readout : readouts)
        EXPECT_NE (readout->value, "--") << readout->caption;

    buffer.clear();
    proc.processBlock (buffer, midi);
    editor->timerCallback();
    for (auto* readout : readouts)
        EXPECT_EQ (readout->value, "--") << readout->caption << " after a silent block";
}

//==============================================================================
struct StepCase
{
    const char* from;
    int delta;
    const char* to;
};

void PrintTo (const StepCase& c, std::ostream* os) { *os << c.from << " " << c.delta; }

class PresetStepping : public EditorFixture, public testing::WithParamInterface<StepCase> {};

TEST_P (PresetStepping, WrapsInBothDirections)
{
    const auto& c = GetParam();
    proc.apvts.state.setProperty ("preset", c.from, nullptr);
    editor->stepPreset (c.delta);
    EXPECT_EQ (proc.presetName(), c.to);
    EXPECT_EQ (editor->presetDisplay.text, c.to);
}

INSTANTIATE_TEST_SUITE_P (
    Editor, PresetStepping,
    testing::Values (StepCase { "Init", 1, "Gentle safety" },
                     StepCase { "Init", -1, "Podcast" },
                     StepCase { "Podcast", 1, "Init" },
                     StepCase { "Demo loud", -1, "Broadcast -2 dBTP" },
                     StepCase { "Not a preset", 1, "Gentle safety" },
                     StepCase { "Not a preset", -1, "Podcast" }));

TEST_F (EditorFixture, PresetDisplayIsWiredToSteppingAndMenu)
{
    ASSERT_TRUE (editor->presetDisplay.onStep != nullptr);
    ASSERT_TRUE (editor->presetDisplay.onMenu != nullptr);

    editor->presetDisplay.onStep (-1);
    EXPECT_EQ (proc.presetName(), "Podcast");
    editor->presetDisplay.onStep (1);
    EXPECT_EQ (proc.presetName(), "Init");
}

TEST_F (EditorFixture, MenuHasThreeCategoriesWithCurrentTicked)
{
    proc.loadPreset (5);
    const auto menu = editor->presetMenu();

    struct Expected
    {
        const char* category;
        int firstId, lastId;
    };
    const Expected groups[] { { "Start", 1, 3 }, { "Master", 4, 9 }, { "Tracks", 10, 13 } };

    juce::PopupMenu::MenuItemIterator top (menu);
    int group = 0, ticked = 0;
    while (top.next())
    {
        const auto& item = top.getItem();
        ASSERT_LT (group, 3);
        EXPECT_EQ (item.text, groups[group].category);
        EXPECT_FALSE (item.isTicked);
        ASSERT_NE (item.subMenu, nullptr);

        int id = groups[group].firstId;
        juce::PopupMenu::MenuItemIterator sub (*item.subMenu);
        while (sub.next())
        {
            const auto& entry = sub.getItem();
            EXPECT_EQ (entry.itemID, id);
            EXPECT_EQ (entry.text, lm::presets()[(size_t) id - 1].name);
            EXPECT_TRUE (entry.isEnabled);
            if (entry.isTicked)
            {
                ++ticked;
                EXPECT_EQ (entry.text, "Tape master");
            }
            ++id;
        }
        EXPECT_EQ (id, groups[group].lastId + 1);
        ++group;
    }

    EXPECT_EQ (group, 3);
    EXPECT_EQ (ticked, 1);
}

TEST_F (EditorFixture, MenuResultLoadsPresetAndIsIgnoredAfterEditorIsGone)
{
    juce::Component::SafePointer<lm::Editor> safe (editor.get());

    lm::Editor::menuResult (safe, 7);
    EXPECT_EQ (proc.presetName(), "Loud club");

    lm::Editor::menuResult (safe, 0); // dismissed
    EXPECT_EQ (proc.presetName(), "Loud club");

    editor.reset();
    lm::Editor::menuResult (safe, 12);
    EXPECT_EQ (proc.presetName(), "Loud club");
}

TEST_F (EditorFixture, DisplayFollowsPresetLoadsAndRestoredStateButNotKnobs)
{
    proc.loadPreset (9);
    EXPECT_EQ (editor->presetDisplay.text, "Drum bus clip");

    setValue (proc, "lm_input", 1.0f);
    uitest::pumpMessages (100);
    EXPECT_EQ (editor->presetDisplay.text, "Drum bus clip");

    lm::Processor other;
    other.loadPreset (11);
    juce::MemoryBlock block;
    other.getStateInformation (block);
    proc.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (editor->presetDisplay.text, "Bass glue");
}

//==============================================================================
// What a meter tick asks the window to repaint: only what moved.
struct TickFixture : EditorFixture
{
    TickFixture() { window.hold (*editor); }
    ~TickFixture() override { window.removeChildComponent (editor.get()); }

    /** The part of area that the last tick asked to repaint, in pixels. */
    static int pixelsIn (const juce::RectangleList<int>& dirty, juce::Rectangle<int> area)
    {
        juce::RectangleList<int> inside (dirty);
        inside.clipTo (area);
        int n = 0;
        for (auto r : inside)
            n += r.getWidth() * r.getHeight();
        return n;
    }

    juce::RectangleList<int> tick()
    {
        window.takeDirty();
        editor->timerCallback();
        return window.takeDirty();
    }

    uitest::RepaintRecorder window;
};

TEST_F (TickFixture, QuietTickRepaintsNothing)
{
    // No audio yet: the needle rests, the history is flat, every readout shows dashes.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (tick().isEmpty()) << "tick " << i;
}

TEST_F (TickFixture, MovingNeedleRepaintsItsOwnAreaOnly)
{
    proc.grDb.store (-6.0f);
    tick();
    const auto before = editor->vu.needleArea();
    const auto dirty = tick();
    const auto after = editor->vu.needleArea() + editor->vu.getPosition();
    const auto vu = editor->vu.getBounds();

    EXPECT_EQ (pixelsIn (dirty, after), after.getWidth() * after.getHeight()) << "the needle's new place";
    EXPECT_EQ (pixelsIn (dirty, before + editor->vu.getPosition()), before.getWidth() * before.getHeight()) << "its old place";
    EXPECT_LT (pixelsIn (dirty, vu), vu.getWidth() * vu.getHeight() / 2) << "not the whole meter";

    // The history scrolls down to the curve's depth: 6 dB is half way down
    // the plot; the rows further down keep their pixels.
    const auto history = editor->history.getBounds();
    const auto plot = editor->history.plotArea() + editor->history.getPosition().toFloat();
    const auto halfWay = juce::roundToInt (plot.getCentreY());
    EXPECT_EQ (pixelsIn (dirty, history.withBottom (halfWay)), history.getWidth() * (halfWay - history.getY())) << "the history scrolls";
    EXPECT_EQ (pixelsIn (dirty, history.withTop (halfWay + 10)), 0) << "below the curve nothing changes";
}

TEST_F (TickFixture, ReadoutRepaintsItsValueOnlyWhenTheTextChanges)
{
    const auto& readout = editor->shortTermReadout;
    const auto bounds = inPanel (*editor, readout);
    const auto valueBox = readout.valueBox().getSmallestIntegerContainer() + bounds.getPosition();

    proc.loudness.shortTermLufs.store (-14.21f);
    auto dirty = tick();
    EXPECT_GT (pixelsIn (dirty, valueBox), 0);
    EXPECT_EQ (pixelsIn (dirty, bounds.withHeight (15)), 0) << "the caption stays";
    EXPECT_EQ (pixelsIn (dirty, bounds), pixelsIn (dirty, valueBox.expanded (2, 0))) << "nothing beside the value";

    proc.loudness.shortTermLufs.store (-14.24f); // still "-14.2"
    dirty = tick();
    EXPECT_EQ (pixelsIn (dirty, bounds), 0);
}

/** Paints the editor into image as a window does: only `dirty` is cleared
    and painted, the rest keeps what an earlier paint left there. */
void paintInto (juce::Image& image, lm::Editor& editor, const juce::RectangleList<int>& dirty)
{
    for (auto r : dirty)
        image.clear (r);

    juce::LowLevelGraphicsSoftwareRenderer context (image, {}, dirty);
    juce::Graphics g (context);
    editor.paintEntireComponent (g, true);
}

/** The largest difference of any channel of any pixel. */
int largestDifference (const juce::Image& a, const juce::Image& b)
{
    int most = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            most = std::max (most, uitest::channelDistance (a.getPixelAt (x, y), b.getPixelAt (x, y)));
    return most;
}

TEST_F (TickFixture, RepaintingOnlyWhatEachTickMarksGivesTheWholePicture)
{
    // Deep reduction first, then shallow: the deep part of the curve scrolls
    // off the history's left edge after 8 s, and must not stay behind.
    const auto grDbAt = [] (int n) { return n < 30 ? -10.0f : -1.5f - 1.2f * (float) std::sin (0.3 * n); };
    juce::Image screen (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
    paintInto (screen, *editor, editor->getLocalBounds());

    for (int n = 0; n < 300; ++n)
    {
        proc.grDb.store (grDbAt (n));
        proc.loudness.momentaryLufs.store (-12.0f - (float) (n % 17) * 0.3f);
        proc.loudness.shortTermLufs.store (-14.0f + (float) (n % 40) * 0.05f);
        proc.loudness.truePeakDb.store (n % 70 < 20 ? -0.5f : -3.0f); // over the -1 dBTP ceiling, then under it
        paintInto (screen, *editor, tick());

        if (n % 25 == 0 || (n >= 262 && n <= 276))
        {
            juce::Image whole (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);
            paintInto (whole, *editor, editor->getLocalBounds());
            // One level in 255 is the renderer's rounding where the meter's
            // housing and glass blend over a face repainted in parts; anything
            // left behind by a missed repaint differs by far more.
            ASSERT_LE (largestDifference (screen, whole), 1) << "tick " << n;
        }
    }
}

//==============================================================================
/** How many ticks moved the history on since `from`, fewer than a ring's length. */
int ticksSince (const lm::Editor& e, int from)
{
    return (e.history.writeIndex - from + lm::GrHistory::length) % lm::GrHistory::length;
}

struct FrameRateCase
{
    const char* name;
    double frameHz;
};

void PrintTo (const FrameRateCase& c, std::ostream* os) { *os << c.name; }

class FrameTicks : public EditorFixture, public testing::WithParamInterface<FrameRateCase> {};

TEST_P (FrameTicks, ThirtyTicksASecondWhateverTheFrameRate)
{
    proc.grDb.store (-3.0f);
    const auto frameMs = 1000.0 / GetParam().frameHz;

    int ticks = 0, mostInOneFrame = 0;
    for (double t = 5000.0; t < 9000.0; t += frameMs)
    {
        const auto before = editor->history.writeIndex;
        editor->displayFrame (t);
        ticks += ticksSince (*editor, before);
        mostInOneFrame = std::max (mostInOneFrame, ticksSince (*editor, before));
    }

    EXPECT_NEAR (ticks, 120, 2) << "4 s of frames";
    EXPECT_LE (mostInOneFrame, GetParam().frameHz >= 30.0 ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P (Editor, FrameTicks,
                          testing::Values (FrameRateCase { "Hz144", 144.0 }, FrameRateCase { "Hz100", 100.0 },
                                           FrameRateCase { "Hz60", 60.0 }, FrameRateCase { "Hz50", 50.0 },
                                           FrameRateCase { "Hz30", 30.0 }, FrameRateCase { "Hz24", 24.0 }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (EditorFixture, AfterAStallFramesCarryOnWithoutCatchingUp)
{
    proc.grDb.store (-3.0f);
    for (double t = 0.0; t < 1000.0; t += 1000.0 / 60.0)
        editor->displayFrame (t);

    const auto before = editor->history.writeIndex;
    editor->displayFrame (3000.0); // the window was covered for two seconds
    EXPECT_EQ (ticksSince (*editor, before), 1);

    editor->displayFrame (3000.0 + 1000.0 / 60.0);
    EXPECT_EQ (ticksSince (*editor, before), 1) << "the next tick is a whole tick later";
}

TEST_F (EditorFixture, OffScreenTheTimerTicksInsteadOfFrames)
{
    proc.grDb.store (-3.0f);

    auto from = editor->history.writeIndex;
    for (int waitedMs = 0; waitedMs < 2000 && ticksSince (*editor, from) < 3; waitedMs += 50)
        uitest::pumpMessages (50);
    EXPECT_GE (ticksSince (*editor, from), 3) << "no window, no frames: the timer ticks";

    editor->displayFrame (juce::Time::getMillisecondCounterHiRes());
    from = editor->history.writeIndex;
    uitest::pumpMessages (300);
    EXPECT_EQ (ticksSince (*editor, from), 0) << "frames have taken over from the timer";

    // Taken out of its window (here a parent with none), it has no frames again.
    juce::Component host;
    host.addAndMakeVisible (*editor);
    host.removeChildComponent (editor.get());
    from = editor->history.writeIndex;
    for (int waitedMs = 0; waitedMs < 2000 && ticksSince (*editor, from) < 3; waitedMs += 50)
        uitest::pumpMessages (50);
    EXPECT_GE (ticksSince (*editor, from), 3) << "out of its window, the timer ticks again";
}

TEST_F (EditorFixture, OpaqueSoNothingBehindItIsPainted)
{
    EXPECT_TRUE (editor->isOpaque());
}

struct SharpCase
{
    const char* name;
    float windowScale, displayScale;
};

void PrintTo (const SharpCase& c, std::ostream* os) { *os << c.name; }

class SharpAtTwiceTheDesign : public EditorFixture, public testing::WithParamInterface<SharpCase> {};

// Twice the design's pixels, from a display scale of 2 or from a window at
// 200 %: the plate must be drawn at that resolution, not enlarged from a
// picture made at 1. The screws' round edges show it.
TEST_P (SharpAtTwiceTheDesign, PlateIsDrawnAtThatResolution)
{
    const auto& c = GetParam();
    const auto once = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);

    sizeWindow (*editor, c.windowScale);
    const auto twice = editor->createComponentSnapshot (editor->getLocalBounds(), true, c.displayScale);
    uitest::save (twice, juce::String ("editor-twice-") + c.name);
    ASSERT_EQ (twice.getWidth(), 1760);

    const auto plate = uitest::render (1760, 900, [] (juce::Graphics& g)
                                       {
                                           g.addTransform (juce::AffineTransform::scale (2.0f));
                                           ktrui::drawFaceplate (g, { 0.0f, 0.0f, 880.0f, 450.0f });
                                       });

    // The bottom right screw lies under the size grip, which keeps its own
    // size at 200 %; the bottom left one shows the plate alone.
    for (const auto corner : { juce::Rectangle<int> (0, 0, 50, 50), { 0, 850, 50, 50 } })
        for (int y = corner.getY(); y < corner.getBottom(); ++y)
            for (int x = corner.getX(); x < corner.getRight(); ++x)
                ASSERT_TRUE (uitest::pixelIs (twice, x, y, plate.getPixelAt (x, y), 1));

    // The displays' kept pictures land where they belong: the meter's
    // housing, a plain area, has the same colour at both scales.
    EXPECT_TRUE (uitest::pixelIs (twice, 2 * 156, 2 * 242, once.getPixelAt (156, 242), 2));
}

INSTANTIATE_TEST_SUITE_P (Editor, SharpAtTwiceTheDesign,
                          testing::Values (SharpCase { "DisplayScale", 1.0f, 2.0f }, SharpCase { "WindowSize", 2.0f, 1.0f }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (EditorLifecycle, NewEditorShowsStoredPresetAndStartsFlat)
{
    lm::Processor proc;
    proc.loadPreset (3);
    proc.apvts.state.removeProperty ("preset", nullptr);
    std::unique_ptr<juce::AudioProcessorEditor> editor (proc.createEditor());
    auto& e = dynamic_cast<lm::Editor&> (*editor);

    EXPECT_EQ (e.presetDisplay.text, "Init");
    EXPECT_EQ (e.vu.needleDb, 0.0f);
    for (auto* readout : { &e.momentaryReadout, &e.shortTermReadout, &e.integratedReadout, &e.rangeReadout, &e.truePeakReadout })
        EXPECT_EQ (readout->value, "--") << readout->caption;
}
} // namespace
