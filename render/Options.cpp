/*
 * Turns the command line into an Options value or a one-line error, and holds the option table
 * from which the parser works and the help, manual and completion texts are made. parseCommandLine
 * walks the arguments: nameOption splits an option from an attached value and finds its table
 * entry, and the entry's apply function checks the value and stores it. Once the arguments are
 * read, checkTogether fills in a delivery's defaults and refuses combinations that cannot work, so
 * the order in which options were typed does not matter to it. The first error ends the parsing.
 * The table is built once, on first use, with its colour, codec and delivery words taken from the
 * plug-in's parameter and the codec and delivery tables.
 */
#include "Options.h"
#include "OptionTable.h"

#include "Processor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <variant>

namespace ktrrender
{

namespace
{
    // Accepts the text only when strtod uses it up: "3dB" stops at the d and is refused. "inf" and
    // "nan" are valid to strtod and are turned away by isfinite, and "1e999" by errno. value may
    // have been written even when the result is false.
    bool parseNumber (const std::string& text, double& value)
    {
        if (text.empty())
            return false;

        char* end = nullptr;
        // strtod reports overflow through errno but does not clear it on success, so an old error
        // would otherwise make a good number fail.
        errno = 0;
        value = std::strtod (text.c_str(), &end);
        return errno == 0 && end == text.c_str() + text.size() && std::isfinite (value);
    }

    // Whole decimal numbers only: "12.5" stops at the point and is refused. The bound of a million
    // either way keeps the cast to int exact. Unlike in parseNumber, value is untouched on
    // failure.
    bool parseInt (const std::string& text, int& value)
    {
        if (text.empty())
            return false;

        char* end = nullptr;
        errno = 0;
        const auto parsed = std::strtol (text.c_str(), &end, 10);

        if (errno != 0 || end != text.c_str() + text.size() || parsed < -1000000 || parsed > 1000000)
            return false;

        value = (int) parsed;
        return true;
    }

    std::string lower (std::string text)
    {
        // The cast to unsigned char is needed because tolower is undefined for the negative values
        // that bytes above 127 have where char is signed.
        for (auto& c : text)
            c = (char) std::tolower ((unsigned char) c);
        return text;
    }

    // One decimal is enough for the range limits in error messages, and it hides the float's
    // rounding: -0.1f widened to double prints as "-0.1".
    std::string formatNumber (double value)
    {
        return juce::String (value, 1).toStdString();
    }

    /** The parameter's own range, so the command line accepts exactly what the
        plug-in's knob does. */
    juce::NormalisableRange<float> rangeOf (const char* paramId)
    {
        // A Processor is constructed once, on the first call, just to read its ranges; later calls
        // use the copied table. at() throws for an id that is not in allParamIds, so a mistyped id
        // in the option table shows up when that option is first used and not when the table is
        // built.
        static const auto ranges = []
        {
            lm::Processor processor;
            std::map<std::string, juce::NormalisableRange<float>> table;

            for (const auto& id : lm::Processor::allParamIds())
                table[id.toStdString()] = processor.apvts.getParameterRange (id);

            return table;
        }();

        return ranges.at (paramId);
    }

