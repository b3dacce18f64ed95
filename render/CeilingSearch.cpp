#include "CeilingSearch.h"

#include <algorithm>
#include <cmath>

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
    int k = 0;

    while (result.trials < maxTrials)
    {
        const auto over = overshootAt (ceilingOf (k));
        ++result.trials;

        if (failed())
            break;

        if (over <= 0.0)
            lowestSafe = std::min (lowestSafe, k);
        else
            highestUnsafe = std::max (highestUnsafe, k);

        // Found: the step above the highest safe one overshoots (or codec
        // noise made a lower ceiling overshoot; a measured safe one stands).
        if (lowestSafe <= highestUnsafe + 1)
            break;

        if (highestUnsafe == lastStep)
            break;

        // The decoded peak follows the ceiling about dB for dB: move by the
        // overshoot rounded up, or back up by the margin rounded down, at
        // least one step, and never outside the bracket.
        const auto move = over > 0.0 ? std::max (1, (int) std::ceil (over / stepDb - 1.0e-6))
                                     : -std::max (1, (int) std::floor (-over / stepDb + 1.0e-6));
        k = std::clamp (k + move, highestUnsafe + 1, std::min (lowestSafe - 1, lastStep));
    }

    result.safe = lowestSafe <= lastStep;
    result.ceilingDb = ceilingOf (result.safe ? lowestSafe : lastStep);
    return result;
}

} // namespace ktrrender
