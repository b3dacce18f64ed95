#include "FuzzTarget.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ktrfuzz
{

namespace
{
    std::string& currentInput()
    {
        static std::string path;
        return path;
    }
} // namespace

void startJuce()
{
    // Never destroyed: a target runs until the process ends, and JUCE's
    // shutdown at exit would only race the fuzzing engine's own exit.
    immortal<juce::ScopedJuceInitialiser_GUI>();
}

void fail (const char* file, int line, const std::string& what)
{
    std::fprintf (stderr, "\n%s:%d: broken promise: %s\n", file, line, what.c_str());

    if (! currentInput().empty())
        std::fprintf (stderr, "input: %s\n", currentInput().c_str());

    std::fflush (stderr);
    std::abort();
}

void setCurrentInput (const std::string& path) { currentInput() = path; }

namespace
{
    std::vector<void (*)()>& replayEnd()
    {
        static std::vector<void (*)()> stops;
        return stops;
    }
}

void atReplayEnd (void (*stop)()) { replayEnd().push_back (stop); }

void runReplayEnd()
{
    for (auto* stop : replayEnd())
        stop();
}

} // namespace ktrfuzz
