#include "UiTestSupport.h"
#include "ui/KtrUi.h"

#include <cmath>

namespace
{
// Geometry of the editor's 276 x 170 meter, worked out by hand: the face is
// the bounds less 8 px, the face's height decides the scale radius, and the
// pivot lies 34 px + R below the face's top.
constexpr int meterW = 276, meterH = 170;
const juce::Rectangle<float> faceArea (8.0f, 8.0f, 260.0f, 154.0f);
constexpr float scaleRadius = 141.68f;
const juce::Point<float> pivot (138.0f, 183.68f);
constexpr float glassBottom = 8.0f + 0.45f * 154.0f;

float angleOf (float db)
{
    return -0.82f + 1.64f * (juce::jlimit (-12.0f, 0.0f, db) + 12.0f) / 12.0f;
}

/** The point at distance scaleRadius + offset on the ray of a scale value. */
juce::Point<float> onScale (float db, float offset)
{
    const float a = angleOf (db);
    const float d = scaleRadius + offset;
    return pivot + juce::Point<float> (d * std::sin (a), -d * std::cos (a));
}

/** The face behind everything else: a radial gradient from its top centre. */
juce::Colour faceAt (int x, int y)
{
    const juce::ColourGradient grad (ktrui::vuFace.brighter (0.08f), faceArea.getCentreX(), faceArea.getY(),
                                     ktrui::vuFaceEdge, faceArea.getCentreX(), faceArea.getBottom() + 0.4f * faceArea.getHeight(), true);
    const float reach = 1.4f * faceArea.getHeight();
    const float d = juce::Point<float> ((float) x, (float) y).getDistanceFrom ({ faceArea.getCentreX(), faceArea.getY() });
    return grad.getColourAtPosition (juce::jmin (1.0, (double) (d / reach)));
}

/** The glass's white wash, fading from 28 % at the face's top to nothing halfway down. */
juce::Colour underGlass (juce::Colour c, int y)
{
    if ((float) y + 1.0f > glassBottom)
        return c;

    const float t = ((float) y + 0.5f - faceArea.getY()) / (0.5f * faceArea.getHeight());
    return uitest::over (c, juce::Colours::white, 0.28f * (1.0f - t));
}

bool isInk (juce::Colour c)
{
    return juce::jmax (c.getRed(), c.getGreen(), c.getBlue()) < 110;
}

//==============================================================================
enum class Expect
{
    bezel,      // the dark bezel colour
    face,       // the face gradient, under the glass where it reaches
    red,        // the red zone colour, under the glass where it reaches
    housing,    // the pivot housing colour
    redNumber,  // a number drawn in red and not in ink
    inkNumber,  // a number drawn in ink and not in red
    needleHere  // the needle lies on this ray and on none of the rays of -12, -6 and 0 dB
};

struct VuCase
{
    const char* name;
    bool reductionMode;
    float needleDb;
    juce::Point<float> where;
    Expect expect;
    float rayDb = 0.0f; // for needleHere: the scale value whose ray holds the needle
};

void PrintTo (const VuCase& c, std::ostream* os) { *os << c.name; }

class VuMeterPixels : public testing::TestWithParam<VuCase> {};

TEST_P (VuMeterPixels, DrawsWhereTheScaleSays)
{
    const auto& c = GetParam();
    ktrui::VuMeter vu ("LIMITING");
    vu.reductionMode = c.reductionMode;
    vu.needleDb = c.needleDb;
    const auto image = uitest::render (vu, meterW, meterH);
    uitest::save (image, juce::String (c.reductionMode ? "vu_reduction" : "vu_level") + "_needle_" + juce::String (c.needleDb));

    const int x = (int) std::floor (c.where.x);
    const int y = (int) std::floor (c.where.y);

    switch (c.expect)
    {
        case Expect::bezel:
            EXPECT_TRUE (uitest::pixelIs (image, x, y, juce::Colour (0xff15181a), 2));
            break;

        case Expect::face:
            EXPECT_TRUE (uitest::pixelIs (image, x, y, underGlass (faceAt (x, y), y), 4));
            break;

        case Expect::red:
            EXPECT_TRUE (uitest::pixelIs (image, x, y, underGlass (ktrui::red, y), 4));
            break;

        case Expect::housing:
            EXPECT_TRUE (uitest::pixelIs (image, x, y, juce::Colour (0xff2a2a28), 2));
            break;

        case Expect::redNumber:
        case Expect::inkNumber:
        {
            // The inner part of the 28 x 14 number box, clear of the tick below it.
            // Red glyphs keep their hue where they blend into the face; ink stays dark.
            const juce::Rectangle<int> box (x - 10, y - 5, 20, 10);
            int reds = 0, inks = 0;

            for (int py = box.getY(); py < box.getBottom(); ++py)
            {
                for (int px = box.getX(); px < box.getRight(); ++px)
                {
                    const auto colour = image.getPixelAt (px, py);
                    reds += (int) colour.getRed() - (int) colour.getGreen() >= 70 ? 1 : 0;
                    inks += isInk (colour) ? 1 : 0;
                }
            }

            const bool wantRed = c.expect == Expect::redNumber;
            EXPECT_GE (wantRed ? reds : inks, 3) << "reds " << reds << ", inks " << inks;
            EXPECT_EQ (wantRed ? inks : reds, 0) << "reds " << reds << ", inks " << inks;
            break;
        }

        case Expect::needleHere:
            for (const float rayDb : { -12.0f, -6.0f, 0.0f })
            {
                for (const float offset : { -10.0f, -30.0f })
                {
                    const auto p = onScale (rayDb, offset);
                    const int px = (int) std::floor (p.x), py = (int) std::floor (p.y);
                    const auto colour = image.getPixelAt (px, py);

                    if (rayDb == c.rayDb)
                    {
                        EXPECT_TRUE (isInk (colour)) << "no needle at (" << px << ", " << py << "): " << uitest::describe (colour);
                    }
                    else
                    {
                        EXPECT_TRUE (uitest::pixelIs (image, px, py, underGlass (faceAt (px, py), py), 4))
                            << "on the ray of " << rayDb << " dB";
                    }
                }
            }
            break;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Meter, VuMeterPixels,
    testing::Values (
        VuCase { "bezel_left", true, 0.0f, { 4.0f, 85.0f }, Expect::bezel },
        VuCase { "bezel_right", true, 0.0f, { 271.0f, 20.0f }, Expect::bezel },
        VuCase { "face_low_left", true, 0.0f, { 40.0f, 150.0f }, Expect::face },
        VuCase { "face_under_glass", true, 0.0f, { 60.0f, 20.0f }, Expect::face },
        VuCase { "face_under_glass_right", true, 0.0f, { 215.0f, 20.0f }, Expect::face },
        VuCase { "housing_over_needle_root", true, 0.0f, { 138.0f, 150.0f }, Expect::housing },
        VuCase { "zone_at_minus_11", true, 0.0f, onScale (-11.0f, 3.0f), Expect::red },
        VuCase { "zone_at_minus_10", true, 0.0f, onScale (-10.0f, 3.0f), Expect::red },
        VuCase { "zone_inside_its_end", true, 0.0f, onScale (-8.7f, 3.0f), Expect::red },
        VuCase { "zone_ends_at_minus_8_4", true, 0.0f, onScale (-8.1f, 3.0f), Expect::face },
        VuCase { "no_zone_at_the_top_end", true, 0.0f, onScale (-0.5f, 3.0f), Expect::face },
        VuCase { "number_12_red", true, 0.0f, onScale (-12.0f, 20.0f), Expect::redNumber },
        VuCase { "number_9_red", true, 0.0f, onScale (-9.0f, 20.0f), Expect::redNumber },
        VuCase { "number_6_ink", true, 0.0f, onScale (-6.0f, 20.0f), Expect::inkNumber },
        VuCase { "number_4_ink", true, 0.0f, onScale (-4.0f, 20.0f), Expect::inkNumber },
        VuCase { "number_0_ink", true, 0.0f, onScale (0.0f, 20.0f), Expect::inkNumber },
        VuCase { "needle_0", true, 0.0f, onScale (0.0f, -10.0f), Expect::needleHere, 0.0f },
        VuCase { "needle_minus_6", true, -6.0f, onScale (-6.0f, -10.0f), Expect::needleHere, -6.0f },
        VuCase { "needle_minus_12", true, -12.0f, onScale (-12.0f, -10.0f), Expect::needleHere, -12.0f },
        VuCase { "needle_minus_15_rests_at_left_end", true, -15.0f, onScale (-12.0f, -10.0f), Expect::needleHere, -12.0f },
        VuCase { "needle_plus_2_rests_at_right_end", true, 2.0f, onScale (0.0f, -10.0f), Expect::needleHere, 0.0f },
        VuCase { "level_zone_at_minus_1_4", false, 0.0f, onScale (-1.4f, 3.0f), Expect::red },
        VuCase { "level_zone_at_minus_0_5", false, 0.0f, onScale (-0.5f, 3.0f), Expect::red },
        VuCase { "level_no_zone_at_minus_2_5", false, 0.0f, onScale (-2.5f, 3.0f), Expect::face },
        VuCase { "level_no_zone_at_minus_11", false, 0.0f, onScale (-11.0f, 3.0f), Expect::face },
        VuCase { "level_number_1_red", false, 0.0f, onScale (-1.0f, 20.0f), Expect::redNumber },
        VuCase { "level_number_0_red", false, 0.0f, onScale (0.0f, 20.0f), Expect::redNumber },
        VuCase { "level_number_2_ink", false, 0.0f, onScale (-2.0f, 20.0f), Expect::inkNumber },
        VuCase { "level_number_12_ink", false, 0.0f, onScale (-12.0f, 20.0f), Expect::inkNumber }),
    [] (const testing::TestParamInfo<VuCase>& param) { return std::string (param.param.name); });

} // namespace
