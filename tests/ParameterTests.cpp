/*
 * Checks what a freshly built processor shows a host: parameter names, ranges, defaults, texts and
 * order, and the bus layouts it accepts. The tables pair an input with the expected readings, and
 * their tests build a new processor for each row, so no row sees a value that another one set.
 * Values go in through the normalised setter a host uses and come back both from the parameter and
 * from the raw atomic that apvts keeps, which holds the two views in agreement.
 */
#include "Processor.h"

#include <gtest/gtest.h>

namespace
{
// The id must be one the processor registers, because the pointer is turned into a reference
// straight after the check. The reference is good only as long as p lives.
juce::RangedAudioParameter& param (lm::Processor& p, const juce::String& id)
{
    auto* result = p.apvts.getParameter (id);
    EXPECT_NE (result, nullptr) << id;
    return *result;
}

// Gives the text for a value in the parameter's own units without setting it. getText takes a
// normalised position, so the value is converted first; 100 is the longest text allowed, well
// above the ones expected here.
juce::String textAt (lm::Processor& p, const juce::String& id, float value)
{
    auto& prm = param (p, id);
    return prm.getText (prm.convertTo0to1 (value), 100);
}

//==============================================================================
struct ParameterCase
{
    const char* id;
    const char* name;
    // In the parameter's own units (dB, ms or choice index), so the test converts the normalised
    // ends 0 and 1 before it compares.
    float minimum, maximum, defaultValue;
    const char* minText;
    const char* maxText;
    const char* defaultText;
    // True unless a row says otherwise; lm_lookahead is the one that does.
    bool automatable = true;
};

// googletest finds this overload through the argument's namespace and prints the id for a failing
// row instead of the struct's raw bytes.
void PrintTo (const ParameterCase& c, std::ostream* os) { *os << c.id; }

class ParameterTable : public testing::TestWithParam<ParameterCase> {};

TEST_P (ParameterTable, NameRangeDefaultAndTexts)
{
    const auto& c = GetParam();
    lm::Processor p;
    auto& prm = param (p, c.id);

    EXPECT_EQ (prm.getName (100), c.name);
    EXPECT_FLOAT_EQ (prm.convertFrom0to1 (0.0f), c.minimum);
    EXPECT_FLOAT_EQ (prm.convertFrom0to1 (1.0f), c.maximum);
    // The declared default comes first, then the value a new processor really holds. They are
    // separate readings, and a constructor that moved a parameter would pass the first and fail
    // the second.
    EXPECT_FLOAT_EQ (prm.convertFrom0to1 (prm.getDefaultValue()), c.defaultValue);
    EXPECT_FLOAT_EQ (prm.convertFrom0to1 (prm.getValue()), c.defaultValue);
    EXPECT_EQ (prm.getText (0.0f, 100), c.minText);
    EXPECT_EQ (prm.getText (1.0f, 100), c.maxText);
    EXPECT_EQ (prm.getCurrentValueAsText(), c.defaultText);
    EXPECT_EQ (prm.isAutomatable(), c.automatable);
    // A cast to a reference throws std::bad_cast if the parameter carries no text id, which fails
    // the row just as a wrong hint does.
    EXPECT_EQ (dynamic_cast<juce::AudioProcessorParameterWithID&> (prm).getVersionHint(), 1);
}

INSTANTIATE_TEST_SUITE_P (
    Parameters, ParameterTable,
    testing::Values (
        ParameterCase { "lm_input", "Input", 0.0f, 24.0f, 0.0f, "+0.0 dB", "+24.0 dB", "+0.0 dB" },
        ParameterCase { "lm_ceiling", "Ceiling", -6.0f, -0.1f, -1.0f, "-6.0 dBTP", "-0.1 dBTP", "-1.0 dBTP" },
        ParameterCase { "lm_release", "Release", 10.0f, 1000.0f, 100.0f, "10 ms", "1000 ms", "100 ms" },
        ParameterCase { "lm_color", "Colour", 0.0f, 2.0f, 0.0f, "Clean", "Tape", "Clean" },
        ParameterCase { "lm_listen", "Listen", 0.0f, 1.0f, 0.0f, "Output", "Removed", "Output" },
        ParameterCase { "lm_unity", "Unity Gain", 0.0f, 1.0f, 0.0f, "Off", "On", "Off" },
        ParameterCase { "lm_release_mode", "Release Mode", 0.0f, 1.0f, 1.0f, "Manual", "Auto", "Auto" },
        // It sets the latency, which a host cannot follow while it plays.
        ParameterCase { "lm_lookahead", "Lookahead", 0.5f, 20.0f, 2.0f, "0.5 ms", "20.0 ms", "2.0 ms", false }),
    [] (const auto& testInfo) { return juce::String (testInfo.param.id).toStdString(); });

//==============================================================================
struct SnapCase
{
    const char* id;
    // May lie between two steps or outside the range, as a typed value can.
    float requested;
    float expected;
    const char* text;
};

void PrintTo (const SnapCase& c, std::ostream* os) { *os << c.id << " = " << c.requested; }

class SnapTable : public testing::TestWithParam<SnapCase> {};

TEST_P (SnapTable, ValueSnapsToIntervalAndReadsBack)
{
    const auto& c = GetParam();
    lm::Processor p;
    auto& prm = param (p, c.id);

    // convertTo0to1 clamps and snaps before it normalises: 30 becomes 24 and goes in as 1.0, and
    // 3.54 goes in as the position of 3.5.
    prm.setValueNotifyingHost (prm.convertTo0to1 (c.requested));

    // The tolerance covers float rounding on the way to 0..1 and back, and stays far below the 0.1
    // step of the dB parameters.
    EXPECT_NEAR (prm.convertFrom0to1 (prm.getValue()), c.expected, 1.0e-4f);
    EXPECT_NEAR (p.apvts.getRawParameterValue (c.id)->load(), c.expected, 1.0e-4f);
    EXPECT_EQ (prm.getCurrentValueAsText(), c.text);
}

INSTANTIATE_TEST_SUITE_P (
    Parameters, SnapTable,
    testing::Values (
        SnapCase { "lm_input", 3.54f, 3.5f, "+3.5 dB" },
        SnapCase { "lm_input", 3.56f, 3.6f, "+3.6 dB" },
        SnapCase { "lm_input", 30.0f, 24.0f, "+24.0 dB" },
        SnapCase { "lm_ceiling", -0.04f, -0.1f, "-0.1 dBTP" },
        SnapCase { "lm_ceiling", -2.96f, -3.0f, "-3.0 dBTP" },
        SnapCase { "lm_ceiling", -9.0f, -6.0f, "-6.0 dBTP" },
        SnapCase { "lm_release", 123.4f, 123.0f, "123 ms" },
        SnapCase { "lm_release", 123.6f, 124.0f, "124 ms" },
        SnapCase { "lm_color", 1.0f, 1.0f, "Warm" },
        SnapCase { "lm_color", 2.0f, 2.0f, "Tape" }));

//==============================================================================
struct NormalisedCase
{
    const char* id;
    float normalised;
    float expected;
};

void PrintTo (const NormalisedCase& c, std::ostream* os) { *os << c.id << " at " << c.normalised; }

class NormalisedTable : public testing::TestWithParam<NormalisedCase> {};

TEST_P (NormalisedTable, NormalisedPositionMapsToValue)
{
    const auto& c = GetParam();
    lm::Processor p;
    auto& prm = param (p, c.id);

    // The position goes in unconverted, so the curve from position to value is tested by itself.
    // SnapTable converts there and back with the same range and would not notice a wrong skew.
    prm.setValueNotifyingHost (c.normalised);

    EXPECT_NEAR (p.apvts.getRawParameterValue (c.id)->load(), c.expected, 1.0e-4f);
}

// The release knob's skew puts 120 ms at its middle; the colour's raw value
// is the choice index as a float.
INSTANTIATE_TEST_SUITE_P (
    Parameters, NormalisedTable,
    testing::Values (
        NormalisedCase { "lm_release", 0.0f, 10.0f },
        NormalisedCase { "lm_release", 0.5f, 120.0f },
        NormalisedCase { "lm_release", 1.0f, 1000.0f },
        NormalisedCase { "lm_color", 0.0f, 0.0f },
        NormalisedCase { "lm_color", 0.5f, 1.0f },
        NormalisedCase { "lm_color", 1.0f, 2.0f }));

//==============================================================================
TEST (Parameters, HostOrderMatchesParamIdsAndRawValues)
{
    lm::Processor p;
    const auto& params = p.getParameters();

    // Fatal on purpose, as the loop below indexes eight entries.
    ASSERT_EQ (params.size(), 8);
    // paramIds holds the four parameters a preset sets. allParamIds keeps them in front and
    // appends the rest, so an index below 4 means the same parameter in both lists.
    ASSERT_EQ (lm::Processor::paramIds(), (juce::StringArray { "lm_input", "lm_ceiling", "lm_release", "lm_color" }));

    ASSERT_EQ (lm::Processor::allParamIds(), (juce::StringArray { "lm_input", "lm_ceiling", "lm_release", "lm_color", "lm_listen",
                                                                  "lm_unity", "lm_release_mode", "lm_lookahead" }));
    // These constants also index rawParams, so each must land on the id it is paired with.
    EXPECT_EQ (lm::Processor::allParamIds()[(int) lm::Processor::listenIndex], lm::Processor::listenId);
    EXPECT_EQ (lm::Processor::allParamIds()[(int) lm::Processor::unityIndex], lm::Processor::unityId);
    EXPECT_EQ (lm::Processor::allParamIds()[(int) lm::Processor::releaseModeIndex], lm::Processor::releaseModeId);
    EXPECT_EQ (lm::Processor::allParamIds()[(int) lm::Processor::lookaheadIndex], lm::Processor::lookaheadId);

    for (int k = 0; k < 8; ++k)
    {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (params[k]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->paramID, lm::Processor::allParamIds()[k]);
        // Compares addresses, not values: slot k must be the very atomic that apvts updates for
        // this id. Comparing values would miss swapped slots with equal defaults, such as lm_color
        // and lm_listen, both 0.
        EXPECT_EQ (p.rawParams[(size_t) k], p.apvts.getRawParameterValue (withId->paramID));
    }
}

TEST (Parameters, InputTextAlwaysHasSignAndCeilingNever)
{
    lm::Processor p;
    EXPECT_EQ (textAt (p, "lm_input", 3.5f), "+3.5 dB");
    EXPECT_EQ (textAt (p, "lm_ceiling", -0.1f), "-0.1 dBTP");
    EXPECT_EQ (textAt (p, "lm_release", 1000.0f), "1000 ms");
}

//==============================================================================
struct LayoutCase
{
    const char* label;
    juce::AudioChannelSet input;
    juce::AudioChannelSet output;
    bool accepted;
};

void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.label; }

