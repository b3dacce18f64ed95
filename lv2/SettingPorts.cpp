#include "SettingPorts.h"

#include <cmath>

namespace lm::lv2
{

SettingPorts::SettingPorts (Processor& p) : processor (p)
{
    for (auto* param : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param))
            settings.push_back (std::make_unique<Setting> (*ranged));

    for (auto& s : settings)
    {
        s->dspValue.store (s->parameter.convertFrom0to1 (s->parameter.getValue()));
        processor.apvts.addParameterListener (s->parameter.paramID, this);
    }

    // The processor's raw values are in the order of its parameter IDs. The
    // DSP goes on from exactly the value it read until now (the library's
    // default is not snapped to the parameter's steps).
    const auto& ids = Processor::allParamIds();

    for (size_t k = 0; k < processor.rawParams.size(); ++k)
    {
        libraryRawValues.push_back (processor.rawParams[k]);

        for (auto& s : settings)
        {
            if (s->parameter.paramID == ids[(int) k])
            {
                s->dspValue.store (processor.rawParams[k]->load());
                processor.rawParams[k] = &s->dspValue;
            }
        }
    }

    processor.apvts.state.addListener (this);
}

SettingPorts::~SettingPorts()
{
    processor.apvts.state.removeListener (this);

    for (auto& s : settings)
        processor.apvts.removeParameterListener (s->parameter.paramID, this);

    for (size_t k = 0; k < libraryRawValues.size(); ++k)
        processor.rawParams[k] = libraryRawValues[k];
}

float SettingPorts::unreadPortValue (const Setting& s) noexcept
{
    constexpr auto none = std::numeric_limits<float>::quiet_NaN();

    if (s.port == nullptr)
        return none;

    const auto value = *s.port;

    if (s.keepRestored.load())
        return value != s.portValueAtRestore.load() && ! std::isnan (s.portValueAtRestore.load()) ? value : none;

    return value != s.lastPortValue.load() ? value : none;
}

void SettingPorts::readPorts() noexcept
{
    for (auto& s : settings)
    {
        const auto value = unreadPortValue (*s);

        if (s->keepRestored.exchange (false) || ! std::isnan (value))
            s->lastPortValue.store (s->port != nullptr ? *s->port : value);

        if (std::isnan (value))
            continue;

        // A port value that means the setting in use changes nothing; any
        // other becomes what the library's raw value would hold for it:
        // clamped and snapped to the parameter's steps.
        const auto normalised = s->parameter.convertTo0to1 (value);

        if (normalised == s->parameter.convertTo0to1 (s->dspValue.load()))
            continue;

        s->dspValue.store (s->parameter.convertFrom0to1 (normalised));
        s->changedByHost.store (true);
    }
}

void SettingPorts::updateParameters()
{
    applyingHostValues.store (true);

    for (auto& s : settings)
    {
        if (! s->changedByHost.exchange (false))
            continue;

        auto& param = s->parameter;
        const auto normalised = param.convertTo0to1 (s->dspValue.load());

        if (normalised != param.getValue())
            param.setValueNotifyingHost (normalised);
    }

    applyingHostValues.store (false);
}

void SettingPorts::takeUnreadPortValues()
{
    applyingHostValues.store (true);

    for (auto& s : settings)
    {
        const auto value = unreadPortValue (*s);
        auto& param = s->parameter;

        // Through the parameter listener, the DSP takes it too, and the next
        // block finds the port's value already in use.
        if (! std::isnan (value) && param.convertTo0to1 (value) != param.convertTo0to1 (s->dspValue.load()))
            param.setValueNotifyingHost (param.convertTo0to1 (value));
    }

    applyingHostValues.store (false);
}

void SettingPorts::parameterChanged (const juce::String& parameterId, float newValue)
{
    for (auto& s : settings)
        if (s->parameter.paramID == parameterId)
            s->dspValue.store (newValue);
}

void SettingPorts::valueTreeRedirected (juce::ValueTree&)
{
    // A session saved before a setting existed holds no value for its port,
    // so the host leaves the port's default there, and the restored state's
    // value for that setting (the sound the session was saved with) stands
    // until the host moves the port. A restore never runs beside a block, so
    // the ports hold still here.
    const auto& missing = processor.missingFromLastRestore();

    for (auto& s : settings)
    {
        if (! holdRestore && ! missing.contains (s->parameter.paramID))
            continue;

        s->portValueAtRestore.store (s->port != nullptr ? *s->port : std::numeric_limits<float>::quiet_NaN());
        s->keepRestored.store (true);
    }
}

} // namespace lm::lv2
