// lv2apply (Debian's lilv-utils) renders a file through the LV2 bundle with
// settings given on its command line, as control port values. It gives the
// plug-in no features and runs it one sample at a time; the result must be
// the VST3 build's render with the same settings, bit for bit.

#include "Lv2Support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace
{
using namespace lv2test;

constexpr double rate = 48000.0;
constexpr int block = 512;

juce::File outputDir()
{
    auto dir = juce::File (KTR_TEST_OUTPUT_DIR).getChildFile ("lv2apply");
    dir.createDirectory();
    return dir;
}

// 32-bit float WAV, the format lv2apply writes back as it reads it; the host
// tests link no audio file codecs, and this one is a header and the samples.
constexpr int wavHeaderBytes = 44;

bool writeFloatWav (const juce::File& file, const juce::AudioBuffer<float>& audio)
{
    const auto channels = (juce::uint32) audio.getNumChannels();
    const auto dataBytes = (juce::uint32) audio.getNumSamples() * channels * 4;
    juce::MemoryOutputStream wav;
    wav.write ("RIFF", 4);
    wav.writeInt ((int) (dataBytes + wavHeaderBytes - 8));
    wav.write ("WAVEfmt ", 8);
    wav.writeInt (16);
    wav.writeShort (3); // IEEE float
    wav.writeShort ((short) channels);
    wav.writeInt ((int) rate);
    wav.writeInt ((int) rate * (int) channels * 4);
    wav.writeShort ((short) (channels * 4));
    wav.writeShort (32);
    wav.write ("data", 4);
    wav.writeInt ((int) dataBytes);

    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < (int) channels; ++ch)
            wav.writeFloat (audio.getSample (ch, i));

    return file.replaceWithData (wav.getData(), wav.getDataSize());
}

/** The samples of a stereo float WAV as lv2apply writes it, found by its "data" chunk. */
juce::AudioBuffer<float> readFloatWav (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    const auto* data = static_cast<const char*> (bytes.getData());

    for (size_t pos = 12; pos + 8 <= bytes.getSize();)
    {
        const auto size = (size_t) juce::ByteOrder::littleEndianInt (data + pos + 4);

        if (std::memcmp (data + pos, "data", 4) == 0)
        {
            const auto frames = (int) (juce::jmin (size, bytes.getSize() - pos - 8) / 8);
            juce::AudioBuffer<float> audio (2, frames);

            for (int i = 0; i < frames; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    std::memcpy (audio.getWritePointer (ch, i), data + pos + 8 + (size_t) (i * 2 + ch) * 4, 4);

            return audio;
        }

        pos += 8 + size + (size & 1);
    }

    return {};
}

struct ApplyCase
{
    const char* label;
    std::map<const char*, const char*> controls; // port symbol to value, as typed
    std::map<juce::String, juce::String> vst3Texts; // the same settings in the VST3 host's words
};

void PrintTo (const ApplyCase& c, std::ostream* os) { *os << c.label; }

class Lv2Apply : public testing::TestWithParam<ApplyCase> {};

TEST_P (Lv2Apply, ControlValuesRenderAsTheVst3BuildDoes)
{
    const auto& c = GetParam();
    const auto input = material (rate, 0.5);
    const auto in = outputDir().getChildFile (juce::String (c.label) + "-in.wav");
    const auto out = outputDir().getChildFile (juce::String (c.label) + "-out.wav");
    ASSERT_TRUE (writeFloatWav (in, input));
    out.deleteFile();

    // Only the build tree's bundle, beside the system's LV2 specifications.
    juce::StringArray command { "env", "LV2_PATH=" + juce::File (KTR_LV2_BUNDLE).getParentDirectory().getFullPathName() + ":/usr/lib/lv2",
                                "lv2apply", "-i", in.getFullPathName(), "-o", out.getFullPathName() };
    for (const auto& [symbol, value] : c.controls)
        command.addArray ({ "-c", symbol, value });
    command.add (pluginUri);

    juce::ChildProcess lv2apply;
    ASSERT_TRUE (lv2apply.start (command)) << command.joinIntoString (" ");
    const auto messages = lv2apply.readAllProcessOutput();
    ASSERT_EQ (lv2apply.getExitCode(), 0u) << command.joinIntoString (" ") << "\n" << messages;

    const auto rendered = readFloatWav (out);
    ASSERT_EQ (rendered.getNumSamples(), input.getNumSamples()) << messages;

    auto vst3 = hosttest::loadVst3 (rate, block);
    ASSERT_NE (vst3, nullptr);
    for (const auto& [name, text] : c.vst3Texts)
        hosttest::setFromText (*vst3, name, text);
    // lv2apply runs one sample a block, and the processor's rounding depends
    // on where blocks start, so the reference does too.
    vst3->prepareToPlay (rate, block);
    auto expected = input;
    render (*vst3, expected, 1);

    EXPECT_EQ (firstDifference (rendered, expected).sample, -1) << firstDifference (rendered, expected);
    EXPECT_NE (firstDifference (rendered, input).sample, -1) << "the plug-in must have changed the audio";
}

INSTANTIATE_TEST_SUITE_P (
    Lv2, Lv2Apply,
    testing::Values (
        ApplyCase { "Defaults", {}, {} },
        ApplyCase { "LoudWarm",
                    { { "lm_input", "12" }, { "lm_ceiling", "-0.3" }, { "lm_release", "60" }, { "lm_color", "1" } },
                    { { "Input", "12" }, { "Ceiling", "-0.3" }, { "Release", "60" }, { "Colour", "Warm" } } },
        ApplyCase { "ClipTape",
                    { { "lm_input", "6" }, { "lm_ceiling", "-3" }, { "lm_release", "20" }, { "lm_color", "2" } },
                    { { "Input", "6" }, { "Ceiling", "-3" }, { "Release", "20" }, { "Colour", "Tape" } } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.label); });

} // namespace
