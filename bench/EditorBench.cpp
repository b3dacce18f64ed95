/*  Editor benchmark: what the open window costs the message thread.

    - Tick/scale:1|2/window:100|200: one 30 Hz tick with live meter values (a swinging gain
      reduction, drifting momentary and short-term loudness, a true peak that
      rises now and then), then
      the paint that the tick asks for, done the way JUCE's Linux window peer
      does it: the rectangles the tick marked dirty are cleared in an ARGB
      image and the whole component tree is painted, clipped to them, at the
      display scale. 300 ticks (10 s of an open window) per repetition.
      window:200 is the window sized by the user to 200 %, which paints as
      many pixels on a display scale of 1 as window:100 does on one of 2.
    - FullPaint/scale:1|2/window:100|200: the whole window painted at once,
      as when it opens or is uncovered, after the tick has run.

    Only the message thread's work is timed: the audio that fills the loudness
    meter runs before any timing, and handing the pixels to the X server is
    left out (it grows with the dirty area, which the summary prints). */

#include "Editor.h"
#include "Processor.h"
#include "ui/RepaintRecorder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace
{
constexpr int ticksPerRepetition = 300;
constexpr int repetitions = 5;
constexpr double tickSeconds = 1.0 / 30.0;

/** A processor that has run a few seconds of loud audio, so that every
    readout has a value, and its editor inside a screen. */
struct OpenEditor
{
    OpenEditor (int scale, int windowPercent) : scaleFactor (scale)
    {
        proc.setEditorScale ((float) windowPercent / 100.0f);
        proc.prepareToPlay (48000.0, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;

        for (int block = 0; block < 500; ++block)
        {
            for (int i = 0; i < 512; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    buffer.setSample (ch, i, 0.5f * (float) std::sin (0.031 * (block * 512 + i) + ch));
            proc.processBlock (buffer, midi);
        }

        editor.reset (static_cast<lm::Editor*> (proc.createEditor()));
        screen.hold (*editor);
        image = juce::Image (juce::Image::ARGB, editor->getWidth() * scale, editor->getHeight() * scale,
                             true, juce::SoftwareImageType());
        paint (screen.getLocalBounds());
        screen.takeDirty();
    }

    ~OpenEditor()
    {
        screen.removeChildComponent (editor.get());
    }

    /** Writes the meter values the audio thread would have published by tick n. */
    void publish (int n)
    {
        const auto t = n * tickSeconds;
        proc.grDb.store ((float) (-4.5 + 4.0 * std::sin (2.0 * 3.14159 * t / 1.7) + 0.8 * std::sin (t * 23.0)));
        proc.loudness.momentaryLufs.store ((float) (-13.0 + 3.0 * std::sin (t * 1.7)));
        proc.loudness.shortTermLufs.store ((float) (-14.0 + 1.5 * std::sin (t / 2.9)));
        proc.loudness.truePeakDb.store ((float) (-1.0 + 0.1 * std::floor (t / 4.0)));
    }

    /** Paints the screen clipped to dirty (in logical pixels), as the peer does. */
    void paint (const juce::RectangleList<int>& dirty)
    {
        juce::RectangleList<int> physical;
        for (auto r : dirty)
            physical.add (r * scaleFactor);

        for (auto r : physical)
            image.clear (r);

        juce::LowLevelGraphicsSoftwareRenderer context (image, {}, physical);
        context.addTransform (juce::AffineTransform::scale ((float) scaleFactor));
        juce::Graphics g (context);
        editor->paintEntireComponent (g, true);
    }

    int scaleFactor;
    lm::Processor proc;
    uitest::RepaintRecorder screen;
    std::unique_ptr<lm::Editor> editor;
    juce::Image image;
    int tick = 0;
    double dirtyPixels = 0.0;
    double dirtyRects = 0.0;
};

void Tick (benchmark::State& state)
{
    OpenEditor open ((int) state.range (0), (int) state.range (1));

    for (auto _ : state)
    {
        open.publish (open.tick++);
        open.editor->timerCallback();
        const auto dirty = open.screen.takeDirty();

        for (auto r : dirty)
            open.dirtyPixels += (double) r.getWidth() * r.getHeight();

        open.dirtyRects += dirty.getNumRectangles();

        open.paint (dirty);
        benchmark::DoNotOptimize (open.image.getPixelAt (0, 0));
    }

    state.counters["dirty_px"] = benchmark::Counter (open.dirtyPixels, benchmark::Counter::kAvgIterations);
    state.counters["dirty_rects"] = benchmark::Counter (open.dirtyRects, benchmark::Counter::kAvgIterations);
}

void FullPaint (benchmark::State& state)
{
    OpenEditor open ((int) state.range (0), (int) state.range (1));

    for (auto _ : state)
    {
        open.publish (open.tick++);
        open.editor->timerCallback();
        open.screen.takeDirty();
        open.paint (open.screen.getLocalBounds());
        benchmark::DoNotOptimize (open.image.getPixelAt (0, 0));
    }
}

// The fastest of the repetitions: on a shared machine the least disturbed one.
double fastest (const std::vector<double>& v) { return *std::min_element (v.begin(), v.end()); }

void sizes (benchmark::internal::Benchmark* b)
{
    b->ArgNames ({ "scale", "window" })->Args ({ 1, 100 })->Args ({ 2, 100 })->Args ({ 1, 200 });
}

BENCHMARK (Tick)->Apply (sizes)->Iterations (ticksPerRepetition)
    ->Repetitions (repetitions)->ComputeStatistics ("min", fastest)->Unit (benchmark::kMicrosecond);
BENCHMARK (FullPaint)->Apply (sizes)->Iterations (ticksPerRepetition / 10)
    ->Repetitions (repetitions)->ComputeStatistics ("min", fastest)->Unit (benchmark::kMicrosecond);

} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    // Fonts, images and components need JUCE's GUI side; no display is needed.
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf ("\nOne tick every %.1f ms: a tick of T microseconds costs T / %.0f %% of one core.\n",
                 tickSeconds * 1000.0, tickSeconds * 1.0e6 / 100.0);
    return 0;
}
