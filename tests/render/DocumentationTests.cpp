// The manual page and the bash completion, made at build time from the
// option table: the page is sound roff, and the completion offers as values
// only what the program accepts, quoted as the shell needs them.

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

std::vector<std::string> lines (const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in (text);
    for (std::string line; std::getline (in, line);)
        result.push_back (line);
    return result;
}

/** A folder of the running test's own, where the program's output is kept
    apart from that of tests running beside it. */
juce::File scratchDir()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return freshDir (testName (std::string (test->test_suite_name()) + "_" + test->name()));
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
// The manual page is made at build time from the option table: groff reads
// it without a warning (a roff mistake in a generated entry shows here).
TEST (RenderManual, GroffReadsItWithoutAWarning)
{
    const auto page = juce::File (KTR_MANUAL_PAGE);
    ASSERT_TRUE (page.existsAsFile());
    ASSERT_TRUE (readText (page).find (".SS Settings") != std::string::npos) << "the options were not filled in";

    const auto command = "groff -man -ww -z " + quoted (page.getFullPathName().toStdString()) + " 2>&1";
    std::string out;
    if (auto* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        for (size_t n; (n = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0;)
            out.append (buffer, n);
        EXPECT_EQ (::pclose (pipe), 0);
    }

    EXPECT_EQ (out, "");
}

// Every option that --help lists is offered for completion: both come from
// one table, and the completion must not lose any on its way through bash.
TEST (RenderCompletion, OffersEveryOptionOfHelp)
{
    const auto offered = complete ({ "-" }, "-");
    const auto help = runRender (scratchDir(), { "--help" }).out;
    ASSERT_GT (offered.size(), 20u);

    for (const auto& option : offered)
        EXPECT_NE (help.find (option), std::string::npos) << option;

    EXPECT_NE (std::find (offered.begin(), offered.end(), "--lookahead"), offered.end());
    EXPECT_NE (std::find (offered.begin(), offered.end(), "-j"), offered.end());
}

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
