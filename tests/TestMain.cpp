#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

// Starts JUCE's message manager so that parameter state, timers, async
// updates and graphics work in a headless test process.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;

    // A bare X server (Xvfb, no window manager) answers some of JUCE's window
    // requests with harmless errors; Xlib's default handler would exit.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    return RUN_ALL_TESTS();
}
