#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ktrrender
{

/** A quantity over time for the report's plots, kept in at most `capacity`
    points however long the file: samples arrive at a fixed rate, and when
    the points are full, neighbours merge in pairs and each point stands for
    twice as long. A point keeps the highest (loudness, peaks) or the lowest
    (gain reduction, never positive) of what it stands for, so that a peak or
    the deepest reduction is never averaged away. */
class Curve
{
public:
    enum class Keep { highest, lowest };

    static constexpr size_t capacity = 600;

    Curve (Keep k, double secondsPerSample) : keep (k), secondsPerPoint (secondsPerSample) {}

    void add (double value)
    {
        pending = held == 0 ? value : pick (pending, value);

        if (++held < span)
            return;

        // Full: the points merge, and what is held goes on to fill a point
        // of the new, doubled span, so that every point stands for as long.
        if (points.size() == capacity)
        {
            halve();
            return;
        }

        points.push_back ((float) pending);
        held = 0;
    }

    /** What is held back, as a last (shorter) point. */
    void finish()
    {
        if (held > 0)
            points.push_back ((float) pending);

        held = 0;
    }

    Keep keep;
    double secondsPerPoint;
    std::vector<float> points;

private:
    double pick (double a, double b) const { return keep == Keep::highest ? std::max (a, b) : std::min (a, b); }

    void halve()
    {
        for (size_t k = 0; k < points.size() / 2; ++k)
            points[k] = (float) pick (points[2 * k], points[2 * k + 1]);

        points.resize (points.size() / 2);
        span *= 2;
        secondsPerPoint *= 2.0;
    }

    size_t span = 1, held = 0;
    double pending = 0.0;
};

/** What a file's page plots, gathered while its output is written. */
struct ReportCurves
{
    explicit ReportCurves (double hopSeconds, double blockSeconds)
        : inMomentary (Curve::Keep::highest, hopSeconds),
          inShortTerm (Curve::Keep::highest, hopSeconds),
          outMomentary (Curve::Keep::highest, hopSeconds),
          outShortTerm (Curve::Keep::highest, hopSeconds),
          truePeak (Curve::Keep::highest, hopSeconds),
          reduction (Curve::Keep::lowest, blockSeconds)
    {
    }

    Curve inMomentary;  ///< the input after the gain, LUFS
    Curve inShortTerm;  ///< the input after the gain, LUFS
    Curve outMomentary; ///< LUFS
    Curve outShortTerm; ///< LUFS
    Curve truePeak;     ///< the output's, dBTP
    Curve reduction;    ///< dB, 0 or below
    double seconds = 0.0;
};

} // namespace ktrrender
