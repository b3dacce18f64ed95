#include "Decoder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace ktrrender
{

namespace
{
    /** Wraps the input file to notice a read that ends early: JUCE's WAV and
        AIFF readers silently fill the missing end of a cut-off file with
        silence. */
    class WatchedInputStream : public juce::InputStream
    {
    public:
        explicit WatchedInputStream (std::unique_ptr<juce::InputStream> s) : source (std::move (s)) {}

        juce::int64 getTotalLength() override { return source->getTotalLength(); }
        bool isExhausted() override { return source->isExhausted(); }
        juce::int64 getPosition() override { return source->getPosition(); }
        bool setPosition (juce::int64 pos) override { return source->setPosition (pos); }

        int read (void* dest, int numBytes) override
        {
            const auto got = source->read (dest, numBytes);
            if (got < numBytes)
                shortRead = true;
            return got;
        }

        bool shortRead = false;

    private:
        std::unique_ptr<juce::InputStream> source;
    };

    class JuceDecoder : public Decoder
    {
    public:
        JuceDecoder (std::unique_ptr<juce::AudioFormatReader> r, WatchedInputStream* s, const StreamInfo& info)
            : reader (std::move (r)), stream (s)
        {
            streamInfo = info;
        }

        int read (float* const* channels, int maxFrames) override
        {
            const auto left = streamInfo.frames - position;

            if (left <= 0)
                return 0;

            const auto n = (int) std::min<juce::int64> (maxFrames, left);

            const bool pcm = streamInfo.format == StreamInfo::Format::wav || streamInfo.format == StreamInfo::Format::aiff;

            if (! reader->read (channels, streamInfo.channels, position, n) || (pcm && stream->shortRead))
            {
                error = "truncated or damaged: the audio ends before its stated length";
                return -1;
            }

            position += n;
            return n;
        }

    private:
        std::unique_ptr<juce::AudioFormatReader> reader;
        WatchedInputStream* stream; // owned by the reader
        juce::int64 position = 0;
    };
} // namespace

const char* formatName (StreamInfo::Format format)
{
    switch (format)
    {
        case StreamInfo::Format::wav:       return "WAV";
        case StreamInfo::Format::aiff:      return "AIFF";
        case StreamInfo::Format::flac:      return "FLAC";
        case StreamInfo::Format::oggVorbis: return "Ogg Vorbis";
    }

    return "";
}

std::unique_ptr<Decoder> openDecoder (const juce::File& file, std::string& error)
{
    struct stat st {};

    if (::stat (file.getFullPathName().toRawUTF8(), &st) != 0)
    {
        error = std::strerror (errno);
        return nullptr;
    }

    if (S_ISDIR (st.st_mode))
    {
        error = "is a directory";
        return nullptr;
    }

    if (st.st_size == 0)
    {
        error = "empty file";
        return nullptr;
    }

    auto fileStream = std::make_unique<juce::FileInputStream> (file);

    if (fileStream->failedToOpen())
    {
        error = "cannot open: " + fileStream->getStatus().getErrorMessage().toStdString();
        return nullptr;
    }

    auto watched = std::make_unique<WatchedInputStream> (std::move (fileStream));
    auto* stream = watched.get();

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (std::move (watched)));

    if (reader == nullptr)
    {
        error = "not an audio file that can be read (WAV, AIFF, FLAC or Ogg Vorbis)";
        return nullptr;
    }

    StreamInfo info;
    const auto name = reader->getFormatName();
    info.format = name == juce::WavAudioFormat().getFormatName()    ? StreamInfo::Format::wav
                  : name == juce::AiffAudioFormat().getFormatName() ? StreamInfo::Format::aiff
                  : name == juce::FlacAudioFormat().getFormatName() ? StreamInfo::Format::flac
                                                                    : StreamInfo::Format::oggVorbis;
    info.sampleRate = reader->sampleRate;
    info.channels = (int) reader->numChannels;
    info.frames = reader->lengthInSamples;
    info.bits = (int) reader->bitsPerSample;
    info.isFloat = reader->usesFloatingPointData;

    const bool pcm = info.format == StreamInfo::Format::wav || info.format == StreamInfo::Format::aiff;
    const auto bytesPerFrame = (juce::int64) info.channels * (juce::int64) info.bits / 8;

    if (pcm && info.frames * bytesPerFrame > stream->getTotalLength())
    {
        error = "truncated: the header promises more audio than the file holds";
        return nullptr;
    }

    stream->shortRead = false;
    return std::make_unique<JuceDecoder> (std::move (reader), stream, info);
}

} // namespace ktrrender
