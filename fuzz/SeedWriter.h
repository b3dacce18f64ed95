#pragma once

#include <juce_core/juce_core.h>

namespace ktrfuzz
{

/** Writes each target's seed corpus to root/<target>/: short, valid files of
    every container in several channel counts and sample formats, and states
    saved by the processor and by the LV2 plug-in's host side. The seeds are
    kept in the repository; this only says how they were made. */
bool writeSeeds (const juce::File& root);

} // namespace ktrfuzz
