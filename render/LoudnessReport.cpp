#include "LoudnessReport.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace ktrrender
{

namespace
{
    struct StateDeleter
    {
        void operator() (ebur128_state* st) const { ebur128_destroy (&st); }
    };

    using State = std::unique_ptr<ebur128_state, StateDeleter>;

    double toDb (double linear)
    {
        return linear > 0.0 ? 20.0 * std::log10 (linear) : LoudnessFigures::none;
    }

    State makeState (const juce::AudioBuffer<float>& audio, double sampleRate, int mode)
    {
        return State (ebur128_init ((unsigned) audio.getNumChannels(), (unsigned long) std::lround (sampleRate), mode));
    }

    /** Feeds the audio in 100 ms hops (the meters' update period) and calls
        `afterHop` with the number of samples fed so far after each one. */
    template <typename AfterHop>
    void feed (ebur128_state* st, const juce::AudioBuffer<float>& audio, double sampleRate, AfterHop&& afterHop)
    {
        const auto channels = audio.getNumChannels();

        const auto hop = std::max (1, (int) std::lround (sampleRate * 0.1));
        std::vector<float> interleaved ((size_t) (hop * channels));

        for (int pos = 0; pos < audio.getNumSamples(); pos += hop)
        {
            const auto count = std::min (hop, audio.getNumSamples() - pos);

            for (int ch = 0; ch < channels; ++ch)
            {
                const auto* src = audio.getReadPointer (ch, pos);
                for (int i = 0; i < count; ++i)
                    interleaved[(size_t) (i * channels + ch)] = src[i];
            }

            ebur128_add_frames_float (st, interleaved.data(), (size_t) count);
            afterHop (pos + count);
        }
    }

    /** Calls one of the library's loudness queries; minus infinity where it has no value. */
    template <typename Query>
    double ask (Query query, ebur128_state* st)
    {
        double value = 0.0;
        return query (st, &value) == EBUR128_SUCCESS && std::isfinite (value) ? value : LoudnessFigures::none;
    }
} // namespace

LoudnessFigures measureLoudness (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    LoudnessFigures f;
    const auto st = makeState (audio, sampleRate,
                               EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_M | EBUR128_MODE_S
                                   | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
    if (st == nullptr)
        return f;

    const auto momentaryWindow = (int) std::lround (sampleRate * 0.4);
    const auto shortTermWindow = (int) std::lround (sampleRate * 3.0);

    // The maxima count windows that lie wholly inside the signal; a signal
    // shorter than a window reads that window once, at its end.
    auto update = [&] (int fed, int window, double& maximum, auto query)
    {
        if (fed < window && fed < audio.getNumSamples())
            return;

        maximum = std::max (maximum, ask (query, st.get()));
    };

    feed (st.get(), audio, sampleRate, [&] (int fed)
          {
              update (fed, momentaryWindow, f.maxMomentaryLufs, ebur128_loudness_momentary);
              update (fed, shortTermWindow, f.maxShortTermLufs, ebur128_loudness_shortterm);
          });

    f.integratedLufs = ask (ebur128_loudness_global, st.get());
    f.rangeLu = std::max (0.0, ask (ebur128_loudness_range, st.get()));

    double value = 0.0, truePeak = 0.0, samplePeak = 0.0;

    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        if (ebur128_true_peak (st.get(), (unsigned) ch, &value) == EBUR128_SUCCESS)
            truePeak = std::max (truePeak, value);
        if (ebur128_sample_peak (st.get(), (unsigned) ch, &value) == EBUR128_SUCCESS)
            samplePeak = std::max (samplePeak, value);
    }

    f.truePeakDbtp = toDb (truePeak);
    f.samplePeakDbfs = toDb (samplePeak);
    return f;
}

double measureIntegratedLufs (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    const auto st = makeState (audio, sampleRate, EBUR128_MODE_I);

    if (st == nullptr)
        return LoudnessFigures::none;

    feed (st.get(), audio, sampleRate, [] (int) {});
    return ask (ebur128_loudness_global, st.get());
}

} // namespace ktrrender
