#include "ui/KtrUi.h"

namespace ktrui
{

namespace
{
    constexpr int brushingSeed = 7;          // fixed, so the texture is the same on every paint
    constexpr float screwRadius = 6.0f;
    constexpr float screwInset = 14.0f;      // screw centres from the plate's edges
} // namespace

void drawFaceplate (juce::Graphics& g, juce::Rectangle<float> area)
{
    g.setGradientFill (juce::ColourGradient (plateTop, 0.0f, area.getY(), plateBottom, 0.0f, area.getBottom(), false));
    g.fillRect (area);

    // Brushed metal: a faint white line of its own random strength on every
    // second row. A fresh generator per call keeps repaints identical.
    juce::Random rng (brushingSeed);

    for (float y = area.getY(); y < area.getBottom(); y += 2.0f)
    {
        g.setColour (juce::Colours::white.withAlpha (0.012f + 0.02f * rng.nextFloat()));
        g.drawHorizontalLine ((int) y, area.getX(), area.getRight());
    }

    drawScrew (g, { area.getX() + screwInset, area.getY() + screwInset }, screwRadius);
    drawScrew (g, { area.getRight() - screwInset, area.getY() + screwInset }, screwRadius);
    drawScrew (g, { area.getX() + screwInset, area.getBottom() - screwInset }, screwRadius);
    drawScrew (g, { area.getRight() - screwInset, area.getBottom() - screwInset }, screwRadius);
}

void drawScrew (juce::Graphics& g, juce::Point<float> centre, float radius)
{
    const float cx = centre.x;
    const float cy = centre.y;

    // Head lit from the top left.
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff9a9a96), cx - radius, cy - radius,
                                             juce::Colour (0xff4a4a48), cx + radius, cy + radius, false));
    g.fillEllipse (cx - radius, cy - radius, 2.0f * radius, 2.0f * radius);

    // The slot falls about 17 degrees to the right on every screw.
    g.setColour (juce::Colour (0xff2a2a28));
    g.drawLine (cx - 0.65f * radius, cy - 0.2f * radius, cx + 0.65f * radius, cy + 0.2f * radius, 1.6f);
}

void drawWell (juce::Graphics& g, juce::Rectangle<float> area, float cornerSize)
{
    g.setColour (wellColour);
    g.fillRoundedRectangle (area, cornerSize);
    g.setColour (juce::Colours::black.withAlpha (0.5f));
    g.drawRoundedRectangle (area.reduced (0.5f), cornerSize, 1.5f);
}

juce::RectangleList<int> wellInterior (juce::Rectangle<int> area, int cornerSize)
{
    // The fill covers whole pixels along the straight edges, and the rim is
    // drawn over the fill, so only the corners let anything through.
    juce::RectangleList<int> inside (area.reduced (cornerSize, 0));
    inside.add (area.reduced (0, cornerSize));
    return inside;
}

} // namespace ktrui
