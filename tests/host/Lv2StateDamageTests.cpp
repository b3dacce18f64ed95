// A session file can be damaged on disk, in a sync conflict or by a save cut
// short, and an LV2 host hands whatever it still holds back to the plug-in:
// lilv parses the Turtle, passes the plug-in's own properties to its state
// interface and gives the saved port values to the host, which writes them to
// the control ports. These tests do the same, through the built bundle and
// lilv's state API, with damaged states made from one that the plug-in saved.
//
// What a state holds for the plug-in: a port value for each setting, the
// plug-in's block (its settings and preset name, in JUCE's base-64 text) and
// a marker that says the port values hold the settings too.

#include "Lv2Support.h"

#include <gtest/gtest.h>

#include <charconv>
#include <iostream>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <random>
#include <unistd.h>

namespace
{
using namespace lv2test;

constexpr double rate = 48000.0;
constexpr int block = 512;
const std::string stateKey = std::string (pluginUri) + ":StateString";
const std::string markerKey = std::string (pluginUri) + ":settingsOnPorts";
constexpr auto stateSubject = "urn:ktr:test-state"; // the subject BareLv2Host::saveState gives a state

using Values = std::map<std::string, float>; // a value for each setting, by port symbol

/** The shortest text that reads back as the same float, as a Turtle number. */
std::string number (float value)
{
    if (std::isnan (value))
        return "\"NaN\"^^xsd:float";

    if (std::isinf (value))
        return value > 0 ? "\"INF\"^^xsd:float" : "\"-INF\"^^xsd:float";

    char text[32];
    const auto end = std::to_chars (std::begin (text), std::end (text), value).ptr;
    std::string result (text, end);
    return result.find_first_of (".e") == std::string::npos ? result + ".0" : result;
}

/** A state in Turtle, taken apart so that each piece can be damaged on its own. */
struct StateParts
{
    std::vector<std::pair<std::string, std::string>> ports;      // symbol, Turtle object of pset:value
    std::vector<std::pair<std::string, std::string>> properties; // key IRI, Turtle object
    bool withStateNode = true;

    std::string turtle() const
    {
        std::string t = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                        "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                        "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                        "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n\n"
                        "<" + std::string (stateSubject) + ">\n\ta pset:Preset ;\n\tlv2:appliesTo <"
                        + std::string (pluginUri) + ">";

        for (size_t i = 0; i < ports.size(); ++i)
            t += (i == 0 ? " ;\n\tlv2:port [\n" : " , [\n") + std::string ("\t\tlv2:symbol \"") + ports[i].first
                 + "\" ;\n\t\tpset:value " + ports[i].second + "\n\t]";

        if (withStateNode)
        {
            t += " ;\n\tstate:state [";

            for (const auto& [key, object] : properties)
                t += "\n\t\t<" + key + "> " + object + " ;";

            t += "\n\t]";
        }

        return t + " .\n";
    }
};

/** The plug-in's block in the base-64 text that its state holds, from its XML. */
std::string encodedBlock (const juce::XmlElement& xml)
{
    juce::MemoryBlock bytes;
    juce::AudioProcessor::copyXmlToBinary (xml, bytes);
    return "\"" + bytes.toBase64Encoding().toStdString() + "\"";
}

//==============================================================================
/** What a damaged state must leave each setting at, as far as the damage
    decides it. The block is all or nothing; a port value that the host
    writes is a change the plug-in takes. */
struct Expectation
{
    enum class Block
    {
        restores,  // every setting from the block, but for the ones below
        refused,   // nothing from the block
        either,    // all from the block or none of it
        unknown    // damaged bytes: any reading at all, within range
    };

    Block block = Block::restores;
    Values fromBlock;                                 // where the block holds something else than the saved value
    std::map<std::string, std::vector<float>> oneOf;  // where the block may give one of several values
};

struct SettingPort
{
    std::string symbol;
    float minimum, maximum, defaultValue;
    bool integer;
};

class Lv2DamagedState : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (host.loaded());
        ASSERT_TRUE (oracle.loaded());

