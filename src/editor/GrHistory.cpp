#include "editor/GrHistory.h"

#include <algorithm>
#include <cmath>

namespace lm
{

namespace
{
    constexpr int historyCornerPx = 6;
    constexpr float historyFullScaleDb = -12.0f; // reduction that reaches the history's bottom edge
} // namespace

GrHistory::GrHistory()
{
    setInterceptsMouseClicks (false, false);
}

GrHistory::~GrHistory() = default;

juce::Rectangle<float> GrHistory::plotArea() const
{
    return getLocalBounds().toFloat().reduced (6.0f);
}

juce::RectangleList<int> GrHistory::opaqueArea() const
{
    return ktrui::wellInterior (getLocalBounds(), historyCornerPx);
}

juce::RectangleList<int> GrHistory::labelAreas() const
{
    // The label boxes and the caption's strip, a pixel wider for anti-aliasing.
    const auto plot = plotArea();
    juce::RectangleList<int> areas;

    for (int k = 3; k <= 9; k += 3)
    {
        const float y = plot.getY() + (float) k * plot.getHeight() / 12.0f;
        areas.add (juce::Rectangle<float> (plot.getX() + 1.0f, y - 6.0f, 20.0f, 12.0f).expanded (1.0f).getSmallestIntegerContainer());
    }

    areas.add (plot.withTop (plot.getBottom() - juce::jmin (plot.getHeight(), 12.0f)).expanded (1.0f).getSmallestIntegerContainer());
    return areas;
}

int GrHistory::curveDepthPx() const
{
    const auto deepestDb = *std::min_element (values.begin(), values.end());
    const auto plot = plotArea();
    const auto lowest = plot.getY() + juce::jlimit (0.0f, 1.0f, deepestDb / historyFullScaleDb) * plot.getHeight();

    // A mitred corner of the 1.4 px stroke reaches up to 3 widths past its
    // point, and anti-aliasing one pixel more.
    return juce::jmin (getHeight(), (int) std::ceil (lowest) + 7);
}

void GrHistory::push (float db)
{
    // A ring that holds only this value looks the same after one more of it,
    // as it does while the limiter idles.
    const bool unchanged = std::all_of (values.begin(), values.end(), [db] (float v) { return v == db; });
    const auto shownDepthPx = curveDepthPx();

    values[(size_t) writeIndex] = db;
    writeIndex = (writeIndex + 1) % length;

    // The curve hangs from the top edge, so the rows below both the curve on
    // screen and the new one keep their pixels: the whole width, rim and all,
    // down to the deeper of the two.
    if (! unchanged)
        repaint (0, 0, getWidth(), juce::jmax (shownDepthPx, curveDepthPx()));
}

void GrHistory::paint (juce::Graphics& g)
{
    backLayer.draw (g, getWidth(), getHeight(), [this] (juce::Graphics& layer) { paintBack (layer); });

    const auto plot = plotArea();
    const float left = plot.getX();
    const float top = plot.getY();
    const float width = plot.getWidth();
    const float height = plot.getHeight();
    const float right = left + width;

    // Oldest value at the left edge, newest at the right.
    juce::Path curve;
    curve.preallocateSpace (3 * (length + 3));
    curve.startNewSubPath (left, top);
    for (int i = 0; i < length; ++i)
    {
        const float v = juce::jlimit (0.0f, 1.0f, values[(size_t) ((writeIndex + i) % length)] / historyFullScaleDb);
        curve.lineTo (left + (float) i * width / (float) (length - 1), top + v * height);
    }
    curve.lineTo (right, top);
    curve.closeSubPath();

    g.setColour (ktrui::amber.withAlpha (0.25f));
    g.fillPath (curve);
    g.setColour (ktrui::amber);
    g.strokePath (curve, juce::PathStrokeType (1.4f));

    // The scale's labels sit on top of the curve. Their layer is mostly
    // transparent, so only the parts that hold something are copied.
    juce::Graphics::ScopedSaveState saved (g);

    if (g.reduceClipRegion (labelAreas()))
        labelLayer.draw (g, getWidth(), getHeight(), [this] (juce::Graphics& layer) { paintLabels (layer); });
}

void GrHistory::paintBack (juce::Graphics& g) const
{
    ktrui::drawWell (g, getLocalBounds().toFloat(), (float) historyCornerPx);

    // Grid at 3, 6 and 9 dB of reduction.
    const auto plot = plotArea();
    g.setColour (juce::Colours::white.withAlpha (0.06f));
    for (int k = 3; k <= 9; k += 3)
        g.drawHorizontalLine ((int) (plot.getY() + (float) k * plot.getHeight() / 12.0f), plot.getX(), plot.getRight());
}

void GrHistory::paintLabels (juce::Graphics& g) const
{
    const auto plot = plotArea();
    g.setFont (ktrui::mono (9.0f, true));

    for (int k = 3; k <= 9; k += 3)
    {
        const float y = plot.getY() + (float) k * plot.getHeight() / 12.0f;
        const juce::Rectangle<float> box (plot.getX() + 1.0f, y - 6.0f, 20.0f, 12.0f);
        g.setColour (ktrui::wellColour.withAlpha (0.85f));
        g.fillRoundedRectangle (box, 2.0f);
        g.setColour (ktrui::engrave);
        g.drawText ("-" + juce::String (k), box, juce::Justification::centred, true);
    }

    g.setColour (ktrui::engraveDim);
    g.drawText ("GAIN REDUCTION  -  LAST 8 S", plot.withTop (plot.getBottom() - juce::jmin (plot.getHeight(), 12.0f)),
                juce::Justification::centredRight, true);
}

} // namespace lm
