#include "CeilingSearch.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace ktrrender
{

namespace
{
    // Each trial is a render and a pass through every codec; a search that
    // has not closed its bracket by then takes the best it has.
    constexpr int maxTrials = 12;
}

CeilingSearch searchSafeCeiling (float setDb, float lowestDb, float stepDb, const std::function<double (float)>& overshootAt,
                                 const std::function<bool()>& failed)
{
    // Step k lowers the ceiling by k steps; the last step is the lowest
    // ceiling itself.
    const auto lastStep = std::max (0, (int) std::ceil ((double) (setDb - lowestDb) / stepDb - 1.0e-6));
    auto ceilingOf = [&] (int k)
    {
        const auto db = (double) setDb - k * (double) stepDb;
        return k >= lastStep ? lowestDb : (float) (std::round (db / stepDb) * stepDb);
    };

    CeilingSearch result;
    int highestUnsafe = -1;          // the largest step known to overshoot
    int lowestSafe = lastStep + 1;   // the smallest step known to be safe
    int k = 0, sameSide = 0;
    std::optional<std::pair<int, double>> previous;

    while (result.trials < maxTrials)
    {
        const auto over = overshootAt (ceilingOf (k));
        ++result.trials;

        if (failed())
            break;

        const bool safe = over <= 0.0;
        sameSide = previous && safe == (previous->second <= 0.0) ? sameSide + 1 : 0;

        if (safe)
            lowestSafe = std::min (lowestSafe, k);
        else
            highestUnsafe = std::max (highestUnsafe, k);

        // Found: the step above the highest safe one overshoots (or codec
        // noise made a lower ceiling overshoot; a measured safe one stands).
        if (lowestSafe <= highestUnsafe + 1)
            break;

        if (highestUnsafe == lastStep)
            break;

        // The decoded peak follows the ceiling about dB for dB; the last two
        // trials say how closely (a loudness target, met again at each
        // ceiling, makes the limiter work harder as the ceiling drops).
        auto slope = (double) stepDb;
        if (previous && previous->first != k)
            slope = std::clamp ((previous->second - over) / (k - previous->first), 0.3 * stepDb, 3.0 * stepDb);

        // Move by the overshoot rounded up, or back up by the margin rounded
        // down, at least one step; where the trials keep landing on one side
        // of a bracket, halve it instead.
        int next = over > 0.0 ? k + std::max (1, (int) std::ceil (over / slope - 1.0e-6))
                              : k - std::max (1, (int) std::floor (-over / slope + 1.0e-6));

        if (sameSide >= 2 && highestUnsafe >= 0 && lowestSafe <= lastStep)
            next = (highestUnsafe + lowestSafe) / 2;

        previous = std::make_pair (k, over);
        k = std::clamp (next, highestUnsafe + 1, std::min (lowestSafe - 1, lastStep));
    }

    result.safe = lowestSafe <= lastStep;
    result.ceilingDb = ceilingOf (result.safe ? lowestSafe : lastStep);
    return result;
}

} // namespace ktrrender
