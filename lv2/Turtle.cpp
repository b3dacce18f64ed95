#include "Turtle.h"

#include "PortLayout.h"
#include "Processor.h"

#include <serd/serd.h>

#include <charconv>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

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
    /** A subject or object as this file names it: a CURIE or an IRI, a
        blank node, or a literal with the full IRI of its datatype (serd
        writes an integer or a decimal bare only when it knows that IRI). */
    struct Term
    {
        SerdType type;
        std::string text;
        const char* datatype = nullptr;
    };

    constexpr auto xsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
    constexpr auto xsdDecimal = "http://www.w3.org/2001/XMLSchema#decimal";
    constexpr auto xsdDouble = "http://www.w3.org/2001/XMLSchema#double";

    Term curie (const char* name) { return { SERD_CURIE, name }; }
    Term iri (const juce::String& uri) { return { SERD_URI, uri.toStdString() }; }
    Term text (const juce::String& literal) { return { SERD_LITERAL, literal.toStdString() }; }
    Term integer (int value) { return { SERD_LITERAL, std::to_string (value), xsdInteger }; }

    /** The shortest text that reads back as the same float, always with a
        decimal point so that it stays a decimal, not an integer. Where an
        exponent makes it shorter it stays a double, as such text always read. */
    Term decimal (float value)
    {
        char buffer[32];
        const auto end = std::to_chars (std::begin (buffer), std::end (buffer), value).ptr;
        std::string digits (std::begin (buffer), end);

        if (digits.find ('e') != std::string::npos)
            return { SERD_LITERAL, digits, xsdDouble };

        return { SERD_LITERAL, digits.find ('.') != std::string::npos ? digits : digits + ".0", xsdDecimal };
    }

    /** A file of the bundle, relative to the Turtle that names it; JUCE's
        product file name has a space, which an IRI must not. */
    Term fileIri (const juce::String& fileName)
    {
        auto node = serd_node_new_file_uri ((const uint8_t*) fileName.toRawUTF8(), nullptr, nullptr, true);
        Term term { SERD_URI, std::string ((const char*) node.buf, node.n_bytes) };
        serd_node_free (&node);
        return term;
    }

    /** The prefixes' names and namespaces, written at the top of a file and
        used both to expand the CURIEs given here and to shorten IRIs. */
    using Prefixes = std::initializer_list<std::pair<const char*, juce::String>>;

    /** A Turtle document written statement by statement through serd, which
        groups a subject's statements and escapes every literal and IRI. A
        statement serd refuses, or a CURIE with no prefix for it, throws: both
        are mistakes in this file, not in the processor. */
    class TurtleWriter
    {
    public:
        explicit TurtleWriter (Prefixes prefixes)
        {
            for (const auto& [name, uri] : prefixes)
            {
                const auto nameNode = serd_node_from_string (SERD_LITERAL, (const uint8_t*) name);
                const auto uriNode = serd_node_from_string (SERD_URI, (const uint8_t*) uri.toRawUTF8());
                check (serd_writer_set_prefix (writer.get(), &nameNode, &uriNode), name);
            }
        }

        /** One statement; the predicate is a CURIE, or "a" for the type. */
        void write (const Term& subject, const char* predicate, const Term& object)
        {
            statement (subject.type == SERD_BLANK ? SERD_ANON_CONT : 0, subject, predicate, object);
        }

        void write (const Term& subject, const char* predicate, std::initializer_list<Term> objects)
        {
            for (const auto& object : objects)
                write (subject, predicate, object);
        }

        /** A blank node as the object of `predicate`, described by what
            `describe` writes about the node it is given. */
        template <typename Describe>
        void writeBlank (const Term& subject, const char* predicate, Describe&& describe)
        {
            const Term node { SERD_BLANK, "b" + std::to_string (++blankNodes) };
            statement (SERD_ANON_O_BEGIN | (subject.type == SERD_BLANK ? SERD_ANON_CONT : 0), subject, predicate, node);
            describe (node);

            const auto anon = serdNode (node);
            check (serd_writer_end_anon (writer.get(), &anon), node.text);
        }

        juce::String finish()
        {
            check (serd_writer_finish (writer.get()), "the end of the document");
            return juce::String::fromUTF8 (output.data(), (int) output.size());
        }

    private:
        /** The term with its CURIE expanded, so that serd shortens it back
            with this file's prefixes, or writes "a" for the type. */
        Term expanded (const Term& term) const
        {
            if (term.type != SERD_CURIE)
                return term;

            if (term.text == "a")
                return iri ("http://www.w3.org/1999/02/22-rdf-syntax-ns#type");

            const auto node = serdNode (term);
            SerdChunk prefix {}, suffix {};
            check (serd_env_expand (env.get(), &node, &prefix, &suffix), term.text);
            return { SERD_URI, std::string ((const char*) prefix.buf, prefix.len) + std::string ((const char*) suffix.buf, suffix.len) };
        }

        /** A view of the term's text, valid while the term lives. */
        static SerdNode serdNode (const Term& term)
        {
            return serd_node_from_string (term.type, (const uint8_t*) term.text.c_str());
        }

        void statement (unsigned flags, const Term& subject, const char* predicate, const Term& object)
        {
            const auto s = expanded (subject), p = expanded (curie (predicate)), o = expanded (object);
            const auto sNode = serdNode (s), pNode = serdNode (p), oNode = serdNode (o);
            const auto datatype = object.datatype != nullptr ? serd_node_from_string (SERD_URI, (const uint8_t*) object.datatype) : SERD_NODE_NULL;

            check (serd_writer_write_statement (writer.get(), (SerdStatementFlags) flags, nullptr, &sNode, &pNode, &oNode, &datatype, nullptr),
                   subject.text + " " + predicate + " " + object.text);
        }

        static void check (SerdStatus status, const std::string& what)
        {
            if (status != SERD_SUCCESS)
                throw std::runtime_error ("cannot write " + what + ": " + (const char*) serd_strerror (status));
        }

        static size_t appendTo (const void* bytes, size_t length, void* stream)
        {
            static_cast<std::string*> (stream)->append (static_cast<const char*> (bytes), length);
            return length;
        }

        std::string output;
        std::unique_ptr<SerdEnv, decltype (&serd_env_free)> env { serd_env_new (nullptr), &serd_env_free };
        std::unique_ptr<SerdWriter, decltype (&serd_writer_free)> writer {
            serd_writer_new (SERD_TURTLE, (SerdStyle) (SERD_STYLE_ABBREVIATED | SERD_STYLE_CURIED), env.get(), nullptr, &appendTo, &output),
            &serd_writer_free
        };
        int blankNodes = 0;
    };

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

    Term portValue (const juce::RangedAudioParameter& param, float value)
    {
        return isWholeNumbered (param) ? integer (juce::roundToInt (value)) : decimal (value);
    }

    /** The scale points of a discrete parameter: one for each of its values, labelled as the parameter names them. */
    void writeScalePoints (TurtleWriter& out, const Term& port, const juce::RangedAudioParameter& param)
    {
        const auto& range = param.getNormalisableRange();

        for (auto value = range.start; value <= range.end; value += 1.0f)
        {
            out.writeBlank (port, "lv2:scalePoint", [&] (const Term& point)
                            {
                                out.write (point, "rdfs:label", text (param.getText (param.convertTo0to1 (value), 1024)));
                                out.write (point, "rdf:value", integer (juce::roundToInt (value)));
                            });
        }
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

    /** The float parameter's unit and the properties that its range and automation give its port. */
    void writeFloatPortUnit (TurtleWriter& out, const Term& port, const juce::RangedAudioParameter& param, juce::String& error)
    {
        const auto* unit = unitOf (param);

        if (unit == nullptr)
        {
            error = "no unit for the float parameter " + param.paramID + " (lv2/Turtle.cpp, portUnits)";
            return;
        }

        out.write (port, "units:unit", curie (unit));

        // A setting that changes the latency is not for automation.
        if (! param.isAutomatable())
            out.write (port, "lv2:portProperty", curie ("pprop:notAutomatic"));

        // A range crowded towards its start (JUCE's skew below 1) is
        // closest to what hosts draw on a logarithmic scale.
        const auto& range = param.getNormalisableRange();

        if (range.skew < 1.0f && range.start > 0.0f)
            out.write (port, "lv2:portProperty", curie ("pprop:logarithmic"));
    }

    void writeSettingPort (TurtleWriter& out, const Term& port, const juce::RangedAudioParameter& param, uint32_t index, juce::String& error)
    {
        const auto& range = param.getNormalisableRange();

        out.write (port, "a", { curie ("lv2:InputPort"), curie ("lv2:ControlPort") });
        out.write (port, "lv2:index", integer ((int) index));
        out.write (port, "lv2:symbol", text (symbolOf (param)));
        out.write (port, "lv2:name", text (param.getName (1024)));
        out.write (port, "lv2:default", portValue (param, defaultOf (param)));
        out.write (port, "lv2:minimum", portValue (param, range.start));
        out.write (port, "lv2:maximum", portValue (param, range.end));

        if (dynamic_cast<const juce::AudioParameterChoice*> (&param) != nullptr)
        {
            out.write (port, "lv2:portProperty", { curie ("lv2:integer"), curie ("lv2:enumeration") });
            writeScalePoints (out, port, param);
        }
        else if (dynamic_cast<const juce::AudioParameterBool*> (&param) != nullptr)
        {
            out.write (port, "lv2:portProperty", { curie ("lv2:integer"), curie ("lv2:toggled") });
            writeScalePoints (out, port, param);
        }
        else if (dynamic_cast<const juce::AudioParameterInt*> (&param) != nullptr)
        {
            out.write (port, "lv2:portProperty", curie ("lv2:integer"));
        }
        else
        {
            writeFloatPortUnit (out, port, param, error);
        }
    }

    void writeAudioPorts (TurtleWriter& out, const Term& plugin)
    {
        for (uint32_t ch = 0; ch < ports::numChannels; ++ch)
        {
            for (const auto isInput : { true, false })
            {
                const auto number = juce::String ((int) ch + 1);

                out.writeBlank (plugin, "lv2:port", [&] (const Term& port)
                                {
                                    out.write (port, "a", { curie (isInput ? "lv2:InputPort" : "lv2:OutputPort"), curie ("lv2:AudioPort") });
                                    out.write (port, "lv2:index", integer ((int) ((isInput ? ports::firstAudioInput : ports::firstAudioOutput) + ch)));
                                    out.write (port, "lv2:symbol", text ((isInput ? "audio_in_" : "audio_out_") + number));
                                    out.write (port, "lv2:name", text ((isInput ? "Audio In " : "Audio Out ") + number));
                                    out.write (port, "pg:group", curie (isInput ? "plug:input_group_1" : "plug:output_group_1"));
                                    out.write (port, "lv2:designation", curie (ch == 0 ? "pg:left" : "pg:right"));
                                });
            }
        }
    }

    // Hosts find the latency port either by its designation or, as older
    // lilv hosts (jalv among them) do, by the reportsLatency property alone;
    // a host that never finds it plays the plug-in late by its whole delay.
    // The range is what a host shows for the port: it must hold the latency
    // at every rate the plug-in runs at.
    void writeLatencyPort (TurtleWriter& out, const Term& plugin, juce::AudioProcessor& processor)
    {
        out.writeBlank (plugin, "lv2:port", [&] (const Term& port)
                        {
                            out.write (port, "a", { curie ("lv2:OutputPort"), curie ("lv2:ControlPort") });
                            out.write (port, "lv2:index", integer ((int) ports::latency));
                            out.write (port, "lv2:symbol", text ("latency"));
                            out.write (port, "lv2:name", text ("Latency"));
                            out.write (port, "lv2:designation", curie ("lv2:latency"));
                            out.write (port, "lv2:minimum", integer (0));
                            out.write (port, "lv2:maximum", integer (latencyAtHighestRate (processor)));
                            out.write (port, "lv2:portProperty", { curie ("lv2:integer"), curie ("lv2:reportsLatency"), curie ("lv2:connectionOptional"), curie ("pprop:notOnGUI") });
                            out.write (port, "units:unit", curie ("units:frame"));
                        });
    }

    void writeHostControlPorts (TurtleWriter& out, const Term& plugin)
    {
        const struct
        {
            uint32_t index;
            const char *symbol, *name, *designation;
            int defaultValue;
        } hostControls[] {
            { ports::freeWheeling, "freeWheeling", "Free Wheeling", "lv2:freeWheeling", 0 },
            { ports::enabled, "enabled", "Enabled", "lv2:enabled", 1 },
        };

        for (const auto& c : hostControls)
        {
            out.writeBlank (plugin, "lv2:port", [&] (const Term& port)
                            {
                                out.write (port, "a", { curie ("lv2:InputPort"), curie ("lv2:ControlPort") });
                                out.write (port, "lv2:index", integer ((int) c.index));
                                out.write (port, "lv2:symbol", text (c.symbol));
                                out.write (port, "lv2:name", text (c.name));
                                out.write (port, "lv2:designation", curie (c.designation));
                                out.write (port, "lv2:default", integer (c.defaultValue));
                                out.write (port, "lv2:minimum", integer (0));
                                out.write (port, "lv2:maximum", integer (1));
                                out.write (port, "lv2:portProperty", { curie ("lv2:integer"), curie ("lv2:toggled"), curie ("lv2:connectionOptional"), curie ("pprop:notOnGUI") });
                            });
        }
    }

    void writeSettingPorts (TurtleWriter& out, const Term& plugin, juce::AudioProcessor& processor, juce::String& error)
    {
        auto index = ports::firstSetting;

        for (auto* p : processor.getParameters())
        {
            const auto* param = dynamic_cast<const juce::RangedAudioParameter*> (p);

            if (param == nullptr)
            {
                error = "parameter " + p->getName (100) + " has no range to give its port";
                return;
            }

            out.writeBlank (plugin, "lv2:port", [&] (const Term& port)
                            { writeSettingPort (out, port, *param, index++, error); });
        }
    }

    // lilv names a unit by its lv2:symbol, and without one by the last
    // segment of its IRI ("ktr_limiter_dBTP" for this one), which is what
    // hosts that label a control with lilv_world_get_symbol show. Hosts
    // that render values themselves use units:render; the conversion tells
    // one that knows only the standard units that a dBTP is a decibel.
    void writeTruePeakUnit (TurtleWriter& out)
    {
        const auto unit = curie ("plug:dBTP");
        out.write (unit, "a", curie ("units:Unit"));
        out.write (unit, "rdfs:label", text ("decibels true peak"));
        out.write (unit, "lv2:symbol", text ("dBTP"));
        out.write (unit, "units:symbol", text ("dBTP"));
        out.write (unit, "units:render", text ("%.1f dBTP"));
        out.writeBlank (unit, "units:conversion", [&] (const Term& conversion)
                        {
                            out.write (conversion, "units:to", curie ("units:db"));
                            out.write (conversion, "units:factor", decimal (1.0f));
                        });
    }

    void writePortGroups (TurtleWriter& out)
    {
        for (const auto isInput : { true, false })
        {
            const auto group = curie (isInput ? "plug:input_group_1" : "plug:output_group_1");
            out.write (group, "a", { curie ("pg:StereoGroup"), curie (isInput ? "pg:InputGroup" : "pg:OutputGroup") });
            out.write (group, "lv2:symbol", text (isInput ? "input_group_1" : "output_group_1"));
            out.write (group, "lv2:name", text (isInput ? "Input" : "Output"));
        }
    }

    // The plug-in is also the project that it is released as, so that its
    // maker and release belong to it (doap gives them to projects only).
    void writeProject (TurtleWriter& out, const Term& plugin, const BundleIdentity& id)
    {
        out.write (plugin, "a", { curie ("lv2:Plugin"), curie ("lv2:LimiterPlugin"), curie ("doap:Project") });
        out.write (plugin, "doap:name", text (id.name));
        out.writeBlank (plugin, "doap:maintainer", [&] (const Term& maintainer)
                        {
                            out.write (maintainer, "a", curie ("foaf:Person"));
                            out.write (maintainer, "foaf:name", text (id.maker));
                            out.write (maintainer, "foaf:homepage", iri (id.makerHomepage));
                        });
        out.writeBlank (plugin, "doap:release", [&] (const Term& release)
                        {
                            out.write (release, "a", curie ("doap:Version"));
                            out.write (release, "doap:revision", text (id.version));
                        });
        out.write (plugin, "lv2:minorVersion", integer (0));
        out.write (plugin, "lv2:microVersion", integer (0));
    }

    void writeFeatures (TurtleWriter& out, const Term& plugin, const BundleIdentity& id)
    {
        out.write (plugin, "ui:ui", iri (id.uri + ":UI"));
        out.write (plugin, "lv2:optionalFeature", { curie ("lv2:hardRTCapable"), curie ("urid:map"), curie ("opts:options") });
        out.write (plugin, "opts:supportedOption", curie ("bufs:maxBlockLength"));
        out.write (plugin, "lv2:extensionData", curie ("state:interface"));
        out.write (plugin, "pg:mainInput", curie ("plug:input_group_1"));
        out.write (plugin, "pg:mainOutput", curie ("plug:output_group_1"));
    }

    // The one preset that earlier builds published, under the same URI: it
    // now sets every port to its default.
    void writeDefaultPreset (TurtleWriter& out, const BundleIdentity& id, juce::AudioProcessor& processor)
    {
        const auto preset = iri (id.uri + ":preset1");
        out.write (preset, "a", curie ("pset:Preset"));
        out.write (preset, "lv2:appliesTo", iri (id.uri));
        out.write (preset, "rdfs:label", text ("Default"));

        for (auto* p : processor.getParameters())
        {
            if (const auto* param = dynamic_cast<const juce::RangedAudioParameter*> (p))
            {
                out.writeBlank (preset, "lv2:port", [&] (const Term& value)
                                {
                                    out.write (value, "lv2:symbol", text (symbolOf (*param)));
                                    out.write (value, "pset:value", decimal (defaultOf (*param)));
                                });
            }
        }
    }
} // namespace

