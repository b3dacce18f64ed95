#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ktrtest
{

constexpr double pi = 3.14159265358979323846;

/** Two channels of float audio. */
struct Stereo
{
    explicit Stereo (std::size_t n = 0) : ch { std::vector<float> (n, 0.0f), std::vector<float> (n, 0.0f) } {}

    std::size_t size() const { return ch[0].size(); }
    std::array<std::vector<float>, 2> ch;
};

/** A small deterministic generator (xorshift), so that noise is the same everywhere. */
class Noise
{
public:
    explicit Noise (std::uint64_t seed) : state (seed * 0x9E3779B97F4A7C15ull + 1) {}

    /** Uniform in [-1, 1). */
    float next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (float) ((double) (state >> 11) * (2.0 / 9007199254740992.0) - 1.0);
    }

private:
    std::uint64_t state;
};

/** Runs `process (pointers, channels, count)` over the whole signal in blocks of `block` samples. */
template <typename Fn>
void inBlocks (Stereo& s, int channels, int block, Fn&& process)
{
    const int n = (int) s.size();

    for (int pos = 0; pos < n; pos += block)
    {
        const int len = std::min (block, n - pos);
        float* ptrs[2] = { s.ch[0].data() + pos, channels > 1 ? s.ch[1].data() + pos : nullptr };
        process (ptrs, channels, len);
    }
}

inline double dB (double linear) { return 20.0 * std::log10 (linear); }

} // namespace ktrtest
