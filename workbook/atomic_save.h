#pragma once
// Writing a result so that it is either there whole or not touched at all.

#include "object_model.h"

#include <filesystem>

namespace workbook {

// What may stand at the result's path when it is renamed into place.
enum class Replace {
    Allowed,   // the user agreed to overwrite it (never one of the job's own sources: the jobs refuse that)
    Refused,   // nobody was asked: a file that appeared meanwhile stays, and the save fails
};

// Saves workbook to a private temporary folder beside result (same file system),
// flushes it to disk and renames it over result. Returns SaveAs's notices.
// Throws Error{WriteFailed} naming result when anything fails; then the temporary
// folder is gone and whatever stood at result is as it was.
Notices saveAtomically(Workbook& workbook, const std::filesystem::path& result, FileFormat format,
                       Replace replace);

} // namespace workbook
