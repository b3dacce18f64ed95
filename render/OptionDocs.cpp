// The texts made from the option table: --help, the manual page's OPTIONS
// and the bash completion's cases.

#include "OptionTable.h"

#include <algorithm>
#include <sstream>

namespace ktrrender
{

namespace
{
    // Null and empty text both give an empty list, so an option without a noteAfter needs no test
    // of its own by the caller. An empty line inside the text is kept as an empty entry, but a
    // newline at the very end adds none: "a\n\nb\n" gives "a", "" and "b".
    std::vector<std::string> linesOf (const char* text)
    {
        std::vector<std::string> lines;
        std::istringstream in (text == nullptr ? "" : text);

        for (std::string line; std::getline (in, line);)
            lines.push_back (line);

        return lines;
    }

    // Works by getline as linesOf does: "wav|flac" gives two parts, empty text gives none, and
    // text without the separator comes back whole as one part.
    std::vector<std::string> split (const std::string& text, char by)
    {
        std::vector<std::string> parts;
        std::istringstream in (text);

        for (std::string part; std::getline (in, part, by);)
            parts.push_back (part);

        return parts;
    }

    /** "-o, --output-dir DIR" as --help heads the entry. */
    std::string helpEntry (const OptionSpec& spec)
    {
        // Both prefixes are six characters wide, so the long names line up whether or not an
        // option has a letter.
        std::string entry = spec.shortName != 0 ? std::string ("  -") + spec.shortName + ", " : "      ";
        entry += std::string ("--") + spec.name;

        if (spec.valueName != nullptr)
            entry += std::string (" ") + spec.valueName;

        return entry;
    }

    /** troff's minus, for names and values set in the manual page. */
    std::string roffMinus (const std::string& text)
    {
        std::string out;

        for (char c : text)
            out += c == '-' ? std::string ("\\-") : std::string (1, c);

        return out;
    }

    /** The .TP tag: the options in bold, a value's alternatives in bold where
        they are the words themselves, in italics where they name a value. */
    std::string manualTag (const OptionSpec& spec)
    {
        std::string tag;

        if (spec.shortName != 0)
            tag += std::string ("\\fB\\-") + spec.shortName + "\\fR, ";

        tag += "\\fB" + roffMinus (std::string ("--") + spec.name) + "\\fR";

        if (spec.valueName != nullptr)
        {
            const auto parts = split (spec.valueName, '|');
            tag += " ";

            // An alternative counts as literal when it is among the option's words: both halves of
            // "wav|flac" are set in bold, while "NAME|INDEX", whose option has no words, is set in
            // italics.
            for (size_t k = 0; k < parts.size(); ++k)
            {
                const bool literal = std::find (spec.words.begin(), spec.words.end(), parts[k]) != spec.words.end();
                tag += (k == 0 ? "" : "|") + std::string (literal ? "\\fB" : "\\fI") + roffMinus (parts[k]) + "\\fR";
            }
        }

        return tag;
    }

    // The result goes between single quotes into compgen -W, which splits it at spaces. A word
    // that itself held a space or a single quote would break the generated script's list.
    std::string words (const std::vector<std::string>& list)
    {
        std::string text;

        for (const auto& w : list)
            text += (text.empty() ? "" : " ") + w;

        return text;
    }

    /** "-o | --output-dir" as a case pattern. */
    std::string casePattern (const OptionSpec& spec)
    {
        return (spec.shortName != 0 ? std::string ("-") + spec.shortName + " | " : std::string()) + "--" + spec.name;
    }
} // namespace

std::string usageText()
{
    std::string text = R"(Usage: ktr-render [options] INPUT... (-o DIR | --output FILE)

Renders audio files through the KTR Limiter, exactly as the plug-in processes
them in a host: the plug-in's latency is removed and every output is as long
as its input. Reads WAV, AIFF, FLAC and Ogg Vorbis (mono or stereo); writes
WAV (16, 24 or 32-bit float) or FLAC (16 or 24-bit) at the input's rate.
)";

