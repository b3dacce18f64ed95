#pragma once

// The built LV2 bundle as lilv reads it, and a bare lilv host that does what
// every LV2 host must and no more: map URIs, connect every port and run. Its
// control ports hold the values the tests give them; it saves and restores
// state through lilv, as lilv-based hosts save sessions.

#include "HostingSupport.h"
#include "Lv2Instance.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace lv2test
{
inline const char* const pluginUri = KTR_LV2_URI;

/** The plug-in's latency at the rates the tests run: the 2 ms lookahead, two
    oversamplers of 61 samples each, and the part of the guard band's delay
    (82, 35 and 35 samples) that the detector's wait does not absorb. */
inline int expectedLatency (double rate)
{
    constexpr int oversamplerLatency = 61;
    const int guardBeyondWait = rate == 44100.0 ? 74 : 29;
    return (int) std::ceil (0.002 * rate) + 2 * oversamplerLatency + guardBeyondWait;
}

/** Stereo test material: a sweep under noise bursts, louder than the ceiling
    and different on each side, so every stage of the plug-in has work. */
inline juce::AudioBuffer<float> material (double rate, double seconds)
{
    const auto n = (int) (rate * seconds);
    juce::AudioBuffer<float> audio (2, n);
    juce::Random random (1234);
    double phase = 0.0;

    for (int i = 0; i < n; ++i)
    {
        const auto t = i / rate;
        phase += juce::MathConstants<double>::twoPi * (60.0 + 4000.0 * t / seconds) / rate;
        const auto burst = std::fmod (t, 0.25) < 0.08 ? 0.9f : 0.1f;

        for (int ch = 0; ch < 2; ++ch)
            audio.setSample (ch, i, (float) (0.6 * std::sin (phase + ch)) + burst * (random.nextFloat() * 2.0f - 1.0f));
    }

    return audio;
}

/** Processes the audio in place in blocks of at most `block` samples. */
inline void render (juce::AudioPluginInstance& p, juce::AudioBuffer<float>& audio, int block)
{
    juce::AudioBuffer<float> chunk (2, block);
    juce::MidiBuffer midi;

    for (int start = 0; start < audio.getNumSamples(); start += block)
    {
        const auto n = juce::jmin (block, audio.getNumSamples() - start);
        chunk.setSize (2, n, false, false, true);

        for (int ch = 0; ch < 2; ++ch)
            chunk.copyFrom (ch, 0, audio, ch, start, n);

        p.processBlock (chunk, midi);

        for (int ch = 0; ch < 2; ++ch)
            audio.copyFrom (ch, start, chunk, ch, 0, n);
    }
}

/** Where two renders part: -1 when bit-identical, else the first differing
    sample with both values, so a failure reads without a debugger. */
struct Difference
{
    int sample = -1, channel = -1;
    float a = 0.0f, b = 0.0f;
};

inline Difference firstDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int i = 0; i < juce::jmin (a.getNumSamples(), b.getNumSamples()); ++i)
        for (int ch = 0; ch < juce::jmin (a.getNumChannels(), b.getNumChannels()); ++ch)
            if (std::memcmp (a.getReadPointer (ch, i), b.getReadPointer (ch, i), sizeof (float)) != 0)
                return { i, ch, a.getSample (ch, i), b.getSample (ch, i) };

    return {};
}

inline std::ostream& operator<< (std::ostream& os, const Difference& d)
{
    return d.sample < 0 ? os << "identical"
                        : os << "first difference at sample " << d.sample << ", channel " << d.channel << ": " << d.a << " vs " << d.b;
}

//==============================================================================
/** The bundle as lilv reads it: only the build tree's copy, nothing installed. */
struct Lv2Bundle
{
    Lv2Bundle()
    {
        auto* bundle = lilv_new_file_uri (world, nullptr, (juce::String (KTR_LV2_BUNDLE) + "/").toRawUTF8());
        lilv_world_load_bundle (world, bundle);
        lilv_node_free (bundle);

        auto* uri = lilv_new_uri (world, pluginUri);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);

