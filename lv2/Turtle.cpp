#include "Turtle.h"

#include "PortLayout.h"
#include "Processor.h"

#include <charconv>
#include <iterator>

namespace lm::lv2
{

const std::vector<PortUnit>& portUnits()
{
    static const std::vector<PortUnit> table {
        { "lm_input", "units:db" },
        { "lm_ceiling", "plug:dBTP" },
        { "lm_release", "units:ms" },
        { "lm_lookahead", "units:ms" },
    };
    return table;
}

namespace
{
    /** The shortest text that reads back as the same float, always with a
        decimal point, so that Turtle types it as a decimal, not an integer. */
    juce::String decimal (float value)
    {
        char text[32];
        const auto end = std::to_chars (std::begin (text), std::end (text), value).ptr;
        juce::String result (text, (size_t) (end - text));
        return result.containsAnyOf (".e") ? result : result + ".0";
    }

    juce::String quoted (const juce::String& text)
    {
        return "\"" + text.replace ("\\", "\\\\").replace ("\"", "\\\"") + "\"";
    }

    /** The space in JUCE's product file name is the only character that needs escaping here. */
    juce::String fileIri (const juce::String& fileName)
    {
        return "<" + fileName.replace (" ", "%20") + ">";
    }

    juce::String symbolOf (const juce::RangedAudioParameter& param)
    {
        return param.paramID;
    }

    /** The parameter's default in the units of its port: the plain value, the choice's index or 0/1. */
    float defaultOf (const juce::RangedAudioParameter& param)
    {
        return param.convertFrom0to1 (param.getDefaultValue());
    }

    bool isWholeNumbered (const juce::RangedAudioParameter& param)
    {
        return dynamic_cast<const juce::AudioParameterChoice*> (&param) != nullptr
               || dynamic_cast<const juce::AudioParameterBool*> (&param) != nullptr
               || dynamic_cast<const juce::AudioParameterInt*> (&param) != nullptr;
    }

    juce::String portValue (const juce::RangedAudioParameter& param, float value)
    {
        return isWholeNumbered (param) ? juce::String (juce::roundToInt (value)) : decimal (value);
    }

    /** The scale points of a discrete parameter: one for each of its values, labelled as the parameter names them. */
    juce::String scalePoints (const juce::RangedAudioParameter& param)
    {
        const auto& range = param.getNormalisableRange();
        juce::StringArray points;

        for (auto value = range.start; value <= range.end; value += 1.0f)
            points.add ("[\n\t\t\trdfs:label " + quoted (param.getText (param.convertTo0to1 (value), 1024))
                        + " ;\n\t\t\trdf:value " + juce::String (juce::roundToInt (value)) + "\n\t\t]");

        return "\t\tlv2:scalePoint " + points.joinIntoString (" , ") + " ;\n";
    }

    const char* unitOf (const juce::RangedAudioParameter& param)
    {
        for (const auto& u : portUnits())
            if (param.paramID == u.parameterId)
                return u.unit;

        return nullptr;
    }

    juce::RangedAudioParameter* parameterWithId (juce::AudioProcessor& processor, const juce::String& id)
    {
        for (auto* param : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param); ranged != nullptr && ranged->paramID == id)
                return ranged;

        return nullptr;
    }

    /** The plug-in's delay grows with the sample rate and the lookahead;
        ktr-render takes files of up to 384 kHz, the highest rate it is meant
        to run at, and the longest lookahead is the parameter's maximum. */
    int latencyAtHighestRate (juce::AudioProcessor& processor)
    {
        constexpr double highestRate = 384000.0;
        const auto rate = processor.getSampleRate() > 0.0 ? processor.getSampleRate() : 48000.0;
        const auto block = processor.getBlockSize() > 0 ? processor.getBlockSize() : 512;
        auto* lookahead = parameterWithId (processor, lm::Processor::lookaheadId);
        const auto setting = lookahead != nullptr ? lookahead->getValue() : 0.0f;

        if (lookahead != nullptr)
            lookahead->setValueNotifyingHost (1.0f);

        processor.prepareToPlay (highestRate, block);
        const auto latency = processor.getLatencySamples();

        if (lookahead != nullptr)
            lookahead->setValueNotifyingHost (setting);

        processor.prepareToPlay (rate, block);
        return latency;
    }

