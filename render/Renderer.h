#pragma once

#include "CodecCheck.h"
#include "LoudnessReport.h"
#include "Options.h"
#include "ReportCurves.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace ktrrender
{

/** One input and where and how its output goes, decided before any audio is read. */
struct Job
{
    juce::File input;
    juce::File output;
    Container container = Container::wav;
    int bits = 24;      ///< 16 or 24 (integer PCM) or 32 (float)
    bool skip = false;  ///< the output exists and --skip-existing was given: measured, not rendered
};

/** Decides the output of `input` from the options and the input's own format.
    Returns the job, or the reason why the input cannot be rendered. */
std::optional<Job> planJob (const std::string& input, const Options& options, std::string& error);

enum class TargetOutcome
{
    none,     ///< no loudness target was asked for
    reached,  ///< within 0.1 LU
    tooQuiet, ///< even the largest input gain stays below the target
    tooLoud,  ///< even unity input gain is above the target
    missed    ///< reachable in principle, but no gain step lands within 0.1 LU
};

enum class CodecSafeOutcome
{
    none,   ///< --codec-safe was not asked for
    safe,   ///< every codec's decoded true peak is at or under the set ceiling
    notSafe ///< not even at the lowest ceiling: rendered there
};

/** What happened to one file; `error` is empty on success. */
struct FileResult
{
    std::string error;
    bool errorAboutOutput = false; ///< the error concerns the output file, not the input

    double sampleRate = 0.0;
    int channels = 0;
    juce::int64 samples = 0;

    juce::String presetName;
    float inputDb = 0.0f, ceilingDb = 0.0f, releaseMs = 0.0f, lookaheadMs = 0.0f;
    juce::String colourName, releaseMode;

    TargetOutcome target = TargetOutcome::none;
    int renders = 0;
    float gainDb = 0.0f; ///< the clean gain before the limiter, -24 to 0 dB (a loudness target above the input's)

    LoudnessFigures in, out;
    float maxGrDb = 0.0f; ///< deepest gain reduction over the file, 0 or below

    std::vector<CodecFigures> codecs; ///< the output after each codec, in the order asked for
    CodecSafeOutcome codecSafe = CodecSafeOutcome::none;
    float setCeilingDb = 0.0f; ///< the ceiling asked for; `ceilingDb` is the one used
    int ceilingTrials = 0;     ///< ceilings tried by the codec-safe search

    std::shared_ptr<const ReportCurves> curves; ///< with --report, what the written output's page plots
};

/** Progress of the render in hand, 0 to 1, and how many renders have started;
    written by the rendering thread, read by the progress display. */
struct Progress
{
    std::atomic<float> fraction { 0.0f };
    std::atomic<int> render { 0 };
    std::atomic<const char*> stage { "waiting" }; ///< what the file is going through, a string literal
};

/** Reads, renders and writes one file. Thread-safe with respect to other
    calls: each call owns its own processor. */
FileResult renderFile (const Job& job, const Options& options, Progress& progress);

/** The figures of an album: its tracks measured as one programme. */
struct AlbumResult
{
    double inLufs = LoudnessFigures::none, outLufs = LoudnessFigures::none;
    float inputDb = 0.0f, gainDb = 0.0f; ///< the one gain every track got
    TargetOutcome target = TargetOutcome::none;
    int renders = 0;
    int tracks = 0; ///< tracks that were read whole and count in the album

    CodecSafeOutcome codecSafe = CodecSafeOutcome::none; ///< safe only when every track is
    float setCeilingDb = 0.0f, ceilingDb = 0.0f;          ///< with --codec-safe: one ceiling for every track
    int ceilingTrials = 0;
};

/** Renders the jobs as one album: the input gain is found once, from the
    album's integrated loudness, and applied to every track, `threads` tracks
    at a time. Files that cannot be read are reported in their results and
    left out of the album. */
AlbumResult renderAlbum (const std::vector<Job>& jobs, const Options& options, std::vector<FileResult>& results,
                         std::vector<Progress>& progress, int threads);

/** The loudness target's tolerance, LU. */
constexpr double targetToleranceLu = 0.1;


/** Makes an interrupt (SIGINT, SIGTERM, SIGHUP) delete every temporary file that
    is being written before the program ends. */
void removeTemporaryFilesOnInterrupt();

} // namespace ktrrender
