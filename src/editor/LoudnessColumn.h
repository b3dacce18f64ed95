#pragma once

#include "editor/Readout.h"

namespace lm
{

/** The loudness column: under the section's caption (painted with the
    plate), the five readouts one above the other and RESET at the bottom.
    The editor sets their values and colours on its timer; the column only
    holds and lays them out. Clicks go through to its children only. */
class LoudnessColumn : public juce::Component
{
public:
    LoudnessColumn();
    ~LoudnessColumn() override;

    void resized() override;

    /** What the readouts paint fully, in the column's coordinates, so that
        the plate under them need not be painted. */
    juce::RectangleList<int> opaqueArea() const;

    Readout momentaryReadout;
    Readout shortTermReadout;
    Readout integratedReadout;
    Readout rangeReadout;
    Readout truePeakReadout;
    juce::TextButton resetButton { "RESET" };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessColumn)
};

} // namespace lm
