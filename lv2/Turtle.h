#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace lm::lv2
{

/** What the bundle says about the plug-in besides its ports. */
struct BundleIdentity
{
    juce::String uri;
    juce::String name;
    juce::String maker;
    juce::String makerHomepage;
    juce::String version;
    juce::String binaryFile; // the shared library's file name inside the bundle
};

/** A parameter's LV2 unit, as a Turtle object; keyed by parameter ID. */
struct PortUnit
{
    const char* parameterId;
    const char* unit;
};

/** The units of the processor's float parameters. A float parameter missing
    here stops the bundle from being written: a host shows a bare number for a
    port without one, so every new one is given its unit on purpose. */
const std::vector<PortUnit>& portUnits();

/** The bundle's Turtle files, written from the processor's parameters so that
    the ports always match them. Each returns the whole file; a parameter that
    cannot be a control port is reported through `error`. */
juce::String manifestTtl (const BundleIdentity&, juce::AudioProcessor&);
juce::String dspTtl (const BundleIdentity&, juce::AudioProcessor&, juce::String& error);
juce::String uiTtl (const BundleIdentity&);

} // namespace lm::lv2
