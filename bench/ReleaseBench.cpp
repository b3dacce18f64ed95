/*  How much the limiter moves the gain to reach a loudness, against another
    true-peak limiter at the same settings, on programme material.

      build/bench/ktr_release_bench [options] [FILE ...]

      --mode manual|auto|both  which release modes of ours to measure (default
                               both where the plug-in has the mode, else manual)
      --lookahead MS           our lookahead (default 2 ms; the peer's is fixed)
      --step DB                the input-gain sweep's step (default 0.5 dB)
      --seconds S              the excerpt's length (default 30 s)
      --no-peer                measure ours alone

    FILE is any audio file JUCE reads here (WAV, AIFF, FLAC, Ogg Vorbis), or
    ARCHIVE#MEMBER for a file inside a zip archive (a game's .pk3). Without
    files: the music-like and bass-heavy mixes of tests/dsp/ProgramSignals.h,
    and four produced recordings from Debian's nexuiz-music package (Ogg
    Vorbis in /usr/share/games/nexuiz/data/music.pk3) where it is installed.
    Each recording is cut to its loudest excerpt (the whole file when
    shorter) and scaled to a -1 dBFS sample peak, as the mixes are.

    The other limiter is the digital peak limiter of Debian's x42-plugins
    (its stereo LV2 plug-in), hosted here in-process through lilv as the
    tests' LV2 host runs a plug-in (bench/PeerLimiter.h); lv2apply cannot run
    it (it has an atom port). Its controls:
      gain       input gain, dB            = ours
      threshold  ceiling, dB               = -1
      release    release time, seconds     = ours / 1000
      truepeak   true-peak detection       = on
      enable     1;   latency (output)     = removed when aligning

    Both limiters: Clean (ours), into -1 dBTP, releases 10 and 100 ms, input
    gain swept from +4 to +8 dB, 512-sample blocks, latency removed. For each
    render, with x the input times the input gain and y the output aligned to
    it, in 0.5 ms windows of both channels:
      g = <x,y> / <x,x>, in dB: the gain the limiter applied to that window
        (a window 60 dB under the median, or silent, holds the one before);
      movement: the rms of g high-passed at 20 Hz (and at 100 Hz), second-order
        Butterworth run forwards and backwards, over the louder half of the
        windows by <x,x>, the first and last half second left out;
      residual: |y - g x|^2 / |y|^2, what is left beyond a gain, its mean over
        the same windows in dB;
    x and y both low-passed (flat to 17 kHz, 70 dB down from 19 kHz, linear
    phase) for g and the residual: our output carries nothing above 19.96 kHz
    at 44.1 kHz and 21.7 kHz at 48 (its guard band, flat to 19 kHz), and what it leaves out there is neither a gain nor
    something added;
    and the integrated loudness of y (libebur128). The other limiter's
    movement and residual are read off its own sweep at our loudness, by
    linear interpolation in loudness; its sweep is extended past +8 dB (or
    below +4) until it spans our loudness or its loudness stops growing. A
    row marked '~' is louder (or quieter) than the other limiter gets: it is
    compared with the other limiter's loudest (or quietest) point. */

#include "Processor.h"
#include "dsp/VectorKernels.h"
#include "../tests/ProcessorTestSupport.h"
#include "../tests/dsp/DspTestSignals.h"
#include "../tests/dsp/IntegratedLoudness.h"
#include "../tests/dsp/ProgramSignals.h"
#include "PeerLimiter.h"

#include <ebur128.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <ctime>
#include <string>
#include <vector>

using namespace ktrtest;

