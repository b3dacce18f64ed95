/*
 * Builds the whole report as one HTML string, with its styles and SVG plots inline, so that the
 * page stands by itself. htmlReport() puts the page together: a table over the files where there
 * is more than one or an album, then a section for each entry. Both take an entry's state from
 * statusOf(), so table and section agree, and both number entries by their place in the vector,
 * which is what makes the table's links land. A section's plots are Plot objects: a function picks
 * the range, fills in curves, levels and attributes, and calls svg() last. Numbers shown as
 * results go through figure(), names and messages from outside through escaped().
 */
#include "HtmlReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace ktrrender
{

namespace
{
    // The plug-in's palette (src/ui/KtrUi.h): the faceplate, its engraving,
    // the amber of its values and traces, the red of its meters.
    constexpr const char* plate = "#2d3236";
    constexpr const char* plateDark = "#1e2225";
    // Serves both as the plots' ground and as the edging of the text on them; the edging only
    // disappears into the ground while both use this one colour.
    constexpr const char* well = "#15181a";
    constexpr const char* engrave = "#d9cfb8";
    constexpr const char* engraveDim = "#8f887a";
    constexpr const char* amber = "#ffb547";
    constexpr const char* red = "#c8452f";
    constexpr const char* green = "#9fd08a";
    constexpr const char* cream = "#f2eddf";

    // One pass over the bytes, so the ampersands it puts in are not escaped a second time, and
    // multi-byte UTF-8 goes through unchanged because none of its bytes equals one of these ASCII
    // characters. Double quotes are replaced too, but single quotes are not, so in an attribute
    // the result belongs between double quotes. The std::string in the last branch gives the whole
    // chain that type.
    std::string escaped (const std::string& text)
    {
        std::string out;

        for (char c : text)
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string (1, c);

        return out;
    }

    /** Two decimals, as the JSON report rounds; a dash where there is no value. */
    std::string figure (double value)
    {
        // NaN and both infinities end here, so callers can pass a figure on without testing it
        // first, in table cells and in attributes alike.
        if (! std::isfinite (value))
            return "&#8211;";

        char text[32];
        // Rounding before printing sends halves away from zero: 0.125 becomes 12.5, then 13, and
        // prints as 0.13, where the format alone may give 0.12.
        std::snprintf (text, sizeof (text), "%.2f", std::round (value * 100.0) / 100.0);
        return text;
    }

    // Rounds to whole seconds before splitting, so 59.6 becomes 60 and prints as 1:00, not 0:60.
    // Hours are not split off: 3600 gives 60:00.
    std::string minutesAndSeconds (double seconds)
    {
        const auto whole = (int) std::lround (seconds);
        char text[16];
        std::snprintf (text, sizeof (text), "%d:%02d", whole / 60, whole % 60);
        return text;
    }

    /** A curve to draw, and where it sits in time. */
    struct Series
    {
        // Borrowed, not owned: the curve has to stay alive until svg() has returned.
        const Curve* curve;
        const char* colour;
        // Written into the SVG without escaping, as the colour is, so it has to be text that needs
        // none.
        const char* label;
        bool filled = false; ///< the area between the curve and 0 (a reduction), its deepest point marked
        bool faint = false;  ///< drawn half-transparent, behind the others' reading
    };

    /** A level to mark across the plot. */
    struct Level
    {
        // In the plot's unit. A value outside the plot's range is drawn at the nearer edge, since
        // y() clamps it.
        double value;
        const char* colour;
        std::string label;
    };

    /** One plot as inline SVG: time in m:ss along the bottom, the quantity in
        its unit up the side, the curves as lines, the levels dashed. The
        plotted levels are also in `data-` attributes, so that what the plot
        says can be checked against the figures. */
    class Plot
    {
    public:
        // The top has to lie above the bottom, because y() divides by their difference. The length
        // is raised to at least 0.1 s so that x() does not divide by zero for an empty curve.
        Plot (std::string titleIn, std::string unitIn, double bottomIn, double topIn, double secondsIn, std::string kindIn)
            : title (std::move (titleIn)), unit (std::move (unitIn)), bottom (bottomIn), top (topIn),
              seconds (std::max (secondsIn, 0.1)), kind (std::move (kindIn))
        {
        }

        // Drawn in this order, so a later curve covers an earlier one; the legend lists them in
        // the same order.
        std::vector<Series> series;
        std::vector<Level> levels;
        // Goes into the svg tag as it is, directly after a closing quote, so each attribute has to
        // bring its own leading space, as attribute() does.
        std::string data; // attributes for the plot's root, as text

        // SVG paints later elements over earlier ones, so the order here is the stacking: ground,
        // grid, level lines, curves, level labels, legend. Nothing in the object changes, so
        // series, levels and data have to be complete before the call.
        std::string svg() const
        {
            std::ostringstream s;
            s << "<figure class=\"plot " << kind << "\"><figcaption>" << escaped (title) << "</figcaption>"
              << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << width << " " << height << "\" width=\"" << width
              << "\" height=\"" << height << "\" role=\"img\"" << data << ">"
              << "<rect x=\"" << left << "\" y=\"" << margin << "\" width=\"" << plotWidth() << "\" height=\"" << plotHeight()
              << "\" fill=\"" << well << "\"/>";
            axes (s);

            for (const auto& l : levels)
                s << "<line x1=\"" << left << "\" x2=\"" << left + plotWidth() << "\" y1=\"" << y (l.value) << "\" y2=\""
                  << y (l.value) << "\" stroke=\"" << l.colour << "\" stroke-dasharray=\"6 4\" stroke-width=\"1\"/>";

            for (const auto& c : series)
                s << path (c);

            // The levels' labels over the curves, each edged in the plot's
            // ground so that it reads where a curve crosses it; the first at
            // the right, a second at the left, so that two levels close
            // together stay readable.
            for (size_t k = 0; k < levels.size(); ++k)
            {
                const auto& l = levels[k];
                const bool atRight = k % 2 == 0;
                s << "<text x=\"" << (atRight ? left + plotWidth() - 4 : left + 4) << "\" y=\"" << y (l.value) + (atRight ? -4 : 12)
                  << "\" fill=\"" << l.colour << "\" stroke=\"" << well << "\" stroke-width=\"3\" paint-order=\"stroke\" text-anchor=\""
                  << (atRight ? "end" : "start") << "\">" << escaped (l.label) << "</text>";
            }

            legend (s);
            s << "</svg></figure>\n";
            return s.str();
        }

    private:
        // In SVG units, with the viewBox the same size as the picture. The space at the left holds
        // the value labels and the space at the bottom the times, which leaves 760 - 52 - 22 = 686
        // by 190 - 10 - 26 = 154 for the curves.
        static constexpr int width = 760, height = 190, left = 52, margin = 10, right = 22, bottomSpace = 26;

        double plotWidth() const { return width - left - right; }
        double plotHeight() const { return height - margin - bottomSpace; }
        // Times outside the plot are held at its edges. With 60 s plotted, 30 s lands at 52 + 686
        // * 0.5 = 395.
        double x (double t) const { return left + plotWidth() * std::clamp (t / seconds, 0.0, 1.0); }

        double y (double value) const
        {
            // Values that are not finite are drawn on the bottom edge, so silence or a missing
            // level still gives a valid coordinate. SVG counts y downwards, hence top - v below:
            // from -42 to 0, a value of -14 lands at 10 + 154 * 14 / 42, about 61.3.
            const auto v = std::isfinite (value) ? std::clamp (value, bottom, top) : bottom;
            return margin + plotHeight() * (top - v) / (top - bottom);
        }

        void axes (std::ostringstream& s) const
        {
            const double steps[] { 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600 };
            double every = steps[0];
            // Goes from fine to coarse and takes the first step that leaves at most ten intervals:
            // for 240 s, 15 s would give 16, so 30 s with its 8 is taken.
            for (double step : steps)
                if (seconds / step <= 10.0)
                {
                    every = step;
                    break;
                }

            // The small allowance keeps the last line when the length falls a hair short of a
            // whole step.
            for (double t = 0.0; t <= seconds + 1e-9; t += every)
                s << "<line x1=\"" << x (t) << "\" x2=\"" << x (t) << "\" y1=\"" << margin << "\" y2=\"" << margin + plotHeight()
                  << "\" stroke=\"" << plate << "\"/><text x=\"" << x (t) << "\" y=\"" << height - 8 << "\" fill=\""
                  << engraveDim << "\" text-anchor=\"middle\">" << minutesAndSeconds (t) << "</text>";

            const auto range = top - bottom;
            // Wider ranges get coarser steps, to keep the labels apart: the loudness plot's 42 LU
            // gives a line every 10, a reduction plot from -7 to 0.5 one every 2.
            const double yStep = range > 30.0 ? 10.0 : range > 12.0 ? 6.0 : range > 6.0 ? 2.0 : 1.0;

            // Starts at the first multiple of the step at or above the bottom, so the lines fall
            // on round values and on 0 where 0 is in range. From -7 in steps of 2 they are -6, -4,
            // -2 and 0.
            for (double v = std::ceil (bottom / yStep) * yStep; v <= top + 1e-9; v += yStep)
                s << "<line x1=\"" << left << "\" x2=\"" << left + plotWidth() << "\" y1=\"" << y (v) << "\" y2=\"" << y (v)
                  << "\" stroke=\"" << plate << "\"/><text x=\"" << left - 6 << "\" y=\"" << y (v) + 4 << "\" fill=\""
                  << engraveDim << "\" text-anchor=\"end\">" << v << "</text>";

            s << "<text x=\"14\" y=\"" << margin + plotHeight() / 2 << "\" fill=\"" << engraveDim
              << "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " << margin + plotHeight() / 2 << ")\">" << escaped (unit)
              << "</text>";
        }

        // Point k stands at k times the curve's secondsPerPoint, so the first one is at time 0.
        std::string path (const Series& c) const
        {
            const auto& points = c.curve->points;
            std::ostringstream d;

            for (size_t k = 0; k < points.size(); ++k)
                d << (k == 0 ? "M" : "L") << x ((double) k * c.curve->secondsPerPoint) << " " << y (points[k]) << " ";

            // Has to come before the filled case: with no points, size() - 1 would wrap around and
            // min_element would give the end iterator, which must not be read.
            if (points.empty())
                return {};

            if (c.filled)
            {
                // Of several equally deep points the first is marked.
                const auto deepest = (size_t) (std::min_element (points.begin(), points.end()) - points.begin());
                const auto at = [&] (size_t k) { return std::to_string (x ((double) k * c.curve->secondsPerPoint)); };
                // After the last point the outline goes to the 0 line, back along it to below or
                // above the first point, and closes there. This needs 0 inside the plot's range;
                // otherwise y() would put the base line on an edge.
                return "<path d=\"" + d.str() + "L" + at (points.size() - 1) + " " + std::to_string (y (0.0)) + " L" + at (0) + " "
                       + std::to_string (y (0.0)) + " Z\" fill=\"" + c.colour + "\" fill-opacity=\"0.35\" stroke=\"" + c.colour
                       + "\" stroke-width=\"1.2\"/><circle class=\"deepest\" cx=\"" + at (deepest) + "\" cy=\""
                       + std::to_string (y (points[deepest])) + "\" r=\"4\" fill=\"none\" stroke=\"" + red + "\" stroke-width=\"2\"/>";
            }

            return "<path d=\"" + d.str() + "\" fill=\"none\" stroke=\"" + c.colour + "\" stroke-width=\"1.2\""
                   + (c.faint ? " stroke-opacity=\"0.5\"" : "") + "/>";
        }

        void legend (std::ostringstream& s) const
        {
            double at = left + 8;

            for (const auto& c : series)
            {
                s << "<rect x=\"" << at << "\" y=\"" << margin + 6 << "\" width=\"10\" height=\"3\" fill=\"" << c.colour << "\""
                  << (c.faint ? " fill-opacity=\"0.5\"" : "") << "/>"
                  << "<text x=\"" << at + 14 << "\" y=\"" << margin + 11 << "\" fill=\"" << engrave << "\" stroke=\"" << well
                  << "\" stroke-width=\"3\" paint-order=\"stroke\">" << c.label << "</text>";
                // The text is not measured but taken as 7 units a character, plus 14 for the
                // swatch and 18 as a gap. "input, momentary" has 16 characters, so the next entry
                // starts 14 + 112 + 18 = 144 units further on.
                at += 14 + 7.0 * (double) std::string (c.label).size() + 18;
            }
        }

        std::string title, unit;
        double bottom, top, seconds;
        std::string kind;
    };

    // The leading space lets results be joined to each other and to the tag without a separator.
    // The name is written unescaped.
    std::string attribute (const char* name, double value) { return std::string (" data-") + name + "=\"" + figure (value) + "\""; }

    /** The highest or lowest point a curve plots. */
    double extreme (const Curve& c)
    {
        // max_element and min_element return the end iterator for an empty range, so this case
        // must not reach them.
        if (c.points.empty())
            return LoudnessFigures::none;

        // The curve itself says which extreme its points keep, so the same call serves loudness,
        // reduction and true peak.
        return c.keep == Curve::Keep::highest ? *std::max_element (c.points.begin(), c.points.end())
                                              : *std::min_element (c.points.begin(), c.points.end());
    }

    // Reads r.curves without a test, as the two plots below do; fileSection() checks the pointer
    // before calling them.
    std::string loudnessPlot (const FileResult& r, const Options& o)
    {
        const auto& c = *r.curves;
        auto top = std::max ({ r.out.maxMomentaryLufs, extreme (c.inMomentary), r.out.maxShortTermLufs, -10.0 });
        // Rounds up to a multiple of 6 and adds 6 more: a loudest value of -7.3 gives -6 + 6 = 0,
        // so the plot runs from -42 to 0. The -10 above keeps quiet files on that same range, and
        // a maximum that is not finite counts as 0, for a top of 6.
        top = std::ceil ((std::isfinite (top) ? top : 0.0) / 6.0) * 6.0 + 6.0; // room above for the legend
        Plot plot ("Loudness over time", "LUFS", top - 42.0, top, c.seconds, "loudness");
        // The input curves come first so that the output is drawn over them.
        plot.series = { { &c.inMomentary, engraveDim, "input, momentary", false, true },
                        { &c.inShortTerm, engraveDim, "input, short-term" },
                        { &c.outMomentary, amber, "output, momentary", false, true },
                        { &c.outShortTerm, cream, "output, short-term" } };
        // Pushed before the target, which puts its label at the right and the target's at the
        // left.
        plot.levels.push_back ({ r.out.integratedLufs, green, "integrated " + figure (r.out.integratedLufs) + " LUFS" });

        if (o.targetLufs)
            plot.levels.push_back ({ *o.targetLufs, red, "target " + figure (*o.targetLufs) + " LUFS" });

        plot.data = attribute ("integrated-lufs", r.out.integratedLufs);
        return plot.svg();
    }

    /** The reduction, with its deepest moment marked. */
    std::string reductionPlot (const FileResult& r)
    {
        const auto& c = *r.curves;
        // Treats the reduction as at least 1 dB deep, so that a file that was hardly limited still
        // gets a readable scale.
        const auto deepest = std::min (-1.0, (double) r.maxGrDb);
        // The bottom is the next multiple of 3 at or below the deepest value, less 1 dB: -4.2
        // gives -6 - 1 = -7, and the least range starts at -4. The top of 0.5 keeps the 0 line,
        // from which the area is filled, inside the plot.
        Plot plot ("Gain reduction over time", "dB", std::floor (deepest / 3.0) * 3.0 - 1.0, 0.5, c.seconds, "reduction");
        plot.series = { { &c.reduction, amber, "reduction", true } };
        plot.levels.push_back ({ (double) r.maxGrDb, red, "deepest " + figure (r.maxGrDb) + " dB" });
        // The first value is the one the render reported, the second comes from the plotted
        // points, so the two can be compared. In the same way the dashed line stands at the
        // reported value and the circle at the curve's own lowest point.
        plot.data = attribute ("deepest-db", r.maxGrDb) + attribute ("curve-lowest-db", extreme (c.reduction));
        return plot.svg();
    }

    std::string truePeakPlot (const FileResult& r)
    {
        const auto& c = *r.curves;
        // Room above the ceiling and the highest peak for the legend.
        const auto highest = std::isfinite (r.out.truePeakDbtp) ? r.out.truePeakDbtp : (double) r.ceilingDb;
        // With a ceiling of -1 and a peak just under it, the top is 0.5 + 3 = 3.5; a peak of +2
        // raises it to 3.5 + 3 = 6.5. A peak that is not finite was replaced by the ceiling above,
        // so it cannot spoil the range.
        const auto top = std::max ({ 0.5, (double) r.ceilingDb + 1.5, highest + 1.5 }) + 3.0;
        Plot plot ("True peak over time (per 100 ms)", "dBTP", r.ceilingDb - 24.0, top, c.seconds, "true-peak");
        plot.series = { { &c.truePeak, amber, "true peak" } };
        plot.levels.push_back ({ (double) r.ceilingDb, red, "ceiling " + figure (r.ceilingDb) + " dBTP" });
        plot.data = attribute ("ceiling-dbtp", r.ceilingDb) + attribute ("true-peak-dbtp", r.out.truePeakDbtp)
                    + attribute ("curve-highest-dbtp", extreme (c.truePeak));
        return plot.svg();
    }

    // The data-key attribute names the figure for whoever reads the page by program. The key is
    // not escaped, so it has to be a plain name.
    std::string cell (const char* key, double value) { return std::string ("<td data-key=\"") + key + "\">" + figure (value) + "</td>"; }

    std::string figuresTable (const FileResult& r)
    {
        struct Row
        {
            const char* name;
            const char* key;
            // A pointer to member, so that one row reads the same figure from both r.in and r.out.
            double LoudnessFigures::*member;
        };

        const Row rows[] { { "Integrated (LUFS)", "integratedLufs", &LoudnessFigures::integratedLufs },
                           { "Loudness range (LU)", "loudnessRangeLu", &LoudnessFigures::rangeLu },
                           { "Max short-term (LUFS)", "maxShortTermLufs", &LoudnessFigures::maxShortTermLufs },
                           { "Max momentary (LUFS)", "maxMomentaryLufs", &LoudnessFigures::maxMomentaryLufs },
                           { "True peak (dBTP)", "truePeakDbtp", &LoudnessFigures::truePeakDbtp },
                           { "Sample peak (dBFS)", "samplePeakDbfs", &LoudnessFigures::samplePeakDbfs } };

        std::ostringstream s;
        s << "<table class=\"figures\"><tr><th></th><th>input</th><th>output</th></tr>";

        // The joined key is a temporary that lives until the end of this statement; cell() has
        // copied it into its own string by then.
        for (const auto& row : rows)
            s << "<tr><th>" << row.name << "</th>" << cell ((std::string ("inputLoudness.") + row.key).c_str(), r.in.*row.member)
              << cell ((std::string ("outputLoudness.") + row.key).c_str(), r.out.*row.member) << "</tr>";

        // The empty cell stands under "input", as the reduction is a single figure for the file;
        // without it the value would slip into the wrong column.
        s << "<tr><th>Largest reduction (dB)</th><td></td>" << cell ("maxGainReductionDb", r.maxGrDb) << "</tr></table>";
        s << "<p class=\"settings\">Preset " << escaped (r.presetName.toStdString()) << "; gain " << figure (r.gainDb) << " dB, input "
          << figure (r.inputDb) << " dB, ceiling " << figure (r.ceilingDb) << " dBTP, release " << figure (r.releaseMs) << " ms ("
          << escaped (r.releaseMode.toStdString()) << "), lookahead " << figure (r.lookaheadMs) << " ms, "
          << escaped (r.colourName.toStdString()) << ".</p>";

        if (! r.codecs.empty())
        {
            s << "<table class=\"codecs\"><tr><th>codec</th><th>decoded true peak (dBTP)</th><th>samples over 0 dBFS</th></tr>";

            for (const auto& c : r.codecs)
                s << "<tr><th>" << specOf (c.codec).name << "</th>" << cell ("codec.truePeakDbtp", c.truePeakDbtp) << "<td>"
                  << c.samplesOver << "</td></tr>";

            s << "</table>";

            // Sits inside the codec block, so the outcome is written only together with the table
            // of codecs. The first ceiling is the one the result holds, the second the one that
            // was set.
            if (r.codecSafe != CodecSafeOutcome::none)
                s << "<p class=\"codec-safe\">Codec-safe: ceiling " << figure (r.ceilingDb) << " dBTP for a set " << figure (r.setCeilingDb)
                  << " dBTP after " << r.ceilingTrials << (r.ceilingTrials == 1 ? " trial, " : " trials, ") << (r.codecSafe == CodecSafeOutcome::safe ? "safe" : "not safe")
                  << ".</p>";
        }

        return s.str();
    }

    /** The file's state in a word and a class, problems first. */
    std::pair<std::string, std::string> statusOf (const ReportEntry& e, const Options& o)
    {
        // The result has to be there, while the job may be null. The first match wins, so a file
        // that misses its target and is not codec-safe either reports only the target. The first
        // string of the pair is more than a label: fileSection() and overview() compare it with
        // "failed" and "skipped", and style() has rules for it, so a changed word has to change
        // there too.
        const auto& r = *e.result;

        if (! r.error.empty())
            return { "failed", "failed: " + r.error };
        if (e.job != nullptr && e.job->skip)
            return { "skipped", "skipped: the output exists" };
        // With the album option on, a single file's target outcome is not held against it.
        if (o.targetLufs && ! o.album && r.target != TargetOutcome::reached)
            return { "missed", "loudness target not reached" };
        if (r.codecSafe == CodecSafeOutcome::notSafe)
            return { "missed", "not codec-safe down to -6 dBTP" };

        return { "ok", "rendered" };
    }

    std::string fileSection (const ReportEntry& e, size_t index, const Options& o)
    {
        const auto [kind, status] = statusOf (e, o);
        const auto& r = *e.result;
        std::ostringstream s;
        // Counts from 1, and has to match the link that overview() writes for the same index.
        s << "<section class=\"file " << kind << "\" id=\"file-" << index + 1 << "\"><h2>" << escaped (e.input) << "</h2>"
          << "<p class=\"status\">" << escaped (status) << "</p>";

        // An entry without a job has no output path to show, and goes without the table of figures
        // as well.
        if (e.job != nullptr && kind != "failed" && kind != "skipped")
            s << "<p class=\"output\">" << escaped (e.job->output.getFullPathName().toStdString()) << "</p>" << figuresTable (r);

        // Curves are optional: without them the section simply has no plots.
        if (r.curves != nullptr && kind != "failed")
            s << loudnessPlot (r, o) << reductionPlot (r) << truePeakPlot (r);

        s << "</section>\n";
        return s.str();
    }

    std::string overview (const std::vector<ReportEntry>& entries, const AlbumResult* album, const Options& o)
    {
        std::ostringstream s;
        s << "<section class=\"overview\"><h2>" << (album != nullptr ? "Album" : "Files") << "</h2><table><tr><th>file</th><th>status</th>"
          << "<th>integrated (LUFS)</th><th>range (LU)</th><th>true peak (dBTP)</th><th>largest reduction (dB)</th></tr>";

        for (size_t k = 0; k < entries.size(); ++k)
        {
            const auto& e = entries[k];
            const auto [kind, status] = statusOf (e, o);
            const bool figures = kind != "failed" && kind != "skipped";
            s << "<tr class=\"" << kind << "\"><td class=\"name\"><a href=\"#file-" << k + 1 << "\">" << escaped (e.input)
              << "</a></td><td class=\"name\">" << escaped (status) << "</td>";

            // Both branches write four cells, which with name and status fill the six columns of
            // the heading.
            if (figures)
                s << cell ("outputLoudness.integratedLufs", e.result->out.integratedLufs) << cell ("outputLoudness.loudnessRangeLu", e.result->out.rangeLu)
                  << cell ("outputLoudness.truePeakDbtp", e.result->out.truePeakDbtp) << cell ("maxGainReductionDb", e.result->maxGrDb);
            else
                s << "<td></td><td></td><td></td><td></td>";

            s << "</tr>";
        }

        // Also six cells: name, track count and loudness, then three left empty because only the
        // loudness is given for the album as a whole.
        if (album != nullptr)
            s << "<tr class=\"album\"><td>the album</td><td>" << album->tracks << " tracks</td>" << cell ("album.outLufs", album->outLufs)
              << "<td></td><td></td><td></td></tr>";

        s << "</table></section>\n";
        return s.str();
    }

    // The class names in the selectors are those that statusOf() returns. The rules with .status
    // colour a file's section, the ones with tr its row in the overview; "ok" has no rule and
    // keeps the default colours.
    std::string style()
    {
        std::ostringstream s;
        s << "body{margin:0;padding:24px 32px;background:linear-gradient(" << plate << "," << plateDark << ");color:" << engrave
          << ";font-family:'DejaVu Sans',sans-serif;font-size:14px}"
          << "h1{font-size:20px;letter-spacing:2px;color:" << engrave << "}h2{font-size:16px;color:" << amber << ";margin:28px 0 6px}"
          << "table{border-collapse:collapse;margin:8px 0}td,th{padding:3px 12px;text-align:right;border-bottom:1px solid " << plate
          << "}th{color:" << engraveDim << ";font-weight:normal;text-align:left}td{color:" << amber << ";font-variant-numeric:tabular-nums}"
          << "td.name{text-align:left}a{color:" << engrave << "}.status{font-weight:bold}.failed .status,tr.failed td,.missed .status,tr.missed td{color:" << red << "}"
          << ".skipped .status{color:" << engraveDim << "}figure{margin:10px 0}figcaption{color:" << engraveDim
          << ";font-size:12px;letter-spacing:1px;text-transform:uppercase}svg text{font-family:'DejaVu Sans',sans-serif;font-size:11px}"
          << ".output,.settings{color:" << engraveDim << "}";
        return s.str();
    }
} // namespace

// A null album means that there is none. The sections follow the order of the entries.
std::string htmlReport (const std::vector<ReportEntry>& entries, const AlbumResult* album, const Options& options)
{
    std::ostringstream page;
    // Written in XML syntax, with a namespace, closed empty tags and numeric character references;
    // pieces added to the page should keep to that.
    page << "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\"><head><meta charset=\"utf-8\"/>"
         << "<title>KTR Limiter: ktr-render report</title><style>" << style() << "</style></head><body>\n"
         << "<h1>KTR LIMITER &#183; ktr-render</h1><p>" << entries.size() << (entries.size() == 1 ? " file" : " files") << "</p>\n";

    // No entries still give a complete page, with this line in place of the sections.
    if (entries.empty())
        page << "<p class=\"status\">No file was rendered.</p>\n";

    // For a single file the table would only repeat its section, so it is left out unless there is
    // an album row to show.
    if (entries.size() > 1 || album != nullptr)
        page << overview (entries, album, options);

    for (size_t k = 0; k < entries.size(); ++k)
        page << fileSection (entries[k], k, options);

    page << "</body></html>\n";
    return page.str();
}

} // namespace ktrrender
