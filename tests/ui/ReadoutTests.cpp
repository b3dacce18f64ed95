#include "editor/Readout.h"
#include "UiTestSupport.h"

namespace
{
// The editor's readouts are 202 x 64: caption strip (0, 0, 202, 15), well
// (0, 15, 202, 49), tint (3, 18, 196, 43), value box (10, 15, 136, 49) and
// unit box (150, 15, 42, 49). The well's outline reaches a quarter pixel into
// the caption strip's last row.
constexpr int readoutW = 202;
const juce::Colour wellColour (0xff15181a);
const juce::Colour paleGreen (0xff9fd08a);

enum class Expect
{
    wellAt,         // the pixel at the rectangle's corner is the bare well
    tintAt,         // the pixel at the rectangle's corner is the well under the colour's tint
    valueIn,        // value glyphs (full colour) inside the rectangle
    noValueIn,      // no pixel of the full colour inside the rectangle
    unitIn,         // unit glyphs (colour at 70 %) inside the rectangle
    noUnitIn,       // no unit glyphs inside the rectangle
    transparentIn,  // nothing painted inside the rectangle
    paintedIn       // something painted inside the rectangle
};

struct ReadoutCase
{
    const char* name;
    int height;
    const char* value;
    const char* unit;
    juce::Colour colour;
    juce::Rectangle<int> area;
    Expect expect;
};

void PrintTo (const ReadoutCase& c, std::ostream* os) { *os << c.name; }

class ReadoutPixels : public testing::TestWithParam<ReadoutCase> {};

TEST_P (ReadoutPixels, DrawsCaptionWellAndText)
{
    const auto& c = GetParam();
    lm::Readout readout;
    readout.caption = "SHORT-TERM";
    readout.value = c.value;
    readout.unit = c.unit;
    readout.colour = c.colour;
    const auto image = uitest::render (readout, readoutW, c.height);
    uitest::save (image, "readout_" + juce::String (c.height) + "_" + juce::String (c.value).substring (0, 8) + "_" + c.unit + "_" + c.colour.toDisplayString (false));

    const auto tinted = uitest::over (wellColour, c.colour, 0.07f);
    const int x = c.area.getX(), y = c.area.getY();

    switch (c.expect)
    {
        case Expect::wellAt:
            EXPECT_TRUE (uitest::pixelIs (image, x, y, wellColour, 2));
            break;
        case Expect::tintAt:
            EXPECT_TRUE (uitest::pixelIs (image, x, y, tinted, 2));
            break;
        case Expect::valueIn:
            EXPECT_GE (uitest::countNear (image, c.area, c.colour, 24), 10);
            break;
        case Expect::noValueIn:
            EXPECT_EQ (uitest::countNear (image, c.area, c.colour, 24), 0);
            break;
        case Expect::unitIn:
            EXPECT_GE (uitest::countNear (image, c.area, uitest::over (tinted, c.colour, 0.7f), 24), 5);
            EXPECT_EQ (uitest::countNear (image, c.area, c.colour, 24), 0) << "the unit is drawn at 70 %";
            break;
        case Expect::noUnitIn:
            EXPECT_EQ (uitest::countNear (image, c.area, uitest::over (tinted, c.colour, 0.7f), 60), 0);
            break;
        case Expect::transparentIn:
            EXPECT_EQ (uitest::countPainted (image, c.area), 0);
            break;
        case Expect::paintedIn:
            EXPECT_GT (uitest::countPainted (image, c.area), 0);
            break;
    }
}

const juce::Rectangle<int> valueBox (10, 15, 136, 49);
const juce::Rectangle<int> unitBox (150, 15, 42, 49);
const juce::Rectangle<int> rightOfValue (146, 15, 56, 49);
const char* const longValue = "-1234567890.123456";

INSTANTIATE_TEST_SUITE_P (
    Readout, ReadoutPixels,
    testing::Values (
        ReadoutCase { "caption_strip_clear_right_of_caption", 64, "--", "", ktrui::amber, { 120, 0, 82, 14 }, Expect::transparentIn },
        ReadoutCase { "caption_drawn", 64, "--", "", ktrui::amber, { 0, 0, 80, 15 }, Expect::paintedIn },
        ReadoutCase { "well_outside_tint", 64, "--", "", ktrui::amber, { 2, 40, 1, 1 }, Expect::wellAt },
        ReadoutCase { "amber_tint", 64, "--", "", ktrui::amber, { 12, 22, 1, 1 }, Expect::tintAt },
        ReadoutCase { "green_tint", 64, "--", "", paleGreen, { 12, 22, 1, 1 }, Expect::tintAt },
        ReadoutCase { "dashes_by_default", 64, "--", "", ktrui::amber, valueBox, Expect::valueIn },
        ReadoutCase { "no_unit_until_set", 64, "--", "", ktrui::amber, unitBox, Expect::noUnitIn },
        ReadoutCase { "value_in_its_box", 64, "-23.4", "LUFS", ktrui::amber, valueBox, Expect::valueIn },
        ReadoutCase { "value_in_green", 64, "-1.0", "dBFS", paleGreen, valueBox, Expect::valueIn },
        ReadoutCase { "unit_in_its_box", 64, "-23.4", "LUFS", ktrui::amber, unitBox, Expect::unitIn },
        ReadoutCase { "short_value_right_aligned", 64, "-1.0", "LUFS", ktrui::amber, { 10, 15, 80, 49 }, Expect::noValueIn },
        ReadoutCase { "long_value_shortened", 64, longValue, "", ktrui::amber, rightOfValue, Expect::noValueIn },
        ReadoutCase { "long_value_still_shown", 64, longValue, "", ktrui::amber, valueBox, Expect::valueIn },
        ReadoutCase { "long_value_leaves_unit_alone", 64, longValue, "LUFS", ktrui::amber, unitBox, Expect::unitIn },
        ReadoutCase { "low_readout_shows_caption", 12, "-23.4", "LUFS", ktrui::amber, { 0, 0, 80, 12 }, Expect::paintedIn },
        ReadoutCase { "low_readout_shows_nothing_else", 12, "-23.4", "LUFS", ktrui::amber, { 80, 0, 122, 12 }, Expect::transparentIn },
        ReadoutCase { "strip_high_readout_shows_nothing_else", 15, "-23.4", "LUFS", ktrui::amber, { 80, 0, 122, 15 }, Expect::transparentIn }),
    [] (const testing::TestParamInfo<ReadoutCase>& param) { return std::string (param.param.name); });

} // namespace
