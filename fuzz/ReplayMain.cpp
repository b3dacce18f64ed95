// The fuzz targets without a fuzzing engine: feeds every file of a corpus to
// one target, as the test suite does, so that every input that ever found a
// fault keeps being checked by the normal build.
//
//   ktr_fuzz_replay TARGET DIR...       every file under each DIR, in name order
//   ktr_fuzz_replay --write-seeds ROOT  writes the seed corpora to ROOT/<target>/

#include "FuzzTarget.h"
#include "SeedWriter.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace ktrfuzz
{

namespace
{
    std::map<std::string, Entry>& targets()
    {
        static std::map<std::string, Entry> all;
        return all;
    }

    /** Longer than this for one input is a finding, as a fuzzer's slow
        unit is: an input is refused or decoded in well under a second. */
    constexpr unsigned secondsPerInput = 5;

    /** The input being fed, for the alarm to name; a fixed buffer, since a
        signal handler may only write what is already there. */
    char inputName[4096] = {};

    void tookTooLong (int)
    {
        constexpr char prefix[] = "slow input: more than 5 s on ";
        [[maybe_unused]] auto written = ::write (STDERR_FILENO, prefix, sizeof (prefix) - 1);
        written = ::write (STDERR_FILENO, inputName, std::strlen (inputName));
        written = ::write (STDERR_FILENO, "\n", 1);
        ::_exit (1);
    }

    int replay (Entry entry, const juce::Array<juce::File>& dirs)
    {
        std::signal (SIGALRM, tookTooLong);

        int fed = 0;

        for (const auto& dir : dirs)
        {
            auto files = dir.findChildFiles (juce::File::findFiles, true);
            files.sort();

            for (const auto& file : files)
            {
                juce::MemoryBlock bytes;

                if (! file.loadFileAsData (bytes))
                {
                    std::fprintf (stderr, "cannot read %s\n", file.getFullPathName().toRawUTF8());
                    return 1;
                }

                setCurrentInput (file.getFullPathName().toStdString());
                std::snprintf (inputName, sizeof (inputName), "%s", file.getFullPathName().toRawUTF8());
                ::alarm (secondsPerInput);
                entry (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize());
                ::alarm (0);
                ++fed;
            }
        }

        setCurrentInput ({});
        std::printf ("%d inputs replayed\n", fed);

        // A corpus folder that went missing must not pass as an empty one.
        return fed > 0 ? 0 : 1;
    }
} // namespace

Registration::Registration (const char* name, Entry entry) { targets()[name] = entry; }

} // namespace ktrfuzz

int main (int argc, char** argv)
{
    using namespace ktrfuzz;

    if (argc == 3 && std::string (argv[1]) == "--write-seeds")
        return writeSeeds (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (argv[2]))) ? 0 : 1;

    const auto found = argc >= 3 ? targets().find (argv[1]) : targets().end();

    if (found == targets().end())
    {
        std::fprintf (stderr, "usage: %s TARGET CORPUS_DIR... | --write-seeds ROOT\ntargets:", argv[0]);
        for (const auto& [name, entry] : targets())
            std::fprintf (stderr, " %s", name.c_str());
        std::fprintf (stderr, "\n");
        return 2;
    }

    juce::Array<juce::File> dirs;
    for (int i = 2; i < argc; ++i)
        dirs.add (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (argv[i])));

    const int status = replay (found->second, dirs);

    // A target that started JUCE keeps it for the whole run (its objects
    // never die, see immortal()); its timer thread would then still be
    // running while the program's static objects, the timer's lock among
    // them, are destroyed at exit. Stop the targets' own threads, then
    // JUCE's singletons (the timer thread among them).
    runReplayEnd();
    juce::DeletedAtShutdown::deleteAll();
    return status;
}
