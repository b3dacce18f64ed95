// The manual page and the bash completion describe the program that --help
// describes: the same options, no more and no fewer, and as values only what
// the program accepts.

#include "Processor.h"
#include "RenderTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

namespace
{
using namespace rendertest;
using Words = std::vector<std::string>;
using OptionSet = std::set<std::string>;

std::vector<std::string> lines (const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in (text);
    for (std::string line; std::getline (in, line);)
        result.push_back (line);
    return result;
}

/** The options that head an entry: "-o, --output-dir DIR  text" gives -o and --output-dir. */
OptionSet leadingOptions (std::string entry)
{
    static const std::regex option (R"(^(-[A-Za-z]|--[a-z0-9][a-z0-9-]*)(, | |=|$))");
    OptionSet found;
    std::smatch m;

    while (std::regex_search (entry, m, option))
    {
        found.insert (m[1]);
        if (m[2] != ", ")
            break;
        entry = m.suffix();
    }

    return found;
}

std::string joined (const OptionSet& options)
{
    std::string text;
    for (const auto& o : options)
        text += (text.empty() ? "" : ", ") + o;
    return text;
}

/** A folder of the running test's own, where the program's output is kept
    apart from that of tests running beside it. */
juce::File scratchDir()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return freshDir (testName (std::string (test->test_suite_name()) + "_" + test->name()));
}

/** --help: an entry starts with its options, indented by less than the
    column where the descriptions (and their continuation lines) start. */
OptionSet helpOptions (const juce::File& dir)
{
    const auto help = runRender (dir, { "--help" });
    OptionSet options;

    for (const auto& line : lines (help.out))
    {
        const auto indent = line.find_first_not_of (' ');
        if (indent != std::string::npos && indent > 0 && indent < 8 && line[indent] == '-')
            for (const auto& o : leadingOptions (line.substr (indent)))
                options.insert (o);
    }

    return options;
}

/** The manual page: the tags of the .TP entries in its OPTIONS section,
    without their font changes and with troff's \- read as a hyphen. */
OptionSet manualPageOptions()
{
    const auto page = lines (readText (juce::File (KTR_MANUAL_PAGE)));
    OptionSet options;
    bool inOptions = false;

    for (size_t i = 0; i < page.size(); ++i)
    {
        if (page[i].rfind (".SH", 0) == 0)
            inOptions = page[i] == ".SH OPTIONS";

        if (inOptions && page[i] == ".TP" && i + 1 < page.size())
        {
            auto tag = std::regex_replace (page[i + 1], std::regex (R"(\\f[BIRP])"), "");
            tag = std::regex_replace (tag, std::regex (R"(\\-)"), "-");
            for (const auto& o : leadingOptions (tag))
                options.insert (o);
        }
    }

    return options;
}

/** What the completion offers for the command line `words`, the last of
    which is being completed, as bash would ask it. `dequoted` is that word
    as readline passes it, without an opening quote. */
