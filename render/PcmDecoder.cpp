// WAV and AIFF, read here rather than by JUCE's readers. The header walk
// takes the format chunk and the sample data and skips every other chunk
// unread: JUCE's readers parse the metadata chunks too (cue points, labels,
// markers, instrument and category chunks), allocate what a chunk states
// before they check it, loop over counts that run past a chunk's end, and
// fill a cut-off end with silence. The samples are converted exactly as
// JUCE's readers convert them, so a valid file decodes to the same floats.

#include "DecoderFormats.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace ktrrender
{

namespace
{
    /** How one sample is stored. */
    enum class Coding
    {
        unsignedInt, ///< WAV's 8-bit samples, offset by 128
        signedInt,
        floatingPoint
    };

    /** Where the sample data lies, how much of it the header states, and how
        it is stored. */
    struct PcmLayout
    {
        juce::int64 dataStart = -1;    ///< the first byte of the first frame
        juce::int64 dataBytes = 0;     ///< as the data chunk states it
        juce::int64 commonFrames = -1; ///< AIFF: the COMM chunk's frame count
        int channels = 0;              ///< signed: AIFF states a 16-bit signed count
        double sampleRate = 0.0;
        int bits = 0;
        Coding coding = Coding::signedInt;
        bool bigEndian = false;
    };

    /** The chunk ID as the little-endian int that InputStream::readInt gives
        for the same four bytes. */
    constexpr juce::uint32 tag (const char (&id)[5])
    {
        return (juce::uint32) (unsigned char) id[0] | (juce::uint32) (unsigned char) id[1] << 8
               | (juce::uint32) (unsigned char) id[2] << 16 | (juce::uint32) (unsigned char) id[3] << 24;
    }

    /** A four-character code for a message, with anything unprintable as '?'. */
    std::string printable (juce::uint32 id)
    {
        std::string text;
        for (int i = 0; i < 4; ++i)
        {
            const auto c = (char) ((id >> (8 * i)) & 0xff);
            text += c >= 0x20 && c < 0x7f ? c : '?';
        }
        return text;
    }

    /** Why a chunk walk ended before it found the chunk it needs. */
    std::string missingChunk (juce::int64 stoppedAt, juce::int64 fileLength, const char* what)
    {
        if (stoppedAt != fileLength)
            return "truncated: the file ends inside its header";

        return std::string ("damaged: the file has no ") + what;
    }

    std::string chunkPastTheEnd (juce::int64 size)
    {
        return "damaged: a chunk of " + std::to_string (size) + " bytes runs past the end of the file";
    }

    //==========================================================================
    // WAV

    constexpr int wavPcm = 1, wavFloat = 3, wavExtensible = 0xfffe;

    /** Reads the fmt chunk's fields into `layout`; returns an error or nothing. */
    std::string readWavFormat (juce::InputStream& in, juce::int64 size, PcmLayout& layout)
    {
        if (size < 16)
            return "damaged: the format chunk is too short";

        auto formatTag = (int) (juce::uint16) in.readShort();
        layout.channels = (int) (juce::uint16) in.readShort();
        layout.sampleRate = (double) (juce::uint32) in.readInt();
        in.skipNextBytes (6); // byte rate and block align, which follow from the rest
        layout.bits = (int) (juce::uint16) in.readShort();

        if (formatTag == wavExtensible)
        {
            // The sub-format GUID's first two bytes carry the format tag.
            if (size < 40)
                return "damaged: the extensible format chunk is too short";

            in.skipNextBytes (8); // cbSize, valid bits, channel mask
            formatTag = (int) (juce::uint16) in.readShort();
        }

        if (formatTag == wavPcm)
        {
            layout.coding = layout.bits == 8 ? Coding::unsignedInt : Coding::signedInt;
            return {};
        }

        if (formatTag == wavFloat)
        {
            layout.coding = Coding::floatingPoint;
            return {};
        }

        char code[8];
        std::snprintf (code, sizeof (code), "0x%04x", formatTag);
        return std::string ("unsupported: WAV format ") + code + " (only PCM and float audio can be read)";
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
        PcmLayout layout;
        bool formatSeen = false;

        while (pos + 8 <= fileLength)
        {
            in.setPosition (pos);
            const auto id = (juce::uint32) in.readInt();
            auto size = (juce::int64) (juce::uint32) in.readInt();
            const auto body = pos + 8;

            if (id == tag ("data"))
            {
                if (layout.dataStart >= 0)
                {
                    error = "damaged: the file has two data chunks";
                    return std::nullopt;
                }

                if (rf64 && ds64DataBytes < 0)
                {
                    error = "damaged: an RF64 file without the ds64 chunk that states its length";
                    return std::nullopt;
                }

                layout.dataStart = body;
                layout.dataBytes = rf64 ? ds64DataBytes : size;
                size = layout.dataBytes;

                // A cut-off data chunk is the length check's to report.
                if (size < 0 || body + size > fileLength)
                    break;
            }
            else if (body + size > fileLength)
            {
                error = chunkPastTheEnd (size);
                return std::nullopt;
            }
            else if (id == tag ("fmt ") && ! formatSeen)
            {
                if (error = readWavFormat (in, size, layout); ! error.empty())
                    return std::nullopt;

                formatSeen = true;
            }
            else if (rf64 && id == tag ("ds64") && size >= 16)
            {
                in.skipNextBytes (8); // the RIFF size
                ds64DataBytes = in.readInt64();
            }

            pos = body + size + (size & 1);
        }

        if (! formatSeen)
        {
            error = missingChunk (pos, fileLength, "format chunk");
            return std::nullopt;
        }

        if (layout.dataStart < 0)
        {
            error = missingChunk (pos, fileLength, "data chunk");
            return std::nullopt;
        }

        return layout;
    }

    //==========================================================================
    // AIFF and AIFF-C

    /** The COMM chunk's sample rate, an 80-bit extended float, read as a whole
        number of hertz the way JUCE's reader reads it (2 Hz to 2^30 Hz). */
    std::optional<double> readExtendedRate (juce::InputStream& in)
    {
        unsigned char bytes[10];
        if (in.read (bytes, 10) != 10 || bytes[0] != 0x40 || bytes[1] > 0x1c)
            return std::nullopt;

        const auto exponent = (int) juce::ByteOrder::bigEndianShort (bytes);
        const auto mantissa = juce::ByteOrder::bigEndianInt (bytes + 2);
        return (double) (mantissa >> (16414 - exponent));
    }

    /** Reads the COMM chunk's fields into `layout`; returns an error or nothing. */
    std::string readAiffCommon (juce::InputStream& in, juce::int64 size, bool aifc, PcmLayout& layout)
    {
        if (size < 18)
            return "damaged: the COMM chunk is too short";

        layout.channels = (int) in.readShortBigEndian();
        layout.commonFrames = (juce::int64) (juce::uint32) in.readIntBigEndian();
        layout.bits = (int) (juce::uint16) in.readShortBigEndian();
        layout.bigEndian = true;
        layout.coding = Coding::signedInt;

        const auto rate = readExtendedRate (in);
        if (! rate)
            return "unsupported: a sample rate the header does not state as a whole number of hertz";

        layout.sampleRate = *rate;

        if (! aifc)
            return {};

        if (size < 22)
            return "damaged: the AIFF-C COMM chunk has no compression type";

        const auto compression = (juce::uint32) in.readInt();

        if (compression == tag ("NONE") || compression == tag ("twos"))
            return {};

        if (compression == tag ("sowt"))
        {
            layout.bigEndian = false;
            return {};
        }

        if (compression == tag ("fl32") || compression == tag ("FL32") || compression == tag ("fl64") || compression == tag ("FL64"))
        {
            layout.coding = Coding::floatingPoint;
            return {};
        }

        return "unsupported: AIFF-C compression '" + printable (compression) + "' (only uncompressed and float audio can be read)";
    }

    std::optional<PcmLayout> readAiffLayout (juce::InputStream& in, std::string& error)
    {
        const auto fileLength = in.getTotalLength();
        in.setPosition (8);
        const bool aifc = (juce::uint32) in.readInt() == tag ("AIFC");
        PcmLayout layout;
        juce::int64 pos = 12;

        // The COMM chunk may come before or after the sound data.
        while (pos + 8 <= fileLength)
        {
            in.setPosition (pos);
            const auto id = (juce::uint32) in.readInt();
            const auto size = (juce::int64) (juce::uint32) in.readIntBigEndian();
            const auto body = pos + 8;

            // A cut-off sound data chunk is the length check's to report.
            if (body + size > fileLength && ! (id == tag ("SSND") && layout.dataStart < 0))
            {
                error = chunkPastTheEnd (size);
                return std::nullopt;
            }

            if (id == tag ("COMM"))
            {
                if (layout.commonFrames >= 0)
                {
                    error = "damaged: the file has two COMM chunks";
                    return std::nullopt;
                }

                if (error = readAiffCommon (in, size, aifc, layout); ! error.empty())
                    return std::nullopt;
            }
            else if (id == tag ("SSND"))
            {
                if (layout.dataStart >= 0)
                {
                    error = "damaged: the file has two sound data chunks";
                    return std::nullopt;
                }

                if (size < 8)
                {
                    error = "damaged: the sound data chunk is too short";
                    return std::nullopt;
                }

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

    //==========================================================================
    /** The format's own consistency: channels, rate and a sample size that
        goes with the coding. */
    std::string checkFormat (const PcmLayout& layout)
    {
        if (layout.channels < 1)
            return "damaged: the header states " + std::to_string (layout.channels) + " channels";

        if (layout.sampleRate <= 0.0)
            return "damaged: the header states a sample rate of 0 Hz";

        if (layout.coding == Coding::floatingPoint)
        {
            if (layout.bits != 32 && layout.bits != 64)
                return "damaged: the header states float samples of " + std::to_string (layout.bits)
                       + " bits (float samples are 32 or 64 bits)";
            return {};
        }

        if (layout.bits != 8 && layout.bits != 16 && layout.bits != 24 && layout.bits != 32)
            return "unsupported: " + std::to_string (layout.bits) + "-bit samples (8, 16, 24 and 32 bits can be read)";

        return {};
    }

    /** Compares the header's lengths with each other and with the file. */
    std::string checkLength (const PcmLayout& layout, bool aiff, juce::int64 fileLength)
    {
        const auto bytesPerFrame = (juce::int64) layout.channels * layout.bits / 8;
        const auto stated = aiff ? layout.commonFrames : layout.dataBytes / bytesPerFrame;
        const auto available = std::max<juce::int64> (0, fileLength - layout.dataStart);
        const auto timeOf = [&layout] (juce::int64 frames) { return formatTime (frames, layout.sampleRate); };

        if (stated < 0)
            return "damaged: the header states a negative length";

        if (stated == 0)
            return aiff ? "no audio: the file holds no sample frames" : "no audio: the data chunk is empty";

        if (stated * bytesPerFrame > layout.dataBytes)
            return "damaged: the header states " + timeOf (stated) + " of audio, its sound data chunk holds "
                   + timeOf (layout.dataBytes / bytesPerFrame);

        if (stated * bytesPerFrame > available)
            return "truncated: the audio ends after " + formatShortfall (available / bytesPerFrame, stated, layout.sampleRate);

        if (layout.dataBytes > available)
            return "truncated: the audio data chunk runs past the end of the file";

        return {};
    }

    //==========================================================================
    /** One sample's bytes as a float, as JUCE's readers give it: integers
        scaled by 2^-31 after being placed in the top bits of an int32 (exact
        up to 24 bits), 32-bit float as stored, 64-bit float rounded and held
        to the largest finite float. */
    struct SampleConverter
    {
        Coding coding;
        int bytes;
        bool bigEndian;

        float operator() (const unsigned char* p) const noexcept
        {
            if (coding == Coding::floatingPoint)
                return bytes == 4 ? asFloat (p) : asDouble (p);

            if (coding == Coding::unsignedInt)
                return (float) ((int) p[0] - 128) * (1.0f / 128.0f);

            return (float) topAligned (p) * (1.0f / 2147483648.0f);
        }

    private:
        /** The stored integer in the top bits of an int32, as JUCE places it. */
        juce::int32 topAligned (const unsigned char* p) const noexcept
        {
            juce::uint32 v = 0;
            for (int i = 0; i < bytes; ++i)
                v |= (juce::uint32) p[bigEndian ? i : bytes - 1 - i] << (8 * (3 - i));
            return (juce::int32) v;
        }

        juce::uint64 word (const unsigned char* p) const noexcept
        {
            juce::uint64 v = 0;
            for (int i = 0; i < bytes; ++i)
                v |= (juce::uint64) p[bigEndian ? i : bytes - 1 - i] << (8 * (bytes - 1 - i));
            return v;
        }

        float asFloat (const unsigned char* p) const noexcept
        {
            const auto bits = (juce::uint32) word (p);
            float f;
            std::memcpy (&f, &bits, sizeof (f));
            return f;
        }

        float asDouble (const unsigned char* p) const noexcept
        {
            const auto bits = word (p);
            double d;
            std::memcpy (&d, &bits, sizeof (d));
            constexpr auto largest = (double) std::numeric_limits<float>::max();
            return (float) std::clamp (d, -largest, largest); // a NaN stays NaN
        }
    };

    class PcmDecoder : public Decoder
    {
    public:
        PcmDecoder (std::unique_ptr<juce::FileInputStream> in, const PcmLayout& layout, const StreamInfo& info)
            : stream (std::move (in)),
              convert { layout.coding, layout.bits / 8, layout.bigEndian },
              bytesPerFrame (info.channels * (layout.bits / 8))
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

            // A megabyte at a time at most, whatever the channel count states.
            const auto framesPerMegabyte = std::max (1, (1 << 20) / bytesPerFrame);
            const auto n = (int) std::min<juce::int64> (std::min (maxFrames, framesPerMegabyte), left);
            const auto wanted = (size_t) n * (size_t) bytesPerFrame;
            bytes.resize (std::max (bytes.size(), wanted));

            if ((size_t) stream->read (bytes.data(), (int) wanted) != wanted)
            {
                error = "read failed: the audio stops after " + formatShortfall (position, streamInfo.frames, streamInfo.sampleRate);
                return -1;
            }

            const auto sampleBytes = bytesPerFrame / streamInfo.channels;

            for (int ch = 0; ch < streamInfo.channels; ++ch)
            {
                const auto* p = bytes.data() + ch * sampleBytes;
                for (int i = 0; i < n; ++i, p += bytesPerFrame)
                    channels[ch][i] = convert (p);
            }

            position += n;
            return n;
        }

    private:
        std::unique_ptr<juce::FileInputStream> stream;
        SampleConverter convert;
        int bytesPerFrame;
        std::vector<unsigned char> bytes;
        juce::int64 position = 0;
    };
} // namespace

std::unique_ptr<Decoder> openPcmDecoder (const juce::File& file, StreamInfo::Format format, std::string& error)
{
    const bool aiff = format == StreamInfo::Format::aiff;
    auto stream = std::make_unique<juce::FileInputStream> (file);

    if (stream->failedToOpen())
    {
        error = "cannot open: " + stream->getStatus().getErrorMessage().toStdString();
        return nullptr;
    }

    const auto layout = aiff ? readAiffLayout (*stream, error) : readWavLayout (*stream, error);

    if (! layout)
        return nullptr;

    if (error = checkFormat (*layout); ! error.empty())
        return nullptr;

    if (error = checkLength (*layout, aiff, stream->getTotalLength()); ! error.empty())
        return nullptr;

    StreamInfo info;
    info.format = format;
    info.sampleRate = layout->sampleRate;
    info.channels = layout->channels;
    info.bits = layout->bits;
    info.isFloat = layout->coding == Coding::floatingPoint;
    info.frames = aiff ? layout->commonFrames : layout->dataBytes / ((juce::int64) info.channels * info.bits / 8);

    if (! stream->setPosition (layout->dataStart))
    {
        error = "cannot read the file";
        return nullptr;
    }

    return std::make_unique<PcmDecoder> (std::move (stream), *layout, info);
}

} // namespace ktrrender
