#pragma once

// Writing outputs: the temporary file beside each output, moved into place
// only when whole, and the writer that rounds, dithers and encodes into it.

#include "Options.h"
#include "Renderer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ktrrender
{

/** Whether the container holds samples of `bits` (float or not). */
bool writable (Container container, int bits, bool isFloat);
const char* extensionOf (Container c);
std::string describeErrno (int err);

// Temporary files being written, kept where a signal handler can reach them
// without allocating or locking (OutputFiles.cpp).
int registerTemp (const std::string& path);
void releaseTemp (int slot);

// A temporary file is named for its output: "." + the output's name +
// ".ktr-render-" + eight hex digits + ".tmp", so that one left by an
// interrupted run is recognised, and nothing else is ever taken for one.
juce::String tempPrefix (const juce::File& target);
constexpr const char* tempSuffix = ".tmp";

/** Removes the temporary files that earlier, interrupted runs left for `target`. */
void removeStaleTemps (const juce::File& target);

constexpr int flacCompressionLevel = 5; // libFLAC's default

/** Owns a temporary file beside the target: deleted unless it was moved
    into place. */
class TempFile
{
public:
    explicit TempFile (const juce::File& target)
    {
        // JUCE's shared system Random is not safe to use from several
        // rendering threads at once.
        std::random_device entropy;

        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
        {
            const auto name = tempPrefix (target) + juce::String::toHexString ((int) entropy()).paddedLeft ('0', 8) + tempSuffix;
            file = target.getSiblingFile (name);
            slot = registerTemp (file.getFullPathName().toStdString());
            fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);

            if (fd < 0)
            {
                error = errno;
                releaseTemp (slot);
                slot = -1;

                if (error != EEXIST)
                    break;
            }
        }

        if (fd >= 0)
            ::close (fd);
    }

    ~TempFile()
    {
        if (fd >= 0 && ! moved)
            ::unlink (file.getFullPathName().toRawUTF8());
        releaseTemp (slot);
    }

    bool created() const { return fd >= 0; }

    /** Moves the file to `target`; an existing target is replaced only
        when `replace` is set. Returns an empty string or the error. */
    std::string moveTo (const juce::File& target, bool replace)
    {
        const auto* from = file.getFullPathName().toRawUTF8();
        const auto* to = target.getFullPathName().toRawUTF8();

        // Data on disk before the name points at it, so that a crash
        // cannot leave a complete-looking name over missing data.
        if (const auto syncFd = ::open (from, O_RDONLY | O_CLOEXEC); syncFd >= 0)
        {
            ::fsync (syncFd);
            ::close (syncFd);
        }

        int result = 0;

        if (replace)
        {
            result = std::rename (from, to);
        }
        else
        {
            result = ::renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);

            // Some file systems lack the no-replace rename; a hard link
            // fails just the same when the target exists.
            if (result != 0 && (errno == EINVAL || errno == ENOSYS))
            {
                result = ::link (from, to);
                if (result == 0)
                    ::unlink (from);
            }
        }

        if (result != 0)
            return errno == EEXIST ? std::string ("exists (use --overwrite to replace it)") : describeErrno (errno);

        moved = true;
        return {};
    }

    juce::File file;
    int error = 0;

private:
    int fd = -1;
    int slot = -1;
    bool moved = false;
};



/** Writes audio as the job asks, in blocks, to a file that is not yet in place.
    `tap`, when set, gets the audio exactly as the file holds it (rounded
    and dithered): what a codec is fed must be what is delivered. Without
    `open` it writes nothing and only feeds the tap, the same samples a
    written file would hold. */
class OutputWriter
{
public:
    using Tap = std::function<void (const float* const*, int)>;

    OutputWriter (const Job& j, const Options& options, int numChannels, Tap roundedTap = {})
        : job (j), channels (numChannels), tap (std::move (roundedTap))
    {
        // Rounded to the output's word length here, rather than left to
        // the writer, so that 16-bit output can be dithered: TPDF noise
        // of +-1 LSB, the same sequence on every run.
        dither = options.dither && job.bits == 16;
        codes.assign ((size_t) channels, std::vector<int> (chunk));
        pending.setSize (channels, chunk);
        rounded.setSize (channels, chunk);
    }

    std::string open (const juce::File& file, double sampleRate)
    {
        std::unique_ptr<juce::AudioFormat> format;
        if (job.container == Container::wav)
            format = std::make_unique<juce::WavAudioFormat>();
        else
            format = std::make_unique<juce::FlacAudioFormat>();

        auto stream = std::make_unique<juce::FileOutputStream> (file);

        if (stream->failedToOpen())
            return "cannot write: " + stream->getStatus().getErrorMessage().toStdString();

        writer.reset (format->createWriterFor (stream.get(), sampleRate, (unsigned) channels, job.bits, {}, flacCompressionLevel));

        if (writer == nullptr)
            return "the output format cannot take this audio";

        stream.release(); // the writer owns it now
        return {};
    }

    void write (const float* const* audio, int count)
    {
        // After a failed write (a full disk) nothing more is written or
        // held: finish() reports the failure.
        if (! ok)
            return;

        if (job.bits == 32)
        {
            if (writer != nullptr)
                ok = ok && writer->writeFromFloatArrays (audio, channels, count);
            if (tap)
                tap (audio, count);
            return;
        }

        // Whole chunks of the same size as ever, so that the dither's
        // sequence does not depend on the block size.
        for (int pos = 0; pos < count && ok;)
        {
            const auto n = std::min (count - pos, chunk - held);

            for (int ch = 0; ch < channels; ++ch)
                pending.copyFrom (ch, held, audio[ch] + pos, n);

            held += n;
            pos += n;

            if (held == chunk)
                flush();
        }
    }

    /** Writes what is held back and closes the file; returns an empty string or the error. */
    std::string finish()
    {
        if (job.bits != 32)
            flush();

        writer.reset();

        // Completeness is checked by reading the file back afterwards:
        // not every writer reports a failed flush.
        return ok ? std::string() : std::string ("writing failed (disk full?)");
    }

private:
    void flush()
    {
        if (! ok)
            held = 0;

        if (held == 0)
            return;

        const double scale = std::ldexp (1.0, job.bits - 1);
        const double maxCode = scale - 1.0;
        const int shift = 32 - job.bits;
        std::array<const int*, 3> pointers {};

        for (int ch = 0; ch < channels; ++ch)
        {
            const auto* src = pending.getReadPointer (ch);
            auto& dest = codes[(size_t) ch];
            auto* asRead = rounded.getWritePointer (ch);

            for (int i = 0; i < held; ++i)
            {
                double v = (double) src[i] * scale;

                if (dither)
                    v += (double) noise.nextFloat() - (double) noise.nextFloat();

                const auto code = std::clamp (std::round (v), -maxCode, maxCode);
                dest[(size_t) i] = (int) ((juce::int64) code * ((juce::int64) 1 << shift));
                asRead[i] = (float) (code / scale);
            }

            pointers[(size_t) ch] = dest.data();
        }

        pointers[(size_t) channels] = nullptr;

        if (writer != nullptr)
            ok = writer->write (pointers.data(), held);
        if (tap)
            tap (rounded.getArrayOfReadPointers(), held);

        held = 0;
    }

    static constexpr int chunk = 4096;

    const Job& job;
    int channels;
    bool dither = false;
    bool ok = true;
    juce::Random noise { 0x4b5452 };
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::AudioBuffer<float> pending, rounded;
    Tap tap;
    int held = 0;
    std::vector<std::vector<int>> codes;
};


} // namespace ktrrender
