#include "Renderer.h"

#include "CeilingSearch.h"
#include "Decoder.h"
#include "Processor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <thread>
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

    // A temporary file is named for its output: "." + the output's name +
    // ".ktr-render-" + eight hex digits + ".tmp", so that one left by an
    // interrupted run is recognised, and nothing else is ever taken for one.
    juce::String tempPrefix (const juce::File& target) { return "." + target.getFileName() + ".ktr-render-"; }
    constexpr const char* tempSuffix = ".tmp";

    /** Removes the temporary files that earlier, interrupted runs left for `target`. */
    void removeStaleTemps (const juce::File& target)
    {
        const auto prefix = tempPrefix (target);

        for (const auto& entry : juce::RangedDirectoryIterator (target.getParentDirectory(), false, "*", juce::File::findFiles))
        {
            const auto name = entry.getFile().getFileName();

            if (! name.startsWith (prefix) || ! name.endsWith (tempSuffix))
                continue;

            const auto middle = name.substring (prefix.length(), name.length() - (int) std::strlen (tempSuffix));

            if (middle.length() == 8 && middle.containsOnly ("0123456789abcdef"))
                ::unlink (entry.getFile().getFullPathName().toRawUTF8());
        }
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

    /** A processor for `channels` with the options' preset and settings. */
    std::unique_ptr<lm::Processor> makeProcessor (int channels, const Options& options, std::string& error)
    {
        auto processor = std::make_unique<lm::Processor>();
        const auto layout = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout buses;
        buses.inputBuses.add (layout);
        buses.outputBuses.add (layout);

        if (! processor->setBusesLayout (buses))
        {
            error = "the processor refused the channel layout";
            return nullptr;
        }

        if (options.presetIndex)
            processor->loadPreset (*options.presetIndex);

        if (options.inputDb)
            setParameter (*processor, "lm_input", *options.inputDb);
        if (options.ceilingDb)
            setParameter (*processor, "lm_ceiling", *options.ceilingDb);
        if (options.releaseMs)
            setParameter (*processor, "lm_release", *options.releaseMs);
        if (options.colourIndex)
            setParameter (*processor, "lm_color", (float) *options.colourIndex);
        if (options.releaseModeIndex)
            setParameter (*processor, lm::Processor::releaseModeId, (float) *options.releaseModeIndex);
        if (options.lookaheadMs)
            setParameter (*processor, lm::Processor::lookaheadId, *options.lookaheadMs);

        // A render is what the plug-in delivers, never what a listener chose
        // to hear while setting it up.
        setParameter (*processor, lm::Processor::listenId, 0.0f);
        setParameter (*processor, lm::Processor::unityId, 0.0f);

        return processor;
    }

    /** The loudness search moves one gain along one grid: below 0 dB it is a
        clean gain before the limiter (a file louder than its target is turned
        down, as any loudness normaliser does), from 0 dB up it is the
        plug-in's input gain. */
    struct Gain
    {
        float preDb = 0.0f;   ///< -24 to 0
        float inputDb = 0.0f; ///< the plug-in's, 0 to 24
    };

    constexpr float lowestGainDb = -24.0f;

    Gain splitGain (float totalDb)
    {
        return totalDb < 0.0f ? Gain { totalDb, 0.0f } : Gain { 0.0f, totalDb };
    }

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

    /** What one pass through the processor gives. */
    struct Pass
    {
        std::string error;
        float maxGrDb = 0.0f;
    };

    /** Plays the input through the processor as a host would, in blocks of
        `blockSize`, with the processor's latency removed and its tail
        flushed, and hands each block of output to `sink`. Reads the file
        again from its start: memory does not grow with its length. */
    template <typename Sink>
    Pass playThrough (const Job& job, lm::Processor& p, const Gain& gain, Progress& progress, Sink&& sink)
    {
        Pass pass;
        auto decoder = openDecoder (job.input, pass.error);

        if (decoder == nullptr)
            return pass;

        const auto& info = decoder->info();
        setParameter (p, "lm_input", gain.inputDb);
        p.prepareToPlay (info.sampleRate, blockSize);

        const auto latency = p.getLatencySamples();
        const auto channels = info.channels;
        const auto preGain = gain.preDb < 0.0f ? juce::Decibels::decibelsToGain (gain.preDb, -1000.0f) : 1.0f;
        juce::AudioBuffer<float> block (channels, blockSize);
        juce::MidiBuffer midi;
        juce::int64 fed = 0, emitted = 0;
        int toDrop = latency;
        bool inputDone = false;

        progress.fraction.store (0.0f);

        while (emitted < info.frames)
        {
            int n = 0;

            if (! inputDone)
            {
                n = decoder->read (block.getArrayOfWritePointers(), blockSize);

                if (n < 0)
                {
                    pass.error = decoder->error;
                    return pass;
                }

                inputDone = n == 0;
                fed += n;

                if (inputDone && fed != info.frames)
                {
                    pass.error = "truncated: the audio ends before its stated length";
                    return pass;
                }

                if (preGain != 1.0f)
                    block.applyGain (0, n, preGain);
            }

            if (inputDone)
            {
                // The tail: silence until the delayed end of the input is out.
                n = blockSize;
                block.clear();
            }

            juce::AudioBuffer<float> part (block.getArrayOfWritePointers(), channels, n);
            p.processBlock (part, midi);
            pass.maxGrDb = std::min (pass.maxGrDb, p.grDb.load());

            const auto skip = std::min (toDrop, n);
            toDrop -= skip;
            const auto count = (int) std::min<juce::int64> (n - skip, info.frames - emitted);

            if (count > 0)
            {
                std::array<const float*, 2> out {};
                for (int ch = 0; ch < channels; ++ch)
                    out[(size_t) ch] = block.getReadPointer (ch, skip);

                sink (out.data(), count);
                emitted += count;
            }

            if (((emitted / blockSize) & 63) == 0)
                progress.fraction.store ((float) emitted / (float) std::max<juce::int64> (1, info.frames));
        }

        progress.fraction.store (1.0f);
        return pass;
    }

    /** The render through every codec asked for, side by side. */
    class CodecSet
    {
    public:
        CodecSet (const std::vector<Codec>& codecs, int channels, double sampleRate)
        {
            for (auto c : codecs)
                trips.push_back (std::make_unique<CodecRoundTrip> (c, channels, sampleRate));
        }

        void add (const float* const* audio, int n)
        {
            for (auto& t : trips)
                t->add (audio, n);
        }

        /** The figures, or an empty list and `error` set. */
        std::vector<CodecFigures> finish (std::string& error)
        {
            std::vector<CodecFigures> figures;

            for (auto& t : trips)
            {
                const auto f = t->finish();

                if (! t->error().empty())
                {
                    error = std::string (specOf (f.codec).name) + ": " + t->error();
                    return {};
                }

                figures.push_back (f);
            }

            return figures;
        }

        bool empty() const { return trips.empty(); }

    private:
        std::vector<std::unique_ptr<CodecRoundTrip>> trips;
    };

    /** How far the loudest codec's decoded true peak lies above `ceilingDb`. */
    double overshootDb (const std::vector<CodecFigures>& figures, float ceilingDb)
    {
        double over = -std::numeric_limits<double>::infinity();
        for (const auto& f : figures)
            over = std::max (over, f.truePeakDbtp - (double) ceilingDb);
        return over;
    }

    juce::String colourName (lm::Processor& p)
    {
        return p.apvts.getParameter ("lm_color")->getCurrentValueAsText();
    }

    /** Reads the whole input once: refuses a file that cannot be rendered or
        is damaged, and measures its loudness. `albumMeter`, when given, gets
        the input's gating blocks too. */
    bool scanInput (const Job& job, FileResult& r, Progress& progress, StreamingLoudness* albumMeter = nullptr)
    {
        auto decoder = openDecoder (job.input, r.error);

        if (decoder == nullptr)
            return false;

        const auto& info = decoder->info();
        r.sampleRate = info.sampleRate;
        r.channels = info.channels;
        r.samples = info.frames;

        if (r.channels < 1 || r.channels > 2)
        {
            r.error = std::to_string (r.channels) + " channels: only mono and stereo can be rendered";
            return false;
        }

        if (! (r.sampleRate >= minSampleRate && r.sampleRate <= maxSampleRate))
        {
            r.error = "sample rate " + std::to_string ((long long) r.sampleRate) + " Hz is outside 8000 to 384000 Hz";
            return false;
        }

        if (r.samples <= 0)
        {
            r.error = "no audio in the file";
            return false;
        }

        progress.stage.store ("reading");
        StreamingLoudness meter (r.channels, r.sampleRate, Measure::everything);
        juce::AudioBuffer<float> block (r.channels, blockSize);
        juce::int64 read = 0;

        for (;;)
        {
            const auto n = decoder->read (block.getArrayOfWritePointers(), blockSize);

            if (n < 0)
            {
                r.error = decoder->error;
                return false;
            }

            if (n == 0)
                break;

            read += n;
            meter.add (block.getArrayOfReadPointers(), n);

            if (albumMeter != nullptr)
                albumMeter->add (block.getArrayOfReadPointers(), n);

            if (((read / blockSize) & 63) == 0)
                progress.fraction.store ((float) read / (float) r.samples);
        }

        if (read != r.samples)
        {
            r.error = "truncated: the audio ends before its stated length";
            return false;
        }

        r.in = meter.figures();
        return true;
    }

    /** The output loudness at `totalDb`, without writing anything. */
    double trialRender (const Job& job, lm::Processor& p, float totalDb, FileResult& r, Progress& progress,
                        StreamingLoudness* albumMeter = nullptr)
    {
        progress.render.store (++r.renders);
        progress.stage.store ("rendering");
        StreamingLoudness meter (r.channels, r.sampleRate, Measure::integrated);
        const auto pass = playThrough (job, p, splitGain (totalDb), progress, [&] (const float* const* audio, int n)
                                       {
                                           meter.add (audio, n);
                                           if (albumMeter != nullptr)
                                               albumMeter->add (audio, n);
                                       });

        if (! pass.error.empty())
        {
            r.error = pass.error;
            return LoudnessFigures::none;
        }

        return meter.figures().integratedLufs;
    }

    /** The output at `totalDb` through every codec, without writing anything. */
    std::vector<CodecFigures> codecTrial (const Job& job, const Options& options, lm::Processor& p, float totalDb, FileResult& r,
                                          Progress& progress)
    {
        progress.render.store (++r.renders);
        progress.stage.store ("encoding");
        CodecSet codecs (options.codecs, r.channels, r.sampleRate);
        OutputWriter rounding (job, options, r.channels, [&] (const float* const* audio, int n) { codecs.add (audio, n); });
        const auto pass = playThrough (job, p, splitGain (totalDb), progress, [&] (const float* const* audio, int n) { rounding.write (audio, n); });

        if (! pass.error.empty())
        {
            r.error = pass.error;
            return {};
        }

        rounding.finish();
        return codecs.finish (r.error);
    }

    /** Renders at `totalDb`, measures and writes the output through a temporary file. */
    void finalRender (const Job& job, const Options& options, lm::Processor& p, float totalDb, FileResult& r, Progress& progress,
                      StreamingLoudness* albumMeter = nullptr, bool measureCodecs = true)
    {
        const auto gain = splitGain (totalDb);
        r.gainDb = gain.preDb;
        r.inputDb = gain.inputDb;
        r.presetName = p.presetName();
        r.ceilingDb = p.rawParams[1]->load();
        r.releaseMs = p.rawParams[2]->load();
        r.releaseMode = p.rawParams[lm::Processor::releaseModeIndex]->load() >= 0.5f ? "Auto" : "Manual";
        r.lookaheadMs = p.rawParams[lm::Processor::lookaheadIndex]->load();
        r.colourName = colourName (p);

        removeStaleTemps (job.output);
        TempFile temp (job.output);

        if (! temp.created())
        {
            r.error = "cannot create a temporary file beside the output: " + describeErrno (temp.error);
            r.errorAboutOutput = true;
            return;
        }

        CodecSet codecs (measureCodecs ? options.codecs : std::vector<Codec>(), r.channels, r.sampleRate);
        OutputWriter writer (job, options, r.channels,
                             codecs.empty() ? OutputWriter::Tap() : [&codecs] (const float* const* audio, int n) { codecs.add (audio, n); });

        if (auto error = writer.open (temp.file, r.sampleRate); ! error.empty())
        {
            r.error = error;
            r.errorAboutOutput = true;
            return;
        }

        progress.render.store (++r.renders);
        progress.stage.store ("writing");
        StreamingLoudness meter (r.channels, r.sampleRate, Measure::everything);
        const auto pass = playThrough (job, p, gain, progress, [&] (const float* const* audio, int n)
                                       {
                                           meter.add (audio, n);
                                           writer.write (audio, n);
                                           if (albumMeter != nullptr)
                                               albumMeter->add (audio, n);
                                       });

        if (! pass.error.empty())
        {
            r.error = pass.error;
            return;
        }

        r.maxGrDb = pass.maxGrDb;
        r.out = meter.figures();

        if (auto error = writer.finish(); ! error.empty())
        {
            r.error = error;
            r.errorAboutOutput = true;
            return;
        }

        // After the writer, which holds back the last rounded samples.
        if (! codecs.empty())
        {
            r.codecs = codecs.finish (r.error);

            if (! r.error.empty())
                return;
        }

        // Read the finished file back before it replaces anything.
        std::string readError;
        const auto check = openDecoder (temp.file, readError);

        if (check == nullptr || check->info().channels != r.channels || check->info().frames != r.samples)
        {
            r.error = "the written file does not read back complete (disk full?)";
            r.errorAboutOutput = true;
            return;
        }

        r.error = temp.moveTo (job.output, options.overwrite);
        r.errorAboutOutput = ! r.error.empty();
    }

    /** The total gain, on the input gain's grid from -24 to +24 dB, whose
        render lands on the target: secant steps until the target is
        bracketed, then false position (Illinois) inside the bracket. The
        output's integrated loudness rises with the gain, by at most as much
        as the gain (less where the limiter works). `loudnessAt` renders and
        measures; it returns minus infinity for silence. */
    struct Search
    {
        float totalDb = 0.0f;
        TargetOutcome outcome = TargetOutcome::missed;
        double lufs = LoudnessFigures::none;
    };

    Search searchGain (double target, double inputLufs, float stepDb, const std::function<double (float)>& loudnessAt,
                       const std::function<bool()>& failed)
    {
        const auto maxStep = (int) std::lround ((double) (24.0f - lowestGainDb) / stepDb);
        auto gainOf = [&] (int step) { return (float) (lowestGainDb + step * (double) stepDb); };

        struct Point
        {
            int step;
            double error; // output loudness minus target, LU
        };

        std::optional<Point> below, above, previous;
        Search best;
        int sameSide = 0, renders = 0;
        bool lastWasBelow = false;

        int step = std::isfinite (inputLufs) ? std::clamp ((int) std::lround ((target - inputLufs - lowestGainDb) / stepDb), 0, maxStep)
                                             : maxStep;

        const auto closer = [&] (double a, double b)
        {
            // Minus infinity (silence) is never closer than a finite value.
            return std::isfinite (a) && (! std::isfinite (b) || std::abs (a - target) < std::abs (b - target));
        };

        for (;;)
        {
            const auto lufs = loudnessAt (gainOf (step));
            ++renders;

            if (failed())
                return best;

            if (renders == 1 || closer (lufs, best.lufs))
            {
                best.totalDb = gainOf (step);
                best.lufs = lufs;
            }

            const auto err = std::isfinite (lufs) ? lufs - target : -1.0e9;

            if (std::abs (err) <= searchStopLu)
            {
                best.outcome = TargetOutcome::reached;
                return best;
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
                best.outcome = TargetOutcome::tooQuiet;
                return best;
            }

            if (! isBelow && step == 0)
            {
                best.outcome = TargetOutcome::tooLoud;
                return best;
            }

            if ((below && above && above->step - below->step <= 1) || renders >= maxRenders)
            {
                best.outcome = std::abs (best.lufs - target) <= targetToleranceLu ? TargetOutcome::reached : TargetOutcome::missed;
                return best;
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
                next = std::clamp ((int) std::lround (below->step + t * (above->step - below->step)), below->step + 1, above->step - 1);
            }
            else
            {
                // One side known: a secant through the last two renders,
                // its slope kept between 0.1 and 1 LU per dB.
                double slope = 1.0;
                if (previous && previous->step != step && previous->error > -1.0e8 && err > -1.0e8)
                    slope = std::clamp ((err - previous->error) / ((step - previous->step) * (double) stepDb), 0.1, 1.0);

                const auto move = std::max (1, (int) std::ceil (std::abs (err) / slope / stepDb - 1.0e-9));
                next = std::clamp (isBelow ? step + move : step - move, 0, maxStep);
            }

            previous = point;
            step = next;
        }
    }

    float gainStepDb (lm::Processor& p)
    {
        const auto range = p.apvts.getParameterRange ("lm_input");
        return range.interval > 0.0f ? range.interval : 0.1f;
    }

    /** Runs `fn (i)` for i from 0 to count - 1 on up to `threads` threads. */
    void parallelFor (size_t count, int threads, const std::function<void (size_t)>& fn)
    {
        std::atomic<size_t> next { 0 };
        std::vector<std::thread> workers;

        for (int t = 0; t < std::max (1, std::min (threads, (int) count)); ++t)
            workers.emplace_back ([&]
                                  {
                                      for (auto i = next++; i < count; i = next++)
                                          fn (i);
                                  });

        for (auto& w : workers)
            w.join();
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

    const auto decoder = openDecoder (job.input, error);
    if (decoder == nullptr)
        return std::nullopt;

    const auto& info = decoder->info();
    const std::optional<Container> own = info.format == StreamInfo::Format::wav    ? std::optional<Container> (Container::wav)
                                         : info.format == StreamInfo::Format::flac ? std::optional<Container> (Container::flac)
                                                                                   : std::nullopt;
    // 64-bit float is read but not written: it is kept as float, in 32 bits.
    const auto ownBits = info.isFloat && info.bits == 64 ? 32 : info.bits;
    const auto ownFloat = info.isFloat;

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

namespace
{
/** One file's render, stage by stage: read and measured, the gain for its
    loudness target, with --codec-safe the ceiling its codecs need (each trial
    ceiling a render of its own, measured through every codec), then the
    output. */
class FileRender
{
public:
    FileRender (const Job& j, const Options& o, Progress& p) : job (j), options (o), progress (p) {}

    FileResult r;

    bool failed() const { return ! r.error.empty(); }

    bool scan()
    {
        if (! scanInput (job, r, progress))
            return false;

        processor = makeProcessor (r.channels, options, r.error);

        if (processor == nullptr)
            return false;

        totalDb = processor->rawParams[0]->load();
        return true;
    }

    /** The loudness target met at the ceiling set now; the search starts from
        `startDb` (or from the input's loudness), so that a second search at a
        nearby ceiling takes few renders. */
    void meetTarget (std::optional<float> startDb)
    {
        auto& p = *processor;
        const auto start = startDb ? *options.targetLufs - (double) *startDb : r.in.integratedLufs;
        const auto found = searchGain (*options.targetLufs, start, gainStepDb (p),
                                       [&] (float db) { return trialRender (job, p, db, r, progress); },
                                       [&] { return failed(); });
        totalDb = found.totalDb;
        r.target = found.outcome;
    }

    void findSafeCeiling()
    {
        auto& p = *processor;
        r.setCeilingDb = p.rawParams[1]->load();
        const auto range = p.apvts.getParameterRange ("lm_ceiling");

        const auto search = searchSafeCeiling (
            r.setCeilingDb, range.start, range.interval > 0.0f ? range.interval : 0.1f,
            [&] (float ceilingDb) { return trialCeiling (ceilingDb); }, [&] { return failed(); });

        if (failed())
            return;

        r.ceilingTrials = search.trials;
        setParameter (p, "lm_ceiling", search.ceilingDb);
        chosen = trials.find (search.ceilingDb);
    }

    void renderOutput()
    {
        auto& p = *processor;

        // The chosen trial's render is the output bit for bit: its codec figures stand.
        if (options.codecSafe && chosen != trials.end())
        {
            r.target = chosen->second.target;
            r.codecs = chosen->second.codecs;
            finalRender (job, options, p, chosen->second.totalDb, r, progress, nullptr, false);
        }
        else
        {
            if (options.codecSafe && options.targetLufs)
                meetTarget (totalDb);
            if (! failed())
                finalRender (job, options, p, totalDb, r, progress);
        }

        if (options.codecSafe && ! failed())
            r.codecSafe = overshootDb (r.codecs, r.setCeilingDb) <= 0.0 ? CodecSafeOutcome::safe : CodecSafeOutcome::notSafe;
    }

private:
    struct Trial
    {
        float totalDb;
        TargetOutcome target;
        std::vector<CodecFigures> codecs;
    };

    /** One step of the ceiling search: the file through every codec at
        `ceilingDb` (the target met again there); how far its loudest decoded
        peak lies over the set ceiling. */
    double trialCeiling (float ceilingDb)
    {
        if (ceilingDb != r.setCeilingDb)
        {
            setParameter (*processor, "lm_ceiling", ceilingDb);

            if (options.targetLufs)
                meetTarget (totalDb);
        }

        if (failed())
            return 0.0;

        auto figures = codecTrial (job, options, *processor, totalDb, r, progress);
        const auto over = overshootDb (figures, r.setCeilingDb);
        trials[ceilingDb] = Trial { totalDb, r.target, std::move (figures) };
        return over;
    }

    const Job& job;
    const Options& options;
    Progress& progress;
    std::unique_ptr<lm::Processor> processor;
    float totalDb = 0.0f;
    std::map<float, Trial> trials;
    std::map<float, Trial>::const_iterator chosen = trials.end();
};
} // namespace

FileResult renderFile (const Job& job, const Options& options, Progress& progress)
{
    FileRender render (job, options, progress);

    if (! render.scan())
        return render.r;

    if (options.targetLufs)
        render.meetTarget (std::nullopt);

    if (! render.failed() && options.codecSafe)
        render.findSafeCeiling();

    if (! render.failed())
        render.renderOutput();

    return render.r;
}

namespace
{
/** An album's render, stage by stage: every track read and measured, the
    album's gain for its target, with --codec-safe one ceiling for every track,
    then every track rendered at that gain. Each stage leaves what the next
    needs in the members. */
class AlbumRender
{
public:
    AlbumRender (const std::vector<Job>& j, const Options& o, std::vector<FileResult>& r, std::vector<Progress>& p, int t)
        : jobs (j), options (o), results (r), progress (p), threads (t), count (j.size()), meters (count), processors (count)
    {
    }

    AlbumResult album;
    std::atomic<bool> failed { false };

    /** Every track read whole and measured; its gating blocks count towards
        the album's. False when no track can be rendered. */
    bool scanTracks()
    {
        std::vector<char> inAlbum (count, 0);

        parallelFor (count, threads, [&] (size_t i)
                     {
                         auto& r = results[i];
                         juce::File peek = jobs[i].input;
                         std::string error;

                         if (auto decoder = openDecoder (peek, error))
                             meters[i] = std::make_unique<StreamingLoudness> (decoder->info().channels, decoder->info().sampleRate, Measure::integrated);

                         if (meters[i] != nullptr && scanInput (jobs[i], r, progress[i], meters[i].get()))
                             processors[i] = makeProcessor (r.channels, options, r.error);

                         inAlbum[i] = processors[i] != nullptr;

                         if (! inAlbum[i] && r.error.empty())
                             r.error = error;
                     });

        std::vector<StreamingLoudness*> parts;

        for (size_t i = 0; i < count; ++i)
            if (inAlbum[i])
            {
                tracks.push_back (i);
                parts.push_back (meters[i].get());
            }

        album.tracks = (int) tracks.size();

        if (tracks.empty())
            return false;

        album.inLufs = StreamingLoudness::integratedLufsOf (parts);
        totalDb = first().rawParams[0]->load();
        return true;
    }

    /** The album's gain that lands it on the target at the ceiling set now,
        starting from `startDb` (or from the album's loudness). */
    void meetTarget (std::optional<float> startDb)
    {
        const auto start = startDb ? *options.targetLufs - (double) *startDb : album.inLufs;
        const auto found = searchGain (
            *options.targetLufs, start, gainStepDb (first()),
            [&] (float db)
            {
                ++album.renders;
                auto outMeters = makeOutputMeters();

                parallelFor (tracks.size(), threads, [&] (size_t k)
                             {
                                 const auto i = tracks[k];
                                 trialRender (jobs[i], *processors[i], db, results[i], progress[i], outMeters.meters[i].get());
                                 if (! results[i].error.empty())
                                     failed = true;
                             });

                return StreamingLoudness::integratedLufsOf (outMeters.parts);
            },
            [&] { return failed.load(); });

        totalDb = found.totalDb;
        album.target = found.outcome;
    }

    /** With --codec-safe the album keeps one ceiling for every track, so that
        its tracks keep their balance: the ceiling search runs over the whole
        album, each trial a render of every track through every codec, and the
        loudest decoded peak of any track decides. Skipped tracks count too,
        so that a resumed run finds the same ceiling. */
    void findSafeCeiling()
    {
        std::map<float, Trial> trials;
        const auto setDb = first().rawParams[1]->load();
        const auto range = first().apvts.getParameterRange ("lm_ceiling");

        const auto search = searchSafeCeiling (
            setDb, range.start, range.interval > 0.0f ? range.interval : 0.1f,
            [&] (float ceilingDb) { return trialCeiling (ceilingDb, setDb, trials); },
            [&] { return failed.load(); });

        if (failed)
            return;

        for (auto i : tracks)
        {
            setParameter (*processors[i], "lm_ceiling", search.ceilingDb);
            results[i].setCeilingDb = setDb;
            results[i].ceilingTrials = search.trials;
        }

        album.setCeilingDb = setDb;
        album.ceilingDb = search.ceilingDb;
        album.ceilingTrials = search.trials;

        // The trial's renders are the outputs bit for bit: their codec figures stand.
        if (const auto chosen = trials.find (search.ceilingDb); chosen != trials.end())
        {
            totalDb = chosen->second.totalDb;
            album.target = chosen->second.target;
            chosenCodecs = chosen->second.codecs;
        }
        else if (options.targetLufs)
        {
            meetTarget (totalDb);
        }
    }

    void failAll()
    {
        for (auto i : tracks)
            if (results[i].error.empty())
                results[i].error = "not rendered: another track of the album could not be read again";
    }

    /** Every track at the album's gain; each output measured on its own and
        as part of the album. */
    void renderTracks()
    {
        const auto gain = splitGain (totalDb);
        album.gainDb = gain.preDb;
        album.inputDb = gain.inputDb;
        auto outMeters = makeOutputMeters();

        parallelFor (tracks.size(), threads, [&] (size_t k)
                     {
                         const auto i = tracks[k];
                         auto& r = results[i];
                         r.target = album.target;

                         if (! chosenCodecs.empty())
                             r.codecs = chosenCodecs[i];

                         // A track that is skipped is left alone, and measured as it
                         // would have been rendered for the album's figure.
                         if (jobs[i].skip)
                             trialRender (jobs[i], *processors[i], totalDb, r, progress[i], outMeters.meters[i].get());
                         else
                             finalRender (jobs[i], options, *processors[i], totalDb, r, progress[i], outMeters.meters[i].get(), chosenCodecs.empty());

                         if (options.codecSafe && r.error.empty())
                             r.codecSafe = overshootDb (r.codecs, r.setCeilingDb) <= 0.0 ? CodecSafeOutcome::safe : CodecSafeOutcome::notSafe;
                     });

        album.outLufs = StreamingLoudness::integratedLufsOf (outMeters.parts);

        if (options.codecSafe)
        {
            album.codecSafe = CodecSafeOutcome::safe;
            for (auto i : tracks)
                if (results[i].codecSafe == CodecSafeOutcome::notSafe)
                    album.codecSafe = CodecSafeOutcome::notSafe;
        }
    }

private:
    struct Trial
    {
        float totalDb;
        TargetOutcome target;
        std::vector<std::vector<CodecFigures>> codecs;
    };

    /** A meter for each track's output, and all of them as the album's parts. */
    struct OutputMeters
    {
        std::vector<std::unique_ptr<StreamingLoudness>> meters;
        std::vector<StreamingLoudness*> parts;
    };

    lm::Processor& first() const { return *processors[tracks.front()]; }

    OutputMeters makeOutputMeters() const
    {
        OutputMeters m;
        m.meters.resize (count);

        for (auto i : tracks)
        {
            m.meters[i] = std::make_unique<StreamingLoudness> (results[i].channels, results[i].sampleRate, Measure::integrated);
            m.parts.push_back (m.meters[i].get());
        }

        return m;
    }

    /** One step of the ceiling search: every track through every codec at
        `ceilingDb` (the target met again there); the loudest decoded peak over
        the set ceiling. */
    double trialCeiling (float ceilingDb, float setDb, std::map<float, Trial>& trials)
    {
        if (ceilingDb != setDb)
        {
            for (auto i : tracks)
                setParameter (*processors[i], "lm_ceiling", ceilingDb);

            if (options.targetLufs)
                meetTarget (totalDb);
        }

        if (failed)
            return 0.0;

        ++album.renders;
        std::vector<std::vector<CodecFigures>> figures (count);
        parallelFor (tracks.size(), threads, [&] (size_t k)
                     {
                         const auto i = tracks[k];
                         figures[i] = codecTrial (jobs[i], options, *processors[i], totalDb, results[i], progress[i]);
                         if (! results[i].error.empty())
                             failed = true;
                     });

        auto over = -std::numeric_limits<double>::infinity();
        for (auto i : tracks)
            over = std::max (over, overshootDb (figures[i], setDb));

        trials[ceilingDb] = Trial { totalDb, album.target, std::move (figures) };
        return over;
    }

    const std::vector<Job>& jobs;
    const Options& options;
    std::vector<FileResult>& results;
    std::vector<Progress>& progress;
    const int threads;
    const size_t count;
    std::vector<std::unique_ptr<StreamingLoudness>> meters;
    std::vector<std::unique_ptr<lm::Processor>> processors;
    std::vector<size_t> tracks; // the inputs that take part
    float totalDb = 0.0f;       // the album's gain
    std::vector<std::vector<CodecFigures>> chosenCodecs;
};
} // namespace

AlbumResult renderAlbum (const std::vector<Job>& jobs, const Options& options, std::vector<FileResult>& results,
                         std::vector<Progress>& progress, int threads)
{
    AlbumRender render (jobs, options, results, progress, threads);

    if (! render.scanTracks())
        return render.album;

    if (options.targetLufs)
        render.meetTarget (std::nullopt);

    if (! render.failed && options.codecSafe)
        render.findSafeCeiling();

    if (render.failed)
    {
        render.failAll();
        return render.album;
    }

    render.renderTracks();
    return render.album;
}

} // namespace ktrrender
