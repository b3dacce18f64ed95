// Tests of ktr-render's decoders: a whole file of each format decodes to
// exactly the samples written, in any block size, and a damaged file is
// refused, at open or with -1 while it is read, never read to its end as if
// it were whole.

#include "Decoder.h"

#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <functional>
#include <optional>
#include <cstring>

namespace
{
using ktrrender::StreamInfo;
using Bytes = std::vector<unsigned char>;

enum class Kind
{
    wav,
    aiff,
    flac,
    ogg
};

const char* extension (Kind kind)
{
    switch (kind)
    {
        case Kind::wav:  return ".wav";
        case Kind::aiff: return ".aiff";
        case Kind::flac: return ".flac";
        case Kind::ogg:  return ".ogg";
    }

    return "";
}

std::unique_ptr<juce::AudioFormat> formatFor (Kind kind)
{
    switch (kind)
    {
        case Kind::wav:  return std::make_unique<juce::WavAudioFormat>();
        case Kind::aiff: return std::make_unique<juce::AiffAudioFormat>();
        case Kind::flac: return std::make_unique<juce::FlacAudioFormat>();
        case Kind::ogg:  return std::make_unique<juce::OggVorbisAudioFormat>();
    }

    return nullptr;
}

juce::File freshDir (const std::string& name)
{
    auto dir = juce::File (KTR_TEST_OUTPUT_DIR).getChildFile ("decoder").getChildFile (name);
    dir.deleteRecursively();
    dir.createDirectory();
    return dir;
}

/** Writes with JUCE's own writer; bits 32 with WAV or AIFF means float. */
bool writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits, Kind kind)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (formatFor (kind)->createWriterFor (stream.get(), rate, (unsigned) audio.getNumChannels(), bits, {}, 0));

    if (writer == nullptr)
        return false;

    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

/** What JUCE's own reader makes of a file, the reference for WAV, AIFF and Ogg. */
juce::AudioBuffer<float> readWithJuce (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

    if (reader == nullptr)
        return {};

    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}

Bytes loadBytes (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    const auto* data = static_cast<const unsigned char*> (block.getData());
    return Bytes (data, data + block.getSize());
}

void saveBytes (const juce::File& file, const Bytes& bytes)
{
    file.replaceWithData (bytes.data(), bytes.size());
}

//==============================================================================
/** Everything a decoder delivered until it returned 0 or -1. */
struct Decoded
{
    juce::AudioBuffer<float> audio;
    int last = 0; ///< the read's final return: 0 at the end, -1 when damaged
    std::string error;
    bool overran = false; ///< wrote past maxFrames or into a channel beyond info().channels
};

Decoded decodeAll (ktrrender::Decoder& decoder, int blockSize)
{
    // Each block has a tail beyond maxFrames, and one channel more than the
    // stream has; neither may be touched.
    constexpr int guard = 16;
    constexpr float untouched = -12345.0f;
    const auto channels = decoder.info().channels;

    Decoded d;
    std::vector<std::vector<float>> block ((size_t) channels + 1, std::vector<float> ((size_t) (blockSize + guard)));
    std::vector<std::vector<float>> delivered ((size_t) channels);
    std::vector<float*> pointers;
    for (auto& b : block)
        pointers.push_back (b.data());

    for (;;)
    {
        for (auto& b : block)
            std::fill (b.begin(), b.end(), untouched);

        const auto n = decoder.read (pointers.data(), blockSize);

        for (size_t ch = 0; ch < block.size(); ++ch)
            for (auto i = ch < (size_t) channels ? (size_t) std::max (0, n) : size_t (0); i < block[ch].size(); ++i)
                d.overran |= block[ch][i] != untouched;

        if (n <= 0 || n > blockSize)
        {
            d.last = n;
            d.error = decoder.error;
            break;
        }

        for (size_t ch = 0; ch < delivered.size(); ++ch)
            delivered[ch].insert (delivered[ch].end(), block[ch].begin(), block[ch].begin() + n);
    }

    d.audio.setSize (channels, channels > 0 ? (int) delivered[0].size() : 0);
    for (int ch = 0; ch < channels; ++ch)
        d.audio.copyFrom (ch, 0, delivered[(size_t) ch].data(), d.audio.getNumSamples());
    return d;
}

::testing::AssertionResult identical (const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected)
{
    if (actual.getNumChannels() != expected.getNumChannels() || actual.getNumSamples() != expected.getNumSamples())
        return ::testing::AssertionFailure() << "shape " << actual.getNumChannels() << " x " << actual.getNumSamples()
                                             << ", expected " << expected.getNumChannels() << " x " << expected.getNumSamples();

    for (int ch = 0; ch < actual.getNumChannels(); ++ch)
    {
        int differing = 0, first = -1;

        for (int i = 0; i < actual.getNumSamples(); ++i)
            if (std::memcmp (actual.getReadPointer (ch, i), expected.getReadPointer (ch, i), sizeof (float)) != 0 && differing++ == 0)
                first = i;

        if (differing > 0)
        {
            const auto range = actual.findMinMax (ch, 0, actual.getNumSamples());
            return ::testing::AssertionFailure() << "channel " << ch << ": " << differing << " samples differ, the first at " << first
                                                 << " (" << actual.getSample (ch, first) << ", expected " << expected.getSample (ch, first)
                                                 << "); decoded min " << range.getStart() << ", max " << range.getEnd();
        }
    }

    return ::testing::AssertionSuccess();
}

std::string testName (std::string name)
{
    for (auto& ch : name)
        if (! std::isalnum ((unsigned char) ch))
            ch = '_';
    return name;
}