juce::String manifestTtl (const BundleIdentity& id, juce::AudioProcessor& processor)
{
    TurtleWriter out ({ { "lv2", "http://lv2plug.in/ns/lv2core#" },
                        { "pset", "http://lv2plug.in/ns/ext/presets#" },
                        { "rdfs", "http://www.w3.org/2000/01/rdf-schema#" },
                        { "ui", "http://lv2plug.in/ns/extensions/ui#" } });

    const auto plugin = iri (id.uri);
    out.write (plugin, "a", curie ("lv2:Plugin"));
    out.write (plugin, "lv2:binary", fileIri (id.binaryFile));
    out.write (plugin, "rdfs:seeAlso", fileIri ("dsp.ttl"));

    const auto ui = iri (id.uri + ":UI");
    out.write (ui, "a", curie ("ui:X11UI"));
    out.write (ui, "lv2:binary", fileIri (id.binaryFile));
    out.write (ui, "rdfs:seeAlso", fileIri ("ui.ttl"));

    writeDefaultPreset (out, id, processor);
    return out.finish();
}

juce::String dspTtl (const BundleIdentity& id, juce::AudioProcessor& processor, juce::String& error)
{
    TurtleWriter out ({ { "doap", "http://usefulinc.com/ns/doap#" },
                        { "foaf", "http://xmlns.com/foaf/0.1/" },
                        { "lv2", "http://lv2plug.in/ns/lv2core#" },
                        { "opts", "http://lv2plug.in/ns/ext/options#" },
                        { "bufs", "http://lv2plug.in/ns/ext/buf-size#" },
                        { "pg", "http://lv2plug.in/ns/ext/port-groups#" },
                        { "pprop", "http://lv2plug.in/ns/ext/port-props#" },
                        { "rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#" },
                        { "rdfs", "http://www.w3.org/2000/01/rdf-schema#" },
                        { "state", "http://lv2plug.in/ns/ext/state#" },
                        { "ui", "http://lv2plug.in/ns/extensions/ui#" },
                        { "units", "http://lv2plug.in/ns/extensions/units#" },
                        { "urid", "http://lv2plug.in/ns/ext/urid#" },
                        { "plug", id.uri + ":" } });

    writeTruePeakUnit (out);
    writePortGroups (out);

    const auto plugin = iri (id.uri);
    writeProject (out, plugin, id);
    writeFeatures (out, plugin, id);
    writeAudioPorts (out, plugin);
    writeLatencyPort (out, plugin, processor);
    writeHostControlPorts (out, plugin);
    writeSettingPorts (out, plugin, processor, error);

    const auto ttl = out.finish();
    return error.isEmpty() ? ttl : juce::String();
}

juce::String uiTtl (const BundleIdentity& id)
{
    TurtleWriter out ({ { "lv2", "http://lv2plug.in/ns/lv2core#" },
                        { "ui", "http://lv2plug.in/ns/extensions/ui#" } });

    const auto ui = iri (id.uri + ":UI");
    out.write (ui, "a", curie ("ui:X11UI"));
    out.write (ui, "lv2:requiredFeature", { curie ("ui:parent"), curie ("ui:idleInterface"), iri ("http://lv2plug.in/ns/ext/instance-access") });
    out.write (ui, "lv2:optionalFeature", { curie ("ui:noUserResize"), curie ("ui:resize"), curie ("ui:touch") });
    out.write (ui, "lv2:extensionData", curie ("ui:idleInterface"));
    return out.finish();
}

} // namespace lm::lv2