        for (const auto* port : host.bundle.settingPorts())
        {
            const auto range = host.bundle.range (port);
            ports.push_back ({ host.bundle.symbol (port).toStdString(), range.minimum, range.maximum, range.defaultValue,
                               host.bundle.portIs (port, LV2_CORE__integer) });
        }

        ASSERT_FALSE (ports.empty());

        // Each setting starts from a far end away from its default and is
        // saved at another value, so a reading tells where it came from.
        Values beforeValues, savedValues;

        for (const auto& p : ports)
        {
            const auto farEnd = p.defaultValue != p.maximum ? p.maximum : p.minimum;
            const auto middle = p.integer ? std::round (0.5f * (p.minimum + p.maximum)) : 0.5f * (p.minimum + p.maximum);
            beforeValues[p.symbol] = farEnd;
            savedValues[p.symbol] = middle != farEnd ? middle : (farEnd == p.maximum ? p.minimum : p.maximum);
        }

        lilv_instance_activate (host.lilvInstance());
        lilv_instance_activate (oracle.lilvInstance());

        savedState = stateWithPortValues (savedValues);

        // lilv writes a state without the prefixes it knows; a session file declares them.
        savedStateFile = "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
                         "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                         "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                         "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                         "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                         "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n\n"
                         + savedState;
        saved = settings();
        savedXml = pluginXml (host);
        savedBlock = host.savePluginProperties()[stateKey].value;
        ASSERT_NE (savedXml, nullptr);

        beforeState = stateWithPortValues (beforeValues);
        before = settings();