//==============================================================================
/** Music-like material on the grid of `bits`-bit integers (0: any float).

    JUCE's writers scale by 2^31 - 1 and round, then drop the low bits, so a
    grid value is stored unchanged if it is negative, down to -1.0 itself, or
    below 0.5; positive peaks stay under that. Float material goes above full
    scale, which float files keep. */
juce::AudioBuffer<float> material (int channels, double rate, double seconds, int bits)
{
    const auto n = (int) (rate * seconds);
    const auto steps = bits > 0 ? std::ldexp (1.0, bits - 1) : 0.0;
    juce::AudioBuffer<float> audio (channels, n);
    juce::Random rng (5);

    for (int ch = 0; ch < channels; ++ch)
    {
        for (int i = 0; i < n; ++i)
        {
            const double t = i / rate;
            auto v = 0.25 * std::sin (6.283185307179586 * (110.0 + 55.0 * ch) * t) + 0.2 * (rng.nextDouble() * 2.0 - 1.0);

            if (i % 997 == 0)
                v = -1.0; // full-scale negative peaks: the samples a wrong sign extension would break

            if (bits == 0 && i % 1009 == 0)
                v = 1.5;

            audio.setSample (ch, i, (float) (bits > 0 ? std::floor (v * steps) / steps : v));
        }
    }

    return audio;
}

//==============================================================================
struct Encoding
{
    const char* name;
    Kind kind;
    int bits;
    int channels;
    double rate;
    StreamInfo::Format format;
    bool lossless;
};

struct WholeCase
{
    Encoding encoding;
    int blockSize;
};

void PrintTo (const WholeCase& c, std::ostream* os) { *os << c.encoding.name << ", blocks of " << c.blockSize; }

class WholeFile : public testing::TestWithParam<WholeCase> {};

// Every frame the file holds comes out, exactly as written, whatever the
// block size, and the read after the last frame says the end was reached.
TEST_P (WholeFile, DecodesEveryFrameExactlyAsWritten)
{
    const auto& [e, blockSize] = GetParam();
    const auto dir = freshDir (std::string ("whole-") + e.name + "-" + std::to_string (blockSize));
    const auto file = dir.getChildFile (std::string ("in") + extension (e.kind));
    const auto isFloat = e.kind != Kind::ogg && e.bits == 32;
    const auto written = material (e.channels, e.rate, 1.5, isFloat || e.kind == Kind::ogg ? 0 : e.bits);
    ASSERT_TRUE (writeAudio (file, written, e.rate, e.bits, e.kind));

    std::string error;
    const auto decoder = ktrrender::openDecoder (file, error);
    ASSERT_NE (decoder, nullptr) << error;

    const auto& info = decoder->info();
    EXPECT_EQ (info.format, e.format);
    EXPECT_EQ (info.sampleRate, e.rate);
    EXPECT_EQ (info.channels, e.channels);
    EXPECT_EQ (info.frames, written.getNumSamples());
    EXPECT_EQ (info.bits, e.kind == Kind::ogg ? 32 : e.bits);
    EXPECT_EQ (info.isFloat, isFloat || e.kind == Kind::ogg);

    const auto decoded = decodeAll (*decoder, blockSize);
    EXPECT_EQ (decoded.last, 0) << decoded.error;
    EXPECT_FALSE (decoded.overran);

    // FLAC is held against what was written, not against JUCE's FLAC reader,
    // which this decoder replaces.
    if (e.lossless)
    {
        EXPECT_TRUE (identical (decoded.audio, written));
    }

    if (e.kind != Kind::flac)
    {
        EXPECT_TRUE (identical (decoded.audio, readWithJuce (file)));
    }

    // Once at the end, it stays there.
    float* scratch[8] = {};
    EXPECT_EQ (decoder->read (scratch, 64), 0);
}

const Encoding encodings[] = {
    { "wav16_stereo", Kind::wav, 16, 2, 44100.0, StreamInfo::Format::wav, true },
    { "wav24_mono", Kind::wav, 24, 1, 48000.0, StreamInfo::Format::wav, true },
    { "wav32f_stereo", Kind::wav, 32, 2, 96000.0, StreamInfo::Format::wav, true },
    { "aiff16_stereo", Kind::aiff, 16, 2, 44100.0, StreamInfo::Format::aiff, true },
    { "aiff24_mono", Kind::aiff, 24, 1, 48000.0, StreamInfo::Format::aiff, true },
    { "flac16_stereo", Kind::flac, 16, 2, 44100.0, StreamInfo::Format::flac, true },
    { "flac24_stereo", Kind::flac, 24, 2, 48000.0, StreamInfo::Format::flac, true },
    { "flac24_mono", Kind::flac, 24, 1, 96000.0, StreamInfo::Format::flac, true },
    { "ogg_stereo", Kind::ogg, 32, 2, 44100.0, StreamInfo::Format::oggVorbis, false },
    { "ogg_mono", Kind::ogg, 32, 1, 48000.0, StreamInfo::Format::oggVorbis, false },
};

std::vector<WholeCase> wholeCases()
{
    std::vector<WholeCase> cases;
    for (const auto& e : encodings)
        for (const auto blockSize : { 1, 511, 4096 })
            cases.push_back ({ e, blockSize });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Formats, WholeFile, testing::ValuesIn (wholeCases()),
                          [] (const auto& c) { return testName (std::string (c.param.encoding.name) + "_" + std::to_string (c.param.blockSize)); });

//==============================================================================
// Where things are in the bytes of a file that JUCE wrote.

juce::uint32 bigEndian32 (const Bytes& b, size_t at)
{
    return (juce::uint32) b[at] << 24 | (juce::uint32) b[at + 1] << 16 | (juce::uint32) b[at + 2] << 8 | (juce::uint32) b[at + 3];
}