namespace
{
using namespace releasebench;

constexpr double sweepFromDb = 4.0, sweepToDb = 8.0;
constexpr double windowSeconds = 0.0005;
constexpr double edgeSeconds = 0.5;    // left out of the statistics: the limiter settling, the filters' ends
constexpr double excerptHopSeconds = 1.0;

const char* const releaseModeId = "lm_release_mode";
const char* const nexuizArchive = "/usr/share/games/nexuiz/data/music.pk3";
const char* const nexuizTracks[] { "beast-of-insanity", "calling-bogus", "digital-pursuit", "chaos-fog" };

struct Piece
{
    std::string name;
    double rate;
    Stereo audio;
};

enum class Mode { manual, automatic };

const char* modeName (Mode m) { return m == Mode::manual ? "Manual" : "Auto"; }

/** Our lookahead for every render of the run (--lookahead). */
float ourLookaheadMs = 2.0f;


//==============================================================================
// Material

/** The stretch of `excerptSeconds` with the most energy, on whole seconds. */
Stereo loudestExcerpt (const Stereo& s, double rate, double excerptSeconds)
{
    const auto length = (size_t) (excerptSeconds * rate);

    if (s.size() <= length)
        return s;

    const auto hop = (size_t) (excerptHopSeconds * rate);
    std::vector<double> prefix { 0.0 }; // energy up to each hop

    for (size_t start = 0; start + hop <= s.size(); start += hop)
    {
        double e = 0.0;

        for (const auto& x : s.ch)
            for (size_t i = start; i < start + hop; ++i)
                e += (double) x[i] * x[i];

        prefix.push_back (prefix.back() + e);
    }

    const auto hopsPerExcerpt = std::min (length / hop, prefix.size() - 1);
    size_t best = 0;

    for (size_t k = 0; k + hopsPerExcerpt < prefix.size(); ++k)
        if (prefix[k + hopsPerExcerpt] - prefix[k] > prefix[best + hopsPerExcerpt] - prefix[best])
            best = k;

    Stereo out (length);

    for (size_t c = 0; c < 2; ++c)
        std::copy_n (s.ch[c].begin() + (std::ptrdiff_t) (best * hop), length, out.ch[c].begin());

    return out;
}

/** One gain for both channels, so the image stays. */
void scaleToPeak (Stereo& s, double peakDb)
{
    float peak = 0.0f;

    for (const auto& x : s.ch)
        for (float v : x)
            peak = std::max (peak, std::abs (v));

    if (peak <= 0.0f)
        return;

    const auto gain = (float) (std::pow (10.0, peakDb / 20.0) / peak);

    for (auto& x : s.ch)
        for (auto& v : x)
            v *= gain;
}

/** A file, or ARCHIVE#MEMBER inside a zip archive, as stereo. */
std::unique_ptr<juce::AudioFormatReader> openAudio (juce::AudioFormatManager& formats, const juce::String& spec, juce::String& error)
{
    if (! spec.contains ("#"))
    {
        const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (spec));

        if (! file.existsAsFile())
            return error = "no such file", nullptr;

        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        return reader == nullptr ? (error = "not an audio file this build reads", nullptr) : std::move (reader);
    }

    const juce::File archive (juce::File::getCurrentWorkingDirectory().getChildFile (spec.upToFirstOccurrenceOf ("#", false, false)));
    const auto member = spec.fromFirstOccurrenceOf ("#", false, false);
    juce::ZipFile zip (archive);
    const auto index = zip.getIndexOfFileName (member);

    if (index < 0)
        return error = "no such member in " + archive.getFullPathName(), nullptr;

    // The Ogg reader seeks; a member of an archive is read whole first.
    std::unique_ptr<juce::InputStream> entry (zip.createStreamForEntry (index));
    juce::MemoryBlock bytes;

    if (entry == nullptr || entry->readIntoMemoryBlock (bytes) <= 0)
        return error = "cannot read the member", nullptr;

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (std::make_unique<juce::MemoryInputStream> (bytes, true)));
    return reader == nullptr ? (error = "not an audio file this build reads", nullptr) : std::move (reader);
}

std::optional<Piece> loadPiece (const juce::String& spec, double excerptSeconds)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    juce::String error;
    const auto reader = openAudio (formats, spec, error);

    if (reader == nullptr || reader->lengthInSamples <= 0)
    {
        std::fprintf (stderr, "ktr_release_bench: %s: %s\n", spec.toRawUTF8(), error.isEmpty() ? "empty" : error.toRawUTF8());
        return std::nullopt;
    }

    const auto n = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, n);
    reader->read (&buffer, 0, n, 0, true, true);

    Stereo whole ((size_t) n);

    for (int c = 0; c < 2; ++c)
    {
        const auto* from = buffer.getReadPointer (std::min (c, (int) reader->numChannels - 1));
        std::copy (from, from + n, whole.ch[(size_t) c].begin());
    }

    Piece piece { spec.fromLastOccurrenceOf ("/", false, false).upToLastOccurrenceOf (".", false, false).toStdString(),
                  reader->sampleRate, loudestExcerpt (whole, reader->sampleRate, excerptSeconds) };
    scaleToPeak (piece.audio, -1.0);
    return piece;
}

std::vector<juce::String> defaultFiles()
{
    std::vector<juce::String> files;

    if (juce::File (nexuizArchive).existsAsFile())
        for (const auto* track : nexuizTracks)
            files.push_back (juce::String (nexuizArchive) + "#sound/cdtracks/" + track + ".ogg");
    else
        std::printf ("(no produced recordings: %s is missing; apt-get install nexuiz-music)\n", nexuizArchive);

    return files;
}

//==============================================================================
// Rendering

