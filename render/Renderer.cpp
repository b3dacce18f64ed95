#include "Renderer.h"

#include "Processor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <random>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ktrrender
{

namespace
{
    // The block size a typical host uses; the output equals the plug-in's in a
    // host that calls it with blocks of this size.
    constexpr int blockSize = 512;

    // Rates outside this span are no use for audio that a limiter masters, and
    // the loudness meters need at least a few samples per 100 ms hop.
    constexpr double minSampleRate = 8000.0;
    constexpr double maxSampleRate = 384000.0;

    // The loudness search stops as soon as a render lands this close to the
    // target, half the promised tolerance, so that the written file (rounded
    // to 16 or 24 bits, perhaps dithered) still holds the promise.
    constexpr double searchStopLu = 0.05;
    constexpr int maxRenders = 16;

    constexpr int flacCompressionLevel = 5; // libFLAC's default

    std::string describeErrno (int err)
    {
        return std::strerror (err);
    }

    bool isFormat (const juce::AudioFormatReader& reader, const juce::AudioFormat& format)
    {
        return reader.getFormatName() == format.getFormatName();
    }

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

    /** An open input: the reader and the stream under it. */
    struct OpenInput
    {
        std::unique_ptr<juce::AudioFormatReader> reader;
        WatchedInputStream* stream = nullptr; // owned by the reader
        bool pcmContainer = false;            // WAV or AIFF: the header states the data's size
    };

    std::optional<OpenInput> openInput (const juce::File& file, std::string& error)
    {
        struct stat info {};

        if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        {
            error = describeErrno (errno);
            return std::nullopt;
        }

        if (S_ISDIR (info.st_mode))
        {
            error = "is a directory";
            return std::nullopt;
        }

        if (info.st_size == 0)
        {
            error = "empty file";
            return std::nullopt;
        }

        auto fileStream = std::make_unique<juce::FileInputStream> (file);

        if (fileStream->failedToOpen())
        {
            error = "cannot open: " + fileStream->getStatus().getErrorMessage().toStdString();
            return std::nullopt;
        }

        OpenInput in;
        auto watched = std::make_unique<WatchedInputStream> (std::move (fileStream));
        in.stream = watched.get();

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        in.reader.reset (formats.createReaderFor (std::move (watched)));

        if (in.reader == nullptr)
        {
            error = "not an audio file that can be read (WAV, AIFF, FLAC or Ogg Vorbis)";
            return std::nullopt;
        }

        in.pcmContainer = isFormat (*in.reader, juce::WavAudioFormat()) || isFormat (*in.reader, juce::AiffAudioFormat());
        in.stream->shortRead = false;
        return in;
    }

    bool writable (Container container, int bits, bool isFloat)
    {
        if (container == Container::wav)
            return (bits == 16 || bits == 24) ? ! isFloat : (bits == 32 && isFloat);

        return (bits == 16 || bits == 24) && ! isFloat;
    }

    const char* extensionOf (Container c) { return c == Container::wav ? ".wav" : ".flac"; }

    //==========================================================================
    // Temporary files being written, kept where a signal handler can reach
    // them without allocating or locking.
    struct TempSlot
    {
        std::atomic<int> state { 0 }; // 0 free, 1 being filled in, 2 live
        char path[4096] {};
    };

    std::array<TempSlot, 128> tempSlots;

    int registerTemp (const std::string& path)
    {
        if (path.size() >= sizeof (TempSlot::path))
            return -1;

        for (size_t k = 0; k < tempSlots.size(); ++k)
        {
            int expected = 0;

            if (tempSlots[k].state.compare_exchange_strong (expected, 1))
            {
                std::memcpy (tempSlots[k].path, path.c_str(), path.size() + 1);
                tempSlots[k].state.store (2);
                return (int) k;
            }
        }

        return -1;
    }

    void releaseTemp (int slot)
    {
        if (slot >= 0)
            tempSlots[(size_t) slot].state.store (0);
    }

    extern "C" void removeTempsAndDie (int sig)
    {
        for (auto& slot : tempSlots)
            if (slot.state.load() == 2)
                ::unlink (slot.path);

        std::signal (sig, SIG_DFL);
        std::raise (sig);
    }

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
                const auto name = "." + target.getFileName() + ".ktr-render-"
                                  + juce::String::toHexString ((int) entropy()) + ".tmp";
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

    //==========================================================================
    void setParameter (lm::Processor& p, const juce::String& id, float value)
    {
        if (auto* param = p.apvts.getParameter (id))
        {
            param->beginChangeGesture();
            param->setValueNotifyingHost (param->convertTo0to1 (value));
            param->endChangeGesture();
        }
    }

    /** Plays the audio through the processor as a host would, in blocks of
        `blockSize`, followed by the processor's latency in silence.
        `work` receives the output with the latency in front. */
    float playThrough (lm::Processor& p, const juce::AudioBuffer<float>& input, double sampleRate,
                       juce::AudioBuffer<float>& work, Progress& progress)
    {
        p.prepareToPlay (sampleRate, blockSize);

        const auto length = input.getNumSamples();
        const auto total = length + p.getLatencySamples();
        const auto channels = input.getNumChannels();
        work.setSize (channels, total, false, false, true);

        for (int ch = 0; ch < channels; ++ch)
        {
            work.copyFrom (ch, 0, input, ch, 0, length);
            work.clear (ch, length, total - length);
        }

        juce::MidiBuffer midi;
        float maxGrDb = 0.0f;

        for (int pos = 0; pos < total; pos += blockSize)
        {
            juce::AudioBuffer<float> block (work.getArrayOfWritePointers(), channels, pos, std::min (blockSize, total - pos));
            p.processBlock (block, midi);
            maxGrDb = std::min (maxGrDb, p.grDb.load());

            if ((pos / blockSize) % 64 == 0)
                progress.fraction.store ((float) pos / (float) total);
        }

        progress.fraction.store (1.0f);
        return maxGrDb;
    }

    /** The output part of a work buffer: the latency dropped, the input's length. */
    juce::AudioBuffer<float> outputOf (juce::AudioBuffer<float>& work, int latency, int length)
    {
        return juce::AudioBuffer<float> (work.getArrayOfWritePointers(), work.getNumChannels(), latency, length);
    }

    /** Writes `audio` as the job asks, through a temporary file. */
    std::string writeOutput (const Job& job, const juce::AudioBuffer<float>& audio, double sampleRate, const Options& options)
    {
        TempFile temp (job.output);

        if (! temp.created())
            return "cannot create a temporary file beside the output: " + describeErrno (temp.error);

        std::unique_ptr<juce::AudioFormat> format;
        if (job.container == Container::wav)
            format = std::make_unique<juce::WavAudioFormat>();
        else
            format = std::make_unique<juce::FlacAudioFormat>();

        {
            auto stream = std::make_unique<juce::FileOutputStream> (temp.file);

            if (stream->failedToOpen())
                return "cannot write: " + stream->getStatus().getErrorMessage().toStdString();

            std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), sampleRate,
                                                                                        (unsigned) audio.getNumChannels(),
                                                                                        job.bits, {}, flacCompressionLevel));
            if (writer == nullptr)
                return "the output format cannot take this audio";

            stream.release(); // the writer owns it now

            const auto channels = audio.getNumChannels();
            const auto length = audio.getNumSamples();
            bool ok = true;

            if (job.bits == 32)
            {
                ok = writer->writeFromAudioSampleBuffer (audio, 0, length);
            }
            else
            {
                // Rounded to the output's word length here, rather than left
                // to the writer, so that 16-bit output can be dithered: TPDF
                // noise of +-1 LSB, the same sequence on every run.
                const double scale = std::ldexp (1.0, job.bits - 1);
                const double maxCode = scale - 1.0;
                const bool dither = options.dither && job.bits == 16;
                const int shift = 32 - job.bits;
                juce::Random noise (0x4b5452);

                constexpr int chunk = 4096;
                std::vector<std::vector<int>> codes ((size_t) channels, std::vector<int> (chunk));
                std::array<const int*, 3> pointers {};

                for (int pos = 0; pos < length && ok; pos += chunk)
                {
                    const auto n = std::min (chunk, length - pos);

                    for (int ch = 0; ch < channels; ++ch)
                    {
                        const auto* src = audio.getReadPointer (ch, pos);
                        auto& dest = codes[(size_t) ch];

                        for (int i = 0; i < n; ++i)
                        {
                            double v = (double) src[i] * scale;

                            if (dither)
                                v += (double) noise.nextFloat() - (double) noise.nextFloat();

                            const auto code = std::clamp (std::round (v), -maxCode, maxCode);
                            dest[(size_t) i] = (int) ((juce::int64) code * ((juce::int64) 1 << shift));
                        }

                        pointers[(size_t) ch] = dest.data();
                    }

                    pointers[(size_t) channels] = nullptr;
                    ok = writer->write (pointers.data(), n);
                }
            }

            // Completeness is checked by reading the file back below: not
            // every writer reports a failed flush.
            if (! ok)
                return "writing failed (disk full?)";
        }

        // Read the finished file back before it replaces anything.
        std::string readError;
        const auto check = openInput (temp.file, readError);

        if (! check || check->reader->numChannels != (unsigned) audio.getNumChannels()
            || check->reader->lengthInSamples != audio.getNumSamples())
            return "the written file does not read back complete (disk full?)";

        return temp.moveTo (job.output, options.overwrite);
    }

    juce::String colourName (lm::Processor& p)
    {
        return p.apvts.getParameter ("lm_color")->getCurrentValueAsText();
    }
} // namespace

