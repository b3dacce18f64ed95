#pragma once

// The renders a file goes through: the scan that reads and measures it, the
// trial renders that measure a gain or a ceiling without writing, the final
// render that writes, and the search for the gain that meets a loudness
// target. Each plays the file through the plug-in's processor as a host does.

#include "CodecCheck.h"
#include "LoudnessReport.h"
#include "Options.h"
#include "Processor.h"
#include "Renderer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ktrrender
{

void setParameter (lm::Processor& p, const juce::String& id, float value);

/** A processor for `channels` with the options' preset and settings. */
std::unique_ptr<lm::Processor> makeProcessor (int channels, const Options& options, std::string& error);

/** The loudness search moves one gain along one grid: below 0 dB it is a
    clean gain before the limiter (a file louder than its target is turned
    down, as any loudness normaliser does), from 0 dB up it is the
    plug-in's input gain. */
struct Gain
{
    float preDb = 0.0f;   ///< -24 to 0
    float inputDb = 0.0f; ///< the plug-in's, 0 to 24
};

constexpr float lowestGainDb = -24.0f;

Gain splitGain (float totalDb);

/** How far the loudest decoded true peak lies over `ceilingDb`, dB. */
double overshootDb (const std::vector<CodecFigures>& figures, float ceilingDb);

/** Reads the input through once: checks it and measures it (into
    `albumMeter` too, where given). */
bool scanInput (const Job& job, FileResult& r, Progress& progress, StreamingLoudness* albumMeter = nullptr);

/** The output loudness at `totalDb`, without writing anything. */
double trialRender (const Job& job, lm::Processor& p, float totalDb, FileResult& r, Progress& progress,
                    StreamingLoudness* albumMeter = nullptr);

/** The codecs' figures of the output at `totalDb`, without writing anything. */
std::vector<CodecFigures> codecTrial (const Job& job, const Options& options, lm::Processor& p, float totalDb, FileResult& r,
                                      Progress& progress);

/** Renders at `totalDb`, measures and writes the output through a temporary file. */
void finalRender (const Job& job, const Options& options, lm::Processor& p, float totalDb, FileResult& r, Progress& progress,
                  StreamingLoudness* albumMeter = nullptr, bool measureCodecs = true);

struct Search
{
    float totalDb = 0.0f;
    TargetOutcome outcome = TargetOutcome::missed;
    double lufs = LoudnessFigures::none;
};

/** The total gain, on the input gain's grid from -24 to +24 dB, whose render
    lands on the target (see RenderPasses.cpp). */
Search searchGain (double target, double inputLufs, float stepDb, const std::function<double (float)>& loudnessAt,
                   const std::function<bool()>& failed);

/** The input gain's step, dB. */
float gainStepDb (lm::Processor& p);

/** fn (0) to fn (count - 1) on up to `threads` threads. */
void parallelFor (size_t count, int threads, const std::function<void (size_t)>& fn);

} // namespace ktrrender
