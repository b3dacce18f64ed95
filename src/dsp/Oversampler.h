#pragma once

#include "dsp/VectorKernels.h"

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace juce::dsp
{
template <typename SampleType> class Oversampling;
}

namespace dyn
{

/** A 4x oversampler: two 2x half-band equiripple FIR stages designed by
    juce::dsp::FilterDesign exactly as juce::dsp::Oversampling designs them for
    two stages at maximum quality, with the same integer-latency compensation
    (a Thiran all-pass fractional delay on the way down), so it produces the
    same output as that class within float rounding, several times faster.

    Each stage keeps a linear history per channel (the previous block's last
    samples in front of the new ones), so the filters run over contiguous
    memory, vectorised across output samples, and the history moves once per
    block instead of once per sample. The inner loops are chosen once for the
    widest vector unit the CPU has (VectorKernels.h).

    `prepare` allocates and clears; processing runs on at most two channels and
    `maxBlock` host samples and allocates nothing. */
class Oversampler
{
public:
    static constexpr int factor = 4;

    /** Which filters the way up uses. `roundTrip` is the design above, for a
        signal that is shaped and brought back down. `peakDetector` is for a
        copy that is only measured, of a signal band-limited to 0.4525 fs
        (GuardBandFilter.h): its first stage is flat to 0.453 fs with 88 dB
        of image rejection, its second, which only has to keep the first's
        images out, is short; its way up is much shorter than `latency`. */
    enum class Filters { roundTrip, peakDetector };

    /** Designs the filters, sizes every buffer for blocks of up to `maxBlock`
        host samples on up to two channels, clears the state and sets `latency`.
        Not for the audio thread. */
    void prepare (int maxBlock, Filters filters = Filters::roundTrip);

    /** Clears the filter state. */
    void reset() noexcept;

    /** Up-samples `numSamples` samples of `numChannels` channels and returns the
        4x channels: 4 x `numSamples` samples each, valid and writable until the
        next call. Only the first `numChannels` pointers are meaningful. */
    float* const* processUp (const float* const* input, int numChannels, int numSamples) noexcept;

    /** Down-samples the 4x channels that the last processUp returned (shaped
        in place or not) into `numSamples` samples of each output channel. */
    void processDown (float* const* output, int numChannels, int numSamples) noexcept;

    /** The first-order Thiran all-pass that ends the way down, for one
        channel: y[n] = x[n-1] + a (x[n] - y[n-1]). Not `active` where the
        design needs no fractional delay or the reference runs. */
    struct AllPass
    {
        float a = 0.0f;
        float xPrev = 0.0f, yPrev = 0.0f;
        bool active = false;

        float process (float x) noexcept
        {
            yPrev = (xPrev + a * x) - a * yPrev; // the form of allPassAndBlock (VectorKernels.h)
            xPrev = x;
            return yPrev;
        }
    };

    /** processDown without its all-pass, for an owner with a per-sample loop
        of its own: it runs `allPass[ch].process`, where active, on every
        output sample in order, and the all-pass's recursion overlaps its
        other work instead of taking a pass of its own. */
    void processDownToAllPass (float* const* output, int numChannels, int numSamples) noexcept;

    /** Per channel; see processDownToAllPass. */
    std::array<AllPass, 2> allPass;

    /** The round trip's latency in whole host samples, fractional delay
        included, of the round-trip design (61 at any host rate); 0 until the
        first `prepare`. Both designs report it, so that every owner delays its
        audio alike: the peak detector's way up is shorter (`upLatency`), and
        its readings lead the audio by the difference. */
    int latency = 0;

    /** The delay of the way up alone, in host samples (fractional). */
    float upLatency = 0.0f;

    /** The lowest gain of the way up over the band from 0 to `edge` x the
        host rate: its pass band's ripple, by which a peak there reads low. */
    double upGainFloor (double edge) const;

    /** The kernel set in use; `useKernels` picks another one (the tests hold
        every set against the reference). Not for the audio thread. */
    const VectorKernels& kernelSet() const noexcept { return *kernels; }
    void useKernels (const VectorKernels& k) noexcept { kernels = &k; }

    /** When set before `prepare` of the round-trip design, this object runs
        juce::dsp::Oversampling configured the same way instead of its own
        filters, so that the tests can compare the whole plug-in's output with
        both. */
    static inline std::atomic<bool> useJuceReference { false };

    Oversampler();
    ~Oversampler();

private:
    /** One half-band filter, reduced to what the kernels need: m+1 coefficient
        pairs and the centre tap (both scaled by the stage's gain). */
    struct HalfBand
    {
        std::vector<float> pairs;
        float centre = 0.0f;
        int m = 0;
        int order = 0;

        void design (float transitionWidth, float stopbandDb, float gain);
        int history() const noexcept { return 2 * m + 1; }
    };

    struct Channel
    {
        std::vector<float> up0, up1, out4;                      // up: stage inputs with history, 4x result
        std::vector<float> downEven1, downOdd1, down2x;         // down, 4x -> 2x
        std::vector<float> downEven0, downOdd0;                 // down, 2x -> 1x
    };

    void upStage (const HalfBand&, float* x, float* out, int n) noexcept;
    void downStage (const HalfBand&, const float* in, float* even, float* odd, float* out, int n) noexcept;

    std::array<HalfBand, 2> up, down;
    std::array<Channel, 2> channels;
    std::array<float*, 2> out4 {};
    std::vector<float> evenScratch;
    int maxSamples = 0;
    const VectorKernels* kernels = &portableVectorKernels();
    std::unique_ptr<juce::dsp::Oversampling<float>> reference;
    std::array<float*, 2> referenceOut {};
};

} // namespace dyn
