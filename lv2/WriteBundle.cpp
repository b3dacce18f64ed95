// Writes the Turtle files of the LV2 bundle from the processor's parameters;
// run by the build after the plug-in's library is linked.
// Usage: ktr_lv2_turtle BUNDLE_DIR LIBRARY_FILE_NAME

#include "Processor.h"
#include "Turtle.h"

#include <iostream>
#include <stdexcept>

namespace
{
int writeBundle (const char* bundleDir, const char* libraryFileName)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    lm::Processor processor;

    const lm::lv2::BundleIdentity identity { KTR_LV2_URI, JucePlugin_Name, JucePlugin_Manufacturer,
                                             JucePlugin_ManufacturerWebsite, JucePlugin_VersionString, libraryFileName };

    juce::String error;
    const auto dsp = lm::lv2::dspTtl (identity, processor, error);

    if (error.isNotEmpty())
    {
        std::cerr << "ktr_lv2_turtle: " << error << "\n";
        return 1;
    }

    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (bundleDir));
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
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: ktr_lv2_turtle BUNDLE_DIR LIBRARY_FILE_NAME\n";
        return 2;
    }

    // A statement that serd refuses is a mistake in Turtle.cpp: the build
    // stops on it with serd's reason rather than with an abort.
    try
    {
        return writeBundle (argv[1], argv[2]);
    }
    catch (const std::runtime_error& e)
    {
        std::cerr << "ktr_lv2_turtle: " << e.what() << "\n";
        return 1;
    }
}
