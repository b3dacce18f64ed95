#include "LoudnessReport.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>

namespace ktrrender
{

namespace
{
    double toDb (double linear)
    {
        return linear > 0.0 ? 20.0 * std::log10 (linear) : LoudnessFigures::none;
    }

    /** Calls one of the library's loudness queries; minus infinity where it has no value. */
    template <typename Query>
    double ask (Query query, ebur128_state* st)
    {
        double value = 0.0;
        return query (st, &value) == EBUR128_SUCCESS && std::isfinite (value) ? value : LoudnessFigures::none;
    }
} // namespace

StreamingLoudness::StreamingLoudness (int channels, double sampleRate, Measure what)
    : numChannels (channels),
      measure (what),
      all (what == Measure::everything),
      hop (std::max (1, (int) std::lround (sampleRate * 0.1))),
      momentaryWindow ((int) std::lround (sampleRate * 0.4)),
      shortTermWindow ((int) std::lround (sampleRate * 3.0)),
      interleaved ((size_t) (hop * channels))
{
    // The histogram keeps the gating blocks in a fixed number of bins instead
    // of a list that grows with the programme (within 0.002 LU of the list on
    // the integrated loudness; loudness range in 0.1 LU steps).
    const int mode = EBUR128_MODE_HISTOGRAM
                     | (what == Measure::everything ? EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_M | EBUR128_MODE_S
                                                          | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK
                        : what == Measure::peaks    ? EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK
                        : what == Measure::loudnessOverTime ? EBUR128_MODE_M
                                                    : EBUR128_MODE_I);
    state = ebur128_init ((unsigned) channels, (unsigned long) std::lround (sampleRate), mode);
}

StreamingLoudness::~StreamingLoudness()
{
    if (state != nullptr)
        ebur128_destroy (&state);
}

void StreamingLoudness::add (const float* const* channels, int count)
{
    for (int pos = 0; pos < count;)
    {
        const auto n = std::min (count - pos, hop - held);

        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < n; ++i)
                interleaved[(size_t) ((held + i) * numChannels + ch)] = channels[ch][pos + i];

        held += n;
        pos += n;

        if (held == hop)
            flushHop();
    }
}

// The audio goes to the meter in 100 ms hops, the meters' update period, and
// the maxima count windows that lie wholly inside the signal.
void StreamingLoudness::flushHop()
{
    if (state == nullptr || held == 0)
        return;

    ebur128_add_frames_float (state, interleaved.data(), (size_t) held);
    fed += held;
    held = 0;

    if (! all && measure != Measure::loudnessOverTime)
        return;

    double momentary = 0.0, shortTerm = 0.0;
    readHop (momentary, shortTerm);

    if (all && fed >= momentaryWindow)
        f.maxMomentaryLufs = std::max (f.maxMomentaryLufs, momentary);
    if (all && fed >= shortTermWindow)
        f.maxShortTermLufs = std::max (f.maxShortTermLufs, shortTerm);

    if (onHop)
    {
        double peak = 0.0, value = 0.0;

        for (int ch = 0; all && ch < numChannels; ++ch)
            if (ebur128_prev_true_peak (state, (unsigned) ch, &value) == EBUR128_SUCCESS)
                peak = std::max (peak, value);

        onHop ({ momentary, shortTerm, toDb (peak) });
    }
}

// Each reading sums the samples of its whole window again, so it is taken
// once per hop; a plot's hops sum the hops' own energies instead.
void StreamingLoudness::readHop (double& momentaryLufs, double& shortTermLufs)
{
    if (measure != Measure::loudnessOverTime)
    {
        momentaryLufs = ask (ebur128_loudness_momentary, state);
        shortTermLufs = ask (ebur128_loudness_shortterm, state);
        return;
    }

    double hopLufs = 0.0;
    const bool read = ebur128_loudness_window (state, 100, &hopLufs) == EBUR128_SUCCESS && std::isfinite (hopLufs);
    hopEnergies[hopsSeen++ % hopEnergies.size()] = read ? std::pow (10.0, (hopLufs + 0.691) / 10.0) : 0.0;

    const auto over = [this] (size_t hops)
    {
        double sum = 0.0;
        const auto n = std::min (hops, hopsSeen);
        for (size_t k = 0; k < n; ++k)
            sum += hopEnergies[(hopsSeen - 1 - k) % hopEnergies.size()];

        // As the meter does, a window not yet full counts its missing part as silence.
        const auto energy = sum / (double) hops;
        return energy > 0.0 ? 10.0 * std::log10 (energy) - 0.691 : LoudnessFigures::none;
    };

    momentaryLufs = over (4);
    shortTermLufs = over (hopEnergies.size());
}

LoudnessFigures StreamingLoudness::figures()
{
    flushHop();

    if (state == nullptr)
        return f;

    if (measure == Measure::loudnessOverTime)
        return f;

    if (measure != Measure::peaks)
        f.integratedLufs = ask (ebur128_loudness_global, state);

    if (measure == Measure::integrated)
        return f;

    if (all)
    {
        // A signal shorter than a window reads that window once, at its end.
        if (fed > 0 && fed < momentaryWindow)
            f.maxMomentaryLufs = ask (ebur128_loudness_momentary, state);
        if (fed > 0 && fed < shortTermWindow)
            f.maxShortTermLufs = ask (ebur128_loudness_shortterm, state);

        f.rangeLu = std::max (0.0, ask (ebur128_loudness_range, state));
    }

    double value = 0.0, truePeak = 0.0, samplePeak = 0.0;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        if (ebur128_true_peak (state, (unsigned) ch, &value) == EBUR128_SUCCESS)
            truePeak = std::max (truePeak, value);
        if (ebur128_sample_peak (state, (unsigned) ch, &value) == EBUR128_SUCCESS)
            samplePeak = std::max (samplePeak, value);
    }

    f.truePeakDbtp = toDb (truePeak);
    f.samplePeakDbfs = toDb (samplePeak);
    return f;
}

double StreamingLoudness::integratedLufsOf (const std::vector<StreamingLoudness*>& parts)
{
    std::vector<ebur128_state*> states;

    for (auto* p : parts)
    {
        p->flushHop();

        if (p->state != nullptr)
            states.push_back (p->state);
    }

    double value = 0.0;
    return ! states.empty() && ebur128_loudness_global_multiple (states.data(), states.size(), &value) == EBUR128_SUCCESS
                   && std::isfinite (value)
               ? value
               : LoudnessFigures::none;
}

} // namespace ktrrender
