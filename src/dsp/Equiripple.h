#pragma once

#include <vector>

namespace dyn
{

/** The linear-phase low-pass of odd length 2m + 1 whose weighted deviation
    from 1 on [0, passEdge] and from 0 on [stopEdge, 0.5] (fractions of the
    sample rate) is the least any such filter has: the Parks-McClellan
    exchange on a dense grid. The weights are the reciprocals of the
    deviations wanted in each band, so that their ratio is met. Returns the
    2m + 1 taps, or nothing where the exchange does not settle (the caller
    then designs another way). For `prepare`: it allocates. */
std::vector<double> designEquirippleLowPass (int m, double passEdge, double stopEdge, double passWeight, double stopWeight);

/** The largest deviation of the response of symmetric taps of odd length
    from 1 on [0, passEdge] and from 0 on [stopEdge, 0.5], read on a grid of
    `points` frequencies. */
struct BandDeviations
{
    double pass = 0.0, stop = 0.0;
};

BandDeviations bandDeviations (const std::vector<double>& taps, double passEdge, double stopEdge, int points = 8192);

} // namespace dyn
