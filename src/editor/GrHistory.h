#pragma once

#include "ui/KtrUi.h"

#include <array>

namespace lm
{

/** The last eight seconds of gain reduction as an amber area hanging from the
    top edge: 0 dB on the top, 12 dB of reduction or more on the bottom. The
    editor's 30 Hz timer pushes one value per tick. The well, grid and
    captions are drawn once and kept; only the curve is drawn on every paint. */
class GrHistory : public juce::Component
{
public:
    static constexpr int length = 240; // 8 s at 30 ticks a second

    GrHistory();
    ~GrHistory() override;

    void paint (juce::Graphics&) override;

    /** Writes the next value and repaints the plot down to the deepest point
        of the curve before or after, unless the ring already holds nothing
        but this value and the picture cannot change. */
    void push (float db);

    /** Where the curve is drawn: the bounds less the well's rim. */
    juce::Rectangle<float> plotArea() const;

    /** The part of the bounds that every paint covers with opaque pixels. */
    juce::RectangleList<int> opaqueArea() const;

    std::array<float, length> values {}; // dB, 0 or below, as read
    int writeIndex = 0;                  // the next slot to write, also the oldest value

private:
    void paintBack (juce::Graphics&) const;
    void paintLabels (juce::Graphics&) const;

    /** How many rows from the top the curve and its stroke can touch. */
    int curveDepthPx() const;
    juce::RectangleList<int> labelAreas() const;

    ktrui::CachedLayer backLayer, labelLayer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GrHistory)
};

} // namespace lm
