// The LV2 bundle in jalv (Debian's minimal LV2 host) on a JACK server with the
// dummy backend: JACK asks each client for its ports' latencies, and jalv
// answers from the plug-in's latency port. A host that never finds that port
// tells JACK nothing, and everything the plug-in feeds plays late by its delay.
// The test starts its own JACK server under a name of its own, so it meets no
// other server on the machine, and stops every process it started.

#include "Lv2Support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace lv2test;

constexpr double rate = 48000.0;
constexpr int period = 512;

/** A program run in the background, its output in a log file; stopped with
    SIGTERM (then SIGKILL) when this goes, and killed with the test program
    if that dies first. */
class BackgroundProcess
{
public:
    BackgroundProcess (const juce::StringArray& command, const juce::StringPairArray& environment, const juce::File& log)
    {
        // Everything the child needs is made before the fork: after it, only
        // calls that are safe in a copy of a program with threads.
        for (const auto& a : command)
            args.push_back (a.toStdString());

        for (auto** e = environ; *e != nullptr; ++e)
            if (! environment.containsKey (juce::String (*e).upToFirstOccurrenceOf ("=", false, false)))
                env.emplace_back (*e);

        for (auto i = 0; i < environment.size(); ++i)
            env.push_back ((environment.getAllKeys()[i] + "=" + environment.getAllValues()[i]).toStdString());

        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back (a.data());
        for (auto& e : env)
            envp.push_back (e.data());
        argv.push_back (nullptr);
        envp.push_back (nullptr);

        // Standard input stays open until the process is stopped: jalv's
        // console ends the program at the end of its input.
        int input[2] {};
        if (pipe (input) != 0)
            return;

        const auto logPath = log.getFullPathName().toStdString();
        const auto parent = getpid();
        pid = fork();

        if (pid == 0)
        {
            prctl (PR_SET_PDEATHSIG, SIGKILL);

            if (getppid() != parent)
                _exit (127);

            const auto fd = open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2 (input[0], STDIN_FILENO);
            close (input[1]);
            dup2 (fd, STDOUT_FILENO);
            dup2 (fd, STDERR_FILENO);
            execvpe (argv[0], argv.data(), envp.data());
            _exit (127);
        }

        close (input[0]);
        inputEnd = input[1];
    }

    ~BackgroundProcess()
    {
        stop();
        closeInput();
    }

    bool running()
    {
        return pid > 0 && waitpid (pid, &status, WNOHANG) == 0;
    }

