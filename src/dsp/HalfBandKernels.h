#pragma once

/*  The inner loops of the half-band oversampler, compiled once per instruction
    set and chosen once, at prepare time (see `halfBandKernels`).

    A half-band FIR of 4m+3 taps has every other tap zero except the centre, so
    each 2x stage reduces to a symmetric filter of m+1 coefficient pairs on one
    phase plus one scaled, delayed sample on the other:

        even[i] = sum_{j=0..m} c[j] * (x[i - j] + x[i - (2m+1) + j])

    `x` points at sample 0 of a linear history: the 2m+1 samples before it are
    the previous block's last samples, so the filter never wraps a ring. */

namespace dyn
{

struct HalfBandKernels
{
    /** even[i] for i in [0, n), as above. */
    void (*symmetricFir) (const float* x, float* even, int n, const float* c, int m) noexcept;

    /** out[2i] = even[i], out[2i + 1] = centre * odd[i], for i in [0, n). */
    void (*interleave) (const float* even, const float* odd, float centre, float* out, int n) noexcept;

    /** even[i] = in[2i], odd[i] = in[2i + 1], for i in [0, n). */
    void (*deinterleave) (const float* in, float* even, float* odd, int n) noexcept;

    /** out[i] = even[i] + centre * odd[i], for i in [0, n). */
    void (*addCentre) (const float* even, const float* odd, float centre, float* out, int n) noexcept;

    /** peak[i] = max (peak[i], |sum_{t=0..taps-1} c[t] * x[i - t]|), for i in [0, n);
        `x` has taps-1 samples of history before index 0. A plain FIR whose
        magnitude raises a running peak. */
    void (*firPeak) (const float* x, float* peak, int n, const float* c, int taps) noexcept;

    /** The larger of `peak` and the largest magnitude, for i in [0, n), of
        x[i] and of sum_{t=0..taps-1} c[p * taps + t] * x[i - t] for each of
        `phases` filters (at most 3), whose coefficients lie one after another
        in c; `x` has taps-1 samples of history before index 0. The samples
        and the interpolated points of a true-peak meter, in one pass. */
    float (*phasePeak) (const float* x, int n, const float* c, int taps, int phases, float peak) noexcept;

    /** The crest of a signal's magnitude around each of its samples: out[k]
        is |x[k-1]|, or where that is a local maximum of |x|, the vertex of the
        parabola through |x[k-2]|, |x[k-1]| and |x[k]|; for k in [0, n). `x`
        has 2 samples of history before index 0. */
    void (*crest) (const float* x, float* out, int n) noexcept;

    const char* name;
};

/** The portable kernels: 4-lane GCC vector extensions, SSE2 on x86-64, NEON
    on ARM, scalar code where there is no vector unit. */
const HalfBandKernels& portableHalfBandKernels() noexcept;

/** The AVX2 + FMA kernels, or nullptr where the build has none (not x86-64). */
const HalfBandKernels* avx2HalfBandKernels() noexcept;

/** The widest kernels this machine runs: AVX2 + FMA where the CPU has both,
    the portable ones otherwise. Decided once, on first use. */
const HalfBandKernels& halfBandKernels() noexcept;

} // namespace dyn