/** The thread's CPU seconds for our processBlock over the piece (what a host's
    wrapper calls), in a colour and a release mode at the run's lookahead. */
double ourCpuSeconds (const Piece& piece, const Setting& s, int colour, Mode mode)
{
    lm::Processor p;
    p.setBusesLayout ({ { juce::AudioChannelSet::stereo() }, { juce::AudioChannelSet::stereo() } });
    setValue (p, "lm_input", (float) s.inputDb);
    setValue (p, "lm_ceiling", ceilingDb);
    setValue (p, "lm_release", s.releaseMs);
    setValue (p, "lm_color", (float) colour);

    if (p.apvts.getParameter (releaseModeId) != nullptr)
        setValue (p, releaseModeId, mode == Mode::manual ? 0.0f : 1.0f);

    if (p.apvts.getParameter (lm::Processor::lookaheadId) != nullptr)
        setValue (p, lm::Processor::lookaheadId, ourLookaheadMs);

    p.prepareToPlay (piece.rate, blockSize);
    Stereo io = piece.audio;
    juce::MidiBuffer midi;

    const double start = threadCpuSeconds();
    inBlocks (io, 2, blockSize, [&] (float* const* ptrs, int n, int len)
    {
        juce::AudioBuffer<float> block (const_cast<float**> (ptrs), n, len);
        p.processBlock (block, midi);
    });
    return threadCpuSeconds() - start;
}

Stereo renderOurs (const Piece& piece, const Setting& s, Mode mode)
{
    lm::Processor p;
    p.setBusesLayout ({ { juce::AudioChannelSet::stereo() }, { juce::AudioChannelSet::stereo() } });
    setValue (p, "lm_input", (float) s.inputDb);
    setValue (p, "lm_ceiling", ceilingDb);
    setValue (p, "lm_release", s.releaseMs);
    setValue (p, "lm_color", 0.0f); // Clean

    if (p.apvts.getParameter (releaseModeId) != nullptr)
        setValue (p, releaseModeId, mode == Mode::manual ? 0.0f : 1.0f);

    if (p.apvts.getParameter (lm::Processor::lookaheadId) != nullptr)
        setValue (p, lm::Processor::lookaheadId, ourLookaheadMs);

    p.prepareToPlay (piece.rate, blockSize);

    const auto preroll = (size_t) (prerollSeconds * piece.rate);
    const auto latency = (size_t) p.getLatencySamples();
    Stereo io = padded (piece.audio, preroll, latency);
    juce::MidiBuffer midi;

    inBlocks (io, 2, blockSize, [&] (float* const* ptrs, int n, int len)
    {
        juce::AudioBuffer<float> block (const_cast<float**> (ptrs), n, len);
        p.processBlock (block, midi);
    });

    return cut (io, preroll + latency, piece.audio.size());
}

//==============================================================================
// Measuring

struct Measured
{
    double lufs = 0.0;
    double move20Db = 0.0, move100Db = 0.0; // rms of the gain's movement above each frequency
    double residualDb = 0.0;                // what is left beyond a gain, relative to the output
    int lag = 0;                            // where x and y correlate best, 0 when aligned
};

/** A second-order Butterworth high-pass (RBJ's cookbook), forwards and then
    backwards, so the movement keeps its timing against the window mask. */
std::vector<double> highPassBothWays (std::vector<double> v, double rate, double hz)
{
    const double w = 2.0 * pi * hz / rate, alpha = std::sin (w) / std::sqrt (2.0), c = std::cos (w);
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 + c) / 2.0 / a0, b1 = -(1.0 + c) / a0, b2 = b0, a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;

    const auto pass = [&] (auto begin, auto end)
    {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

        for (auto it = begin; it != end; ++it)
        {
            const double x = *it, y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            *it = y;
        }
    };

    pass (v.begin(), v.end());
    pass (v.rbegin(), v.rend());
    return v;
}

/** The shift of y against x, within a few samples, at which they correlate
    best: a check on the latencies removed, which every figure depends on. */
int bestLag (const Stereo& x, const Stereo& y)
{
    constexpr int range = 4;
    int best = 0;
    double bestSum = -INFINITY;

    for (int lag = -range; lag <= range; ++lag)
    {
        double sum = 0.0;

        for (size_t c = 0; c < 2; ++c)
            for (size_t i = range; i + range < x.size(); ++i)
                sum += (double) x.ch[c][i] * y.ch[c][(size_t) ((std::ptrdiff_t) i + lag)];

        if (sum > bestSum)
            bestSum = sum, best = lag;
    }

    return best;
}

/** A linear-phase low-pass flat to 17 kHz and 70 dB down from 19 kHz (a
    Kaiser-windowed sinc), lined up with its input. Our guard band is still
    flat where this one passes, so our output and the input it came from are
    cut alike, and so are the other limiter's. */
