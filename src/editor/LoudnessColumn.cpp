/*
 * Stacks five readouts above a reset button and reports which of the column's pixels the readouts
 * cover.
 */
#include "editor/LoudnessColumn.h"

namespace lm
{

namespace
{
    constexpr int loudnessCaptionPx = 18;
    constexpr int readoutHeightPx = 48;
    constexpr int readoutGapPx = 4;
} // namespace

LoudnessColumn::LoudnessColumn()
{
    setInterceptsMouseClicks (false, true);

    for (auto* child : std::initializer_list<juce::Component*> { &momentaryReadout, &shortTermReadout, &integratedReadout,
                                                                 &rangeReadout, &truePeakReadout, &resetButton })
        addAndMakeVisible (child);
}

LoudnessColumn::~LoudnessColumn() = default;

void LoudnessColumn::resized()
{
    auto loudness = getLocalBounds().reduced (14, 10);
    loudness.removeFromTop (loudnessCaptionPx);
    // The button's strip comes off before the readouts are placed, so in a short column the lower
    // readouts shrink, down to zero height. All fit from 320 px: 20 margins, 18 caption, 26
    // button, 240 readouts and 16 gaps.
    resetButton.setBounds (loudness.removeFromBottom (26).withSizeKeepingCentre (110, 26));

    for (auto* readout : { &momentaryReadout, &shortTermReadout, &integratedReadout, &rangeReadout, &truePeakReadout })
    {
        readout->setBounds (loudness.removeFromTop (readoutHeightPx));
        loudness.removeFromTop (readoutGapPx);
    }
}

juce::RectangleList<int> LoudnessColumn::opaqueArea() const
{
    juce::RectangleList<int> area;

    // Each readout answers in its own coordinates, so its position is added. Captions, gaps and
    // the button stay out of the list.
    for (auto* readout : { &momentaryReadout, &shortTermReadout, &integratedReadout, &rangeReadout, &truePeakReadout })
        for (const auto r : readout->opaqueArea())
            area.add (r + readout->getPosition());

    return area;
}

} // namespace lm
