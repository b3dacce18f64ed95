#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

namespace ktrrender
{

/** What a decoder knows of its input once it is open. */
struct StreamInfo
{
    enum class Format
    {
        wav,
        aiff,
        flac,
        oggVorbis
    };

    Format format = Format::wav;
    double sampleRate = 0.0;
    int channels = 0;
    juce::int64 frames = 0; ///< the length the stream states for itself, in frames
    int bits = 0;           ///< bits per sample as stored (Ogg Vorbis: 32, float)
    bool isFloat = false;
};

/** Reads an audio file once from start to end, in blocks, and either delivers
    all of it or says that it is damaged: a cut-off stream, a corrupt frame or
    a length that does not match what the stream states. A damaged input is
    never padded with silence or cut short without an error.

    Not thread-safe; one decoder per thread. To read a file again, open a new
    decoder. */
class Decoder
{
public:
    virtual ~Decoder() = default;

    const StreamInfo& info() const { return streamInfo; }

    /** Reads up to `maxFrames` frames into `channels` (info().channels
        pointers, each with room for `maxFrames` floats). Returns the number of
        frames read: 0 once the whole stated length has been delivered, -1 when
        the input is damaged (then `error` says how, in words for the user). */
    virtual int read (float* const* channels, int maxFrames) = 0;

    std::string error;

protected:
    StreamInfo streamInfo;
};

/** Opens `file` as WAV, AIFF, FLAC or Ogg Vorbis. Returns null, with `error`
    set, when the file cannot be opened or is not one of those, or when its
    header is already inconsistent (for example a WAV header that promises
    more data than the file holds). */
std::unique_ptr<Decoder> openDecoder (const juce::File& file, std::string& error);

/** The format's name for the report: "WAV", "AIFF", "FLAC" or "Ogg Vorbis". */
const char* formatName (StreamInfo::Format format);

} // namespace ktrrender
