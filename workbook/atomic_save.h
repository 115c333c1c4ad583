#pragma once
// Writing a result so that it is either there whole or not touched at all.

#include "object_model.h"

#include <filesystem>
#include <memory>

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

// A result saved and flushed in a private temporary folder beside its final path,
// not yet in place. Destroying it without commit() removes it: nothing was written.
class StagedResult {
public:
    // Saves workbook there. Throws Error{WriteFailed} naming result when anything fails;
    // then the temporary folder is gone.
    StagedResult(Workbook& workbook, const std::filesystem::path& result, FileFormat format);
    ~StagedResult();
    StagedResult(const StagedResult&) = delete;
    StagedResult& operator=(const StagedResult&) = delete;

    const Notices& notices() const { return m_notices; }
    const std::filesystem::path& result() const { return m_result; }
    // Renames the staged file over result. Throws Error{WriteFailed} naming result when
    // it could not; whatever stood at result is then as it was. With Replace::Refused a
    // file at result is never replaced, whatever the file system offers: when it has
    // neither RENAME_NOREPLACE nor hard links, an empty placeholder is created
    // exclusively at result and the save renamed over it (see moveIntoPlace).
    void commit(Replace replace, const PlacementCalls& calls = systemPlacementCalls());

private:
    std::filesystem::path m_result;
    std::filesystem::path m_folder;
    std::filesystem::path m_staged;
    Notices m_notices;
};

// Saves workbook to a private temporary folder beside result (same file system),
// flushes it to disk and renames it over result. Returns SaveAs's notices.
// Throws Error{WriteFailed} naming result when anything fails; then the temporary
// folder is gone and whatever stood at result is as it was.
Notices saveAtomically(Workbook& workbook, const std::filesystem::path& result, FileFormat format,
                       Replace replace, const PlacementCalls& calls = systemPlacementCalls());

// The temporary folders a save makes carry the id of the process that made them
// (".~<result>.<pid>.XXXXXX"), so that one left by a killed run can be told from one
// in use. Removes those in folder whose process is gone; never throws.
void sweepAbandonedSaves(const std::filesystem::path& folder) noexcept;

} // namespace workbook
