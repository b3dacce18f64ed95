#pragma once

/*  Every vector inner loop of the plug-in: the oversampler's half-band
    filters, the colour stage's curves, the limiter's detector, need and gain,
    and the loudness meter's true-peak interpolation; and the recursions that
    run a sample at a time (the biquads, the all-pass, the sliding maxima),
    which fused multiply-adds and vectors shorten. Each is compiled once per
    instruction set from one text (VectorKernelsImpl.h) and chosen once, at
    prepare time (see `vectorKernels`).

    A half-band FIR of 4m+3 taps has every other tap zero except the centre, so
    each 2x stage reduces to a symmetric filter of m+1 coefficient pairs on one
    phase plus one scaled, delayed sample on the other:

        even[i] = sum_{j=0..m} c[j] * (x[i - j] + x[i - span + j]),  span = 2m+1

    A linear-phase filter of odd length 2m+1 is the same sum with span = 2m
    and its centre tap halved (the last pair meets the centre sample twice).

    `x` points at sample 0 of a linear history: the span samples before it are
    the previous block's last samples, so the filter never wraps a ring. */

#include "dsp/StereoBiquad.h"

namespace dyn
{

struct VectorKernels
{
    /** even[i] for i in [0, n), as above. */
    void (*symmetricFir) (const float* x, float* even, int n, const float* c, int m, int span) noexcept;

    /** out[2i] = even[i], out[2i + 1] = centre * odd[i], for i in [0, n). */
    void (*interleave) (const float* even, const float* odd, float centre, float* out, int n) noexcept;

    /** even[i] = in[2i], odd[i] = in[2i + 1], for i in [0, n). */
    void (*deinterleave) (const float* in, float* even, float* odd, int n) noexcept;

    /** out[i] = even[i] + centre * odd[i], for i in [0, n). */
    void (*addCentre) (const float* even, const float* odd, float centre, float* out, int n) noexcept;

    /** peak[i] = max (peak[i], |sum_{t=0..taps-1} c[p * taps + t] * x[i - t]|)
        over each of `phases` filters (at most 3), whose coefficients lie one
        after another in c, for i in [0, n); `x` has taps-1 samples of history
        before index 0. FIRs whose magnitudes raise a running peak, in one
        pass over the input. */
    void (*firPeak) (const float* x, float* peak, int n, const float* c, int taps, int phases) noexcept;

    /** The larger of `peak` and the largest magnitude, for i in [0, n), of
        x[i] and of sum_{t=0..taps-1} c[p * taps + t] * x[i - t] for each of
        `phases` filters (at most 3), whose coefficients lie one after another
        in c; `x` has taps-1 samples of history before index 0. The samples
        and the interpolated points of a true-peak meter, in one pass. */
    float (*phasePeak) (const float* x, int n, const float* c, int taps, int phases, float peak) noexcept;

    /** The crest of a signal's magnitude around each of its samples: out[k]
        is b = |x[k-1]|, or where that is a local maximum of |x|, the crest
        of the sinusoid through a = |x[k-2]|, b and c = |x[k]|:

            b sqrt (1 + (a - c)^2 / ((2b - a - c) (2b + a + c)))

        for k in [0, n). Exact for a sampled sinusoid of any frequency (a
        parabola reads a tone at 0.45 fs, sampled at 4x, up to 0.05 dB low),
        and the parabola's vertex where the samples lie close together. `x`
        has 2 samples of history before index 0. */
    void (*crest) (const float* x, float* out, int n) noexcept;

    /** peak[i] = the largest of peak[i] and the crests (as `crest` gives them)
        around samples 4i to 4i+3 of x, for i in [0, n): the 4x detector's
        reading per host sample. `x` has 2 samples of history before index 0;
        a NaN crest never wins. */
    void (*crestPeak) (const float* x, float* peak, int n) noexcept;

    /** The "Warm" curve in place: x[i] = (tanh (x[i] g + 1/4) - tanhQuarter) / norm,
        for i in [0, n), with norm = g (1 - tanhQuarter^2) given by the caller so
        that it is rounded once, as the scalar curve rounds it. tanh is
        approximated within 1 ulp. */
    void (*warmCurve) (float* x, int n, float g, float tanhQuarter, float norm) noexcept;

