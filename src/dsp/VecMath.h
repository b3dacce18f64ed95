#pragma once

#include <cstddef>
#include <cstdint>

/*  Vectorised tanh and atan for the colour stage's shaping curves.

    Each works on four floats at a time: the arguments are widened to double,
    the function is evaluated in double to about 1e-14 relative error, and the
    result is rounded back to float once. So the float result is the correctly
    rounded value except in the rare cases where the exact value lies within
    about 1e-14 relative of a rounding boundary, where it may be one unit in the
    last place away; the tests hold both to within 2 ulp of std::tanh and
    std::atan on a dense sweep of the whole float range, tails included.
    NaN stays NaN, infinities give the limits, -0 gives -0.

    The vectors are GCC/Clang vector extensions of 16 bytes, so the code needs
    nothing beyond SSE2 on x86-64 and is lowered to NEON or scalar code elsewhere. */

namespace dyn::vec
{

typedef float F4 __attribute__ ((vector_size (16)));
typedef float F2 __attribute__ ((vector_size (8)));
typedef double D2 __attribute__ ((vector_size (16)));
typedef std::int64_t I2 __attribute__ ((vector_size (16)));

inline constexpr std::int64_t signBit = INT64_MIN;

inline D2 splat (double v) noexcept { return D2 { v, v }; }

/** tanh of each lane, in double (lanes hold float arguments). */
inline D2 tanhD (D2 u) noexcept
{
    const I2 sign = { signBit, signBit };
    const I2 bits = (I2) u;
    D2 a = (D2) (bits & ~sign);

    // tanh is 1 in double beyond 20; a NaN fails the comparison and stays.
    a = a > splat (20.0) ? splat (20.0) : a;

    // expm1 (2a) = 2^k (1 + p) - 1 with 2a = k ln2 + r, |r| <= ln2 / 2 and
    // p = expm1 (r); for k = 0 this is p itself, without cancellation.
    const D2 y = a + a;
    const D2 shifter = splat (6755399441055744.0); // 1.5 * 2^52: rounds to an integer
    D2 kd = y * splat (1.4426950408889634) + shifter;
    const I2 k = (I2) kd - (I2) shifter;
    kd -= shifter;
    const D2 r = (y - kd * splat (6.93147180369123816490e-01)) - kd * splat (1.90821492927058770002e-10);

    D2 p = splat (1.0 / 39916800.0);
    p = p * r + splat (1.0 / 3628800.0);
    p = p * r + splat (1.0 / 362880.0);
    p = p * r + splat (1.0 / 40320.0);
    p = p * r + splat (1.0 / 5040.0);
    p = p * r + splat (1.0 / 720.0);
    p = p * r + splat (1.0 / 120.0);
    p = p * r + splat (1.0 / 24.0);
    p = p * r + splat (1.0 / 6.0);
    p = p * r + splat (0.5);
    p = r + r * r * p;

    const D2 s = (D2) ((k + 1023) << 52);
    const D2 em = s * p + (s - splat (1.0));
    const D2 t = em / (em + splat (2.0));

    return (D2) ((I2) t | (bits & sign));
}

/** atan of each lane, in double (Cephes' reduction and rational approximation). */
inline D2 atanD (D2 v) noexcept
{
    const I2 sign = { signBit, signBit };
    const I2 bits = (I2) v;
    const D2 a = (D2) (bits & ~sign);

    const I2 big = a > splat (2.41421356237309504880); // tan (3 pi / 8)
    const I2 mid = a > splat (0.66);

    const D2 num = big ? splat (-1.0) : (mid ? a - splat (1.0) : a);
    const D2 den = big ? a : (mid ? a + splat (1.0) : splat (1.0));
    const D2 base = big ? splat (1.57079632679489661923) : (mid ? splat (0.78539816339744830962) : splat (0.0));
    const D2 more = big ? splat (6.123233995736765886130e-17) : (mid ? splat (3.061616997868382943065e-17) : splat (0.0));

    const D2 z = num / den;
    const D2 z2 = z * z;

    D2 pz = splat (-8.750608600031904122785e-01);
    pz = pz * z2 + splat (-1.615753718733365076637e+01);
    pz = pz * z2 + splat (-7.500855792314704667340e+01);
    pz = pz * z2 + splat (-1.228866684490136173410e+02);
    pz = pz * z2 + splat (-6.485021904942025371773e+01);

    D2 qz = z2 + splat (2.485846490142306297962e+01);
    qz = qz * z2 + splat (1.650270098316988542046e+02);
    qz = qz * z2 + splat (4.328810604912902668951e+02);
    qz = qz * z2 + splat (4.853903996359136964868e+02);
    qz = qz * z2 + splat (1.945506571482613964425e+02);

    const D2 result = base + ((z * z2 * pz / qz + z) + more);

    return (D2) ((I2) result | (bits & sign));
}

inline D2 low (F4 x) noexcept  { return __builtin_convertvector (F2 { x[0], x[1] }, D2); }
inline D2 high (F4 x) noexcept { return __builtin_convertvector (F2 { x[2], x[3] }, D2); }

inline F4 join (D2 lo, D2 hi) noexcept
{
    const F2 l = __builtin_convertvector (lo, F2);
    const F2 h = __builtin_convertvector (hi, F2);
    return F4 { l[0], l[1], h[0], h[1] };
}

/** tanh of four floats, each within 1 ulp of the correctly rounded value. */
inline F4 tanh4 (F4 x) noexcept { return join (tanhD (low (x)), tanhD (high (x))); }

/** atan of four floats, each within 1 ulp of the correctly rounded value. */
inline F4 atan4 (F4 x) noexcept { return join (atanD (low (x)), atanD (high (x))); }

/** Loads up to four floats, the missing lanes zero. */
inline F4 loadPartial (const float* x, std::size_t n) noexcept
{
    F4 v = { 0.0f, 0.0f, 0.0f, 0.0f };

    for (std::size_t i = 0; i < n && i < 4; ++i)
        v[i] = x[i];

    return v;
}

inline F4 load (const float* x) noexcept
{
    F4 v;
    __builtin_memcpy (&v, x, sizeof (v));
    return v;
}

inline void store (float* x, F4 v) noexcept { __builtin_memcpy (x, &v, sizeof (v)); }

/** Applies `f` (F4 -> F4) to n floats of `in`, writing `out` (which may be `in`). */
template <typename Fn>
inline void apply (const float* in, float* out, std::size_t n, Fn&& f) noexcept
{
    std::size_t i = 0;

    for (; i + 4 <= n; i += 4)
        store (out + i, f (load (in + i)));

    if (i < n)
    {
        const F4 v = f (loadPartial (in + i, n - i));

        for (std::size_t j = 0; i + j < n; ++j)
            out[i + j] = v[j];
    }
}

/** Array forms, for the tests and the benchmark. */
inline void tanhArray (const float* in, float* out, std::size_t n) noexcept { apply (in, out, n, [] (F4 v) { return tanh4 (v); }); }
inline void atanArray (const float* in, float* out, std::size_t n) noexcept { apply (in, out, n, [] (F4 v) { return atan4 (v); }); }

} // namespace dyn::vec
