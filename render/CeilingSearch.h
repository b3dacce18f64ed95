#pragma once

#include <functional>

namespace ktrrender
{

/** Where the codec-safe search of one file stopped. */
struct CeilingSearch
{
    float ceilingDb = 0.0f;
    bool safe = false;
    int trials = 0;
};

/** The highest ceiling on the parameter's grid, from `setDb` down to
    `lowestDb` in steps of `stepDb`, at which every codec's decoded true peak
    is at or under `setDb`. `overshootAt` renders at a ceiling and returns the
    largest decoded true peak minus `setDb` (0 or below is safe). A lower
    ceiling lowers the decoded peaks by about as much, so each trial moves by
    the overshoot (or the margin) it measured, within the bracket the trials
    so far have found. Stops early when `failed` says so. */
CeilingSearch searchSafeCeiling (float setDb, float lowestDb, float stepDb, const std::function<double (float)>& overshootAt,
                                 const std::function<bool()>& failed);

} // namespace ktrrender
