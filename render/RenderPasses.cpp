#include "RenderPasses.h"

#include "Decoder.h"
#include "OutputFiles.h"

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

    /** What one pass through the processor gives. */
    struct Pass
    {
        std::string error;
        float maxGrDb = 0.0f;
    };

    /** The next block to play: the input's next samples, with the clean gain
        below 0 dB, then silence for the tail once the input is done. The
        block's length, or -1 with `error` set. */
    int nextBlock (Decoder& decoder, juce::AudioBuffer<float>& block, float preGain, juce::int64& fed, bool& inputDone,
                   std::string& error)
    {
        if (! inputDone)
        {
            const auto n = decoder.read (block.getArrayOfWritePointers(), blockSize);

            if (n < 0)
            {
                error = decoder.error;
                return -1;
            }

            inputDone = n == 0;
            fed += n;

            if (inputDone && fed != decoder.info().frames)
            {
                error = "truncated: the audio ends before its stated length";
                return -1;
            }

            if (preGain != 1.0f)
                block.applyGain (0, n, preGain);

            if (! inputDone)
                return n;
        }

        // The tail: silence until the delayed end of the input is out.
        block.clear();
        return blockSize;
    }

    /** Plays the input through the processor as a host would, in blocks of
        `blockSize`, with the processor's latency removed and its tail
        flushed, and hands each block of output to `sink`. Reads the file
        again from its start: memory does not grow with its length. */
    /** No look at the input on its way in. */
    struct NoInputTap
    {
        void operator() (const juce::AudioBuffer<float>&, int) const noexcept {}
    };

    template <typename Sink, typename InputTap = NoInputTap>
    Pass playThrough (const Job& job, lm::Processor& p, const Gain& gain, Progress& progress, Sink&& sink, InputTap&& onInput = {})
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
            const int n = nextBlock (*decoder, block, preGain, fed, inputDone, pass.error);

            if (n < 0)
                return pass;

            if (! inputDone)
                onInput (block, n);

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
    juce::String colourName (lm::Processor& p)
    {
        return p.apvts.getParameter ("lm_color")->getCurrentValueAsText();
    }

    /** Reads the whole input once: refuses a file that cannot be rendered or
        is damaged, and measures its loudness. `albumMeter`, when given, gets
        the input's gating blocks too. */
} // namespace

void setParameter (lm::Processor& p, const juce::String& id, float value)
{
    if (auto* param = p.apvts.getParameter (id))
    {
        param->beginChangeGesture();
        param->setValueNotifyingHost (param->convertTo0to1 (value));
        param->endChangeGesture();
    }
}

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

Gain splitGain (float totalDb)
{
    return totalDb < 0.0f ? Gain { totalDb, 0.0f } : Gain { 0.0f, totalDb };
}

double overshootDb (const std::vector<CodecFigures>& figures, float ceilingDb)
{
    double over = -std::numeric_limits<double>::infinity();
    for (const auto& f : figures)
        over = std::max (over, f.truePeakDbtp - (double) ceilingDb);
    return over;
}

bool scanInput (const Job& job, FileResult& r, Progress& progress, StreamingLoudness* albumMeter)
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
                    StreamingLoudness* albumMeter)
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
namespace
{
    /** The settings a file is rendered at, for its report. */
    void keepSettings (FileResult& r, lm::Processor& p, const Gain& gain)
    {
        r.gainDb = gain.preDb;
        r.inputDb = gain.inputDb;
        r.presetName = p.presetName();
        r.ceilingDb = p.rawParams[1]->load();
        r.releaseMs = p.rawParams[2]->load();
        r.releaseMode = p.rawParams[lm::Processor::releaseModeIndex]->load() >= 0.5f ? "Auto" : "Manual";
        r.lookaheadMs = p.rawParams[lm::Processor::lookaheadIndex]->load();
        r.colourName = colourName (p);
    }

    /** The report's curves from the meters' hops: the input's loudness
        after the whole gain (the plug-in's input gain is applied
        inside it, so it is added here), the output's loudness and true peak. */
    void watchForReport (ReportCurves& curves, StreamingLoudness& in, StreamingLoudness& out, const Gain& gain)
    {
        in.onHop = [&curves, inputDb = (double) gain.inputDb] (const StreamingLoudness::Hop& h)
        {
            curves.inMomentary.add (h.momentaryLufs + inputDb);
            curves.inShortTerm.add (h.shortTermLufs + inputDb);
        };

        out.onHop = [&curves] (const StreamingLoudness::Hop& h)
        {
            curves.outMomentary.add (h.momentaryLufs);
            curves.outShortTerm.add (h.shortTermLufs);
            curves.truePeak.add (h.truePeakDbtp);
        };
    }

