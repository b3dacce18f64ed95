/*  DSP benchmark: stereo, 48 kHz, 512-sample blocks.

    - Floor: two juce::dsp::Oversampling objects configured as dyn::Oversampler does, one
      running up and down, one up only, with no other work.
    - ColourStage/<mode>: dyn::ColorStage::process in Clean, Warm and Tape.
    - Limiter: dyn::Limiter::process (+6 dB into a -1 dBTP ceiling, so that it
      reduces the gain much of the time).
    - ColourAndLimiter/<mode>: both, as the processor runs them.
    - FloorPlusStdTanh: the floor plus a plain std::tanh on every oversampled
      sample, for scale.
    - Shaping/mode/vectorised: the Warm or Tape curve alone on one block's
      oversampled samples, scalar with std::tanh / std::atan or vectorised.

    Every iteration first copies the next block of a two-second program-like
    signal into the work buffer, as a host would hand over a fresh block. At the
    end a summary gives nanoseconds per stereo sample, the real-time factor
    (seconds of audio per second of one core) and the ratio to the floor, from
    the fastest of five repetitions (the least disturbed on a shared machine),
    with the ratio of the medians beside it. */

#include "dsp/ColorStage.h"
#include "dsp/Limiter.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;
constexpr double pi = 3.14159265358979323846;

/** Two seconds of a program-like stereo signal peaking at about -3 dBFS. */
struct Program
{
    Program()
    {
        const size_t n = (size_t) (2.0 * rate);
        std::uint64_t state = 12345;
        auto noise = [&state]
        {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return (double) (state >> 11) * (2.0 / 9007199254740992.0) - 1.0;
        };

        for (int c = 0; c < 2; ++c)
        {
            auto& x = ch[(size_t) c];
            x.resize (n);
            double lp = 0.0;

            for (size_t i = 0; i < n; ++i)
            {
                const double t = (double) i / rate;
                const double beat = std::fmod (t, 0.5);
                const double kick = std::exp (-beat * 18.0) * std::sin (2.0 * pi * 55.0 * beat * (1.0 + 2.0 * std::exp (-beat * 40.0)));
                lp += 0.2 * (noise() - lp);
                x[i] = (float) (0.45 * kick
                                + 0.15 * std::sin (2.0 * pi * (220.0 + 3.0 * c) * t) * (0.6 + 0.4 * std::sin (2.0 * pi * 0.7 * t))
                                + 0.08 * std::sin (2.0 * pi * 1760.0 * t + c)
                                + 0.35 * lp
                                + 0.02 * noise());
            }

            float peak = 0.0f;

            for (float v : x)
                peak = std::max (peak, std::abs (v));

            for (float& v : x)
                v *= 0.7f / peak;
        }
    }

    std::array<std::vector<float>, 2> ch;
};

const Program& program()
{
    static const Program p;
    return p;
}

/** The work block: the next 512 samples of the program, refilled per iteration. */
struct Work
{
    Work() : buffer (2, blockSize) {}

    float* const* next()
    {
        const auto& p = program();

        if (pos + (size_t) blockSize > p.ch[0].size())
            pos = 0;

        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, p.ch[(size_t) c].data() + pos, blockSize);

        pos += (size_t) blockSize;
        return buffer.getArrayOfWritePointers();
    }

    juce::AudioBuffer<float> buffer;
    size_t pos = 0;
};

std::unique_ptr<juce::dsp::Oversampling<float>> makeJuceOversampler()
{
    auto os = std::make_unique<juce::dsp::Oversampling<float>> (
        2, 2, juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, true, true);
    os->initProcessing (blockSize);
    os->reset();
    return os;
}

dyn::LimParams limiterParams()
{
    dyn::LimParams p;
    p.inputDb = 6.0f;
    p.ceilingDb = -1.0f;
    p.releaseMs = 100.0f;
    return p;
}

void finish (benchmark::State& state)
{
    state.SetItemsProcessed ((int64_t) state.iterations() * blockSize);
}

//==============================================================================
void Floor (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    auto upDown = makeJuceOversampler();
    auto upOnly = makeJuceOversampler();
    Work work;

    for (auto _ : state)
    {
        juce::dsp::AudioBlock<float> block (work.next(), 2, blockSize);
        upDown->processSamplesUp (block);
        upDown->processSamplesDown (block);
        auto up = upOnly->processSamplesUp (block);
        benchmark::DoNotOptimize (up.getChannelPointer (0));
        benchmark::ClobberMemory();
    }

    finish (state);
}

void FloorPlusStdTanh (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    auto upDown = makeJuceOversampler();
    auto upOnly = makeJuceOversampler();
    Work work;

    for (auto _ : state)
    {
        juce::dsp::AudioBlock<float> block (work.next(), 2, blockSize);
        auto up = upDown->processSamplesUp (block);

        for (size_t c = 0; c < 2; ++c)
        {
            float* x = up.getChannelPointer (c);

            for (size_t i = 0; i < up.getNumSamples(); ++i)
                x[i] = std::tanh (x[i]);
        }

        upDown->processSamplesDown (block);
        auto up2 = upOnly->processSamplesUp (block);
        benchmark::DoNotOptimize (up2.getChannelPointer (0));
        benchmark::ClobberMemory();
    }

    finish (state);
}

