// A project file can be damaged on disk, in a sync conflict or by a save cut
// short. Whatever the plug-in's saved block has become, the host hands it back
// through the VST3 component's setState; these tests do the same through the
// built bundle and check that the host survives and the plug-in either keeps
// its settings or takes them from the block.
//
// The wrapper appends its own trailer to the plug-in's block:
//   plug-in block | 8 zero bytes | tree | 64-bit tree size | "JUCEPrivateData"
// and the tree carries the bypass flag.

#include "HostedPlugin.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace
{
const juce::String trailerId ("JUCEPrivateData");
constexpr size_t sizeFieldBytes = 8;

juce::File fixtureFile()
{
    return juce::File (juce::String (KTR_FIXTURE_DIR)).getChildFile ("vst3-component-state-1.0.0.bin");
}

/** The four parameter texts and the wrapper's bypass, as a host shows them. */
struct Settings
{
    std::vector<juce::String> values;
    juce::String bypass;

    bool operator== (const Settings& o) const { return values == o.values && bypass == o.bypass; }
};

void PrintTo (const Settings& s, std::ostream* os)
{
    for (auto& v : s.values)
        *os << v << ", ";
    *os << "bypass " << s.bypass;
}

Settings settingsOf (juce::AudioPluginInstance& p)
{
    Settings s;
    const auto& params = p.getParameters();

    for (int k = 0; k < 4; ++k)
        s.values.push_back (params[k]->getCurrentValueAsText());

    s.bypass = p.getBypassParameter() != nullptr ? p.getBypassParameter()->getCurrentValueAsText() : "none";
    return s;
}

// What the fixture holds: +6.0 dB, -2.5 dBTP, 120 ms, Tape, bypassed. A fresh
// instance differs in every one of them.
const std::vector<juce::String> savedValues { "+6.0 dB", "-2.5 dBTP", "120 ms", "Tape" };
const std::vector<juce::String> freshValues { "+0.0 dB", "-1.0 dBTP", "100 ms", "Clean" };

/** Sets the fixture's values and bypass through the host. */
void setSavedValues (juce::AudioPluginInstance& p, bool bypassed)
{
    const float normalised[] { 0.25f, 3.5f / 5.9f, 0.5f, 1.0f };

    for (int k = 0; k < 4; ++k)
        p.getParameters()[k]->setValueNotifyingHost (normalised[k]);

    p.getBypassParameter()->setValueNotifyingHost (bypassed ? 1.0f : 0.0f);
}

juce::MemoryBlock readFixture()
{
    juce::MemoryBlock block;
    fixtureFile().loadFileAsData (block);
    return block;
}

/** Where the wrapper's trailer starts and what it holds, read from an intact block. */
struct Layout
{
    size_t pluginBytes = 0, treeBytes = 0;
};

Layout layoutOf (const juce::MemoryBlock& block)
{
    const auto n = block.getSize();
    std::uint64_t tree = 0;
    std::memcpy (&tree, static_cast<const char*> (block.getData()) + n - (size_t) trailerId.length() - sizeFieldBytes, sizeFieldBytes);
    return { n - (size_t) tree - 2 * sizeFieldBytes - (size_t) trailerId.length(), (size_t) tree };
}

juce::MemoryBlock withTreeSize (juce::MemoryBlock block, std::uint64_t size)
{
    const auto at = block.getSize() - (size_t) trailerId.length() - sizeFieldBytes;
    block.copyFrom (&size, (int) at, sizeFieldBytes); // the host is little-endian, as the wrapper writes it
    return block;
}

juce::MemoryBlock slice (const juce::MemoryBlock& block, size_t from, size_t count)
{
    return juce::MemoryBlock (static_cast<const char*> (block.getData()) + from, count);
}

juce::MemoryBlock joined (std::initializer_list<juce::MemoryBlock> parts)
{
    juce::MemoryBlock out;
    for (const auto& p : parts)
        out.append (p.getData(), p.getSize());
    return out;
}

juce::MemoryBlock sizeField (std::uint64_t size) { return juce::MemoryBlock (&size, sizeFieldBytes); }
juce::MemoryBlock idBytes() { return juce::MemoryBlock (trailerId.toRawUTF8(), (size_t) trailerId.length()); }

//==============================================================================
class StateThroughHost : public HostedPlugin
{
protected:
    void SetUp() override
    {
        plugin = instantiate();
        ASSERT_NE (plugin, nullptr);
        fresh = hostState();
        fresh.settings = settingsOf (*plugin);
        ASSERT_EQ (fresh.settings.values, freshValues);
        ASSERT_EQ (fresh.settings.bypass, "Off");

        if (writingFixtures())
            return;

        fixture = readFixture();
        ASSERT_GT (fixture.getSize(), 64u) << "missing fixture " << fixtureFile().getFullPathName();
        ASSERT_TRUE (containsBytes (fixture, trailerId)) << "the fixture must carry the wrapper's trailer";
    }

    static bool writingFixtures()
    {
        return juce::SystemStats::getEnvironmentVariable ("KTR_WRITE_FIXTURES", {}) == "1";
    }

    struct SavedHostState
    {
        juce::MemoryBlock bytes;
        Settings settings;
    };

    SavedHostState hostState()
    {
        SavedHostState s;
        plugin->getStateInformation (s.bytes);
        return s;
    }

    /** Puts the instance back to the fresh state, then hands it component as
        the plug-in's block of a saved project. */
    Settings load (const juce::MemoryBlock& component)
    {
        plugin->setStateInformation (fresh.bytes.getData(), (int) fresh.bytes.getSize());
        const auto project = withComponentState (fresh.bytes, component);
        plugin->setStateInformation (project.getData(), (int) project.getSize());
        return settingsOf (*plugin);
    }

    Settings fromBlock (bool bypassFromBlock) const
    {
        return { savedValues, bypassFromBlock ? "On" : "Off" };
    }

    juce::MemoryBlock fixture;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    SavedHostState fresh;
};

// With KTR_WRITE_FIXTURES=1 this writes the fixture from the build under test
// instead; the committed file was written by version 1.0.0 before the
// wrapper learnt to check its trailer.
TEST_F (StateThroughHost, StateSavedByThePreviousBuildRestores)
{
    if (writingFixtures())
    {
        setSavedValues (*plugin, true);
        processOneBlock (*plugin);
        const auto component = componentState (hostState().bytes);
        ASSERT_TRUE (fixtureFile().replaceWithData (component.getData(), component.getSize()));
        fixture = component;
    }

    EXPECT_EQ (load (fixture), fromBlock (true));
}

// The fixture predates the monitoring switches: whatever they stood at, a
// project saved then opens with the output at its own level.
TEST_F (StateThroughHost, StateSavedBeforeTheSwitchesOpensThemAtTheirDefaults)
{
    auto* listen = byName (*plugin, "Listen");
    auto* unity = byName (*plugin, "Unity Gain");
    ASSERT_NE (listen, nullptr);
    ASSERT_NE (unity, nullptr);
    listen->setValueNotifyingHost (1.0f);
    unity->setValueNotifyingHost (1.0f);
    processOneBlock (*plugin);
    ASSERT_EQ (listen->getCurrentValueAsText(), "Removed");

    const auto project = withComponentState (fresh.bytes, fixture);
    plugin->setStateInformation (project.getData(), (int) project.getSize());

    EXPECT_EQ (settingsOf (*plugin), fromBlock (true));
    EXPECT_EQ (listen->getCurrentValueAsText(), "Output");
    EXPECT_EQ (unity->getCurrentValueAsText(), "Off");
}

struct BypassRoundTrip
{
    const char* label;
    bool bypassed;
};

class BypassStateTable : public StateThroughHost, public testing::WithParamInterface<BypassRoundTrip> {};

TEST_P (BypassStateTable, SurvivesSaveAndRestore)
{
    setSavedValues (*plugin, GetParam().bypassed);
    processOneBlock (*plugin);
    const auto saved = componentState (hostState().bytes);

    auto second = instantiate();
    ASSERT_NE (second, nullptr);
    const auto project = withComponentState (fresh.bytes, saved);
    second->setStateInformation (project.getData(), (int) project.getSize());

    EXPECT_EQ (settingsOf (*second), fromBlock (GetParam().bypassed));
}

INSTANTIATE_TEST_SUITE_P (Host, BypassStateTable,
                          testing::Values (BypassRoundTrip { "Bypassed", true }, BypassRoundTrip { "Active", false }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.label); });

