#pragma once
// Records the jobs the window asks for and returns a scripted report. When
// `existing` is set it first asks the window's overwrite question with it.

#include "workbook/error.h"
#include "workbook/jobs.h"

#include <vector>

struct FakeJobs : workbook::Jobs {
    workbook::Report report;                       // returned by every call
    std::vector<std::filesystem::path> existing;   // asked about when not empty
    bool throwInstead = false;                     // throws workbook::Error instead of returning

    std::vector<workbook::MergeRequest> merges;
    std::vector<workbook::SplitRequest> splits;
    std::vector<bool> overwriteAnswers;

    workbook::Report merge(const workbook::MergeRequest& request, const workbook::OverwriteQuestion& overwrite) override
    {
        merges.push_back(request);
        return run(overwrite);
    }
    workbook::Report split(const workbook::SplitRequest& request, const workbook::OverwriteQuestion& overwrite) override
    {
        splits.push_back(request);
        return run(overwrite);
    }

private:
    workbook::Report run(const workbook::OverwriteQuestion& overwrite)
    {
        if (throwInstead)
            throw workbook::Error(workbook::ErrorCode::EngineFailed, "Book1.xls");
        if (!existing.empty()) {
            const bool yes = overwrite(existing);
            overwriteAnswers.push_back(yes);
            if (!yes) {
                workbook::Report declined;
                declined.end = workbook::Report::End::Declined;
                return declined;
            }
        }
        return report;
    }
};
