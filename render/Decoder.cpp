/*
 * Decides whether a file can be read as audio and which decoder gets it. openDecoder goes from
 * cheap to costly: file status, a trial open, the first bytes, and last the format's own opener,
 * which reads the header. Each refusal made here returns null with one line for the user in
 * `error`. The time helpers word positions and gaps for messages, and the FLAC decoder uses them
 * too.
 */
#include "Decoder.h"
#include "DecoderFormats.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>

namespace ktrrender
{

namespace
{
    constexpr const char* notAudio = "not an audio file that can be read (WAV, AIFF, FLAC or Ogg Vorbis)";

    bool startsWith (const std::vector<char>& bytes, size_t offset, const char* tag)
    {
        // The length is tested first, so a short or failed read simply does not match.
        const auto length = std::strlen (tag);
        return bytes.size() >= offset + length && std::memcmp (bytes.data() + offset, tag, length) == 0;
    }

    /** An ID3v2 tag's whole length. Some taggers put one in front of a FLAC
        stream; libFLAC skips it, so the format is told by what follows. */
    size_t id3Length (const std::vector<char>& bytes)
    {
        if (bytes.size() < 10)
            return 0;

        const auto byte = [&bytes] (size_t i) { return (size_t) (unsigned char) bytes[i]; };
        // The size is stored in four bytes of seven bits each, highest first. Bytes 0, 0, 2, 1
        // give 2 * 128 + 1 = 257, and with the ten-byte header the tag is 267 long. A flag in byte
        // 5 adds a ten-byte footer.
        const auto bodyLength = (byte (6) & 0x7f) << 21 | (byte (7) & 0x7f) << 14 | (byte (8) & 0x7f) << 7 | (byte (9) & 0x7f);
        const auto footer = (byte (5) & 0x10) != 0 ? size_t (10) : size_t (0);
        return 10 + bodyLength + footer;
    }

    std::vector<char> readBytes (const juce::File& file, juce::int64 offset, size_t count)
    {
        juce::FileInputStream in (file);
        std::vector<char> bytes (count);

        if (in.failedToOpen() || ! in.setPosition (offset))
            return {};

        // Near the end of the file fewer bytes arrive than asked for; the vector shrinks to what
        // was read.
        const auto got = in.read (bytes.data(), (int) count);
        bytes.resize ((size_t) std::max (0, got));
        return bytes;
    }

    /** Tells the format by the file's first bytes rather than its name: a
        misnamed file is still read by the right decoder. */
    std::optional<StreamInfo::Format> sniff (const juce::File& file)
    {
        // Twelve bytes reach past the size field to the type at offset 8, and also cover the ten
        // that id3Length needs.
        const auto head = readBytes (file, 0, 12);

        if ((startsWith (head, 0, "RIFF") || startsWith (head, 0, "RF64")) && startsWith (head, 8, "WAVE"))
            return StreamInfo::Format::wav;

        if (startsWith (head, 0, "FORM") && (startsWith (head, 8, "AIFF") || startsWith (head, 8, "AIFC")))
            return StreamInfo::Format::aiff;

        if (startsWith (head, 0, "fLaC"))
            return StreamInfo::Format::flac;

        // The tag alone proves nothing, as other formats carry it too; without "fLaC" right behind
        // it the file is not taken for FLAC.
        if (startsWith (head, 0, "ID3") && startsWith (readBytes (file, (juce::int64) id3Length (head), 4), 0, "fLaC"))
            return StreamInfo::Format::flac;

        // This marks the container, not the codec inside, so an Ogg file with another codec also
        // gets this format here.
        if (startsWith (head, 0, "OggS"))
            return StreamInfo::Format::oggVorbis;

        return std::nullopt;
    }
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

std::string formatTime (juce::int64 frames, double sampleRate)
{
    // The cast cuts off rather than rounds: 2750000 frames at 44100 Hz are 623.58 tenths, kept as
    // 623 and printed as 1:02.3. A rate of 0 gives 0:00.0 instead of a division by zero.
    const auto tenths = sampleRate > 0.0 ? (juce::int64) ((double) frames * 10.0 / sampleRate) : juce::int64 (0);
    char text[32];
    std::snprintf (text, sizeof (text), "%" PRId64 ":%02d.%d", (int64_t) (tenths / 600), (int) (tenths / 10 % 60), (int) (tenths % 10));
    return text;
}

std::string formatShortfall (juce::int64 frames, juce::int64 stated, double sampleRate)
{
    auto text = formatTime (frames, sampleRate) + " of " + formatTime (stated, sampleRate);
    const auto missing = stated - frames;

    // Below a tenth of a second, fewer than 4410 frames at 44100 Hz, both times can print alike,
    // so the count is added.
    if ((double) missing < sampleRate / 10.0)
        text += " (" + std::to_string (missing) + (missing == 1 ? " frame" : " frames") + " short)";

    return text;
}

std::unique_ptr<Decoder> openDecoder (const juce::File& file, std::string& error)
{
    struct stat st {};

    if (::stat (file.getFullPathName().toRawUTF8(), &st) != 0)
    {
        // errno is read at once, before another call can change it.
        error = std::strerror (errno);
        return nullptr;
    }

    if (S_ISDIR (st.st_mode))
    {
        error = "is a directory";
        return nullptr;
    }

    // A FIFO, a device or a socket would block, never end or read as empty.
    if (! S_ISREG (st.st_mode))
    {
        error = "not a regular file";
        return nullptr;
    }

    if (st.st_size == 0)
    {
        error = "empty file";
        return nullptr;
    }

    // stat can succeed on a file that this user may not read; the trial open catches that and
    // gives the system's reason.
    if (juce::FileInputStream probe (file); probe.failedToOpen())
    {
        error = "cannot open: " + probe.getStatus().getErrorMessage().toStdString();
        return nullptr;
    }

    const auto format = sniff (file);

    if (! format)
    {
        error = notAudio;
        return nullptr;
    }

    switch (*format)
    {
        case StreamInfo::Format::wav:
        case StreamInfo::Format::aiff:      return openPcmDecoder (file, *format, error);
        case StreamInfo::Format::flac:      return openFlacDecoder (file, error);
        case StreamInfo::Format::oggVorbis: return openOggVorbisDecoder (file, error);
    }

    error = notAudio;
    return nullptr;
}

} // namespace ktrrender
