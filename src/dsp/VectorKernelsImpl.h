// The kernels' bodies. Included by one source file per instruction set, each
// inside a namespace of its own and with KTR_VECTOR_BYTES set to that set's
// register width, so that one text serves every target. It includes nothing
// itself, since it is read inside a namespace; the includer brings <cmath>,
// <cstddef> and <cstdint>.

namespace
{

typedef float Vec __attribute__ ((vector_size (KTR_VECTOR_BYTES)));
typedef double Dbl __attribute__ ((vector_size (KTR_VECTOR_BYTES)));
typedef float HalfVec __attribute__ ((vector_size (KTR_VECTOR_BYTES / 2))); // as many floats as Dbl has doubles
typedef decltype (Vec {} > Vec {}) Bits;     // the integers a comparison gives, one per float
typedef decltype (Dbl {} > Dbl {}) Bits64;   // the same per double
constexpr int lanes = KTR_VECTOR_BYTES / (int) sizeof (float);
constexpr int doubleLanes = KTR_VECTOR_BYTES / (int) sizeof (double);

inline Vec load (const float* p) noexcept
{
    Vec v;
    __builtin_memcpy (&v, p, sizeof (v));
    return v;
}

inline void store (float* p, Vec v) noexcept
{
    __builtin_memcpy (p, &v, sizeof (v));
}

inline Vec splat (float v) noexcept
{
   #if KTR_VECTOR_BYTES == 32
    return Vec { v, v, v, v, v, v, v, v };
   #else
    return Vec { v, v, v, v };
   #endif
}

// The taps are summed in one order in every path below, so that an output
// does not depend on where a block ends: first the taps j = 0, lanes,
// 2 lanes, ..., then j = 1, lanes + 1, ..., up to j = lanes - 1, ... For four
// vectors of outputs at once that order lets each step from tap j to tap
// j + lanes reuse three of the four vectors on either side and load one, so
// that the multiply-adds, not the loads, set the pace.
void symmetricFir (const float* x, float* even, int n, const float* c, int m, int span) noexcept
{
    int i = 0;

    // Four independent accumulator chains hide the latency of the
    // multiply-adds; each coefficient is broadcast once.
    for (; i + 4 * lanes <= n; i += 4 * lanes)
    {
        Vec a0 {}, a1 {}, a2 {}, a3 {};
        const float* p = x + i;

        for (int r = 0; r < lanes && r <= m; ++r)
        {
            Vec l0 = load (p - r), l1 = load (p - r + lanes), l2 = load (p - r + 2 * lanes), l3 = load (p - r + 3 * lanes);
            const float* hi = p - span + r;
            Vec h0 = load (hi), h1 = load (hi + lanes), h2 = load (hi + 2 * lanes), h3 = load (hi + 3 * lanes);

            for (int j = r;;)
            {
                const Vec cj = splat (c[j]);
                a0 += cj * (l0 + h0);
                a1 += cj * (l1 + h1);
                a2 += cj * (l2 + h2);
                a3 += cj * (l3 + h3);

                j += lanes;

                if (j > m)
                    break;

                l3 = l2;
                l2 = l1;
                l1 = l0;
                l0 = load (p - j);
                h0 = h1;
                h1 = h2;
                h2 = h3;
                h3 = load (p - span + j + 3 * lanes);
            }
        }

        store (even + i, a0);
        store (even + i + lanes, a1);
        store (even + i + 2 * lanes, a2);
        store (even + i + 3 * lanes, a3);
    }

    for (; i + lanes <= n; i += lanes)
    {
        Vec a {};
        const float* p = x + i;

        for (int r = 0; r < lanes && r <= m; ++r)
            for (int j = r; j <= m; j += lanes)
                a += splat (c[j]) * (load (p - j) + load (p - span + j));

        store (even + i, a);
    }

    // Fused where the vectors above fuse.
    for (; i < n; ++i)
    {
        float a = 0.0f;
        const float* p = x + i;

        for (int r = 0; r < lanes && r <= m; ++r)
            for (int j = r; j <= m; j += lanes)
               #if defined(__FMA__)
                a = __builtin_fmaf (c[j], p[-j] + p[-span + j], a);
               #else
                a += c[j] * (p[-j] + p[-span + j]);
               #endif

        even[i] = a;
    }
}

#if KTR_VECTOR_BYTES == 32
#define KTR_LOW_HALVES_MIXED 0, 8, 1, 9, 2, 10, 3, 11
#define KTR_HIGH_HALVES_MIXED 4, 12, 5, 13, 6, 14, 7, 15
#define KTR_EVEN_LANES 0, 2, 4, 6, 8, 10, 12, 14
#define KTR_ODD_LANES 1, 3, 5, 7, 9, 11, 13, 15
#else
#define KTR_LOW_HALVES_MIXED 0, 4, 1, 5
#define KTR_HIGH_HALVES_MIXED 2, 6, 3, 7
#define KTR_EVEN_LANES 0, 2, 4, 6
#define KTR_ODD_LANES 1, 3, 5, 7
#endif

void interleave (const float* even, const float* odd, float centre, float* out, int n) noexcept
{
    int i = 0;

    for (; i + lanes <= n; i += lanes)
    {
        const Vec e = load (even + i), o = splat (centre) * load (odd + i);
        store (out + 2 * i, __builtin_shufflevector (e, o, KTR_LOW_HALVES_MIXED));
        store (out + 2 * i + lanes, __builtin_shufflevector (e, o, KTR_HIGH_HALVES_MIXED));
    }

    for (; i < n; ++i)
    {
        out[2 * i] = even[i];
        out[2 * i + 1] = centre * odd[i];
    }
}

void deinterleave (const float* in, float* even, float* odd, int n) noexcept
{
    int i = 0;

    for (; i + lanes <= n; i += lanes)
    {
        const Vec a = load (in + 2 * i), b = load (in + 2 * i + lanes);
        store (even + i, __builtin_shufflevector (a, b, KTR_EVEN_LANES));
        store (odd + i, __builtin_shufflevector (a, b, KTR_ODD_LANES));
    }

    for (; i < n; ++i)
    {
        even[i] = in[2 * i];
        odd[i] = in[2 * i + 1];
    }
}

template <std::size_t phases>
void firPeakOf (const float* x, float* peak, int n, const float* c, int taps) noexcept
{
    // Several vectors of outputs at once, so that enough multiply-add chains
    // are in flight while each waits on its last; every loaded input vector
    // serves all the phases.
    constexpr std::size_t vectors = phases == 1 ? 4 : 2;
    int i = 0;

    constexpr int stride = (int) vectors * lanes;

    for (; i + stride <= n; i += stride)
    {
        Vec a[phases][vectors] {};

        for (int t = 0; t < taps; ++t)
        {
            Vec xv[vectors];

            for (std::size_t v = 0; v < vectors; ++v)
                xv[v] = load (x + i + (int) v * lanes - t);

            for (std::size_t p = 0; p < phases; ++p)
            {
                const Vec ct = splat (c[(int) p * taps + t]);

                for (std::size_t v = 0; v < vectors; ++v)
                    a[p][v] += ct * xv[v];
            }
        }

        for (std::size_t v = 0; v < vectors; ++v)
        {
            Vec best = load (peak + i + (int) v * lanes);

            for (std::size_t p = 0; p < phases; ++p)
            {
                const Vec m = a[p][v] < 0 ? -a[p][v] : a[p][v];
                best = m > best ? m : best;
            }

            store (peak + i + (int) v * lanes, best);
        }
    }

    for (; i + lanes <= n; i += lanes)
    {
        Vec best = load (peak + i);

        for (int p = 0; p < (int) phases; ++p)
        {
            Vec a {};

            for (int t = 0; t < taps; ++t)
                a += splat (c[p * taps + t]) * load (x + i - t);

            a = a < 0 ? -a : a;
            best = a > best ? a : best;
        }

        store (peak + i, best);
    }

    for (; i < n; ++i)
        for (int p = 0; p < (int) phases; ++p)
        {
            float a = 0.0f;

            for (int t = 0; t < taps; ++t)
                a += c[p * taps + t] * x[i - t];

            a = a < 0.0f ? -a : a;
            peak[i] = a > peak[i] ? a : peak[i];
        }
}

void firPeak (const float* x, float* peak, int n, const float* c, int taps, int phases) noexcept
{
    switch (phases)
    {
        case 0:  return;
        case 1:  return firPeakOf<1> (x, peak, n, c, taps);
        case 2:  return firPeakOf<2> (x, peak, n, c, taps);
        default: return firPeakOf<3> (x, peak, n, c, taps);
    }
}

inline Vec magnitude (Vec v) noexcept
{
    return v < 0 ? -v : v;
}

/** Whether any lane of a comparison's result is set. */
template <typename Mask>
inline bool anyLane (Mask mask) noexcept
{
   #if defined(__AVX__) && KTR_VECTOR_BYTES == 32
    typedef long long Quads __attribute__ ((vector_size (32)));
    return ! __builtin_ia32_ptestz256 ((Quads) mask, (Quads) mask);
   #elif defined(__SSE2__) && KTR_VECTOR_BYTES == 16
    typedef float Floats __attribute__ ((vector_size (16)));
    return __builtin_ia32_movmskps ((Floats) mask) != 0; // a set lane has every bit set, its sign bits too
   #else
    for (std::size_t j = 0; j < sizeof (mask) / sizeof (mask[0]); ++j)
        if (mask[j] != 0)
            return true;

    return false;
   #endif
}

inline Vec squareRoot (Vec v) noexcept
{
   #if defined(__AVX__) && KTR_VECTOR_BYTES == 32
    return __builtin_ia32_sqrtps256 (v);
   #elif defined(__SSE__) && KTR_VECTOR_BYTES == 16
    return __builtin_ia32_sqrtps (v);
   #else
    for (int j = 0; j < lanes; ++j)
        v[j] = std::sqrt (v[j]);

    return v;
   #endif
}

/** The crests of `lanes` samples from x[0] on (see `crest`). Where the sample
    is not a crest the quotient is not used; a zero or NaN curvature there
    only makes a lane that the select discards. */
inline Vec crestsAt (const float* x) noexcept
{
    const Vec a = magnitude (load (x - 2)), b = magnitude (load (x - 1)), c = magnitude (load (x));
    const Vec curvature = (b - a) + (b - c);
    const auto isCrest = (b >= a) & (b >= c) & (curvature > 0);
    const Vec d = a - c;
    const Vec rise = d * d / (curvature * ((b + b) + (a + c)));
    return isCrest ? b * squareRoot (1.0f + rise) : b;
}

inline float crestAt (const float* x) noexcept
{
    const float a = std::abs (x[-2]), b = std::abs (x[-1]), c = std::abs (x[0]);
    const float curvature = (b - a) + (b - c);
    return b >= a && b >= c && curvature > 0.0f ? b * std::sqrt (1.0f + (a - c) * (a - c) / (curvature * ((b + b) + (a + c)))) : b;
}

inline Vec larger (Vec a, Vec b) noexcept
{
    return a > b ? a : b;
}

// Two vectors of outputs at once, every phase's filter over the same loaded
// samples: one load serves all phases, and their sums are independent chains
// that hide the latency of the multiply-adds. The phase count is fixed per
// instance so that the sums stay in registers.
template <int phases>
float phasePeakOf (const float* x, int n, const float* c, int taps, float peak) noexcept
{
    Vec best = splat (peak);
    int i = 0;

    for (; i + 2 * lanes <= n; i += 2 * lanes)
    {
        best = larger (best, larger (magnitude (load (x + i)), magnitude (load (x + i + lanes))));

        if constexpr (phases > 0)
        {
            constexpr auto sums = (unsigned) phases;
            Vec a[sums] {}, b[sums] {};

            for (int t = 0; t < taps; ++t)
            {
                const Vec xa = load (x + i - t), xb = load (x + i + lanes - t);

                for (int p = 0; p < phases; ++p)
                {
                    const Vec ct = splat (c[p * taps + t]);
                    a[p] += ct * xa;
                    b[p] += ct * xb;
                }
            }

            for (int p = 0; p < phases; ++p)
                best = larger (best, larger (magnitude (a[p]), magnitude (b[p])));
        }
    }

    float lanesOf[lanes];
    store (lanesOf, best);
    float result = peak;

    for (float v : lanesOf)
        result = v > result ? v : result;

    for (; i < n; ++i)
    {
        const float s = x[i] < 0.0f ? -x[i] : x[i];
        result = s > result ? s : result;

        for (int p = 0; p < phases; ++p)
        {
            float a = 0.0f;

            for (int t = 0; t < taps; ++t)
                a += c[p * taps + t] * x[i - t];

            a = a < 0.0f ? -a : a;
            result = a > result ? a : result;
        }
    }

    return result;
}

float phasePeak (const float* x, int n, const float* c, int taps, int phases, float peak) noexcept
{
    switch (phases)
    {
        case 0:  return phasePeakOf<0> (x, n, c, taps, peak);
        case 1:  return phasePeakOf<1> (x, n, c, taps, peak);
        case 2:  return phasePeakOf<2> (x, n, c, taps, peak);
        default: return phasePeakOf<3> (x, n, c, taps, peak);
    }
}

void crest (const float* x, float* out, int n) noexcept
{
    int k = 0;

    for (; k + lanes <= n; k += lanes)
        store (out + k, crestsAt (x + k));

    for (; k < n; ++k)
        out[k] = crestAt (x + k);
}

void addCentre (const float* even, const float* odd, float centre, float* out, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = even[i] + centre * odd[i];
}

//==============================================================================
// The limiter's detector: crests reduced to one peak per host sample.

inline float larger (float a, float b) noexcept
{
    return a > b ? a : b;
}

/** The larger of each pair of neighbours in the two vectors laid end to end. */
inline Vec largerOfPairs (Vec a, Vec b) noexcept
{
    return larger (__builtin_shufflevector (a, b, KTR_EVEN_LANES), __builtin_shufflevector (a, b, KTR_ODD_LANES));
}

void crestPeak (const float* x, float* peak, int n) noexcept
{
    int i = 0;

    // Four vectors of crests hold `lanes` groups of four; two rounds of pairs
    // reduce them in the order of the scalar tail, so a NaN loses alike.
    for (; i + lanes <= n; i += lanes)
    {
        const float* p = x + 4 * i;
        const Vec fours = largerOfPairs (largerOfPairs (crestsAt (p), crestsAt (p + lanes)),
                                         largerOfPairs (crestsAt (p + 2 * lanes), crestsAt (p + 3 * lanes)));
        store (peak + i, larger (fours, load (peak + i)));
    }

    for (; i < n; ++i)
    {
        const float* p = x + 4 * i;
        peak[i] = larger (larger (larger (crestAt (p), crestAt (p + 1)), larger (crestAt (p + 2), crestAt (p + 3))), peak[i]);
    }
}

//==============================================================================
// The colour stage's curves, in float, for every lane at once.

inline Bits signOf (Vec x) noexcept
{
    return (Bits) x & (Bits {} + INT32_MIN);
}

inline Vec withSign (Vec magnitudeOnly, Bits sign) noexcept
{
    return (Vec) ((Bits) magnitudeOnly | sign);
}

/** A product rounded to float before it is added to anything, as the scalar
    curves round it; the compiler could otherwise fuse it with the add where
    the target has fused multiply-adds. */
inline Vec roundedProduct (Vec v) noexcept
{
   #if defined(__FMA__) && (defined(__x86_64__) || defined(__i386__))
    asm ("" : "+x" (v));
   #endif
    return v;
}

/** Whether a comparison holds in no lane, and in every lane. Neighbouring
    samples of audio mostly fall on the same side of a curve's switch-over, so
    a vector can usually take one of the curve's two forms alone; every lane
    still gets the arithmetic of its own side, whatever its neighbours. */
inline bool inNoLane (Bits m) noexcept
{
    typedef long long Words __attribute__ ((vector_size (KTR_VECTOR_BYTES)));
    const Words w = (Words) m;
    long long any = w[0];
    for (int i = 1; i < KTR_VECTOR_BYTES / 8; ++i)
        any |= w[i];
    return any == 0;
}

inline bool inEveryLane (Bits m) noexcept
{
    return inNoLane (~m);
}

/** tanh below 0.9: an odd minimax polynomial. */
inline Vec tanhNearZero (Vec a) noexcept
{
    const Vec a2 = a * a;
    Vec p = splat (-4.5546015e-4f);
    p = p * a2 + 2.5826683e-3f;
    p = p * a2 + -8.2645443e-3f;
    p = p * a2 + 2.1663543e-2f;
    p = p * a2 + -5.3929302e-2f;
    p = p * a2 + 1.3332978e-1f;
    p = p * a2 + -3.3333322e-1f;
    return a + a * a2 * p;
}

/** tanh of a >= 0 (and NaN) from 0.9 on: 1 - 2 / (e^2a + 1) with
    e^y = 2^k e^r, |r| <= ln 2 / 2, and a minimax polynomial for e^r. */
inline Vec tanhAwayFromZero (Vec a) noexcept
{
    const Vec y = a + a;
    const Vec shifter = splat (12582912.0f); // 1.5 * 2^23: adding it rounds to an integer
    Vec k = y * 1.44269504f + shifter;
    const Bits scale = ((Bits) k - (Bits) shifter + 127) << 23;
    k -= shifter;
    Vec r = y - k * 0.693359375f; // ln 2 in two parts; the first times k is exact
    r = r - k * -2.12194440e-4f;

    Vec e = splat (1.3836845e-3f);
    e = e * r + 8.3748158e-3f;
    e = e * r + 4.1668226e-2f;
    e = e * r + 1.6666420e-1f;
    e = e * r + 4.9999992e-1f;
    e = e * r + 1.0f;
    e = e * r + 1.0f;
    e *= (Vec) scale;
    return 1.0f - splat (2.0f) / (e + 1.0f);
}

/** tanh of each lane, within 1 ulp of the correctly rounded value over the
    whole float range (checked on every float). Beyond 10, where tanh is 1 in
    float, the argument is held at 10. NaN stays NaN, -0 stays -0. */
inline Vec tanhOf (Vec x) noexcept
{
    const Bits sign = signOf (x);
    Vec a = (Vec) ((Bits) x ^ sign);
    a = a > 10.0f ? splat (10.0f) : a; // a NaN fails the comparison and stays

    const Bits nearZero = a < 0.9f;
    Vec t;

    if (inEveryLane (nearZero))
        t = tanhNearZero (a);
    else if (inNoLane (nearZero))
        t = tanhAwayFromZero (a);
    else
        t = nearZero ? tanhNearZero (a) : tanhAwayFromZero (a);

    return withSign (t, sign);
}

/** atan of each lane, within 1 ulp of the correctly rounded value over the
    whole float range (checked on every float): an odd minimax polynomial on
    [0, 1], and pi/2 - atan (1/|x|) above 1, with pi/2 in two parts and the
    rounding of pi/2 - 1/|x| carried along. Infinities give +-pi/2 rounded to
    float, NaN stays NaN, -0 stays -0. */
inline Vec atanOf (Vec x) noexcept
{
    const Bits sign = signOf (x);
    const Vec a = (Vec) ((Bits) x ^ sign);
    const Bits inverted = a > 1.0f;
    const bool noneInverted = inNoLane (inverted);
    const Vec z = noneInverted ? a : (inverted ? splat (1.0f) / a : a); // the division only where a lane needs it
    const Vec z2 = z * z;

    Vec p = splat (1.1137896e-3f);
    p = p * z2 + -7.3179605e-3f;
    p = p * z2 + 2.2539875e-2f;
    p = p * z2 + -4.4689950e-2f;
    p = p * z2 + 6.7415976e-2f;
    p = p * z2 + -8.8110916e-2f;
    p = p * z2 + 1.1058224e-1f;
    p = p * z2 + -1.4279833e-1f;
    p = p * z2 + 1.9999671e-1f;
    p = p * z2 + -3.3333327e-1f;
    const Vec s = z * z2 * p; // atan z = z + s

    if (noneInverted)
        return withSign (z + s, sign);

    const Vec halfPiHi = splat (1.57079637f);
    const Vec diff = halfPiHi - z;
    const Vec diffError = (halfPiHi - diff) - z; // exact, as pi/2 > z
    const Vec above = diff + ((diffError - s) + -4.37113900e-8f);

    return withSign (inverted ? above : z + s, sign);
}

/** Applies f to every sample of x in place; the last samples go through a
    partial vector, so that every sample gets the same arithmetic wherever it
    falls in the block. */
template <typename Fn>
inline void mapInPlace (float* x, int n, Fn&& f) noexcept
{
    int i = 0;

    for (; i + lanes <= n; i += lanes)
        store (x + i, f (load (x + i)));

    if (i < n)
    {
        Vec v {};
        __builtin_memcpy (&v, x + i, sizeof (float) * (std::size_t) (n - i));
        v = f (v);
        __builtin_memcpy (x + i, &v, sizeof (float) * (std::size_t) (n - i));
    }
}

void warmCurve (float* x, int n, float g, float tanhQuarter, float norm) noexcept
{
    mapInPlace (x, n, [=] (Vec v) { return (tanhOf (roundedProduct (v * g) + 0.25f) - tanhQuarter) / norm; });
}

void tapeCurve (float* x, int n, float g) noexcept
{
    constexpr float halfPi = 1.5707964f, twoOverPi = 0.63661975f;
    mapInPlace (x, n, [=] (Vec v) { return atanOf (v * g * halfPi) * twoOverPi / g; });
}

//==============================================================================
// The limiter's need and gain, in double.

inline Dbl splatD (double v) noexcept
{
    return Dbl {} + v;
}

inline Dbl loadD (const double* p) noexcept
{
    Dbl v;
    __builtin_memcpy (&v, p, sizeof (v));
    return v;
}

inline void storeD (double* p, Dbl v) noexcept
{
    __builtin_memcpy (p, &v, sizeof (v));
}

/** `doubleLanes` floats from p, widened. */
inline Dbl loadWidened (const float* p) noexcept
{
    HalfVec v;
    __builtin_memcpy (&v, p, sizeof (v));
    return __builtin_convertvector (v, Dbl);
}

/** Natural logarithm of lanes at or above 1 (other lanes are not used), within
    a few ulp: x = 2^e m with m in [sqrt 1/2, sqrt 2], and log m = 2 atanh s,
    s = (m - 1) / (m + 1), |s| <= 0.172, from its series up to s^17 (the next
    term is under 1e-15 of the sum). Infinity gives infinity. */
inline Dbl logOf (Dbl x) noexcept
{
    const Bits64 bits = (Bits64) x;
    Dbl m = (Dbl) ((bits & 0x000fffffffffffffLL) | 0x3ff0000000000000LL);
    const Bits64 high = m > 1.4142135623730951;
    m = high ? m * 0.5 : m;

    // The biased exponent placed in the mantissa of 2^52, which makes it a
    // double without an integer conversion (which AVX2 lacks for 64 bits).
    const Dbl biased = (Dbl) ((bits >> 52) | 0x4330000000000000LL) - (4503599627370496.0 + 1023.0);
    const Dbl e = high ? biased + 1.0 : biased;

    const Dbl s = (m - 1.0) / (m + 1.0);
    const Dbl s2 = s * s;
    Dbl p = splatD (1.0 / 17.0);
    p = p * s2 + 1.0 / 15.0;
    p = p * s2 + 1.0 / 13.0;
    p = p * s2 + 1.0 / 11.0;
    p = p * s2 + 1.0 / 9.0;
    p = p * s2 + 1.0 / 7.0;
    p = p * s2 + 1.0 / 5.0;
    p = p * s2 + 1.0 / 3.0;
    const Dbl logM = (s + s) + (s + s) * s2 * p;

    const Dbl result = e * 6.93147180369123816490e-01 + (logM + e * 1.90821492927058770002e-10);
    return x == __builtin_huge_val() ? x : result;
}

/** e^y for lanes in [-700, 0] (lower lanes give e^-700; upper ones are not
    used), within a few ulp: e^y = 2^k e^r, |r| <= ln 2 / 2, with a minimax
    polynomial of degree 11 for e^r (under 1e-17 from it). NaN stays NaN. */
inline Dbl expOf (Dbl y) noexcept
{
    y = y < -700.0 ? splatD (-700.0) : y;
    const Dbl shifter = splatD (6755399441055744.0); // 1.5 * 2^52: adding it rounds to an integer
    Dbl k = y * 1.4426950408889634 + shifter;
    const Bits64 scale = ((Bits64) k - (Bits64) shifter + 1023) << 52;
    k -= shifter;
    const Dbl r = (y - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;

    Dbl p = splatD (2.4994310224342319e-8);
    p = p * r + 2.7632293229671591e-7;
    p = p * r + 2.7557622514042699e-6;
    p = p * r + 2.4801486521572584e-5;
    p = p * r + 1.9841269432698292e-4;
    p = p * r + 1.3888888951223842e-3;
    p = p * r + 8.3333333335592620e-3;
    p = p * r + 4.1666666666492768e-2;
    p = p * r + 1.6666666666666169e-1;
    p = p * r + 5.0000000000000177e-1;
    p = p * r + 1.0;
    p = p * r + 1.0;
    return p * (Dbl) scale;
}

constexpr double logToDb = 8.685889638065035;         // 20 log10 (x) = ln (x) * 20 / ln (10)
constexpr double dbToLogGain = -0.11512925464970228;  // 10^(-dB/20) = e^(dB * -ln (10) / 20)

struct NeedAndBass
{
    Dbl need, bassOver;
};

void needDb (const float* peak, const float* bassPeak, const double* gain, double perCeiling, double bassMargin,
             double* need, double* bassOver, int n) noexcept
{
    const auto block = [=] (Dbl p, Dbl b, Dbl g)
    {
        const Dbl level = p * g;
        const Dbl over = level * perCeiling;
        const Bits64 above = over > 1.0;
        Dbl db {};

        if (anyLane (above))
            db = above ? logToDb * logOf (over) : db;

        const Dbl bassLevel = b * g * bassMargin;
        const Dbl bass = bassLevel >= level ? over : bassLevel * perCeiling;
        return NeedAndBass { db, bass < 1.0 ? splatD (1.0) : bass };
    };

    int i = 0;

    for (; i + doubleLanes <= n; i += doubleLanes)
    {
        const auto r = block (loadWidened (peak + i), loadWidened (bassPeak + i), loadD (gain + i));
        storeD (need + i, r.need);
        storeD (bassOver + i, r.bassOver);
    }

    if (i < n)
    {
        Dbl p {}, b {}, g {};

        for (int j = 0; i + j < n; ++j)
        {
            p[j] = (double) peak[i + j];
            b[j] = (double) bassPeak[i + j];
            g[j] = gain[i + j];
        }

        const auto r = block (p, b, g);

        for (int j = 0; i + j < n; ++j)
        {
            need[i + j] = r.need[j];
            bassOver[i + j] = r.bassOver[j];
        }
    }
}

void reductionGain (const double* grDb, double* gain, int n) noexcept
{
    const auto block = [] (Dbl gr, Dbl g)
    {
        const Bits64 reduced = gr > 0.0;
        return anyLane (reduced) ? (reduced ? expOf (gr * dbToLogGain) * g : g) : g;
    };

    int i = 0;

    for (; i + doubleLanes <= n; i += doubleLanes)
        storeD (gain + i, block (loadD (grDb + i), loadD (gain + i)));

    if (i < n)
    {
        Dbl gr {}, g {};

        for (int j = 0; i + j < n; ++j)
        {
            gr[j] = grDb[i + j];
            g[j] = gain[i + j];
        }

        const Dbl result = block (gr, g);

        for (int j = 0; i + j < n; ++j)
            gain[i + j] = result[j];
    }
}

void applyGain (const float* in, const double* gain, double ceiling, float* out, int n) noexcept
{
    int i = 0;

    for (; i + doubleLanes <= n; i += doubleLanes)
    {
        Dbl y = loadWidened (in + i) * loadD (gain + i);
        y = y < -ceiling ? splatD (-ceiling) : y;
        y = ceiling < y ? splatD (ceiling) : y;
        const HalfVec narrowed = __builtin_convertvector (y, HalfVec);
        __builtin_memcpy (out + i, &narrowed, sizeof (narrowed));
    }

    for (; i < n; ++i)
    {
        double y = (double) in[i] * gain[i];
        y = y < -ceiling ? -ceiling : y;
        out[i] = (float) (ceiling < y ? ceiling : y);
    }
}

double averageReduction (double* sums, const double* early, double windowLength, int n) noexcept
{
    Dbl deepest {};
    int i = 0;

    for (; i + doubleLanes <= n; i += doubleLanes)
    {
        Dbl a = loadD (sums + i) / windowLength;
        a = a < 0.0 ? splatD (0.0) : a;

        if (early != nullptr)
        {
            const Dbl e = loadD (early + i);
            a = a < e ? e : a;
        }

        storeD (sums + i, a);
        deepest = deepest < a ? a : deepest;
    }

    double most = 0.0;

    for (int j = 0; j < doubleLanes; ++j)
        most = most < deepest[j] ? deepest[j] : most;

    for (; i < n; ++i)
    {
        double a = sums[i] / windowLength;
        a = a < 0.0 ? 0.0 : a;
        a = early != nullptr && a < early[i] ? early[i] : a;
        sums[i] = a;
        most = most < a ? a : most;
    }

    return most;
}

//==============================================================================
// The sliding maximum: within each vector the lanes' maxima with the lanes
// before (or after) them, in two steps, and one step between vectors, where
// a running maximum takes one per value. A maximum is exact in any order.

constexpr double minusInfinity = -__builtin_inf();

inline Dbl largerD (Dbl a, Dbl b) noexcept
{
    return a < b ? b : a;
}

inline Dbl maxWithEarlierLanes (Dbl v) noexcept
{
    const Dbl none = splatD (minusInfinity);
   #if KTR_VECTOR_BYTES == 32
    v = largerD (v, __builtin_shufflevector (none, v, 0, 4, 5, 6));
    return largerD (v, __builtin_shufflevector (none, v, 0, 0, 4, 5));
   #else
    return largerD (v, __builtin_shufflevector (none, v, 0, 2));
   #endif
}

inline Dbl maxWithLaterLanes (Dbl v) noexcept
{
    const Dbl none = splatD (minusInfinity);
   #if KTR_VECTOR_BYTES == 32
    v = largerD (v, __builtin_shufflevector (v, none, 1, 2, 3, 4));
    return largerD (v, __builtin_shufflevector (v, none, 2, 3, 4, 4));
   #else
    return largerD (v, __builtin_shufflevector (v, none, 1, 2));
   #endif
}

inline Dbl lastLane (Dbl v) noexcept
{
   #if KTR_VECTOR_BYTES == 32
    return __builtin_shufflevector (v, v, 3, 3, 3, 3);
   #else
    return __builtin_shufflevector (v, v, 1, 1);
   #endif
}

inline Dbl firstLane (Dbl v) noexcept
{
   #if KTR_VECTOR_BYTES == 32
    return __builtin_shufflevector (v, v, 0, 0, 0, 0);
   #else
    return __builtin_shufflevector (v, v, 0, 0);
   #endif
}

double runningMax (const double* in, double* segment, const double* tail, double* out, int n, double running) noexcept
{
    int j = 0;
    Dbl carry = splatD (running);

    for (; j + doubleLanes <= n; j += doubleLanes)
    {
        Dbl v = loadD (in + j);
        v = v == v ? v : splatD (minusInfinity);
        storeD (segment + j, v);
        const Dbl upTo = largerD (carry, maxWithEarlierLanes (v));
        storeD (out + j, largerD (loadD (tail + j), upTo));
        carry = lastLane (upTo);
    }

    running = carry[0];

    for (; j < n; ++j)
    {
        const double v = in[j] == in[j] ? in[j] : minusInfinity;
        segment[j] = v;
        running = running < v ? v : running;
        out[j] = tail[j] < running ? running : tail[j];
    }

    return running;
}

void maxFromEnd (const double* values, double* maxima, int n) noexcept
{
    int k = n;

    for (; k % doubleLanes != 0; --k)
        maxima[k - 1] = maxima[k] < values[k - 1] ? values[k - 1] : maxima[k];

    Dbl carry = splatD (maxima[k]);

    for (; k > 0; k -= doubleLanes)
    {
        const Dbl fromHere = largerD (carry, maxWithLaterLanes (loadD (values + k - doubleLanes)));
        storeD (maxima + k - doubleLanes, fromHere);
        carry = firstLane (fromHere);
    }
}

//==============================================================================
// Recursions, one sample after another, both channels in one vector of two
// doubles. Where the target has fused multiply-adds, each output of a biquad
// waits on one of them rather than on a multiply and a subtract, and the
// recursion runs at twice the pace.

double weightedEnergy (const float* left, const float* right, int n, StereoBiquad& first, StereoBiquad& second) noexcept
{
    using Pair = StereoBiquad::Pair;
    auto s = first, h = second;
    const auto input = [=] (int i) { return Pair { (double) left[i], right != nullptr ? (double) right[i] : 0.0 }; };

    // Even and odd samples in two sums, so that neither waits on the other.
    Pair even {}, odd {};
    int i = 0;

    for (; i + 1 < n; i += 2)
    {
        const Pair a = h.process (s.process (input (i)));
        const Pair b = h.process (s.process (input (i + 1)));
        even += a * a;
        odd += b * b;
    }

    if (i < n)
    {
        const Pair a = h.process (s.process (input (i)));
        even += a * a;
    }

    first = s;
    second = h;
    const Pair sum = even + odd;
    return sum[0] + sum[1];
}

void bassReading (const float* left, const float* right, int n, StereoBiquad& bass, float* reading,
                  StereoBiquad* early, float* earlyLeft, float* earlyRight) noexcept
{
    using Pair = StereoBiquad::Pair;
    auto b = bass;
    const bool stereo = right != nullptr;

    const auto read = [&] (int i)
    {
        const Pair y = b.process (Pair { (double) left[i], stereo ? (double) right[i] : 0.0 });
        const auto l = (float) std::abs (y[0]);
        const auto r = (float) std::abs (y[1]);
        reading[i] = stereo && ! (l > r) ? r : l;
    };

    if (early == nullptr)
    {
        for (int i = 0; i < n; ++i)
            read (i);
    }
    else
    {
        auto e = *early;

        for (int i = 0; i < n; ++i)
        {
            read (i);
            const Pair y = e.process (Pair { (double) earlyLeft[i], (double) earlyRight[i] });
            earlyLeft[i] = (float) y[0];
            earlyRight[i] = (float) y[1];
        }

        *early = e;
    }

    bass = b;
}

// The all-pass as (x[i-1] + a x[i]) - a y[i-1]: each output waits on one
// multiply-add where the target has them.
void allPassAndBlock (float* left, float* right, int n, float* allPass, StereoBiquad& blocker, float* blockedLeft,
                      float* blockedRight) noexcept
{
    using Pair = StereoBiquad::Pair;
    auto dc = blocker;
    const bool stereo = right != nullptr, delayed = allPass != nullptr;
    const float a = delayed ? allPass[0] : 0.0f;
    float xl = delayed ? allPass[1] : 0.0f, yl = delayed ? allPass[2] : 0.0f;
    float xr = delayed ? allPass[3] : 0.0f, yr = delayed ? allPass[4] : 0.0f;

    for (int i = 0; i < n; ++i)
    {
        float l = left[i], r = 0.0f;

        if (delayed)
        {
            yl = (xl + a * l) - a * yl;
            xl = l;
            l = left[i] = yl;
        }

        if (stereo)
        {
            r = right[i];

            if (delayed)
            {
                yr = (xr + a * r) - a * yr;
                xr = r;
                r = right[i] = yr;
            }
        }

        const Pair y = dc.process (Pair { (double) l, (double) r });

        if (blockedLeft != nullptr)
        {
            blockedLeft[i] = (float) y[0];

            if (stereo)
                blockedRight[i] = (float) y[1];
        }
    }

    if (delayed)
    {
        allPass[1] = xl, allPass[2] = yl;
        allPass[3] = xr, allPass[4] = yr;
    }

    blocker = dc;
}

#undef KTR_LOW_HALVES_MIXED
#undef KTR_HIGH_HALVES_MIXED
#undef KTR_EVEN_LANES
#undef KTR_ODD_LANES

} // namespace
