// The LV2 plug-in. JUCE 7.0.5's LV2 wrapper publishes parameters only as
// patch:Set properties on an atom port and needs urid:map, options and
// bounded block lengths; hosts built on control ports (and lv2apply, which
// gives no features at all) cannot drive it. This wrapper declares one
// control port per parameter instead and needs nothing from the host.

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "Features.h"
#include "Lv2Plugin.h"
#include "PortLayout.h"

#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lm::lv2
{

namespace
{
    /** The host's largest block, when it tells it through the options feature. */
    int maxBlockFromOptions (const LV2_URID_Map* map, const LV2_Options_Option* options, int fallback)
    {
        if (map == nullptr || options == nullptr)
            return fallback;

        const auto key = map->map (map->handle, LV2_BUF_SIZE__maxBlockLength);
        const auto intType = map->map (map->handle, LV2_ATOM__Int);
        const auto longType = map->map (map->handle, LV2_ATOM__Long);

        for (auto* o = options; o->key != 0 || o->value != nullptr; ++o)
        {
            if (o->key != key || o->value == nullptr)
                continue;

            if (o->type == intType && o->size == sizeof (int32_t))
                return juce::jmax (1, (int) *static_cast<const int32_t*> (o->value));

            if (o->type == longType && o->size == sizeof (int64_t))
                return (int) juce::jlimit<int64_t> (1, 1 << 20, *static_cast<const int64_t*> (o->value));
        }

        return fallback;
    }

    std::unique_ptr<Processor> makeProcessor()
    {
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_LV2;
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_LV2);
        auto processor = std::make_unique<Processor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        return processor;
    }

    /** The block from the text that the library's MemoryBlock::toBase64Encoding
        writes: the block's size in decimal, a dot, then one character for
        every 6 bits. The library's decoder trusts that text: it reads past
        the end of a string cut inside a UTF-8 character, and allocates (and
        clears) whatever size the text states. So the text must be plain
        ASCII, and its characters must be able to fill the size it states. */
    bool decodeStateText (const char* data, size_t size, juce::MemoryBlock& block)
    {
        const auto* end = data + strnlen (data, size);
        const auto* dot = std::find (data, end, '.');
        constexpr long maxDigits = 10;

        if (dot == data || dot == end || dot - data > maxDigits
            || ! std::all_of (data, dot, [] (char c) { return c >= '0' && c <= '9'; })
            || ! std::all_of (dot + 1, end, [] (char c) { return (unsigned char) c < 0x80; }))
            return false;

        const auto statedBytes = std::strtoll (data, nullptr, 10);
        const auto encodedBits = (long long) (end - dot - 1) * 6;

        if (statedBytes * 8 > encodedBits)
            return false;

        return block.fromBase64Encoding (juce::String (data, (size_t) (end - data)));
    }

    const juce::String stateKeyUri = juce::String (KTR_LV2_URI) + ":StateString";

    // Marks a state saved since the settings became control ports: the
    // host's saved port values then hold them too.
    const juce::String portsKeyUri = juce::String (KTR_LV2_URI) + ":settingsOnPorts";
} // namespace

Instance::Instance (double rate, const LV2_Feature* const* features) :
    processor (makeProcessor()),
    sampleRate (rate)
{
    const auto* map = static_cast<const LV2_URID_Map*> (featureData (features, LV2_URID__map));
    const auto* options = static_cast<const LV2_Options_Option*> (featureData (features, LV2_OPTIONS__options));
    maxBlock = maxBlockFromOptions (map, options, defaultMaxBlock);

    if (map != nullptr)
    {
        stateKey = map->map (map->handle, stateKeyUri.toRawUTF8());
        portsKey = map->map (map->handle, portsKeyUri.toRawUTF8());
        stringType = map->map (map->handle, LV2_ATOM__String);
        boolType = map->map (map->handle, LV2_ATOM__Bool);
    }

    processor->enableAllBuses();
    processor->setRateAndBufferSizeDetails (sampleRate, maxBlock);
    processor->prepareToPlay (sampleRate, maxBlock);
    scratch.setSize ((int) ports::numChannels, maxBlock);
}

Instance::~Instance()
{
    // Released after the settings and the processor, declared after it, are destroyed.
    destructionLock.emplace();
}

void Instance::connect (uint32_t port, void* data) noexcept
{
    if (port >= ports::firstSetting)
    {
        if (const auto index = (size_t) (port - ports::firstSetting); index < settings.size())
            settings.connect (index, static_cast<const float*> (data));
    }
    else if (port >= ports::firstAudioInput && port < ports::firstAudioInput + ports::numChannels)
        inputs[port - ports::firstAudioInput] = static_cast<const float*> (data);
    else if (port >= ports::firstAudioOutput && port < ports::firstAudioOutput + ports::numChannels)
        outputs[port - ports::firstAudioOutput] = static_cast<float*> (data);
    else if (port == ports::latency)
        latency = static_cast<float*> (data);
    else if (port == ports::enabled)
        enabled = static_cast<const float*> (data);
    // The processor runs the same in real time and free-wheeling, so that port is not read.
}