void ColourStage (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const auto mode = (int) state.range (0);
    dyn::ColorStage colour;
    colour.prepare (rate, blockSize);
    Work work;

    for (auto _ : state)
    {
        colour.process (work.next(), 2, blockSize, mode, 3.0f);
        benchmark::ClobberMemory();
    }

    finish (state);
}

void Limiter (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    dyn::Limiter limiter;
    limiter.prepare (rate, blockSize);
    const auto p = limiterParams();
    Work work;
    float deepest = 0.0f;

    for (auto _ : state)
    {
        limiter.process (work.next(), 2, blockSize, p);
        deepest = std::min (deepest, limiter.lastGrDb);
        benchmark::ClobberMemory();
    }

    state.counters["deepestGrDb"] = deepest;
    finish (state);
}

void ColourAndLimiter (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    const auto mode = (int) state.range (0);
    dyn::ColorStage colour;
    dyn::Limiter limiter;
    colour.prepare (rate, blockSize);
    limiter.prepare (rate, blockSize);
    const auto p = limiterParams();
    Work work;

    for (auto _ : state)
    {
        auto* const* channels = work.next();
        colour.process (channels, 2, blockSize, mode, 3.0f);
        limiter.process (channels, 2, blockSize, p);
        benchmark::ClobberMemory();
    }

    finish (state);
}

/** The shaping step alone on one block's oversampled samples (2 x 4 x 512):
    arg 0 picks Warm or Tape, arg 1 the scalar curve with std::tanh / std::atan
    (the scalar definition) or the vectorised block form that `process` runs. */
void Shaping (benchmark::State& state)
{
    const bool tape = state.range (0) == 2;
    const bool vectorised = state.range (1) == 1;
    const float g = (float) std::pow (10.0, 3.0 / 20.0);
    std::vector<float> source (8 * blockSize), x (8 * blockSize);

    for (size_t i = 0; i < source.size(); ++i)
        source[i] = 1.5f * program().ch[0][i];

    for (auto _ : state)
    {
        std::copy (source.begin(), source.end(), x.begin());

        if (vectorised)
        {
            if (tape)
                dyn::ColorStage::shapeTape (x.data(), x.size(), g);
            else
                dyn::ColorStage::shapeWarm (x.data(), x.size(), g);
        }
        else
        {
            for (auto& v : x)
                v = tape ? dyn::ColorStage::tapeCurve (v, g) : dyn::ColorStage::warmCurve (v, g);
        }

        benchmark::DoNotOptimize (x.data());
        benchmark::ClobberMemory();
    }

    finish (state);
}

constexpr int repetitions = 5;

// The fastest of the repetitions: on a shared machine the least disturbed one.
double fastest (const std::vector<double>& v) { return *std::min_element (v.begin(), v.end()); }

#define KTR_BENCH(fn) BENCHMARK (fn)->Repetitions (repetitions)->ComputeStatistics ("min", fastest)

KTR_BENCH (Floor);
KTR_BENCH (FloorPlusStdTanh);
KTR_BENCH (ColourStage)->ArgName ("mode")->Arg (0)->Arg (1)->Arg (2);
KTR_BENCH (Limiter);
KTR_BENCH (ColourAndLimiter)->ArgName ("mode")->Arg (0)->Arg (1)->Arg (2);
KTR_BENCH (Shaping)->ArgNames ({ "mode", "vectorised" })->ArgsProduct ({ { 1, 2 }, { 0, 1 } });

//==============================================================================
/** The console report, plus the median and the fastest CPU time per block of
    every benchmark, kept for the summary. */
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);

        for (const auto& run : runs)
        {
            if (run.error_occurred || run.run_type != Run::RT_Aggregate)
                continue;

            const auto seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier (run.time_unit);
            auto name = run.run_name.str();

            if (const auto cut = name.find ("/repeats:"); cut != std::string::npos)
                name.erase (cut);

            if (run.aggregate_name == "median")
                medians[name] = seconds;
            else if (run.aggregate_name == "min")
                minima[name] = seconds;
        }
    }

    void printSummary() const
    {
        if (minima.count ("Floor") == 0 || medians.count ("Floor") == 0)
            return;

        const double floorMin = minima.at ("Floor"), floorMedian = medians.at ("Floor");

        std::printf ("\nSummary: stereo, %.0f Hz, %d-sample blocks; CPU time of the fastest of %d repetitions\n"
                     "(the ratio of the medians in the last column)\n\n",
                     rate, blockSize, repetitions);
        std::printf ("%-28s %17s %12s %15s %15s\n", "benchmark", "ns/stereo sample", "x real time", "ratio to floor", "(of medians)");

        for (const auto& [name, seconds] : minima)
        {
            const auto median = medians.count (name) != 0 ? medians.at (name) : seconds;
            std::printf ("%-28s %17.1f %12.1f %15.3f %15.3f\n", name.c_str(), seconds / blockSize * 1e9,
                         (blockSize / rate) / seconds, seconds / floorMin, median / floorMedian);
        }

        std::printf ("\nTarget: ColourAndLimiter at most 1.3 x Floor.\n");
    }

private:
    std::map<std::string, double> medians, minima;
};

} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    program(); // build the test signal before any timing

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
