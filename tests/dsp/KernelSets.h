#pragma once

#include "dsp/VectorKernels.h"

#include <vector>

namespace ktrtest
{

/** Every kernel set this machine runs: the portable one, and the widest one
    where that is another. */
inline std::vector<const dyn::VectorKernels*> kernelSets()
{
    std::vector<const dyn::VectorKernels*> sets { &dyn::portableVectorKernels() };

    if (&dyn::vectorKernels() != sets.front())
        sets.push_back (&dyn::vectorKernels());

    return sets;
}

/** The lengths a kernel is held to its reference at: empty, shorter than
    one vector, around one, two and four vectors of either width (so every
    tail), and a long block. */
inline std::vector<int> kernelLengths()
{
    return { 0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000 };
}

} // namespace ktrtest
