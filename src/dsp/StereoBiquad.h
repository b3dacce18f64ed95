#pragma once

namespace dyn
{

/** One biquad section run on two channels at once (a0 normalised to 1), in
    direct form I: each output waits on one multiply and one subtract from the
    previous output (one fused multiply-add where the kernels that run it
    have them, VectorKernels.h), where the transposed form II of `Biquad`
    waits on four operations, and that wait sets the pace of a recursion run
    sample by sample. Both channels share one vector of two doubles. */
struct StereoBiquad
{
    typedef double Pair __attribute__ ((vector_size (16)));

    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    Pair x1 {}, x2 {}, y1 {}, y2 {};

    Pair process (Pair x) noexcept
    {
        const Pair y = (b0 * x + b1 * x1 + b2 * x2 - a2 * y2) - a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

    void reset() noexcept { x1 = x2 = y1 = y2 = Pair {}; }
};

} // namespace dyn
