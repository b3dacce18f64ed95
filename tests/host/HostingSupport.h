#pragma once

// Loading the built plug-in through JUCE's own hosting, for tests that compare
// or combine the plug-in formats.

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace hosttest
{

/** The built VST3 bundle, as a host's scan describes it. */
inline juce::PluginDescription describeVst3()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, KTR_PLUGIN_BUNDLE);
    EXPECT_EQ (found.size(), 1) << "bundle: " << KTR_PLUGIN_BUNDLE;
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

inline std::unique_ptr<juce::AudioPluginInstance> loadVst3 (double rate, int block)
{
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription (describeVst3(), rate, block, error);
    EXPECT_NE (instance, nullptr) << error;
    return instance;
}

/** The plug-in's four parameters as hosts name them, in the plug-in's order. */
inline const char* const parameterNames[] { "Input", "Ceiling", "Release", "Colour" };

/** A host's order of parameters is its own (an LV2 host reads them from an
    unordered description), so tests look them up by name. */
inline juce::AudioProcessorParameter* byName (juce::AudioPluginInstance& p, const juce::String& name)
{
    for (auto* prm : p.getParameters())
        if (prm->getName (100) == name)
            return prm;

    ADD_FAILURE() << "no parameter named " << name;
    return nullptr;
}

/** Sets a parameter from a text in its own units, as a host's text entry does. */
inline void setFromText (juce::AudioPluginInstance& p, const juce::String& name, const juce::String& text)
{
    if (auto* prm = byName (p, name))
        prm->setValueNotifyingHost (prm->getValueForText (text));
}

/** Runs one silent block so the host hands pending parameter changes to the plug-in. */
inline void processOneBlock (juce::AudioPluginInstance& p, double rate = 48000.0, int block = 512)
{
    p.prepareToPlay (rate, block);
    juce::AudioBuffer<float> buffer (2, block);
    buffer.clear();
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
}

/** A bus layout a host may ask for, and whether the plug-in should take it. */
struct LayoutCase
{
    const char* label;
    juce::AudioChannelSet input, output;
    bool accepted;
};

inline void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.label; }

inline bool acceptsLayout (juce::AudioPluginInstance& p, const LayoutCase& c)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (c.input);
    layout.outputBuses.add (c.output);
    return p.checkBusesLayoutSupported (layout);
}

} // namespace hosttest
