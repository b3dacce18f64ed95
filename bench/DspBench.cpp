/*  DSP benchmark: stereo, 48 kHz, 512-sample blocks.

    - JuceUpDown / JuceUpOnly: juce::dsp::Oversampling configured as dyn::Oversampler
      is (two half-band equiripple stages, maximum quality, integer latency),
      a round trip and an up-sampling only, with no other work.
    - OversamplerUpDown / OversamplerUpOnly: dyn::Oversampler doing the same, with the
      kernels this CPU gets (kernels:1) or the portable ones (kernels:0).
    - ColourStage/<mode>: dyn::ColorStage::process in Clean, Warm and Tape.
    - ColourSwitch/<rate>: a Clean block, then a Warm block, whose call first
      brings the idle shaped path up to date: the cost of a switch, at 48 and
      192 kHz (in the summary as milliseconds per pair of blocks).
    - Limiter: dyn::Limiter::process (+6 dB into a -1 dBTP ceiling, so that it
      reduces the gain much of the time).
    - LimiterOnBass: the same at +12 dB on a sustained bass under a kick, where
      the bass hold is at work on every sample.
    - ColourAndLimiter/<mode>: both, as the processor runs them.
    - Loudness: dyn::Loudness::process alone, on the limited program, as the
      processor feeds it the output.
    - Plugin/<mode>/<auto>: lm::Processor::processBlock, the whole audio path
      with the loudness meter, at the same settings, in the release mode Manual
      (auto:0) or Auto (auto:1); PluginPortable the same with the portable
      kernels in both oversamplers' stages.
    - Kernel/<name>/kernels: one kernel alone on what it gets from one
      stereo block in the plug-in (the curves 2 x 4 x 512 samples, the
      detector's crests 2 x 512 peaks from 4x samples, the need, the
      reduction's gain and the output 512 samples per channel), portable
      (kernels:0) or the widest (kernels:1).
    - Shaping/mode/vectorised: the Warm or Tape curve alone on one block's
      oversampled samples, scalar with std::tanh / std::atan or vectorised.

    Every iteration first copies the next block of a two-second program-like
    signal into the work buffer, as a host would hand over a fresh block. At the
    end a summary gives nanoseconds per stereo sample and the real-time factor
    (seconds of audio per second of one core), from the fastest of five
    repetitions (the least disturbed on a shared machine), and the speed-ups of
    the project's oversampler over JUCE's measured in the same run. */

#include "Processor.h"
#include "dsp/ColorStage.h"
#include "dsp/Limiter.h"
#include "dsp/Loudness.h"

#include <benchmark/benchmark.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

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

/** Two seconds of a program-like stereo signal peaking at about -3 dBFS, or
    of a sustained bass (45 and 55 Hz) under a kick. */
struct Program
{
    explicit Program (bool bass = false)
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

                if (bass)
                {
                    x[i] = (float) (0.45 * kick + 0.3 * std::sin (2.0 * pi * 45.0 * t) + 0.25 * std::sin (2.0 * pi * 55.0 * t + c)
                                    + 0.02 * noise());
                    continue;
                }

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

const Program& bassProgram()
{
    static const Program p (true);
    return p;
}

/** The work block: the next 512 samples of the program, refilled per iteration. */
struct Work
{
    explicit Work (const Program& source = program()) : buffer (2, blockSize), p (source) {}

    float* const* next()
    {
        if (pos + (size_t) blockSize > p.ch[0].size())
            pos = 0;

        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, p.ch[(size_t) c].data() + pos, blockSize);

        pos += (size_t) blockSize;
        return buffer.getArrayOfWritePointers();
    }

