// Fills ktr-render's manual page and bash completion in from the option table,
// at build time, so that neither holds a copy of the options:
//
//   ktr-render-docs manual TEMPLATE OUT       <<OPTIONS>>
//   ktr-render-docs completion TEMPLATE OUT   @OPTION_WORDS@, @VALUE_CASES@

#include "OptionTable.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace
{
bool fill (const juce::File& from, const juce::File& to, const std::vector<std::pair<const char*, std::string>>& values)
{
    auto text = from.loadFileAsString();

    for (const auto& [placeholder, value] : values)
    {
        if (! text.contains (placeholder))
        {
            std::fprintf (stderr, "ktr-render-docs: %s has no %s\n", from.getFullPathName().toRawUTF8(), placeholder);
            return false;
        }

        text = text.replace (placeholder, juce::String (value));
    }

    return to.replaceWithText (text, false, false, "\n");
}
} // namespace

int main (int argc, char** argv)
{
    // The table reads the plug-in's parameters, which need JUCE running.
    juce::ScopedJuceInitialiser_GUI juceRunning;
    using namespace ktrrender;

    if (argc != 4)
    {
        std::fprintf (stderr, "usage: ktr-render-docs manual|completion TEMPLATE OUT\n");
        return 2;
    }

    const std::string kind = argv[1];
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto from = cwd.getChildFile (argv[2]), to = cwd.getChildFile (argv[3]);

    if (kind == "manual")
        return fill (from, to, { { "<<OPTIONS>>\n", manualOptions() } }) ? 0 : 1;

    if (kind == "completion")
        return fill (from, to, { { "@OPTION_WORDS@", completionOptionWords() }, { "@VALUE_CASES@", completionValueCases() } }) ? 0 : 1;

    std::fprintf (stderr, "ktr-render-docs: no such text '%s'\n", argv[1]);
    return 2;
}
