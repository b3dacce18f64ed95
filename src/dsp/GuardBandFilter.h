#pragma once

#include "dsp/VectorKernels.h"

#include <array>
#include <vector>

namespace dyn
{

/** A linear-phase low-pass that empties the guard band between the top of
    the audible band and fs/2, where no interpolator of practical length reads
    a signal's peaks: content there has inter-sample peaks that grow without
    bound as it nears fs/2, and a 4x detector whose up-sampler is flat to
    0.453 fs reads it low. After this filter nothing above 0.4525 fs is left
    to misread (at least `stopbandDb` down), so a peak the detector reads is
    a peak an ideal reconstruction reads.

    The pass band reaches 19 kHz at 44.1 and 48 kHz and 0.3877 fs above (a
    fixed fraction of the rate, so the filter costs the same everywhere but at
    44.1 kHz, where the transition is narrowest), flat within 0.003 dB. The
    top of the band stops short of 20 kHz at 44.1 and 48 kHz because meters
    that resample to 192 kHz with a short filter (ffmpeg's, through
    libswresample's default) read 19 to 21 kHz partly attenuated and partly
    as images above fs/2, whose sum on dense content reads up to 0.2 dB above
    the true peak: with the band ending by 19.96 kHz (44.1 kHz) and 21.7 kHz
    (48 kHz), such a meter reads full-band noise at the ceiling.
    Kaiser-windowed sinc of odd length: the delay is a whole number of
    samples, `latency`.

    `prepare` allocates and clears; `process` runs in place on at most two
    channels and at most `maxBlock` samples and allocates nothing. */
class GuardBandFilter
{
public:
    static constexpr double stopbandEdge = 0.4525;   // of the sample rate
    static constexpr double stopbandDb = -70.0;

    /** Designs the filter for `sampleRate`, sizes the history for blocks of up
        to `maxBlock` samples and clears it. */
    void prepare (double sampleRate, int maxBlock);

    void reset() noexcept;

    /** Filters `numSamples` samples of `numChannels` (at most 2) channels in place. */
    void process (float* const* channels, int numChannels, int numSamples) noexcept;

    /** The delay in samples: half the filter's length. */
    int latency = 0;

    /** Where the pass band ends, Hz. */
    double passbandEdgeHz = 0.0;

    /** The filter's taps, centre tap at index `latency` (for the tests). */
    std::vector<double> taps;

private:
    std::vector<float> pairs; // taps folded about the centre, the centre's halved (see process)
    std::array<std::vector<float>, 2> history; // the last 2 latency inputs, then the block
    int maxSamples = 0;
    const VectorKernels* kernels = &vectorKernels();
};

} // namespace dyn
