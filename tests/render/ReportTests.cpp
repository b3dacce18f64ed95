// --report: the run's page is well-formed, holds a section per file with the
// JSON report's figures, its plots say what the figures say, a browser opens
// it from disk, and its bad cases are reported without losing the renders.

#include "RenderTestSupport.h"
#include "LoudnessReport.h"
#include "ReportCurves.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{
using namespace rendertest;

juce::File scratchDir()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return freshDir (testName (std::string ("report_") + test->test_suite_name() + "_" + test->name()));
}

/** Two short pieces to render, one louder than the other. */
void writeInputs (const juce::File& dir)
{
    ASSERT_TRUE (writeAudio (dir.getChildFile ("a.wav"), music (2, 48000.0, 4.0, 0.3f, 1), 48000.0, 24));
    ASSERT_TRUE (writeAudio (dir.getChildFile ("b.wav"), music (2, 44100.0, 3.0, 0.6f, 2), 44100.0, 24));
}

std::unique_ptr<juce::XmlElement> parsed (const juce::File& page)
{
    juce::XmlDocument doc (page);
    auto root = doc.getDocumentElement();
    EXPECT_NE (root, nullptr) << doc.getLastParseError();
    return root;
}

std::vector<juce::XmlElement*> fileSections (juce::XmlElement& root)
{
    std::vector<juce::XmlElement*> sections;

    if (auto* body = root.getChildByName ("body"))
        for (auto* e : body->getChildWithTagNameIterator ("section"))
            if (e->getStringAttribute ("class").startsWith ("file"))
                sections.push_back (e);

    return sections;
}

/** The first element under `e` whose attribute has this value. */
juce::XmlElement* findWith (juce::XmlElement& e, const juce::String& attribute, const juce::String& value)
{
    if (e.getStringAttribute (attribute) == value)
        return &e;

    for (auto* child : e.getChildIterator())
        if (auto* found = findWith (*child, attribute, value))
            return found;

    return nullptr;
}

double number (const juce::String& text) { return text.getDoubleValue(); }

// However long the file, a curve stays within its points and keeps its
// extreme: a 3-hour file's loudness, a sample every 100 ms.
TEST (ReportCurve, StaysWithinItsPointsAndKeepsItsExtreme)
{
    for (const auto keep : { ktrrender::Curve::Keep::highest, ktrrender::Curve::Keep::lowest })
    {
        ktrrender::Curve c (keep, 0.1);
        const int samples = 3 * 3600 * 10;

        for (int i = 0; i < samples; ++i)
            c.add (i == 54321 ? (keep == ktrrender::Curve::Keep::highest ? 5.0 : -50.0) : -20.0 + std::sin (i * 0.01));

        c.finish();
        EXPECT_LE (c.points.size(), ktrrender::Curve::capacity);
        EXPECT_GT (c.points.size(), ktrrender::Curve::capacity / 2);
        EXPECT_NEAR ((double) c.points.size() * c.secondsPerPoint, samples * 0.1, c.secondsPerPoint);

        const auto [low, high] = std::minmax_element (c.points.begin(), c.points.end());
        EXPECT_EQ (keep == ktrrender::Curve::Keep::highest ? *high : *low, keep == ktrrender::Curve::Keep::highest ? 5.0f : -50.0f);
    }
}

// The input's plot sums its hops' energies instead of asking the meter for
// each window again; every hop must still read what the full meter reads.
class InputLoudnessOverTime : public ::testing::TestWithParam<double>
{
};