juce::uint32 littleEndian32 (const Bytes& b, size_t at)
{
    return (juce::uint32) b[at + 3] << 24 | (juce::uint32) b[at + 2] << 16 | (juce::uint32) b[at + 1] << 8 | (juce::uint32) b[at];
}

void putBigEndian32 (Bytes& b, size_t at, juce::uint32 v)
{
    for (size_t i = 0; i < 4; ++i)
        b[at + i] = (unsigned char) (v >> (24 - 8 * i));
}

void putLittleEndian32 (Bytes& b, size_t at, juce::uint32 v)
{
    for (size_t i = 0; i < 4; ++i)
        b[at + i] = (unsigned char) (v >> (8 * i));
}

/** The offset of chunk `id` in a RIFF or FORM file. */
size_t chunkOffset (const Bytes& b, const char* id, bool bigEndianSizes)
{
    for (size_t pos = 12; pos + 8 <= b.size();)
    {
        if (std::memcmp (&b[pos], id, 4) == 0)
            return pos;

        const auto size = bigEndianSizes ? bigEndian32 (b, pos + 4) : littleEndian32 (b, pos + 4);
        pos += 8 + size + (size & 1);
    }

    ADD_FAILURE() << "no " << id << " chunk";
    return 0;
}

/** Ogg pages as [start, end) byte ranges, with their granule positions. */
struct OggPage
{
    size_t start, end;
    juce::int64 granule;
};

std::vector<OggPage> oggPages (const Bytes& b)
{
    std::vector<OggPage> pages;

    for (size_t pos = 0; pos + 27 <= b.size() && std::memcmp (&b[pos], "OggS", 4) == 0;)
    {
        juce::int64 granule = 0;
        for (size_t i = 0; i < 8; ++i)
            granule |= (juce::int64) b[pos + 6 + i] << (8 * i);

        const size_t segments = b[pos + 26];
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i)
            body += b[pos + 27 + i];

        pages.push_back ({ pos, pos + 27 + segments + body, granule });
        pos = pages.back().end;
    }

    return pages;
}

/** The STREAMINFO block's body in a FLAC file that JUCE wrote (no ID3 tag). */
constexpr size_t streamInfoAt = 8;

/** The end of FLAC's metadata: the first frame's offset. */
size_t flacMetadataEnd (const Bytes& b)
{
    for (size_t pos = 4; pos + 4 <= b.size();)
    {
        const bool last = (b[pos] & 0x80) != 0;
        pos += 4 + ((size_t) b[pos + 1] << 16 | (size_t) b[pos + 2] << 8 | b[pos + 3]);
        if (last)
            return pos;
    }

    ADD_FAILURE() << "no end of metadata";
    return 0;
}

/** The offsets where each FLAC frame ends, as libFLAC sees them. */
std::vector<juce::uint64> flacFrameEnds (const juce::File& file)
{
    std::vector<juce::uint64> ends;
    auto* decoder = FLAC__stream_decoder_new();

    const auto write = [] (const FLAC__StreamDecoder* d, const FLAC__Frame*, const FLAC__int32* const[], void* list)
    {
        FLAC__uint64 position = 0;
        FLAC__stream_decoder_get_decode_position (d, &position);
        static_cast<std::vector<juce::uint64>*> (list)->push_back (position);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    const auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};

    FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), write, nullptr, error, &ends);
    FLAC__stream_decoder_process_until_end_of_stream (decoder);
    FLAC__stream_decoder_delete (decoder);
    return ends;
}

/** The stream's stated length, a 36-bit field across STREAMINFO bytes 13 to 17. */
juce::int64 flacTotal (const Bytes& b)
{
    const auto* si = &b[streamInfoAt];
    return (juce::int64) (si[13] & 0x0f) << 32 | (juce::int64) bigEndian32 (b, streamInfoAt + 14);
}

void setFlacTotal (Bytes& b, juce::int64 total)
{
    b[streamInfoAt + 13] = (unsigned char) ((b[streamInfoAt + 13] & 0xf0) | ((total >> 32) & 0x0f));
    putBigEndian32 (b, streamInfoAt + 14, (juce::uint32) total);
}

//==============================================================================
enum class Damage
{
    cutAfterHeader,
    cutAt30,
    cutAt50,
    cutAt90,
    lastByteMissing,
    corrupted,
    emptyData,
    aiffCommonTooLong,
    aiffNegativeChannels,
    flacMd5Mismatch,
    flacTotalTooLong,
    flacTotalTooShort,
    flacTotalUnstated,
    flacFrameMissing,
    flacFrameMissingNoMd5,
    oggCutAtPageBoundary,
    oggChained,
    oggPartialPageAfterTheEnd,
    oggFirstAudioPageCorrupt,
    oggFirstAudioPageMissing
};

enum class Refused
{
    atOpen,
    whileReading
};

struct DamageCase
{
    const char* name;
    Kind kind;
    Damage damage;
    Refused expected;
    const char* says; ///< a part of the error message
};

void PrintTo (const DamageCase& c, std::ostream* os) { *os << c.name; }

constexpr double damageRate = 44100.0;
constexpr double damageSeconds = 2.0;

