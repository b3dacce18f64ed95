#include "UiTestSupport.h"
#include "ui/KtrUi.h"

namespace
{
constexpr int displayW = 300, displayH = 30;

//==============================================================================
// Click zones of the editor's 300 px display: x = 0 to 27 steps back, 28 to
// 272 opens the menu, 273 to 299 steps forward, whatever the mouse button.
enum class Action
{
    back,
    menu,
    forward,
    nothing
};

struct ClickCase
{
    const char* name;
    int x;
    bool rightButton;
    bool callbacksSet;
    Action expected;
};

void PrintTo (const ClickCase& c, std::ostream* os) { *os << c.name; }

class PresetDisplayClicks : public testing::TestWithParam<ClickCase> {};

TEST_P (PresetDisplayClicks, ZoneDecidesTheCallback)
{
    const auto& c = GetParam();
    ktrui::PresetDisplay display;
    display.setBounds (0, 0, displayW, displayH);

    juce::Array<int> steps;
    int menus = 0;

    if (c.callbacksSet)
    {
        display.onStep = [&steps] (int delta) { steps.add (delta); };
        display.onMenu = [&menus] { ++menus; };
    }

    const auto button = c.rightButton ? juce::ModifierKeys::rightButtonModifier : juce::ModifierKeys::leftButtonModifier;
    EXPECT_NO_THROW (display.mouseDown (uitest::click (display, (float) c.x, 15.0f, juce::ModifierKeys (button))));

    switch (c.expected)
    {
        case Action::back:
            EXPECT_EQ (steps, juce::Array<int> { -1 });
            EXPECT_EQ (menus, 0);
            break;
        case Action::forward:
            EXPECT_EQ (steps, juce::Array<int> { 1 });
            EXPECT_EQ (menus, 0);
            break;
        case Action::menu:
            EXPECT_TRUE (steps.isEmpty());
            EXPECT_EQ (menus, 1);
            break;
        case Action::nothing:
            EXPECT_TRUE (steps.isEmpty());
            EXPECT_EQ (menus, 0);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Zones, PresetDisplayClicks,
    testing::Values (
        ClickCase { "left_edge_steps_back", 0, false, true, Action::back },
        ClickCase { "x27_steps_back", 27, false, true, Action::back },
        ClickCase { "x28_opens_menu", 28, false, true, Action::menu },
        ClickCase { "middle_opens_menu", 150, false, true, Action::menu },
        ClickCase { "x272_opens_menu", 272, false, true, Action::menu },
        ClickCase { "x273_steps_forward", 273, false, true, Action::forward },
        ClickCase { "right_edge_steps_forward", 299, false, true, Action::forward },
        ClickCase { "right_click_steps_back", 10, true, true, Action::back },
        ClickCase { "right_click_opens_menu", 150, true, true, Action::menu },
        ClickCase { "right_click_steps_forward", 290, true, true, Action::forward },
        ClickCase { "unset_back_does_nothing", 10, false, false, Action::nothing },
        ClickCase { "unset_menu_does_nothing", 150, false, false, Action::nothing },
        ClickCase { "unset_forward_does_nothing", 290, false, false, Action::nothing }),
    [] (const testing::TestParamInfo<ClickCase>& param) { return std::string (param.param.name); });

//==============================================================================
// Pixels: the arrows' tips at (10, 15) and (290, 15), their bases at x = 18
// and 282, and the name confined to the middle.
const juce::Colour wellColour (0xff15181a);
const juce::Colour tinted = uitest::over (wellColour, ktrui::amber, 0.08f);
const juce::Colour arrow = uitest::over (tinted, ktrui::amber, 0.7f);

enum class Expect
{
    arrowAt,        // the pixel at the rectangle's corner is arrow-coloured
    backgroundAt,   // ... is the tinted well
    wellAt,         // ... is the bare well (outside the tint)
    noNameIn        // no pixel of the name's full amber inside the rectangle
};

struct PixelCase
{
    const char* name;
    const char* text;
    juce::Rectangle<int> area;
    Expect expect;
};

void PrintTo (const PixelCase& c, std::ostream* os) { *os << c.name; }

class PresetDisplayPixels : public testing::TestWithParam<PixelCase> {};

TEST_P (PresetDisplayPixels, DrawsArrowsAndName)
{
    const auto& c = GetParam();
    ktrui::PresetDisplay display;
    display.text = c.text;
    const auto image = uitest::render (display, displayW, displayH);
    uitest::save (image, "preset_display_" + juce::String (c.text).substring (0, 8));

    const int x = c.area.getX(), y = c.area.getY();

    switch (c.expect)
    {
        case Expect::arrowAt:
            EXPECT_TRUE (uitest::pixelIs (image, x, y, arrow, 3));
            break;
        case Expect::backgroundAt:
            EXPECT_TRUE (uitest::pixelIs (image, x, y, tinted, 2));
            break;
        case Expect::wellAt:
            EXPECT_TRUE (uitest::pixelIs (image, x, y, wellColour, 2));
            break;
        case Expect::noNameIn:
            EXPECT_EQ (uitest::countNear (image, c.area, ktrui::amber, 30), 0);
            break;
    }
}

const char* const longName = "A preset name far too long for the middle of this box";

INSTANTIATE_TEST_SUITE_P (
    Display, PresetDisplayPixels,
    testing::Values (
        PixelCase { "left_arrow_near_tip", "Init", { 12, 14, 1, 1 }, Expect::arrowAt },
        PixelCase { "left_arrow_near_base", "Init", { 17, 11, 1, 1 }, Expect::arrowAt },
        PixelCase { "left_arrow_ends_at_tip", "Init", { 9, 15, 1, 1 }, Expect::backgroundAt },
        PixelCase { "left_arrow_ends_at_base", "Init", { 18, 15, 1, 1 }, Expect::backgroundAt },
        PixelCase { "right_arrow_near_tip", "Init", { 287, 14, 1, 1 }, Expect::arrowAt },
        PixelCase { "right_arrow_near_base", "Init", { 282, 11, 1, 1 }, Expect::arrowAt },
        PixelCase { "right_arrow_ends_at_tip", "Init", { 290, 15, 1, 1 }, Expect::backgroundAt },
        PixelCase { "right_arrow_ends_at_base", "Init", { 281, 15, 1, 1 }, Expect::backgroundAt },
        PixelCase { "well_outside_tint", "Init", { 2, 15, 1, 1 }, Expect::wellAt },
        PixelCase { "long_name_clear_of_left_arrow", longName, { 0, 0, 28, 30 }, Expect::noNameIn },
        PixelCase { "long_name_clear_of_right_arrow", longName, { 272, 0, 28, 30 }, Expect::noNameIn }),
    [] (const testing::TestParamInfo<PixelCase>& param) { return std::string (param.param.name); });

} // namespace
