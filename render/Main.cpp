// ktr-render: renders audio files through the KTR Limiter's processor.

#include "Options.h"
#include "Processor.h"
#include "Renderer.h"
#include "HtmlReport.h"
#include "OutputFiles.h"

#include <juce_events/juce_events.h>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace
{
using namespace ktrrender;

constexpr const char* programName = "ktr-render";

// The process's exit status, chosen at the end of run. A failure outranks a missed goal: with one
// file refused and another short of its loudness target, the run ends with 1, not 3. A result that
// is not codec-safe also counts as 3.
enum ExitStatus
{
    allGood = 0,
    someFailed = 1,
    badCommandLine = 2,
    targetNotReached = 3
};

// An empty file name leaves out the file part, for messages about the command line or the album.
// Messages go to standard error so that the reports on standard output can still be piped or
// parsed.
void printError (const std::string& file, const std::string& message)
{
    std::cerr << programName << ": " << (file.empty() ? "" : file + ": ") << message << std::endl;
}

//==============================================================================
std::string number (double value, int decimals = 1)
{
    // Silence is measured as minus infinity, which prints as "--" and so still fits its column.
    return std::isfinite (value) ? juce::String (value, decimals).toStdString() : std::string ("--");
}

// Adds the plus that number leaves out: 3 gives "+3.0", 0 gives "0.0", and a negative value brings
// its own sign.
std::string signedDb (double value)
{
    return (value > 0.0 ? "+" : "") + number (value);
}

// Minutes are cut down to a whole number and the seconds take the remainder, padded to four
// characters. For example, 3329550 samples at 44100 Hz are 75.5 s, which gives "1:15.5". The rate
// must not be zero.
std::string duration (juce::int64 samples, double rate)
{
    const auto seconds = (double) samples / rate;
    const auto minutes = (int) (seconds / 60.0);
    char text[32];
    std::snprintf (text, sizeof (text), "%d:%04.1f", minutes, seconds - 60.0 * minutes);
    return text;
}

std::string formatName (const Job& job)
{
    // A bit depth of 32 stands for floating point here; any other depth is printed as its number,
    // such as "24-bit".
    return std::string (job.container == Container::wav ? "WAV " : "FLAC ")
           + (job.bits == 32 ? "32-bit float" : std::to_string (job.bits) + "-bit");
}

// Words the outcome of a loudness target for one file, and through albumTargetText for an album
// too. It reads r.target, r.renders and r.out.integratedLufs; a further field read here must also
// be filled in there, or the album's text would show its default.
std::string targetText (const FileResult& r, double target)
{
    const auto t = number (target) + " LUFS";
    const auto renders = std::to_string (r.renders) + (r.renders == 1 ? " render" : " renders");

    // No target leaves the switch and gives an empty text.
    switch (r.target)
    {
        case TargetOutcome::reached: return t + " reached in " + renders;
        case TargetOutcome::tooQuiet: return t + " not reachable: the loudest render gives " + number (r.out.integratedLufs) + " LUFS";
        case TargetOutcome::tooLoud: return t + " not reachable: the file is louder than that even at -24 dB gain";
        case TargetOutcome::missed: return t + " missed: no input gain step lands within 0.1 LU (" + renders + ")";
        case TargetOutcome::none: break;
    }

    return {};
}

/** A path as short as the user would write it: relative below the working folder. */
std::string shown (const juce::File& f)
{
    const auto here = juce::File::getCurrentWorkingDirectory();
    return (f.isAChildOf (here) ? f.getRelativePathFrom (here) : f.getFullPathName()).toStdString();
}

/** How far the loudest codec's decoded true peak lies above the ceiling used. */
double overshoot (const FileResult& r)
{
    // The start lies far below any real difference, because the result may be negative when each
    // codec stays under the ceiling; a start of 0 would hide that. With a ceiling of -1.0 and
    // decoded peaks of -1.3 and -0.8 dBTP the result is 0.2. Without codecs it stays at -1000.
    double over = -1000.0;
    for (const auto& f : r.codecs)
        over = std::max (over, f.truePeakDbtp - (double) r.ceilingDb);
    return over;
}

// Expects that a codec-safe search took place: with an outcome of none it would fall through to
// one of the two success texts, so callers test for that first.
std::string codecSafeText (const FileResult& r)
{
    const auto trials = std::to_string (r.ceilingTrials) + (r.ceilingTrials == 1 ? " trial" : " trials");

    // Adding the overshoot back to the ceiling gives the loudest decoded peak itself: -1.0 plus
    // 0.2 prints as -0.80 dBTP. This needs r.codecs to be filled, which is why albumReport words
    // this case on its own.
    if (r.codecSafe == CodecSafeOutcome::notSafe)
        return "not safe even at " + number (r.ceilingDb) + " dBTP: the loudest codec decodes to "
               + number (r.ceilingDb + overshoot (r), 2) + " dBTP, over the set " + number (r.setCeilingDb) + " dBTP (" + trials + ")";

    // The tolerance is half of the 0.1 dB step that gets printed, so a tiny float difference is
    // not reported as a lowered ceiling. From -1.0 to -1.3 the difference is 0.3, and the text
    // below reports the lowering.
    if (std::abs (r.ceilingDb - r.setCeilingDb) < 0.05f)
        return "safe at the set ceiling, " + number (r.setCeilingDb) + " dBTP (" + trials + ")";

    return "ceiling lowered from " + number (r.setCeilingDb) + " to " + number (r.ceilingDb) + " dBTP (" + trials + ")";
}

std::string codecReport (const FileResult& r)
{
    // An empty text lets textReport append the result without asking whether codecs were wanted.
    if (r.codecs.empty())
        return {};

    std::ostringstream s;

    if (r.codecSafe != CodecSafeOutcome::none)
        s << "  codec-safe: " << codecSafeText (r) << "\n";

    char line[160];
    // The ten characters of the peak heading match the rows below: five for the number and five
    // for " dBTP". Change both formats together.
    std::snprintf (line, sizeof (line), "  %-40s %10s  %s\n", "decoded after encoding", "true peak", "over 0 dBFS");
    s << line;

    for (const auto& f : r.codecs)
    {
        // The cast makes the count match %lld, since variadic arguments are not converted to the
        // format's type. The string from number lives until the end of this statement, so its
        // c_str stays valid during the call.
        std::snprintf (line, sizeof (line), "  %-40s %5s dBTP %4lld samples\n", specOf (f.codec).description,
                       number (f.truePeakDbtp, 2).c_str(), (long long) f.samplesOver);
        s << line;
    }

    return s.str();
}

// Builds the report for people from a finished render. reportFile calls it for files without an
// error that were not skipped, so job and r both describe a real output.
std::string textReport (const Job& job, const FileResult& r, const Options& o)
{
    std::ostringstream s;
    s << shown (job.input) << " -> " << shown (job.output) << "\n"
      << "  " << formatName (job) << ", " << (long long) r.sampleRate << " Hz, " << (r.channels == 1 ? "mono" : "stereo")
      << ", " << duration (r.samples, r.sampleRate) << "\n"
      << "  settings: preset \"" << r.presetName << "\", input " << signedDb (r.inputDb) << " dB, ceiling "
      << number (r.ceilingDb) << " dBTP, release " << juce::roundToInt (r.releaseMs) << " ms (" << r.releaseMode << "), lookahead "
      << number (r.lookaheadMs) << " ms, colour " << r.colourName << "\n";

    if (r.gainDb < 0.0f)
        s << "  gain before the limiter: " << signedDb (r.gainDb) << " dB\n";

    if (! o.delivery.empty())
        s << "  delivery: " << o.delivery << "\n";

    // With an album the target applies to the tracks taken together, so a single track's outcome
    // is not judged here. reportFile leaves it out for the same reason, and reportAlbum gives the
    // verdict.
    if (o.targetLufs && o.album)
        s << "  target: the album's, " << number (*o.targetLufs) << " LUFS (see the album below)\n";
    else if (o.targetLufs)
        s << "  target: " << targetText (r, *o.targetLufs) << "\n";

    // Each row uses the header's column widths, 22, 8, 5 and 8, so the figures line up under
    // "input" and "output". A change to one format needs the same change in the other.
    auto row = [&s] (const char* name, double in, double out, const char* unit)
    {
        char line[128];
        std::snprintf (line, sizeof (line), "  %-22s %8s %-5s %8s %s\n", name, number (in).c_str(), unit, number (out).c_str(), unit);
        s << line;
    };

    char header[128];
    std::snprintf (header, sizeof (header), "  %-22s %8s %-5s %8s\n", "", "input", "", "output");
    s << header;
    row ("integrated loudness", r.in.integratedLufs, r.out.integratedLufs, "LUFS");
    row ("loudness range", r.in.rangeLu, r.out.rangeLu, "LU");
    row ("max short-term", r.in.maxShortTermLufs, r.out.maxShortTermLufs, "LUFS");
    row ("max momentary", r.in.maxMomentaryLufs, r.out.maxMomentaryLufs, "LUFS");
    row ("true peak", r.in.truePeakDbtp, r.out.truePeakDbtp, "dBTP");
    row ("sample peak", r.in.samplePeakDbfs, r.out.samplePeakDbfs, "dBFS");
    s << "  largest gain reduction: " << number (r.maxGrDb) << " dB\n";
    s << codecReport (r);
    return s.str();
}

// JSON has no infinity, so a figure without a value becomes an empty var, which is written as
// null. Other values are rounded to two decimals: -14.0372 becomes -14.04.
juce::var jsonNumber (double value)
{
    return std::isfinite (value) ? juce::var (std::round (value * 100.0) / 100.0) : juce::var();
}

juce::var jsonFigures (const LoudnessFigures& f)
{
    // DynamicObject is reference counted: the var made at the return takes hold of it and frees it
    // with the last copy, so there is no delete here.
    auto* o = new juce::DynamicObject();
    o->setProperty ("integratedLufs", jsonNumber (f.integratedLufs));
    o->setProperty ("loudnessRangeLu", jsonNumber (f.rangeLu));
    o->setProperty ("maxShortTermLufs", jsonNumber (f.maxShortTermLufs));
    o->setProperty ("maxMomentaryLufs", jsonNumber (f.maxMomentaryLufs));
    o->setProperty ("truePeakDbtp", jsonNumber (f.truePeakDbtp));
    o->setProperty ("samplePeakDbfs", jsonNumber (f.samplePeakDbfs));
    return juce::var (o);
}

std::string skippedReport (const Job& job)
{
    return shown (job.input) + " -> " + shown (job.output) + ": skipped (the output exists)\n";
}

std::string albumTargetText (const AlbumResult& a, double target)
{
    // Wraps the album's outcome in a FileResult so that file and album share one wording. Just the
    // three fields that targetText reads are filled.
    FileResult asFile;
    asFile.target = a.target;
    asFile.renders = a.renders;
    asFile.out.integratedLufs = a.outLufs;
    return targetText (asFile, target);
}

std::string albumReport (const AlbumResult& a, const Options& o)
{
    // Printed after the tracks' own reports, which is why its texts can point to "the tracks
    // above".
    std::ostringstream s;
    s << "album: " << a.tracks << (a.tracks == 1 ? " track" : " tracks") << ", one gain for all: input " << signedDb (a.inputDb)
      << " dB";

    if (a.gainDb < 0.0f)
        s << ", gain before the limiter " << signedDb (a.gainDb) << " dB";

    s << "\n";

    if (o.targetLufs)
        s << "  target: " << albumTargetText (a, *o.targetLufs) << "\n";

    s << "  integrated loudness    " << number (a.inLufs) << " LUFS in, " << number (a.outLufs) << " LUFS out\n";

    if (a.codecSafe != CodecSafeOutcome::none)
    {
        FileResult asFile;
        asFile.setCeilingDb = a.setCeilingDb;
        asFile.ceilingDb = a.ceilingDb;
        asFile.ceilingTrials = a.ceilingTrials;
        asFile.codecSafe = a.codecSafe;
        s << "  codec-safe, one ceiling for every track: "
          << (a.codecSafe == CodecSafeOutcome::notSafe ? "not safe even at " + number (a.ceilingDb) + " dBTP (see the tracks above)"
                                                       : codecSafeText (asFile))
          << "\n";
    }

    return s.str();
}

// With --json-lines an object must stay on one line, since the line break separates the records.
// The compact flag asks for the same in the other JSON mode, as jsonReport does for errors. The
// indented form limits numbers to four decimals.
juce::String jsonText (const juce::var& v, const Options& o, bool compact = false)
{
    return o.jsonLines || compact ? juce::JSON::toString (v, true) : juce::JSON::toString (v, false, 4);
}

juce::String jsonAlbum (const AlbumResult& a, const Options& o)
{
    auto* obj = new juce::DynamicObject();
    // The var takes ownership at once, while obj remains a plain pointer for filling in the
    // properties.
    juce::var result (obj);
    obj->setProperty ("type", "album");
    obj->setProperty ("tracks", a.tracks);
    obj->setProperty ("inputDb", jsonNumber (a.inputDb));
    obj->setProperty ("gainDb", jsonNumber (a.gainDb));
    obj->setProperty ("inputIntegratedLufs", jsonNumber (a.inLufs));
    obj->setProperty ("outputIntegratedLufs", jsonNumber (a.outLufs));

    if (o.targetLufs)
    {
        // Indexed by the enum's value, so the order must follow TargetOutcome's declaration.
        // jsonReport keeps the same list; a new outcome has to be added to both.
        static const char* outcomes[] { "none", "reached", "too quiet", "too loud", "missed" };
        auto* target = new juce::DynamicObject();
        target->setProperty ("lufs", *o.targetLufs);
        target->setProperty ("outcome", outcomes[(int) a.target]);
        target->setProperty ("renders", a.renders);
        obj->setProperty ("target", juce::var (target));
    }

    if (a.codecSafe != CodecSafeOutcome::none)
    {
        auto* safe = new juce::DynamicObject();
        safe->setProperty ("setCeilingDbtp", jsonNumber (a.setCeilingDb));
        safe->setProperty ("ceilingDbtp", jsonNumber (a.ceilingDb));
        safe->setProperty ("outcome", a.codecSafe == CodecSafeOutcome::safe ? "safe" : "not safe");
        safe->setProperty ("trials", a.ceilingTrials);
        obj->setProperty ("codecSafe", juce::var (safe));
    }

    return jsonText (result, o);
}

juce::var jsonCodecs (const FileResult& r)
{
    juce::Array<juce::var> list;

    for (const auto& f : r.codecs)
    {
        const auto& spec = specOf (f.codec);
        auto* c = new juce::DynamicObject();
        c->setProperty ("codec", juce::String (spec.name));
        c->setProperty ("encoder", juce::String (spec.encoder));
        c->setProperty ("bitrateKbps", spec.bitrateKbps);
        c->setProperty ("sampleRate", (juce::int64) f.sampleRate);
        c->setProperty ("truePeakDb", jsonNumber (f.truePeakDbtp));
        c->setProperty ("samplesOver", f.samplesOver);
        list.add (juce::var (c));
    }

    return list;
}

// Gives one object per input, whatever became of it. A refused file has no job, so its input
// appears as typed on the command line and its output as null. The error and skipped cases return
// early, with a status but no figures.
juce::String jsonReport (const std::string& inputArg, const std::optional<Job>& job, const FileResult& r, const Options& o)
{
    auto* obj = new juce::DynamicObject();
    juce::var result (obj);
    obj->setProperty ("type", "file");
    obj->setProperty ("input", juce::String (job ? job->input.getFullPathName().toStdString() : inputArg));
    obj->setProperty ("output", job ? juce::var (job->output.getFullPathName()) : juce::var());

    if (! r.error.empty())
    {
        obj->setProperty ("status", "error");
        obj->setProperty ("error", juce::String (r.error));
        return jsonText (result, o, true);
    }

    // From here on job is dereferenced without a test. This relies on an empty job coming with an
    // error text, which the branch above has already answered.
    if (job->skip)
    {
        obj->setProperty ("status", "skipped");
        return jsonText (result, o);
    }

    static const char* outcomes[] { "none", "reached", "too quiet", "too loud", "missed" };
    // No target asked for counts as met, so it does not spoil the status.
    const bool targetMet = r.target == TargetOutcome::none || r.target == TargetOutcome::reached;
    // A single status is given, and a missed target hides a codec result that is not safe. The
    // codecSafe object further down still carries that outcome.
    obj->setProperty ("status", ! targetMet ? "target not reached" : r.codecSafe == CodecSafeOutcome::notSafe ? "not codec-safe" : "ok");

    if (! o.delivery.empty())
        obj->setProperty ("delivery", juce::String (o.delivery));
    obj->setProperty ("format", juce::String (job->container == Container::wav ? "wav" : "flac"));
    obj->setProperty ("bits", job->bits);
    obj->setProperty ("sampleRate", (juce::int64) r.sampleRate);
    obj->setProperty ("channels", r.channels);
    obj->setProperty ("samples", r.samples);

    auto* settings = new juce::DynamicObject();
    settings->setProperty ("preset", r.presetName);
    settings->setProperty ("inputDb", jsonNumber (r.inputDb));
    settings->setProperty ("gainDb", jsonNumber (r.gainDb));
    settings->setProperty ("ceilingDbtp", jsonNumber (r.ceilingDb));
    settings->setProperty ("releaseMs", jsonNumber (r.releaseMs));
    settings->setProperty ("releaseMode", r.releaseMode);
    settings->setProperty ("lookaheadMs", jsonNumber (r.lookaheadMs));
    settings->setProperty ("colour", r.colourName);
    obj->setProperty ("settings", juce::var (settings));

    if (o.targetLufs)
    {
        auto* target = new juce::DynamicObject();
        target->setProperty ("lufs", *o.targetLufs);
        target->setProperty ("outcome", outcomes[(int) r.target]);
        target->setProperty ("renders", r.renders);
        obj->setProperty ("target", juce::var (target));
    }

    obj->setProperty ("inputLoudness", jsonFigures (r.in));
    obj->setProperty ("outputLoudness", jsonFigures (r.out));
    obj->setProperty ("maxGainReductionDb", jsonNumber (r.maxGrDb));

    // Depends on the codecs asked for, not on those measured, so a reader who asked for codecs
    // finds the key even if the list is empty.
    if (! o.codecs.empty())
        obj->setProperty ("codecs", jsonCodecs (r));

    if (r.codecSafe != CodecSafeOutcome::none)
    {
        auto* safe = new juce::DynamicObject();
        safe->setProperty ("setCeilingDbtp", jsonNumber (r.setCeilingDb));
        safe->setProperty ("ceilingDbtp", jsonNumber (r.ceilingDb));
        safe->setProperty ("outcome", r.codecSafe == CodecSafeOutcome::safe ? "safe" : "not safe");
        safe->setProperty ("trials", r.ceilingTrials);
        obj->setProperty ("codecSafe", juce::var (safe));
    }

    return jsonText (result, o);
}

//==============================================================================
/** The same file on disk, by device and inode, so that links and different
    spellings of one path are caught too. */
bool sameFile (const juce::File& a, const juce::File& b)
{
    // Equal paths match even when nothing exists there yet, a case in which stat fails.
    if (a == b)
        return true;

    // stat follows symbolic links, and an inode number is unique only within its device, so both
    // numbers are compared. If either path cannot be read, the two count as different; an output
    // that does not exist yet therefore clashes with no input here.
    struct stat sa {}, sb {};
    return ::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/** One progress line per file being rendered, redrawn in place on a terminal. */
class ProgressDisplay
{
public:
    explicit ProgressDisplay (bool enabled) : on (enabled) {}

    // Replaces the lines of the previous call with one per active file. The Progress objects are
    // written by the workers meanwhile, so their fields are read through atomic loads.
    void draw (const std::vector<std::pair<std::string, const Progress*>>& active)
    {
        if (! on)
            return;

        // The number of active files may have changed since the last call, so the old lines go
        // before the new ones are counted.
        clear();
        winsize ws {};
        // Falls back to 80 columns where the terminal gives no size or reports 20 columns or
        // fewer.
        const int columns = ::ioctl (STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20 ? ws.ws_col : 80;
        const int barWidth = 30;
        std::string text;

        for (const auto& [name, progress] : active)
        {
            // The clamp keeps both repeat counts below from going negative: at 0.5 the bar has 15
            // filled and 15 empty places, at 1 it has 30 and 0.
            const auto fraction = std::clamp (progress->fraction.load(), 0.0f, 1.0f);
            const auto filled = (int) std::lround (fraction * barWidth);
            auto line = "[" + std::string ((size_t) filled, '#') + std::string ((size_t) (barWidth - filled), '-') + "] "
                        + std::to_string ((int) (fraction * 100.0f)) + "% " + progress->stage.load();

            if (progress->render.load() > 1)
                line += " (render " + std::to_string (progress->render.load()) + ")";

            line += " " + name;
            // Cut to one less than the width so that the line does not wrap. A wrapped line would
            // take two rows while clear counts one, and remains of it would stay on the screen.
            text += line.substr (0, (size_t) columns - 1) + "\n";
        }

        std::cerr << text << std::flush;
        lines = (int) active.size();
    }

    /** Takes the lines away before anything else is printed. */
    void clear()
    {
        // Moves the cursor up by the lines drawn and erases from there to the end of the screen.
        // The test for zero matters because terminals take a count of 0 as 1, which would erase a
        // line that is not the display's.
        if (on && lines > 0)
            std::cerr << "\x1b[" << lines << "A\x1b[J" << std::flush;
        lines = 0;
    }

private:
    bool on;
    int lines = 0;
};

void listPresets()
{
    const auto& table = lm::presets();
    // Indexed by the preset's colourIndex, which must therefore be 0, 1 or 2.
    const char* colours[] { "Clean", "Warm", "Tape" };

    for (size_t k = 0; k < table.size(); ++k)
    {
        const auto& p = table[k];
        char line[160];
        std::snprintf (line, sizeof (line), "%2d  %-8s %-20s input %+5.1f dB  ceiling %5.1f dBTP  release %4.0f ms  %s\n",
                       (int) k, p.category, p.name, p.inputDb, p.ceilingDb, p.releaseMs, colours[(int) p.colourIndex]);
        std::cout << line;
    }
}

void listDeliveries()
{
    for (const auto& d : deliveries())
    {
        std::string codecs;
        // The comma goes before every name but the first, so a delivery without codecs leaves the
        // text empty and the row says "no codecs" instead.
        for (auto c : d.codecs)
            codecs += (codecs.empty() ? "" : ",") + std::string (specOf (c).name);

        char line[200];
        std::snprintf (line, sizeof (line), "%-13s %5.1f LUFS  ceiling %4.1f dBTP  %-14s %-11s %s\n", d.name, d.targetLufs,
                       (double) d.ceilingDb, codecs.empty() ? "no codecs" : codecs.c_str(), d.codecSafe ? "codec-safe" : "",
                       d.description);
        std::cout << line;
    }
}

/** One run's files, from their plan to their reports: each stage of `run`
    takes what the one before left here. */
struct Batch
{
    explicit Batch (const Options& o)
        : options (o), count (o.inputs.size()), jobs (count), results (count), outputs (count), progress (count), state (count)
    {
    }

    const Options& options;
    // Must stay declared before the vectors: members are initialised in the order of declaration,
    // and the vectors take their size from it. That size is final, because atomics cannot be moved
    // and the threads hold references to elements.
    const size_t count;
    std::vector<std::optional<Job>> jobs;    // empty where the file was refused before rendering
    std::vector<FileResult> results;
    std::vector<std::string> outputs;        // each job's output path, for errors about it
    std::vector<Progress> progress;
    // Also hands the results over between threads. A worker fills results[i] and then stores 2;
    // the reporting side reads results[i] after it has loaded 2. Keep that order, or a
    // half-written result could be reported.
    std::vector<std::atomic<int>> state;     // 0 waiting, 1 rendering, 2 done
    std::optional<AlbumResult> album;
    // Plain bools suffice because the reporting functions, which run on the main thread, are what
    // sets them; the workers leave them alone.
    bool anyFailed = false, anyMissed = false;
};

/** --help, --version and the lists answer at once: their exit status, or nothing. */
std::optional<int> answerAtOnce (const Options& o)
{
    if (o.showHelp)
        std::cout << usageText();
    else if (o.showVersion)
        std::cout << programName << " " << KTR_VERSION << " (KTR Limiter " << KTR_VERSION << ")\n";
    else if (o.listPresets)
        listPresets();
    else if (o.listDeliveries)
        listDeliveries();
    else
        return std::nullopt;

    return allGood;
}

bool makeOutputDirectory (const Options& o)
{
    if (o.outputDir.empty())
        return true;

    // Resolves a relative folder against the working directory and leaves an absolute path as it
    // is.
    const auto dir = juce::File::getCurrentWorkingDirectory().getChildFile (o.outputDir);

    // Runs of one catalogue in parallel may make the folder at the same
    // moment: whoever loses that race finds it made.
    if (dir.existsAsFile() || (! dir.createDirectory() && ! dir.isDirectory()))
    {
        printError (o.outputDir, "cannot create the output directory");
        return false;
    }

    return true;
}

/** Why job i's output cannot be written, or nothing: it would replace an
    input, another job's output or a folder, or a file that may not go. */
void refuseClashes (Batch& b, size_t i)
{
    const auto& o = b.options;
    auto& r = b.results[i];
    const auto& out = b.jobs[i]->output;

    // Includes the job's own input, so a render onto its source is refused as well, even with
    // --overwrite. The loops and tests stop at the first error, so the first reason found is the
    // one reported.
    for (size_t k = 0; k < b.count && r.error.empty(); ++k)
        if (sameFile (out, juce::File::getCurrentWorkingDirectory().getChildFile (o.inputs[k])))
            r.error = "the output " + out.getFullPathName().toStdString() + " would replace an input; refused";

    // Looks at earlier jobs only, so the first file to claim an output keeps it: if inputs 0 and 1
    // both lead to out.wav, 0 renders and 1 is refused. A job refused earlier has been reset and
    // claims nothing.
    for (size_t k = 0; k < i && r.error.empty(); ++k)
        if (b.jobs[k] && b.jobs[k]->output == out)
            r.error = "the output " + out.getFullPathName().toStdString() + " is also the output of " + o.inputs[k];

    if (r.error.empty() && out.isDirectory())
    {
        r.error = "is a directory";
        // Makes reportFile name the output path instead of the input in front of the message.
        r.errorAboutOutput = true;
    }

    if (r.error.empty() && out.exists())
    {
        // Comes after the clash tests so that skipping cannot hide a clash, and it wins over
        // --overwrite if both are set.
        if (o.skipExisting)
        {
            b.jobs[i]->skip = true;
        }
        else if (! o.overwrite)
        {
            r.error = "exists (use --overwrite to replace it)";
            r.errorAboutOutput = true;
        }
    }
}

// Every output is decided before anything renders, so that a clash between
// files is found the same way whatever the thread count.
void planJobs (Batch& b)
{
    for (size_t i = 0; i < b.count; ++i)
    {
        auto& r = b.results[i];
        b.jobs[i] = planJob (b.options.inputs[i], b.options, r.error);

        if (! b.jobs[i])
            continue;

        // Kept apart from the job because a refusal resets the job below, while the error message
        // still needs this path.
        b.outputs[i] = b.jobs[i]->output.getFullPathName().toStdString();
        refuseClashes (b, i);

        if (! r.error.empty())
            b.jobs[i].reset();
    }

    // State 2 from the start means there is nothing to render, so the file can be reported at
    // once. This covers refused files, and skipped ones outside an album. In an album a skipped
    // track still waits at 0, because renderAsAlbum hands it over with the others.
    for (size_t i = 0; i < b.count; ++i)
        b.state[i].store (b.jobs[i] && ! (b.jobs[i]->skip && ! b.options.album) ? 0 : 2);
}

// The album's tracks go through each stage together; the files that could not
// be planned are already reported.
void renderAsAlbum (Batch& b, int threadCount)
{
    std::vector<Job> albumJobs;
    // Maps a place in the packed album lists back to the input's place. With inputs 0 and 2
    // planned and 1 refused, index is {0, 2}, so album result 1 belongs to results[2].
    std::vector<size_t> index;

    for (size_t i = 0; i < b.count; ++i)
        if (b.jobs[i])
        {
            albumJobs.push_back (*b.jobs[i]);
            index.push_back (i);
            b.state[i].store (1);
        }

    std::vector<FileResult> albumResults (albumJobs.size());
    std::vector<Progress> albumProgress (albumJobs.size());
    b.album = renderAlbum (albumJobs, b.options, albumResults, albumProgress, threadCount);

    // The states turn to 2 only after renderAlbum has returned, so no track is reported before the
    // whole album is done.
    for (size_t k = 0; k < index.size(); ++k)
    {
        b.results[index[k]] = albumResults[k];
        b.state[index[k]].store (2);
    }
}

// Each file on the first free worker.
void renderEachFile (Batch& b, int threadCount)
{
    std::vector<size_t> runnable;

    for (size_t i = 0; i < b.count; ++i)
        if (b.state[i].load() == 0)
            runnable.push_back (i);

    std::atomic<size_t> next { 0 };
    std::vector<std::thread> workers;

    // Starts no more threads than there are files; with nothing to render there are no workers and
    // the function returns at once.
    for (int t = 0; t < std::min (threadCount, (int) runnable.size()); ++t)
        workers.emplace_back ([&]
                              {
                                  // The atomic counter gives each index to one worker. It may run
                                  // past the end, once per worker, and that is what ends the
                                  // loops.
                                  for (auto n = next++; n < runnable.size(); n = next++)
                                  {
                                      const auto i = runnable[n];
                                      b.state[i].store (1);
                                      b.results[i] = renderFile (*b.jobs[i], b.options, b.progress[i]);
                                      b.state[i].store (2);
                                  }
                              });

    for (auto& w : workers)
        w.join();
}

/** Reports file i: its error, a target it missed, and the report the
    options ask for. */
void reportFile (Batch& b, size_t i, size_t printedBefore)
{
    const auto& o = b.options;
    const auto& r = b.results[i];
    const auto& job = b.jobs[i];
    // An error takes precedence over the skip mark, so a skipped track that failed within an album
    // is still reported as failed.
    const bool skipped = job && job->skip && r.error.empty();

    // At most one message per file goes to standard error, the gravest first, and --quiet does not
    // suppress it. The rest of the function prints the report proper.
    if (! r.error.empty())
    {
        b.anyFailed = true;
        printError (r.errorAboutOutput ? b.outputs[i] : o.inputs[i], r.error);
    }
    else if (! skipped && o.targetLufs && ! o.album && r.target != TargetOutcome::reached)
    {
        b.anyMissed = true;
        printError (o.inputs[i], "loudness target " + targetText (r, *o.targetLufs) + "; rendered at input " + signedDb (r.inputDb) + " dB");
    }
    else if (! skipped && r.codecSafe == CodecSafeOutcome::notSafe)
    {
        b.anyMissed = true;
        printError (o.inputs[i], "codec-safe: " + codecSafeText (r));
    }

    if (o.quiet)
        return;

    // Whether something follows on standard output: a further file or the album. In a JSON array
    // it decides the comma: the third of three files gets none, since 2 + 1 is not below 3, but
    // gets one if an album object comes after it.
    const bool more = printedBefore + 1 < b.count || o.album;

    if (o.jsonLines)
        std::cout << jsonReport (o.inputs[i], job, r, o) << "\n";
    else if (o.json)
        std::cout << jsonReport (o.inputs[i], job, r, o) << (more ? ",\n" : "\n");
    else if (skipped)
        std::cout << skippedReport (*job);
    else if (r.error.empty())
        std::cout << textReport (*job, r, o) << (more ? "\n" : "");

    std::cout << std::flush;
}

// Reports come in the order of the inputs, or with --json-lines as each file
// finishes, so that a long run can be followed; the progress bars meanwhile.
void reportAsFilesFinish (Batch& b)
{
    const auto& o = b.options;
    // The bars need a terminal, as they rely on cursor movement. An album draws none; its tracks'
    // progress is kept in renderAsAlbum and not in the batch.
    ProgressDisplay display (! o.quiet && ! o.album && ::isatty (STDERR_FILENO));
    std::vector<char> printed (b.count, 0);
    size_t printedCount = 0, nextInOrder = 0;

    while (printedCount < b.count)
    {
        std::optional<size_t> ready;

        // Takes the lowest finished file that has not been printed. Without --json-lines a file
        // that finishes early waits until those before it are printed.
        if (o.jsonLines)
        {
            for (size_t i = 0; i < b.count && ! ready; ++i)
                if (! printed[i] && b.state[i].load() == 2)
                    ready = i;
        }
        else if (b.state[nextInOrder].load() == 2)
        {
            // Cannot run past the end: in this mode nextInOrder equals printedCount, and the outer
            // loop stops when that reaches the count.
            ready = nextInOrder++;
        }

        if (! ready)
        {
            std::vector<std::pair<std::string, const Progress*>> active;
            for (size_t i = 0; i < b.count; ++i)
                if (b.state[i].load() == 1)
                    active.emplace_back (o.inputs[i], &b.progress[i]);

            display.draw (active);
            // Polls the states rather than waiting for a signal. JSON lines are checked more
            // often, so that a reader of the stream gets each result soon after it is done.
            std::this_thread::sleep_for (std::chrono::milliseconds (o.jsonLines ? 20 : 100));
            continue;
        }

        // The bars must go first, or the report would be printed below them and the next clear
        // would erase report lines.
        display.clear();
        reportFile (b, *ready, printedCount);
        printed[*ready] = 1;
        ++printedCount;
    }
}

void reportAlbum (Batch& b)
{
    const auto& o = b.options;

    if (! o.album || ! b.album)
        return;

    // An album without tracks has no loudness to judge; the errors of its files have already been
    // printed one by one.
    if (o.targetLufs && b.album->tracks > 0 && b.album->target != TargetOutcome::reached)
    {
        b.anyMissed = true;
        printError ({}, "album: loudness target " + albumTargetText (*b.album, *o.targetLufs));
    }

    if (o.quiet)
        return;

    // The last object of the JSON array, hence no comma; reportFile has put one after the last
    // file.
    if (o.json || o.jsonLines)
        std::cout << jsonAlbum (*b.album, o) << "\n";
    else
        std::cout << albumReport (*b.album, o);
}

/** The run's page, written through a temporary file beside it and moved into
    place whole; its path on standard error. A page that cannot be written is
    an error of its own: the renders stay. */
bool writeReport (Batch& b)
{
    const auto& o = b.options;
    std::vector<ReportEntry> entries;

    // The entries point into the batch rather than copy from it, so its vectors must not change
    // while the page is built. A refused file has a null job but still has its result with the
    // error.
    for (size_t i = 0; i < b.count; ++i)
        entries.push_back ({ o.inputs[i], b.jobs[i] ? &*b.jobs[i] : nullptr, &b.results[i] });

    const auto page = htmlReport (entries, o.album && b.album && b.album->tracks > 0 ? &*b.album : nullptr, o);
    const auto target = juce::File::getCurrentWorkingDirectory().getChildFile (o.reportFile);
    TempFile temp (target);

    if (! temp.created())
    {
        printError (o.reportFile, "cannot write the report: " + describeErrno (temp.error));
        return false;
    }

    std::string error;

    // The stream writes what it holds back only as it closes, and a failure
    // there goes unreported: the page counts as written when the file on
    // disk is as long as the page.
    {
        juce::FileOutputStream out (temp.file);
        if (out.openedOk())
            out.write (page.data(), page.size());
    }

    if (temp.file.getSize() != (juce::int64) page.size())
        error = "cannot write the report (disk full?)";
    else
        error = temp.moveTo (target, true);

    if (! error.empty())
    {
        printError (o.reportFile, error);
        return false;
    }

    // Goes to standard error so that it does not end up within the JSON on standard output.
    if (! o.quiet)
        std::cerr << programName << ": report: " << target.getFullPathName() << "\n";

    return true;
}

int run (const std::vector<std::string>& args)
{
    const auto parsed = parseCommandLine (args);

    if (! parsed.error.empty())
    {
        printError ({}, parsed.error);
        return badCommandLine;
    }

    // The batch and the threads refer to these options, so parsed has to live until the end of the
    // run.
    const auto& o = parsed.options;

    if (const auto status = answerAtOnce (o))
        return *status;

    // Called before the first render, so that it is in force by the time temporary files may
    // exist.
    removeTemporaryFilesOnInterrupt();

    if (! makeOutputDirectory (o))
        return someFailed;

    Batch batch (o);
    planJobs (batch);

    // hardware_concurrency may return 0 where the number is unknown, so at least one core is
    // assumed. A positive thread option replaces the number found.
    const auto cores = (int) std::max (1u, std::thread::hardware_concurrency());
    const auto threadCount = std::max (1, o.threads > 0 ? o.threads : cores);
    // Rendering runs beside the main thread, which meanwhile prints reports and progress. planJobs
    // has finished by now, so the states and jobs are settled before another thread reads them.
    std::thread conductor ([&batch, threadCount] { batch.options.album ? renderAsAlbum (batch, threadCount) : renderEachFile (batch, threadCount); });

    if (o.json && ! o.quiet)
        std::cout << "[\n";

    reportAsFilesFinish (batch);
    // Must come before reportAlbum: if every file was refused, the reporting loop ends at once,
    // possibly before the conductor has set batch.album.
    conductor.join();
    reportAlbum (batch);

    if (o.json && ! o.quiet)
        std::cout << "]" << std::endl;

    // Written last, when the results and the album are complete. A failure here turns the exit
    // status into 1 although the renders stay.
    if (! o.reportFile.empty() && ! writeReport (batch))
        batch.anyFailed = true;

    return batch.anyFailed ? someFailed : batch.anyMissed ? targetNotReached : allGood;
}
} // namespace

int main (int argc, char** argv)
{
    // The processor's parameter state needs JUCE's message manager; it opens
    // no window and needs no display.
    juce::ScopedJuceInitialiser_GUI juceRunning;
    return run (std::vector<std::string> (argv + 1, argv + argc));
}