/** Writes a good file of `kind` (or an empty one) and damages it as the case says. */
juce::File damagedFile (const juce::File& dir, const DamageCase& c)
{
    const auto file = dir.getChildFile (std::string ("in") + extension (c.kind));
    const auto bits = c.kind == Kind::ogg ? 32 : 24;
    const auto seconds = c.damage == Damage::emptyData ? 0.0 : damageSeconds;
    EXPECT_TRUE (writeAudio (file, material (2, damageRate, seconds, c.kind == Kind::ogg ? 0 : bits), damageRate, bits, c.kind));

    auto b = loadBytes (file);
    const auto size = b.size();
    const auto cutTo = [&b] (size_t length) { b.resize (length); };

    switch (c.damage)
    {
        case Damage::cutAfterHeader:
            switch (c.kind)
            {
                case Kind::wav:  cutTo (chunkOffset (b, "data", false) + 8); break;
                case Kind::aiff: cutTo (chunkOffset (b, "SSND", true) + 16); break;
                case Kind::flac: cutTo (flacMetadataEnd (b)); break;
                case Kind::ogg:
                {
                    const auto pages = oggPages (b);
                    const auto firstAudio = std::find_if (pages.begin(), pages.end(), [] (const OggPage& p) { return p.granule > 0; });
                    EXPECT_NE (firstAudio, pages.end());
                    cutTo (firstAudio->start);
                    break;
                }
            }
            break;

        case Damage::cutAt30:         cutTo (size * 3 / 10); break;
        case Damage::cutAt50:         cutTo (size / 2); break;
        case Damage::cutAt90:         cutTo (size * 9 / 10); break;
        case Damage::lastByteMissing: cutTo (size - 1); break;

        case Damage::corrupted:
            switch (c.kind)
            {
                // PCM has no check of its own: what can disagree is the data
                // chunk's size field with the file.
                case Kind::wav:
                {
                    const auto at = chunkOffset (b, "data", false) + 4;
                    putLittleEndian32 (b, at, littleEndian32 (b, at) + 6000);
                    break;
                }
                case Kind::aiff:
                {
                    const auto at = chunkOffset (b, "SSND", true) + 4;
                    putBigEndian32 (b, at, bigEndian32 (b, at) + 6000);
                    break;
                }
                case Kind::flac:
                case Kind::ogg:
                    for (size_t i = size / 2; i < size / 2 + 32; ++i)
                        b[i] ^= 0xa5;
                    break;
            }
            break;

        case Damage::emptyData: break;

        case Damage::aiffCommonTooLong:
        {
            // JUCE's AIFF reader would quietly shorten the file to the sound data.
            const auto at = chunkOffset (b, "COMM", true) + 10;
            putBigEndian32 (b, at, bigEndian32 (b, at) + 1000);
            break;
        }

        case Damage::aiffNegativeChannels:
        {
            // The count is signed 16-bit: 0xfa00 is -1536 channels.
            const auto at = chunkOffset (b, "COMM", true) + 8;
            b[at] = 0xfa;
            b[at + 1] = 0x00;
            break;
        }

        case Damage::flacMd5Mismatch:   b[streamInfoAt + 18 + 5] ^= 0x01; break;
        case Damage::flacTotalTooLong:  setFlacTotal (b, flacTotal (b) + 1000); break;
        case Damage::flacTotalTooShort: setFlacTotal (b, flacTotal (b) - 1000); break;
        case Damage::flacTotalUnstated: setFlacTotal (b, 0); break;

        case Damage::flacFrameMissing:
        case Damage::flacFrameMissingNoMd5:
        {
            // A whole frame taken out of the middle: every remaining frame is
            // sound, and libFLAC fills the gap with silence without an error.
            // Without an MD5 signature nothing else would notice.
            const auto ends = flacFrameEnds (file);
            EXPECT_GT (ends.size(), 10u);
            const auto mid = ends.size() / 2;
            b.erase (b.begin() + (std::ptrdiff_t) ends[mid], b.begin() + (std::ptrdiff_t) ends[mid + 1]);

            if (c.damage == Damage::flacFrameMissingNoMd5)
                std::fill_n (b.begin() + streamInfoAt + 18, 16, (unsigned char) 0);
            break;
        }

        case Damage::oggCutAtPageBoundary:
        {
            // A cut between two pages leaves a shorter stream that vorbisfile
            // reads as complete; only the missing end-of-stream page tells.
            const auto pages = oggPages (b);
            EXPECT_GT (pages.size(), 4u);
            cutTo (pages[pages.size() / 2].end);
            break;
        }

        case Damage::oggChained:
        {
            const auto second = dir.getChildFile ("second.ogg");
            EXPECT_TRUE (writeAudio (second, material (2, damageRate, 0.5, 0), damageRate, 32, Kind::ogg));
            const auto more = loadBytes (second);
            b.insert (b.end(), more.begin(), more.end());
            break;
        }

        case Damage::oggPartialPageAfterTheEnd:
        {
            // The start of a second stream, cut inside its first page: the
            // first stream is whole and vorbisfile sees only that one.
            const auto second = dir.getChildFile ("second.ogg");
            EXPECT_TRUE (writeAudio (second, material (2, damageRate, 0.5, 0), damageRate, 32, Kind::ogg));
            const auto more = loadBytes (second);
            b.insert (b.end(), more.begin(), more.begin() + 40);
            break;
        }

        case Damage::oggFirstAudioPageCorrupt:
        case Damage::oggFirstAudioPageMissing:
        {
            // vorbisfile takes the stream for one that begins later.
            const auto pages = oggPages (b);
            const auto first = std::find_if (pages.begin(), pages.end(), [] (const OggPage& p) { return p.granule > 0; });
            EXPECT_NE (first, pages.end());

            if (c.damage == Damage::oggFirstAudioPageCorrupt)
                b[first->end - 10] ^= 0x5a; // its checksum fails
            else
                b.erase (b.begin() + (std::ptrdiff_t) first->start, b.begin() + (std::ptrdiff_t) first->end);
            break;
        }
    }

    saveBytes (file, b);
    return file;
}

class DamagedFile : public testing::TestWithParam<DamageCase> {};

