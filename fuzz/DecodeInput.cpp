#include "DecodeInput.h"
#include "FuzzTarget.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <unistd.h>

#include <cmath>
#include <cstring>

namespace ktrfuzz
{

namespace
{
    using Format = ktrrender::StreamInfo::Format;

    bool startsWith (const uint8_t* data, size_t size, size_t offset, const char* tag)
    {
        const auto length = std::strlen (tag);
        return size >= offset + length && std::memcmp (data + offset, tag, length) == 0;
    }

    /** The container's first bytes, as loosely as the decoders accept them. */
    bool looksLike (Format container, const uint8_t* data, size_t size)
    {
        switch (container)
        {
            case Format::wav:       return startsWith (data, size, 0, "RIFF") || startsWith (data, size, 0, "RF64");
            case Format::aiff:      return startsWith (data, size, 0, "FORM");
            case Format::flac:      return startsWith (data, size, 0, "fLaC") || startsWith (data, size, 0, "ID3");
            case Format::oggVorbis: return startsWith (data, size, 0, "OggS");
        }

        return false;
    }

    /** One file per process, in memory where there is a tmpfs: two fuzzers
        may run side by side. */
    juce::File inputFile()
    {
        static const auto file = [] {
            const juce::File shm ("/dev/shm");
            const auto dir = shm.isDirectory() ? shm : juce::File::getSpecialLocation (juce::File::tempDirectory);
            return dir.getChildFile ("ktr-fuzz-" + juce::String (getpid()) + ".bin");
        }();
        return file;
    }

    // Mono and stereo are what ktr-render renders; a few more channels still
    // exercise the decoders without letting a header's channel count decide
    // how much memory the harness takes.
    constexpr int maxChannelsRead = 8;
    constexpr int blockFrames = 1024;

    void checkOpened (const ktrrender::StreamInfo& info)
    {
        // The renderer holds the rate to its own range; a header's absurd
        // but positive rate is the renderer's to refuse.
        KTR_FUZZ_CHECK (info.sampleRate > 0.0, "rate " + std::to_string (info.sampleRate));
        KTR_FUZZ_CHECK (info.channels >= 1, std::to_string (info.channels) + " channels");
        KTR_FUZZ_CHECK (info.frames > 0, "an open stream of " + std::to_string (info.frames) + " frames");
        KTR_FUZZ_CHECK (info.bits > 0 && info.bits <= 64, std::to_string (info.bits) + " bits");
    }

    /** Reads to the end as the renderer does and checks each block. */
    void readToEnd (ktrrender::Decoder& decoder)
    {
        const auto& info = decoder.info();
        juce::AudioBuffer<float> block (info.channels, blockFrames);
        juce::int64 delivered = 0;

        for (;;)
        {
            const auto n = decoder.read (block.getArrayOfWritePointers(), blockFrames);

            if (n < 0)
            {
                KTR_FUZZ_CHECK (n == -1 && ! decoder.error.empty(), "a failed read must say why");
                return;
            }

            KTR_FUZZ_CHECK (n <= blockFrames, std::to_string (n) + " frames into a block of " + std::to_string (blockFrames));

            if (n == 0)
            {
                KTR_FUZZ_CHECK (delivered == info.frames, "ended after " + std::to_string (delivered) + " of "
                                                              + std::to_string (info.frames) + " stated frames");
                return;
            }

            delivered += n;
            KTR_FUZZ_CHECK (delivered <= info.frames, std::to_string (delivered) + " frames of " + std::to_string (info.frames) + " stated");

            // Integer samples scale into [-1, 1]; float files may hold anything.
            if (! info.isFloat)
                for (int ch = 0; ch < info.channels; ++ch)
                    for (int i = 0; i < n; ++i)
                        KTR_FUZZ_CHECK (std::abs (block.getSample (ch, i)) <= 1.0f,
                                        "integer sample " + std::to_string (block.getSample (ch, i)));
        }
    }
} // namespace

int decodeInput (Format container, const uint8_t* data, size_t size)
{
    if (! looksLike (container, data, size))
        return -1;

    startJuce();
    const auto file = inputFile();
    KTR_FUZZ_CHECK (file.replaceWithData (data, size) || size == 0, "cannot write " + file.getFullPathName().toStdString());

    std::string error;
    auto decoder = ktrrender::openDecoder (file, error);

    if (decoder == nullptr)
    {
        KTR_FUZZ_CHECK (! error.empty(), "a refused file must say why");
        return 0;
    }

    checkOpened (decoder->info());

    if (decoder->info().channels <= maxChannelsRead)
        readToEnd (*decoder);

    return 0;
}

} // namespace ktrfuzz
