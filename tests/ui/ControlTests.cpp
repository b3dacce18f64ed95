/*
 * Tests the knob and switch controls by attaching them to a processor's parameters and looking at
 * both ends of the link. Values set on a parameter are checked in rendered pixels or lit buttons,
 * and mouse gestures or clicks are checked in raw parameter values and in the gestures a host
 * listener records. Clicks on a switch and parameter changes reach their target through the
 * message queue, so those tests pump messages before they check the result. Most cases are table
 * rows run through one parameterised test per behaviour.
 */
#include "Processor.h"
#include "UiTestSupport.h"
#include "ui/KtrUi.h"

#include <cmath>
#include <thread>

namespace
{
using uitest::buttonsOf;
using uitest::childOfType;
using uitest::litButton;

// Angles run clockwise from 12 o'clock, so this is 225 degrees. The end is written as 495 degrees
// rather than 135 so that it stays above the start: the 270 degree sweep then passes through the
// top, and any position on it is a plain interpolation between the two.
constexpr float startAngle = 1.25f * juce::MathConstants<float>::pi; // 7:30
constexpr float endAngle = 2.75f * juce::MathConstants<float>::pi;   // 4:30

/** Records the host's view of a processor: gestures and value changes per parameter index. */
struct HostRecorder : juce::AudioProcessorListener
{
    // The processor holds a pointer to this listener until the destructor removes it, so the
    // processor must outlive the recorder. Declare the recorder after the processor, and after any
    // setup whose changes should not be recorded.
    explicit HostRecorder (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostRecorder() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        changes.add (index);
        lastValue = value;
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { begins.add (index); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { ends.add (index); }

    juce::AudioProcessor& processor;
    juce::Array<int> begins, ends, changes;
    float lastValue = -1.0f;
};

// Takes the value in the parameter's own units and converts it, because the host-facing call works
// in 0 to 1. The id must name an existing parameter, as the pointer is used without a check.
void setParameter (lm::Processor& p, const juce::String& id, float value)
{
    auto* parameter = p.apvts.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

float rawValue (lm::Processor& p, const juce::String& id)
{
    // The stored value is in parameter units, not 0 to 1, so tests can compare it directly with
    // 640 or with a choice index.
    return p.apvts.getRawParameterValue (id)->load();
}

//==============================================================================
// Knob pixels at the editor's 150 x 150 size: the caption takes 16 px and the
// 18 px value box the bottom, so the knob is drawn in (0, 16, 150, 116) around
// (75, 74) with a tick radius R of 54 and a body radius of 48.
constexpr float knobCx = 75.0f, knobCy = 74.0f, tickRadius = 54.0f, bodyRadius = 48.0f;

juce::Point<int> knobPixel (float angle, float distance)
{
    // Sine goes to x and minus cosine to y because angles start at the top and y grows downwards.
    // Flooring gives the pixel that contains the point: the 7:30 tick at distance 56 lies at about
    // (35.4, 113.6), which is pixel (35, 113).
    return { (int) std::floor (knobCx + distance * std::sin (angle)),
             (int) std::floor (knobCy - distance * std::cos (angle)) };
}

/** The most opaque pixel of the 3 x 3 block around p. */
juce::Colour strongestAround (const juce::Image& image, juce::Point<int> p)
{
    juce::Colour strongest = image.getPixelAt (p.x, p.y);

    // Only a strictly higher alpha replaces the current choice, so the centre pixel wins a tie.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (image.getPixelAt (p.x + dx, p.y + dy).getAlpha() > strongest.getAlpha())
                strongest = image.getPixelAt (p.x + dx, p.y + dy);

    return strongest;
}

/** Sum of the red channel over the 2 x 2 pixels around the point at (angle, distance). */
int redAround (const juce::Image& image, float angle, float distance)
{
    // Taking off half a pixel moves from point coordinates to pixel centres, so that flooring
    // picks the block whose centres enclose the point. At angle 0 and distance 46.5 this gives x =
    // 74.5 and y = 27, hence columns 74 and 75 and rows 27 and 28.
    const float x = knobCx + distance * std::sin (angle) - 0.5f;
    const float y = knobCy - distance * std::cos (angle) - 0.5f;
    const int x0 = (int) std::floor (x), y0 = (int) std::floor (y);
    int sum = 0;

    for (int dy = 0; dy <= 1; ++dy)
        for (int dx = 0; dx <= 1; ++dx)
            sum += image.getPixelAt (x0 + dx, y0 + dy).getRed();

    return sum;
}

// What a case looks for on its ray. The negative kinds are needed because a tick or pointer colour
// painted all the way round would satisfy the positive ones.
enum class KnobExpect
{
    tick,      // a scale tick (engraveDim) on this ray at R + 2
    noTick,    // nothing painted on this ray at R + 2
    pointer,   // the pointer colour on this ray at 60 % of the body radius
    noPointer, // no pointer colour there
    knurl      // a knurling line at the body's rim, brighter than the rim 5 degrees on
};

// One row of the knob table. The angle is given separately from the value, so a case can also look
// where the pointer must not be.
struct KnobCase
{
    const char* name;
    const char* parameterId;
    float value; // in parameter units
    float angle; // radians clockwise from 12 o'clock
    KnobExpect expect;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the bytes of the struct.
void PrintTo (const KnobCase& c, std::ostream* os) { *os << c.name; }

// Tick k stands at startAngle + k * tickStep for k from 0 to 10. With k = 5 that is 225 + 135 =
// 360 degrees, straight up.
constexpr float tickStep = (endAngle - startAngle) / 10.0f; // 27 degrees

class KnobPixels : public testing::TestWithParam<KnobCase> {};

TEST_P (KnobPixels, ScaleAndPointerFollowTheParameter)
{
    const auto& c = GetParam();
    lm::Processor processor;
    // Set before the knob is built, so the picture shows whether the knob takes up the current
    // value when it attaches.
    setParameter (processor, c.parameterId, c.value);

    ktrui::Look look;
    const bool isInput = juce::String (c.parameterId) == "lm_input";
    // The same colour is given to the knob and later compared with the pixels, so the two cannot
    // drift apart.
    const auto pointerColour = isInput ? ktrui::amber : ktrui::cream;
    ktrui::Knob knob (processor.apvts, c.parameterId, c.parameterId, pointerColour);
    knob.setLookAndFeel (&look);
    const auto image = uitest::render (knob, 150, 150);
    knob.setLookAndFeel (nullptr);
    uitest::save (image, "knob_" + juce::String (c.parameterId) + "_" + juce::String (c.value));

    switch (c.expect)
    {
        case KnobExpect::tick:
        case KnobExpect::noTick:
        {
            // A 1 px line at any angle covers at least half of one pixel next to its centre.
            const auto p = knobPixel (c.angle, tickRadius + 2.0f);
            // Searching the neighbours as well allows for the line covering the pixel beside the
            // computed one more strongly.
            const auto strongest = strongestAround (image, p);

            if (c.expect == KnobExpect::tick)
            {
                // The alpha test asks for about half coverage. Coverage is then taken out by
                // making the colour opaque, so that only the tick's colour is compared.
                EXPECT_TRUE (strongest.getAlpha() >= 128 && uitest::channelDistance (strongest.withAlpha (1.0f), ktrui::engraveDim) <= 12)
                    << "around (" << p.x << ", " << p.y << ") the strongest is " << uitest::describe (strongest);
            }
            else
            {
                // The strongest pixel being fully transparent means that the whole 3 x 3 block is
                // empty.
                EXPECT_EQ (strongest.getAlpha(), 0) << "around (" << p.x << ", " << p.y << ")";
            }
            break;
        }

        case KnobExpect::pointer:
        case KnobExpect::noPointer:
        {
            // This is 28.8 px from the centre, well inside the body. For a pointer straight up the
            // sampled pixel is (75, 45).
            const auto p = knobPixel (c.angle, 0.6f * bodyRadius);
            const auto colour = image.getPixelAt (p.x, p.y);
            const bool isPointer = uitest::channelDistance (colour, pointerColour) <= 3;
            // One comparison serves both kinds: the colour must match exactly when a pointer is
            // expected, and any other colour passes for noPointer.
            EXPECT_EQ (isPointer, c.expect == KnobExpect::pointer)
                << "(" << p.x << ", " << p.y << ") is " << uitest::describe (colour);
            break;
        }

        case KnobExpect::knurl:
        {
            // The lines are 1 px wide and may straddle two pixels: compare 2 x 2 blocks.
            const float d = bodyRadius - 1.5f;
            const int onLine = redAround (image, c.angle, d);
            const int between = redAround (image, c.angle + juce::degreesToRadians (5.0f), d);
            // The margin is on a sum of four pixels, so the line has to be brighter by an average
            // of 3 red steps per pixel.
            EXPECT_GE (onLine, between + 12) << "line " << onLine << ", between " << between;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (
    Knob, KnobPixels,
    testing::Values (
        KnobCase { "first_tick_at_7_30", "lm_input", 0.0f, startAngle, KnobExpect::tick },
        KnobCase { "minor_tick_1", "lm_input", 0.0f, startAngle + tickStep, KnobExpect::tick },
        KnobCase { "middle_tick_at_12", "lm_input", 0.0f, startAngle + 5.0f * tickStep, KnobExpect::tick },
        KnobCase { "minor_tick_7", "lm_input", 0.0f, startAngle + 7.0f * tickStep, KnobExpect::tick },
        KnobCase { "last_tick_at_4_30", "lm_input", 0.0f, endAngle, KnobExpect::tick },
        KnobCase { "no_tick_between_ticks", "lm_input", 0.0f, startAngle + 2.5f * tickStep, KnobExpect::noTick },
        KnobCase { "no_tick_at_6", "lm_input", 0.0f, juce::MathConstants<float>::pi, KnobExpect::noTick },
        KnobCase { "input_default_points_to_start", "lm_input", 0.0f, startAngle, KnobExpect::pointer },
        KnobCase { "input_default_not_at_end", "lm_input", 0.0f, endAngle, KnobExpect::noPointer },
        KnobCase { "input_middle_points_up", "lm_input", 12.0f, 0.0f, KnobExpect::pointer },
        KnobCase { "input_top_points_to_end", "lm_input", 24.0f, endAngle, KnobExpect::pointer },
        KnobCase { "input_top_not_at_start", "lm_input", 24.0f, startAngle, KnobExpect::noPointer },
        KnobCase { "ceiling_pointer_in_cream", "lm_ceiling", -1.0f, startAngle + (5.0f / 5.9f) * (endAngle - startAngle), KnobExpect::pointer },
        KnobCase { "knurling_starts_at_12", "lm_input", 0.0f, 0.0f, KnobExpect::knurl },
        KnobCase { "knurling_at_3", "lm_input", 0.0f, 0.5f * juce::MathConstants<float>::pi, KnobExpect::knurl }),
    [] (const testing::TestParamInfo<KnobCase>& param) { return std::string (param.param.name); });

//==============================================================================
enum class Gesture
{
    doubleClick,
    altClick,
    // The control case: a press and release without a modifier must leave the value alone.
    plainClick
};

// In the reset rows movedTo differs from expected, so a gesture that does nothing fails.
struct ResetCase
{
    const char* name;
    const char* parameterId;
    float movedTo;
    Gesture gesture;
    float expected;
};

void PrintTo (const ResetCase& c, std::ostream* os) { *os << c.name; }

class KnobReset : public testing::TestWithParam<ResetCase> {};

TEST_P (KnobReset, DoubleOrAltClickReturnsToTheDefault)
{
    const auto& c = GetParam();
    lm::Processor processor;
    ktrui::Look look;
    ktrui::Knob knob (processor.apvts, c.parameterId, "Caption", ktrui::cream);
    knob.setLookAndFeel (&look);
    knob.setBounds (0, 0, 115, 100);

    setParameter (processor, c.parameterId, c.movedTo);
    // Shows that the value really left the default, since otherwise the reset could pass without
    // doing anything. The tolerance covers the float error of converting to 0 to 1 and back.
    ASSERT_NEAR (rawValue (processor, c.parameterId), c.movedTo, 1.0e-3f);

    auto* slider = childOfType<juce::Slider> (knob);
    ASSERT_NE (slider, nullptr);
    // Press and release both use this one point, so no drag can alter the value and only the
    // gesture under test is left to do so.
    const auto centre = slider->getLocalBounds().getCentre().toFloat();

    switch (c.gesture)
    {
        case Gesture::doubleClick:
            // The double-click callback is called by hand after a full press and release, because
            // no window is there to recognise the second click.
            slider->mouseDown (uitest::click (*slider, centre.x, centre.y));
            slider->mouseUp (uitest::click (*slider, centre.x, centre.y));
            slider->mouseDoubleClick (uitest::click (*slider, centre.x, centre.y, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 2));
            break;
        case Gesture::altClick:
        case Gesture::plainClick:
        {
            // The two gestures share one path and differ only in the alt bit, so together they
            // show that the modifier is what causes the reset.
            const int mods = juce::ModifierKeys::leftButtonModifier
                             | (c.gesture == Gesture::altClick ? juce::ModifierKeys::altModifier : 0);
            slider->mouseDown (uitest::click (*slider, centre.x, centre.y, juce::ModifierKeys (mods)));
            slider->mouseUp (uitest::click (*slider, centre.x, centre.y, juce::ModifierKeys (mods)));
            break;
        }
    }

    EXPECT_NEAR (rawValue (processor, c.parameterId), c.expected, 1.0e-3f);
    knob.setLookAndFeel (nullptr);
}

// The release knob starts from 640 in two rows: an alt click takes it to 100, while a plain click
// must keep it at 640.
INSTANTIATE_TEST_SUITE_P (
    Knob, KnobReset,
    testing::Values (
        ResetCase { "input_double_click", "lm_input", 9.5f, Gesture::doubleClick, 0.0f },
        ResetCase { "input_alt_click", "lm_input", 9.5f, Gesture::altClick, 0.0f },
        ResetCase { "ceiling_double_click", "lm_ceiling", -4.2f, Gesture::doubleClick, -1.0f },
        ResetCase { "release_alt_click", "lm_release", 640.0f, Gesture::altClick, 100.0f },
        ResetCase { "plain_click_keeps_the_value", "lm_release", 640.0f, Gesture::plainClick, 640.0f }),
    [] (const testing::TestParamInfo<ResetCase>& param) { return std::string (param.param.name); });

TEST (Knob, RendersAtTheEditorsSizes)
{
    // For review: the three knobs as the editor places them, on a plate.
    lm::Processor processor;
    ktrui::Look look;
    setParameter (processor, "lm_input", 6.0f);
    ktrui::Knob input (processor.apvts, "lm_input", "Input", ktrui::amber);
    ktrui::Knob ceiling (processor.apvts, "lm_ceiling", "Ceiling", ktrui::cream);
    ktrui::Knob release (processor.apvts, "lm_release", "Release", ktrui::cream);

    juce::Component panel;
    // Child components without a look of their own use their parent's, so it is set once on the
    // panel.
    panel.setLookAndFeel (&look);
    panel.addAndMakeVisible (input);
    panel.addAndMakeVisible (ceiling);
    panel.addAndMakeVisible (release);
    input.setBounds (62, 10, 150, 150);
    ceiling.setBounds (16, 164, 115, 100);
    release.setBounds (143, 164, 115, 100);

    const auto image = uitest::render (274, 274, [&] (juce::Graphics& g)
                                       {
                                           // The plate is drawn first because the knobs are then
                                           // painted over it into the same image.
                                           ktrui::drawFaceplate (g, { 0.0f, 0.0f, 274.0f, 274.0f });
                                           panel.setBounds (0, 0, 274, 274);
                                           panel.paintEntireComponent (g, false);
                                       });
    uitest::save (image, "knobs_on_plate");
    panel.setLookAndFeel (nullptr);

    // Each caption is drawn in upper case in the top 16 px of its knob.
    for (auto* knob : { &input, &ceiling, &release })
    {
        auto* label = childOfType<juce::Label> (*knob);
        ASSERT_NE (label, nullptr);
        // Label bounds are relative to the knob, so the same rectangle rule holds for the 150 px
        // knob and for the two that are 115 px wide.
        EXPECT_EQ (label->getBounds(), juce::Rectangle<int> (0, 0, knob->getWidth(), 16));
        EXPECT_TRUE (label->getText() == label->getText().toUpperCase());
    }
}

TEST (Knob, UnknownParameterLeavesItUnattached)
{
    lm::Processor processor;
    ktrui::Look look;
    // The processor has no parameter with this id. The knob must still build, draw and react to
    // the mouse.
    ktrui::Knob knob (processor.apvts, "lm_missing", "Missing", ktrui::cream);
    knob.setLookAndFeel (&look);
    const auto image = uitest::render (knob, 115, 100);
    knob.setLookAndFeel (nullptr);

    auto* slider = childOfType<juce::Slider> (knob);
    ASSERT_NE (slider, nullptr);
    // The slider can still be moved by itself. The double click that follows must then leave it at
    // 5, where an attached knob would jump to its default.
    slider->setValue (5.0);
    slider->mouseDoubleClick (uitest::click (*slider, 50.0f, 40.0f, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 2));
    EXPECT_EQ (slider->getValue(), 5.0) << "no default to return to";
    EXPECT_GT (uitest::countPainted (image, image.getBounds()), 0);

    // Each parameter must still hold its default, which shows that moving the unattached slider
    // did not write to some other parameter.
    for (int k = 0; k < processor.paramIds().size(); ++k)
        EXPECT_EQ (processor.apvts.getParameter (processor.paramIds()[k])->getValue(),
                   processor.apvts.getParameter (processor.paramIds()[k])->getDefaultValue());
}

//==============================================================================
// Switch layout: a 16 px caption, a 2 px gap, then one cell per button with the
// button inset 2 px at each side and always 26 px high.
struct LayoutCase
{
    // One row of the layout table, with one expected rectangle per choice, in the switch's own
    // coordinates.
    const char* name;
    int width, height;
    juce::StringArray choices;
    std::vector<juce::Rectangle<int>> expected;
};

void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SwitchLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P (SwitchLayout, PlacesButtonsInEqualCells)
{
    const auto& c = GetParam();
    lm::Processor processor;
    // The button texts come from the case rather than from the parameter, so one parameter can
    // serve for switches with different numbers of buttons.
    ktrui::Switch sw (processor.apvts, "lm_color", c.choices, "Colour");
    sw.setBounds (0, 0, c.width, c.height);

    auto* label = childOfType<juce::Label> (sw);
    ASSERT_NE (label, nullptr);
    // The caption may not be taller than the switch. With the table's heights of 46 and 30 this
    // comes to 16.
    EXPECT_EQ (label->getBounds(), juce::Rectangle<int> (0, 0, c.width, juce::jmin (16, c.height)));
    EXPECT_EQ (label->getText(), "COLOUR");

    const auto buttons = buttonsOf (sw);
    // This must stop the test on a mismatch, because the loop below indexes expected by button
    // number.
    ASSERT_EQ ((size_t) buttons.size(), c.expected.size());

    for (int i = 0; i < buttons.size(); ++i)
    {
        EXPECT_EQ (buttons[i]->getBounds(), c.expected[(size_t) i]) << "button " << i;
        EXPECT_EQ (buttons[i]->getButtonText(), c.choices[i]);
    }
}

// Cell widths are whole pixels: 238 / 3 gives 79, so the buttons start at 2, 81 and 160, are 79 -
// 4 = 75 wide, and the odd pixel is left at the right. In the 30 px high switch the buttons end at
// 18 + 26 = 44, below its bottom edge, since the height is not squeezed. At a width of 10 each
// cell is 3 px, too narrow for the two insets, so the button width stops at 0 instead of going
// negative.
INSTANTIATE_TEST_SUITE_P (
    Switch, SwitchLayout,
    testing::Values (
        LayoutCase { "editor_size", 238, 46, { "CLEAN", "WARM", "TAPE" }, { { 2, 18, 75, 26 }, { 81, 18, 75, 26 }, { 160, 18, 75, 26 } } },
        LayoutCase { "low_switch_keeps_26_px", 238, 30, { "CLEAN", "WARM", "TAPE" }, { { 2, 18, 75, 26 }, { 81, 18, 75, 26 }, { 160, 18, 75, 26 } } },
        LayoutCase { "one_button", 100, 46, { "ON" }, { { 2, 18, 96, 26 } } },
        LayoutCase { "narrow_cells", 10, 46, { "A", "B", "C" }, { { 2, 18, 0, 26 }, { 5, 18, 0, 26 }, { 8, 18, 0, 26 } } }),
    [] (const testing::TestParamInfo<LayoutCase>& param) { return std::string (param.param.name); });

//==============================================================================
struct ClickCase
{
    const char* name;
    float startIndex;
    int clicked;
};

void PrintTo (const ClickCase& c, std::ostream* os) { *os << c.name; }

class SwitchClicks : public testing::TestWithParam<ClickCase> {};

TEST_P (SwitchClicks, ClickSendsOneGestureWithTheChoice)
{
    const auto& c = GetParam();
    lm::Processor processor;
    setParameter (processor, "lm_color", c.startIndex);

    ktrui::Look look;
    ktrui::Switch sw (processor.apvts, "lm_color", { "CLEAN", "WARM", "TAPE" }, "Colour");
    sw.setLookAndFeel (&look);
    sw.setBounds (0, 0, 238, 46);
    EXPECT_EQ (litButton (sw), (int) c.startIndex) << "lit from the parameter at construction";

    // The listener reports parameters by index, so the id is turned into its position. This relies
    // on paramIds being in the processor's parameter order.
    const int colourIndex = processor.paramIds().indexOf ("lm_color");
    // Created after the start value is set, so that only the click is recorded.
    HostRecorder host (processor);
    // triggerClick posts a message instead of clicking at once, so nothing happens until the queue
    // is pumped.
    buttonsOf (sw)[c.clicked]->triggerClick();
    uitest::pumpMessages (250); // the click, then the end of the button's 100 ms press flash

    // Comparing whole arrays also checks the count: exactly one begin and one end, both for this
    // parameter.
    EXPECT_EQ (host.begins, juce::Array<int> { colourIndex });
    EXPECT_EQ (host.ends, juce::Array<int> { colourIndex });
    EXPECT_EQ (rawValue (processor, "lm_color"), (float) c.clicked);
    EXPECT_EQ (litButton (sw), c.clicked);

    uitest::save (uitest::render (sw, 238, 46), juce::String ("switch_") + c.name);
    sw.setLookAndFeel (nullptr);
}

// The last row clicks the button that is already lit. It must stay lit and still send its gesture,
// whereas a plain toggle would have gone off.
INSTANTIATE_TEST_SUITE_P (
    Switch, SwitchClicks,
    testing::Values (
        ClickCase { "clean_to_warm", 0.0f, 1 },
        ClickCase { "clean_to_tape", 0.0f, 2 },
        ClickCase { "tape_to_clean", 2.0f, 0 },
        ClickCase { "lit_button_again", 1.0f, 1 }),
    [] (const testing::TestParamInfo<ClickCase>& param) { return std::string (param.param.name); });

TEST (Switch, FollowsChangesFromAnotherThreadOnTheMessageThread)
{
    lm::Processor processor;
    ktrui::Switch sw (processor.apvts, "lm_color", { "CLEAN", "WARM", "TAPE" }, "Colour");
    sw.setBounds (0, 0, 238, 46);
    ASSERT_EQ (litButton (sw), 0);

    // As a host's automation would, from its own thread; several changes before
    // the message thread runs fold into one update that reads the latest value.
    std::thread automation ([&processor]
                            {
                                setParameter (processor, "lm_color", 1.0f);
                                setParameter (processor, "lm_color", 2.0f);
                            });
    // Joining here guarantees that both changes have been made before the checks. The test has not
    // pumped messages yet, so the update is still waiting.
    automation.join();

    EXPECT_EQ (litButton (sw), 0) << "buttons are only touched on the message thread";
    uitest::pumpMessages (100);
    // The result must be 2, the last value written, and not the 1 that was set on the way.
    EXPECT_EQ (litButton (sw), 2);
}

TEST (Switch, RawValueNamingNoButtonLeavesAllOff)
{
    lm::Processor processor;
    ktrui::Switch sw (processor.apvts, "lm_color", { "CLEAN", "WARM" }, "Colour");
    // Index 2 is valid for the parameter but lies past the two buttons, so the switch must light
    // none rather than keep the old one lit or pick the nearest.
    setParameter (processor, "lm_color", 2.0f);
    uitest::pumpMessages (100);
    EXPECT_EQ (litButton (sw), -1);
}

//==============================================================================
/** A processor with one two-state parameter, for the single-button switch. */
class ToggleProcessor : public juce::AudioProcessor
{
public:
    // The parameter starts off and, being the only one, has index 0, which is the index the
    // recorded gestures are compared with.
    ToggleProcessor() :
        apvts (*this, nullptr, "Toggle",
               { std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "bypass", 1 }, "Bypass", false) })
    {
    }

    // The overrides from here on do the least the base class accepts. The test works on the
    // parameter alone, so no audio is processed and no state is stored.
    const juce::String getName() const override { return "Toggle"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    juce::AudioProcessorValueTreeState apvts;
};

TEST (Switch, OneButtonFlipsATwoStateParameter)
{
    ToggleProcessor processor;
    ktrui::Switch sw (processor.apvts, "bypass", { "BYPASS" }, "Bypass");
    sw.setBounds (0, 0, 100, 46);
    auto* button = buttonsOf (sw)[0];
    const auto* raw = processor.apvts.getRawParameterValue ("bypass");
    // The expected sequence below depends on starting from off.
    ASSERT_FALSE (button->getToggleState());

    HostRecorder host (processor);

    // With a single button each click flips the value instead of selecting an index: off to on,
    // back to off, then on again. Going round three times shows that the button can also switch
    // off, which a selecting button would not do.
    for (const float expected : { 1.0f, 0.0f, 1.0f })
    {
        button->triggerClick();
        uitest::pumpMessages (100);
        EXPECT_EQ (raw->load(), expected);
        EXPECT_EQ (button->getToggleState(), expected > 0.5f);
    }

    // Three clicks give three separate gestures. The extra parentheses keep the preprocessor from
    // splitting the list at its commas into several macro arguments.
    EXPECT_EQ (host.begins, (juce::Array<int> { 0, 0, 0 }));
    EXPECT_EQ (host.ends, (juce::Array<int> { 0, 0, 0 }));
}

} // namespace
