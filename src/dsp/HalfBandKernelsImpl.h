// The kernels' bodies. Included by one source file per instruction set, each
// inside a namespace of its own and with KTR_VECTOR_BYTES set to that set's
// register width, so that one text serves every target. It includes nothing
// itself, since it is read inside a namespace; the includer brings <cmath>.

namespace
{

typedef float Vec __attribute__ ((vector_size (KTR_VECTOR_BYTES)));
constexpr int lanes = KTR_VECTOR_BYTES / (int) sizeof (float);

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

void symmetricFir (const float* x, float* even, int n, const float* c, int m) noexcept
{
    const int back = 2 * m + 1;
    int i = 0;

    // Four vectors of outputs at once: four independent accumulator chains hide
    // the latency of the multiply-adds, and each coefficient is broadcast once.
    for (; i + 4 * lanes <= n; i += 4 * lanes)
    {
        Vec a0 {}, a1 {}, a2 {}, a3 {};
        const float* p = x + i;

        for (int j = 0; j <= m; ++j)
        {
            const Vec cj = splat (c[j]);
            const float* lo = p - j;
            const float* hi = p - back + j;
            a0 += cj * (load (lo) + load (hi));
            a1 += cj * (load (lo + lanes) + load (hi + lanes));
            a2 += cj * (load (lo + 2 * lanes) + load (hi + 2 * lanes));
            a3 += cj * (load (lo + 3 * lanes) + load (hi + 3 * lanes));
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

        for (int j = 0; j <= m; ++j)
            a += splat (c[j]) * (load (p - j) + load (p - back + j));

        store (even + i, a);
    }

    for (; i < n; ++i)
    {
        float a = 0.0f;
        const float* p = x + i;

        for (int j = 0; j <= m; ++j)
            a += c[j] * (p[-j] + p[-back + j]);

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

void firPeak (const float* x, float* peak, int n, const float* c, int taps) noexcept
{
    int i = 0;

    // Four vectors of outputs at once: one multiply-add chain each, so that
    // four are in flight while each waits on its last.
    for (; i + 4 * lanes <= n; i += 4 * lanes)
    {
        Vec a[4] {};

        for (int t = 0; t < taps; ++t)
        {
            const Vec ct = splat (c[t]);

            for (int v = 0; v < 4; ++v)
                a[v] += ct * load (x + i + v * lanes - t);
        }

        for (int v = 0; v < 4; ++v)
        {
            const Vec p = load (peak + i + v * lanes);
            const Vec m = a[v] < 0 ? -a[v] : a[v];
            store (peak + i + v * lanes, m > p ? m : p);
        }
    }

    for (; i + lanes <= n; i += lanes)
    {
        Vec a {};

        for (int t = 0; t < taps; ++t)
            a += splat (c[t]) * load (x + i - t);

        const Vec p = load (peak + i);
        a = a < 0 ? -a : a;
        store (peak + i, a > p ? a : p);
    }

    for (; i < n; ++i)
    {
        float a = 0.0f;

        for (int t = 0; t < taps; ++t)
            a += c[t] * x[i - t];

        a = a < 0.0f ? -a : a;
        peak[i] = a > peak[i] ? a : peak[i];
    }
}

inline Vec magnitude (Vec v) noexcept
{
    return v < 0 ? -v : v;
}

void crest (const float* x, float* out, int n) noexcept
{
    int k = 0;

    // Where the sample is not a crest the quotient is not used; a zero or
    // NaN curvature there only makes a lane that the select discards.
    for (; k + lanes <= n; k += lanes)
    {
        const Vec a = magnitude (load (x + k - 2)), b = magnitude (load (x + k - 1)), c = magnitude (load (x + k));
        const Vec curvature = (b - a) + (b - c);
        const auto isCrest = (b >= a) & (b >= c) & (curvature > 0);
        const Vec d = a - c;
        const Vec vertex = b + d * d / (curvature * 8.0f);
        store (out + k, isCrest ? vertex : b);
    }

    for (; k < n; ++k)
    {
        const float a = std::abs (x[k - 2]), b = std::abs (x[k - 1]), c = std::abs (x[k]);
        const float curvature = (b - a) + (b - c);
        out[k] = b >= a && b >= c && curvature > 0.0f ? b + (a - c) * (a - c) / (curvature * 8.0f) : b;
    }
}

void addCentre (const float* even, const float* odd, float centre, float* out, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = even[i] + centre * odd[i];
}

#undef KTR_LOW_HALVES_MIXED
#undef KTR_HIGH_HALVES_MIXED
#undef KTR_EVEN_LANES
#undef KTR_ODD_LANES

} // namespace
