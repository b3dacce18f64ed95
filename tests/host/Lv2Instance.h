#pragma once

#include "UridTable.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ktrtest
{

/** One LV2 plug-in instance as a minimal host runs it, for the tests' host
    and the benches' alike: URIDs mapped, the block length offered as an
    option (or no features at all, as lv2apply gives), and every port
    connected: audio to buffers of the block's length, control ports to
    `controls` at their defaults (inputs) or as the plug-in writes them
    (outputs), an atom input to an empty event sequence and an atom output
    to room for its messages. Not to be copied or moved once made: the
    plug-in holds pointers into it. */
class Lv2Instance
{
public:
    Lv2Instance (LilvWorld* lilvWorld, const LilvPlugin* lilvPlugin, double rate, int maxBlockIn, bool withFeatures = true)
        : world (lilvWorld), plugin (lilvPlugin), maxBlock (std::max (1, maxBlockIn))
    {
        if (plugin == nullptr)
            return;

        options[0] = { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__maxBlockLength), sizeof (maxBlock), urids.map (LV2_ATOM__Int), &maxBlock };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
        instance = lilv_plugin_instantiate (plugin, rate, withFeatures ? features : nullptr);

        if (instance != nullptr)
            connectPorts();
    }

    ~Lv2Instance()
    {
        if (instance != nullptr)
            lilv_instance_free (instance);
    }

    Lv2Instance (const Lv2Instance&) = delete;
    Lv2Instance& operator= (const Lv2Instance&) = delete;

    bool loaded() const { return instance != nullptr; }

    /** The port's index, or -1 where the plug-in has no port of that symbol. */
    int portIndex (const char* symbol) const
    {
        auto* node = lilv_new_string (world, symbol);
        const auto* port = lilv_plugin_get_port_by_symbol (plugin, node);
        lilv_node_free (node);
        return port == nullptr ? -1 : (int) lilv_port_get_index (plugin, port);
    }

    /** Copies `n` samples of each channel in, runs, copies them out: the
        host's block, in place. */
    void run (float* const* channels, int numChannels, int n)
    {
        for (size_t ch = 0; ch < inputs.size() && (int) ch < numChannels; ++ch)
            std::copy_n (channels[ch], n, inputs[ch].data());

        // An event input starts empty each block; an output sequence is
        // handed over as a chunk the size of its room.
        for (auto& e : events)
        {
            auto* atom = reinterpret_cast<LV2_Atom*> (e.words.data());
            atom->size = e.isInput ? (uint32_t) sizeof (LV2_Atom_Sequence_Body) : (uint32_t) (eventBytes - sizeof (LV2_Atom));
            atom->type = urids.map (e.isInput ? LV2_ATOM__Sequence : LV2_ATOM__Chunk);

            if (e.isInput)
                reinterpret_cast<LV2_Atom_Sequence*> (atom)->body = { 0, 0 };
        }

        lilv_instance_run (instance, (uint32_t) n);

        for (size_t ch = 0; ch < outputs.size() && (int) ch < numChannels; ++ch)
            std::copy_n (outputs[ch].data(), n, channels[ch]);
    }

    LilvWorld* world;
    const LilvPlugin* plugin;
    LilvInstance* instance = nullptr;
    int32_t maxBlock;
    UridTable urids;
    std::vector<std::vector<float>> inputs, outputs; // audio, in port order
    std::vector<float> controls;                     // by port index; 0 for ports that are not control ports
    LV2_Options_Option options[2] {};
    LV2_Feature optionsFeature { LV2_OPTIONS__options, options };
    const LV2_Feature* features[4] { &urids.mapFeature, &urids.unmapFeature, &optionsFeature, nullptr };

private:
    static constexpr size_t eventBytes = 8192;

    struct EventBuffer
    {
        bool isInput;
        std::vector<uint64_t> words; // 64-bit words: atoms are 8-byte aligned
    };

    bool portIs (const LilvPort* port, const char* classUri) const
    {
        auto* node = lilv_new_uri (world, classUri);
        const bool is = lilv_port_is_a (plugin, port, node);
        lilv_node_free (node);
        return is;
    }

    void connectPorts()
    {
        const auto n = lilv_plugin_get_num_ports (plugin);
        controls.assign (n, 0.0f);
        std::vector<float> defaults (n, 0.0f);
        lilv_plugin_get_port_ranges_float (plugin, nullptr, nullptr, defaults.data());
        events.reserve (n);

        for (uint32_t i = 0; i < n; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, i);
            const auto isInput = portIs (port, LV2_CORE__InputPort);

            if (portIs (port, LV2_CORE__AudioPort))
            {
                auto& buffers = isInput ? inputs : outputs;
                buffers.emplace_back ((size_t) maxBlock, 0.0f);
                lilv_instance_connect_port (instance, i, buffers.back().data());
            }
            else if (portIs (port, LV2_CORE__ControlPort))
            {
                controls[i] = isInput && ! std::isnan (defaults[i]) ? defaults[i] : 0.0f;
                lilv_instance_connect_port (instance, i, &controls[i]);
            }
            else if (portIs (port, LV2_ATOM__AtomPort))
            {
                events.push_back ({ isInput, std::vector<uint64_t> (eventBytes / sizeof (uint64_t), 0) });
                lilv_instance_connect_port (instance, i, events.back().words.data());
            }
        }
    }

    std::vector<EventBuffer> events;
};

} // namespace ktrtest