        // lilv reads a plug-in's description lazily; queries below need it now.
        if (plugin != nullptr)
            lilv_world_load_resource (world, uri);

        lilv_node_free (uri);
    }

    ~Lv2Bundle() { lilv_world_free (world); }

    /** The text of the first object of (subject, predicate), or of a chain of predicates. */
    juce::String text (const LilvNode* subject, const std::vector<const char*>& predicates) const
    {
        LilvNode* node = lilv_node_duplicate (subject);

        for (const auto* predicate : predicates)
        {
            auto* p = lilv_new_uri (world, predicate);
            auto* next = node == nullptr ? nullptr : lilv_world_get (world, node, p, nullptr);
            lilv_node_free (p);
            lilv_node_free (node);
            node = next;
        }

        const juce::String result (node == nullptr ? "" : lilv_node_as_string (node));
        lilv_node_free (node);
        return result;
    }

    juce::String text (const juce::String& subject, const std::vector<const char*>& predicates) const
    {
        auto* node = lilv_new_uri (world, subject.toRawUTF8());
        const auto result = text (node, predicates);
        lilv_node_free (node);
        return result;
    }

    const LilvPort* port (const char* symbol) const
    {
        auto* node = lilv_new_string (world, symbol);
        const auto* found = lilv_plugin_get_port_by_symbol (plugin, node);
        lilv_node_free (node);
        return found;
    }

    bool portIs (const LilvPort* port, const char* classOrProperty) const
    {
        auto* node = lilv_new_uri (world, classOrProperty);
        const auto result = lilv_port_is_a (plugin, port, node) || lilv_port_has_property (plugin, port, node);
        lilv_node_free (node);
        return result;
    }

    /** The control input ports that carry the plug-in's settings: all but the host's designated controls. */
    std::vector<const LilvPort*> settingPorts() const
    {
        std::vector<const LilvPort*> result;
        auto* designation = lilv_new_uri (world, LV2_CORE__designation);

        for (uint32_t i = 0; i < lilv_plugin_get_num_ports (plugin); ++i)
        {
            const auto* p = lilv_plugin_get_port_by_index (plugin, i);
            auto* designated = lilv_port_get (plugin, p, designation);

            if (portIs (p, LV2_CORE__ControlPort) && portIs (p, LV2_CORE__InputPort) && designated == nullptr)
                result.push_back (p);

            lilv_node_free (designated);
        }

        lilv_node_free (designation);
        return result;
    }

    juce::String symbol (const LilvPort* p) const { return lilv_node_as_string (lilv_port_get_symbol (plugin, p)); }

    juce::String name (const LilvPort* p) const
    {
        auto* node = lilv_port_get_name (plugin, p);
        const juce::String result (node == nullptr ? "" : lilv_node_as_string (node));
        lilv_node_free (node);
        return result;
    }

    struct Range
    {
        float defaultValue, minimum, maximum; // NaN where the port gives none
    };

    Range range (const LilvPort* p) const
    {
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range (plugin, p, &def, &min, &max);
        const auto value = [] (LilvNode* n) { return n == nullptr ? std::nanf ("") : lilv_node_as_float (n); };
        const Range result { value (def), value (min), value (max) };
        lilv_node_free (def);
        lilv_node_free (min);
        lilv_node_free (max);
        return result;
    }

    /** The port's scale points, label by value. */
    std::map<float, juce::String> scalePoints (const LilvPort* p) const
    {
        std::map<float, juce::String> result;
        auto* points = lilv_port_get_scale_points (plugin, p);

        LILV_FOREACH (scale_points, i, points)
        {
            const auto* point = lilv_scale_points_get (points, i);
            result[lilv_node_as_float (lilv_scale_point_get_value (point))] = lilv_node_as_string (lilv_scale_point_get_label (point));
        }

        lilv_scale_points_free (points);
        return result;
    }

    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;

    JUCE_DECLARE_NON_COPYABLE (Lv2Bundle)
};

