#pragma once

#include "SettingPorts.h"

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <array>
#include <optional>

namespace juce
{
class MessageThread;
}

namespace lm::lv2
{

/** One LV2 instance of the plug-in: the processor behind the ports that the
    bundle's Turtle declares (PortLayout.h).

    It asks for no host feature: with none (lv2apply gives none) it runs in
    blocks of any length and without saved state, which needs urid:map. */
class Instance
{
public:
    Instance (double sampleRate, const LV2_Feature* const* features);
    ~Instance();

    void connect (uint32_t port, void* data) noexcept;
    void activate();
    void run (uint32_t numSamples) noexcept;

    LV2_State_Status save (LV2_State_Store_Function, LV2_State_Handle);
    LV2_State_Status restore (LV2_State_Retrieve_Function, LV2_State_Handle);

    Processor& getProcessor() noexcept { return *processor; }
    SettingPorts& getSettings() noexcept { return settings; }

private:
    /** A block longer than this is run in slices of it. */
    static constexpr int defaultMaxBlock = 4096;

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::SharedResourcePointer<juce::MessageThread> messageThread;

    /** Held from the start of destruction until the processor is gone: the
        message thread calls the processor's timers back (its parameter state
        is one), and a timer destroyed on the host's thread during its own
        callback is destroyed under its feet. */
    std::optional<juce::MessageManagerLock> destructionLock;

    std::unique_ptr<Processor> processor;
    SettingPorts settings { *processor };

    double sampleRate;
    int maxBlock = defaultMaxBlock;
    LV2_URID stateKey = 0, portsKey = 0, stringType = 0, boolType = 0; // 0 when the host maps no URIs

    std::array<const float*, 2> inputs {};
    std::array<float*, 2> outputs {};
    float* latency = nullptr;
    const float* enabled = nullptr;

    /** The host may hand the same buffer as an input and an output; the
        processor works in place on a copy. */
    juce::AudioBuffer<float> scratch;
    juce::MidiBuffer noMidi;
};

} // namespace lm::lv2
