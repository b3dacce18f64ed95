// WAV and AIFF: JUCE's readers convert the samples, but the lengths are
// checked here against the chunks themselves. JUCE's readers fill a cut-off
// end with silence, and its AIFF reader quietly shortens a file whose COMM
// chunk promises more frames than the sound data chunk holds.

#include "DecoderFormats.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>

namespace ktrrender
{

namespace
{
    /** The chunk ID as the little-endian int that InputStream::readInt gives
        for the same four bytes. */
    constexpr juce::uint32 tag (const char (&id)[5])
    {
        return (juce::uint32) (unsigned char) id[0] | (juce::uint32) (unsigned char) id[1] << 8
               | (juce::uint32) (unsigned char) id[2] << 16 | (juce::uint32) (unsigned char) id[3] << 24;
    }

    /** Where the sample data lies and how much of it the header states. */
    struct PcmLayout
    {
        juce::int64 dataStart = -1;    ///< the first byte of the first frame
        juce::int64 dataBytes = 0;     ///< as the data chunk states it
        juce::int64 commonFrames = -1; ///< AIFF: the COMM chunk's frame count
        int commonChannels = 0;        ///< AIFF: the COMM chunk's channel count (signed)
    };

    /** Why a chunk walk ended before it found the chunk it needs. */
    std::string missingChunk (juce::int64 stoppedAt, juce::int64 fileLength, const char* what)
    {
        if (stoppedAt != fileLength)
            return "truncated: the file ends inside its header";

        return std::string ("damaged: the file has no ") + what;
    }

    std::optional<PcmLayout> readWavLayout (juce::InputStream& in, std::string& error)
    {
        const auto fileLength = in.getTotalLength();
        in.setPosition (0);
        const bool rf64 = (juce::uint32) in.readInt() == tag ("RF64");

        // RF64 keeps the real data size in its ds64 chunk; the data chunk's
        // own 32-bit size field is a placeholder there.
        juce::int64 ds64DataBytes = -1;
        juce::int64 pos = 12;
        std::optional<PcmLayout> layout;

        // Every chunk is walked, not only those up to the data: JUCE's reader
        // reads metadata chunks wherever they are, and allocates the size a
        // chunk states before it reads it (4 GB for a damaged one).
        while (pos + 8 <= fileLength)
        {
            in.setPosition (pos);
            const auto id = (juce::uint32) in.readInt();
            const auto size = (juce::int64) (juce::uint32) in.readInt();
            const auto body = pos + 8;

            if (rf64 && id == tag ("ds64") && size >= 16)
            {
                in.skipNextBytes (8); // the RIFF size
                ds64DataBytes = in.readInt64();
            }
            else if (id == tag ("data") && ! layout)
            {
                if (rf64 && ds64DataBytes < 0)
                {
                    error = "damaged: an RF64 file without the ds64 chunk that states its length";
                    return std::nullopt;
                }

                layout = PcmLayout();
                layout->dataStart = body;
                layout->dataBytes = rf64 ? ds64DataBytes : size;

                // A cut-off data chunk is the length check's to report.
                if (layout->dataBytes < 0 || body + layout->dataBytes > fileLength)
                    return layout;

                if (rf64)
                {
                    pos = body + layout->dataBytes + (layout->dataBytes & 1);
                    continue;
                }
            }
            else if (body + size > fileLength)
            {
                error = "damaged: a chunk of " + std::to_string (size) + " bytes runs past the end of the file";
                return std::nullopt;
            }

            pos = body + size + (size & 1);
        }

        if (layout)
            return layout;

        error = missingChunk (pos, fileLength, "data chunk");
        return std::nullopt;
    }

    std::optional<PcmLayout> readAiffLayout (juce::InputStream& in, std::string& error)
    {
        const auto fileLength = in.getTotalLength();
        PcmLayout layout;
        juce::int64 pos = 12;

        // The COMM chunk may come before or after the sound data, and every
        // chunk is looked at (see MARK and COMT); the first COMM and SSND count.
        while (pos + 8 <= fileLength)
        {
            in.setPosition (pos);
            const auto id = (juce::uint32) in.readInt();
            const auto size = (juce::int64) (juce::uint32) in.readIntBigEndian();
            const auto body = pos + 8;

            if (id == tag ("COMM") && size >= 18 && layout.commonFrames < 0)
            {
                layout.commonChannels = (int) in.readShortBigEndian();
                layout.commonFrames = (juce::int64) (juce::uint32) in.readIntBigEndian();
            }
            else if (id == tag ("MARK") || id == tag ("COMT"))
            {
                // JUCE's reader loops over the count the chunk states, past the
                // chunk's end if need be, adding three or four metadata entries
                // each time: 65535 of them take seconds, and a file can repeat
                // the chunk. Every marker or note takes at least 8 bytes.
                const auto count = (juce::int64) (juce::uint16) in.readShortBigEndian();

                if (2 + 8 * count > size)
                {
                    error = "damaged: a " + std::string (id == tag ("MARK") ? "MARK" : "COMT") + " chunk states "
                            + std::to_string (count) + " entries in " + std::to_string (size) + " bytes";
                    return std::nullopt;
                }
            }
            else if (id == tag ("SSND") && size >= 8 && layout.dataStart < 0)
            {
                const auto offset = (juce::int64) (juce::uint32) in.readIntBigEndian();
                layout.dataStart = body + 8 + offset;
                layout.dataBytes = size - 8 - offset;
            }

            pos = body + size + (size & 1);
        }

        if (layout.commonFrames < 0)
        {
            error = missingChunk (pos, fileLength, "COMM chunk");
            return std::nullopt;
        }

        // The count is signed 16-bit, and JUCE's reader takes a negative one
        // as billions of channels and sizes its buffers by it: refused here,
        // before JUCE sees the header.
        if (layout.commonChannels < 1)
        {
            error = "damaged: the header states " + std::to_string (layout.commonChannels) + " channels";
            return std::nullopt;
        }

        if (layout.dataStart < 0)
        {
            error = missingChunk (pos, fileLength, "sound data chunk");
            return std::nullopt;
        }

        if (layout.dataBytes < 0)
        {
            error = "damaged: the sound data chunk's offset lies beyond its end";
            return std::nullopt;
        }

        return layout;
    }

