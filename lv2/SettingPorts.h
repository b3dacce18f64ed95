#pragma once

#include "Processor.h"

#include <atomic>
#include <limits>
#include <memory>
#include <vector>

namespace lm::lv2
{

/** The processor's parameters as LV2 control input ports, one port for each
    parameter, in the processor's order.

    An LV2 host owns the value of a control port and hands it over before
    every block; the processor's parameters hold the same settings for the
    editor and the saved state. The audio thread takes a port's value only
    when the host has changed it, so a setting made in the editor or restored
    from a session stands until the host next moves that port.

    The audio thread never touches the parameter objects: their listeners lock
    and post messages. It hands a new value straight to the DSP through the
    processor's raw values, which point here, and the parameters follow in
    `updateParameters`, off the audio thread. Changes made through the
    parameters (the editor, a restored state) reach the DSP through a
    parameter listener. */
class SettingPorts : private juce::AudioProcessorValueTreeState::Listener,
                     private juce::ValueTree::Listener
{
public:
    explicit SettingPorts (Processor&);
    ~SettingPorts() override;

    size_t size() const noexcept { return settings.size(); }
    juce::RangedAudioParameter& parameter (size_t index) const noexcept { return settings[index]->parameter; }

    void connect (size_t index, const float* port) noexcept { settings[index]->port = port; }

    /** Audio thread: takes the values that the host has changed since the last call. */
    void readPorts() noexcept;

    /** Off the audio thread: brings the parameters, and through them the
        editor and the state, to the values that the host has set. */
    void updateParameters();

    /** Off the audio thread, before the state is saved: takes the values that
        the host has written to the ports since the last block, which the next
        block would take. A host may save (and even rebuild the instance from
        the saved state) between setting a port and running a block. */
    void takeUnreadPortValues();

    /** Whether a restore to come keeps its settings against the ports' values
        until the host changes them: for sessions saved before the settings
        were ports, in which the host holds no values of its own for them.
        Settings added after a session was saved are kept so in any case. */
    void holdNextRestore (bool hold) noexcept { holdRestore = hold; }

    /** True while `updateParameters` sets parameters: those changes come from
        the host, and the editor's side must not send them back to it. */
    bool isApplyingHostValues() const noexcept { return applyingHostValues.load(); }

private:
    struct Setting
    {
        explicit Setting (juce::RangedAudioParameter& p) : parameter (p) {}

        juce::RangedAudioParameter& parameter;

        /** What the DSP uses: the processor's raw value for this parameter points here. */
        std::atomic<float> dspValue { 0.0f };
        std::atomic<bool> changedByHost { false };

        /** Set when a held restore replaced the settings: the host keeps its
            own, stale values for the ports, so the port's value at the
            restore is not a change and must not overwrite the restored
            setting; a value that the host writes after the restore is one. */
        std::atomic<bool> keepRestored { false };
        std::atomic<float> portValueAtRestore { std::numeric_limits<float>::quiet_NaN() };

        const float* port = nullptr;
        std::atomic<float> lastPortValue { std::numeric_limits<float>::quiet_NaN() }; // NaN: the first value is taken
    };

    /** The port's value if the host has written it since the last block, else NaN. */
    static float unreadPortValue (const Setting&) noexcept;

    void parameterChanged (const juce::String& parameterId, float newValue) override;
    void valueTreeRedirected (juce::ValueTree&) override;

    Processor& processor;
    std::vector<std::unique_ptr<Setting>> settings;
    std::vector<std::atomic<float>*> libraryRawValues; // the processor's own, restored on destruction
    std::atomic<bool> applyingHostValues { false };
    bool holdRestore = false;
};

} // namespace lm::lv2
