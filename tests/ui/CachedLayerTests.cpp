/*
 * Checks a cached picture layer in two ways: drawing through it must give the same pixels as
 * drawing directly, to within one channel step, and it must run its paint callback again only when
 * the picture could differ. Both tests go through renderAtScale, so the layer learns the display
 * scale only from the transform of the graphics context it is handed.
 */
#include "UiTestSupport.h"
#include "ui/KtrUi.h"

namespace
{
constexpr int layerW = 60, layerH = 40;

/** Something with edges that a picture made at the wrong scale would blur:
    a thin diagonal line and a small anti-aliased disc. */
void drawSample (juce::Graphics& g)
{
    g.setColour (ktrui::amber);
    g.drawLine (3.0f, 4.0f, 55.0f, 33.0f, 1.3f);
    g.setColour (ktrui::engrave.withAlpha (0.8f));
    g.fillEllipse (30.5f, 5.25f, 9.5f, 9.5f);
}

/** Renders at a display scale the way a window peer does: a device-sized
    image and a scaling transform. */
juce::Image renderAtScale (float scale, const std::function<void (juce::Graphics&)>& draw)
{
    // At 1.5 the 60 x 40 layer gives a 90 x 60 image, while draw keeps working in layer units.
    return uitest::render (juce::roundToInt (layerW * scale), juce::roundToInt (layerH * scale),
                           [&] (juce::Graphics& g)
                           {
                               g.addTransform (juce::AffineTransform::scale (scale));
                               draw (g);
                           });
}

class CachedLayerScale : public testing::TestWithParam<float> {};

TEST_P (CachedLayerScale, LooksLikeDrawingDirectly)
{
    const auto scale = GetParam();
    ktrui::CachedLayer layer;
    const auto direct = renderAtScale (scale, drawSample);
    const auto cached = renderAtScale (scale, [&] (juce::Graphics& g) { layer.draw (g, layerW, layerH, drawSample); });
    uitest::save (cached, "cached_layer_x" + juce::String (scale));

    // The largest distance is kept rather than an average, so one blurred edge pixel is enough to
    // fail.
    int worst = 0;
    for (int y = 0; y < direct.getHeight(); ++y)
        for (int x = 0; x < direct.getWidth(); ++x)
            worst = juce::jmax (worst, uitest::channelDistance (direct.getPixelAt (x, y), cached.getPixelAt (x, y)));

    EXPECT_LE (worst, 1) << "scale " << scale;
    // Two blank images would match as well, so something must have been painted.
    EXPECT_GT (uitest::countPainted (cached, cached.getBounds()), 0);
}

INSTANTIATE_TEST_SUITE_P (Scales, CachedLayerScale, testing::Values (1.0f, 1.5f, 2.0f));

TEST (CachedLayer, PaintsAgainOnlyWhenSizeScaleOrContentChanges)
{
    ktrui::CachedLayer layer;
    int paints = 0;
    const auto counting = [&paints] (juce::Graphics& g)
    {
        ++paints;
        drawSample (g);
    };

    const auto drawAt = [&] (float scale, int w, int h)
    {
        renderAtScale (scale, [&] (juce::Graphics& g) { layer.draw (g, w, h, counting); });
    };

    drawAt (1.0f, layerW, layerH);
    drawAt (1.0f, layerW, layerH);
    EXPECT_EQ (paints, 1) << "the same size and scale reuse the picture";

    drawAt (2.0f, layerW, layerH);
    EXPECT_EQ (paints, 2) << "a new display scale";

    drawAt (2.0f, layerW - 10, layerH);
    EXPECT_EQ (paints, 3) << "a new size";

    layer.invalidate();
    drawAt (2.0f, layerW - 10, layerH);
    EXPECT_EQ (paints, 4) << "after invalidate";

    // The image keeps its usual size, as renderAtScale does not use w or h, so the layer itself
    // has to handle the empty width.
    drawAt (2.0f, 0, layerH);
    EXPECT_EQ (paints, 4) << "nothing to draw at zero width";
}

} // namespace