Stereo audibleBand (const Stereo& s, double rate)
{
    constexpr double passHz = 17000.0, stopHz = 19000.0, attenuationDb = 70.0;
    const double beta = 0.1102 * (attenuationDb - 8.7);
    const double transition = 2.0 * pi * (stopHz - passHz) / rate;
    const int half = ((int) std::ceil ((attenuationDb - 7.95) / (2.285 * transition)) + 1) / 2;
    const double cutoff = 0.5 * (passHz + stopHz) / rate;
    const auto bessel0 = [] (double x) { return std::cyl_bessel_i (0.0, x); };

    std::vector<double> taps ((size_t) (2 * half + 1));
    double sum = 0.0;

    for (int k = -half; k <= half; ++k)
    {
        const double sinc = k == 0 ? 2.0 * cutoff : std::sin (2.0 * pi * cutoff * k) / (pi * k);
        const double r = (double) k / (double) half;
        sum += taps[(size_t) (k + half)] = sinc * bessel0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / bessel0 (beta);
    }

    // The symmetric kernel's form: each pair of taps once, the centre halved.
    std::vector<float> pairs ((size_t) half + 1);

    for (int j = 0; j <= half; ++j)
        pairs[(size_t) j] = (float) (taps[(size_t) j] / sum * (j == half ? 0.5 : 1.0));

    const int span = 2 * half;
    Stereo out (s.size());

    for (size_t c = 0; c < 2; ++c)
    {
        std::vector<float> line ((size_t) span + s.size() + (size_t) half, 0.0f);
        std::copy (s.ch[c].begin(), s.ch[c].end(), line.begin() + span);
        std::vector<float> y (s.size() + (size_t) half);
        dyn::vectorKernels().symmetricFir (line.data() + span, y.data(), (int) y.size(), pairs.data(), half, span);
        std::copy (y.begin() + half, y.end(), out.ch[c].begin());
    }

    return out;
}

/** x and y are compared in the audible band only: our output carries nothing
    above it (the guard band), and what is missing there is neither a gain
    nor something added. The loudness is the whole output's. */
Measured measure (const Stereo& xWhole, const Stereo& yWhole, double rate)
{
    const Stereo x = audibleBand (xWhole, rate), y = audibleBand (yWhole, rate);
    const auto window = (size_t) std::max (1L, std::lround (windowSeconds * rate));
    const auto windows = x.size() / window;
    const auto edge = std::min ((size_t) (edgeSeconds * rate) / window, windows / 4);

    // Per window: the input's energy, the least-squares gain, and what that gain leaves.
    std::vector<double> energy (windows), gainDb (windows), residual (windows);

    for (size_t w = 0; w < windows; ++w)
    {
        double xx = 0.0, xy = 0.0, yy = 0.0;

        for (size_t c = 0; c < 2; ++c)
            for (size_t i = w * window; i < (w + 1) * window; ++i)
            {
                xx += (double) x.ch[c][i] * x.ch[c][i];
                xy += (double) x.ch[c][i] * y.ch[c][i];
                yy += (double) y.ch[c][i] * y.ch[c][i];
            }

        const double g = xx > 0.0 ? xy / xx : 1.0;
        double rr = 0.0;

        for (size_t c = 0; c < 2; ++c)
            for (size_t i = w * window; i < (w + 1) * window; ++i)
            {
                const double r = (double) y.ch[c][i] - g * x.ch[c][i];
                rr += r * r;
            }

        energy[w] = xx;
        gainDb[w] = g; // in dB below, once it is known which windows can tell
        residual[w] = yy > 0.0 ? rr / yy : 0.0;
    }

    // The louder half by the input's energy, away from the ends.
    std::vector<double> middle (energy.begin() + (std::ptrdiff_t) edge, energy.end() - (std::ptrdiff_t) edge);
    std::nth_element (middle.begin(), middle.begin() + (std::ptrdiff_t) (middle.size() / 2), middle.end());
    const double median = middle[middle.size() / 2];

    // A window of silence, or 60 dB under the median, says nothing about the
    // gain: it holds the gain before it, so a break in the music is not a step.
    double held = 0.0;
    bool first = true;

    for (size_t w = 0; w < windows; ++w)
    {
        if (energy[w] > 1.0e-6 * median && gainDb[w] > 0.0)
        {
            held = 20.0 * std::log10 (gainDb[w]);

            if (first)
                std::fill (gainDb.begin(), gainDb.begin() + (std::ptrdiff_t) w, held);

            first = false;
        }

        gainDb[w] = held;
    }

    const auto louderHalf = [&] (const std::vector<double>& v, auto&& f)
    {
        double sum = 0.0;
        size_t n = 0;

        for (size_t w = edge; w + edge < windows; ++w)
            if (energy[w] >= median)
                sum += f (v[w]), ++n;

        return n > 0 ? sum / (double) n : 0.0;
    };

    double mean = 0.0;

    for (double v : gainDb)
        mean += v / (double) windows;

    for (auto& v : gainDb)
        v -= mean; // the filters then start and end near rest

    const double gainRate = rate / (double) window;
    const auto square = [] (double v) { return v * v; };
    const auto same = [] (double v) { return v; };

    Measured m;
    m.lufs = integratedLufs (yWhole, rate);
    m.move20Db = std::sqrt (louderHalf (highPassBothWays (gainDb, gainRate, 20.0), square));
    m.move100Db = std::sqrt (louderHalf (highPassBothWays (gainDb, gainRate, 100.0), square));
    m.residualDb = 10.0 * std::log10 (std::max (louderHalf (residual, same), 1.0e-30));
    m.lag = bestLag (x, y);
    return m;
}

