#include "editor/GrHistory.h"
#include "UiTestSupport.h"

namespace
{
// The editor's strip is 276 x 122; its plot area is (6, 6, 264, 110), so 0 dB
// lies on y = 6, -6 dB on y = 61 and -12 dB on y = 116. Step i of the ring is
// drawn at x = 6 + i * 264 / 239.
constexpr int stripW = 276, stripH = 122;
const juce::Colour wellColour (0xff15181a);

/** A pixel on the amber outline: only the 1.4 px stroke is that bright. */
bool isStroke (juce::Colour c)
{
    return c.getRed() >= 120 && c.getRed() - c.getBlue() >= 60;
}

enum class Fill
{
    fresh,
    steadyMinus6,
    steadyMinus12,
    steadyMinus20,
    spikeAtStep200
};

enum class Expect
{
    well,   // the bare dark well
    area,   // the translucent amber area over the well
    stroke  // the amber outline
};

struct HistoryCase
{
    const char* name;
    Fill fill;
    int x, y;
    Expect expect;
};

void PrintTo (const HistoryCase& c, std::ostream* os) { *os << c.name; }

const char* nameOf (Fill f)
{
    switch (f)
    {
        case Fill::fresh: return "fresh";
        case Fill::steadyMinus6: return "steady_minus6";
        case Fill::steadyMinus12: return "steady_minus12";
        case Fill::steadyMinus20: return "steady_minus20";
        case Fill::spikeAtStep200: return "spike";
    }

    return "";
}

void fill (lm::GrHistory& h, Fill f)
{
    switch (f)
    {
        case Fill::fresh:
            break;
        case Fill::steadyMinus6:
            h.values.fill (-6.0f);
            break;
        case Fill::steadyMinus12:
            h.values.fill (-12.0f);
            break;
        case Fill::steadyMinus20:
            h.values.fill (-20.0f);
            break;
        case Fill::spikeAtStep200:
            // An off-zero write index: the oldest value sits at the left edge
            // wherever the ring happens to start.
            h.writeIndex = 37;
            h.values[(37 + 200) % lm::GrHistory::length] = -12.0f;
            break;
    }
}

class HistoryPixels : public testing::TestWithParam<HistoryCase> {};

TEST_P (HistoryPixels, DrawsTheRingAsGiven)
{
    const auto& c = GetParam();
    lm::GrHistory history;
    fill (history, c.fill);
    const auto image = uitest::render (history, stripW, stripH);
    uitest::save (image, juce::String ("history_") + nameOf (c.fill));

    switch (c.expect)
    {
        case Expect::well:
            EXPECT_TRUE (uitest::pixelIs (image, c.x, c.y, wellColour, 2));
            break;
        case Expect::area:
            EXPECT_TRUE (uitest::pixelIs (image, c.x, c.y, uitest::over (wellColour, ktrui::amber, 0.25f), 3));
            break;
        case Expect::stroke:
            EXPECT_TRUE (isStroke (image.getPixelAt (c.x, c.y)))
                << "pixel (" << c.x << ", " << c.y << ") is " << uitest::describe (image.getPixelAt (c.x, c.y));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Strip, HistoryPixels,
    testing::Values (
        HistoryCase { "fresh_stroke_on_top_edge", Fill::fresh, 100, 6, Expect::stroke },
        HistoryCase { "fresh_no_area_below_top", Fill::fresh, 100, 8, Expect::well },
        HistoryCase { "fresh_no_area_mid", Fill::fresh, 60, 50, Expect::well },
        HistoryCase { "minus6_area_above_middle", Fill::steadyMinus6, 60, 58, Expect::area },
        HistoryCase { "minus6_edge_on_middle_line", Fill::steadyMinus6, 60, 61, Expect::stroke },
        HistoryCase { "minus6_nothing_below_middle", Fill::steadyMinus6, 60, 64, Expect::well },
        HistoryCase { "minus12_area_near_bottom", Fill::steadyMinus12, 60, 112, Expect::area },
        HistoryCase { "minus12_edge_on_bottom", Fill::steadyMinus12, 60, 116, Expect::stroke },
        HistoryCase { "minus12_nothing_past_bottom", Fill::steadyMinus12, 60, 118, Expect::well },
        HistoryCase { "minus20_clamped_to_bottom", Fill::steadyMinus20, 60, 112, Expect::area },
        HistoryCase { "minus20_nothing_past_bottom", Fill::steadyMinus20, 60, 118, Expect::well },
        HistoryCase { "spike_at_its_step", Fill::spikeAtStep200, 226, 50, Expect::stroke },
        HistoryCase { "spike_reaches_deep", Fill::spikeAtStep200, 226, 100, Expect::stroke },
        HistoryCase { "spike_is_narrow_left", Fill::spikeAtStep200, 222, 50, Expect::well },
        HistoryCase { "spike_is_narrow_right", Fill::spikeAtStep200, 231, 50, Expect::well },
        HistoryCase { "spike_not_mirrored", Fill::spikeAtStep200, 50, 50, Expect::well }),
    [] (const testing::TestParamInfo<HistoryCase>& param) { return std::string (param.param.name); });

} // namespace
