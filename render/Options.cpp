/*
 * Turns the command-line arguments into one set of checked options, or into the message of the
 * first error met. parseCommandLine keeps tables from option names to small handlers, walks the
 * arguments once, and only then settles what depends on several options together, so the order in
 * which options are typed does not matter. Handlers check single values with the number parsers,
 * the parameter ranges taken from a Processor, and the preset and delivery tables. A delivery is
 * stored by name during the walk and fills in whatever was not typed once the walk is over.
 */
#include "Options.h"

#include "Processor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>

namespace ktrrender
{

namespace
{
    // Accepts text only when strtod consumes all of it: "12dB" stops at the 'd' and is refused.
    // value may be overwritten even when the result is false, so callers must test the result
    // first.
    bool parseNumber (const std::string& text, double& value)
    {
        // strtod reports no error for empty text: it returns 0 with end at the start, which is
        // also the end of the text, so the test below would accept it.
        if (text.empty())
            return false;

        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so a value left by
        // an earlier call would look like a failure here.
        errno = 0;
        value = std::strtod (text.c_str(), &end);
        // strtod also reads "inf" and "nan" as numbers. isfinite refuses them; a NaN would
        // otherwise pass range tests, since each comparison with it is false.
        return errno == 0 && end == text.c_str() + text.size() && std::isfinite (value);
    }

    // Whole decimal numbers only: "12.5" stops at the point and is refused. Unlike parseNumber,
    // this leaves value untouched on failure.
    bool parseInt (const std::string& text, int& value)
    {
        if (text.empty())
            return false;

        char* end = nullptr;
        errno = 0;
        const auto parsed = std::strtol (text.c_str(), &end, 10);

        // The limit of a million either way, both ends included, keeps the cast to int below
        // lossless where long is wider than int. Callers apply their own narrower ranges.
        if (errno != 0 || end != text.c_str() + text.size() || parsed < -1000000 || parsed > 1000000)
            return false;

        value = (int) parsed;
        return true;
    }

    std::string lower (std::string text)
    {
        // tolower is undefined for negative values other than EOF, and a plain char above 127 may
        // be negative, hence the unsigned char. Bytes of UTF-8 text are handled one at a time.
        for (auto& c : text)
            c = (char) std::tolower ((unsigned char) c);
        return text;
    }

    // One decimal is enough for the range ends in error messages: the float nearest -0.1 prints as
    // -0.1, not with the digits its widening to double would show.
    std::string formatNumber (double value)
    {
        return juce::String (value, 1).toStdString();
    }

    /** The parameter's own range, so the command line accepts exactly what the
        plug-in's knob does. */
    juce::NormalisableRange<float> rangeOf (const char* paramId)
    {
        // Built on the first call and kept for the rest of the run, so however many options ask
        // for a range, one Processor is constructed for it. The table holds copies, so the
        // Processor may go when the lambda returns.
        static const auto ranges = []
        {
            lm::Processor processor;
            std::map<std::string, juce::NormalisableRange<float>> table;

            for (const auto& id : lm::Processor::allParamIds())
                table[id.toStdString()] = processor.apvts.getParameterRange (id);

            return table;
        }();

        // at throws std::out_of_range for an id missing from allParamIds, so the ids passed to
        // inRange must match the plug-in's parameter ids exactly.
        return ranges.at (paramId);
    }