//==============================================================================
struct DamageCase
{
    const char* label;
    std::function<juce::MemoryBlock (const juce::MemoryBlock& intact, Layout)> damage;
    bool settingsFromBlock, bypassFromBlock;
};

void PrintTo (const DamageCase& c, std::ostream* os) { *os << c.label; }

class DamagedTrailerTable : public StateThroughHost, public testing::WithParamInterface<DamageCase> {};

TEST_P (DamagedTrailerTable, KeepsOrTakesSettingsAsTheBlockAllows)
{
    const auto& c = GetParam();
    const auto damaged = c.damage (fixture, layoutOf (fixture));

    EXPECT_EQ (load (damaged), (Settings { c.settingsFromBlock ? savedValues : freshValues,
                                           c.bypassFromBlock ? "On" : "Off" }));
}

// A trailer that cannot fit is treated as absent: the plug-in gets the whole
// block, finds its own data intact at the start and takes it; the bypass stays.
INSTANTIATE_TEST_SUITE_P (
    Host, DamagedTrailerTable,
    testing::Values (
        DamageCase { "Intact", [] (auto& b, auto) { return b; }, true, true },
        DamageCase { "SizeLargerThanBlock", [] (auto& b, auto) { return withTreeSize (b, b.getSize() + 1); }, true, false },
        DamageCase { "SizeAllOnes", [] (auto& b, auto) { return withTreeSize (b, ~std::uint64_t {}); }, true, false },
        // Sizes that make the wrapper's unsigned subtraction wrap around to a
        // small, harmless-looking remainder.
        DamageCase { "SizeWrapsToNothing", [] (auto& b, auto) { return withTreeSize (b, std::uint64_t {} - (std::uint64_t) trailerId.length() - sizeFieldBytes); }, true, false },
        DamageCase { "SizeWrapsToWholeBlock", [] (auto& b, auto) { return withTreeSize (b, std::uint64_t {} - 2 * sizeFieldBytes - (std::uint64_t) trailerId.length()); }, true, false },
        DamageCase { "SizeOneByteTooLarge", [] (auto& b, auto l) { return withTreeSize (b, l.pluginBytes + l.treeBytes + 1); }, true, false },
        // The largest size that fits points the tree at the plug-in's own
        // bytes and leaves the plug-in nothing: its settings stay.
        DamageCase { "SizeFillsBlock", [] (auto& b, auto l) { return withTreeSize (b, l.pluginBytes + l.treeBytes); }, false, false },
        DamageCase { "SizeZero", [] (auto& b, auto) { return withTreeSize (b, 0); }, true, false },
        DamageCase { "LastByteCut", [] (auto& b, auto) { return slice (b, 0, b.getSize() - 1); }, true, false },
        DamageCase { "TrailerWithoutTree", [] (auto& b, auto l) {
            return joined ({ slice (b, 0, l.pluginBytes), sizeField (l.treeBytes), idBytes() }); }, false, false },
        DamageCase { "TreeWithoutPluginBlock", [] (auto& b, auto l) { return slice (b, l.pluginBytes, b.getSize() - l.pluginBytes); }, false, true },
        DamageCase { "PluginBlockWithoutTrailer", [] (auto& b, auto l) { return slice (b, 0, l.pluginBytes); }, true, false },
        DamageCase { "SizeAndIdentifierOnly", [] (auto&, auto l) { return joined ({ sizeField (l.treeBytes), idBytes() }); }, false, false },
        DamageCase { "IdentifierAlone", [] (auto&, auto) { return idBytes(); }, false, false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.label); });

