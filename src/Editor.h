#pragma once

#include "ui/KtrUi.h"

#include <array>

namespace lm
{

/** Size in bytes of the embedded logo (assets/ktr-logo.svg), handed to the SVG
    parser with the data pointer; a test holds it to the file. */
constexpr int logoSvgSize = 29589;

//==============================================================================
/** The last eight seconds of gain reduction as an amber area hanging from the
    top edge: 0 dB on the top, 12 dB of reduction or more on the bottom. The
    editor's 30 Hz timer writes one value per tick and repaints. */
class GrHistory : public juce::Component
{
public:
    static constexpr int length = 240; // 8 s at 30 ticks a second

    GrHistory();
    ~GrHistory() override;

    void paint (juce::Graphics&) override;

    std::array<float, length> values {}; // dB, 0 or below, as read
    int writeIndex = 0;                  // the next slot to write, also the oldest value

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GrHistory)
};

//==============================================================================
/** One measured number in a tinted well under a caption, with its unit beside
    it. It formats nothing: the owner writes the text and repaints. */
class Readout : public juce::Component
{
public:
    Readout();
    ~Readout() override;

    void paint (juce::Graphics&) override;

    juce::String caption;
    juce::String value { "--" };
    juce::String unit;
    juce::Colour colour { ktrui::amber };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Readout)
};

} // namespace lm
