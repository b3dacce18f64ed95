#include "Editor.h"

namespace lm
{

namespace
{
    constexpr juce::uint32 wellColour = 0xff15181a;
} // namespace

//==============================================================================
GrHistory::GrHistory()
{
    setInterceptsMouseClicks (false, false);
}

GrHistory::~GrHistory() = default;

void GrHistory::paint (juce::Graphics& g)
{
    constexpr float fullScaleDb = -12.0f; // reduction that reaches the bottom edge
    const auto b = getLocalBounds().toFloat();

    g.setColour (juce::Colour (wellColour));
    g.fillRoundedRectangle (b, 6.0f);
    g.setColour (juce::Colours::black.withAlpha (0.5f));
    g.drawRoundedRectangle (b.reduced (0.5f), 6.0f, 1.5f);

    g.setFont (ktrui::mono (9.0f, true));

    const auto plot = b.reduced (6.0f);
    const float left = plot.getX();
    const float top = plot.getY();
    const float width = plot.getWidth();
    const float height = plot.getHeight();
    const float right = left + width;

    // Grid at 3, 6 and 9 dB of reduction.
    g.setColour (juce::Colours::white.withAlpha (0.06f));
    for (int k = 3; k <= 9; k += 3)
        g.drawHorizontalLine ((int) (top + (float) k * height / 12.0f), left, right);

    // Oldest value at the left edge, newest at the right.
    juce::Path curve;
    curve.startNewSubPath (left, top);
    for (int i = 0; i < length; ++i)
    {
        const float v = juce::jlimit (0.0f, 1.0f, values[(size_t) ((writeIndex + i) % length)] / fullScaleDb);
        curve.lineTo (left + (float) i * width / (float) (length - 1), top + v * height);
    }
    curve.lineTo (right, top);
    curve.closeSubPath();

    g.setColour (ktrui::amber.withAlpha (0.25f));
    g.fillPath (curve);
    g.setColour (ktrui::amber);
    g.strokePath (curve, juce::PathStrokeType (1.4f));

    for (int k = 3; k <= 9; k += 3)
    {
        const float y = top + (float) k * height / 12.0f;
        const juce::Rectangle<float> box (left + 1.0f, y - 6.0f, 20.0f, 12.0f);
        g.setColour (juce::Colour (wellColour).withAlpha (0.85f));
        g.fillRoundedRectangle (box, 2.0f);
        g.setColour (ktrui::engrave);
        g.drawText ("-" + juce::String (k), box, juce::Justification::centred, true);
    }

    g.setColour (ktrui::engraveDim);
    g.drawText ("GAIN REDUCTION  -  LAST 8 S", plot.withTop (plot.getBottom() - juce::jmin (height, 12.0f)),
                juce::Justification::centredRight, true);
}

//==============================================================================
Readout::Readout()
{
    setInterceptsMouseClicks (false, false);
}

Readout::~Readout() = default;

void Readout::paint (juce::Graphics& g)
{
    auto b = getLocalBounds().toFloat();

    g.setColour (ktrui::engraveDim);
    g.setFont (ktrui::mono (10.0f, true));
    g.drawText (caption, b.removeFromTop (juce::jmin (b.getHeight(), 15.0f)), juce::Justification::centredLeft, true);

    // Below the caption strip there may be no room at all; an empty well would
    // still leave its outline as a stray line under the caption.
    const auto well = b;

    if (well.isEmpty())
        return;

    g.setColour (juce::Colour (wellColour));
    g.fillRoundedRectangle (well, 5.0f);
    g.setColour (juce::Colours::black.withAlpha (0.5f));
    g.drawRoundedRectangle (well.reduced (0.5f), 5.0f, 1.5f);
    g.setColour (colour.withAlpha (0.07f));
    g.fillRoundedRectangle (well.reduced (3.0f), 4.0f);

    const auto inner = well.reduced (10.0f, 0.0f);

    g.setColour (colour);
    g.setFont (ktrui::mono (22.0f, true));
    g.drawText (value, inner.withTrimmedRight (46.0f), juce::Justification::centredRight, true);

    // The unit keeps a 4 px gap to the value's box.
    g.setColour (colour.withAlpha (0.7f));
    g.setFont (ktrui::mono (10.5f, true));
    auto valueSide = inner;
    const auto unitBox = valueSide.removeFromRight (42.0f);
    g.drawText (unit, unitBox, juce::Justification::centredLeft, true);
}

} // namespace lm