Stereo gained (const Stereo& in, double db)
{
    Stereo out = in;
    const auto g = (float) std::pow (10.0, db / 20.0);

    for (auto& x : out.ch)
        for (auto& v : x)
            v *= g;

    return out;
}

//==============================================================================
// Comparing at equal loudness

struct Point
{
    double inputDb;
    Measured m;
};

/** A field of the sweep at a loudness, linear in loudness between the two
    points around it. Outside the sweep, the nearest end: where a limiter's
    loudness has stopped growing with its input, the last steps are almost
    level, and a line through them would say anything. */
double atLoudness (std::vector<Point> sweep, double lufs, double Measured::*field, bool& outside)
{
    std::sort (sweep.begin(), sweep.end(), [] (const Point& a, const Point& b) { return a.m.lufs < b.m.lufs; });
    outside = lufs < sweep.front().m.lufs || lufs > sweep.back().m.lufs;

    if (lufs <= sweep.front().m.lufs)
        return sweep.front().m.*field;

    if (lufs >= sweep.back().m.lufs)
        return sweep.back().m.*field;

    size_t k = 1;

    while (k + 1 < sweep.size() && sweep[k].m.lufs < lufs)
        ++k;

    const auto& a = sweep[k - 1].m;
    const auto& b = sweep[k].m;
    const double t = b.lufs > a.lufs ? (lufs - a.lufs) / (b.lufs - a.lufs) : 0.5;
    return a.*field + t * (b.*field - a.*field);
}

struct Row
{
    double inputDb;
    Measured ours;
    std::optional<Measured> peerSame; // the other limiter at the same input gain
    Measured peerAtLoudness;          // read off its sweep at our loudness
    bool outside = false; // our loudness is outside the other limiter's sweep
};

struct Summary
{
    std::string piece;
    float releaseMs;
    Mode mode;
    double ratio20, ratio100, loudnessDiff, residualDiff; // geometric mean ratios, mean differences
    int outsideRows;                                      // rows beyond the other limiter's loudness
};

std::vector<Row> compare (const std::vector<Point>& ours, const std::vector<Point>& peer)
{
    std::vector<Row> rows;

    for (const auto& o : ours)
    {
        Row r { o.inputDb, o.m, std::nullopt, {}, false };

        for (const auto& p : peer)
            if (std::abs (p.inputDb - o.inputDb) < 1.0e-6)
                r.peerSame = p.m;

        if (! peer.empty())
        {
            bool e1 = false, e2 = false, e3 = false;
            r.peerAtLoudness.lufs = o.m.lufs;
            r.peerAtLoudness.move20Db = atLoudness (peer, o.m.lufs, &Measured::move20Db, e1);
            r.peerAtLoudness.move100Db = atLoudness (peer, o.m.lufs, &Measured::move100Db, e2);
            r.peerAtLoudness.residualDb = atLoudness (peer, o.m.lufs, &Measured::residualDb, e3);
            r.outside = e1 || e2 || e3;
        }

        rows.push_back (r);
    }

    return rows;
}