    juce::AudioBuffer<float> buffer;
    const Program& p;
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
void JuceOversampling (benchmark::State& state, bool down)
{
    juce::ScopedNoDenormals noDenormals;
    auto os = makeJuceOversampler();
    Work work;

    for (auto _ : state)
    {
        juce::dsp::AudioBlock<float> block (work.next(), 2, blockSize);
        auto up = os->processSamplesUp (block);
        benchmark::DoNotOptimize (up.getChannelPointer (0));

        if (down)
            os->processSamplesDown (block);

        benchmark::ClobberMemory();
    }

    finish (state);
}

void OwnOversampling (benchmark::State& state, bool down)
{
    juce::ScopedNoDenormals noDenormals;
    dyn::Oversampler os;
    os.prepare (blockSize);

    if (state.range (0) == 0)
        os.useKernels (dyn::portableVectorKernels());

    state.SetLabel (os.kernelSet().name);
    Work work;

    for (auto _ : state)
    {
        auto* const* channels = work.next();
        auto* const* up = os.processUp (channels, 2, blockSize);
        benchmark::DoNotOptimize (up[0]);

        if (down)
            os.processDown (channels, 2, blockSize);

        benchmark::ClobberMemory();
    }

    finish (state);
}

void JuceUpDown (benchmark::State& state) { JuceOversampling (state, true); }
void JuceUpOnly (benchmark::State& state) { JuceOversampling (state, false); }
void OversamplerUpDown (benchmark::State& state) { OwnOversampling (state, true); }
void OversamplerUpOnly (benchmark::State& state) { OwnOversampling (state, false); }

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

void ColourSwitch (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    dyn::ColorStage colour;
    colour.prepare ((double) state.range (0), blockSize);
    Work work;

    // Fill what the stage keeps of its input, so that every switch catches up in full.
    for (int i = 0; i < 2000; ++i)
        colour.process (work.next(), 2, blockSize, 0, 3.0f);

    for (auto _ : state)
    {
        colour.process (work.next(), 2, blockSize, 0, 3.0f);
        colour.process (work.next(), 2, blockSize, 1, 3.0f);
        benchmark::ClobberMemory();
    }
}

void runLimiter (benchmark::State& state, const Program& source, float inputDb)
{
    juce::ScopedNoDenormals noDenormals;
    dyn::Limiter limiter;
    limiter.prepare (rate, blockSize);
    auto p = limiterParams();
    p.inputDb = inputDb;
    Work work (source);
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

void Limiter (benchmark::State& state) { runLimiter (state, program(), limiterParams().inputDb); }
void LimiterOnBass (benchmark::State& state) { runLimiter (state, bassProgram(), 12.0f); }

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

void Loudness (benchmark::State& state)
{
    juce::ScopedNoDenormals noDenormals;
    dyn::Loudness meter;
    meter.prepare (rate);

    // The meter sees what the limiter lets out, as in the processor.
    Program limited;
    {
        dyn::Limiter limiter;
        limiter.prepare (rate, blockSize);
        const auto p = limiterParams();
        std::array<float*, 2> channels {};

        for (size_t pos = 0; pos + (size_t) blockSize <= limited.ch[0].size(); pos += (size_t) blockSize)
        {
            for (size_t c = 0; c < 2; ++c)
                channels[c] = limited.ch[c].data() + pos;
            limiter.process (channels.data(), 2, blockSize, p);
        }
    }

    Work work (limited);

    for (auto _ : state)
    {
        auto* const* channels = work.next();
        meter.process (channels[0], channels[1], blockSize);
        benchmark::ClobberMemory();
    }

    finish (state);
}

void runPlugin (benchmark::State& state, bool portable)
{
    lm::Processor processor;
    const auto set = [&processor] (const char* id, float value)
    {
        auto* p = processor.apvts.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    };
    const auto p = limiterParams();
    set ("lm_input", p.inputDb);
    set ("lm_ceiling", p.ceilingDb);
    set ("lm_release", p.releaseMs);
    set ("lm_color", (float) state.range (0));
    set ("lm_release_mode", (float) state.range (1)); // 0 Manual, 1 Auto
    processor.prepareToPlay (rate, blockSize);

    if (portable)
    {
        processor.colourStage.oversampler.useKernels (dyn::portableVectorKernels());
        processor.limiter.oversampler.useKernels (dyn::portableVectorKernels());
    }

    state.SetLabel (processor.limiter.oversampler.kernelSet().name);
    Work work;
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        work.next();
        processor.processBlock (work.buffer, midi);
        benchmark::ClobberMemory();
    }

    finish (state);
}

void Plugin (benchmark::State& state) { runPlugin (state, false); }
void PluginPortable (benchmark::State& state) { runPlugin (state, true); }

/** One kernel alone on the data one stereo block gives it in the plug-in
    (see the list at the top), with inputs like the plug-in's: the program's
    samples, driven; reductions everywhere, as when limiting. */
void Kernel (benchmark::State& state, const std::string& which)
{
    const auto& k = state.range (0) == 0 ? dyn::portableVectorKernels() : dyn::vectorKernels();
    state.SetLabel (k.name);
    const float g = (float) std::pow (10.0, 3.0 / 20.0);
    const float t = std::tanh (0.25f);
    constexpr int n4 = 4 * blockSize;
    std::vector<float> source (2 + n4), x (2 + n4), peak (blockSize), bass (blockSize), out (blockSize);
    std::vector<double> gain (blockSize), need (blockSize), bassOver (blockSize), gr (blockSize);

    for (size_t i = 0; i < source.size(); ++i)
        source[i] = 1.5f * program().ch[0][i];

    for (int i = 0; i < blockSize; ++i)
    {
        peak[(size_t) i] = std::abs (source[(size_t) (4 * i)]) * 2.0f;
        bass[(size_t) i] = 0.7f * peak[(size_t) i];
        gain[(size_t) i] = 2.0;
        gr[(size_t) i] = 3.0 + std::abs (source[(size_t) i]);
    }

    for (auto _ : state)
    {
        if (which == "warmCurve" || which == "tapeCurve")
        {
            for (int ch = 0; ch < 2; ++ch)
            {
                std::copy (source.begin(), source.begin() + n4, x.begin());

                if (which == "warmCurve")
                    k.warmCurve (x.data(), n4, g, t, g * (1.0f - t * t));
                else
                    k.tapeCurve (x.data(), n4, g);
            }
        }
        else if (which == "crestPeak")
        {
            for (int ch = 0; ch < 2; ++ch)
                k.crestPeak (source.data() + 2, out.data(), blockSize);
        }
        else if (which == "needDb")
        {
            k.needDb (peak.data(), bass.data(), gain.data(), 1.12, 1.26, need.data(), bassOver.data(), blockSize);
        }
        else if (which == "reductionGain")
        {
            std::fill (gain.begin(), gain.end(), 2.0);
            k.reductionGain (gr.data(), gain.data(), blockSize);
        }
        else if (which == "applyGain")
        {
            for (int ch = 0; ch < 2; ++ch)
                k.applyGain (source.data(), gain.data(), 0.89, out.data(), blockSize);
        }

        benchmark::DoNotOptimize (x.data());
        benchmark::DoNotOptimize (out.data());
        benchmark::DoNotOptimize (need.data());
        benchmark::DoNotOptimize (gain.data());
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

KTR_BENCH (JuceUpDown);
KTR_BENCH (JuceUpOnly);
KTR_BENCH (OversamplerUpDown)->ArgName ("kernels")->Arg (0)->Arg (1);
KTR_BENCH (OversamplerUpOnly)->ArgName ("kernels")->Arg (0)->Arg (1);
KTR_BENCH (ColourStage)->ArgName ("mode")->Arg (0)->Arg (1)->Arg (2);
KTR_BENCH (ColourSwitch)->ArgName ("rate")->Arg (48000)->Arg (192000);
KTR_BENCH (Limiter);
KTR_BENCH (LimiterOnBass);
KTR_BENCH (ColourAndLimiter)->ArgName ("mode")->Arg (0)->Arg (1)->Arg (2);
KTR_BENCH (Loudness);
KTR_BENCH (Plugin)->ArgNames ({ "mode", "auto" })->ArgsProduct ({ { 0, 1, 2 }, { 0, 1 } });
KTR_BENCH (PluginPortable)->ArgNames ({ "mode", "auto" })->Args ({ 1, 1 });
KTR_BENCH (Shaping)->ArgNames ({ "mode", "vectorised" })->ArgsProduct ({ { 1, 2 }, { 0, 1 } });

#define KTR_KERNEL_BENCH(name) \
    BENCHMARK_CAPTURE (Kernel, name, std::string (#name))->ArgName ("kernels")->Arg (0)->Arg (1) \
        ->Repetitions (repetitions)->ComputeStatistics ("min", fastest)

KTR_KERNEL_BENCH (warmCurve);
KTR_KERNEL_BENCH (tapeCurve);
KTR_KERNEL_BENCH (crestPeak);
KTR_KERNEL_BENCH (needDb);
KTR_KERNEL_BENCH (reductionGain);
KTR_KERNEL_BENCH (applyGain);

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
        std::printf ("\nSummary: stereo, %.0f Hz, %d-sample blocks; CPU time of the fastest of %d repetitions\n\n",
                     rate, blockSize, repetitions);
        std::printf ("%-30s %17s %12s\n", "benchmark", "ns/stereo sample", "x real time");

        for (const auto& [name, seconds] : minima)
            if (name.rfind ("ColourSwitch", 0) != 0)
                std::printf ("%-30s %17.1f %12.1f\n", name.c_str(), seconds / blockSize * 1e9, (blockSize / rate) / seconds);

        for (const auto& [name, seconds] : minima)
            if (name.rfind ("ColourSwitch", 0) == 0)
                std::printf ("%-30s %10.3f ms for a Clean block and the Warm block after it\n", name.c_str(), seconds * 1e3);

        std::printf ("\nSpeed-up over juce::dsp::Oversampling, same run (fastest; medians in brackets):\n");
        speedUp ("up and down", "JuceUpDown", "OversamplerUpDown/kernels:1");
        speedUp ("up only", "JuceUpOnly", "OversamplerUpOnly/kernels:1");
        speedUp ("up and down, portable kernels", "JuceUpDown", "OversamplerUpDown/kernels:0");
        speedUp ("up only, portable kernels", "JuceUpOnly", "OversamplerUpOnly/kernels:0");

        if (minima.count ("Plugin/mode:1") != 0)
            std::printf ("\nWhole plug-in, Warm, limiting: %.1f x real time (target: at least 400).\n",
                         (blockSize / rate) / minima.at ("Plugin/mode:1"));

        if (minima.count ("PluginPortable/mode:1") != 0)
            std::printf ("The same with the portable kernels: %.1f x real time (target: at least 250).\n",
                         (blockSize / rate) / minima.at ("PluginPortable/mode:1"));
    }

private:
    void speedUp (const char* what, const std::string& juce, const std::string& ours) const
    {
        if (minima.count (juce) == 0 || minima.count (ours) == 0)
            return;

        std::printf ("  %-32s %6.2f x  (%.2f x)   target: at least 4\n", what,
                     minima.at (juce) / minima.at (ours), medians.at (juce) / medians.at (ours));
    }

    std::map<std::string, double> medians, minima;
};

} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    juce::ScopedJuceInitialiser_GUI juce; // the processor's parameter state needs the message manager
    program(); // build the test signals before any timing
    bassProgram();

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