    /** The "Tape" curve in place: x[i] = atan (x[i] g pi/2) 2/pi / g, for i in
        [0, n); atan is approximated within 1 ulp. */
    void (*tapeCurve) (float* x, int n, float g) noexcept;

    /** The limiter's need and its bass path's reading, for i in [0, n): with
        level = peak[i] gain[i] and over = level perCeiling, need[i] =
        20 log10 (over) where over exceeds 1, else 0 (the logarithm is taken
        only for vectors with a lane over the ceiling); and with bassLevel =
        bassPeak[i] gain[i] bassMargin, bassOver[i] = over where bassLevel
        reaches level, else bassLevel perCeiling, and at least 1. */
    void (*needDb) (const float* peak, const float* bassPeak, const double* gain, double perCeiling, double bassMargin,
                    double* need, double* bassOver, int n) noexcept;

    /** gain[i] *= 10^(-grDb[i] / 20) where grDb[i] > 0, for i in [0, n); the
        exponential is taken only for vectors with a lane reduced. */
    void (*reductionGain) (const double* grDb, double* gain, int n) noexcept;

    /** out[i] = in[i] gain[i] held within [-ceiling, ceiling] and rounded to
        float, for i in [0, n); `out` may be `in`. */
    void (*applyGain) (const float* in, const double* gain, double ceiling, float* out, int n) noexcept;

    /** Runs n samples of `left` and `right` (silence where nullptr) through
        `first` and then `second`, both channels in one vector, and returns
        the sum of both outputs' squares: the loudness meter's weighting. */
    double (*weightedEnergy) (const float* left, const float* right, int n, StereoBiquad& first, StereoBiquad& second) noexcept;

    /** The limiter's bass reading: n samples of `left` and `right` (silence
        where nullptr) through `bass`, and reading[i] the larger magnitude of
        its two outputs (the left one where `right` is nullptr). Where `early`
        is given, `earlyLeft` and `earlyRight` also run through it, in place,
        in the same loop, so that the two recursions overlap. */
    void (*bassReading) (const float* left, const float* right, int n, StereoBiquad& bass, float* reading,
                         StereoBiquad* early, float* earlyLeft, float* earlyRight) noexcept;

    /** The colour stage's last recursions, in one loop so that they overlap:
        where `allPass` is given, left[i] and right[i] (right nullptr: mono)
        pass, in place, a first-order all-pass y[i] = x[i-1] + a (x[i] -
        y[i-1]), with a = allPass[0] and the state (x[i-1], y[i-1]) of left
        and right in allPass[1..4]; then both run through `blocker`, whose
        outputs go to `blockedLeft` and `blockedRight` where given. */
    void (*allPassAndBlock) (float* left, float* right, int n, float* allPass, StereoBiquad& blocker, float* blockedLeft,
                             float* blockedRight) noexcept;

    /** The limiter's reduction from its moving sums: sums[i] = sums[i] /
        windowLength, at least 0, and at least early[i] where `early` is given;
        returns the largest (0 for none). Divided, not multiplied by the
        reciprocal, as the scalar code did. */
    double (*averageReduction) (double* sums, const double* early, double windowLength, int n) noexcept;

    /** A sliding maximum's forward pass (SlidingMax.h): for j in [0, n),
        segment[j] = in[j] (a NaN as minus infinity, so that it never wins),
        running = the larger of running and in[j], and out[j] = the larger of
        tail[j] and running; returns the last running. `out` may be `in`. */
    double (*runningMax) (const double* in, double* segment, const double* tail, double* out, int n, double running) noexcept;

    /** Its pass from the end: maxima[k] = the larger of maxima[k + 1] and
        values[k], for k from n - 1 down to 0 (maxima[n] is given). */
    void (*maxFromEnd) (const double* values, double* maxima, int n) noexcept;

    const char* name;
};

/** The portable kernels: 4-lane GCC vector extensions, SSE2 on x86-64, NEON
    on ARM, scalar code where there is no vector unit. */
const VectorKernels& portableVectorKernels() noexcept;

/** The AVX2 + FMA kernels, or nullptr where the build has none (not x86-64). */
const VectorKernels* avx2VectorKernels() noexcept;

/** The widest kernels this machine runs: AVX2 + FMA where the CPU has both,
    the portable ones otherwise. Decided once, on first use. */
const VectorKernels& vectorKernels() noexcept;

} // namespace dyn