Words complete (const Words& words, const std::string& dequoted)
{
    std::string script = "source " + quoted (KTR_COMPLETION_SCRIPT) + "\nCOMP_WORDS=(" + quoted (KTR_RENDER_BINARY);
    for (const auto& w : words)
        script += " " + quoted (w);
    script += ")\nCOMP_CWORD=" + std::to_string (words.size()) + "\n_ktr_render " + quoted (KTR_RENDER_BINARY) + " "
              + quoted (dequoted) + " " + quoted (words.size() > 1 ? words[words.size() - 2] : KTR_RENDER_BINARY)
              + "\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";

    const auto run = "bash -c " + rendertest::quoted (script) + " 2>&1";
    std::string out;
    if (auto* pipe = ::popen (run.c_str(), "r"))
    {
        char buffer[4096];
        for (size_t n; (n = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0;)
            out.append (buffer, n);
        ::pclose (pipe);
    }

    Words replies;
    for (const auto& line : lines (out))
        if (! line.empty())
            replies.push_back (line);
    return replies;
}

//==============================================================================
struct DocumentCase
{
    const char* name;
    OptionSet (*options)();
};

void PrintTo (const DocumentCase& c, std::ostream* os) { *os << c.name; }

class DocumentedOptions : public ::testing::TestWithParam<DocumentCase>
{
};

TEST_P (DocumentedOptions, AreTheOptionsOfHelp)
{
    const auto help = helpOptions (scratchDir());
    // A reader that finds nothing must not pass as "both empty".
    ASSERT_TRUE (help.count ("--help") && help.count ("-o") && help.count ("--output-dir"))
        << "--help's options were not read: " << joined (help);

    const auto documented = GetParam().options();
    OptionSet missing, extra;
    std::set_difference (help.begin(), help.end(), documented.begin(), documented.end(), std::inserter (missing, missing.end()));
    std::set_difference (documented.begin(), documented.end(), help.begin(), help.end(), std::inserter (extra, extra.end()));

    EXPECT_TRUE (missing.empty()) << "the " << GetParam().name << " lacks what --help lists: " << joined (missing);
    EXPECT_TRUE (extra.empty()) << "the " << GetParam().name << " has what --help does not list: " << joined (extra);
}

INSTANTIATE_TEST_SUITE_P (Render, DocumentedOptions,
                          ::testing::Values (DocumentCase { "manual page", manualPageOptions },
                                             DocumentCase { "bash completion", [] {
                                                               const auto offered = complete ({ "-" }, "-");
                                                               return OptionSet (offered.begin(), offered.end());
                                                           } }),
                          [] (const auto& param) { return testName (param.param.name); });

//==============================================================================
/** The words that the program accepts for an option, as the shell passes them. */
Words presetNames()
{
    Words names;
    for (const auto& p : lm::presets())
        names.push_back (p.name);
    return names;
}

Words colourNames()
{
    Words names;
    for (const auto& c : lm::Processor().apvts.getParameter ("lm_color")->getAllValueStrings())
        names.push_back (c.toLowerCase().toStdString());
    return names;
}

std::string escapedForShell (std::string word)
{
    for (size_t at = 0; (at = word.find (' ', at)) != std::string::npos; at += 2)
        word.insert (at, "\\");
    return word;
}

struct ValueCase
{
    const char* name;
    Words words;          ///< the command line after the program, the last word being completed
    std::string dequoted; ///< that word as readline passes it
    Words (*expected)();  ///< the values offered, as the program takes them
    bool quotedWord;      ///< the word opened with a quote: offered as they are, else escaped
};

void PrintTo (const ValueCase& c, std::ostream* os) { *os << c.name; }

class CompletedValues : public ::testing::TestWithParam<ValueCase>
{
};

TEST_P (CompletedValues, AreWhatTheProgramAccepts)
{
    const auto& c = GetParam();
    const auto dir = scratchDir();
    auto offered = complete (c.words, c.dequoted);
    auto expected = c.expected();

    if (! c.quotedWord)
        for (auto& e : expected)
            e = escapedForShell (e);

    std::sort (offered.begin(), offered.end());
    std::sort (expected.begin(), expected.end());
    EXPECT_EQ (offered, expected);

    // Each value, as the shell hands it over, passes the program's own check.
    const auto option = c.words[0].substr (0, c.words[0].find ('='));
    for (const auto& value : c.expected())
    {
        const auto r = runRender (dir, { option, value, "--list-presets" });
        EXPECT_EQ (r.status, 0) << option << " " << value << ": " << r.err;
    }
}

Words presetsStartingWithTra()
{
    return { "Transparent master" };
}

Words presetsStartingWithBroadcast()
{
    return { "Broadcast -2 dBTP" };
}

INSTANTIATE_TEST_SUITE_P (
    Render, CompletedValues,
    ::testing::Values (
        ValueCase { "every preset", { "--preset", "" }, "", presetNames, false },
        ValueCase { "preset by its start in any case", { "--preset", "tra" }, "tra", presetsStartingWithTra, false },
        ValueCase { "preset after an escaped space", { "--preset", "Broadcast\\ " }, "Broadcast\\ ", presetsStartingWithBroadcast, false },
        ValueCase { "preset in an open quote", { "--preset", "\"Tra" }, "Tra", presetsStartingWithTra, true },
        ValueCase { "preset after equals", { "--preset", "=", "" }, "", presetNames, false },
        ValueCase { "colour", { "--colour", "" }, "", colourNames, false },
        ValueCase { "format", { "--format", "" }, "", [] { return Words { "wav", "flac" }; }, false },
        ValueCase { "bits", { "--bits", "" }, "", [] { return Words { "16", "24", "32" }; }, false }),
    [] (const auto& param) { return testName (param.param.name); });
} // namespace