// A damaged file is refused at open or fails while it is read, with a one-line
// reason; it is never read to its end as if whole.
TEST_P (DamagedFile, IsRefusedNeverReadAsWhole)
{
    const auto& c = GetParam();
    const auto file = damagedFile (freshDir (std::string ("damaged-") + c.name), c);

    std::string openError;
    const auto decoder = ktrrender::openDecoder (file, openError);

    if (c.expected == Refused::atOpen)
    {
        ASSERT_EQ (decoder, nullptr) << "opened as " << decoder->info().frames << " frames";
        EXPECT_NE (openError.find (c.says), std::string::npos) << openError;
        EXPECT_EQ (openError.find ('\n'), std::string::npos) << openError;
        return;
    }

    ASSERT_NE (decoder, nullptr) << "refused at open: " << openError;
    const auto decoded = decodeAll (*decoder, 4096);
    EXPECT_EQ (decoded.last, -1) << "read to the end: " << decoded.audio.getNumSamples() << " of " << decoder->info().frames << " frames";
    EXPECT_NE (decoded.error.find (c.says), std::string::npos) << decoded.error;
    EXPECT_EQ (decoded.error.find ('\n'), std::string::npos) << decoded.error;
    EXPECT_LE (decoded.audio.getNumSamples(), decoder->info().frames);
    EXPECT_FALSE (decoded.overran);

    // Damage is final: a caller that reads on does not get more audio.
    std::vector<float> scratch (64);
    float* channels[2] = { scratch.data(), scratch.data() };
    EXPECT_EQ (decoder->read (channels, 32), -1);
}

