#pragma once

#include "CodecCheck.h"

#include <optional>
#include <string>
#include <vector>

namespace ktrrender
{

/** Container of a written file. */
enum class Container
{
    wav,
    flac
};

/** Everything the command line asks for, checked for range and clashes. */
struct Options
{
    std::vector<std::string> inputs;
    std::string outputDir;  ///< -o DIR, empty when not given
    std::string outputFile; ///< --output FILE, empty when not given

    std::optional<int> presetIndex;
    std::optional<float> inputDb;
    std::optional<float> ceilingDb;
    std::optional<float> releaseMs;
    std::optional<int> colourIndex;
    std::optional<int> releaseModeIndex; ///< 0 Manual, 1 Auto
    std::optional<float> lookaheadMs;
    std::optional<double> targetLufs;

    std::vector<Codec> codecs; ///< --codecs, or the delivery's: measured after encoding and decoding
    bool codecSafe = false;    ///< lower the ceiling until every codec's decoded true peak is under the set one
    std::string delivery;      ///< --delivery NAME, empty when not given

    std::optional<Container> container; ///< --format
    std::optional<int> bits;            ///< --bits
    bool dither = true;
    bool overwrite = false;
    bool skipExisting = false; ///< leave an output that exists alone
    bool album = false;        ///< all inputs form one album: one gain for all
    bool json = false;
    bool jsonLines = false;    ///< one JSON object per line, as each file finishes
    std::string reportFile;    ///< --report FILE.html, empty when not given
    bool quiet = false;
    int threads = 0; ///< 0: one per core

    bool showHelp = false;
    bool showVersion = false;
    bool listPresets = false;
    bool listDeliveries = false;
};

/** A named delivery target: the loudness, ceiling and codecs that one kind of
    release asks for. Options given on the command line override it. */
struct Delivery
{
    const char* name;
    const char* description;
    double targetLufs;
    float ceilingDb;
    std::vector<Codec> codecs;
    bool codecSafe;
};

const std::vector<Delivery>& deliveries();

/** The result of reading the command line: the options, or one line that says
    which option is wrong and why. */
struct ParseResult
{
    Options options;
    std::string error;
};

ParseResult parseCommandLine (const std::vector<std::string>& args);

/** The text `--help` prints. */
std::string usageText();

} // namespace ktrrender