    void stop()
    {
        if (! running())
            return;

        kill (pid, SIGTERM);

        for (int waitedMs = 0; waitedMs < 3000; waitedMs += 20)
        {
            if (waitpid (pid, &status, WNOHANG) != 0)
            {
                pid = -1;
                return;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        kill (pid, SIGKILL);
        waitpid (pid, &status, 0);
        pid = -1;
    }

    void closeInput()
    {
        if (inputEnd >= 0)
            close (inputEnd);

        inputEnd = -1;
    }

private:
    std::vector<std::string> args, env;
    pid_t pid = -1;
    int status = 0, inputEnd = -1;

    JUCE_DECLARE_NON_COPYABLE (BackgroundProcess)
};

/** Runs a JACK tool to the end and returns its output. */
juce::String runTool (const juce::StringArray& command, const juce::String& server)
{
    juce::ChildProcess tool;
    juce::StringArray withServer { "env", "JACK_DEFAULT_SERVER=" + server, "JACK_NO_START_SERVER=1" };
    withServer.addArray (command);

    if (! tool.start (withServer))
        return {};

    const auto output = tool.readAllProcessOutput();
    tool.waitForProcessToFinish (5000);
    return output;
}

/** A port's latency ranges as jack_lsp -l shows them, in frames. */
struct PortLatency
{
    juce::Range<int> playback { -1, -1 }, capture { -1, -1 };
};

PortLatency latencyOf (const juce::String& lspOutput, const juce::String& port)
{
    const auto lines = juce::StringArray::fromLines (lspOutput);
    PortLatency latency;

    for (int i = lines.indexOf (port); i >= 0 && ++i < lines.size() && (lines[i].startsWithChar ('\t') || lines[i].startsWithChar (' '));)
    {
        auto numbers = juce::StringArray::fromTokens (lines[i].fromFirstOccurrenceOf ("[", false, false).upToFirstOccurrenceOf ("]", false, false), false);
        numbers.removeEmptyStrings();

        if (numbers.size() == 2)
            (lines[i].contains ("playback") ? latency.playback : latency.capture) = { numbers[0].getIntValue(), numbers[1].getIntValue() };
    }

    return latency;
}

bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    for (int waitedMs = 0; waitedMs < timeoutMs; waitedMs += 100)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    return condition();
}

TEST (Lv2Jack, JackSeesThePluginsLatencyThroughJalv)
{
    // What the plug-in reports on its latency port at the server's rate.
    BareLv2Host bare (rate, period);
    ASSERT_TRUE (bare.loaded());
    auto audio = material (rate, 0.05);
    bare.render (audio);
    const auto reported = (int) bare.latency;
    ASSERT_EQ (reported, expectedLatency (rate));

    // lilv splits LV2_PATH at colons and jalv's scan is happier without
    // spaces, so the bundle goes to a folder of its own under a plain name.
    const auto work = juce::File (KTR_TEST_OUTPUT_DIR).getChildFile ("lv2-jack");
    work.deleteRecursively();
    const auto bundle = work.getChildFile ("lv2").getChildFile ("ktr-limiter.lv2");
    ASSERT_TRUE (bundle.createDirectory());
    ASSERT_TRUE (juce::File (KTR_LV2_BUNDLE).copyDirectoryTo (bundle));

    const auto server = "ktr-test-" + juce::String (getpid()) + "-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt());
    const auto client = juce::String ("ktr-limiter");

    juce::StringPairArray environment;
    environment.set ("JACK_DEFAULT_SERVER", server);
    environment.set ("JACK_NO_START_SERVER", "1");
    environment.set ("JACK_NO_AUDIO_RESERVATION", "1");
    environment.set ("LV2_PATH", work.getChildFile ("lv2").getFullPathName() + ":/usr/lib/lv2");

    BackgroundProcess jackd ({ "jackd", "--no-realtime", "--name", server, "-d", "dummy", "-r", juce::String ((int) rate), "-p", juce::String (period) },
                             environment, work.getChildFile ("jackd.log"));
    ASSERT_TRUE (waitFor ([&] { return runTool ({ "jack_lsp" }, server).contains ("system:"); }, 15000))
        << "jackd did not start:\n" << work.getChildFile ("jackd.log").loadFileAsString();

    // -x: no other client's name.
    BackgroundProcess jalv ({ "jalv", "-x", "-n", client, pluginUri }, environment, work.getChildFile ("jalv.log"));
    const auto port = client + ":audio_out_1";
    PortLatency latency;

    // Nothing is connected, so what JACK shows on the output is the
    // plug-in's own latency. jalv 1.6.6 sets it as the output's playback
    // latency (and the input's capture latency); later versions turn that
    // round, so either direction counts, but it must be the whole latency.
    const juce::Range<int> expected { reported, reported };
    const auto seen = waitFor ([&]
                               {
                                   latency = latencyOf (runTool ({ "jack_lsp", "-l" }, server), port);
                                   return latency.playback == expected || latency.capture == expected;
                               },
                               20000);

    EXPECT_TRUE (seen) << port << ": playback latency [" << latency.playback.getStart() << " " << latency.playback.getEnd()
                       << "], capture latency [" << latency.capture.getStart() << " " << latency.capture.getEnd()
                       << "]; the plug-in reports " << reported << "\njack_lsp -l:\n" << runTool ({ "jack_lsp", "-l" }, server)
                       << "\njalv:\n" << work.getChildFile ("jalv.log").loadFileAsString();

    jalv.stop();
    jackd.stop();
}

} // namespace