//==============================================================================
void removeTemporaryFilesOnInterrupt()
{
    for (auto sig : { SIGINT, SIGTERM, SIGHUP })
        std::signal (sig, removeTempsAndDie);
}

std::optional<Job> planJob (const std::string& input, const Options& options, std::string& error)
{
    Job job;
    job.input = juce::File::getCurrentWorkingDirectory().getChildFile (input);

    const auto in = openInput (job.input, error);
    if (! in)
        return std::nullopt;

    const auto& reader = *in->reader;
    const std::optional<Container> own = isFormat (reader, juce::WavAudioFormat())    ? std::optional<Container> (Container::wav)
                                         : isFormat (reader, juce::FlacAudioFormat()) ? std::optional<Container> (Container::flac)
                                                                                      : std::nullopt;
    const auto ownBits = (int) reader.bitsPerSample;
    const auto ownFloat = reader.usesFloatingPointData;

    if (options.container)
        job.container = *options.container;
    else if (own && writable (*own, options.bits.value_or (ownBits), options.bits ? options.bits == 32 : ownFloat))
        job.container = *own;
    else
        job.container = Container::wav;

    // The input's own word length where the chosen container takes it, unless
    // the container is a fallback for a format that cannot be written.
    if (options.bits)
        job.bits = *options.bits;
    else if (writable (job.container, ownBits, ownFloat) && (options.container || job.container == own))
        job.bits = ownBits;
    else
        job.bits = 24;

    if (! options.outputFile.empty())
    {
        job.output = juce::File::getCurrentWorkingDirectory().getChildFile (options.outputFile);
    }
    else
    {
        job.output = juce::File::getCurrentWorkingDirectory()
                         .getChildFile (options.outputDir)
                         .getChildFile (job.input.getFileNameWithoutExtension() + extensionOf (job.container));
    }

    return job;
}