//==============================================================================
class BareLv2Host
{
public:
    /** maxBlock 0 gives the plug-in no features at all, as lv2apply does. */
    BareLv2Host (double rate, int maxBlockIn) : core (bundle.world, bundle.plugin, rate, maxBlockIn, maxBlockIn > 0), maxBlock (core.maxBlock)
    {
        if (instance == nullptr)
            return;

        // Our plug-in has audio and control ports only.
        for (uint32_t i = 0; i < lilv_plugin_get_num_ports (plugin); ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, i);
            if (! bundle.portIs (port, LV2_CORE__AudioPort) && ! bundle.portIs (port, LV2_CORE__ControlPort))
                ADD_FAILURE() << "port " << i << " is neither audio nor control";
        }
    }

    bool loaded() const { return instance != nullptr; }

    /** The value of a control port, as the host holds it. */
    float& control (const char* symbol)
    {
        const auto* port = bundle.port (symbol);
        EXPECT_NE (port, nullptr) << symbol;
        static float none = 0.0f;
        return port == nullptr ? none : controls[lilv_port_get_index (plugin, port)];
    }

    /** Runs the audio through in blocks of maxBlock, in place, activated
        once, with the control values as they are. */
    void render (juce::AudioBuffer<float>& audio)
    {
        lilv_instance_activate (instance);

        for (int start = 0; start < audio.getNumSamples(); start += maxBlock)
            run (audio, start, juce::jmin (maxBlock, audio.getNumSamples() - start));

        lilv_instance_deactivate (instance);
    }

    /** One block of audio at start, in place. */
    void run (juce::AudioBuffer<float>& audio, int start, int n)
    {
        std::vector<float*> channels;
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            channels.push_back (audio.getWritePointer (ch, start));

        core.run (channels.data(), (int) channels.size(), n);

        if (latencyPort >= 0)
            latency = controls[(size_t) latencyPort];
    }

    /** The instance's state as lilv-based hosts save it in a session, in Turtle. */
    std::string saveState()
    {
        auto* state = lilv_state_new_from_instance (plugin, instance, &urids.mapData, nullptr, nullptr, nullptr, nullptr,
                                                    getValue, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
        auto* text = lilv_state_to_string (world, &urids.mapData, &urids.unmapData, state, "urn:ktr:test-state", nullptr);
        std::string result (text == nullptr ? "" : text);
        lilv_free (text);
        lilv_state_free (state);
        return result;
    }

    /** Restores a saved state as lilv-based hosts restore sessions: the
        plug-in's own state first, then the saved port values. */
    bool restoreState (const std::string& turtle)
    {
        portValuesRestored.clear();
        auto* state = lilv_state_new_from_string (world, &urids.mapData, turtle.c_str());

        if (state == nullptr)
            return false;

        lilv_state_restore (state, instance, setValue, this, 0, features);
        lilv_state_free (state);
        return true;
    }

    /** Restores the state that a session file holds under `subject`, as
        hosts open a saved session: false when lilv finds no state there.
        (Given the state's subject, lilv reads only what that subject says;
        lilv_state_new_from_string looks for any preset in the text and reads
        past the end of its model when a damaged text holds none.) */
    bool restoreStateFile (const juce::File& file, const char* subject)
    {
        portValuesRestored.clear();
        auto* node = lilv_new_uri (world, subject);
        auto* state = lilv_state_new_from_file (world, &urids.mapData, node, file.getFullPathName().toRawUTF8());
        lilv_node_free (node);

        if (state == nullptr)
            return false;

        lilv_state_restore (state, instance, setValue, this, 0, features);
        lilv_state_free (state);
        return true;
    }

    /** Applies one of the bundle's presets as lilv-based hosts do; false when there is no such preset. */
    bool restorePreset (const char* uri)
    {
        auto* node = lilv_new_uri (world, uri);
        lilv_world_load_resource (world, node);
        auto* state = lilv_state_new_from_world (world, &urids.mapData, node);
        lilv_node_free (node);

        if (state == nullptr)
            return false;

        lilv_state_restore (state, instance, setValue, this, 0, features);
        lilv_state_free (state);
        return true;
    }

    LilvInstance* lilvInstance() const { return instance; }

    /** The plug-in's own saved properties, as its state interface hands them
        to a host, by key URI (without lilv's serialisation in between). */
    struct Property
    {
        std::string type;
        std::vector<char> value;
    };

    std::map<std::string, Property> savePluginProperties()
    {
        std::map<std::string, Property> properties;
        const auto* iface = static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance, LV2_STATE__interface));

        if (iface == nullptr || iface->save == nullptr)
            return properties;

        static constexpr auto nameOf = [] (const BareLv2Host& host, LV2_URID urid)
        {
            const auto* uri = host.urids.unmap (urid);
            return std::string (uri == nullptr ? "" : uri);
        };

        struct Sink
        {
            BareLv2Host& host;
            std::map<std::string, Property>& properties;
        } sink { *this, properties };

        const auto store = [] (LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t) -> LV2_State_Status
        {
            auto& s = *static_cast<Sink*> (handle);
            const auto* bytes = static_cast<const char*> (value);
            s.properties[nameOf (s.host, key)] = { nameOf (s.host, type), std::vector<char> (bytes, bytes + size) };
            return LV2_STATE_SUCCESS;
        };

        iface->save (lilv_instance_get_handle (instance), store, &sink, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
        return properties;
    }

    /** The port values, in the order the last restoreState handed them over. */
    std::vector<std::pair<std::string, float>> portValuesRestored;

    float latency = -1.0f; // as the plug-in last reported it on its latency port
    Lv2Bundle bundle;
    ktrtest::Lv2Instance core;
    const int32_t maxBlock;

