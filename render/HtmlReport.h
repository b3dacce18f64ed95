#pragma once

#include "Options.h"
#include "Renderer.h"

#include <optional>
#include <string>
#include <vector>

namespace ktrrender
{

/** One file of the run, as the page shows it. */
struct ReportEntry
{
    std::string input;      ///< as the command line named it
    const Job* job;         ///< nullptr where the file was refused before rendering
    const FileResult* result;
};

/** The run's page: one self-contained HTML document (styles and plots inline,
    nothing fetched), well-formed XML too, so that any browser opens it from
    disk and a test can read it back. An overview comes first where there is
    more than one file or an album, then a section per file in the run's
    order: its status, its figures (the JSON report's, `data-key` naming each)
    and its loudness, gain reduction and true peak over time. */
std::string htmlReport (const std::vector<ReportEntry>& entries, const AlbumResult* album, const Options& options);

} // namespace ktrrender
