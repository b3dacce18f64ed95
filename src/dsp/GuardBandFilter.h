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
    44.1 kHz, where the transition is narrowest), flat within 0.003 dB
    (0.005 dB in the form below). The top of the band stops short of 20 kHz
    at 44.1 and 48 kHz because meters
    that resample to 192 kHz with a short filter (ffmpeg's, through
    libswresample's default) read 19 to 21 kHz partly attenuated and partly
    as images above fs/2, whose sum on dense content reads up to 0.2 dB above
    the true peak: with the band ending by 19.96 kHz (44.1 kHz) and 21.7 kHz
    (48 kHz), such a meter reads full-band noise at the ceiling.
    Kaiser-windowed sinc of odd length: the delay is a whole number of
    samples, `latency`.

    Where the transition is narrowest (44.1 kHz and below: 0.0215 of the
    rate), that sinc is long (201 taps at 44.1 kHz), and the filter takes
    another form with the same delay: the delayed input less the narrow band
    next to fs/2, which is a narrow low-pass moved up by fs/2. A narrow
    low-pass is cheap as an interpolated FIR, an equiripple filter F taken
    at every other sample, F(z^2), whose images an equiripple filter I of 13
    taps removes: y = x delayed -+ F(z^2) I(-z) x, the sign that cancels
    the input at fs/2, with I(-z) the image filter's taps of odd index
    negated. At 44.1 kHz: 45 coefficient pairs
    for F and 7 for I where the sinc has 101, flat within 0.005 dB to
    19 kHz, 70 dB down from 0.4525 fs. `taps` is then the response of the
    whole.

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
    bool designComplementary (double passFraction);
    void processComplementary (float* const* channels, int numChannels, int numSamples) noexcept;
    void split (const float* x, float* const* byParity, int n, int firstParity) const noexcept;
    void merge (const float* even, const float* odd, float* out, int n, int firstParity) const noexcept;

    /** Taps of odd length 2m + 1 folded about the centre, the centre's halved, as the kernel takes them. */
    static std::vector<float> folded (const std::vector<double>& h);

    std::vector<float> pairs; // the sinc's taps folded (see folded)
    std::array<std::vector<float>, 2> history; // the last 2 latency inputs (complementary: latency), then the block
    int maxSamples = 0;
    const VectorKernels* kernels = &vectorKernels();

    // The complementary form (see above).
    bool complementary = false;
    std::vector<float> narrowPairs, imagePairs; // F, and I (-z), folded
    int narrowM = 0, imageM = 0;
    int pad = 0;        // the delay the narrow band waits beyond its own, to `latency`
    float sign = 1.0f;  // + or -, so that the narrow band cancels the input from 0.4525 fs
    int parity = 0;     // of the number of samples filtered so far
    std::vector<float> imaged;                            // the block through I (-z)
    std::array<std::vector<float>, 2> narrowed;           // F's output on the even and odd samples
    std::array<std::array<std::vector<float>, 2>, 2> phases; // per channel, I (-z)'s even and odd samples: history, then the block's
    std::array<std::vector<float>, 2> waiting;             // per channel, the narrow band's last `pad` samples, then the block's
};

} // namespace dyn
