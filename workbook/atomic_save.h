#pragma once
// Writing a result so that it is either there whole or not touched at all.

#include "object_model.h"

#include <filesystem>
#include <memory>

namespace workbook {

// What may stand at the result's path when it is renamed into place.
enum class Replace {
    Allowed,   // the user agreed to overwrite it (or it is one of the job's own sources)
    Refused,   // nobody was asked: a file that appeared meanwhile stays, and the save fails
};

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
    // it could not; whatever stood at result is then as it was.
    void commit(Replace replace);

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
                       Replace replace);

// The temporary folders a save makes carry the id of the process that made them
// (".~<result>.<pid>.XXXXXX"), so that one left by a killed run can be told from one
// in use. Removes those in folder whose process is gone; never throws.
void sweepAbandonedSaves(const std::filesystem::path& folder) noexcept;

} // namespace workbook