void Instance::activate()
{
    // LV2 asks for a clean start on every activation, with the values the
    // host has set on the ports: a lookahead set before the first block is
    // the one the path starts with, not a change to fade into.
    settings.readPorts();
    processor->prepareToPlay (sampleRate, maxBlock);
}

void Instance::run (uint32_t numSamples) noexcept
{
    settings.readPorts();

    // The path's own latency: after a new lookahead it changes once the
    // change has faded through, with the audio.
    if (latency != nullptr)
        *latency = (float) processor->pathLatency.load();

    for (size_t ch = 0; ch < ports::numChannels; ++ch)
        if (inputs[ch] == nullptr || outputs[ch] == nullptr)
            return;

    const auto bypassed = enabled != nullptr && *enabled < 0.5f;
    const auto total = (int) numSamples;

    for (int start = 0; start < total; start += maxBlock)
    {
        const auto n = juce::jmin (maxBlock, total - start);
        juce::AudioBuffer<float> block (scratch.getArrayOfWritePointers(), (int) ports::numChannels, n);

        for (size_t ch = 0; ch < ports::numChannels; ++ch)
            std::copy_n (inputs[ch] + start, n, block.getWritePointer ((int) ch));

        if (bypassed)
            processor->processBlockBypassed (block, noMidi);
        else
            processor->processBlock (block, noMidi);

        for (size_t ch = 0; ch < ports::numChannels; ++ch)
            std::copy_n (block.getReadPointer ((int) ch), n, outputs[ch] + start);
    }
}

//==============================================================================
// The processor's block, in JUCE's base-64 text under the key that JUCE's own
// LV2 wrapper used, so that sessions saved by earlier builds restore.
LV2_State_Status Instance::save (LV2_State_Store_Function store, LV2_State_Handle handle)
{
    if (stateKey == 0)
        return LV2_STATE_ERR_NO_FEATURE;

    // The host saves on a thread of its own; the parameter state's timer
    // writes the same tree on the message thread.
    const juce::MessageManagerLock lock;
    settings.takeUnreadPortValues();
    settings.updateParameters();

    juce::MemoryBlock block;
    processor->getStateInformation (block);
    const auto text = block.toBase64Encoding();
    const int32_t settingsOnPorts = 1;
    constexpr auto flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;

    if (const auto status = store (handle, portsKey, &settingsOnPorts, sizeof (settingsOnPorts), boolType, flags);
        status != LV2_STATE_SUCCESS)
        return status;

    return store (handle, stateKey, text.toRawUTF8(), text.getNumBytesAsUTF8() + 1, stringType, flags);
}

LV2_State_Status Instance::restore (LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle)
{
    if (stateKey == 0)
        return LV2_STATE_ERR_NO_FEATURE;

    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const auto* data = static_cast<const char*> (retrieve (handle, stateKey, &size, &type, &flags));

    // A preset made of port values alone carries no block; the host sets the ports.
    if (data == nullptr)
        return LV2_STATE_SUCCESS;

    if (type != stringType)
        return LV2_STATE_ERR_BAD_TYPE;

    juce::MemoryBlock block;

    if (! decodeStateText (data, size, block))
        return LV2_STATE_ERR_UNKNOWN;

    // The host restores on a thread of its own; the parameter state's timer
    // reads the same tree on the message thread.
    const juce::MessageManagerLock lock;

    // A session saved before the settings were ports holds no values of the
    // host's for them: the block's settings stand until the host moves a port.
    size_t markerSize = 0;
    settings.holdNextRestore (retrieve (handle, portsKey, &markerSize, &type, &flags) == nullptr);

    // A block that the processor refuses leaves the settings as they were.
    processor->setStateInformation (block.getData(), (int) block.getSize());
    settings.holdNextRestore (false);
    return LV2_STATE_SUCCESS;
}

} // namespace lm::lv2

//==============================================================================
namespace
{
using lm::lv2::Instance;

Instance& instance (LV2_Handle handle) { return *static_cast<Instance*> (handle); }

const LV2_State_Interface stateInterface {
    [] (LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t, const LV2_Feature* const*)
    { return instance (h).save (store, handle); },
    [] (LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t, const LV2_Feature* const*)
    { return instance (h).restore (retrieve, handle); }
};

const LV2_Descriptor descriptor {
    KTR_LV2_URI,
    [] (const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) -> LV2_Handle
    { return new Instance (rate, features); },
    [] (LV2_Handle h, uint32_t port, void* data) { instance (h).connect (port, data); },
    [] (LV2_Handle h) { instance (h).activate(); },
    [] (LV2_Handle h, uint32_t numSamples) { instance (h).run (numSamples); },
    [] (LV2_Handle) {},
    [] (LV2_Handle h) { delete &instance (h); },
    [] (const char* uri) -> const void*
    { return std::strcmp (uri, LV2_STATE__interface) == 0 ? &stateInterface : nullptr; }
};
} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
