#include "editor/Readout.h"

namespace lm
{

namespace
{
    constexpr int readoutCornerPx = 5;
    constexpr int captionStripPx = 15; // a readout's caption above its well
} // namespace

Readout::Readout()
{
    setInterceptsMouseClicks (false, false);
}

Readout::~Readout() = default;

juce::Rectangle<float> Readout::valueBox() const
{
    auto well = getLocalBounds().toFloat();
    well.removeFromTop (juce::jmin (well.getHeight(), (float) captionStripPx));

    if (well.isEmpty())
        return {};

    return well.reduced (10.0f, 0.0f).withTrimmedRight (46.0f);
}

juce::RectangleList<int> Readout::opaqueArea() const
{
    auto well = getLocalBounds();
    well.removeFromTop (captionStripPx);
    return well.isEmpty() ? juce::RectangleList<int>() : ktrui::wellInterior (well, readoutCornerPx);
}

void Readout::show (const juce::String& text)
{
    if (text == value)
        return;

    value = text;

    // A couple of pixels either side for glyphs that overhang their advance;
    // the box lies 10 px inside the well's sides, so this stays on the well.
    repaint (valueBox().expanded (2.0f, 0.0f).getSmallestIntegerContainer());
}

void Readout::paint (juce::Graphics& g)
{
    if (caption != backCaption || unit != backUnit || colour != backColour)
    {
        backCaption = caption;
        backUnit = unit;
        backColour = colour;
        backLayer.invalidate();
    }

    backLayer.draw (g, getWidth(), getHeight(), [this] (juce::Graphics& layer) { paintBack (layer); });

    const auto box = valueBox();

    if (box.isEmpty())
        return;

    g.setColour (colour);
    g.setFont (ktrui::mono (22.0f, true));
    g.drawText (value, box, juce::Justification::centredRight, true);
}

void Readout::paintBack (juce::Graphics& g) const
{
    auto b = getLocalBounds().toFloat();

    g.setColour (ktrui::engraveDim);
    g.setFont (ktrui::mono (10.0f, true));
    g.drawText (caption, b.removeFromTop (juce::jmin (b.getHeight(), (float) captionStripPx)), juce::Justification::centredLeft, true);

    // Below the caption strip there may be no room at all; an empty well would
    // still leave its outline as a stray line under the caption.
    const auto well = b;

    if (well.isEmpty())
        return;

    ktrui::drawWell (g, well, (float) readoutCornerPx);
    g.setColour (colour.withAlpha (0.07f));
    g.fillRoundedRectangle (well.reduced (3.0f), 4.0f);

    // The unit keeps a 4 px gap to the value's box.
    g.setColour (colour.withAlpha (0.7f));
    g.setFont (ktrui::mono (10.5f, true));
    auto inner = well.reduced (10.0f, 0.0f);
    g.drawText (unit, inner.removeFromRight (42.0f), juce::Justification::centredLeft, true);
}

} // namespace lm
