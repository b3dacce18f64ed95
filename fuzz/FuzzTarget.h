#pragma once

// What every fuzz target shares. A target is one function over one input;
// built with libFuzzer it is LLVMFuzzerTestOneInput, and in the test suite's
// replay every target registers itself by name, so that one program can feed
// each target its own corpus without a fuzzing engine.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace ktrfuzz
{

using Entry = int (*) (const uint8_t* data, size_t size);

/** A target known to the replay program, under its name. */
struct Registration
{
    Registration (const char* name, Entry entry);
};

/** Starts JUCE's message manager once for the whole process and keeps it. */
void startJuce();

/** An object made on first use and never destroyed, in static storage rather
    than on the heap: it lives until the process ends, as the targets need,
    without showing as a leak. */
template <typename T>
T& immortal()
{
    alignas (T) static unsigned char storage[sizeof (T)];
    static T* const object = new (storage) T();
    return *object;
}

/** Reports a broken promise of the code under test and aborts, so that
    libFuzzer keeps the input and the replay names the file. */
[[noreturn]] void fail (const char* file, int line, const std::string& what);

/** The file the replay is feeding, for fail() to name (empty under libFuzzer,
    which names the input itself). */
void setCurrentInput (const std::string& path);

/** Registers what a target that started threads of its own must stop before
    the replay shuts JUCE down (under libFuzzer, nothing is ever stopped). */
void atReplayEnd (void (*stop)());

/** Runs what atReplayEnd registered, in order; the replay calls it once. */
void runReplayEnd();

} // namespace ktrfuzz

#define KTR_FUZZ_CHECK(condition, what) \
    do \
    { \
        if (! (condition)) \
            ktrfuzz::fail (__FILE__, __LINE__, std::string (#condition ": ") + (what)); \
    } while (false)

#if KTR_FUZZ_REPLAY
    #define KTR_FUZZ_TARGET(name) \
        static int fuzz_##name (const uint8_t*, size_t); \
        static const ktrfuzz::Registration registration_##name { #name, fuzz_##name }; \
        static int fuzz_##name (const uint8_t* data, size_t size)
#else
    #define KTR_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
#endif
