#pragma once

// The release bench's host of the other limiter, through its LV2 interface,
// and what the bench's renders of both share.

#include "../tests/dsp/DspTestSignals.h"
#include "../tests/host/UridTable.h"

#include <juce_core/juce_core.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>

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

/** The other limiter as its LV2 description names it: where its binary is
    and the index of each port by symbol, read from lv2info. */
struct PeerDescription
{
    juce::File binary, bundle;
    std::map<juce::String, uint32_t> ports;

    static std::optional<PeerDescription> find()
    {
        juce::ChildProcess lv2info;

        if (! lv2info.start (juce::StringArray { "lv2info", peerUri }, juce::ChildProcess::wantStdOut))
            return std::nullopt;

        const auto text = lv2info.readAllProcessOutput();

        if (lv2info.getExitCode() != 0)
            return std::nullopt;

        PeerDescription d;
        int port = -1;

        for (auto line : juce::StringArray::fromLines (text))
        {
            line = line.trim();
            const auto value = line.fromFirstOccurrenceOf (":", false, false).trim();

            // The plug-in's own binary and bundle come first; its UIs' follow.
            if (line.startsWith ("Binary:") && d.binary == juce::File())
                d.binary = juce::URL (value).getLocalFile();
            else if (line.startsWith ("Bundle:") && d.bundle == juce::File())
                d.bundle = juce::URL (value).getLocalFile();
            else if (line.startsWith ("Port ") && line.endsWith (":"))
                port = line.fromFirstOccurrenceOf ("Port ", false, false).getIntValue();
            else if (line.startsWith ("Symbol:") && port >= 0)
                d.ports[value] = (uint32_t) port;
        }

        for (const auto* symbol : { "control", "notify", "enable", "gain", "threshold", "release", "truepeak", "level",
                                    "latency", "inL", "outL", "inR", "outR" })
            if (d.ports.count (symbol) == 0)
            {
                std::fprintf (stderr, "ktr_release_bench: %s has no port \"%s\"\n", peerUri, symbol);
                return std::nullopt;
            }

        return d.binary.existsAsFile() ? std::optional<PeerDescription> (d) : std::nullopt;
    }
};

/** One instance of the other limiter, hosted as every LV2 host must: URIDs
    mapped, every port connected, an empty event sequence into its control
    port and room for its notifications. */
class PeerLimiter
{
public:
    PeerLimiter (const PeerDescription& d, double rate) : description (d)
    {
        if (! library.open (d.binary.getFullPathName()))
            return;

        const auto entry = (LV2_Descriptor_Function) library.getFunction ("lv2_descriptor");

        for (uint32_t i = 0; entry != nullptr && descriptor == nullptr; ++i)
        {
            const auto* candidate = entry (i);

            if (candidate == nullptr)
                break;

            if (std::string (candidate->URI) == peerUri)
                descriptor = candidate;
        }

        if (descriptor == nullptr)
            return;

        const auto bundlePath = d.bundle.getFullPathName() + "/";
        handle = descriptor->instantiate (descriptor, rate, bundlePath.toRawUTF8(), features);

        if (handle == nullptr)
            return;

        uint32_t highest = 0;

        for (const auto& port : d.ports)
            highest = std::max (highest, port.second);

        controls.assign (highest + 1, 0.0f);
        events.assign (eventBytes / sizeof (uint64_t), 0);
        notifications.assign (eventBytes / sizeof (uint64_t), 0);

        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (events.data());
        sequence->atom.size = sizeof (LV2_Atom_Sequence_Body);
        sequence->atom.type = urids.map (LV2_ATOM__Sequence);

        for (const auto& [symbol, index] : d.ports)
        {
            if (symbol == "control")
                descriptor->connect_port (handle, index, events.data());
            else if (symbol == "notify")
                descriptor->connect_port (handle, index, notifications.data());
            else if (symbol == "inL" || symbol == "inR" || symbol == "outL" || symbol == "outR")
                descriptor->connect_port (handle, index, audio[audioIndex (symbol)].data());
            else
                descriptor->connect_port (handle, index, &controls[index]);
        }

        control ("enable") = 1.0f;
        control ("truepeak") = 1.0f;
        control ("threshold") = ceilingDb;
    }

    ~PeerLimiter()
    {
        if (handle != nullptr)
            descriptor->cleanup (handle);
    }

    bool loaded() const { return handle != nullptr; }

    float& control (const char* symbol) { return controls[description.ports.at (symbol)]; }

    /** The input, after a pre-roll of silence, limited and lined up again.
        Once per instance: the limiter's state is only known fresh. */
    Stereo render (const Stereo& in, const Setting& s, double rate)
    {
        control ("gain") = (float) s.inputDb;
        control ("release") = s.releaseMs * 0.001f;

        if (descriptor->activate != nullptr)
            descriptor->activate (handle);

        // The latency port is written by run(): learn it from the pre-roll.
        const auto preroll = (size_t) (prerollSeconds * rate);
        Stereo silence (preroll);
        inBlocks (silence, 2, blockSize, [&] (float* const* ptrs, int, int len) { run (ptrs, len); });
        const auto latency = (size_t) std::lround (control ("latency"));

        Stereo io = padded (in, 0, latency);
        inBlocks (io, 2, blockSize, [&] (float* const* ptrs, int, int len) { run (ptrs, len); });

        if (descriptor->deactivate != nullptr)
            descriptor->deactivate (handle);

        return cut (io, latency, in.size());
    }

    /** The thread's CPU seconds for `run` over the input at these settings. */
    double cpuSeconds (Stereo io, const Setting& s)
    {
        control ("gain") = (float) s.inputDb;
        control ("release") = s.releaseMs * 0.001f;

        if (descriptor->activate != nullptr)
            descriptor->activate (handle);

        const double start = threadCpuSeconds();
        inBlocks (io, 2, blockSize, [&] (float* const* ptrs, int, int len) { run (ptrs, len); });
        const double spent = threadCpuSeconds() - start;

        if (descriptor->deactivate != nullptr)
            descriptor->deactivate (handle);

        return spent;
    }

private:
    static constexpr size_t eventBytes = 8192;

    static size_t audioIndex (const juce::String& symbol)
    {
        return symbol == "inL" ? 0 : symbol == "inR" ? 1 : symbol == "outL" ? 2 : 3;
    }

    void run (float* const* ptrs, int n)
    {
        std::copy_n (ptrs[0], n, audio[0].data());
        std::copy_n (ptrs[1], n, audio[1].data());

        // An output sequence is handed over as a chunk the size of its room.
        auto* notify = reinterpret_cast<LV2_Atom*> (notifications.data());
        notify->size = (uint32_t) (eventBytes - sizeof (LV2_Atom));
        notify->type = urids.map (LV2_ATOM__Chunk);

        descriptor->run (handle, (uint32_t) n);

        std::copy_n (audio[2].data(), n, ptrs[0]);
        std::copy_n (audio[3].data(), n, ptrs[1]);
    }

    const PeerDescription& description;
    juce::DynamicLibrary library;
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;

    ktrtest::UridTable urids;
    const LV2_Feature* features[2] { &urids.mapFeature, nullptr };

    std::vector<float> controls;
    std::vector<uint64_t> events, notifications; // 64-bit words: atoms are 8-byte aligned
    std::array<std::vector<float>, 4> audio { std::vector<float> (blockSize), std::vector<float> (blockSize),
                                              std::vector<float> (blockSize), std::vector<float> (blockSize) };
};

} // namespace releasebench