Summary printTable (const Piece& piece, float releaseMs, Mode mode, const std::vector<Row>& rows, bool withPeer)
{
    std::printf ("\n%s, %.0f Hz, release %.0f ms, %s%s\n", piece.name.c_str(), piece.rate, (double) releaseMs, modeName (mode),
                 withPeer ? "  (ours | peer; the peer's movement and residual at our loudness)" : "");

    if (withPeer)
        std::printf ("  %5s  %7s %7s %6s | %6s %6s %5s | %6s %6s %5s | %7s %7s %6s\n", "input", "LUFS", "peer", "diff",
                     ">20Hz", "peer", "ratio", ">100Hz", "peer", "ratio", "resid", "peer", "diff");
    else
        std::printf ("  %5s  %7s | %6s | %6s | %7s\n", "input", "LUFS", ">20Hz", ">100Hz", "resid");

    Summary s { piece.name, releaseMs, mode, 0.0, 0.0, 0.0, 0.0, 0 };
    int sameCount = 0;

    for (const auto& r : rows)
    {
        const auto& o = r.ours;

        if (! withPeer)
        {
            std::printf ("  %+5.1f  %7.2f | %6.3f | %6.3f | %7.1f\n", r.inputDb, o.lufs, o.move20Db, o.move100Db, o.residualDb);
            continue;
        }

        const auto& p = r.peerAtLoudness;
        const double ratio20 = o.move20Db / p.move20Db, ratio100 = o.move100Db / p.move100Db;
        s.ratio20 += std::log (ratio20) / (double) rows.size();
        s.ratio100 += std::log (ratio100) / (double) rows.size();
        s.residualDiff += (o.residualDb - p.residualDb) / (double) rows.size();
        s.outsideRows += r.outside ? 1 : 0;

        char same[40] = "      -       -";

        if (r.peerSame)
        {
            std::snprintf (same, sizeof (same), "%7.2f %+6.2f", r.peerSame->lufs, o.lufs - r.peerSame->lufs);
            s.loudnessDiff += o.lufs - r.peerSame->lufs;
            ++sameCount;
        }

        std::printf ("  %+5.1f  %7.2f %s | %6.3f %6.3f %5.2f | %6.3f %6.3f %5.2f | %7.1f %7.1f %+6.1f%s\n", r.inputDb, o.lufs, same,
                     o.move20Db, p.move20Db, ratio20, o.move100Db, p.move100Db, ratio100, o.residualDb, p.residualDb,
                     o.residualDb - p.residualDb, r.outside ? "  ~" : "");
    }

    s.ratio20 = std::exp (s.ratio20);
    s.ratio100 = std::exp (s.ratio100);
    s.loudnessDiff = sameCount > 0 ? s.loudnessDiff / sameCount : NAN;

    if (withPeer)
        std::printf ("  mean           %+6.2f LU | ratio %5.2f | ratio %5.2f | residual %+5.1f dB\n", s.loudnessDiff, s.ratio20,
                     s.ratio100, s.residualDiff);

    return s;
}

void printSummary (const std::vector<Summary>& all)
{
    std::printf ("\nSummary: movement ours / peer at equal loudness (geometric mean over the sweep); loudness ours - peer\n"
                 "at the same settings, LU; residual ours - peer at equal loudness, dB; rows (of the sweep) beyond the\n"
                 "peer's loudness, compared with its loudest\n");
    std::printf ("  %-22s %7s %-6s %7s %7s %7s %7s %5s\n", "piece", "release", "mode", ">20Hz", ">100Hz", "LU", "resid", "~");

    for (const auto& s : all)
        std::printf ("  %-22s %4.0f ms %-6s %7.2f %7.2f %+7.2f %+7.1f %5d\n", s.piece.c_str(), (double) s.releaseMs, modeName (s.mode),
                     s.ratio20, s.ratio100, s.loudnessDiff, s.residualDiff, s.outsideRows);
}

//==============================================================================
// The run

struct Options
{
    std::vector<Mode> modes;
    bool modeGiven = false, peer = true, cpu = false;
    double stepDb = 0.5, seconds = 30.0;
    std::vector<juce::String> files;
};

std::optional<Options> parse (int argc, char** argv)
{
    Options o;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];

        if (arg == "--mode" && i + 1 < argc)
        {
            const std::string m = argv[++i];
            o.modeGiven = true;

            if (m == "manual")
                o.modes = { Mode::manual };
            else if (m == "auto")
                o.modes = { Mode::automatic };
            else if (m == "both")
                o.modes = { Mode::manual, Mode::automatic };
            else
                return std::nullopt;
        }
        else if (arg == "--lookahead" && i + 1 < argc)
            ourLookaheadMs = (float) std::atof (argv[++i]);
        else if (arg == "--step" && i + 1 < argc)
            o.stepDb = std::atof (argv[++i]);
        else if (arg == "--seconds" && i + 1 < argc)
            o.seconds = std::atof (argv[++i]);
        else if (arg == "--no-peer")
            o.peer = false;
        else if (arg == "--cpu")
            o.cpu = true;
        else if (arg.rfind ("--", 0) == 0)
            return std::nullopt;
        else
            o.files.push_back (juce::String (arg));
    }

    if (! (o.stepDb >= 0.05 && o.stepDb <= sweepToDb - sweepFromDb) || ! (o.seconds >= 2.0 * edgeSeconds + 1.0))
        return std::nullopt;

    return o;
}

