#pragma once

#include "DspTestSignals.h"

#include <ebur128.h>

#include <vector>

namespace ktrtest
{

/** Integrated loudness of a stereo signal by libebur128 (BS.1770-4), LUFS. */
inline double integratedLufs (const Stereo& s, double rate)
{
    auto* state = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_I);
    std::vector<float> frames (2 * s.size());

    for (size_t i = 0; i < s.size(); ++i)
    {
        frames[2 * i] = s.ch[0][i];
        frames[2 * i + 1] = s.ch[1][i];
    }

    ebur128_add_frames_float (state, frames.data(), s.size());
    double lufs = 0.0;
    ebur128_loudness_global (state, &lufs);
    ebur128_destroy (&state);
    return lufs;
}

} // namespace ktrtest
