#include "Processor.h"
#include "UiTestSupport.h"
#include "ui/KtrUi.h"

namespace
{
//==============================================================================
// Text buttons, at the size of the colour switch's buttons (75 x 26).
constexpr int buttonW = 75, buttonH = 26;

struct ButtonCase
{
    const char* name;
    bool on;
    juce::Button::ButtonState state;
    float wash; // white laid over the gradient: 4 % when hovered, 8 % when pressed
};

void PrintTo (const ButtonCase& c, std::ostream* os) { *os << c.name; }

class LookButtons : public testing::TestWithParam<ButtonCase> {};

TEST_P (LookButtons, GradientOutlineAndTextFollowTheState)
{
    const auto& c = GetParam();
    ktrui::Look look;
    juce::TextButton button ("WARM");
    button.setLookAndFeel (&look);
    button.setToggleState (c.on, juce::dontSendNotification);
    button.setState (c.state);
    const auto image = uitest::render (button, buttonW, buttonH);
    button.setLookAndFeel (nullptr);
    uitest::save (image, juce::String ("button_") + c.name);

    // Row 3 lies 3 px into the gradient, which runs over the 25 px from y = 0.5 to 25.5.
    const auto top = juce::Colour (c.on ? 0xff4a4030 : 0xff3a3e41);
    const auto bottom = juce::Colour (c.on ? 0xff2a241a : 0xff222527);
    auto fill = top.interpolatedWith (bottom, 3.0f / 25.0f);
    if (c.wash > 0.0f)
        fill = uitest::over (fill, juce::Colours::white, c.wash);
    EXPECT_TRUE (uitest::pixelIs (image, 37, 3, fill, 3));

    // The outline covers row 0.
    const auto edge = image.getPixelAt (37, 0);
    if (c.on)
    {
        EXPECT_TRUE (edge.getRed() >= 200 && edge.getBlue() < 100) << "amber outline, got " << uitest::describe (edge);
    }
    else
    {
        EXPECT_LT (juce::jmax (edge.getRed(), edge.getGreen(), edge.getBlue()), 40) << "black outline, got " << uitest::describe (edge);
    }

    // Amber text when on, engraved text when off; the two differ most in blue.
    const juce::Rectangle<int> textArea (8, 5, 59, 16);
    const int ambers = uitest::countNear (image, textArea, ktrui::amber, 40);
    const int engraves = uitest::countNear (image, textArea, ktrui::engrave, 40);
    EXPECT_GE (c.on ? ambers : engraves, 5) << "amber " << ambers << ", engrave " << engraves;
    EXPECT_EQ (c.on ? engraves : ambers, 0) << "amber " << ambers << ", engrave " << engraves;
}

INSTANTIATE_TEST_SUITE_P (
    Look, LookButtons,
    testing::Values (
        ButtonCase { "off", false, juce::Button::buttonNormal, 0.0f },
        ButtonCase { "off_hovered", false, juce::Button::buttonOver, 0.04f },
        ButtonCase { "off_pressed", false, juce::Button::buttonDown, 0.08f },
        ButtonCase { "on", true, juce::Button::buttonNormal, 0.0f },
        ButtonCase { "on_hovered", true, juce::Button::buttonOver, 0.04f },
        ButtonCase { "on_pressed", true, juce::Button::buttonDown, 0.08f }),
    [] (const testing::TestParamInfo<ButtonCase>& param) { return std::string (param.param.name); });

//==============================================================================
// Labels: drawn through the look, compared with the text drawn directly.

juce::Image drawLabel (ktrui::Look& look, juce::Label& label)
{
    return uitest::render (label.getWidth(), label.getHeight(), [&] (juce::Graphics& g) { look.drawLabel (g, label); });
}

juce::Image drawText (const juce::Label& label, const juce::Font& font)
{
    return uitest::render (label.getWidth(), label.getHeight(), [&] (juce::Graphics& g)
                           {
                               g.setColour (label.findColour (juce::Label::textColourId));
                               g.setFont (font);
                               g.drawFittedText (label.getText(), label.getLocalBounds(), label.getJustificationType(), 1, 0.7f);
                           });
}

bool identical (const juce::Image& a, const juce::Image& b)
{
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y).getARGB() != b.getPixelAt (x, y).getARGB())
                return false;

    return true;
}

