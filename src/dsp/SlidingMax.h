#pragma once

#include "dsp/VectorKernels.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace dyn
{

/** The largest of the last `span + 1` values, a block at a time, in a few
    operations per value and no branch that depends on them (van Herk and
    Gil-Werman): the values fall into segments of span + 1, so that every
    window is the tail of one segment and the head of the next. The tail's
    maximum comes from the previous segment's maxima taken backwards once it
    is complete, the head's from a running maximum; both passes are vector
    kernels (VectorKernels.h).

    `prepare` allocates; `process`, `setSpan` and `reset` allocate nothing. */
class SlidingMax
{
public:
    /** Allocates for spans up to `largestSpan` (at least `span`) and starts with `span`. */
    void prepare (int span, int largestSpan = 0)
    {
        const auto capacity = std::max ({ span, largestSpan, 0 }) + 1;
        segment.assign ((size_t) capacity, 0.0);
        tailMax.assign ((size_t) capacity + 1, 0.0);
        setSpan (span);
    }

    /** Changes the span within what `prepare` allocated and forgets every value. */
    void setSpan (int span) noexcept
    {
        length = std::clamp (span, 0, (int) segment.size() - 1) + 1;
        reset();
    }

    /** Forgets every value: the next windows hold only what comes after. */
    void reset() noexcept
    {
        std::fill (tailMax.begin(), tailMax.end(), none);
        pos = 0;
        headMax = none;
    }

    /** out[i] = the largest of the last span + 1 values up to and including
        in[i], for i in [0, n); `out` may be `in`. A NaN never wins. */
    void process (const double* in, double* out, int n) noexcept
    {
        for (int i = 0; i < n;)
        {
            const int run = std::min (n - i, length - pos);
            headMax = kernels->runningMax (in + i, segment.data() + pos, tailMax.data() + pos + 1, out + i, run, headMax);
            pos += run;
            i += run;

            if (pos == length)
            {
                kernels->maxFromEnd (segment.data(), tailMax.data(), length);
                pos = 0;
                headMax = none;
            }
        }
    }

    /** The kernel set in use (the tests hold every set to the plain maximum). */
    void useKernels (const VectorKernels& k) noexcept { kernels = &k; }

private:
    static constexpr double none = -std::numeric_limits<double>::infinity();

    int length = 1;                // span + 1
    std::vector<double> segment;   // the current segment's values so far
    std::vector<double> tailMax;   // [k]: the largest of the previous segment from k on; [length]: none
    double headMax = none;         // the largest of the current segment so far
    int pos = 0;                   // where the next value goes in the segment
    const VectorKernels* kernels = &vectorKernels();
};

} // namespace dyn