    juce::String settingPort (const juce::RangedAudioParameter& param, uint32_t index, juce::String& error)
    {
        const auto& range = param.getNormalisableRange();

        juce::String port;
        port << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
             << "\t\tlv2:index " << (int) index << " ;\n"
             << "\t\tlv2:symbol " << quoted (symbolOf (param)) << " ;\n"
             << "\t\tlv2:name " << quoted (param.getName (1024)) << " ;\n"
             << "\t\tlv2:default " << portValue (param, defaultOf (param)) << " ;\n"
             << "\t\tlv2:minimum " << portValue (param, range.start) << " ;\n"
             << "\t\tlv2:maximum " << portValue (param, range.end) << " ;\n";

        if (dynamic_cast<const juce::AudioParameterChoice*> (&param) != nullptr)
        {
            port << "\t\tlv2:portProperty lv2:integer , lv2:enumeration ;\n" << scalePoints (param);
        }
        else if (dynamic_cast<const juce::AudioParameterBool*> (&param) != nullptr)
        {
            port << "\t\tlv2:portProperty lv2:integer , lv2:toggled ;\n" << scalePoints (param);
        }
        else if (dynamic_cast<const juce::AudioParameterInt*> (&param) != nullptr)
        {
            port << "\t\tlv2:portProperty lv2:integer ;\n";
        }
        else if (const auto* unit = unitOf (param))
        {
            port << "\t\tunits:unit " << unit << " ;\n";

            // A setting that changes the latency is not for automation.
            if (! param.isAutomatable())
                port << "\t\tlv2:portProperty pprop:notAutomatic ;\n";

            // A range crowded towards its start (JUCE's skew below 1) is
            // closest to what hosts draw on a logarithmic scale.
            if (range.skew < 1.0f && range.start > 0.0f)
                port << "\t\tlv2:portProperty pprop:logarithmic ;\n";
        }
        else
        {
            error = "no unit for the float parameter " + param.paramID + " (lv2/Turtle.cpp, portUnits)";
        }

        return port.dropLastCharacters (3) + "\n";
    }
} // namespace

juce::String manifestTtl (const BundleIdentity& id, juce::AudioProcessor& processor)
{
    juce::String ttl;
    ttl << "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix ui:   <http://lv2plug.in/ns/extensions/ui#> .\n"
           "\n"
        << "<" << id.uri << ">\n"
        << "\ta lv2:Plugin ;\n"
        << "\tlv2:binary " << fileIri (id.binaryFile) << " ;\n"
        << "\trdfs:seeAlso <dsp.ttl> .\n"
           "\n"
        << "<" << id.uri << ":UI>\n"
        << "\ta ui:X11UI ;\n"
        << "\tlv2:binary " << fileIri (id.binaryFile) << " ;\n"
        << "\trdfs:seeAlso <ui.ttl> .\n"
           "\n";

    // The one preset that earlier builds published, under the same URI: it
    // now sets every port to its default.
    juce::StringArray values;

    for (auto* p : processor.getParameters())
        if (const auto* param = dynamic_cast<const juce::RangedAudioParameter*> (p))
            values.add ("[\n\t\tlv2:symbol " + quoted (symbolOf (*param)) + " ;\n\t\tpset:value "
                        + decimal (defaultOf (*param)) + "\n\t]");

    ttl << "<" << id.uri << ":preset1>\n"
        << "\ta pset:Preset ;\n"
        << "\tlv2:appliesTo <" << id.uri << "> ;\n"
        << "\trdfs:label \"Default\" ;\n"
        << "\tlv2:port " << values.joinIntoString (" , ") << " .\n";

    return ttl;
}