INSTANTIATE_TEST_SUITE_P (Table, DamagedFile,
    testing::Values (
        DamageCase { "wav_cut_after_header", Kind::wav, Damage::cutAfterHeader, Refused::atOpen, "truncated: the audio ends after 0:00.0 of 0:02.0" },
        DamageCase { "wav_cut_30", Kind::wav, Damage::cutAt30, Refused::atOpen, "truncated" },
        DamageCase { "wav_cut_50", Kind::wav, Damage::cutAt50, Refused::atOpen, "truncated: the audio ends after 0:00.9 of 0:02.0" },
        DamageCase { "wav_cut_90", Kind::wav, Damage::cutAt90, Refused::atOpen, "truncated" },
        DamageCase { "wav_last_byte_missing", Kind::wav, Damage::lastByteMissing, Refused::atOpen, "truncated: the audio ends after 0:01.9 of 0:02.0 (1 frame short)" },
        DamageCase { "wav_data_size_beyond_file", Kind::wav, Damage::corrupted, Refused::atOpen, "truncated: the audio ends after 0:02.0 of 0:02.0 (1000 frames short)" },
        DamageCase { "wav_empty_data", Kind::wav, Damage::emptyData, Refused::atOpen, "no audio" },

        DamageCase { "aiff_cut_after_header", Kind::aiff, Damage::cutAfterHeader, Refused::atOpen, "truncated" },
        DamageCase { "aiff_cut_30", Kind::aiff, Damage::cutAt30, Refused::atOpen, "truncated" },
        DamageCase { "aiff_cut_50", Kind::aiff, Damage::cutAt50, Refused::atOpen, "truncated" },
        DamageCase { "aiff_cut_90", Kind::aiff, Damage::cutAt90, Refused::atOpen, "truncated" },
        DamageCase { "aiff_last_byte_missing", Kind::aiff, Damage::lastByteMissing, Refused::atOpen, "truncated" },
        DamageCase { "aiff_ssnd_size_beyond_file", Kind::aiff, Damage::corrupted, Refused::atOpen, "truncated: the audio data chunk runs past" },
        DamageCase { "aiff_comm_frames_beyond_ssnd", Kind::aiff, Damage::aiffCommonTooLong, Refused::atOpen, "damaged: the header states" },
        DamageCase { "aiff_empty_data", Kind::aiff, Damage::emptyData, Refused::atOpen, "no audio" },
        DamageCase { "aiff_negative_channels", Kind::aiff, Damage::aiffNegativeChannels, Refused::atOpen, "damaged: the header states -1536 channels" },

        DamageCase { "flac_cut_after_header", Kind::flac, Damage::cutAfterHeader, Refused::whileReading, "truncated: the stream ends after 0:00.0 of 0:02.0" },
        DamageCase { "flac_cut_30", Kind::flac, Damage::cutAt30, Refused::whileReading, "truncated" },
        DamageCase { "flac_cut_50", Kind::flac, Damage::cutAt50, Refused::whileReading, "truncated" },
        DamageCase { "flac_cut_90", Kind::flac, Damage::cutAt90, Refused::whileReading, "truncated" },
        DamageCase { "flac_last_byte_missing", Kind::flac, Damage::lastByteMissing, Refused::whileReading, "truncated" },
        DamageCase { "flac_corrupted_frame", Kind::flac, Damage::corrupted, Refused::whileReading, "damaged" },
        DamageCase { "flac_empty", Kind::flac, Damage::emptyData, Refused::atOpen, "no audio" },
        DamageCase { "flac_md5_mismatch", Kind::flac, Damage::flacMd5Mismatch, Refused::whileReading, "MD5" },
        DamageCase { "flac_total_too_long", Kind::flac, Damage::flacTotalTooLong, Refused::whileReading, "truncated" },
        DamageCase { "flac_total_too_short", Kind::flac, Damage::flacTotalTooShort, Refused::whileReading, "more audio" },
        DamageCase { "flac_total_unstated", Kind::flac, Damage::flacTotalUnstated, Refused::atOpen, "does not state its length" },
        DamageCase { "flac_frame_missing", Kind::flac, Damage::flacFrameMissing, Refused::whileReading, "damaged: audio missing at 0:01.1" },
        DamageCase { "flac_frame_missing_no_md5", Kind::flac, Damage::flacFrameMissingNoMd5, Refused::whileReading, "damaged: audio missing at 0:01.1" },

        DamageCase { "ogg_cut_after_header", Kind::ogg, Damage::cutAfterHeader, Refused::atOpen, "truncated" },
        DamageCase { "ogg_cut_30", Kind::ogg, Damage::cutAt30, Refused::atOpen, "truncated" },
        DamageCase { "ogg_cut_50", Kind::ogg, Damage::cutAt50, Refused::atOpen, "truncated" },
        DamageCase { "ogg_cut_90", Kind::ogg, Damage::cutAt90, Refused::atOpen, "truncated" },
        DamageCase { "ogg_last_byte_missing", Kind::ogg, Damage::lastByteMissing, Refused::atOpen, "truncated" },
        DamageCase { "ogg_corrupted_page", Kind::ogg, Damage::corrupted, Refused::whileReading, "damaged" },
        DamageCase { "ogg_empty", Kind::ogg, Damage::emptyData, Refused::atOpen, "no audio" },
        DamageCase { "ogg_cut_at_page_boundary", Kind::ogg, Damage::oggCutAtPageBoundary, Refused::atOpen, "without its last page" },
        DamageCase { "ogg_chained", Kind::ogg, Damage::oggChained, Refused::atOpen, "chained" },
        DamageCase { "ogg_first_audio_page_corrupt", Kind::ogg, Damage::oggFirstAudioPageCorrupt, Refused::atOpen, "damaged: data missing or corrupt at the start" },
        DamageCase { "ogg_first_audio_page_missing", Kind::ogg, Damage::oggFirstAudioPageMissing, Refused::atOpen, "damaged: data missing or corrupt at the start" },
        DamageCase { "ogg_partial_page_after_the_end", Kind::ogg, Damage::oggPartialPageAfterTheEnd, Refused::atOpen, "truncated: the stream ends after 0:02.0 inside an Ogg page" }),
    [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
// Hand-made headers: a file is built chunk by chunk, around a short known
// stereo signal, so that one field or one chunk can be what a case is about.

Bytes le16 (int v) { return { (unsigned char) v, (unsigned char) (v >> 8) }; }
Bytes le32 (juce::uint32 v) { return { (unsigned char) v, (unsigned char) (v >> 8), (unsigned char) (v >> 16), (unsigned char) (v >> 24) }; }
Bytes be16 (int v) { return { (unsigned char) (v >> 8), (unsigned char) v }; }
Bytes be32 (juce::uint32 v) { return { (unsigned char) (v >> 24), (unsigned char) (v >> 16), (unsigned char) (v >> 8), (unsigned char) v }; }
Bytes text (const char* t) { return Bytes (t, t + std::strlen (t)); }

Bytes join (std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert (all.end(), p.begin(), p.end());
    return all;
}

/** A chunk with its header and pad byte; `statedSize` overrides the size field. */
Bytes chunk (const char* id, const Bytes& body, bool bigEndian, std::optional<juce::uint32> statedSize = {})
{
    const auto size = statedSize.value_or ((juce::uint32) body.size());
    auto c = join ({ text (id), bigEndian ? be32 (size) : le32 (size), body });
    if (body.size() & 1)
        c.push_back (0);
    return c;
}

Bytes wavFile (std::initializer_list<Bytes> chunks)
{
    const auto body = join (chunks);
    return join ({ text ("RIFF"), le32 ((juce::uint32) body.size() + 4), text ("WAVE"), body });
}

Bytes aiffFile (const char* formType, std::initializer_list<Bytes> chunks)
{
    const auto body = join (chunks);
    return join ({ text ("FORM"), be32 ((juce::uint32) body.size() + 4), text (formType), body });
}

constexpr int knownFrames = 64;

/** The known signal: frame i holds (i - 32) / 64 on the left, its negative on the right. */
float known (int frame, int channel) { return (float) ((frame - 32) / 64.0 * (channel == 0 ? 1.0 : -1.0)); }

/** The known signal in `bits`-bit samples (integers, or float when `isFloat`). */
Bytes samples (int bits, bool isFloat, bool bigEndian)
{
    Bytes b;
    for (int i = 0; i < knownFrames; ++i)
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            const double v = known (i, ch);
            juce::uint64 word = 0;

            if (isFloat && bits == 64)
                std::memcpy (&word, &v, 8);
            else if (isFloat)
            {
                const auto f = (float) v;
                juce::uint32 w;
                std::memcpy (&w, &f, 4);
                word = w;
            }
            else
                word = (juce::uint64) (juce::int64) std::llround (v * std::ldexp (1.0, bits - 1));

            for (int k = 0; k < bits / 8; ++k)
                b.push_back ((unsigned char) (word >> (8 * (bigEndian ? bits / 8 - 1 - k : k))));
        }
    }
    return b;
}

Bytes wavFormat (int tag, int bits)
{
    return chunk ("fmt ", join ({ le16 (tag), le16 (2), le32 (44100), le32 (44100u * 2 * (juce::uint32) bits / 8), le16 (2 * bits / 8), le16 (bits) }), false);
}