    std::shared_ptr<const ReportCurves> finishCurves (std::shared_ptr<ReportCurves> curves, StreamingLoudness& in,
                                                      StreamingLoudness& out, double seconds)
    {
        in.figures(); // what each meter still holds back makes its last hop
        out.figures();
        in.onHop = nullptr;
        out.onHop = nullptr;

        for (auto* c : { &curves->inMomentary, &curves->inShortTerm, &curves->outMomentary, &curves->outShortTerm, &curves->truePeak, &curves->reduction })
            c->finish();

        curves->seconds = seconds;
        return curves;
    }

    /** Whether the finished file reads back complete, before it replaces anything. */
    bool readsBackWhole (const juce::File& file, const FileResult& r)
    {
        std::string readError;
        const auto check = openDecoder (file, readError);
        return check != nullptr && check->info().channels == r.channels && check->info().frames == r.samples;
    }
} // namespace

void finalRender (const Job& job, const Options& options, lm::Processor& p, float totalDb, FileResult& r, Progress& progress,
                  StreamingLoudness* albumMeter, bool measureCodecs)
{
    const auto gain = splitGain (totalDb);
    keepSettings (r, p, gain);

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
    auto curves = options.reportFile.empty() ? nullptr : std::make_shared<ReportCurves> (0.1, blockSize / r.sampleRate);
    // The input's meter exists only for the report's curves.
    std::optional<StreamingLoudness> inMeter;

    if (curves != nullptr)
    {
        inMeter.emplace (r.channels, r.sampleRate, Measure::loudnessOverTime);
        watchForReport (*curves, *inMeter, meter, gain);
    }

    const auto pass = playThrough (
        job, p, gain, progress,
        [&] (const float* const* audio, int n)
        {
            meter.add (audio, n);
            writer.write (audio, n);
            if (albumMeter != nullptr)
                albumMeter->add (audio, n);
            if (curves != nullptr)
                curves->reduction.add (p.grDb.load());
        },
        [&] (const juce::AudioBuffer<float>& block, int n)
        {
            if (inMeter)
                inMeter->add (block.getArrayOfReadPointers(), n);
        });

    if (curves != nullptr)
        r.curves = finishCurves (std::move (curves), *inMeter, meter, (double) r.samples / r.sampleRate);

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

    if (! readsBackWhole (temp.file, r))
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
namespace
{
    /** A render of the gain search: its step on the grid and how far it missed. */
    struct Point
    {
        int step;
        double error; // output loudness minus target, LU
    };

    /** The next step inside the bracket, by false position. Illinois: when
        the same end has been kept twice running, the other end's weight is
        halved, so that the bracket closes from both sides. */
    int insideBracket (const Point& below, const Point& above, bool sameSideTwice, bool lastBelow)
    {
        auto lowErr = below.error, highErr = above.error;
        if (sameSideTwice && lastBelow)
            highErr *= 0.5;
        if (sameSideTwice && ! lastBelow)
            lowErr *= 0.5;

        const auto t = lowErr > -1.0e8 ? -lowErr / (highErr - lowErr) : 0.5;
        return std::clamp ((int) std::lround (below.step + t * (above.step - below.step)), below.step + 1, above.step - 1);
    }

    /** With one side known: a secant through the last two renders, its slope
        kept between 0.1 and 1 LU per dB. */
    int towardsTarget (const Point& point, const std::optional<Point>& previous, float stepDb, int maxStep)
    {
        double slope = 1.0;
        if (previous && previous->step != point.step && previous->error > -1.0e8 && point.error > -1.0e8)
            slope = std::clamp ((point.error - previous->error) / ((point.step - previous->step) * (double) stepDb), 0.1, 1.0);

        const auto move = std::max (1, (int) std::ceil (std::abs (point.error) / slope / stepDb - 1.0e-9));
        return std::clamp (point.error < 0.0 ? point.step + move : point.step - move, 0, maxStep);
    }
} // namespace

Search searchGain (double target, double inputLufs, float stepDb, const std::function<double (float)>& loudnessAt,
                   const std::function<bool()>& failed)
{
    const auto maxStep = (int) std::lround ((double) (24.0f - lowestGainDb) / stepDb);
    auto gainOf = [&] (int step) { return (float) (lowestGainDb + step * (double) stepDb); };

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

        const int next = below && above ? insideBracket (*below, *above, sameSide >= 1, isBelow)
                                        : towardsTarget (point, previous, stepDb, maxStep);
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

} // namespace ktrrender
