#include "ui/KtrUi.h"

namespace ktrui
{

namespace
{
    constexpr int arrowZonePx = 28; // the left zone is x = 0 to 27, the right one the last 27 px
} // namespace

PresetDisplay::PresetDisplay() = default;
PresetDisplay::~PresetDisplay() = default;

void PresetDisplay::mouseDown (const juce::MouseEvent& e)
{
    // Any button: a right-click steps or opens the menu like a left-click.
    if (e.x < arrowZonePx)
    {
        if (onStep)
            onStep (-1);
    }
    else if (e.x > getWidth() - arrowZonePx)
    {
        if (onStep)
            onStep (+1);
    }
    else if (onMenu)
    {
        onMenu();
    }
}

void PresetDisplay::paint (juce::Graphics& g)
{
    const auto b = getLocalBounds().toFloat();
    const float cy = b.getCentreY();

    ktrui::drawWell (g, b, 5.0f);

    g.setColour (amber.withAlpha (0.08f));
    g.fillRoundedRectangle (b.reduced (3.0f), 4.0f);

    g.setColour (amber);
    g.setFont (mono (13.0f, true));
    g.drawText (text, b.reduced ((float) arrowZonePx, 0.0f), juce::Justification::centred, true);

    g.setColour (amber.withAlpha (0.7f));
    juce::Path arrows;
    arrows.addTriangle (b.getX() + 18.0f, cy - 5.0f, b.getX() + 18.0f, cy + 5.0f, b.getX() + 10.0f, cy);
    arrows.addTriangle (b.getRight() - 18.0f, cy - 5.0f, b.getRight() - 18.0f, cy + 5.0f, b.getRight() - 10.0f, cy);
    g.fillPath (arrows);
}

} // namespace ktrui