        for (const auto& p : ports)
            ASSERT_NE (saved[p.symbol], before[p.symbol]) << p.symbol;
    }

    void TearDown() override
    {
        lilv_instance_deactivate (host.lilvInstance());
        lilv_instance_deactivate (oracle.lilvInstance());
    }

    /** Sets the ports, runs a block and returns the state that lilv saves then. */
    std::string stateWithPortValues (const Values& values)
    {
        for (const auto& [symbol, value] : values)
            host.control (symbol.c_str()) = value;

        runBlock (host);
        return host.saveState();
    }

    static void runBlock (BareLv2Host& h)
    {
        juce::AudioBuffer<float> silence (2, 64);
        silence.clear();
        h.run (silence, 0, silence.getNumSamples());
    }

    static std::unique_ptr<juce::XmlElement> pluginXml (BareLv2Host& h)
    {
        const auto properties = h.savePluginProperties();
        const auto found = properties.find (stateKey);

        if (found == properties.end() || found->second.value.empty())
            return {};

        const auto& text = found->second.value;
        juce::MemoryBlock bytes;

        if (! bytes.fromBase64Encoding (juce::String::fromUTF8 (text.data(), (int) strnlen (text.data(), text.size()))))
            return {};

        return juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
    }

    /** The settings as the plug-in would save them now; NaN where it saves none. */
    Values settings() { return settingsOf (host); }

    Values settingsOf (BareLv2Host& h) const
    {
        Values values;
        const auto xml = pluginXml (h);

        for (const auto& p : ports)
        {
            values[p.symbol] = std::numeric_limits<float>::quiet_NaN();

            if (xml != nullptr)
                if (const auto* param = xml->getChildByAttribute ("id", p.symbol))
                    values[p.symbol] = (float) param->getDoubleAttribute ("value", std::nan (""));
        }

        return values;
    }

    /** The setting that a port value becomes, as an intact instance takes it. */
    float asSetting (const std::string& symbol, float portValue)
    {
        const auto key = std::make_pair (symbol, portValue);

        if (const auto found = oracleCache.find (key); found != oracleCache.end())
            return found->second;

        oracle.control (symbol.c_str()) = portValue;
        runBlock (oracle);
        return oracleCache[key] = settingsOf (oracle)[symbol];
    }

    /** Puts the instance and the host's ports back to the settings before. */
    void reset()
    {
        ASSERT_TRUE (host.restoreState (beforeState));
        runBlock (host);
    }

    //==============================================================================
    /** A damaged state made of pieces of the saved one, and what it must lead to. */
    struct Case
    {
        std::string turtle, label;
        Expectation expected;
    };

    Case structuredCase (std::mt19937& rng)
    {
        Case c;
        StateParts parts;
        const auto pick = [&rng] (int n) { return (int) (rng() % (uint32_t) n); };

        for (const auto& p : ports)
        {
            const auto value = saved[p.symbol];
            const auto span = p.maximum - p.minimum;

            switch (pick (10))
            {
                case 0: break; // missing
                case 1: parts.ports.emplace_back (p.symbol, number (std::nanf (""))); break;
                case 2: parts.ports.emplace_back (p.symbol, number (p.maximum + 1.0e6f * (1.0f + span))); break;
                case 3: parts.ports.emplace_back (p.symbol, number (p.minimum - 1.0e30f)); break;
                case 4: parts.ports.emplace_back (p.symbol, pick (2) == 0 ? "\"1e300\"^^xsd:double" : "\"-INF\"^^xsd:float"); break;
                case 5: parts.ports.emplace_back (p.symbol, std::vector<std::string> { "\"twelve\"", "true", "<urn:ktr:nothing>", "[ a <urn:ktr:nothing> ]" }[(size_t) pick (4)]); break;
                case 6: parts.ports.emplace_back (p.symbol, std::to_string (pick (2) == 0 ? 2147483647 : -7)); break;
                case 7:
                    parts.ports.emplace_back (p.symbol, number (value));
                    parts.ports.emplace_back (p.symbol, number (p.minimum + span * std::uniform_real_distribution<float> (0.0f, 1.0f) (rng)));
                    break;
                default: parts.ports.emplace_back (p.symbol, number (value)); break; // intact
            }
        }

        std::shuffle (parts.ports.begin(), parts.ports.end(), rng);
        c.label = "ports damaged; ";

        auto& e = c.expected;
        const auto intactBlock = "\"" + std::string (savedBlock.data(), strnlen (savedBlock.data(), savedBlock.size())) + "\"";

        switch (pick (16))
        {
            case 0: c.label += "block missing"; e.block = Expectation::Block::refused; break;
            case 1: c.label += "block as a number"; parts.properties.emplace_back (stateKey, pick (2) == 0 ? "42" : "1.5"); e.block = Expectation::Block::refused; break;
            case 2: c.label += "block as a boolean"; parts.properties.emplace_back (stateKey, "true"); e.block = Expectation::Block::refused; break;
            case 3: c.label += "block as a chunk"; parts.properties.emplace_back (stateKey, intactBlock + "^^xsd:base64Binary"); e.block = Expectation::Block::refused; break;
            case 4: c.label += "block as a URI or an object"; parts.properties.emplace_back (stateKey, pick (2) == 0 ? "<urn:ktr:nothing>" : "[ a <urn:ktr:nothing> ]"); e.block = Expectation::Block::refused; break;
            case 5: c.label += "block empty or not base 64"; parts.properties.emplace_back (stateKey, pick (2) == 0 ? "\"\"" : "\"not a block at all\""); e.block = Expectation::Block::refused; break;
            case 6:
            {
                c.label += "block cut short";
                const auto cut = 1 + (size_t) pick ((int) intactBlock.size() - 2);
                parts.properties.emplace_back (stateKey, intactBlock.substr (0, cut) + "\"");
                e.block = Expectation::Block::unknown;
                break;
            }
            case 7:
            {
                c.label += "block with characters changed";
                auto damaged = intactBlock;
                const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/.";
                for (int n = 1 + pick (4); --n >= 0;)
                    damaged[1 + (size_t) pick ((int) damaged.size() - 2)] = alphabet[(size_t) pick ((int) alphabet.size())];
                parts.properties.emplace_back (stateKey, damaged);
                e.block = Expectation::Block::unknown;
                break;
            }
            case 8:
            {
                c.label += "block given twice";
                parts.properties.emplace_back (stateKey, intactBlock);
                parts.properties.emplace_back (stateKey, pick (2) == 0 ? "42" : "\"not a block\"");
                e.block = Expectation::Block::either;
                break;
            }
            case 9: case 10: case 11: case 12:
                c.label += damagedXml (parts, e, rng);
                break;
            default: c.label += "block intact"; parts.properties.emplace_back (stateKey, intactBlock); break;
        }

        switch (pick (6))
        {
            case 0: break;
            case 1: parts.properties.emplace_back (markerKey, "\"yes\""); break;
            case 2: parts.properties.emplace_back (markerKey, "0"); break;
            default: parts.properties.emplace_back (markerKey, "true"); break;
        }

        std::shuffle (parts.properties.begin(), parts.properties.end(), rng);
        c.turtle = parts.turtle();
        return c;
    }

    /** The plug-in's block with one setting's entry damaged inside its XML. */
    std::string damagedXml (StateParts& parts, Expectation& e, std::mt19937& rng)
    {
        const auto pick = [&rng] (int n) { return (int) (rng() % (uint32_t) n); };
        const auto& p = ports[(size_t) pick ((int) ports.size())];
        juce::XmlElement xml (*savedXml);
        auto* param = xml.getChildByAttribute ("id", p.symbol);
        std::string label = "block XML: " + p.symbol + " ";

        if (param == nullptr)
        {
            ADD_FAILURE() << p.symbol << " missing from the saved block";
            return label;
        }

        switch (pick (6))
        {
            case 0:
                label += "unreadable";
                param->setAttribute ("value", std::vector<juce::String> { "abc", "nan", "inf", "", "1,5", "0x" }[(size_t) pick (6)]);
                e.block = Expectation::Block::either;
                e.oneOf[p.symbol] = { before[p.symbol] }; // it keeps its value either way
                break;
            case 1:
                label += "far outside its range";
                param->setAttribute ("value", pick (2) == 0 ? 1.0e30 : -1.0e30);
                e.fromBlock[p.symbol] = asSetting (p.symbol, (float) param->getDoubleAttribute ("value"));
                break;
            case 2:
                label += "missing";
                xml.removeChildElement (param, true);
                e.block = Expectation::Block::either;
                e.oneOf[p.symbol] = { before[p.symbol], asSetting (p.symbol, p.defaultValue) };
                break;
            case 3:
            {
                label += "given twice";
                auto* twice = new juce::XmlElement (*param);
                twice->setAttribute ("value", (double) before[p.symbol]);
                xml.insertChildElement (twice, pick (2) == 0 ? 0 : -1);
                e.oneOf[p.symbol] = { saved[p.symbol], before[p.symbol] };
                break;
            }
            case 4:
                label += "not a PARAM";
                param->setTagName ("NOTAPARAM");
                e.block = Expectation::Block::either;
                e.oneOf[p.symbol] = { before[p.symbol], asSetting (p.symbol, p.defaultValue) };
                break;
            default:
                label = "block XML of another plug-in";
                xml.setTagName ("SomethingElse");
                e.block = Expectation::Block::refused;
                break;
        }

        // A block without the settings on the ports, as older sessions hold it,
        // shows what the block alone restores.
        if (pick (2) == 0)
            parts.ports.clear();

        parts.properties.emplace_back (stateKey, encodedBlock (xml));
        return label;
    }

    /** The real saved Turtle with its bytes damaged. */
    Case rawCase (std::mt19937& rng)
    {
        const auto pick = [&rng] (int n) { return (int) (rng() % (uint32_t) n); };
        Case c;
        c.turtle = savedStateFile;
        c.expected.block = Expectation::Block::unknown;
        const auto at = (size_t) pick ((int) c.turtle.size());

        switch (pick (4))
        {
            case 0: c.label = "Turtle cut short"; c.turtle.resize (at); break;
            case 1:
                c.label = "Turtle with bits flipped";
                for (int n = 1 + pick (4); --n >= 0;)
                    c.turtle[(size_t) pick ((int) c.turtle.size())] ^= (char) (1 << pick (7));
                break;
            case 2: c.label = "Turtle with a span removed"; c.turtle.erase (at, (size_t) (1 + pick (80))); break;
            default: c.label = "Turtle with a span repeated"; c.turtle.insert (at, c.turtle.substr (at, (size_t) (1 + pick (80)))); break;
        }

        return c;
    }

    Case emptyCase (std::mt19937& rng)
    {
        Case c;
        StateParts parts;
        parts.withStateNode = rng() % 2 == 0;
        c.turtle = parts.turtle();
        c.label = parts.withStateNode ? "empty state" : "state without plug-in state";
        c.expected.block = Expectation::Block::refused;
        return c;
    }

    //==============================================================================
    /** Restores the state from a session file, as hosts keep states; the
        file stays on disk until the next case, so a crash leaves the state
        that caused it behind. */
    bool restore (const Case& c)
    {
        // A file of each test's own: CTest runs the fixture's tests side by side.
        const juce::String test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const auto file = juce::File (KTR_TEST_OUTPUT_DIR).getChildFile ("lv2-state-damage-last-" + test + ".ttl");
        file.replaceWithData (c.turtle.data(), c.turtle.size());
        return host.restoreStateFile (file, stateSubject);
    }

    /** Restores a damaged state and checks every setting; false on the first fault. */
    bool check (const Case& c)
    {
        const auto restored = restore (c);
        lastRestored = restored;
        runBlock (host);
        now = settings();
        const auto& e = c.expected;

        const auto fail = [&] (const std::string& symbol, const std::string& what)
        {
            ADD_FAILURE() << c.label << ": " << symbol << " " << what << " (now " << now.at (symbol) << ", before "
                          << before[symbol] << ", saved " << saved[symbol] << ")\n" << c.turtle;
            return false;
        };

        // The value that the port value the host wrote last means, where it is a change.
        Values fromPorts;
        for (const auto& [symbol, value] : host.portValuesRestored)
            fromPorts[symbol] = value;

        std::vector<std::string> followBlock;

        for (const auto& p : ports)
        {
            const auto value = now.at (p.symbol);

            if (! std::isfinite (value))
                return fail (p.symbol, "is not finite");

            if (value < p.minimum || value > p.maximum)
                return fail (p.symbol, "is out of range");

            if (p.integer && value != std::round (value))
                return fail (p.symbol, "is not a whole number");

            if (! restored)
            {
                if (value != before[p.symbol])
                    return fail (p.symbol, "moved, although lilv could not read the state");
                continue;
            }

            if (const auto port = fromPorts.find (p.symbol);
                port != fromPorts.end() && ! std::isnan (port->second) && port->second != before[p.symbol])
            {
                if (value != asSetting (p.symbol, port->second))
                    return fail (p.symbol, "did not follow its port value " + std::to_string (port->second));
                continue;
            }

            if (e.block == Expectation::Block::unknown)
                continue;

            const auto blockValue = e.fromBlock.count (p.symbol) != 0 ? e.fromBlock.at (p.symbol) : saved[p.symbol];

            if (const auto choices = e.oneOf.find (p.symbol); choices != e.oneOf.end())
            {
                if (std::find (choices->second.begin(), choices->second.end(), value) == choices->second.end())
                    return fail (p.symbol, "is none of the values the block allows");
                continue;
            }

            if (e.block == Expectation::Block::restores && value != blockValue)
                return fail (p.symbol, "did not take the block's value");

            if (e.block == Expectation::Block::refused && value != before[p.symbol])
                return fail (p.symbol, "moved, although the block could not be read");

            if (e.block == Expectation::Block::either)
                followBlock.push_back (p.symbol);
        }

        // All from the block or none of it.
        if (! followBlock.empty())
        {
            const auto tookBlock = now.at (followBlock[0]) == saved[followBlock[0]];

            for (const auto& symbol : followBlock)
                if (now.at (symbol) != (tookBlock ? saved[symbol] : before[symbol]))
                    return fail (symbol, tookBlock ? "kept its value where the others took the block's"
                                                   : "took the block's value where the others kept theirs");
        }

        return true;
    }

    BareLv2Host host { rate, block }, oracle { rate, block };
    std::vector<SettingPort> ports;
    std::map<std::pair<std::string, float>, float> oracleCache;
    std::string savedState, savedStateFile, beforeState;
    std::unique_ptr<juce::XmlElement> savedXml;
    std::vector<char> savedBlock;
    Values saved, before, now;
    bool lastRestored = false;
};

