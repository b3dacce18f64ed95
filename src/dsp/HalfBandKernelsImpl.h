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
    return Vec {} + v;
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

void interleave (const float* even, const float* odd, float centre, float* out, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        out[2 * i] = even[i];
        out[2 * i + 1] = centre * odd[i];
    }
}

void deinterleave (const float* in, float* even, float* odd, int n) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        even[i] = in[2 * i];
        odd[i] = in[2 * i + 1];
    }
}

void firPeak (const float* x, float* peak, int n, const float* c, int taps) noexcept
{
    int i = 0;

    for (; i + 2 * lanes <= n; i += 2 * lanes)
    {
        Vec a0 {}, a1 {};

        for (int t = 0; t < taps; ++t)
        {
            const Vec ct = splat (c[t]);
            a0 += ct * load (x + i - t);
            a1 += ct * load (x + i + lanes - t);
        }

        const Vec p0 = load (peak + i), p1 = load (peak + i + lanes);
        a0 = a0 < 0 ? -a0 : a0;
        a1 = a1 < 0 ? -a1 : a1;
        store (peak + i, a0 > p0 ? a0 : p0);
        store (peak + i + lanes, a1 > p1 ? a1 : p1);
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

} // namespace