    // Each group puts a newline before its heading, which makes the blank line between the
    // sections. The text above ends in one newline for the same reason.
    for (const auto& group : optionGroups())
    {
        text += std::string ("\n") + group.helpTitle + "\n";
        const auto column = (size_t) group.helpColumn;

        for (const auto& spec : group.options)
        {
            // The first line of the description beside the entry where it
            // fits, else under it; the rest under each other.
            const auto entry = helpEntry (spec);
            const auto help = linesOf (spec.help);
            const std::string indent (column, ' ');

            // An option may have no help text, as "colour" does, and then help[0] must not be
            // read. The + 1 keeps at least one space between entry and description: "
            // --format wav|flac" is 23 characters and just fits before column 24, while "
            // --release-mode manual|auto" is 32 and sends its description to the next line, under
            // column 28.
            if (help.empty())
                text += entry + "\n";
            else if (entry.size() + 1 <= column)
                text += entry + std::string (column - entry.size(), ' ') + help[0] + "\n";
            else
                text += entry + "\n" + indent + help[0] + "\n";

            for (size_t k = 1; k < help.size(); ++k)
                text += indent + help[k] + "\n";

            // The note's lines get no indent here; they carry their own spaces in the table.
            for (const auto& line : linesOf (spec.noteAfter))
                text += line + "\n";
        }
    }

    text += R"(
Exit status: 0 when every file was rendered or skipped (and reached its
loudness target), 1 when any file failed, 2 for a bad command line, 3 when every file
was rendered but one or more could not reach the loudness target, or with
--codec-safe could not be made safe down to -6 dBTP.
)";
    return text;
}

std::string manualOptions()
{
    std::string page;

    for (const auto& group : optionGroups())
    {
        page += std::string (".SS ") + group.title + "\n";

        // manualIntro is dereferenced, so a group without an intro needs "" and not nullptr. The
        // test also keeps an empty line, which roff would set as vertical space, out of the page.
        if (*group.manualIntro != '\0')
            page += std::string (group.manualIntro) + "\n";

        // The .TP macro takes the next line as its tag and the text after it as the indented
        // paragraph, so the tag has to stay on one line.
        for (const auto& spec : group.options)
            page += ".TP\n" + manualTag (spec) + "\n" + spec.manual + "\n";
    }

    return page;
}

std::string completionOptionWords()
{
    std::string list;

    for (const auto& group : optionGroups())
        for (const auto& spec : group.options)
            list += (list.empty() ? "" : " ") + (spec.shortName != 0 ? std::string ("-") + spec.shortName + " " : std::string())
                    + "--" + spec.name;

    return list;
}

// Writes one case arm for each option with a value, except that the number options share a single
// arm at the end. Flags get none. The arms read $cur and $program, which the script around them
// has to set. A new ValueKind needs a case here, or its options silently get no arm.
std::string completionValueCases()
{
    std::string cases, numbers;

    for (const auto& group : optionGroups())
        for (const auto& spec : group.options)
        {
            const auto pattern = casePattern (spec);

            switch (spec.kind)
            {
                case ValueKind::none:
                    break;

                case ValueKind::number:
                    numbers += (numbers.empty() ? "" : " | ") + pattern;
                    break;

                case ValueKind::word:
                    cases += "        " + pattern + ")\n"
                             "            mapfile -t COMPREPLY < <(compgen -W '" + words (spec.words) + "' -- \"$cur\")\n"
                             "            return\n            ;;\n";
                    break;

                case ValueKind::wordList:
                    // With "aac,mp" typed, ${cur##*,} is "mp" and done becomes "aac,". compgen
                    // matches "mp" against the words and -P puts the finished part back in front,
                    // giving "aac,mp3". Without a comma done is empty and the list's first item is
                    // completed.
                    cases += "        " + pattern + ")\n"
                             "            # a comma-separated list: complete its last item\n"
                             "            local done=${cur%\"${cur##*,}\"}\n"
                             "            mapfile -t COMPREPLY < <(compgen -P \"$done\" -W '" + words (spec.words) + "' -- \"${cur##*,}\")\n"
                             "            return\n            ;;\n";
                    break;

                case ValueKind::directory:
                case ValueKind::file:
                    // With the filenames option bash treats the matches as paths, adding a slash
                    // to directories and quoting special characters. An error from compopt is
                    // dropped, and the matches are still made.
                    cases += "        " + pattern + ")\n"
                             "            compopt -o filenames 2> /dev/null\n"
                             "            mapfile -t COMPREPLY < <(compgen " + (spec.kind == ValueKind::directory ? "-d" : "-f") + " -- \"$cur\")\n"
                             "            return\n            ;;\n";
                    break;

                case ValueKind::preset:
                    cases += "        " + pattern + ")\n"
                             "            _ktr_render_complete_preset \"$program\"\n"
                             "            return\n            ;;\n";
                    break;
            }
        }

    // Without this test a table with no number options would produce an arm with an empty pattern,
    // which bash rejects as a syntax error. The arm itself returns at once, so nothing after the
    // case runs for a number.
    if (! numbers.empty())
        cases += "        " + numbers + ")\n            # a number\n            return\n            ;;\n";

    return cases;
}

} // namespace ktrrender