FileResult renderFile (const Job& job, const Options& options, Progress& progress)
{
    FileResult r;

    auto in = openInput (job.input, r.error);
    if (! in)
        return r;

    auto& reader = *in->reader;
    r.sampleRate = reader.sampleRate;
    r.channels = (int) reader.numChannels;
    r.samples = reader.lengthInSamples;

    if (r.channels < 1 || r.channels > 2)
    {
        r.error = std::to_string (r.channels) + " channels: only mono and stereo can be rendered";
        return r;
    }

    if (! (r.sampleRate >= minSampleRate && r.sampleRate <= maxSampleRate))
    {
        r.error = "sample rate " + std::to_string ((long long) r.sampleRate) + " Hz is outside 8000 to 384000 Hz";
        return r;
    }

    if (r.samples <= 0)
    {
        r.error = "no audio in the file";
        return r;
    }

    const auto bytesPerFrame = (juce::int64) r.channels * (juce::int64) reader.bitsPerSample / 8;

    if (in->pcmContainer && r.samples * bytesPerFrame > in->stream->getTotalLength())
    {
        r.error = "truncated: the header promises more audio than the file holds";
        return r;
    }

    if (r.samples > std::numeric_limits<int>::max() - 65536)
    {
        r.error = "too long to render in one piece";
        return r;
    }

    const auto length = (int) r.samples;
    juce::AudioBuffer<float> input (r.channels, length);
    progress.stage.store ("reading");

    if (! reader.read (&input, 0, length, 0, true, r.channels > 1) || (in->pcmContainer && in->stream->shortRead))
    {
        r.error = "truncated or damaged: the audio ends before its stated length";
        return r;
    }

    in.reset(); // the file is closed while it renders

    progress.stage.store ("measuring");
    r.in = measureLoudness (input, r.sampleRate);

    lm::Processor processor;
    const auto layout = r.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (layout);
    buses.outputBuses.add (layout);

    if (! processor.setBusesLayout (buses))
    {
        r.error = "the processor refused the channel layout";
        return r;
    }

    if (options.presetIndex)
        processor.loadPreset (*options.presetIndex);

    if (options.inputDb)
        setParameter (processor, "lm_input", *options.inputDb);
    if (options.ceilingDb)
        setParameter (processor, "lm_ceiling", *options.ceilingDb);
    if (options.releaseMs)
        setParameter (processor, "lm_release", *options.releaseMs);
    if (options.colourIndex)
        setParameter (processor, "lm_color", (float) *options.colourIndex);

    processor.prepareToPlay (r.sampleRate, blockSize);
    const auto latency = processor.getLatencySamples();

    // Two work buffers: the best render so far and the one being made.
    std::array<juce::AudioBuffer<float>, 2> work;
    int best = 0;
    double bestLufs = LoudnessFigures::none;
    float bestGrDb = 0.0f;
    float bestInputDb = processor.rawParams[0]->load();

    auto renderAt = [&] (float inputDb)
    {
        setParameter (processor, "lm_input", inputDb);
        const auto slot = r.renders == 0 ? best : 1 - best;
        progress.render.store (++r.renders);
        progress.stage.store ("rendering");
        const auto grDb = playThrough (processor, input, r.sampleRate, work[(size_t) slot], progress);
        const auto lufs = options.targetLufs ? measureIntegratedLufs (outputOf (work[(size_t) slot], latency, length), r.sampleRate)
                                             : LoudnessFigures::none;

        const auto closer = [&] (double a, double b)
        {
            // Minus infinity (silence) is never closer than a finite value.
            const auto x = *options.targetLufs;
            return std::isfinite (a) && (! std::isfinite (b) || std::abs (a - x) < std::abs (b - x));
        };

        if (r.renders == 1 || (options.targetLufs && closer (lufs, bestLufs)))
        {
            best = slot;
            bestLufs = lufs;
            bestGrDb = grDb;
            bestInputDb = processor.rawParams[0]->load();
        }

        return lufs;
    };

    if (! options.targetLufs)
    {
        renderAt (processor.rawParams[0]->load());
    }
    else
    {
        // The output's integrated loudness rises with the input gain, by at
        // most as much as the gain (less where the limiter works). The search
        // moves on the parameter's own grid: secant steps until the target
        // is bracketed, then false position (Illinois) inside the bracket.
        const auto range = processor.apvts.getParameterRange ("lm_input");
        const auto stepDb = range.interval > 0.0f ? (double) range.interval : 0.1;
        const auto maxStep = (int) std::lround ((range.end - range.start) / stepDb);
        const auto target = *options.targetLufs;
        auto gainOf = [&] (int step) { return (float) (range.start + step * stepDb); };

        struct Point
        {
            int step;
            double error; // output loudness minus target, LU
        };

        std::optional<Point> below, above, previous;
        int sameSide = 0;
        bool lastWasBelow = false;

        int step = std::isfinite (r.in.integratedLufs)
                       ? std::clamp ((int) std::lround ((target - r.in.integratedLufs - range.start) / stepDb), 0, maxStep)
                       : maxStep;

        for (;;)
        {
            const auto lufs = renderAt (gainOf (step));
            const auto err = std::isfinite (lufs) ? lufs - target : -1.0e9;

            if (std::abs (err) <= searchStopLu)
            {
                r.target = TargetOutcome::reached;
                break;
            }

            const Point point { step, err };
            const bool isBelow = err < 0.0;

            if (isBelow && (! below || step > below->step))
                below = point;
            if (! isBelow && (! above || step < above->step))
                above = point;

            sameSide = previous && isBelow == lastWasBelow ? sameSide + 1 : 0;
            lastWasBelow = isBelow;

            if (isBelow && step == maxStep)
            {
                r.target = TargetOutcome::tooQuiet;
                break;
            }

            if (! isBelow && step == 0)
            {
                r.target = TargetOutcome::tooLoud;
                break;
            }

            if ((below && above && above->step - below->step <= 1) || r.renders >= maxRenders)
            {
                r.target = std::abs (bestLufs - target) <= targetToleranceLu ? TargetOutcome::reached : TargetOutcome::missed;
                break;
            }

            int next = step;

            if (below && above)
            {
                // Illinois: when the same end has been kept twice running,
                // halve its weight so that the bracket closes from both sides.
                auto lowErr = below->error, highErr = above->error;
                if (sameSide >= 1 && isBelow)
                    highErr *= 0.5;
                if (sameSide >= 1 && ! isBelow)
                    lowErr *= 0.5;

                const auto t = lowErr > -1.0e8 ? -lowErr / (highErr - lowErr) : 0.5;
                next = std::clamp ((int) std::lround (below->step + t * (above->step - below->step)),
                                   below->step + 1, above->step - 1);
            }
            else
            {
                // One side known: a secant through the last two renders,
                // its slope kept between 0.1 and 1 LU per dB.
                double slope = 1.0;
                if (previous && previous->step != step && previous->error > -1.0e8 && err > -1.0e8)
                    slope = std::clamp ((err - previous->error) / ((step - previous->step) * stepDb), 0.1, 1.0);

                const auto move = std::max (1, (int) std::ceil (std::abs (err) / slope / stepDb - 1.0e-9));
                next = std::clamp (isBelow ? step + move : step - move, 0, maxStep);
            }

            previous = point;
            step = next;
        }
    }

    r.presetName = processor.presetName();
    r.inputDb = bestInputDb;
    r.ceilingDb = processor.rawParams[1]->load();
    r.releaseMs = processor.rawParams[2]->load();
    r.colourName = colourName (processor);
    r.maxGrDb = bestGrDb;

    const auto output = outputOf (work[(size_t) best], latency, length);
    progress.stage.store ("measuring");
    r.out = measureLoudness (output, r.sampleRate);
    progress.stage.store ("writing");
    r.error = writeOutput (job, output, r.sampleRate, options);
    r.errorAboutOutput = ! r.error.empty();
    return r;
}

} // namespace ktrrender