class LayoutTable : public testing::TestWithParam<LayoutCase> {};

TEST_P (LayoutTable, AcceptsOnlyEqualMonoOrStereo)
{
    const auto& c = GetParam();
    lm::Processor p;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (c.input);
    layout.outputBuses.add (c.output);

    // The first call asks the processor's own rule. The second goes through JUCE's entry point,
    // which also wants the bus counts to match; with one bus each way the answers must agree.
    EXPECT_EQ (p.isBusesLayoutSupported (layout), c.accepted);
    EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.accepted);
}

// Matching sides are not enough: three, four and six channels are refused even when input and
// output are equal.
INSTANTIATE_TEST_SUITE_P (
    Processor, LayoutTable,
    testing::Values (
        LayoutCase { "MonoToMono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true },
        LayoutCase { "StereoToStereo", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true },
        LayoutCase { "MonoToStereo", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), false },
        LayoutCase { "StereoToMono", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false },
        LayoutCase { "NoInputToStereo", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo(), false },
        LayoutCase { "LcrToLcr", juce::AudioChannelSet::createLCR(), juce::AudioChannelSet::createLCR(), false },
        LayoutCase { "QuadToQuad", juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::quadraphonic(), false },
        LayoutCase { "FiveOneToFiveOne", juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.label); });

TEST (Processor, IdentityAndHostContract)
{
    lm::Processor p;
    EXPECT_EQ (p.getName(), "KTR Limiter");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());
    EXPECT_EQ (p.getBusCount (true), 1);
    EXPECT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getMainBusNumInputChannels(), 2);
    // The tree's type is the root tag of the saved XML, and a state with another root tag is
    // refused on loading, so this name has to stay.
    EXPECT_EQ (p.apvts.state.getType().toString(), "KTRLimiter");
    EXPECT_EQ (p.apvts.state.getProperty ("preset").toString(), "Init");
}
} // namespace
