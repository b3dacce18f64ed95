#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// Starts JUCE's message manager so that parameter state, timers, async
// updates and graphics work in a headless test process.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