juce::Label* valueBoxOf (juce::Component& knob)
{
    for (auto* child : knob.getChildren())
        if (auto* slider = dynamic_cast<juce::Slider*> (child))
            for (auto* grandChild : slider->getChildren())
                if (auto* label = dynamic_cast<juce::Label*> (grandChild))
                    return label;

    return nullptr;
}

TEST (LookLabels, SliderValueBoxReadsInTheLargerMonoFont)
{
    lm::Processor processor;
    ktrui::Look look;
    ktrui::Knob knob (processor.apvts, "lm_input", "Input", ktrui::amber);
    knob.setLookAndFeel (&look);
    knob.setBounds (0, 0, 150, 150);

    auto* box = valueBoxOf (knob);
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->getText(), "+0.0 dB");
    EXPECT_FLOAT_EQ (box->getFont().getHeight(), 11.5f) << "the editor's font while typing";

    const auto shown = drawLabel (look, *box);
    uitest::save (shown, "label_value_box");
    EXPECT_TRUE (identical (shown, drawText (*box, ktrui::mono (12.5f, false))));
    EXPECT_FALSE (identical (shown, drawText (*box, box->getFont()))) << "the two sizes must be told apart";

    knob.setLookAndFeel (nullptr);
}

TEST (LookLabels, OtherLabelsKeepTheirOwnFont)
{
    ktrui::Look look;
    juce::Label label ({}, "RELEASE");
    label.setFont (ktrui::mono (10.5f, true));
    label.setColour (juce::Label::textColourId, ktrui::engraveDim);
    label.setBounds (0, 0, 115, 16);

    const auto shown = drawLabel (look, label);
    EXPECT_TRUE (identical (shown, drawText (label, label.getFont())));
    EXPECT_FALSE (identical (shown, drawText (label, ktrui::mono (12.5f, false))));
}

TEST (LookLabels, LabelBeingEditedShowsOnlyItsWell)
{
    ktrui::Look look;
    juce::Label label ({}, "12.3");
    label.setColour (juce::Label::textColourId, ktrui::engrave);
    label.setColour (juce::Label::backgroundColourId, juce::Colours::red);
    label.setColour (juce::Label::outlineColourId, juce::Colours::red);
    label.setEditable (true);
    label.setBounds (0, 0, 90, 18);
    label.showEditor();
    ASSERT_TRUE (label.isBeingEdited());

    const auto image = drawLabel (look, label);
    uitest::save (image, "label_being_edited");
    const juce::Colour well (0xff15181a);

    EXPECT_TRUE (uitest::pixelIs (image, 45, 9, well, 0));
    EXPECT_LT (image.getPixelAt (0, 0).getAlpha(), 255) << "rounded corners";

    // Every solid pixel is the well: no text, no background, no outline.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            if (image.getPixelAt (x, y).getAlpha() >= 128)
            {
                ASSERT_TRUE (uitest::pixelIs (image, x, y, well.withAlpha (image.getPixelAt (x, y).getAlpha()), 3));
            }
        }
}

// The grip sits in the window's corner, as large at every window size, and
// must stay clear of the plate's screw 14 px in from each edge.
TEST (LookCorner, GripKeepsToTheCornerAndLightsUnderTheMouse)
{
    ktrui::Look look;
    constexpr int size = 18; // what the editor gives its corner component
    const auto grip = [&look] (bool mouseOver)
    {
        return uitest::render (size, size, [&look, mouseOver] (juce::Graphics& g)
                               {
                                   g.fillAll (ktrui::plateBottom);
                                   look.drawCornerResizer (g, size, size, mouseOver, false);
                               });
    };
    const auto idle = grip (false);
    const auto lit = grip (true);
    uitest::save (lit, "corner_grip_lit");

    float idleLight = 0.0f, litLight = 0.0f;

    for (int y = 0; y < size; ++y)
    {
        for (int x = 0; x < size; ++x)
        {
            // The screw's edge comes nearest along the diagonal, 12 px from the corner.
            if (x + y < 2 * size - 12)
            {
                ASSERT_EQ (lit.getPixelAt (x, y), ktrui::plateBottom) << x << ", " << y;
            }

            idleLight = std::max (idleLight, idle.getPixelAt (x, y).getPerceivedBrightness());
            litLight = std::max (litLight, lit.getPixelAt (x, y).getPerceivedBrightness());
        }
    }

    EXPECT_GT (idleLight, ktrui::plateBottom.getPerceivedBrightness() + 0.1f) << "visible when idle";
    EXPECT_GT (litLight, idleLight + 0.1f);
}

} // namespace
