#pragma once

// The fixture every host test shares: the built bundle loaded through JUCE's
// VST3 hosting, as a DAW would load it, and the ways into its saved state.

#include "HostingSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

/** Loads the built bundle once through JUCE's VST3 hosting. */
class HostedPlugin : public testing::Test
{
protected:
    static juce::PluginDescription describe() { return hosttest::describeVst3(); }

    static std::unique_ptr<juce::AudioPluginInstance> instantiate (double rate = 48000.0, int block = 512)
    {
        return hosttest::loadVst3 (rate, block);
    }

    static juce::AudioProcessorParameter* byName (juce::AudioPluginInstance& p, const juce::String& name)
    {
        for (auto* prm : p.getParameters())
            if (prm->getName (100) == name)
                return prm;
        return nullptr;
    }

    static void processOneBlock (juce::AudioPluginInstance& p) { hosttest::processOneBlock (p); }

    /** The plug-in's own block inside the host's saved state. */
    static juce::MemoryBlock componentState (const juce::MemoryBlock& hostState)
    {
        juce::MemoryBlock component;
        auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());

        if (xml != nullptr)
            if (auto* child = xml->getChildByName ("IComponent"))
                component.fromBase64Encoding (child->getAllSubText());

        return component;
    }

    /** The host's saved state with the plug-in's own block replaced by component,
        byte for byte; an empty block when hostState is not a host state. */
    static juce::MemoryBlock withComponentState (const juce::MemoryBlock& hostState, const juce::MemoryBlock& component)
    {
        juce::MemoryBlock edited;
        auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());

        if (xml != nullptr)
        {
            if (auto* child = xml->getChildByName ("IComponent"))
            {
                child->deleteAllTextElements();
                child->addTextElement (component.toBase64Encoding());
                juce::AudioProcessor::copyXmlToBinary (*xml, edited);
            }
        }

        return edited;
    }

    static char* findBytes (juce::MemoryBlock& block, const juce::String& text)
    {
        auto* begin = static_cast<char*> (block.getData());
        auto* end = begin + block.getSize();
        const auto* needle = text.toRawUTF8();
        auto* found = std::search (begin, end, needle, needle + std::strlen (needle));
        return found == end ? nullptr : found;
    }

    static bool containsBytes (juce::MemoryBlock block, const juce::String& text)
    {
        return findBytes (block, text) != nullptr;
    }
};
