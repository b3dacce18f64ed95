#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <ebur128.h>

#include <array>
#include <functional>
#include <limits>
#include <vector>

namespace ktrrender
{

/** One signal's loudness and peaks after EBU R 128 / ITU-R BS.1770, measured
    by libebur128. Loudness values are minus infinity where there is nothing to
    measure (silence, or a signal shorter than the window). */
struct LoudnessFigures
{
    static constexpr double none = -std::numeric_limits<double>::infinity();

    double integratedLufs = none;
    double rangeLu = 0.0;
    double maxShortTermLufs = none;
    double maxMomentaryLufs = none;
    double truePeakDbtp = none;
    double samplePeakDbfs = none;
};

/** What a StreamingLoudness measures: all of the report, only the integrated
    loudness (all the loudness search needs), only the peaks (all a codec's
    decoded stream needs), or only the momentary and short-term loudness of
    each hop (all a plot of the input needs). */
enum class Measure
{
    everything,
    integrated,
    peaks,
    loudnessOverTime
};

/** Measures audio that arrives in blocks of any size. Memory does not grow
    with the length. */
class StreamingLoudness
{
public:
    StreamingLoudness (int channels, double sampleRate, Measure what);
    ~StreamingLoudness();

    StreamingLoudness (const StreamingLoudness&) = delete;
    StreamingLoudness& operator= (const StreamingLoudness&) = delete;

    void add (const float* const* channels, int count);

    /** What each 100 ms hop leaves on the meters, for a plot over time. */
    struct Hop
    {
        double momentaryLufs, shortTermLufs, truePeakDbtp; ///< the last of the hop's own peak
    };

    /** Called after every hop, where set (with Measure::everything, or
        Measure::loudnessOverTime, whose hops carry no true peak). */
    std::function<void (const Hop&)> onHop;

    /** The figures so far; measures what is still held back first. */
    LoudnessFigures figures();

    /** The integrated loudness of several measurements taken as one
        programme: all their gating blocks together, as BS.1770 gates a
        programme made of parts (an album of tracks). */
    static double integratedLufsOf (const std::vector<StreamingLoudness*>& parts);

private:
    void flushHop();
    void readHop (double& momentaryLufs, double& shortTermLufs);

    ebur128_state* state = nullptr;
    int numChannels;
    Measure measure;
    bool all;
    int hop, held = 0;
    juce::int64 fed = 0;
    int momentaryWindow, shortTermWindow;
    std::vector<float> interleaved;
    LoudnessFigures f;

    // With Measure::loudnessOverTime, the energy of each of the last 3 s of
    // hops: the windows are sums of these rather than of the samples again.
    std::array<double, 30> hopEnergies {};
    size_t hopsSeen = 0;
};

} // namespace ktrrender
