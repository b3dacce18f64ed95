#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <limits>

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

/** Measures everything in the report. */
LoudnessFigures measureLoudness (const juce::AudioBuffer<float>& audio, double sampleRate);

/** Measures the integrated loudness alone, which is all the loudness search needs. */
double measureIntegratedLufs (const juce::AudioBuffer<float>& audio, double sampleRate);

} // namespace ktrrender
