// A session restored into our LV2 plug-in as a host restores it: the host's
// values for the setting ports, then the state's properties through the
// state interface, then blocks. The input is laid out as
//   1 byte    how the host behaves (see Host below)
//   24 bytes  the six setting ports' values, as the host holds them (any float)
//   the rest  the value of the state string property, as the host stored it

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "FuzzTarget.h"
#include "Lv2Plugin.h"
#include "PortLayout.h"
#include "SettingsCheck.h"

#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>

#include <lv2/atom/atom.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t blockFrames = 256;
constexpr size_t numSettings = 6;

/** What a host does around the restore, one bit each. */
struct Host
{
    explicit Host (uint8_t bits) :
        savedPortsMarker ((bits & 1) != 0),
        storesAsString ((bits & 2) == 0),
        runsBeforeRestore ((bits & 4) != 0),
        savesAfterwards ((bits & 8) != 0)
    {
    }

    bool savedPortsMarker;  // the session was saved since the settings became ports
    bool storesAsString;    // the state string comes back as atom:String, else as another type
    bool runsBeforeRestore; // a block runs before the session is restored
    bool savesAfterwards;   // the session is saved again after the blocks
};

/** A host's URID map: every URI gets its own number, kept for the whole run. */
LV2_URID mapUri (LV2_URID_Map_Handle, const char* uri)
{
    static std::vector<std::string> uris;

    for (size_t i = 0; i < uris.size(); ++i)
        if (uris[i] == uri)
            return (LV2_URID) i + 1;

    uris.emplace_back (uri);
    return (LV2_URID) uris.size();
}

struct Session
{
    Host host;
    const char* value;
    size_t valueBytes;
    LV2_URID stringType, boolType;

    static const void* retrieve (LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
    {
        const auto& s = *static_cast<const Session*> (handle);
        static const int32_t yes = 1;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;

        if (key == mapUri (nullptr, KTR_LV2_URI ":StateString"))
        {
            *size = s.valueBytes;
            *type = s.host.storesAsString ? s.stringType : s.boolType;
            return s.value;
        }

        if (key == mapUri (nullptr, KTR_LV2_URI ":settingsOnPorts") && s.host.savedPortsMarker)
        {
            *size = sizeof (yes);
            *type = s.boolType;
            return &yes;
        }

        return nullptr;
    }

    static LV2_State_Status store (LV2_State_Handle, uint32_t, const void* value, size_t size, uint32_t, uint32_t)
    {
        return value != nullptr && size > 0 ? LV2_STATE_SUCCESS : LV2_STATE_ERR_UNKNOWN;
    }
};

void checkOutput (const std::array<std::vector<float>, 2>& outputs, float latency)
{
    for (const auto& channel : outputs)
        for (auto sample : channel)
            KTR_FUZZ_CHECK (std::isfinite (sample), "output " + std::to_string (sample));

    KTR_FUZZ_CHECK (std::isfinite (latency) && latency >= 0.0f, "latency " + std::to_string (latency));
}
} // namespace

KTR_FUZZ_TARGET (lv2_state)
{
    constexpr size_t headerBytes = 1 + numSettings * sizeof (float);

    if (size < headerBytes)
        return -1;

    // The plug-in's instances share one message thread, as in a host that
    // keeps a plug-in loaded; starting X and the thread for every input
    // would cost more than the restore.
    ktrfuzz::immortal<juce::ScopedJuceInitialiser_GUI>();
    static const bool messageThreadStarted = []
    {
        ktrfuzz::immortal<juce::SharedResourcePointer<juce::MessageThread>>();
        // The replay closes the X display at its end: the thread must not be
        // waiting on it then.
        ktrfuzz::atReplayEnd ([] { ktrfuzz::immortal<juce::SharedResourcePointer<juce::MessageThread>>()->stop(); });
        return true;
    }();
    juce::ignoreUnused (messageThreadStarted);

    LV2_URID_Map map { nullptr, mapUri };
    const LV2_Feature mapFeature { LV2_URID__map, &map };
    const LV2_Feature* features[] { &mapFeature, nullptr };

    Session session { Host (data[0]), reinterpret_cast<const char*> (data + headerBytes), size - headerBytes,
                      mapUri (nullptr, LV2_ATOM__String), mapUri (nullptr, LV2_ATOM__Bool) };

    std::array<float, numSettings> portValues {};
    std::memcpy (portValues.data(), data + 1, sizeof (portValues));

    const auto* descriptor = lv2_descriptor (0);
    auto* handle = descriptor->instantiate (descriptor, 48000.0, "", features);
    KTR_FUZZ_CHECK (handle != nullptr, "instantiate");

    std::array<std::vector<float>, 2> inputs, outputs;
    float latency = -1.0f, freeWheeling = 0.0f, enabled = 1.0f;

    for (uint32_t ch = 0; ch < 2; ++ch)
    {
        inputs[ch].assign (blockFrames, 0.0f);
        outputs[ch].assign (blockFrames, 0.0f);

        for (uint32_t i = 0; i < blockFrames; ++i)
            inputs[ch][i] = (i / 50) % 2 == 0 ? 1.0f : -1.0f;

        descriptor->connect_port (handle, lm::lv2::ports::firstAudioInput + ch, inputs[ch].data());
        descriptor->connect_port (handle, lm::lv2::ports::firstAudioOutput + ch, outputs[ch].data());
    }

    descriptor->connect_port (handle, lm::lv2::ports::latency, &latency);
    descriptor->connect_port (handle, lm::lv2::ports::freeWheeling, &freeWheeling);
    descriptor->connect_port (handle, lm::lv2::ports::enabled, &enabled);

    for (uint32_t k = 0; k < numSettings; ++k)
        descriptor->connect_port (handle, lm::lv2::ports::firstSetting + k, &portValues[k]);

    descriptor->activate (handle);

    if (session.host.runsBeforeRestore)
        descriptor->run (handle, blockFrames);

    const auto* state = static_cast<const LV2_State_Interface*> (descriptor->extension_data (LV2_STATE__interface));
    state->restore (handle, Session::retrieve, &session, 0, features);

    auto& instance = *static_cast<lm::lv2::Instance*> (handle);

    for (int pass = 0; pass < 2; ++pass)
    {
        descriptor->run (handle, blockFrames);
        checkOutput (outputs, latency);
        ktrfuzz::checkSettings (instance.getProcessor());
    }

    if (session.host.savesAfterwards)
    {
        KTR_FUZZ_CHECK (state->save (handle, Session::store, &session, 0, features) == LV2_STATE_SUCCESS, "save");
        ktrfuzz::checkSettings (instance.getProcessor());
    }

    descriptor->deactivate (handle);
    descriptor->cleanup (handle);
    return 0;
}
