#pragma once

#include "Options.h"

#include <functional>
#include <string>
#include <vector>

namespace ktrrender
{

/** What an option's value is, for the shell's completion. */
enum class ValueKind
{
    none,      ///< a flag: no value
    number,
    file,
    directory,
    word,      ///< one of `words`
    wordList,  ///< a comma-separated list of `words`
    preset     ///< a factory preset's name or index, from --list-presets
};

/** One option, declared once: the parser, --help, the manual page and the
    completion are all made from this. */
struct OptionSpec
{
    char shortName;               ///< '\0' where it has none
    const char* name;             ///< the long name, without its dashes
    const char* valueName;        ///< "DIR", "wav|flac"; nullptr for a flag
    ValueKind kind;
    std::vector<std::string> words; ///< the values a word option takes, in the order they number
    const char* help;             ///< --help's text, its lines apart by '\n'
    const char* manual;           ///< the manual page's paragraph, in roff
    /** Takes the value (empty for a flag) into the options; returns the error
        line, or nothing. */
    std::function<std::string (Options&, const std::string&)> apply;
    const char* noteAfter = nullptr; ///< --help's lines after the entry, as they stand
};

/** The options under one heading. */
struct OptionGroup
{
    const char* title;       ///< the manual page's heading
    const char* helpTitle;   ///< --help's heading line
    const char* manualIntro; ///< the manual page's text under the heading, in roff; may be empty
    int helpColumn;          ///< where --help's descriptions start
    std::vector<OptionSpec> options;
};

/** Every option of ktr-render, in the order --help lists them. */
const std::vector<OptionGroup>& optionGroups();

/** The manual page's OPTIONS entries, from `.SS` to the last option. */
std::string manualOptions();

/** The completion's case arms for the options that take a value, and the
    words of every option, for ktr-render.bash.in. */
std::string completionValueCases();
std::string completionOptionWords();

} // namespace ktrrender
