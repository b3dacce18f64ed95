#pragma once

#include "ui/KtrUi.h"

namespace lm
{

/** A red banner with a lit lamp that says the output carries what the limiter
    removed rather than the music, so that nobody bounces a master of the
    difference by accident. It shows itself exactly while the listen parameter
    says "Removed", whichever thread changed it, and hides otherwise. */
class ListenWarning : public juce::Component
{
public:
    explicit ListenWarning (juce::RangedAudioParameter& listen);
    ~ListenWarning() override;

    void paint (juce::Graphics&) override;

    static constexpr const char* text = "LISTENING TO REMOVED SIGNAL";

private:
    juce::ParameterAttachment attachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ListenWarning)
};

} // namespace lm
