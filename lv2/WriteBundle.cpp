// Writes the Turtle files of the LV2 bundle from the processor's parameters;
// run by the build after the plug-in's library is linked.
// Usage: ktr_lv2_turtle BUNDLE_DIR LIBRARY_FILE_NAME

#include "Processor.h"
#include "Turtle.h"

#include <iostream>

int main (int argc, char** argv)
{
    // Exit codes tell the build what happened: 2 for a wrong call, 1 for a failure while
    // generating or writing, 0 when all three files are written.
    if (argc != 3)
    {
        std::cerr << "usage: ktr_lv2_turtle BUNDLE_DIR LIBRARY_FILE_NAME\n";
        return 2;
    }

    // JUCE has to be initialised before the processor is constructed and must outlive it, so this
    // line stays first.
    const juce::ScopedJuceInitialiser_GUI juce;
    lm::Processor processor;

    const lm::lv2::BundleIdentity identity { KTR_LV2_URI, JucePlugin_Name, JucePlugin_Manufacturer,
                                             JucePlugin_ManufacturerWebsite, JucePlugin_VersionString, argv[2] };

    juce::String error;
    const auto dsp = lm::lv2::dspTtl (identity, processor, error);

    // Checked before the write loop, so a failure here leaves the bundle directory as it was.
    if (error.isNotEmpty())
    {
        std::cerr << "ktr_lv2_turtle: " << error << "\n";
        return 1;
    }

    // A relative BUNDLE_DIR is taken from the working directory; an absolute one is used as it
    // stands.
    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const std::pair<const char*, juce::String> files[] {
        { "manifest.ttl", lm::lv2::manifestTtl (identity, processor) },
        { "dsp.ttl", dsp },
        { "ui.ttl", lm::lv2::uiTtl (identity) },
    };

    for (const auto& [name, text] : files)
    {
        if (! bundle.getChildFile (name).replaceWithText (text, false, false, "\n"))
        {
            std::cerr << "ktr_lv2_turtle: cannot write " << bundle.getChildFile (name).getFullPathName() << "\n";
            return 1;
        }
    }

    return 0;
}