    // Takes a zero-based index or a name in any letter case. An empty result means there is no
    // such preset.
    std::optional<int> findPreset (const std::string& text)
    {
        const auto& table = lm::presets();
        int index = 0;

        // Text that parses as an integer is an index and nothing else: one outside the table fails
        // here and is not tried as a name, so a preset named with digits alone could not be chosen
        // by its name.
        if (parseInt (text, index))
        {
            if (index >= 0 && index < (int) table.size())
                return index;
            return std::nullopt;
        }

        for (size_t k = 0; k < table.size(); ++k)
            if (lower (table[k].name) == lower (text))
                return (int) k;

        return std::nullopt;
    }
} // namespace

// The names must be in lower case, because --delivery lowers what was typed but compares it with
// these as they stand. The table is static, so references to its entries stay valid. An empty
// codec list means the delivery asks for no codec check.
const std::vector<Delivery>& deliveries()
{
    // Streaming services normalise to about -14 LUFS and ask for -1 dBTP;
    // podcast hosts to -16 LUFS, mostly in MP3; broadcast follows EBU R 128
    // in Europe and ATSC A/85 in the US, with no lossy codec on the way.
    static const std::vector<Delivery> table {
        { "streaming", "music for streaming services", -14.0, -1.0f, { Codec::aac, Codec::opus, Codec::mp3 }, true },
        { "podcast", "spoken word for podcast hosts", -16.0, -1.0f, { Codec::mp3 }, true },
        { "broadcast", "EBU R 128 broadcast", -23.0, -1.0f, {}, false },
        { "broadcast-us", "ATSC A/85 broadcast", -24.0, -2.0f, {}, false },
    };
    return table;
}

// The ranges, defaults and choices are typed out in this text, not taken from the tables the
// parser uses. A change to an option or a parameter's range has to be made here as well.
std::string usageText()
{
    return R"(Usage: ktr-render [options] INPUT... (-o DIR | --output FILE)

Renders audio files through the KTR Limiter, exactly as the plug-in processes
them in a host: the plug-in's latency is removed and every output is as long
as its input. Reads WAV, AIFF, FLAC and Ogg Vorbis (mono or stereo); writes
WAV (16, 24 or 32-bit float) or FLAC (16 or 24-bit) at the input's rate.

Output:
  -o, --output-dir DIR  write each input to DIR under its own name
      --output FILE     write the only input to FILE (.wav or .flac)
      --format wav|flac container (default: from --output's extension, else
                        the input's own where it can be written, else WAV)
      --bits 16|24|32   sample format; 32 is float and WAV only (default: the
                        input's own where it can be written, else 24)
      --no-dither       16-bit output without TPDF dither
      --overwrite       replace existing outputs (an input is never replaced)
      --skip-existing   leave outputs that exist alone and report them as
                        skipped: a re-run completes an interrupted batch

Settings (a preset first, then the single values override it):
      --preset NAME|INDEX   factory preset (see --list-presets)
      --input DB            input gain, 0 to 24 dB
      --ceiling DBTP        ceiling, -6 to -0.1 dBTP
      --release MS          release, 10 to 1000 ms
      --colour clean|warm|tape
      --release-mode manual|auto
                            Auto (the default) ramps the reduction in over
                            the whole latency: less movement at the same
                            loudness; Manual ramps it over the lookahead
      --lookahead MS        lookahead, 0.5 to 20 ms (default 2): longer
                            moves the gain less and adds latency, which the
                            render removes
  Presets leave the release mode and the lookahead as they are.
  The plug-in's monitoring switches, Listen and Unity Gain, are for the ear
  while setting it up; a render ignores them and is always the limiter's
  output ("Output", Unity Gain "Off").
      --target-lufs LUFS    find the gain (-24 to +24 dB) that gives this
                            integrated loudness within 0.1 LU; below 0 dB
                            it is a clean gain before the limiter
      --album               all inputs are one album: one gain for every
                            track, from the album's loudness (with
                            --target-lufs, the album lands on the target)

Codecs and deliveries:
      --codecs LIST         encode and decode each output in memory with the
                            listed codecs (comma-separated) and report the
                            decoded true peak and the samples over 0 dBFS:
                            aac  AAC-LC 256 kbit/s (libavcodec's aac encoder)
                            mp3  MP3 320 kbit/s CBR (LAME)
                            opus Opus 160 kbit/s (libopus, resampled to 48 kHz)
      --codec-safe          lower the ceiling in 0.1 dB steps (down to -6
                            dBTP) until every listed codec's decoded true
                            peak is at or under the set ceiling; with
                            --target-lufs the target is met at each step;
                            with --album one ceiling for every track
      --delivery NAME       a named target that sets the loudness, ceiling
                            and codecs together (see --list-deliveries);
                            the options above override it
      --list-deliveries     list the delivery targets and exit

Other:
      --json                report as JSON on standard output
      --json-lines          report one JSON object per line, as each file
                            finishes (and one for the album)
  -q, --quiet               no report and no progress bar
  -j, --jobs N              files rendered in parallel (default: one per core)
      --list-presets        list the factory presets and exit
  -h, --help                show this text and exit
      --version             show the version and exit

Exit status: 0 when every file was rendered or skipped (and reached its
loudness target), 1 when any file failed, 2 for a bad command line, 3 when every file
was rendered but one or more could not reach the loudness target, or with
--codec-safe could not be made safe down to -6 dBTP.
)";
}

// Works in three steps: build the handler tables, walk the arguments, then check the options
// against each other. The first problem ends parsing, and result.options then holds only what was
// read up to that point.
ParseResult parseCommandLine (const std::vector<std::string>& args)
{
    ParseResult result;
    auto& o = result.options;
    bool seenInput = false;

    // Returns a copy of result with the message set, so that each check can report and leave in
    // one statement.
    auto fail = [&result] (const std::string& message)
    {
        result.error = message;
        return result;
    };

    // Each option with a value takes it as the next argument or after '='.
    using Handler = std::function<std::string (const std::string&)>;

    // Makes a handler for an option backed by a plug-in parameter. The handler keeps a reference
    // to dest, so dest must outlive it, and writes there only after the value has passed both
    // checks.
    auto inRange = [] (const char* paramId, const char* name, const char* unit, float& dest) -> Handler
    {
        return [paramId, name, unit, &dest] (const std::string& text) -> std::string
        {
            // Looked up when the option is parsed, not when the table is built, so filling the
            // table does not construct a Processor.
            const auto range = rangeOf (paramId);
            double value = 0.0;

            if (! parseNumber (text, value))
                return std::string ("--") + name + ": '" + text + "' is not a number";

            // Compared as the parameter stores it: the range's ends are
            // floats, and -0.1 typed is a double a hair below -0.1f.
            const auto asStored = (float) value;

            if (asStored < range.start || asStored > range.end)
                return std::string ("--") + name + ": " + text + " is outside " + formatNumber (range.start)
                       + " to " + formatNumber (range.end) + " " + unit;

            dest = (float) value;
            return {};
        };
    };

    // Landing places for the inRange handlers, declared before the table because its entries refer
    // to them. Each entry copies its value into the options only on success, so an option that was
    // not given stays unset, which the delivery step relies on.
    float inputDb = 0.0f, ceilingDb = 0.0f, releaseMs = 0.0f, lookaheadMs = 0.0f;

    // Keyed by long name without the dashes. A handler returns an empty string for success and
    // otherwise the full error message. Empty paths are refused, as in "--output=", because the
    // later checks read an empty path as an option not given.
    const std::map<std::string, Handler> valued {
        { "output-dir", [&o] (const std::string& v) { o.outputDir = v; return v.empty() ? std::string ("-o: empty directory name") : std::string(); } },
        { "output", [&o] (const std::string& v) { o.outputFile = v; return v.empty() ? std::string ("--output: empty file name") : std::string(); } },
        { "format", [&o] (const std::string& v) -> std::string
          {
              if (lower (v) == "wav")
                  o.container = Container::wav;
              else if (lower (v) == "flac")
                  o.container = Container::flac;
              else
                  return "--format: '" + v + "' is not wav or flac";
              return {};
          } },
        { "bits", [&o] (const std::string& v) -> std::string
          {
              int bits = 0;
              if (! parseInt (v, bits) || (bits != 16 && bits != 24 && bits != 32))
                  return "--bits: '" + v + "' is not 16, 24 or 32";
              o.bits = bits;
              return {};
          } },
        { "preset", [&o] (const std::string& v) -> std::string
          {
              // The failed lookup is stored too, but the error that follows ends parsing, so an
              // empty index never counts as a choice.
              o.presetIndex = findPreset (v);
              if (! o.presetIndex)
                  return "--preset: no factory preset '" + v + "' (see --list-presets)";
              return {};
          } },
        { "input", [h = inRange ("lm_input", "input", "dB", inputDb), &o, &inputDb] (const std::string& v)
          { auto e = h (v); if (e.empty()) o.inputDb = inputDb; return e; } },
        { "ceiling", [h = inRange ("lm_ceiling", "ceiling", "dBTP", ceilingDb), &o, &ceilingDb] (const std::string& v)
          { auto e = h (v); if (e.empty()) o.ceilingDb = ceilingDb; return e; } },
        { "release", [h = inRange ("lm_release", "release", "ms", releaseMs), &o, &releaseMs] (const std::string& v)
          { auto e = h (v); if (e.empty()) o.releaseMs = releaseMs; return e; } },
        { "release-mode", [&o] (const std::string& v) -> std::string
          {
              if (lower (v) == "manual")
                  o.releaseModeIndex = 0;
              else if (lower (v) == "auto")
                  o.releaseModeIndex = 1;
              else
                  return "--release-mode: '" + v + "' is not manual or auto";
              return {};
          } },
        { "lookahead", [h = inRange ("lm_lookahead", "lookahead", "ms", lookaheadMs), &o, &lookaheadMs] (const std::string& v)
          { auto e = h (v); if (e.empty()) o.lookaheadMs = lookaheadMs; return e; } },
        { "colour", [&o] (const std::string& v) -> std::string
          {
              // The string list is a copy, so it outlives the temporary Processor. The position of
              // the match is the index stored, so it follows the order of the parameter's own
              // choices.
              const auto names = lm::Processor().apvts.getParameter ("lm_color")->getAllValueStrings();
              for (int k = 0; k < names.size(); ++k)
                  if (lower (names[k].toStdString()) == lower (v))
                      o.colourIndex = k;
              if (! o.colourIndex)
                  return "--colour: '" + v + "' is not clean, warm or tape";
              return {};
          } },
        { "target-lufs", [&o] (const std::string& v) -> std::string
          {
              double value = 0.0;
              if (! parseNumber (v, value))
                  return "--target-lufs: '" + v + "' is not a number";
              if (value < -70.0 || value > 0.0)
                  return "--target-lufs: " + v + " is outside -70 to 0 LUFS";
              o.targetLufs = value;
              return {};
          } },
        { "codecs", [&o] (const std::string& v) -> std::string
          {
              if (juce::String (v).trim().isEmpty())
                  return "--codecs: empty list (give aac, mp3 or opus, comma-separated)";
              for (const auto& name : juce::StringArray::fromTokens (juce::String (v), ",", ""))
              {
                  const auto codec = codecNamed (lower (name.trim().toStdString()));
                  if (! codec)
                      return "--codecs: '" + name.toStdString() + "' is not aac, mp3 or opus";
                  // A codec listed twice is kept once, in the place it first appeared:
                  // "mp3,aac,mp3" gives mp3, then aac.
                  if (std::find (o.codecs.begin(), o.codecs.end(), *codec) == o.codecs.end())
                      o.codecs.push_back (*codec);
              }
              return {};
          } },
        { "delivery", [&o] (const std::string& v) -> std::string
          {
              // Only the name is kept here. Its values are applied after the walk, when it is
              // known which of them were set by hand.
              for (const auto& d : deliveries())
                  if (lower (v) == d.name)
                      o.delivery = d.name;
              if (o.delivery.empty())
                  return "--delivery: no delivery target '" + v + "' (see --list-deliveries)";
              return {};
          } },
        { "jobs", [&o] (const std::string& v) -> std::string
          {
              // Parses straight into the option, so a count such as 100 is already stored when the
              // range test refuses it; the error return is what keeps it from being used.
              if (! parseInt (v, o.threads) || o.threads < 1 || o.threads > 64)
                  return "-j: '" + v + "' is not a thread count from 1 to 64";
              return {};
          } },
    };

    // Options without a value. Each only sets a switch, so repeating one has no further effect and
    // is not reported, unlike an option with a value.
    const std::map<std::string, std::function<void()>> flags {
        { "no-dither", [&o] { o.dither = false; } },
        { "overwrite", [&o] { o.overwrite = true; } },
        { "skip-existing", [&o] { o.skipExisting = true; } },
        { "album", [&o] { o.album = true; } },
        { "json", [&o] { o.json = true; } },
        { "json-lines", [&o] { o.jsonLines = true; } },
        { "quiet", [&o] { o.quiet = true; } },
        { "list-presets", [&o] { o.listPresets = true; } },
        { "list-deliveries", [&o] { o.listDeliveries = true; } },
        { "codec-safe", [&o] { o.codecSafe = true; } },
        { "help", [&o] { o.showHelp = true; } },
        { "version", [&o] { o.showVersion = true; } },
    };

    // Short forms lead to the long names, so both spellings share one handler and one count of
    // uses.
    const std::map<std::string, std::string> shortNames {
        { "-o", "output-dir" }, { "-j", "jobs" }, { "-q", "quiet" }, { "-h", "help" }
    };

    // Counts uses of the options with a value, by long name: "-o a --output-dir=b" is therefore
    // caught as given twice. The delivery step also reads it to see whether --codecs was typed.
    std::map<std::string, int> seen;
    bool onlyInputs = false;

    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        // A lone "-" and an empty argument count as inputs, as does everything after "--", which
        // lets a file name begin with a dash.
        if (onlyInputs || arg == "-" || arg.empty() || arg[0] != '-')
        {
            o.inputs.push_back (arg);
            seenInput = true;
            continue;
        }

        if (arg == "--")
        {
            onlyInputs = true;
            continue;
        }

        std::string name, value;
        bool hasValue = false;
        const auto shortName = shortNames.find (arg.substr (0, 2));

        if (arg.rfind ("--", 0) == 0)
        {
            name = arg.substr (2);
            // Splits at the first '=' only, so "--output=a=b.wav" keeps "a=b.wav" as the value.
            // With "--output=" the value is empty but present, so the next argument is not taken
            // in its place.
            const auto eq = name.find ('=');

            if (eq != std::string::npos)
            {
                value = name.substr (eq + 1);
                name = name.substr (0, eq);
                hasValue = true;
            }
        }
        else if (shortName != shortNames.end())
        {
            name = shortName->second;

            // The rest of the argument is the value: "-j4" means 4 jobs. Short flags therefore
            // cannot be joined: "-qh" reads as -q with the value "h" and is refused.
            if (arg.size() > 2)
            {
                value = arg.substr (2);
                hasValue = true;
            }
        }
        else
        {
            return fail (arg + ": unknown option (see --help)");
        }

        // The option as typed, without its value, for messages: "-j4" shows as "-j" and
        // "--bits=12" as "--bits".
        const auto displayName = arg.size() == 2 || arg.rfind ("--", 0) != 0 ? arg.substr (0, 2) : "--" + name;

        if (const auto flag = flags.find (name); flag != flags.end())
        {
            if (hasValue)
                return fail (displayName + ": takes no value");
            flag->second();
        }
        else if (const auto handler = valued.find (name); handler != valued.end())
        {
            if (! hasValue)
            {
                if (i + 1 >= args.size())
                    return fail (displayName + ": needs a value");
                // The next argument is taken whatever it looks like, so that negative numbers
                // work, as in "--ceiling -1". It also means that "-o --json" names a directory
                // "--json". Advancing i keeps the value from being read again as an argument.
                value = args[++i];
            }

            if (++seen[name] > 1)
                return fail (displayName + ": given twice");

            if (auto error = handler->second (value); ! error.empty())
                return fail (error);
        }
        else
        {
            return fail (displayName + ": unknown option (see --help)");
        }
    }

    // These requests need no inputs or output, so they return before the checks below. A bad
    // argument anywhere on the line still wins, since the walk has already failed by then.
    if (o.showHelp || o.showVersion || o.listPresets || o.listDeliveries)
        return result;

    if (! seenInput)
        return fail ("no input files (see --help)");

    // The two are equal when both are missing or both are given, and either is an error. outputDir
    // alone then tells which message fits.
    if (o.outputDir.empty() == o.outputFile.empty())
        return fail (o.outputDir.empty() ? "no output: give -o DIR or --output FILE"
                                         : "-o and --output: give one of them, not both");

    if (! o.outputFile.empty() && o.inputs.size() > 1)
        return fail ("--output: names one file, but " + std::to_string (o.inputs.size()) + " inputs were given (use -o DIR)");

    // Has to come before the delivery step, which may set targetLufs itself; after it, --delivery
    // with --input would be reported as a clash with an option nobody typed.
    if (o.targetLufs && o.inputDb)
        return fail ("--target-lufs and --input: the loudness target sets the input gain itself");

    if (! o.delivery.empty())
    {
        // The search cannot fail, because the --delivery handler stores only names found in this
        // table.
        const auto& d = *std::find_if (deliveries().begin(), deliveries().end(), [&o] (const Delivery& x) { return o.delivery == x.name; });

        if (o.inputDb && ! o.targetLufs)
            return fail ("--delivery " + o.delivery + " and --input: the delivery's loudness target sets the input gain itself");

        // Typed values win and the delivery fills the gaps: "--delivery podcast --ceiling -2"
        // gives -16 LUFS, a -2 dBTP ceiling, mp3 and the codec-safe search.
        if (! o.targetLufs)
            o.targetLufs = d.targetLufs;
        if (! o.ceilingDb)
            o.ceilingDb = d.ceilingDb;
        if (! seen.count ("codecs"))
            o.codecs = d.codecs;
        // A delivery can switch the search on, but leaves a typed --codec-safe in force even when
        // the delivery itself does not ask for it.
        o.codecSafe = o.codecSafe || d.codecSafe;
    }

    // Checked after the delivery step, which can supply both the switch and the codecs.
    // "--delivery broadcast --codec-safe" fails here, since that delivery lists no codecs, unless
    // --codecs is given too.
    if (o.codecSafe && o.codecs.empty())
        return fail ("--codec-safe: needs --codecs (the codecs to be safe for)");


    // The extension and --format must agree if both name a container; either one alone is enough.
    // "mix.out" with --format flac is accepted, while "mix.wav" with it is refused.
    if (! o.outputFile.empty())
    {
        const auto ext = lower (juce::File::createFileWithoutCheckingPath (o.outputFile).getFileExtension().toStdString());
        const std::optional<Container> byName = ext == ".wav"    ? std::optional<Container> (Container::wav)
                                                : ext == ".flac" ? std::optional<Container> (Container::flac)
                                                                 : std::nullopt;

        if (! byName && ! o.container)
            return fail ("--output: " + o.outputFile + ": the name must end in .wav or .flac (or give --format)");

        if (byName && o.container && *byName != *o.container)
            return fail ("--format and --output: the file name's extension says another format");

        if (byName)
            o.container = byName;
    }

    if (o.overwrite && o.skipExisting)
        return fail ("--overwrite and --skip-existing: give one of them, not both");

    if (o.json && o.jsonLines)
        return fail ("--json and --json-lines: give one of them, not both");

    // Comes after the extension has been read, so "--output mix.flac --bits 32" is caught without
    // --format. With -o and no --format the container is still unset here, and 32 bits passes.
    if (o.container == Container::flac && o.bits == 32)
        return fail ("--bits 32 and FLAC: 32-bit output is float and WAV only");

    return result;
}

} // namespace ktrrender
