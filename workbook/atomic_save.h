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

// The calls that put a saved file into place, each returning 0 or -1 with errno
// set, as the system calls do. Tests replace them to play file systems without
// RENAME_NOREPLACE or without hard links, and files that appear at the wrong moment.
struct PlacementCalls {
    int (*renameNoReplace)(const char* from, const char* to);   // renameat2(…, RENAME_NOREPLACE)
    int (*link)(const char* from, const char* to);
    int (*rename)(const char* from, const char* to);
    // open(path, O_CREAT | O_EXCL | O_WRONLY): the descriptor, or -1.
    int (*createExclusive)(const char* path);
};
const PlacementCalls& systemPlacementCalls();

// Saves workbook to a private temporary folder beside result (same file system),
// flushes it to disk and renames it over result. Returns SaveAs's notices.
// Throws Error{WriteFailed} naming result when anything fails; then the temporary
// folder is gone and whatever stood at result is as it was. With Replace::Refused a
// file at result is never replaced, whatever the file system offers: when it has
// neither RENAME_NOREPLACE nor hard links, an empty placeholder is created
// exclusively at result and the save renamed over it (see moveIntoPlace).
Notices saveAtomically(Workbook& workbook, const std::filesystem::path& result, FileFormat format,
                       Replace replace, const PlacementCalls& calls = systemPlacementCalls());

} // namespace workbook