    // Text that reads as a number is taken as an index, counted from 0, and is not tried as a name
    // afterwards: with ten presets "9" is the last one and "10" finds nothing. Other text is
    // compared with the names in any case, and the first match wins.
    std::optional<int> findPreset (const std::string& text)
    {
        const auto& table = lm::presets();
        int index = 0;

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

// The rows give name, description, loudness, ceiling, codecs and whether the result must be
// codec-safe. The manual text of --delivery repeats these figures by hand, so a changed row needs
// that text changed too. The names must be in lower case, because wordIndex lowers only what was
// typed.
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


namespace
{
    /** A setting of the plug-in's, held to its parameter's own range. */
    std::function<std::string (Options&, const std::string&)> inRange (const char* paramId, const char* name, const char* unit,
                                                                        std::optional<float> Options::*member)
    {
        // The lambda keeps paramId, name and unit as plain pointers and uses them long after
        // inRange has returned, so they must be string literals or live as long as the option
        // table.
        return [paramId, name, unit, member] (Options& o, const std::string& text) -> std::string
        {
            // The range is looked up when the option is applied, so building the table for --help
            // does not need it.
            const auto range = rangeOf (paramId);
            double value = 0.0;

            if (! parseNumber (text, value))
                return std::string ("--") + name + ": '" + text + "' is not a number";

            // Compared as the parameter stores it: the range's ends are
            // floats, and -0.1 typed is a double a hair below -0.1f.
            const auto asStored = (float) value;

            // Both ends are allowed. The message quotes the value as it was typed but the limits
            // with one decimal: if the range is 0 to 24, then 24.04 is reported as outside 0.0 to
            // 24.0.
            if (asStored < range.start || asStored > range.end)
                return std::string ("--") + name + ": " + text + " is outside " + formatNumber (range.start) + " to "
                       + formatNumber (range.end) + " " + unit;

            // The member is set only after both checks have passed. An empty optional therefore
            // means the option was not given, which checkTogether relies on when it fills in a
            // delivery's ceiling.
            o.*member = (float) value;
            return {};
        };
    }

    /** The index of `text` among `words`, in any case. */
    std::optional<int> wordIndex (const std::vector<std::string>& words, const std::string& text)
    {
        // Only the typed text is lowered. A table word with a capital in it could never match.
        for (size_t k = 0; k < words.size(); ++k)
            if (words[k] == lower (text))
                return (int) k;

        return std::nullopt;
    }

    /** "a, b or c". */
    std::string alternatives (const std::vector<std::string>& words)
    {
        std::string text;

        // k == 0 is tested first so that a single word gets no "or" in front. For "16", "24", "32"
        // the separators are nothing, ", " and " or ", giving "16, 24 or 32".
        for (size_t k = 0; k < words.size(); ++k)
            text += (k == 0 ? "" : k + 1 == words.size() ? " or " : ", ") + words[k];

        return text;
    }

    // The words follow the order of the parameter's values, so a word's position is also the
    // colour's index, which --colour stores.
    std::vector<std::string> colourWords()
    {
        std::vector<std::string> words;

        // getAllValueStrings returns a StringArray of its own, which stays alive for the loop
        // although the temporary Processor does not.
        for (const auto& name : lm::Processor().apvts.getParameter ("lm_color")->getAllValueStrings())
            words.push_back (name.toLowerCase().toStdString());

        return words;
    }

    // These words serve the completion and the error message. Which codec a name means is decided
    // by codecNamed, so their order carries no meaning for the parser.
    std::vector<std::string> codecWords()
    {
        std::vector<std::string> words;

        for (const auto& c : codecSpecs())
            words.push_back (c.name);

        return words;
    }

    std::vector<std::string> deliveryWords()
    {
        std::vector<std::string> words;

        for (const auto& d : deliveries())
            words.push_back (d.name);

        return words;
    }

    /** A word option that keeps the word's index in `member`. */
    template <typename Member>
    std::function<std::string (Options&, const std::string&)> chosen (const char* name, std::vector<std::string> words, Member member)
    {
        // member is a callable taking the options and the index, not a pointer to a member as in
        // inRange and flag. What an index means is settled by the order of words, so reordering a
        // list changes what its callable stores. The words are copied into the lambda because the
        // builders' local lists are gone when it runs.
        return [name, words, member] (Options& o, const std::string& v) -> std::string
        {
            const auto index = wordIndex (words, v);

            if (! index)
                return std::string ("--") + name + ": '" + v + "' is not " + alternatives (words);

            member (o, *index);
            return {};
        };
    }

    // The text argument is ignored: the parser refuses a value for a flag before it gets here.
    // value is false for an option that switches something off, as --no-dither does with dither.
    std::function<std::string (Options&, const std::string&)> flag (bool Options::*member, bool value = true)
    {
        return [member, value] (Options& o, const std::string&) { o.*member = value; return std::string(); };
    }

    // The entries are filled in by position, so they depend on the field order of OptionGroup and
    // OptionSpec. The number after the intro is the column where the help descriptions start, and
    // the line breaks in the help texts are set by hand to suit it.
    OptionGroup outputOptions()
    {
        // For --format the position counts: index 0 is stored as WAV and anything else as FLAC.
        // The bits words serve the completion and the manual's bold type, while the option's own
        // function parses the number.
        const std::vector<std::string> formats { "wav", "flac" }, bits { "16", "24", "32" };

        return {
            "Output", "Output:", "", 24,
            {
                { 'o', "output-dir", "DIR", ValueKind::directory, {}, "write each input to DIR under its own name",
                  "Write each input to \\fIDIR\\fR under its own name (the extension follows the\n"
                  "output's format). \\fIDIR\\fR is made if it does not exist.",
                  [] (Options& o, const std::string& v) { o.outputDir = v; return v.empty() ? std::string ("-o: empty directory name") : std::string(); } },
                { 0, "output", "FILE", ValueKind::file, {}, "write the only input to FILE (.wav or .flac)",
                  "Write the only input to \\fIFILE\\fR (\\fI.wav\\fR or \\fI.flac\\fR).",
                  [] (Options& o, const std::string& v) { o.outputFile = v; return v.empty() ? std::string ("--output: empty file name") : std::string(); } },
                { 0, "format", "wav|flac", ValueKind::word, formats,
                  "container (default: from --output's extension, else\n"
                  "the input's own where it can be written, else WAV)",
                  "Container. Default: from \\fB\\-\\-output\\fR's extension, else the input's own\n"
                  "where it can be written, else WAV.",
                  chosen ("format", formats, [] (Options& o, int k) { o.container = k == 0 ? Container::wav : Container::flac; }) },
                { 0, "bits", "16|24|32", ValueKind::word, bits,
                  "sample format; 32 is float and WAV only (default: the\n"
                  "input's own where it can be written, else 24)",
                  "Sample format; 32 is float and WAV only.\n"
                  "Default: the input's own where it can be written, else 24.",
                  [] (Options& o, const std::string& v) -> std::string
                  {
                      int value = 0;
                      // parseInt comes first so that value is compared only once it holds a parsed
                      // number. The comparison is by value and not by spelling, so "016" passes as
                      // 16.
                      if (! parseInt (v, value) || (value != 16 && value != 24 && value != 32))
                          return "--bits: '" + v + "' is not 16, 24 or 32";
                      o.bits = value;
                      return {};
                  } },
                { 0, "no-dither", nullptr, ValueKind::none, {}, "16-bit output without TPDF dither",
                  "Write 16-bit output without TPDF dither.", flag (&Options::dither, false) },
                { 0, "overwrite", nullptr, ValueKind::none, {}, "replace existing outputs (an input is never replaced)",
                  "Replace existing outputs. An input is never replaced.", flag (&Options::overwrite) },
                { 0, "skip-existing", nullptr, ValueKind::none, {},
                  "leave outputs that exist alone and report them as\n"
                  "skipped: a re-run completes an interrupted batch",
                  "Leave outputs that exist alone and report them as skipped: running an\n"
                  "interrupted batch again completes it.",
                  flag (&Options::skipExisting) },
            }
        };
    }

    // The ranges in the help and manual texts are written by hand, while the limits that inRange
    // enforces come from the plug-in's parameters. When a parameter's range changes, the texts
    // have to be changed here as well. The preset and the single values go into separate fields,
    // so nothing is overridden during parsing and --preset may be typed after them.
    OptionGroup settingOptions()
    {
        // The position is stored as releaseModeIndex: manual is 0 and auto is 1.
        const std::vector<std::string> modes { "manual", "auto" };

        return {
            "Settings", "Settings (a preset first, then the single values override it):",
            "A preset is applied first; the single values then override it.\n"
            "The plug-in's monitoring switches, Listen and Unity Gain, are for the ear\n"
            "while setting it up: a render ignores them and is always the limiter's output.",
            28,
            {
                { 0, "preset", "NAME|INDEX", ValueKind::preset, {}, "factory preset (see --list-presets)",
                  "Factory preset, by name (any case) or by index; see \\fB\\-\\-list\\-presets\\fR.",
                  [] (Options& o, const std::string& v) -> std::string
                  {
                      // An unknown preset leaves the optional empty, and the next line turns that
                      // into the error.
                      o.presetIndex = findPreset (v);
                      return o.presetIndex ? std::string() : "--preset: no factory preset '" + v + "' (see --list-presets)";
                  } },
                { 0, "input", "DB", ValueKind::number, {}, "input gain, 0 to 24 dB", "Input gain, 0 to 24 dB.",
                  inRange ("lm_input", "input", "dB", &Options::inputDb) },
                { 0, "ceiling", "DBTP", ValueKind::number, {}, "ceiling, -6 to -0.1 dBTP",
                  "Ceiling, \\-6 to \\-0.1 dBTP: the highest true peak of the output.",
                  inRange ("lm_ceiling", "ceiling", "dBTP", &Options::ceilingDb) },
                { 0, "release", "MS", ValueKind::number, {}, "release, 10 to 1000 ms", "Release, 10 to 1000 ms.",
                  inRange ("lm_release", "release", "ms", &Options::releaseMs) },
                { 0, "colour", "clean|warm|tape", ValueKind::word, colourWords(), "", "Colour before the limiter.",
                  chosen ("colour", colourWords(), [] (Options& o, int k) { o.colourIndex = k; }) },
                { 0, "release-mode", "manual|auto", ValueKind::word, modes,
                  "Auto (the default) ramps the reduction in over\n"
                  "the whole latency: less movement at the same\n"
                  "loudness; Manual ramps it over the lookahead",
                  "Auto (the default) ramps the gain reduction in over the whole latency, so\n"
                  "the gain moves less at the same loudness; Manual ramps it over the lookahead\n"
                  "alone. Presets leave it as it is.",
                  chosen ("release-mode", modes, [] (Options& o, int k) { o.releaseModeIndex = k; }) },
                { 0, "lookahead", "MS", ValueKind::number, {},
                  "lookahead, 0.5 to 20 ms (default 2): longer\n"
                  "moves the gain less and adds latency, which the\n"
                  "render removes",
                  "Lookahead, 0.5 to 20 ms (default 2): a longer one moves the gain less and\n"
                  "adds latency, which the render removes. Presets leave it as it is.",
                  inRange ("lm_lookahead", "lookahead", "ms", &Options::lookaheadMs),
                  "  Presets leave the release mode and the lookahead as they are.\n"
                  "  The plug-in's monitoring switches, Listen and Unity Gain, are for the ear\n"
                  "  while setting it up; a render ignores them and is always the limiter's\n"
                  "  output (\"Output\", Unity Gain \"Off\")." },
                { 0, "target-lufs", "LUFS", ValueKind::number, {},
                  "find the gain (-24 to +24 dB) that gives this\n"
                  "integrated loudness within 0.1 LU; below 0 dB\n"
                  "it is a clean gain before the limiter",
                  "Find the gain, \\-24 to +24 dB, that gives this integrated loudness within\n"
                  "0.1 LU, \\-70 to 0 LUFS.\n"
                  "From 0 dB up it is the plug-in's input gain; below 0 dB it is a clean gain\n"
                  "before the limiter.\n"
                  "A target out of reach is rendered at the nearest end of the gain range and\n"
                  "reported (exit status 3).\n"
                  "Cannot be combined with \\fB\\-\\-input\\fR.",
                  [] (Options& o, const std::string& v) -> std::string
                  {
                      double value = 0.0;
                      if (! parseNumber (v, value))
                          return "--target-lufs: '" + v + "' is not a number";
                      // The target is not a parameter of the plug-in, so its limits stand here and
                      // not in rangeOf. Both ends are accepted: -70 and 0 pass, 0.1 does not. They
                      // are whole numbers, exact in a double, so the comparison as float that
                      // inRange makes is not needed.
                      if (value < -70.0 || value > 0.0)
                          return "--target-lufs: " + v + " is outside -70 to 0 LUFS";
                      o.targetLufs = value;
                      return {};
                  } },
                { 0, "album", nullptr, ValueKind::none, {},
                  "all inputs are one album: one gain for every\n"
                  "track, from the album's loudness (with\n"
                  "--target-lufs, the album lands on the target)",
                  "All inputs are one album: their loudness is measured as one programme and\n"
                  "every track gets the same gain (with \\fB\\-\\-target\\-lufs\\fR, the album lands\n"
                  "on the target), so a quiet track stays quieter than a loud one.",
                  flag (&Options::album) },
            }
        };
    }

    OptionGroup codecOptions()
    {
        return {
            "Codecs and deliveries", "Codecs and deliveries:", "", 28,
            {
                { 0, "codecs", "LIST", ValueKind::wordList, codecWords(),
                  "encode and decode each output in memory with the\n"
                  "listed codecs (comma-separated) and report the\n"
                  "decoded true peak and the samples over 0 dBFS:\n"
                  "aac  AAC-LC 256 kbit/s (libavcodec's aac encoder)\n"
                  "mp3  MP3 320 kbit/s CBR (LAME)\n"
                  "opus Opus 160 kbit/s (libopus, resampled to 48 kHz)",
                  "Encode and decode each output in memory with the listed codecs\n"
                  "(comma-separated) and report the decoded stream's true peak (the report's\n"
                  "own BS.1770 4\\(mu measure) and the number of decoded samples over 0 dBFS:\n"
                  "\\fBaac\\fR, AAC-LC 256 kbit/s with libavcodec's native aac encoder;\n"
                  "\\fBmp3\\fR, MP3 320 kbit/s CBR with LAME;\n"
                  "\\fBopus\\fR, Opus 160 kbit/s with libopus, resampled to 48 kHz where the file\n"
                  "is not.",
                  [] (Options& o, const std::string& v) -> std::string
                  {
                      // Blank text is caught before the loop because it would otherwise give no
                      // codec and no useful message about what to type.
                      if (juce::String (v).trim().isEmpty())
                          return "--codecs: empty list (give aac, mp3 or opus, comma-separated)";
                      // Each item is trimmed and lowered before the lookup, so "AAC, mp3" works
                      // when quoted as one argument. The error quotes the item as typed, spaces
                      // included.
                      for (const auto& name : juce::StringArray::fromTokens (juce::String (v), ",", ""))
                      {
                          const auto codec = codecNamed (lower (name.trim().toStdString()));
                          if (! codec)
                              return "--codecs: '" + name.toStdString() + "' is not " + alternatives (codecWords());
                          // A codec named twice is kept once, at its first place: "mp3,aac,mp3"
                          // gives mp3 and then aac.
                          if (std::find (o.codecs.begin(), o.codecs.end(), *codec) == o.codecs.end())
                              o.codecs.push_back (*codec);
                      }
                      return {};
                  } },
                { 0, "codec-safe", nullptr, ValueKind::none, {},
                  "lower the ceiling in 0.1 dB steps (down to -6\n"
                  "dBTP) until every listed codec's decoded true\n"
                  "peak is at or under the set ceiling; with\n"
                  "--target-lufs the target is met at each step;\n"
                  "with --album one ceiling for every track",
                  "With \\fB\\-\\-codecs\\fR: lower the ceiling in 0.1 dB steps, down to \\-6 dBTP,\n"
                  "until every listed codec's decoded true peak is at or under the set ceiling;\n"
                  "with \\fB\\-\\-target\\-lufs\\fR the target is met again at each step; with\n"
                  "\\fB\\-\\-album\\fR one ceiling for every track. A file that cannot be made safe\n"
                  "is rendered at \\-6 dBTP and reported (exit status 3).",
                  flag (&Options::codecSafe) },
                { 0, "delivery", "NAME", ValueKind::word, deliveryWords(),
                  "a named target that sets the loudness, ceiling\n"
                  "and codecs together (see --list-deliveries);\n"
                  "the options above override it",
                  "A named target that sets the loudness, the ceiling and the codecs together:\n"
                  "\\fBstreaming\\fR (\\-14 LUFS, \\-1 dBTP, aac, opus and mp3, codec-safe),\n"
                  "\\fBpodcast\\fR (\\-16 LUFS, \\-1 dBTP, mp3, codec-safe),\n"
                  "\\fBbroadcast\\fR (EBU R 128: \\-23 LUFS, \\-1 dBTP),\n"
                  "\\fBbroadcast\\-us\\fR (ATSC A/85: \\-24 LUFS, \\-2 dBTP).\n"
                  "\\fB\\-\\-target\\-lufs\\fR, \\fB\\-\\-ceiling\\fR and \\fB\\-\\-codecs\\fR override it.",
                  [] (Options& o, const std::string& v) -> std::string
                  {
                      // Stores the table's own spelling and not the typed one, so "Streaming"
                      // becomes "streaming". checkTogether later looks the name up by exact
                      // comparison and relies on finding it. The delivery's loudness, ceiling and
                      // codecs are not applied yet, because options that override them may still
                      // follow.
                      const auto words = deliveryWords();
                      const auto index = wordIndex (words, v);
                      if (! index)
                          return "--delivery: no delivery target '" + v + "' (see --list-deliveries)";
                      o.delivery = words[(size_t) *index];
                      return {};
                  } },
                { 0, "list-deliveries", nullptr, ValueKind::none, {}, "list the delivery targets and exit",
                  "List the delivery targets and exit.", flag (&Options::listDeliveries) },
            }
        };
    }

    // The options that print something and exit only set their flag here, like the others.
    // parseCommandLine looks at those flags after its loop and then skips the checks for inputs
    // and outputs.
    OptionGroup otherOptions()
    {
        return {
            "Other", "Other:", "", 28,
            {
                { 0, "json", nullptr, ValueKind::none, {}, "report as JSON on standard output",
                  "Report as a JSON array on standard output, one object per file (and the\n"
                  "album's last, with \\fB\\-\\-album\\fR).",
                  flag (&Options::json) },
                { 0, "json-lines", nullptr, ValueKind::none, {},
                  "report one JSON object per line, as each file\n"
                  "finishes (and one for the album)",
                  "Report one JSON object per line as each file finishes (and one for the\n"
                  "album), for a scheduler or a log collector to follow a long run.",
                  flag (&Options::jsonLines) },
                { 0, "report", "FILE", ValueKind::file, {},
                  "write a page with each file's loudness, gain\n"
                  "reduction and true peak over time, and the\n"
                  "figures, to FILE (one self-contained HTML file)",
                  "Write one self-contained HTML page for the whole run to \\fIFILE\\fR: for each\n"
                  "file its loudness, gain reduction and true peak over time as plots, and the\n"
                  "report's figures; failed and skipped files with their reason; with several\n"
                  "files an overview first. It is written when the run ends, through a\n"
                  "temporary file, and its path is printed.",
                  [] (Options& o, const std::string& v) { o.reportFile = v; return v.empty() ? std::string ("--report: empty file name") : std::string(); } },
                { 'q', "quiet", nullptr, ValueKind::none, {}, "no report and no progress bar",
                  "No report and no progress bar; errors are still printed.", flag (&Options::quiet) },
                { 'j', "jobs", "N", ValueKind::number, {}, "files rendered in parallel (default: one per core)",
                  "Render \\fIN\\fR files in parallel, 1 to 64 (default: one per core).\n"
                  "Files and reports do not depend on \\fIN\\fR.",
                  [] (Options& o, const std::string& v) -> std::string
                  {
                      // parseInt writes straight into o.threads. Text that is no number leaves the
                      // default there, while a number such as 65 stays stored next to the error,
                      // so the options must not be used once an error is returned.
                      if (! parseInt (v, o.threads) || o.threads < 1 || o.threads > 64)
                          return "-j: '" + v + "' is not a thread count from 1 to 64";
                      return {};
                  } },
                { 0, "list-presets", nullptr, ValueKind::none, {}, "list the factory presets and exit",
                  "List the factory presets (index, group, name and settings) and exit.", flag (&Options::listPresets) },
                { 'h', "help", nullptr, ValueKind::none, {}, "show this text and exit", "Show the options and exit.",
                  flag (&Options::showHelp) },
                { 0, "version", nullptr, ValueKind::none, {}, "show the version and exit", "Show the version and exit.",
                  flag (&Options::showVersion) },
            }
        };
    }

    /** An argument that names an option, split into the option and its value. */
    struct Named
    {
        // Points into the static table behind optionGroups, so it stays valid after the Named is
        // gone. It is null until an option has been found.
        const OptionSpec* spec = nullptr;
        std::string displayName; ///< as errors name it: "-o", "--ceiling"
        std::string value;
        // Tells "--output=", which gives an empty value, from "--output", whose value is the next
        // argument. An empty value alone could not show the difference.
        bool hasValue = false;
    };

    // A shortName of 0 asks for a search by long name. The test for 0 is needed because options
    // without a letter hold 0 too, and the first of them would otherwise match any long name.
    // Names must match in full: "--out" does not find "--output".
    const OptionSpec* findOption (const std::string& longName, char shortName)
    {
        for (const auto& group : optionGroups())
            for (const auto& spec : group.options)
                if ((shortName != 0 && spec.shortName == shortName) || (shortName == 0 && longName == spec.name))
                    return &spec;

        return nullptr;
    }

    /** "--name", "--name=value", "-x" or "-xvalue"; the error line when it is none of them. */
    std::variant<Named, std::string> nameOption (const std::string& arg)
    {
        Named named;

        if (arg.rfind ("--", 0) == 0)
        {
            auto name = arg.substr (2);
            // The first equals sign separates, so a value may contain others: "--output=a=b.wav"
            // names the file "a=b.wav".
            const auto eq = name.find ('=');

            if (eq != std::string::npos)
            {
                // The value has to be taken before name is cut at the equals sign two lines on.
                named.value = name.substr (eq + 1);
                named.hasValue = true;
                name = name.substr (0, eq);
            }

            named.spec = findOption (name, 0);
            named.displayName = arg.size() == 2 ? arg : "--" + name;
        }
        else
        {
            // Only the first letter after the dash is looked up, and the rest of the argument
            // becomes its value: "-j4" is j with "4". Flags therefore cannot be bundled: "-qh" is
            // q with the value "h", which the parser refuses. An equals sign is not skipped here,
            // so "-j=4" gives the value "=4", which is no number.
            named.spec = arg.size() >= 2 ? findOption ({}, arg[1]) : nullptr;

            if (named.spec == nullptr)
                return arg + ": unknown option (see --help)";

            named.displayName = arg.substr (0, 2);

            if (arg.size() > 2)
            {
                named.value = arg.substr (2);
                named.hasValue = true;
            }
        }

        if (named.spec == nullptr)
            return named.displayName + ": unknown option (see --help)";

        return named;
    }

    /** What the options ask for together: the outputs, the delivery's
        defaults, and the combinations that cannot work. */
    std::string checkTogether (Options& o, const std::map<std::string, int>& seen)
    {
        // The two are equal when both are empty or both are set, and exactly one of them is
        // wanted. The inner test picks the message.
        if (o.outputDir.empty() == o.outputFile.empty())
            return o.outputDir.empty() ? "no output: give -o DIR or --output FILE" : "-o and --output: give one of them, not both";

        if (! o.outputFile.empty() && o.inputs.size() > 1)
            return "--output: names one file, but " + std::to_string (o.inputs.size()) + " inputs were given (use -o DIR)";

        // This has to come before the delivery fills in targetLufs. Afterwards a typed target
        // could not be told from the delivery's, and the message would name an option the user did
        // not give.
        if (o.targetLufs && o.inputDb)
            return "--target-lufs and --input: the loudness target sets the input gain itself";

        if (! o.delivery.empty())
        {
            // The result is dereferenced without a test for the end. That holds because --delivery
            // stores only names it has found in this same table.
            const auto& d = *std::find_if (deliveries().begin(), deliveries().end(), [&o] (const Delivery& x) { return o.delivery == x.name; });

            if (o.inputDb && ! o.targetLufs)
                return "--delivery " + o.delivery + " and --input: the delivery's loudness target sets the input gain itself";

            // The delivery fills in just what was left open. With "--delivery podcast --ceiling
            // -2" the target becomes -16 LUFS and the codec mp3, while the ceiling stays at -2
            // dBTP, wherever the options stood on the line.
            if (! o.targetLufs)
                o.targetLufs = d.targetLufs;
            if (! o.ceilingDb)
                o.ceilingDb = d.ceilingDb;
            // codecs is a plain list with no unset state of its own, so whether --codecs was given
            // is read from the parser's count. The key is the option's long name in the table and
            // must be changed along with it.
            if (! seen.count ("codecs"))
                o.codecs = d.codecs;
            // A delivery can switch codec-safe on but not off: one typed with "broadcast" stays
            // on.
            o.codecSafe = o.codecSafe || d.codecSafe;
        }

        // Must follow the delivery's defaults, which may supply the codecs: "--delivery podcast
        // --codec-safe" passes. "--delivery broadcast --codec-safe" fails, as that delivery lists
        // no codec, unless --codecs names one.
        if (o.codecSafe && o.codecs.empty())
            return "--codec-safe: needs --codecs (the codecs to be safe for)";

        if (! o.outputFile.empty())
        {
            // The name may be relative, which JUCE's ordinary File constructor does not expect;
            // here just its extension is needed. Lowering it lets "SONG.WAV" count as WAV.
            const auto ext = lower (juce::File::createFileWithoutCheckingPath (o.outputFile).getFileExtension().toStdString());
            const std::optional<Container> byName = ext == ".wav"    ? std::optional<Container> (Container::wav)
                                                    : ext == ".flac" ? std::optional<Container> (Container::flac)
                                                                     : std::nullopt;

            // A name such as "song.out" is accepted when --format says what to write. Without it
            // there is nothing to choose the container by.
            if (! byName && ! o.container)
                return "--output: " + o.outputFile + ": the name must end in .wav or .flac (or give --format)";

            // An extension that contradicts --format is refused: "--output a.flac --format wav" is
            // an error, and neither of the two wins.
            if (byName && o.container && *byName != *o.container)
                return "--format and --output: the file name's extension says another format";

            // From here on the container is known for a single output file. With -o and no
            // --format it stays empty.
            if (byName)
                o.container = byName;
        }

        if (o.overwrite && o.skipExisting)
            return "--overwrite and --skip-existing: give one of them, not both";

        if (o.json && o.jsonLines)
            return "--json and --json-lines: give one of them, not both";

        // Comes after the container has been taken from the file name, so "--output a.flac --bits
        // 32" is caught as well as "--format flac --bits 32". An empty container does not equal
        // flac, so "-o DIR --bits 32" passes here.
        if (o.container == Container::flac && o.bits == 32)
            return "--bits 32 and FLAC: 32-bit output is float and WAV only";

        return {};
    }
} // namespace

// The table is built on the first call and kept for the rest of the program, so references and
// OptionSpec pointers into it stay valid. The functions that build the groups must not call
// optionGroups or findOption themselves: entering a static's initialisation again while it runs is
// undefined. The order of the groups is their order in the help, the manual page and the
// completion.
const std::vector<OptionGroup>& optionGroups()
{
    static const std::vector<OptionGroup> groups { outputOptions(), settingOptions(), codecOptions(), otherOptions() };
    return groups;
}

// args must not include the program's name, which would be taken for an input file. A non-empty
// error marks failure; the options then hold whatever was read up to that point.
ParseResult parseCommandLine (const std::vector<std::string>& args)
{
    ParseResult result;
    auto& o = result.options;
    // Counts the options that take a value, by long name, so "-o a --output-dir b" is one option
    // given twice. Flags are not counted and may be repeated.
    std::map<std::string, int> seen;
    bool onlyInputs = false;

    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        // A lone "-" and an empty argument count as inputs and not as options. Inputs and options
        // may be mixed in any order.
        if (onlyInputs || arg == "-" || arg.empty() || arg[0] != '-')
        {
            o.inputs.push_back (arg);
            continue;
        }

        // Lets a file whose name starts with a dash be given: "-- -take1.wav". A second "--" is
        // reached with onlyInputs set and is itself an input.
        if (arg == "--")
        {
            onlyInputs = true;
            continue;
        }

        auto parsed = nameOption (arg);

        if (auto* error = std::get_if<std::string> (&parsed))
        {
            result.error = *error;
            return result;
        }

        auto& named = std::get<Named> (parsed);
        const auto& spec = *named.spec;

        // A missing valueName is what makes an option a flag, not its kind. "--quiet=1" ends here
        // with an error and its value is not quietly dropped.
        if (spec.valueName == nullptr)
        {
            if (named.hasValue)
            {
                result.error = named.displayName + ": takes no value";
                return result;
            }
        }
        else
        {
            if (! named.hasValue)
            {
                if (i + 1 >= args.size())
                {
                    result.error = named.displayName + ": needs a value";
                    return result;
                }

                // The next argument is taken whatever it looks like, so that negative numbers
                // work: in "--target-lufs -14" the "-14" is a value and not an unknown option. It
                // also means that "-o --quiet" names a directory "--quiet". Advancing i keeps the
                // value from being read again as an argument.
                named.value = args[++i];
            }

            // Checked before apply, so a second value does not overwrite the first.
            if (++seen[spec.name] > 1)
            {
                result.error = named.displayName + ": given twice";
                return result;
            }
        }

        if (auto error = spec.apply (o, named.value); ! error.empty())
        {
            result.error = error;
            return result;
        }
    }

    // "ktr-render --help" has no inputs and no output, so these requests must return before those
    // are demanded. An error met during the loop still comes first: "--help --bogus" reports the
    // unknown option.
    if (o.showHelp || o.showVersion || o.listPresets || o.listDeliveries)
        return result;

    // checkTogether runs last because it judges the finished options, the number of inputs among
    // them. Its empty result leaves error empty, which is the sign of success.
    if (o.inputs.empty())
        result.error = "no input files (see --help)";
    else
        result.error = checkTogether (o, seen);

    return result;
}

} // namespace ktrrender