/** Our modes to measure: what was asked, less what this build does not have. */
std::vector<Mode> availableModes (const Options& o)
{
    lm::Processor probe;
    const bool hasModes = probe.apvts.getParameter (releaseModeId) != nullptr;

    if (! hasModes)
    {
        std::printf ("ours: this build has no release mode parameter (\"%s\"): measuring its one release%s\n", releaseModeId,
                     o.modeGiven && o.modes != std::vector<Mode> { Mode::manual } ? " (--mode asked for Auto; ignored)" : "");
        return { Mode::manual };
    }

    const auto modes = o.modeGiven ? o.modes : std::vector<Mode> { Mode::manual, Mode::automatic };
    std::printf ("ours: measuring the release mode%s", modes.size() > 1 ? "s" : "");

    for (auto m : modes)
        std::printf (" %s", modeName (m));

    std::printf (" at a lookahead of %.1f ms\n", (double) ourLookaheadMs);
    return modes;
}

std::vector<Point> sweepPeer (const PeerWorld& peer, const Piece& piece, float releaseMs, const std::vector<double>& gains,
                              const std::vector<std::vector<Point>>& ours, double stepDb)
{
    std::vector<Point> points;
    const auto add = [&] (double db)
    {
        PeerLimiter limiter (peer, piece.rate);
        points.push_back ({ db, measure (gained (piece.audio, db), limiter.render (piece.audio, { db, releaseMs }, piece.rate), piece.rate) });
        return points.back().m.lufs;
    };

    double lowest = INFINITY, highest = -INFINITY;

    for (const auto& sweep : ours)
        for (const auto& p : sweep)
            lowest = std::min (lowest, p.m.lufs), highest = std::max (highest, p.m.lufs);

    for (double db : gains)
        add (db);

    // Past either end until the other limiter's loudness spans ours, within
    // 4 dB, and no further once it stops changing: a limiter that never lets
    // go of the gain puts out the same audio whatever goes in.
    for (double db = gains.back() + stepDb, top = points.back().m.lufs, last = top - 1.0;
         top < highest && top - last > 0.01 && db <= gains.back() + 4.0; db += stepDb)
        last = top, top = std::max (top, add (db));

    for (double db = gains.front() - stepDb, bottom = points.front().m.lufs, last = bottom + 1.0;
         bottom > lowest && last - bottom > 0.01 && db >= gains.front() - 4.0 && db > 0.0; db -= stepDb)
        last = bottom, bottom = std::min (bottom, add (db));

    return points;
}

void warnIfMisaligned (const char* who, const Piece& piece, float releaseMs, const std::vector<Point>& points)
{
    for (const auto& p : points)
        if (p.m.lag != 0)
            std::printf ("  warning: %s, %s, %.0f ms, %+.1f dB: output correlates best %d samples off the removed latency\n", who,
                         piece.name.c_str(), (double) releaseMs, p.inputDb, p.m.lag);
}

/** CPU time against the peer's on the same piece at the same settings (+6 dB,
    100 ms), Clean and Warm in each of the run's modes, in rounds that
    alternate ours and the peer's so that the machine's drift falls on both;
    prints each round's ratio and the median of the rounds. */
void compareCpu (const PeerWorld& peer, const Piece& piece, const std::vector<Mode>& modes)
{
    constexpr int rounds = 5;
    const Setting s { 6.0, 100.0f };
    std::printf ("\nCPU, %s at %.0f Hz, %.0f s, +6 dB, 100 ms, blocks of %d: thread CPU time ours / peer's\n", piece.name.c_str(),
                 piece.rate, (double) piece.audio.size() / piece.rate, blockSize);

    for (auto mode : modes)
        for (int colour : { 0, 1 })
        {
            std::vector<double> ratios;
            std::printf ("  %s, %s at %.1f ms:", colour == 0 ? "Clean" : "Warm ", mode == Mode::manual ? "Manual" : "Auto  ",
                         (double) ourLookaheadMs);

            for (int r = 0; r < rounds; ++r)
            {
                const double ours = ourCpuSeconds (piece, s, colour, mode);
                PeerLimiter other (peer, piece.rate);
                const double theirs = other.cpuSeconds (piece.audio, s);
                ratios.push_back (ours / theirs);
                std::printf (" %.3f", ratios.back());
                std::fflush (stdout);
            }

            std::sort (ratios.begin(), ratios.end());
            std::printf ("  median %.3f\n", ratios[rounds / 2]);
        }
}