TEST_P (InputLoudnessOverTime, ReadsWhatTheFullMeterReadsAtEveryHop)
{
    const auto rate = GetParam();
    const auto audio = music (2, rate, 5.0, 0.5f, 3);
    using ktrrender::Measure, ktrrender::StreamingLoudness;
    StreamingLoudness full (2, rate, Measure::everything), plot (2, rate, Measure::loudnessOverTime);
    std::vector<StreamingLoudness::Hop> fromFull, fromPlot;
    full.onHop = [&] (const auto& h) { fromFull.push_back (h); };
    plot.onHop = [&] (const auto& h) { fromPlot.push_back (h); };

    // Uneven blocks, so that hops end inside them.
    for (int pos = 0, n = 1000; pos < audio.getNumSamples(); pos += n, n = n == 1000 ? 777 : 1000)
    {
        const float* channels[] { audio.getReadPointer (0, pos), audio.getReadPointer (1, pos) };
        full.add (channels, std::min (n, audio.getNumSamples() - pos));
        plot.add (channels, std::min (n, audio.getNumSamples() - pos));
    }
    full.figures();
    plot.figures();

    ASSERT_EQ (fromPlot.size(), fromFull.size());
    ASSERT_GE (fromFull.size(), 49u);

    for (size_t k = 0; k < fromFull.size(); ++k)
    {
        EXPECT_NEAR (fromPlot[k].momentaryLufs, fromFull[k].momentaryLufs, 0.01) << "hop " << k;
        EXPECT_NEAR (fromPlot[k].shortTermLufs, fromFull[k].shortTermLufs, 0.01) << "hop " << k;
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, InputLoudnessOverTime, ::testing::Values (44100.0, 48000.0, 96000.0),
                          [] (const auto& rateInfo) { return std::to_string ((int) rateInfo.param); });

TEST (Report, PageIsWellFormedWithASectionPerFileAndTheJsonFigures)
{
    const auto dir = scratchDir();
    writeInputs (dir);
    const auto r = runRender (dir, { "--json", "--target-lufs", "-16", "--report", "page.html", "-o", "out", "a.wav", "b.wav" });
    ASSERT_EQ (r.status, 0) << r.err;
    EXPECT_NE (r.err.find ("report: " + dir.getChildFile ("page.html").getFullPathName().toStdString()), std::string::npos) << r.err;

    const auto root = parsed (dir.getChildFile ("page.html"));
    ASSERT_NE (root, nullptr);
    const auto sections = fileSections (*root);
    ASSERT_EQ (sections.size(), 2u);

    const auto json = juce::JSON::parse (juce::String (r.out));
    ASSERT_EQ (json.size(), 2);

    for (int k = 0; k < 2; ++k)
    {
        SCOPED_TRACE (k);
        auto& section = *sections[(size_t) k];
        EXPECT_TRUE (section.getChildByName ("h2")->getAllSubText().endsWith (k == 0 ? "a.wav" : "b.wav"));

        for (const auto* group : { "inputLoudness", "outputLoudness" })
            for (const auto* key : { "integratedLufs", "loudnessRangeLu", "maxShortTermLufs", "maxMomentaryLufs", "truePeakDbtp", "samplePeakDbfs" })
            {
                auto* td = findWith (section, "data-key", juce::String (group) + "." + key);
                ASSERT_NE (td, nullptr) << group << "." << key;
                EXPECT_NEAR (number (td->getAllSubText()), (double) json[k][group][key], 0.006) << group << "." << key;
            }

        auto* gr = findWith (section, "data-key", "maxGainReductionDb");
        ASSERT_NE (gr, nullptr);
        EXPECT_NEAR (number (gr->getAllSubText()), (double) json[k]["maxGainReductionDb"], 0.006);
    }

    // Nothing in it is fetched: no script, no link, no source from elsewhere.
    const auto text = readText (dir.getChildFile ("page.html"));
    EXPECT_EQ (text.find ("<script"), std::string::npos);
    EXPECT_EQ (text.find ("<link"), std::string::npos);
    EXPECT_EQ (text.find ("src="), std::string::npos);
}

// The plotted lines and the curves' extremes are the report's own figures.
TEST (Report, PlotsSayWhatTheFiguresSay)
{
    const auto dir = scratchDir();
    writeInputs (dir);
    const auto r = runRender (dir, { "--json", "--input", "9", "--report", "page.html", "-o", "out", "a.wav", "b.wav" });
    ASSERT_EQ (r.status, 0) << r.err;
    const auto json = juce::JSON::parse (juce::String (r.out));
    const auto root = parsed (dir.getChildFile ("page.html"));
    ASSERT_NE (root, nullptr);
    const auto sections = fileSections (*root);
    ASSERT_EQ (sections.size(), 2u);

    for (int k = 0; k < 2; ++k)
    {
        SCOPED_TRACE (k);
        auto& section = *sections[(size_t) k];
        auto* loudness = findWith (section, "class", "plot loudness");
        auto* reduction = findWith (section, "class", "plot reduction");
        auto* peak = findWith (section, "class", "plot true-peak");
        ASSERT_TRUE (loudness != nullptr && reduction != nullptr && peak != nullptr);

        // Momentary and short-term, of the input and of the output.
        auto* loudnessSvg = loudness->getChildByName ("svg");
        ASSERT_NE (loudnessSvg, nullptr);
        int curves = 0;
        for (auto* e : loudnessSvg->getChildWithTagNameIterator ("path"))
            curves += e->getStringAttribute ("d").isNotEmpty() ? 1 : 0;
        EXPECT_EQ (curves, 4);
        for (const char* label : { "input, momentary", "input, short-term", "output, momentary", "output, short-term" })
            EXPECT_TRUE (loudnessSvg->getAllSubText().contains (label)) << label;

        const auto attribute = [] (juce::XmlElement* figure, const char* name)
        { return number (figure->getChildByName ("svg")->getStringAttribute (name)); };

        EXPECT_NEAR (attribute (loudness, "data-integrated-lufs"), (double) json[k]["outputLoudness"]["integratedLufs"], 0.006);
        EXPECT_NEAR (attribute (reduction, "data-deepest-db"), (double) json[k]["maxGainReductionDb"], 0.006);
        EXPECT_NEAR (attribute (reduction, "data-curve-lowest-db"), (double) json[k]["maxGainReductionDb"], 0.006);
        EXPECT_LT ((double) json[k]["maxGainReductionDb"], -1.0); // the input gain made it limit
        EXPECT_NEAR (attribute (peak, "data-curve-highest-dbtp"), (double) json[k]["outputLoudness"]["truePeakDbtp"], 0.006);
        EXPECT_NEAR (attribute (peak, "data-ceiling-dbtp"), (double) json[k]["settings"]["ceilingDbtp"], 0.006);
    }
}

struct BadCase
{
    const char* name;
    std::vector<std::string> args; ///< after the page's and the output's options
    int status;
    const char* error;         ///< in standard error
    const char* pageHolds;     ///< in the page, where one is written ("" where none can be)
    std::vector<const char*> rendered; ///< outputs that must exist afterwards
};

void PrintTo (const BadCase& c, std::ostream* os) { *os << c.name; }

class ReportBadCase : public testing::TestWithParam<BadCase> {};

TEST_P (ReportBadCase, IsReportedAndTheRendersStay)
{
    const auto& c = GetParam();
    const auto dir = scratchDir();
    writeInputs (dir);
    ASSERT_TRUE (dir.getChildFile ("broken.wav").replaceWithText ("not audio"));
    ASSERT_TRUE (dir.getChildFile ("a-file").replaceWithText ("in the way"));

    // The skipped case finds its output made by an earlier run.
    ASSERT_EQ (runRender (dir, { "-q", "-o", "earlier", "a.wav" }).status, 0);

    const auto r = runRender (dir, c.args);
    EXPECT_EQ (r.status, c.status) << r.err;
    EXPECT_NE (r.err.find (c.error), std::string::npos) << r.err;

    for (const auto* output : c.rendered)
        EXPECT_TRUE (dir.getChildFile (output).existsAsFile()) << output;

    if (*c.pageHolds == '\0')
        return;

    const auto page = dir.getChildFile ("page.html");
    ASSERT_TRUE (page.existsAsFile());
    ASSERT_NE (parsed (page), nullptr);
    EXPECT_NE (readText (page).find (c.pageHolds), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P (
    Render, ReportBadCase,
    testing::Values (
        BadCase { "page_where_no_folder_can_be", { "--report", "a-file/page.html", "-o", "out", "a.wav" }, 1, "cannot write the report", "",
                  { "out/a.wav" } },
        BadCase { "a_file_that_fails", { "--report", "page.html", "-o", "out", "a.wav", "broken.wav" }, 1,
                  "broken.wav: not an audio file", "failed: not an audio file that can be read", { "out/a.wav" } },
        BadCase { "nothing_rendered", { "--report", "page.html", "-o", "out", "broken.wav" }, 1, "not an audio file",
                  "class=\"file failed\"", {} },
        BadCase { "a_skipped_file", { "--skip-existing", "--report", "page.html", "-o", "earlier", "a.wav", "b.wav" }, 0, "report:",
                  "skipped: the output exists", { "earlier/a.wav", "earlier/b.wav" } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// A page the disk takes only in part (here a file size limit, as a full
// disk does it) is an error, and no part of it is left under its name.
TEST (Report, APageWrittenInPartIsAnErrorAndLeavesNoPage)
{
    const auto dir = scratchDir();
    writeInputs (dir);
    ASSERT_EQ (runRender (dir, { "-q", "-o", "earlier", "a.wav" }).status, 0);

    const auto r = runRender (dir, { "-q", "--skip-existing", "--report", "page.html", "-o", "earlier", "a.wav" },
                              "trap '' XFSZ; ulimit -f 1; ");
    EXPECT_EQ (r.status, 1) << r.err;
    EXPECT_NE (r.err.find ("cannot write the report"), std::string::npos) << r.err;
    EXPECT_FALSE (dir.getChildFile ("page.html").exists());
    EXPECT_EQ (dir.getNumberOfChildFiles (juce::File::findFiles), 2) << "a.wav and b.wav, no temporary file left";
}

// A browser opens the page from disk, with the network closed, draws it and
// logs no error; the screenshot stays in the test's folder to be looked at.
TEST (Report, ChromiumDrawsItFromDisk)
{
    ASSERT_EQ (std::system ("command -v chromium > /dev/null 2>&1"), 0) << "Debian's chromium is missing: run scripts/setup.sh";

    const auto dir = scratchDir();
    writeInputs (dir);
    ASSERT_EQ (runRender (dir, { "-q", "--report", "page.html", "-o", "out", "a.wav", "b.wav" }).status, 0);

    const auto shot = dir.getChildFile ("page.png");
    std::string command = "cd " + quoted (dir.getFullPathName().toStdString())
                          + " && chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                            " --disable-component-update --disable-sync --host-resolver-rules='MAP * ~NOTFOUND'"
                            " --disable-dev-shm-usage --enable-logging=stderr --v=0 --user-data-dir=profile --window-size=900,2400";

    if (::geteuid() == 0)
        command += " --no-sandbox"; // chromium will not start as root otherwise

    command += " --screenshot=" + quoted (shot.getFullPathName().toStdString()) + " "
               + quoted ("file://" + dir.getChildFile ("page.html").getFullPathName().toStdString()) + " > chromium.log 2>&1";

    EXPECT_EQ (std::system (command.c_str()), 0) << readText (dir.getChildFile ("chromium.log"));
    EXPECT_GT (shot.getSize(), 10000) << "no screenshot";

    const auto log = readText (dir.getChildFile ("chromium.log"));
    EXPECT_EQ (log.find ("CONSOLE"), std::string::npos) << log;
}
} // namespace