/** WAVE_FORMAT_EXTENSIBLE with the sub-format `tag`. */
Bytes wavExtensibleFormat (int tag, int bits)
{
    const Bytes guidTail { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
    return chunk ("fmt ", join ({ le16 (0xfffe), le16 (2), le32 (44100), le32 (44100u * 2 * (juce::uint32) bits / 8), le16 (2 * bits / 8), le16 (bits),
                                  le16 (22), le16 (bits), le32 (3), le16 (tag), guidTail }), false);
}

/** 44100 Hz as an 80-bit extended float. */
Bytes rate44100() { return { 0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0 }; }

Bytes aiffCommon (int bits, const char* compression = nullptr)
{
    auto body = join ({ be16 (2), be32 (knownFrames), be16 (bits), rate44100() });
    if (compression != nullptr)
        body = join ({ body, text (compression), Bytes { 0, 0 } }); // an empty name
    return chunk ("COMM", body, true);
}

Bytes aiffSound (const Bytes& audio) { return chunk ("SSND", join ({ be32 (0), be32 (0), audio }), true); }

/** A WAV cue chunk of `points` cue points and an adtl list with one label of length 0. */
Bytes wavCuePoints (juce::uint32 points)
{
    Bytes body = le32 (points);
    for (juce::uint32 i = 0; i < points; ++i)
        for (const auto& field : { le32 (i), le32 (i), text ("data"), le32 (0), le32 (0), le32 (i % knownFrames) })
            body.insert (body.end(), field.begin(), field.end());
    return chunk ("cue ", body, false);
}

/** An AIFF MARK chunk whose count is 65535 whatever its size: the count is read from it by no one. */
Bytes aiffMarkers (int written)
{
    Bytes body = be16 (65535);
    for (int i = 0; i < written; ++i)
        for (const auto& field : { be16 (i + 1), be32 ((juce::uint32) i), Bytes { 1, 'm' } })
            body.insert (body.end(), field.begin(), field.end());
    return chunk ("MARK", body, true);
}

struct HostileCase
{
    const char* name;
    std::function<Bytes()> make;
    const char* refusal; ///< a part of the refusal at open; null when it decodes to the known signal
    int bits = 0;
    bool isFloat = false;
};

void PrintTo (const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileHeader : public testing::TestWithParam<HostileCase> {};

// A header that lies, or is built to cost the reader time or memory, is
// refused at open with its reason; metadata chunks are skipped unread,
// however large or however wrong, and the audio beside them decodes exactly.
TEST_P (HostileHeader, IsRefusedOrDecodesExactly)
{
    const auto& c = GetParam();
    const auto file = freshDir (std::string ("hostile-") + c.name).getChildFile ("in");
    saveBytes (file, c.make());

    std::string error;
    const auto decoder = ktrrender::openDecoder (file, error);

    if (c.refusal != nullptr)
    {
        ASSERT_EQ (decoder, nullptr) << "opened as " << decoder->info().frames << " frames";
        EXPECT_NE (error.find (c.refusal), std::string::npos) << error;
        EXPECT_EQ (error.find ('\n'), std::string::npos) << error;
        return;
    }

    ASSERT_NE (decoder, nullptr) << error;
    EXPECT_EQ (decoder->info().frames, knownFrames);
    EXPECT_EQ (decoder->info().bits, c.bits);
    EXPECT_EQ (decoder->info().isFloat, c.isFloat);

    const auto decoded = decodeAll (*decoder, 50);
    ASSERT_EQ (decoded.last, 0) << decoded.error;
    ASSERT_EQ (decoded.audio.getNumSamples(), knownFrames);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < knownFrames; ++i)
            ASSERT_EQ (decoded.audio.getSample (ch, i), known (i, ch)) << "channel " << ch << ", frame " << i;
}

INSTANTIATE_TEST_SUITE_P (Table, HostileHeader,
    testing::Values (
        HostileCase { "wav_float_tag_on_16_bits", [] { return wavFile ({ wavFormat (3, 16), chunk ("data", samples (16, false, false), false) }); },
                      "float samples of 16 bits" },
        HostileCase { "wav_extensible_float_on_24_bits", [] { return wavFile ({ wavExtensibleFormat (3, 24), chunk ("data", samples (24, false, false), false) }); },
                      "float samples of 24 bits" },
        HostileCase { "aifc_fl32_on_16_bits", [] { return aiffFile ("AIFC", { aiffCommon (16, "fl32"), aiffSound (samples (16, false, true)) }); },
                      "float samples of 16 bits" },
        HostileCase { "aifc_unknown_compression", [] { return aiffFile ("AIFC", { aiffCommon (16, "ulaw"), aiffSound (samples (16, false, true)) }); },
                      "unsupported: AIFF-C compression 'ulaw'" },
        HostileCase { "wav_adpcm", [] { return wavFile ({ wavFormat (2, 16), chunk ("data", samples (16, false, false), false) }); },
                      "unsupported: WAV format 0x0002 (only PCM and float" },
        HostileCase { "aiff_chunk_stating_3_gb", [] { return aiffFile ("AIFF", { aiffCommon (16), chunk ("INST", Bytes (20), true, 3000000000u), aiffSound (samples (16, false, true)) }); },
                      "damaged: a chunk of 3000000000 bytes runs past the end of the file" },
        HostileCase { "wav_two_data_chunks", [] { return wavFile ({ wavFormat (1, 16), chunk ("data", samples (16, false, false), false), chunk ("data", samples (16, false, false), false) }); },
                      "damaged: the file has two data chunks" },
        HostileCase { "aiff_two_sound_chunks", [] { return aiffFile ("AIFF", { aiffCommon (16), aiffSound (samples (16, false, true)), aiffSound (samples (16, false, true)) }); },
                      "damaged: the file has two sound data chunks" },
        HostileCase { "wav_zero_rate", [] { auto b = wavFile ({ wavFormat (1, 16), chunk ("data", samples (16, false, false), false) }); std::fill_n (b.begin() + 24, 4, 0); return b; },
                      "sample rate of 0 Hz" },

        HostileCase { "wav_float64", [] { return wavFile ({ wavFormat (3, 64), chunk ("data", samples (64, true, false), false) }); }, nullptr, 64, true },
        HostileCase { "wav_extensible_float64", [] { return wavFile ({ wavExtensibleFormat (3, 64), chunk ("data", samples (64, true, false), false) }); }, nullptr, 64, true },
        HostileCase { "aifc_fl64", [] { return aiffFile ("AIFC", { aiffCommon (64, "fl64"), aiffSound (samples (64, true, true)) }); }, nullptr, 64, true },
        HostileCase { "aifc_sowt", [] { return aiffFile ("AIFC", { aiffCommon (24, "sowt"), aiffSound (samples (24, false, false)) }); }, nullptr, 24, false },
        HostileCase { "aiff_category_chunk_of_101_bytes", [] { return aiffFile ("AIFF", { aiffCommon (16), chunk ("CATE", Bytes (101, 0xff), true), aiffSound (samples (16, false, true)) }); },
                      nullptr, 16, false },
        HostileCase { "aiff_mark_stating_65535_in_866_bytes", [] { return aiffFile ("AIFF", { aiffCommon (16), aiffMarkers (108), aiffSound (samples (16, false, true)) }); },
                      nullptr, 16, false },
        HostileCase { "aiff_eight_full_mark_chunks", [] { auto marks = aiffMarkers (65535); return aiffFile ("AIFF", { aiffCommon (16), marks, marks, marks, marks, marks, marks, marks, marks, aiffSound (samples (16, false, true)) }); },
                      nullptr, 16, false },
        HostileCase { "wav_100k_cue_points", [] { return wavFile ({ wavFormat (1, 24), wavCuePoints (100000), chunk ("data", samples (24, false, false), false) }); },
                      nullptr, 24, false },
        HostileCase { "wav_empty_label_then_5_mb", [] { return wavFile ({ wavFormat (1, 16), chunk ("LIST", join ({ text ("adtl"), chunk ("labl", {}, false), Bytes (5 << 20) }), false), chunk ("data", samples (16, false, false), false) }); },
                      nullptr, 16, false }),
    [] (const auto& c) { return testName (c.param.name); });

//==============================================================================
// RF64 states its data size in a ds64 chunk, the data chunk's own size field
// being a placeholder. JUCE's WAV writer leaves room for that chunk as JUNK,
// which turns a small file into an RF64 one without moving its audio.
TEST (DecoderRf64, TakesTheLengthFromTheDs64Chunk)
{
    const auto dir = freshDir ("rf64");
    const auto file = dir.getChildFile ("in.wav");
    const auto written = material (2, 48000.0, 1.0, 24);
    ASSERT_TRUE (writeAudio (file, written, 48000.0, 24, Kind::wav));

    auto b = loadBytes (file);
    ASSERT_EQ (std::memcmp (&b[12], "JUNK", 4), 0);
    const auto dataSizeAt = chunkOffset (b, "data", false) + 4;
    const auto dataBytes = littleEndian32 (b, dataSizeAt);
    std::memcpy (&b[0], "RF64", 4);
    putLittleEndian32 (b, 4, 0xffffffff);
    std::memcpy (&b[12], "ds64", 4);
    putLittleEndian32 (b, 20, (juce::uint32) b.size() - 8); // the RIFF size, low word
    putLittleEndian32 (b, 28, dataBytes);                   // the data size, low word
    putLittleEndian32 (b, dataSizeAt, 0xffffffff);
    saveBytes (file, b);

    std::string error;
    auto decoder = ktrrender::openDecoder (file, error);
    ASSERT_NE (decoder, nullptr) << error;
    EXPECT_EQ (decoder->info().frames, written.getNumSamples());
    const auto decoded = decodeAll (*decoder, 1000);
    EXPECT_EQ (decoded.last, 0) << decoded.error;
    EXPECT_TRUE (identical (decoded.audio, written));

    b.resize (b.size() / 2);
    saveBytes (file, b);
    EXPECT_EQ (ktrrender::openDecoder (file, error), nullptr);
    EXPECT_NE (error.find ("truncated: the audio ends after 0:00.4 of 0:01.0"), std::string::npos) << error;
}

//==============================================================================
// STREAMINFO's minimum block size is only a bound: a fixed-size stream may
// state a smaller one than its frames have (the last frame is shorter), and
// its frames are numbered, not placed by sample.
TEST (DecoderFlac, ReadsAFixedBlockStreamWhoseStatedMinimumIsSmaller)
{
    const auto dir = freshDir ("flac-min-block");
    const auto file = dir.getChildFile ("in.flac");
    const auto written = material (2, 44100.0, 1.0, 16);
    ASSERT_TRUE (writeAudio (file, written, 44100.0, 16, Kind::flac));

    auto b = loadBytes (file);
    b[streamInfoAt] = 0;
    b[streamInfoAt + 1] = 16;
    saveBytes (file, b);

    std::string error;
    const auto decoder = ktrrender::openDecoder (file, error);
    ASSERT_NE (decoder, nullptr) << error;
    const auto decoded = decodeAll (*decoder, 1000);
    EXPECT_EQ (decoded.last, 0) << decoded.error;
    EXPECT_TRUE (identical (decoded.audio, written));
}

//==============================================================================
// The format is told by the file's content: a misnamed file is still read by
// its own decoder, and a file that is no audio at all is refused as such.
TEST (DecoderFormat, IsToldByContentNotName)
{
    const auto dir = freshDir ("content");
    const auto misnamed = dir.getChildFile ("wave.flac");
    ASSERT_TRUE (writeAudio (misnamed, material (2, 44100.0, 0.2, 16), 44100.0, 16, Kind::wav));

    std::string error;
    const auto decoder = ktrrender::openDecoder (misnamed, error);
    ASSERT_NE (decoder, nullptr) << error;
    EXPECT_EQ (decoder->info().format, StreamInfo::Format::wav);

    const auto text = dir.getChildFile ("notes.wav");
    text.replaceWithText ("RIFF? no, a shopping list");
    EXPECT_EQ (ktrrender::openDecoder (text, error), nullptr);
    EXPECT_NE (error.find ("not an audio file"), std::string::npos) << error;
}

} // namespace
