/*
 * Keeps a fixed table of temporary file paths so that a signal handler can delete the files before
 * the process ends, and finds leftovers of earlier runs by name. TempFile registers its path
 * before creating the file and releases the slot once the file is moved or deleted. An atomic
 * state per slot tells the handler which paths are complete.
 */
#include "OutputFiles.h"

namespace ktrrender
{

namespace
{
    struct TempSlot
    {
        std::atomic<int> state { 0 }; // 0 free, 1 being filled in, 2 live
        char path[4096] {};
    };

    std::array<TempSlot, 128> tempSlots;

    extern "C" void removeTempsAndDie (int sig)
    {
        for (auto& slot : tempSlots)
            if (slot.state.load() == 2)
                ::unlink (slot.path);

        // With the default action restored, raising the signal again ends the process by that
        // signal, so its parent sees the real cause.
        std::signal (sig, SIG_DFL);
        std::raise (sig);
    }
} // namespace

std::string describeErrno (int err)
{
    return std::strerror (err);
}

bool writable (Container container, int bits, bool isFloat)
{
    if (container == Container::wav)
        return (bits == 16 || bits == 24) ? ! isFloat : (bits == 32 && isFloat);

    return (bits == 16 || bits == 24) && ! isFloat;
}

const char* extensionOf (Container c) { return c == Container::wav ? ".wav" : ".flac"; }

int registerTemp (const std::string& path)
{
    // The terminating zero needs a byte too, so the longest path that fits is 4095 bytes.
    if (path.size() >= sizeof (TempSlot::path))
        return -1;

    for (size_t k = 0; k < tempSlots.size(); ++k)
    {
        int expected = 0;

        // Only one thread can move a slot from 0 to 1, so no two fill the same path.
        if (tempSlots[k].state.compare_exchange_strong (expected, 1))
        {
            std::memcpy (tempSlots[k].path, path.c_str(), path.size() + 1);
            // Set after the copy: the handler skips state 1 and never reads a half-written path.
            tempSlots[k].state.store (2);
            return (int) k;
        }
    }

    return -1;
}

void releaseTemp (int slot)
{
    // Accepts the -1 that registerTemp returns on failure.
    if (slot >= 0)
        tempSlots[(size_t) slot].state.store (0);
}

void removeStaleTemps (const juce::File& target)
{
    const auto prefix = tempPrefix (target);

    for (const auto& entry : juce::RangedDirectoryIterator (target.getParentDirectory(), false, "*", juce::File::findFiles))
    {
        const auto name = entry.getFile().getFileName();

        if (! name.startsWith (prefix) || ! name.endsWith (tempSuffix))
            continue;

        // For a.wav, ".a.wav.ktr-render-0012ab9f.tmp" leaves "0012ab9f", which passes; any other
        // length or an uppercase digit keeps the file.
        const auto middle = name.substring (prefix.length(), name.length() - (int) std::strlen (tempSuffix));

        if (middle.length() == 8 && middle.containsOnly ("0123456789abcdef"))
            ::unlink (entry.getFile().getFullPathName().toRawUTF8());
    }
}

juce::String tempPrefix (const juce::File& target) { return "." + target.getFileName() + ".ktr-render-"; }

void removeTemporaryFilesOnInterrupt()
{
    for (auto sig : { SIGINT, SIGTERM, SIGHUP })
        std::signal (sig, removeTempsAndDie);
}

} // namespace ktrrender
