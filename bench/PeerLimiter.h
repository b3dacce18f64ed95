#pragma once

// The release bench's host of the other limiter, through its LV2 interface,
// and what the bench's renders of both share.

#include "../tests/dsp/DspTestSignals.h"
#include "../tests/host/Lv2Instance.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

namespace releasebench
{
using ktrtest::Stereo;

constexpr int blockSize = 512;
constexpr float ceilingDb = -1.0f;
constexpr double prerollSeconds = 0.1; // silence before the audio, so that any control smoothing has settled
inline const char* const peerUri = "http://gareus.org/oss/lv2/dpl#stereo";

struct Setting
{
    double inputDb;
    float releaseMs;
};

/** The input with silence before it (the pre-roll) and after it (the
    latency), so that the output, cut at preroll + latency, lines up with it. */
inline Stereo padded (const Stereo& in, size_t preroll, size_t latency)
{
    Stereo io (preroll + in.size() + latency);

    for (size_t c = 0; c < 2; ++c)
        std::copy (in.ch[c].begin(), in.ch[c].end(), io.ch[c].begin() + (std::ptrdiff_t) preroll);

    return io;
}

inline Stereo cut (const Stereo& io, size_t from, size_t n)
{
    Stereo out (n);

    for (size_t c = 0; c < 2; ++c)
        std::copy_n (io.ch[c].begin() + (std::ptrdiff_t) from, n, out.ch[c].begin());

    return out;
}

inline double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

/** The LV2 plug-ins installed on this machine, as lilv finds them, and the
    other limiter among them with every port the bench sets or reads. */
class PeerWorld
{
public:
    PeerWorld()
    {
        lilv_world_load_all (world);
        auto* uri = lilv_new_uri (world, peerUri);
        plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
        lilv_node_free (uri);

        for (const auto* symbol : { "control", "notify", "enable", "gain", "threshold", "release", "truepeak", "level",
                                    "latency", "inL", "outL", "inR", "outR" })
            if (plugin != nullptr && ! hasPort (symbol))
            {
                std::fprintf (stderr, "ktr_release_bench: %s has no port \"%s\"\n", peerUri, symbol);
                plugin = nullptr;
            }
    }

    ~PeerWorld() { lilv_world_free (world); }

    PeerWorld (const PeerWorld&) = delete;
    PeerWorld& operator= (const PeerWorld&) = delete;

    bool found() const { return plugin != nullptr; }

    /** Where the peer's binary is, for the bench to say what it measured. */
    juce::String binary() const
    {
        const auto* node = lilv_plugin_get_library_uri (plugin);
        return juce::URL (lilv_node_as_uri (node)).getLocalFile().getFullPathName();
    }

    LilvWorld* const world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;

private:
    bool hasPort (const char* symbol) const
    {
        auto* node = lilv_new_string (world, symbol);
        const bool has = lilv_plugin_get_port_by_symbol (plugin, node) != nullptr;
        lilv_node_free (node);
        return has;
    }
};

/** One instance of the other limiter, hosted as the tests' LV2 host runs a
    plug-in (ktrtest::Lv2Instance), with true peak on at the bench's ceiling. */
class PeerLimiter
{
public:
    PeerLimiter (const PeerWorld& peer, double rate) : core (peer.world, peer.plugin, rate, blockSize)
    {
        if (! loaded())
            return;

        control ("enable") = 1.0f;
        control ("truepeak") = 1.0f;
        control ("threshold") = ceilingDb;
    }

    bool loaded() const { return core.loaded(); }

    float& control (const char* symbol) { return core.controls[(size_t) core.portIndex (symbol)]; }

    /** The input, after a pre-roll of silence, limited and lined up again.
        Once per instance: the limiter's state is only known fresh. */
    Stereo render (const Stereo& in, const Setting& s, double rate)
    {
        control ("gain") = (float) s.inputDb;
        control ("release") = s.releaseMs * 0.001f;
        lilv_instance_activate (core.instance);

        // The latency port is written by run(): learn it from the pre-roll.
        const auto preroll = (size_t) (prerollSeconds * rate);
        Stereo silence (preroll);
        inBlocks (silence, 2, blockSize, [&] (float* const* ptrs, int n, int len) { core.run (ptrs, n, len); });
        const auto latency = (size_t) std::lround (control ("latency"));

        Stereo io = padded (in, 0, latency);
        inBlocks (io, 2, blockSize, [&] (float* const* ptrs, int n, int len) { core.run (ptrs, n, len); });
        lilv_instance_deactivate (core.instance);

        return cut (io, latency, in.size());
    }

    /** The thread's CPU seconds for `run` over the input at these settings. */
    double cpuSeconds (Stereo io, const Setting& s)
    {
        control ("gain") = (float) s.inputDb;
        control ("release") = s.releaseMs * 0.001f;
        lilv_instance_activate (core.instance);

        const double start = threadCpuSeconds();
        inBlocks (io, 2, blockSize, [&] (float* const* ptrs, int n, int len) { core.run (ptrs, n, len); });
        const double spent = threadCpuSeconds() - start;

        lilv_instance_deactivate (core.instance);
        return spent;
    }

private:
    ktrtest::Lv2Instance core;
};

} // namespace releasebench
