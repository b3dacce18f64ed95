#pragma once

#include <juce_core/juce_core.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVFrame;

namespace ktrrender
{

/** A lossy codec at the settings a streaming service or podcast host uses.
    The encoders and their settings are fixed, so that a figure means the same
    on every run and can be checked with the same encoder elsewhere. */
enum class Codec
{
    aac,
    mp3,
    opus
};

struct CodecSpec
{
    Codec codec;
    const char* name;        ///< as the command line and the JSON report name it
    const char* encoder;     ///< libavcodec's name for the encoder
    const char* description; ///< for the text report and --help
    int bitrateKbps;
};

/** The three codecs, in the order reports list them. */
const std::vector<CodecSpec>& codecSpecs();
const CodecSpec& specOf (Codec codec);
std::optional<Codec> codecNamed (const std::string& name);

/** What a codec made of a render: the decoded stream's true peak and how many
    decoded samples lie beyond full scale (what an integer decoder clips). */
struct CodecFigures
{
    Codec codec = Codec::aac;
    double sampleRate = 0.0;      ///< the rate the codec ran at
    double truePeakDbtp = -std::numeric_limits<double>::infinity();
    juce::int64 samplesOver = 0;  ///< decoded samples with a magnitude above 1.0, all channels
};

/** Encodes audio that arrives in blocks of any size and decodes each packet at
    once, in memory, measuring the decoded stream as it comes: memory does not
    grow with the length. One object per render and codec. */
class CodecRoundTrip
{
public:
    CodecRoundTrip (Codec codec, int channels, double sampleRate);
    ~CodecRoundTrip();

    CodecRoundTrip (const CodecRoundTrip&) = delete;
    CodecRoundTrip& operator= (const CodecRoundTrip&) = delete;

    /** Empty while all is well, else what went wrong (then add and finish do nothing). */
    const std::string& error() const { return failure; }

    void add (const float* const* channels, int count);

    /** Flushes the resampler, the encoder and the decoder, and returns the
        figures of the whole decoded stream. */
    CodecFigures finish();

    /** The libraries' contexts and buffers (CodecCheck.cpp). */
    struct State;

private:
    /** Sends `frame` (or, with nullptr, the end of the stream) to the encoder
        and every packet it gives straight on to the decoder. */
    std::string encodeAndDecode (AVFrame* frame);

    std::unique_ptr<State> state;
    std::string failure;
};

} // namespace ktrrender
