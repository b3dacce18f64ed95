/*
 * Checks that saved state comes back as it was and that a damaged block is refused as a whole.
 * Helpers build a good block from preset 3, edit its XML or cut its bytes, and wrap it again in
 * JUCE's binary form; the tests feed it to a processor whose values differ from both the defaults
 * and the block, so a partial load or a reset would show. Missing switches, release settings and
 * window size take fallbacks instead of causing a refusal. A last test damages blocks at random
 * and compares what was loaded with what JUCE's own reader finds in them.
 */
#include "Processor.h"
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace
{
struct Snapshot
{
    // Input, ceiling, release and colour only. The switches, release mode, lookahead and window
    // size are not in the snapshot, so tests that concern them read them separately.
    std::array<float, 4> values {};
    juce::String preset;

    // Exact float comparison is intended: a refused block must not move a value at all, and a
    // saved one must survive its trip through text unchanged.
    bool operator== (const Snapshot& other) const { return values == other.values && preset == other.preset; }
};

void PrintTo (const Snapshot& s, std::ostream* os)
{
    *os << "{ " << s.values[0] << ", " << s.values[1] << ", " << s.values[2] << ", " << s.values[3]
        << ", \"" << s.preset << "\" }";
}

Snapshot snapshot (lm::Processor& p)
{
    Snapshot s;
    for (size_t k = 0; k < 4; ++k)
        s.values[k] = p.rawParams[k]->load();
    s.preset = p.presetName();
    return s;
}

juce::MemoryBlock save (lm::Processor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

using ktrtest::setValue;

/** A processor on "Loud club" with the input then moved by hand, so that every
    value differs from its default and from the preset. */
std::unique_ptr<lm::Processor> nonDefaultProcessor()
{
    auto p = std::make_unique<lm::Processor>();
    // Preset 6 gives 8 dB, -0.3 dBTP, 60 ms and Warm; the input then goes to 9.3.
    p->loadPreset (6);
    setValue (*p, "lm_input", 9.3f);
    return p;
}

/** Wraps XML text in the library's state block: magic, length, text, zero. */
juce::MemoryBlock blockFromText (const juce::String& text, int lengthAdjust = 0)
{
    const auto utf8 = text.toRawUTF8();
    // Counted in bytes, not characters, and without the closing zero.
    const auto length = (juce::uint32) std::strlen (utf8);
    juce::MemoryOutputStream out;
    out.writeInt ((int) 0x21324356);
    // lengthAdjust makes the header lie about the text that follows: 10 announces ten bytes more
    // than were written.
    out.writeInt ((int) (length + (juce::uint32) lengthAdjust));
    out.write (utf8, length);
    out.writeByte (0);
    return out.getMemoryBlock();
}

juce::String textOf (const juce::MemoryBlock& block)
{
    // Skips 4 bytes of magic and 4 of length and drops the closing zero, hence 8 and 9. The block
    // must hold at least 9 bytes.
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
}

juce::MemoryBlock firstBytes (const juce::MemoryBlock& block, size_t count)
{
    // Clamped, so asking for more than the block holds gives a plain copy.
    return juce::MemoryBlock (block.getData(), juce::jmin (count, block.getSize()));
}

juce::String validText()
{
    lm::Processor p;
    // "Streaming safe": 4 dB, -1 dBTP, 120 ms, Clean. The tests below expect these numbers
    // whenever an edited block is accepted.
    p.loadPreset (3);
    return textOf (save (p));
}

// Parses the valid text, lets edit change the tree and writes it back on one line, as the plug-in
// saves it. The header is built afterwards, so its length fits the edited text and the edit is the
// only difference.
juce::MemoryBlock validBlockWith (const std::function<void (juce::XmlElement&)>& edit)
{
    auto xml = juce::parseXML (validText());
    edit (*xml);
    return blockFromText (xml->toString (juce::XmlElement::TextFormat().singleLine()));
}

juce::XmlElement* paramChild (juce::XmlElement& root, const juce::String& id)
{
    // Gives the first child with this id, whatever its tag, or null if there is none.
    return root.getChildByAttribute ("id", id);
}

//==============================================================================
TEST (State, BlockHoldsMagicLengthXmlAndTrailingZero)
{
    lm::Processor p;
    const auto block = save (p);
    const auto* bytes = static_cast<const juce::uint8*> (block.getData());

    // Fatal, because the checks below subtract 9 from the size and read the header.
    ASSERT_GT (block.getSize(), 9u);
    // Stored low byte first, 0x21324356 is the bytes 56 43 32 21, which spell the "VC2!" tested
    // next.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    EXPECT_EQ (std::memcmp (bytes, "VC2!", 4), 0);
    // The length leaves out the 8 header bytes and the closing zero.
    EXPECT_EQ ((size_t) juce::ByteOrder::littleEndianInt (bytes + 4), block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    const auto text = textOf (block);
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << text;
    EXPECT_FALSE (text.containsChar ('\n'));

    auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("KTRLimiter"));
    EXPECT_EQ (xml->getStringAttribute ("preset"), "Init");
    EXPECT_EQ (xml->getNumChildElements(), 8);

    const std::map<juce::String, double> defaults { { "lm_input", 0.0 },       { "lm_ceiling", -1.0 },     { "lm_release", 100.0 },
                                                    { "lm_color", 0.0 },       { "lm_listen", 0.0 },       { "lm_unity", 0.0 },
                                                    { "lm_release_mode", 1.0 }, { "lm_lookahead", 2.0 } };

    for (auto* child : xml->getChildIterator())
    {
        EXPECT_TRUE (child->hasTagName ("PARAM"));
        const auto id = child->getStringAttribute ("id");
        // Fatal, so that an unknown id is reported by name before at() would throw for it.
        ASSERT_EQ (defaults.count (id), 1u) << id;
        EXPECT_NEAR (child->getDoubleAttribute ("value"), defaults.at (id), 1.0e-6) << id;
    }
}

TEST (State, SavedStateRestoresIntoFreshInstance)
{
    auto source = nonDefaultProcessor();
    const auto expected = snapshot (*source);
    const auto block = save (*source);

    lm::Processor restored;
    restored.setStateInformation (block.getData(), (int) block.getSize());

    EXPECT_EQ (snapshot (restored), expected);
    EXPECT_EQ (restored.apvts.getParameter ("lm_input")->getCurrentValueAsText(), "+9.3 dB");
    EXPECT_EQ (restored.apvts.getParameter ("lm_color")->getCurrentValueAsText(), "Warm");
}

TEST (State, RestoreUndoesLaterChanges)
{
    lm::Processor p;
    p.loadPreset (6);
    const auto saved = snapshot (p);
    const auto block = save (p);

    // Moves the processor away by a preset and then by hand, so the restore has to bring back both
    // the values and the name.
    p.loadPreset (11);
    setValue (p, "lm_release", 700.0f);
    p.setStateInformation (block.getData(), (int) block.getSize());

    EXPECT_EQ (snapshot (p), saved);
    EXPECT_EQ (p.presetName(), "Loud club");
}

//==============================================================================
struct BadBlockCase
{
    const char* label;
    // A function rather than a finished block, so the processors and XML it needs are created
    // inside the running test and not while the tests are being registered.
    std::function<juce::MemoryBlock()> make;
};

void PrintTo (const BadBlockCase& c, std::ostream* os) { *os << c.label; }

class BadBlockTable : public testing::TestWithParam<BadBlockCase> {};

TEST_P (BadBlockTable, LeavesParametersAndPresetNameAsTheyWere)
{
    auto p = nonDefaultProcessor();
    const auto before = snapshot (*p);
    const auto block = GetParam().make();

    p->setStateInformation (block.getData(), (int) block.getSize());

    // All four values and the name must be untouched. The block's preset 3 differs from the
    // starting values in every one of them, so even a single value let through fails.
    EXPECT_EQ (snapshot (*p), before);
}

juce::MemoryBlock validBlock() { return blockFromText (validText()); }

juce::MemoryBlock withoutParam (const char* id)
{
    // The true also deletes the element that is taken out of the tree.
    return validBlockWith ([id] (juce::XmlElement& root) { root.removeChildElement (paramChild (root, id), true); });
}

juce::MemoryBlock withValue (const char* id, const char* value)
{
    // Takes text rather than a number, so that values no number could produce can be written.
    return validBlockWith ([id, value] (juce::XmlElement& root) { paramChild (root, id)->setAttribute ("value", value); });
}

// The rows damage the header, the XML, the length, the set of four parameters or a single value.
// "CutBeforeLastParam" adds 8 to a position in the text to step over the header.
// "CutBeforeClosingTag" drops 14 bytes: the 13 characters of </KTRLimiter> and the closing zero.
INSTANTIATE_TEST_SUITE_P (
    State, BadBlockTable,
    testing::Values (
        BadBlockCase { "Empty", [] { return juce::MemoryBlock(); } },
        BadBlockCase { "EightBytes", [] { return firstBytes (validBlock(), 8); } },
        BadBlockCase { "WrongMagic", [] { auto b = validBlock(); b[0] = 'X'; return b; } },
        BadBlockCase { "WrongRootTag", [] { return validBlockWith ([] (juce::XmlElement& r) { r.setTagName ("OtherPlugin"); }); } },
        BadBlockCase { "BrokenXml", [] { return blockFromText ("<KTRLimiter preset=\"Init\"><PARAM id=\"lm_input\" value=\"3\"></KTRLimiter>"); } },
        BadBlockCase { "NotXml", [] { return blockFromText ("these are not the bytes you saved"); } },
        BadBlockCase { "ZeroLength", [] { return blockFromText ("", 0); } },
        BadBlockCase { "UnterminatedRoot", [] { return blockFromText ("<KTRLimiter preset=\"Init\""); } },
        BadBlockCase { "CutAt9", [] { return firstBytes (validBlock(), 9); } },
        BadBlockCase { "CutAt60", [] { return firstBytes (validBlock(), 60); } },
        BadBlockCase { "CutInMiddle", [] { auto b = validBlock(); return firstBytes (b, b.getSize() / 2); } },
        BadBlockCase { "CutBeforeLastParam", [] { auto b = validBlock(); return firstBytes (b, (size_t) textOf (b).lastIndexOf ("<PARAM") + 8); } },
        BadBlockCase { "CutBeforeClosingTag", [] { auto b = validBlock(); return firstBytes (b, b.getSize() - 14); } },
        BadBlockCase { "LengthBeyondData", [] { return blockFromText (validText(), 10); } },
        BadBlockCase { "MissingInput", [] { return withoutParam ("lm_input"); } },
        BadBlockCase { "MissingCeiling", [] { return withoutParam ("lm_ceiling"); } },
        BadBlockCase { "MissingRelease", [] { return withoutParam ("lm_release"); } },
        BadBlockCase { "MissingColour", [] { return withoutParam ("lm_color"); } },
        BadBlockCase { "ValueNotANumber", [] { return withValue ("lm_release", "fast"); } },
        BadBlockCase { "ValueEmpty", [] { return withValue ("lm_input", ""); } },
        BadBlockCase { "ValueTrailingJunk", [] { return withValue ("lm_ceiling", "-1.0dB"); } },
        BadBlockCase { "ValueNaN", [] { return withValue ("lm_input", "nan"); } },
        BadBlockCase { "ValueInfinite", [] { return withValue ("lm_input", "1e999"); } },
        BadBlockCase { "ValueMissing", [] { return validBlockWith ([] (juce::XmlElement& r) { paramChild (r, "lm_color")->removeAttribute ("value"); }); } },
        BadBlockCase { "LaterForeignChildWithParamId", [] {
            // Appended after the real PARAM and without a value. The id decides here, not the tag,
            // so this child stands for lm_input and its lack of a value refuses the block.
            return validBlockWith ([] (juce::XmlElement& r) { r.createNewChildElement ("OTHER")->setAttribute ("id", "lm_input"); });
        } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.label); });

//==============================================================================
TEST (State, RootWithoutPresetRestoresValuesAndReadsInit)
{
    auto p = nonDefaultProcessor();
    const auto block = validBlockWith ([] (juce::XmlElement& r) { r.removeAttribute ("preset"); });

    p->setStateInformation (block.getData(), (int) block.getSize());

    const auto restored = snapshot (*p);
    EXPECT_EQ (restored.values, (std::array<float, 4> { 4.0f, -1.0f, 120.0f, 0.0f }));
    // The values are those of preset 3, but without a stored name the state reads as "Init" and
    // the earlier "Loud club" does not linger.
    EXPECT_EQ (restored.preset, "Init");
}

TEST (State, UnknownExtraChildrenAreIgnored)
{
    auto p = nonDefaultProcessor();
    const auto block = validBlockWith ([] (juce::XmlElement& r) {
        r.createNewChildElement ("FUTURE")->setAttribute ("mode", "x");
        // Has no value either, yet does no harm, because its id belongs to no parameter.
        r.createNewChildElement ("PARAM")->setAttribute ("id", "lm_unknown");
    });

    p->setStateInformation (block.getData(), (int) block.getSize());

    EXPECT_EQ (snapshot (*p), (Snapshot { { 4.0f, -1.0f, 120.0f, 0.0f }, "Streaming safe" }));
}

TEST (State, OutOfRangeValuesAreClamped)
{
    auto p = nonDefaultProcessor();
    const auto block = validBlockWith ([] (juce::XmlElement& r) {
        paramChild (r, "lm_input")->setAttribute ("value", "99");
        paramChild (r, "lm_ceiling")->setAttribute ("value", "5");
        paramChild (r, "lm_release")->setAttribute ("value", "1");
        paramChild (r, "lm_color")->setAttribute ("value", "7");
    });

    p->setStateInformation (block.getData(), (int) block.getSize());

    // A readable number outside the range is pulled to the nearest end and the block accepted,
    // unlike text that is no number: 99 gives 24, 5 gives -0.1, 1 gives 10 and 7 gives 2.
    EXPECT_EQ (snapshot (*p).values, (std::array<float, 4> { 24.0f, -0.1f, 10.0f, 2.0f }));
}

//==============================================================================
// The monitoring switches and the window size travel with the state; a state
// saved before they existed opens with the switches at their defaults.
TEST (State, MonitoringSwitchesAndEditorScaleRoundTrip)
{
    lm::Processor p;
    setValue (p, lm::Processor::listenId, 1.0f);
    setValue (p, lm::Processor::unityId, 1.0f);
    // None of the three is at its default, so a value that was not saved would read 0 or 1.0 in
    // the fresh processor below.
    p.setEditorScale (1.5f);
    const auto block = save (p);

    lm::Processor q;
    q.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (q.rawParams[lm::Processor::listenIndex]->load(), 1.0f);
    EXPECT_EQ (q.rawParams[lm::Processor::unityIndex]->load(), 1.0f);
    EXPECT_FLOAT_EQ (q.editorScale(), 1.5f);
}

TEST (State, StateWithoutTheSwitchesOrSizeRestoresThemToDefaults)
{
    // What the previous version saved: the four parameters and the preset name.
    auto p = nonDefaultProcessor();
    // Switched on first, so a load that merely skipped the missing entries would leave 1 here and
    // fail.
    setValue (*p, lm::Processor::listenId, 1.0f);
    setValue (*p, lm::Processor::unityId, 1.0f);
    p->setEditorScale (2.0f);

    const auto block = validBlockWith ([] (juce::XmlElement& r) {
        r.removeChildElement (paramChild (r, "lm_listen"), true);
        r.removeChildElement (paramChild (r, "lm_unity"), true);
        r.removeAttribute ("editorScale");
    });
    // Makes sure the edit really removed the entry; otherwise the checks below would pass on
    // stored zeros.
    ASSERT_FALSE (textOf (block).contains ("lm_listen"));

    p->setStateInformation (block.getData(), (int) block.getSize());

    EXPECT_EQ (snapshot (*p), (Snapshot { { 4.0f, -1.0f, 120.0f, 0.0f }, "Streaming safe" }));
    EXPECT_EQ (p->rawParams[lm::Processor::listenIndex]->load(), 0.0f);
    EXPECT_EQ (p->rawParams[lm::Processor::unityIndex]->load(), 0.0f);
    EXPECT_EQ (p->editorScale(), 1.0f);
}

// A new instance starts in Auto at 2 ms; both settings travel with the
// state; a state saved before they existed opens in Manual at 2 ms, so an
// old project sounds as it did.
TEST (State, ReleaseModeAndLookaheadRoundTripAndOldStatesOpenInManual)
{
    lm::Processor fresh;
    EXPECT_EQ (fresh.rawParams[lm::Processor::releaseModeIndex]->load(), 1.0f);
    EXPECT_EQ (fresh.rawParams[lm::Processor::lookaheadIndex]->load(), 2.0f);

    lm::Processor p;
    setValue (p, lm::Processor::releaseModeId, 0.0f);
    // Away from the default of 2 ms, as Manual is from the default Auto, so the new processor can
    // only get them from the block.
    setValue (p, lm::Processor::lookaheadId, 7.5f);
    const auto block = save (p);

    lm::Processor q;
    q.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (q.rawParams[lm::Processor::releaseModeIndex]->load(), 0.0f);
    EXPECT_FLOAT_EQ (q.rawParams[lm::Processor::lookaheadIndex]->load(), 7.5f);

    // What the builds before them saved: everything else, neither of them.
    auto r = nonDefaultProcessor();
    // Moved off 2 ms so that the fallback is visible. The release mode needs no such step: it
    // still stands at Auto, since presets do not touch it.
    setValue (*r, lm::Processor::lookaheadId, 12.0f);
    const auto old = validBlockWith ([] (juce::XmlElement& x) {
        x.removeChildElement (paramChild (x, "lm_release_mode"), true);
        x.removeChildElement (paramChild (x, "lm_lookahead"), true);
    });
    ASSERT_FALSE (textOf (old).contains ("lm_lookahead"));

    r->setStateInformation (old.getData(), (int) old.getSize());
    // The one fallback that is not the parameter's own default: a missing release mode means
    // Manual (0), while a new instance starts in Auto (1).
    EXPECT_EQ (r->rawParams[lm::Processor::releaseModeIndex]->load(), 0.0f);
    EXPECT_EQ (r->rawParams[lm::Processor::lookaheadIndex]->load(), 2.0f);

    // And it saves them from then on.
    EXPECT_TRUE (textOf (save (*r)).contains ("lm_release_mode"));
}

struct ScaleCase
{
    // Text as it stands in the attribute, so that unreadable sizes can be tested too.
    const char* stored;
    float expected;
};

void PrintTo (const ScaleCase& c, std::ostream* os) { *os << '"' << c.stored << '"'; }

class EditorScaleTable : public testing::TestWithParam<ScaleCase> {};

TEST_P (EditorScaleTable, StoredSizeIsHeldToTheWindowsRange)
{
    const auto& c = GetParam();
    const auto block = validBlockWith ([&c] (juce::XmlElement& r) { r.setAttribute ("editorScale", c.stored); });

    lm::Processor p;
    p.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_FLOAT_EQ (p.editorScale(), c.expected);
}

// Sizes are held between 0.75 and 2, so 0.1 gives 0.75 and 9 gives 2. Text that is no finite
// number, such as "nan" or "big", gives the normal size of 1 and not one of the ends.
INSTANTIATE_TEST_SUITE_P (
    State, EditorScaleTable,
    testing::Values (ScaleCase { "1.25", 1.25f }, ScaleCase { "0.75", 0.75f }, ScaleCase { "2", 2.0f },
                     ScaleCase { "0.1", 0.75f }, ScaleCase { "9", 2.0f }, ScaleCase { "nan", 1.0f },
                     ScaleCase { "big", 1.0f }, ScaleCase { "", 1.0f }));

//==============================================================================
/** The value each parameter would take from a block, if the block is read at all. */
std::optional<float> valueHeldBy (lm::Processor& p, const juce::XmlElement* root, int k)
{
    if (root == nullptr)
        return {};

    const auto id = lm::Processor::paramIds()[k];
    const juce::XmlElement* source = nullptr;

    // Runs to the end without stopping, so the last child with the id wins, whatever its tag.
    for (auto* child : root->getChildIterator())
        if (child->getStringAttribute ("id") == id)
            source = child;

    if (source == nullptr || ! source->hasAttribute ("value"))
        return {};

    auto* prm = p.apvts.getParameter (id);
    // Passing through the normalised position clamps and snaps the stored number as the parameter
    // itself would; 99 for the input comes out as 24.
    return prm->convertFrom0to1 (prm->convertTo0to1 ((float) source->getDoubleAttribute ("value")));
}

TEST (State, RandomMutationsNeverCrashOrInventValues)
{
    // The fixed seed repeats the same mutations on each run, so the round number in a failure
    // message is enough to find the case again.
    juce::Random rng (20261216);
    lm::Processor p;
    const auto original = save (*nonDefaultProcessor());
    // A second valid state with other values, the source of the foreign bytes spliced in below.
    const auto other = [] { lm::Processor q; q.loadPreset (11); return save (q); }();
    int accepted = 0;

    for (int round = 0; round < 3000; ++round)
    {
        auto block = original;
        const auto kind = round % 3;

        if (kind == 0)
        {
            // Flips one to four single bits, each in a randomly chosen byte. Hits inside a number
            // or the name can leave a readable block.
            for (int flips = 1 + rng.nextInt (4); --flips >= 0;)
                block[rng.nextInt ((int) block.getSize())] ^= (char) (1 << rng.nextInt (8));
        }
        else if (kind == 1)
        {
            // The new size is below the old one, so the block is cut each time, possibly down to
            // nothing.
            block.setSize ((size_t) rng.nextInt ((int) block.getSize()));
        }
        else
        {
            const auto from = (size_t) rng.nextInt ((int) other.getSize());
            // Up to 39 bytes, but no more than remain after from, so the copy stays inside other.
            const auto count = juce::jmin ((size_t) rng.nextInt (40), other.getSize() - from);
            const auto to = (size_t) rng.nextInt ((int) block.getSize());
            block.removeSection (to, (size_t) rng.nextInt (40));
            // Removing up to 39 bytes may have left the block shorter than to, so the insert
            // position is held to its new end.
            block.insert (static_cast<const char*> (other.getData()) + from, count, juce::jmin (to, block.getSize()));
        }

        // Walks through all 13 presets. As 13 and 3 share no factor, each kind of damage meets
        // each preset in turn.
        p.loadPreset (round % 13);
        const auto before = snapshot (p);
        p.setStateInformation (block.getData(), (int) block.getSize());
        const auto after = snapshot (p);

        // Either the block was refused or it held what was already set; in both cases no value was
        // invented.
        if (after == before)
            continue;

        ++accepted;
        // JUCE's own reader serves as the second opinion: if it finds no XML in the block, nothing
        // may have changed.
        const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
        ASSERT_NE (xml, nullptr) << "round " << round;

        for (int k = 0; k < 4; ++k)
        {
            // An unchanged value is no evidence either way, as the block may hold the same number.
            if (after.values[(size_t) k] == before.values[(size_t) k])
                continue;

            const auto held = valueHeldBy (p, xml.get(), k);
            ASSERT_TRUE (held.has_value()) << "round " << round << " parameter " << k;
            EXPECT_FLOAT_EQ (after.values[(size_t) k], *held) << "round " << round << " parameter " << k;
        }

        // A block without a preset name must give "Init", the same fallback as in the test above
        // for a root without one.
        EXPECT_EQ (after.preset, xml->getStringAttribute ("preset", "Init")) << "round " << round;
    }

    // Flips inside a value or the preset name give valid states; the loop must
    // have exercised that path as well as the refusals.
    EXPECT_GT (accepted, 0);
    // Counts rounds that changed something, so this bound asks for at least one that did not.
    EXPECT_LT (accepted, 3000);
}
} // namespace