juce::String dspTtl (const BundleIdentity& id, juce::AudioProcessor& processor, juce::String& error)
{
    juce::String ttl;
    ttl << "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
           "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
           "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
           "@prefix bufs:  <http://lv2plug.in/ns/ext/buf-size#> .\n"
           "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
           "@prefix pprop: <http://lv2plug.in/ns/ext/port-props#> .\n"
           "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
           "@prefix ui:    <http://lv2plug.in/ns/extensions/ui#> .\n"
           "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
           "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n"
        << "@prefix plug:  <" << id.uri << ":> .\n"
        << "\n"
        // lilv names a unit by its lv2:symbol, and without one by the last
        // segment of its IRI ("ktr_limiter_dBTP" for this one), which is what
        // hosts that label a control with lilv_world_get_symbol show. Hosts
        // that render values themselves use units:render; the conversion tells
        // one that knows only the standard units that a dBTP is a decibel.
        << "plug:dBTP\n"
           "\ta units:Unit ;\n"
           "\trdfs:label \"decibels true peak\" ;\n"
           "\tlv2:symbol \"dBTP\" ;\n"
           "\tunits:symbol \"dBTP\" ;\n"
           "\tunits:render \"%.1f dBTP\" ;\n"
           "\tunits:conversion [\n"
           "\t\tunits:to units:db ;\n"
           "\t\tunits:factor 1.0\n"
           "\t] .\n"
           "\n"
           "plug:input_group_1\n"
           "\ta pg:StereoGroup , pg:InputGroup ;\n"
           "\tlv2:symbol \"input_group_1\" ;\n"
           "\tlv2:name \"Input\" .\n"
           "\n"
           "plug:output_group_1\n"
           "\ta pg:StereoGroup , pg:OutputGroup ;\n"
           "\tlv2:symbol \"output_group_1\" ;\n"
           "\tlv2:name \"Output\" .\n"
           "\n";

    // The plug-in is also the project that it is released as, so that its
    // maker and release belong to it (doap gives them to projects only).
    ttl << "<" << id.uri << ">\n"
        << "\ta lv2:Plugin , lv2:LimiterPlugin , doap:Project ;\n"
        << "\tdoap:name " << quoted (id.name) << " ;\n"
        << "\tdoap:maintainer [\n"
        << "\t\ta foaf:Person ;\n"
        << "\t\tfoaf:name " << quoted (id.maker) << " ;\n"
        << "\t\tfoaf:homepage <" << id.makerHomepage << ">\n"
        << "\t] ;\n"
        << "\tdoap:release [\n"
        << "\t\ta doap:Version ;\n"
        << "\t\tdoap:revision " << quoted (id.version) << "\n"
        << "\t] ;\n"
        << "\tlv2:minorVersion 0 ;\n"
        << "\tlv2:microVersion 0 ;\n"
        << "\tui:ui <" << id.uri << ":UI> ;\n"
        << "\tlv2:optionalFeature lv2:hardRTCapable , urid:map , opts:options ;\n"
        << "\topts:supportedOption bufs:maxBlockLength ;\n"
        << "\tlv2:extensionData state:interface ;\n"
        << "\tpg:mainInput plug:input_group_1 ;\n"
        << "\tpg:mainOutput plug:output_group_1 ;\n";

    juce::StringArray portList;

    for (uint32_t ch = 0; ch < ports::numChannels; ++ch)
    {
        const auto side = ch == 0 ? "pg:left" : "pg:right";

        for (const auto isInput : { true, false })
        {
            const auto number = juce::String ((int) ch + 1);
            portList.add (juce::String ("\t\ta lv2:") + (isInput ? "InputPort" : "OutputPort") + " , lv2:AudioPort ;\n"
                          + "\t\tlv2:index " + juce::String ((int) ((isInput ? ports::firstAudioInput : ports::firstAudioOutput) + ch)) + " ;\n"
                          + "\t\tlv2:symbol \"" + (isInput ? "audio_in_" : "audio_out_") + number + "\" ;\n"
                          + "\t\tlv2:name \"" + (isInput ? "Audio In " : "Audio Out ") + number + "\" ;\n"
                          + "\t\tpg:group plug:" + (isInput ? "input" : "output") + "_group_1 ;\n"
                          + "\t\tlv2:designation " + side + "\n");
        }
    }

    // Hosts find the latency port either by its designation or, as older
    // lilv hosts (jalv among them) do, by the reportsLatency property alone;
    // a host that never finds it plays the plug-in late by its whole delay.
    // The range is what a host shows for the port: it must hold the latency
    // at every rate the plug-in runs at.
    portList.add ("\t\ta lv2:OutputPort , lv2:ControlPort ;\n"
                  "\t\tlv2:index "
                  + juce::String ((int) ports::latency) + " ;\n"
                  "\t\tlv2:symbol \"latency\" ;\n"
                  "\t\tlv2:name \"Latency\" ;\n"
                  "\t\tlv2:designation lv2:latency ;\n"
                  "\t\tlv2:minimum 0 ;\n"
                  "\t\tlv2:maximum "
                  + juce::String (latencyAtHighestRate (processor)) + " ;\n"
                  "\t\tlv2:portProperty lv2:integer , lv2:reportsLatency , lv2:connectionOptional , pprop:notOnGUI ;\n"
                  "\t\tunits:unit units:frame\n");

    const struct
    {
        uint32_t index;
        const char *symbol, *name, *designation, *defaultValue;
    } hostControls[] {
        { ports::freeWheeling, "freeWheeling", "Free Wheeling", "lv2:freeWheeling", "0" },
        { ports::enabled, "enabled", "Enabled", "lv2:enabled", "1" },
    };

    for (const auto& c : hostControls)
        portList.add ("\t\ta lv2:InputPort , lv2:ControlPort ;\n"
                      "\t\tlv2:index "
                      + juce::String ((int) c.index) + " ;\n"
                      + "\t\tlv2:symbol \"" + c.symbol + "\" ;\n"
                      + "\t\tlv2:name \"" + c.name + "\" ;\n"
                      + "\t\tlv2:designation " + c.designation + " ;\n"
                      + "\t\tlv2:default " + c.defaultValue + " ;\n"
                      + "\t\tlv2:minimum 0 ;\n"
                      + "\t\tlv2:maximum 1 ;\n"
                      + "\t\tlv2:portProperty lv2:integer , lv2:toggled , lv2:connectionOptional , pprop:notOnGUI\n");

    auto index = ports::firstSetting;

    for (auto* p : processor.getParameters())
    {
        const auto* param = dynamic_cast<const juce::RangedAudioParameter*> (p);

        if (param == nullptr)
        {
            error = "parameter " + p->getName (100) + " has no range to give its port";
            return {};
        }

        portList.add (settingPort (*param, index++, error));
    }

    ttl << "\tlv2:port [\n" << portList.joinIntoString ("\t] , [\n") << "\t] .\n";
    return error.isEmpty() ? ttl : juce::String();
}

juce::String uiTtl (const BundleIdentity& id)
{
    juce::String ttl;
    ttl << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix ui:  <http://lv2plug.in/ns/extensions/ui#> .\n"
           "\n"
        << "<" << id.uri << ":UI>\n"
        << "\ta ui:X11UI ;\n"
        << "\tlv2:requiredFeature ui:parent , ui:idleInterface , <http://lv2plug.in/ns/ext/instance-access> ;\n"
        << "\tlv2:optionalFeature ui:noUserResize , ui:resize , ui:touch ;\n"
        << "\tlv2:extensionData ui:idleInterface .\n";
    return ttl;
}

} // namespace lm::lv2
