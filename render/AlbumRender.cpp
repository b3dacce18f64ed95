// An album's render: every track at one gain, and with --codec-safe one
// ceiling, from the album's loudness as one programme.

#include "Renderer.h"

#include "CeilingSearch.h"
#include "Decoder.h"
#include "RenderPasses.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ktrrender
{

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
