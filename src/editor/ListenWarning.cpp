/*
 * Shows and hides a banner from a parameter's value through a juce::ParameterAttachment, and
 * paints it with a lamp placed by the banner's height.
 */
#include "editor/ListenWarning.h"

namespace lm
{

ListenWarning::ListenWarning (juce::RangedAudioParameter& listen) :
    attachment (listen, [this] (float choice) { setVisible (choice > 0.5f); })
{
    setInterceptsMouseClicks (false, false);
    // The attachment reports only later changes, so this call runs the lambda once with the
    // current value.
    attachment.sendInitialUpdate();
}

ListenWarning::~ListenWarning() = default;

void ListenWarning::paint (juce::Graphics& g)
{
    const auto b = getLocalBounds().toFloat();
    constexpr float corner = 4.0f;

    g.setColour (ktrui::red);
    g.fillRoundedRectangle (b, corner);
    g.setColour (juce::Colours::black.withAlpha (0.45f));
    g.drawRoundedRectangle (b.reduced (0.5f), corner, 1.0f);

    // A lamp lit at the left: a bright core in a soft halo.
    const auto lamp = juce::Point<float> (b.getX() + b.getHeight() * 0.5f + 2.0f, b.getCentreY());
    g.setColour (juce::Colour (0xffffd9b0).withAlpha (0.35f));
    g.fillEllipse (juce::Rectangle<float> (11.0f, 11.0f).withCentre (lamp));
    g.setColour (juce::Colour (0xfffff1dc));
    g.fillEllipse (juce::Rectangle<float> (6.0f, 6.0f).withCentre (lamp));

    g.setColour (ktrui::cream);
    g.setFont (ktrui::mono (11.0f, true));
    // Trimming one banner height off the left clears the lamp: at height 24 its halo ends at 19.5
    // and the text starts at 24.
    g.drawText (text, b.withTrimmedLeft (b.getHeight()), juce::Justification::centred, true);
}

} // namespace lm
