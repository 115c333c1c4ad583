#pragma once
// The two jobs: merge the sheets of several workbooks into one, split one workbook
// into one workbook per sheet. Both write atomically into the source folder and
// never modify a source.

#include "engines.h"
#include "job_control.h"
#include "report.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace workbook {

// Asked once, before any work, with the result files that already exist.
// Returns true to overwrite them.
using OverwriteQuestion = std::function<bool(const std::vector<std::filesystem::path>& existing)>;

struct MergeRequest {
    std::filesystem::path folder;     // FolderPath
    std::vector<std::string> names;   // SelectedNames split at "|", in list order (UTF-8)
    bool newFormat = false;           // NewFormat: true writes 新ExcelFile.xlsx, false 新ExcelFile.xls
};

struct SplitRequest {
    std::filesystem::path folder;     // FolderPath
    std::string name;                 // SelectedNames: one file name (UTF-8)
    bool newFormat = false;
};

// Result file of a merge: "新ExcelFile.xlsx" or "新ExcelFile.xls".
std::string mergeResultName(bool newFormat);
// Result file of a split for sheet `position`: "新" + name less its last four UTF-16
// code units + position + ".xlsx"/".xls" ("Book1.xlsx", 2, true -> "新Book1.2.xlsx").
std::string splitResultName(const std::string& sourceName, int position, bool newFormat);

// The blank sheet of the new workbook first, then every sheet of each source in order.
// control, when given, hears each step and may stop the job between steps (each open,
// each sheet, before the store): a stopped job writes nothing (End::Cancelled).
Report mergeBooks(EngineFactory& engines, const MergeRequest& request, const OverwriteQuestion& overwrite,
                  JobControl* control = nullptr);
// One file per sheet: the copied sheet first, then the new workbook's blank sheet.
// Every result is saved beside its place first and all are renamed into place at the
// end, so a stopped split writes no file either.
Report splitSheets(EngineFactory& engines, const SplitRequest& request, const OverwriteQuestion& overwrite,
                   JobControl* control = nullptr);

// The results a job would replace, found without starting an engine, so that the
// question can be asked before the job starts. For a split the sheets are counted
// from the workbook's directory (xl/workbook.xml, BIFF8 BOUNDSHEET records); known
// is false when the book cannot be counted that way (then the job asks itself).
struct ExistingResults {
    bool known = true;
    std::vector<std::filesystem::path> paths;
};
ExistingResults existingResults(const MergeRequest& request);
ExistingResults existingResults(const SplitRequest& request);

} // namespace workbook

namespace workbook {

// The jobs as the window sees them, so its handlers can be driven without engines.
// merge and split run on a worker thread; wouldReplace() on the window's thread.
class Jobs {
public:
    virtual ~Jobs() = default;
    virtual Report merge(const MergeRequest& request, const OverwriteQuestion& overwrite, JobControl& control) = 0;
    virtual Report split(const SplitRequest& request, const OverwriteQuestion& overwrite, JobControl& control) = 0;
    virtual ExistingResults wouldReplace(const MergeRequest& request) { return existingResults(request); }
    virtual ExistingResults wouldReplace(const SplitRequest& request) { return existingResults(request); }
};

// mergeBooks / splitSheets over the given engines.
class EngineJobs : public Jobs {
public:
    explicit EngineJobs(EngineFactory& engines) : m_engines(engines) {}
    Report merge(const MergeRequest& request, const OverwriteQuestion& overwrite, JobControl& control) override
    {
        return mergeBooks(m_engines, request, overwrite, &control);
    }
    Report split(const SplitRequest& request, const OverwriteQuestion& overwrite, JobControl& control) override
    {
        return splitSheets(m_engines, request, overwrite, &control);
    }

private:
    EngineFactory& m_engines;
};

} // namespace workbook
