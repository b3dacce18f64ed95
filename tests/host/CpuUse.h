#pragma once

// What a host process spends while it runs a plug-in, read from the kernel:
// shared by the JUCE-hosted measurement and the lean host, so it uses
// nothing but the standard library and POSIX.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace cpuuse
{
/** CPU seconds used so far by the whole process. */
inline double processCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    const auto seconds = [] (timeval t) { return (double) t.tv_sec + 1.0e-6 * (double) t.tv_usec; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

/** CPU seconds used so far by the calling thread. */
inline double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

/** CPU seconds and context switches so far of one thread. */
struct ThreadUse
{
    double cpuSeconds = 0.0, switches = 0.0;
};

/** Every thread of this process, by name and id. */
inline std::map<std::string, ThreadUse> useByThread()
{
    std::map<std::string, ThreadUse> byThread;
    const auto ticksPerSecond = (double) sysconf (_SC_CLK_TCK);

    for (const auto& task : std::filesystem::directory_iterator ("/proc/self/task"))
    {
        std::string stat;
        std::getline (std::ifstream (task.path() / "stat"), stat);
        const auto open = stat.find ('('), close = stat.rfind (')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;

        // Fields after the name: state is the 3rd, utime the 14th and stime the 15th.
        std::istringstream fields (stat.substr (close + 1));
        std::string skipped;
        for (int field = 3; field < 14; ++field)
            fields >> skipped;
        double userTicks = 0.0, systemTicks = 0.0;
        if (! (fields >> userTicks >> systemTicks))
            continue;

        auto& use = byThread[stat.substr (open + 1, close - open - 1) + " " + task.path().filename().string()];
        use.cpuSeconds = (userTicks + systemTicks) / ticksPerSecond;

        std::ifstream status (task.path() / "status");
        for (std::string line; std::getline (status, line);)
            if (line.find ("ctxt_switches:") != std::string::npos)
                use.switches += std::stod (line.substr (line.find (':') + 1));
    }

    return byThread;
}

/** Prints where the time went, thread by thread, between two readings of
    useByThread taken wallSeconds apart. The kernel counts in 10 ms ticks. */
inline void printThreads (const std::map<std::string, ThreadUse>& before, const std::map<std::string, ThreadUse>& after,
                          double wallSeconds)
{
    for (const auto& [name, use] : after)
    {
        const auto start = before.count (name) != 0 ? before.at (name) : ThreadUse {};
        if (use.cpuSeconds > start.cpuSeconds || use.switches > start.switches + wallSeconds)
            std::printf ("    %-32s %6.2f %%  %7.0f wakeups/s\n", name.c_str(),
                         100.0 * (use.cpuSeconds - start.cpuSeconds) / wallSeconds,
                         (use.switches - start.switches) / wallSeconds);
    }
}

/** One phase of a measurement, in % of one core. */
struct Figures
{
    double process, audio, message;
};

/** The phases with the window closed and open, each with its median; "beyond
    audio" is what the process spent besides its audio thread. */
inline void printTable (const std::vector<Figures>& closed, const std::vector<Figures>& open, double seconds)
{
    const auto median = [] (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };

    std::printf ("%% of one core over %.0f s, %zu rounds      process   audio thread   message thread   beyond audio\n",
                 seconds, closed.size());

    for (const auto* set : { &closed, &open })
    {
        const auto* state = set == &open ? "open" : "closed";
        std::vector<double> process, audio, message, beyond;

        for (const auto& f : *set)
        {
            std::printf ("  window %-6s                      %7.2f   %12.2f   %14.2f   %12.2f\n", state, f.process, f.audio,
                         f.message, f.process - f.audio);
            process.push_back (f.process);
            audio.push_back (f.audio);
            message.push_back (f.message);
            beyond.push_back (f.process - f.audio);
        }

        std::printf ("  window %-6s median               %7.2f   %12.2f   %14.2f   %12.2f\n", state, median (process),
                     median (audio), median (message), median (beyond));
    }
}
} // namespace cpuuse
