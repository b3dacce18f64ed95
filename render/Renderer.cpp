// Planning a job (where its output goes, in which format) and rendering one
// file: the stages in RenderPasses.h, with the loudness target and the
// codec-safe ceiling searched for where the options ask.

#include "Renderer.h"

#include "CeilingSearch.h"
#include "Decoder.h"
#include "OutputFiles.h"
#include "RenderPasses.h"

#include <map>
#include <optional>

namespace ktrrender
{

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

} // namespace ktrrender
