#pragma once

#include "ui/KtrUi.h"

namespace lm
{

/** One measured number in a tinted well under a caption, with its unit beside
    it. It formats nothing: the owner hands it the text with show. Caption,
    well and unit are drawn once and kept; a new value repaints its own box. */
class Readout : public juce::Component
{
public:
    Readout();
    ~Readout() override;

    void paint (juce::Graphics&) override;

    /** Shows text as the value, repainting the value's box only when it differs. */
    void show (const juce::String& text);

    /** The box the value is drawn in; empty when there is no room for the well. */
    juce::Rectangle<float> valueBox() const;

    /** The part of the bounds that every paint covers with opaque pixels. */
    juce::RectangleList<int> opaqueArea() const;

    juce::String caption;
    juce::String value { "--" };
    juce::String unit;
    juce::Colour colour { ktrui::amber };

private:
    void paintBack (juce::Graphics&) const;

    ktrui::CachedLayer backLayer;

    // What the kept layer shows; a change of any of them makes it again.
    juce::String backCaption, backUnit;
    juce::Colour backColour;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Readout)
};

} // namespace lm