    /** Wraps the input file to notice a read that ends early, which JUCE's
        readers would fill with silence. The file was checked to hold all the
        data at open, so this only fires if it shrinks or fails while read. */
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

    class PcmDecoder : public Decoder
    {
    public:
        PcmDecoder (std::unique_ptr<juce::AudioFormatReader> r, WatchedInputStream& s, const StreamInfo& info)
            : reader (std::move (r)), stream (s)
        {
            streamInfo = info;
        }

        int read (float* const* channels, int maxFrames) override
        {
            if (! error.empty())
                return -1;

            const auto left = streamInfo.frames - position;

            if (left <= 0 || maxFrames <= 0)
                return 0;

            const auto n = (int) std::min<juce::int64> (maxFrames, left);

            if (! reader->read (channels, streamInfo.channels, position, n) || stream.shortRead)
            {
                error = "read failed: the audio stops after " + formatShortfall (position, streamInfo.frames, streamInfo.sampleRate);
                return -1;
            }

            position += n;
            return n;
        }

    private:
        std::unique_ptr<juce::AudioFormatReader> reader;
        WatchedInputStream& stream; // owned by the reader
        juce::int64 position = 0;
    };

    /** Compares the header's lengths with each other and with the file. */
    std::string checkLength (const PcmLayout& layout, const StreamInfo& info, juce::int64 readerFrames, juce::int64 fileLength)
    {
        const auto bytesPerFrame = (juce::int64) info.channels * info.bits / 8;
        const bool aiff = info.format == StreamInfo::Format::aiff;
        const auto stated = aiff ? layout.commonFrames : layout.dataBytes / bytesPerFrame;
        const auto available = std::max<juce::int64> (0, fileLength - layout.dataStart);
        const auto timeOf = [&info] (juce::int64 frames) { return formatTime (frames, info.sampleRate); };

        if (stated < 0)
            return "damaged: the header states a negative length";

        if (stated == 0)
            return aiff ? "no audio: the file holds no sample frames" : "no audio: the data chunk is empty";

        if (stated * bytesPerFrame > layout.dataBytes)
            return "damaged: the header states " + timeOf (stated) + " of audio, its sound data chunk holds "
                   + timeOf (layout.dataBytes / bytesPerFrame);

        if (stated * bytesPerFrame > available)
            return "truncated: the audio ends after " + formatShortfall (available / bytesPerFrame, stated, info.sampleRate);

        if (layout.dataBytes > available)
            return "truncated: the audio data chunk runs past the end of the file";

        // Another reading of the header than ours, e.g. a second data chunk.
        if (readerFrames != stated)
            return "damaged: the header states its length in two different ways";

        return {};
    }
} // namespace

std::unique_ptr<Decoder> openPcmDecoder (const juce::File& file, StreamInfo::Format format, std::string& error)
{
    const bool aiff = format == StreamInfo::Format::aiff;
    juce::FileInputStream headerStream (file);

    if (headerStream.failedToOpen())
    {
        error = "cannot open: " + headerStream.getStatus().getErrorMessage().toStdString();
        return nullptr;
    }

    const auto layout = aiff ? readAiffLayout (headerStream, error) : readWavLayout (headerStream, error);

    if (! layout)
        return nullptr;

    auto* stream = new WatchedInputStream (std::make_unique<juce::FileInputStream> (file));
    std::unique_ptr<juce::AudioFormatReader> reader (aiff ? juce::AiffAudioFormat().createReaderFor (stream, true)
                                                          : juce::WavAudioFormat().createReaderFor (stream, true));

    if (reader == nullptr)
    {
        error = aiff ? "damaged or unsupported AIFF header (only PCM and float audio can be read)"
                     : "damaged or unsupported WAV header (only PCM and float audio can be read)";
        return nullptr;
    }

    StreamInfo info;
    info.format = format;
    info.sampleRate = reader->sampleRate;
    info.channels = (int) reader->numChannels;
    info.bits = (int) reader->bitsPerSample;
    info.isFloat = reader->usesFloatingPointData;

    // A WAV header can state 0 channels (the AIFF walk refuses that itself).
    if (info.channels < 1)
    {
        error = "damaged: the header states " + std::to_string (info.channels) + " channels";
        return nullptr;
    }

    // JUCE's readers take other sample sizes from a header (one derived from
    // the byte rate can come out as 0 bits) but convert only these; the
    // length check needs whole bytes per frame too.
    if (info.bits != 8 && info.bits != 16 && info.bits != 24 && info.bits != 32)
    {
        error = "unsupported: " + std::to_string (info.bits) + "-bit samples (8, 16, 24 and 32 bits can be read)";
        return nullptr;
    }

    error = checkLength (*layout, info, reader->lengthInSamples, headerStream.getTotalLength());

    if (! error.empty())
        return nullptr;

    info.frames = reader->lengthInSamples;
    stream->shortRead = false; // reading the header may run into the end legitimately
    return std::make_unique<PcmDecoder> (std::move (reader), *stream, info);
}

} // namespace ktrrender
