#include "UiTestSupport.h"
#include "ui/KtrUi.h"

namespace
{
constexpr int plateW = 880, plateH = 450; // the editor's size

juce::Image renderPlate (juce::Rectangle<float> area, int w = plateW, int h = plateH)
{
    return uitest::render (w, h, [area] (juce::Graphics& g) { ktrui::drawFaceplate (g, area); });
}

/** The plate's gradient at row y, before brushing. */
juce::Colour plateAt (int y)
{
    const juce::ColourGradient grad (ktrui::plateTop, 0.0f, 0.0f, ktrui::plateBottom, 0.0f, (float) plateH, false);
    return grad.getColourAtPosition (((double) y + 0.5) / plateH);
}

TEST (Faceplate, RepaintsIdenticallyPixelForPixel)
{
    const auto first = renderPlate ({ 0.0f, 0.0f, (float) plateW, (float) plateH });
    const auto second = renderPlate ({ 0.0f, 0.0f, (float) plateW, (float) plateH });
    uitest::save (first, "faceplate");

    for (int y = 0; y < plateH; ++y)
        for (int x = 0; x < plateW; ++x)
            ASSERT_EQ (first.getPixelAt (x, y).getARGB(), second.getPixelAt (x, y).getARGB())
                << "first difference at (" << x << ", " << y << ")";
}

TEST (Faceplate, BrushesEverySecondRowWithItsOwnSeededStrength)
{
    const auto image = renderPlate ({ 0.0f, 0.0f, (float) plateW, (float) plateH });

    // The same generator the plate uses: one draw per brushed row, from the top.
    juce::Random rng (7);

    for (int y = 0; y < plateH; y += 2)
    {
        const float alpha = 0.012f + 0.02f * rng.nextFloat();

        // Clear of the screws: the row is one colour across, plate plus a faint white line.
        for (const int x : { 40, 440, 840 })
        {
            ASSERT_TRUE (uitest::pixelIs (image, x, y, uitest::over (plateAt (y), juce::Colours::white, alpha), 1))
                << "brushed row " << y;
            ASSERT_TRUE (uitest::pixelIs (image, x, y + 1, plateAt (y + 1), 1)) << "unbrushed row " << y + 1;
        }
    }
}

struct ScrewCase
{
    const char* name;
    float cx, cy;
};

void PrintTo (const ScrewCase& c, std::ostream* os) { *os << c.name; }

class FaceplateScrews : public testing::TestWithParam<ScrewCase> {};

TEST_P (FaceplateScrews, SitInTheCorners)
{
    const auto& c = GetParam();
    const auto image = renderPlate ({ 0.0f, 0.0f, (float) plateW, (float) plateH });
    const int x = (int) c.cx, y = (int) c.cy;

    // The head is lit from the top left: the pixel (cx - 3, cy - 3), centred
    // 2.5 px up and left of the screw's centre, sits at 29 % of the gradient
    // from 0xff9a9a96 to 0xff4a4a48, well off the slot.
    const auto head = juce::Colour (0xff9a9a96).interpolatedWith (juce::Colour (0xff4a4a48), 84.0f / 288.0f);
    EXPECT_TRUE (uitest::pixelIs (image, x - 3, y - 3, head, 6));

    // The slot crosses the centre, darker than anything on the head.
    const auto centre = image.getPixelAt (x, y);
    EXPECT_LT (centre.getRed(), 0x4a) << uitest::describe (centre);

    // Just outside the head there is plate again.
    EXPECT_LT (image.getPixelAt (x + 8, y).getRed(), 0x40);
}

INSTANTIATE_TEST_SUITE_P (
    Corners, FaceplateScrews,
    testing::Values (
        ScrewCase { "top_left", 14.0f, 14.0f },
        ScrewCase { "top_right", 866.0f, 14.0f },
        ScrewCase { "bottom_left", 14.0f, 436.0f },
        ScrewCase { "bottom_right", 866.0f, 436.0f }),
    [] (const testing::TestParamInfo<ScrewCase>& param) { return std::string (param.param.name); });

TEST (Faceplate, ZeroHeightAreaGetsOnlyItsScrews)
{
    // An area at y = 50 with no height: screws at y = 64 and y = 36, nothing else.
    const auto image = renderPlate ({ 100.0f, 50.0f, 200.0f, 0.0f }, 400, 100);
    uitest::save (image, "faceplate_zero_height");

    for (const auto centre : { juce::Point<int> (114, 64), { 286, 64 }, { 114, 36 }, { 286, 36 } })
        EXPECT_EQ (uitest::countPainted (image, juce::Rectangle<int> (7, 7).withCentre (centre)), 49)
            << "screw at (" << centre.x << ", " << centre.y << ")";

    EXPECT_EQ (uitest::countPainted (image, { 130, 40, 140, 20 }), 0) << "no plate and no brushing";
}

} // namespace