int usage()
{
    std::fprintf (stderr, "usage: ktr_release_bench [--mode manual|auto|both] [--lookahead MS] [--step DB] [--seconds S] [--no-peer] [--cpu] [FILE|ARCHIVE#MEMBER ...]\n");
    return 2;
}

/** The peer, where x42-plugins is installed and wanted. */
std::unique_ptr<PeerWorld> findPeer (const Options& options)
{
    if (! options.peer)
        return nullptr;

    auto peer = std::make_unique<PeerWorld>();

    if (! peer->found())
    {
        std::printf ("peer: %s not found: it comes with Debian's x42-plugins (apt-get install x42-plugins); measuring ours alone\n", peerUri);
        return nullptr;
    }

    std::printf ("peer: %s (%s)\n", peerUri, peer->binary().toRawUTF8());
    return peer;
}

/** The test mixes where no file was named, then the files (or the default
    recordings); counts those that could not be read. */
std::vector<Piece> loadPieces (const Options& options, int& unreadable)
{
    std::vector<Piece> pieces;

    if (options.files.empty())
        for (auto program : { Program::music, Program::bassHeavy })
            pieces.push_back ({ programName (program), 48000.0, makeProgram (program, 48000.0, options.seconds) });

    for (const auto& file : options.files.empty() ? defaultFiles() : options.files)
        if (auto piece = loadPiece (file, options.seconds))
            pieces.push_back (std::move (*piece));
        else
            ++unreadable;

    return pieces;
}

/** Both releases of one piece: our sweep in each mode, the peer's sweep
    around our loudness, and a table per mode; the summaries to the run's. */
void measurePiece (const Piece& piece, const PeerWorld* peer, const std::vector<Mode>& modes,
                   const std::vector<double>& gains, double stepDb, std::vector<Summary>& summaries)
{
    bool withPeer = peer != nullptr;

    if (withPeer && ! PeerLimiter (*peer, piece.rate).loaded())
    {
        std::printf ("peer: cannot load %s at %.0f Hz; measuring ours alone\n", peerUri, piece.rate);
        withPeer = false;
    }

    for (float releaseMs : { 10.0f, 100.0f })
    {
        std::vector<std::vector<Point>> ours;

        for (auto mode : modes)
        {
            ours.emplace_back();

            for (double db : gains)
                ours.back().push_back ({ db, measure (gained (piece.audio, db), renderOurs (piece, { db, releaseMs }, mode), piece.rate) });

            warnIfMisaligned ("ours", piece, releaseMs, ours.back());
        }

        std::vector<Point> peerPoints;

        if (withPeer)
        {
            peerPoints = sweepPeer (*peer, piece, releaseMs, gains, ours, stepDb);
            warnIfMisaligned ("peer", piece, releaseMs, peerPoints);
        }

        for (size_t k = 0; k < modes.size(); ++k)
        {
            const auto summary = printTable (piece, releaseMs, modes[k], compare (ours[k], peerPoints), withPeer);

            if (withPeer)
                summaries.push_back (summary);
        }

        std::fflush (stdout);
    }
}

} // namespace

int main (int argc, char** argv)
{
    const auto options = parse (argc, argv);

    if (! options)
        return usage();

    juce::ScopedJuceInitialiser_GUI juce; // the processor's parameter state needs the message manager
    const auto modes = availableModes (*options);
    const auto peer = findPeer (*options);
    int unreadable = 0;
    const auto pieces = loadPieces (*options, unreadable);

    if (options->cpu)
    {
        if (! peer)
            return 1;

        for (const auto& piece : pieces)
            compareCpu (*peer, piece, modes);

        return unreadable == 0 ? 0 : 1;
    }

    std::vector<double> gains;

    for (double db = sweepFromDb; db <= sweepToDb + 1.0e-9; db += options->stepDb)
        gains.push_back (db);

    std::printf ("Clean, into %.0f dBTP, input %+.0f to %+.0f dB in %.2g dB steps, %.0f s excerpts; movement: rms of the 0.5 ms\n"
                 "least-squares gain high-passed, dB, over the louder half of the windows; residual: |y - g x|^2 / |y|^2, dB\n",
                 (double) ceilingDb, sweepFromDb, sweepToDb, options->stepDb, options->seconds);

    std::vector<Summary> summaries;

    for (const auto& piece : pieces)
        measurePiece (piece, peer.get(), modes, gains, options->stepDb, summaries);

    if (! summaries.empty())
        printSummary (summaries);

    return unreadable == 0 ? 0 : 1;
}