private:
    static const void* getValue (const char* symbol, void* self, uint32_t* size, uint32_t* type)
    {
        auto& host = *static_cast<BareLv2Host*> (self);
        *size = sizeof (float);
        *type = host.urids.map (LV2_ATOM__Float);
        return &host.control (symbol);
    }

    /** Takes a saved port value as lilv-based hosts do (jalv converts the
        four numeric types and refuses any other). */
    static void setValue (const char* symbol, void* self, const void* value, uint32_t size, uint32_t type)
    {
        auto& host = *static_cast<BareLv2Host*> (self);
        float number = 0.0f;

        if (host.bundle.port (symbol) == nullptr)
            return; // a port that the plug-in does not have

        if (type == host.urids.map (LV2_ATOM__Float) && size == sizeof (float))
            number = *static_cast<const float*> (value);
        else if (type == host.urids.map (LV2_ATOM__Double) && size == sizeof (double))
            number = (float) *static_cast<const double*> (value);
        else if (type == host.urids.map (LV2_ATOM__Int) && size == sizeof (int32_t))
            number = (float) *static_cast<const int32_t*> (value);
        else if (type == host.urids.map (LV2_ATOM__Long) && size == sizeof (int64_t))
            number = (float) *static_cast<const int64_t*> (value);
        else
            return;

        host.control (symbol) = number;
        host.portValuesRestored.emplace_back (symbol, number);
    }

    LilvWorld* world = bundle.world;
    const LilvPlugin* plugin = bundle.plugin;
    LilvInstance* const instance = core.instance;
    ktrtest::UridTable& urids = core.urids;
    const LV2_Feature* const* features = core.features;
    std::vector<float>& controls = core.controls;
    const int latencyPort = core.portIndex ("latency");
};

} // namespace lv2test