TEST_F (StateThroughHost, EveryBitOfTheTreeSize)
{
    const auto layout = layoutOf (fixture);
    const auto fits = (std::uint64_t) (layout.pluginBytes + layout.treeBytes);

    for (int bit = 0; bit < 64; ++bit)
    {
        const auto size = (std::uint64_t) layout.treeBytes ^ (std::uint64_t { 1 } << bit);
        const auto settings = load (withTreeSize (fixture, size));

        if (size > fits)
            EXPECT_EQ (settings, fromBlock (false)) << "bit " << bit;
        else
            EXPECT_TRUE (settings.values == savedValues || settings.values == freshValues) << "bit " << bit;
    }
}

//==============================================================================
/** Bit flips, cuts and splices of a real saved block, as a damaged disk or
    an interrupted sync leaves them. */
juce::MemoryBlock mutate (const juce::MemoryBlock& original, const juce::MemoryBlock& other, int kind, juce::Random& rng)
{
    auto block = original;
    const auto size = (int) block.getSize();

    if (kind == 0)
    {
        for (int flips = 1 + rng.nextInt (4); --flips >= 0;)
            block[rng.nextInt (size)] ^= (char) (1 << rng.nextInt (8));
    }
    else if (kind == 1)
    {
        if (rng.nextBool())
            block.setSize ((size_t) rng.nextInt (size));
        else
            block.removeSection ((size_t) rng.nextInt (size), (size_t) (1 + rng.nextInt (64)));
    }
    else
    {
        const auto from = (size_t) rng.nextInt ((int) other.getSize());
        const auto count = juce::jmin ((size_t) (1 + rng.nextInt (64)), other.getSize() - from);
        const auto to = (size_t) rng.nextInt (size);
        block.removeSection (to, (size_t) rng.nextInt (64));
        block.insert (static_cast<const char*> (other.getData()) + from, count, juce::jmin (to, block.getSize()));
    }

    return block;
}

TEST_F (StateThroughHost, SeededMutationsNeverCrashTheHost)
{
    const auto other = componentState (fresh.bytes);
    juce::Random rng (20261216);
    int taken = 0, kept = 0;

    for (int round = 0; round < 2400; ++round)
    {
        const auto damaged = mutate (fixture, other, round % 3, rng);
        const auto settings = load (damaged);

        if (settings.values == freshValues)
        {
            ++kept;
            continue;
        }

        // Anything the plug-in took must have come from an XML state block.
        ++taken;
        EXPECT_NE (juce::AudioProcessor::getXmlFromBinary (damaged.getData(), (int) damaged.getSize()), nullptr)
            << "round " << round;
    }

    // Both outcomes must occur, or the loop tested nothing.
    EXPECT_GT (taken, 100);
    EXPECT_GT (kept, 100);

    // The instance still restores and runs audio after all of that.
    EXPECT_EQ (load (fixture), fromBlock (true));
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    buffer.setSample (0, 0, 0.5f);
    juce::MidiBuffer midi;
    plugin->prepareToPlay (48000.0, 512);
    plugin->processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));
}
} // namespace