/** lilv reports every malformed state on standard error; those reports go to
    a file beside the other test output instead of filling the test log. */
class StandardErrorToFile
{
public:
    explicit StandardErrorToFile (const juce::File& file)
    {
        std::fflush (stderr);
        saved = dup (STDERR_FILENO);
        const auto fd = open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        if (fd >= 0)
        {
            dup2 (fd, STDERR_FILENO);
            close (fd);
        }
    }

    ~StandardErrorToFile()
    {
        std::fflush (stderr);
        dup2 (saved, STDERR_FILENO);
        close (saved);
    }

private:
    int saved = -1;
};

TEST_F (Lv2DamagedState, IntactStatesRestoreExactly)
{
    reset();
    EXPECT_EQ (settings(), before);
    ASSERT_TRUE (host.restoreState (savedState));
    runBlock (host);
    EXPECT_EQ (settings(), saved);

    // The same state as a session file, which the damaged states start from.
    reset();
    ASSERT_TRUE (restore ({ savedStateFile, "intact session file", {} }));
    runBlock (host);
    EXPECT_EQ (settings(), saved);
}

// 10,000 damaged states from a fixed seed: most are pieces of the saved state
// damaged one by one (so what each setting must become is known), the rest
// the saved Turtle with its bytes damaged, and empty states.
TEST_F (Lv2DamagedState, SeededDamageNeverCrashesAndKeepsEverySettingInRange)
{
    constexpr int damagedStates = 10000;
    constexpr int reportedFaults = 5;
    std::mt19937 rng (20261217);
    int faults = 0, parsed = 0, moved = 0, kept = 0;

    {
        const StandardErrorToFile quiet (juce::File (KTR_TEST_OUTPUT_DIR).getChildFile ("lv2-state-damage-stderr.log"));

        for (int round = 0; round < damagedStates; ++round)
        {
            reset();
            const auto kind = rng() % 10;
            const auto c = kind < 6 ? structuredCase (rng) : kind < 9 ? rawCase (rng) : emptyCase (rng);

            if (faults >= reportedFaults)
            {
                restore (c);
                runBlock (host);
                continue;
            }

            if (! check (c))
                ++faults;

            parsed += lastRestored ? 1 : 0;
            (now == before ? kept : moved) += 1;
        }
    }

    EXPECT_EQ (faults, 0) << "showing the first " << reportedFaults;

    // lilv must read most of the damaged states, and both outcomes must
    // occur often, or the damage tested nothing.
    EXPECT_GT (parsed, damagedStates / 2);
    EXPECT_GT (moved, damagedStates / 10);
    EXPECT_GT (kept, damagedStates / 50);
    std::cout << parsed << " of " << damagedStates << " damaged states read by lilv; " << moved << " moved a setting, "
              << kept << " left every setting as it was\n";

    // The instance still restores and runs after all of that.
    reset();
    ASSERT_TRUE (host.restoreState (savedState));
    auto audio = material (rate, 0.2);
    for (int start = 0; start < audio.getNumSamples(); start += block)
        host.run (audio, start, juce::jmin (block, audio.getNumSamples() - start));
    EXPECT_EQ (settings(), saved);

    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (audio.getSample (ch, i))) << "channel " << ch << ", sample " << i;
}

} // namespace
