#pragma once
// Records the jobs the window asks for and returns a scripted report. When
// `existing` is set it first asks the window's overwrite question with it.

#include "workbook/error.h"
#include "workbook/jobs.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

struct FakeJobs : workbook::Jobs {
    workbook::Report report;                       // returned by every call
    std::vector<std::filesystem::path> existing;   // asked about when not empty
    bool existingKnown = false;                    // true: the window finds `existing` before the job starts
    bool throwInstead = false;                     // throws workbook::Error instead of returning
    // While true, a job reports one step and waits (on the worker) until it is set
    // false or the job is cancelled; a cancelled job reports End::Cancelled.
    std::atomic<bool> hold{false};

    std::vector<workbook::MergeRequest> merges;
    std::vector<workbook::SplitRequest> splits;
    std::vector<bool> overwriteAnswers;

    workbook::Report merge(const workbook::MergeRequest& request, const workbook::OverwriteQuestion& overwrite,
                           workbook::JobControl& control) override
    {
        merges.push_back(request);
        return run(overwrite, control);
    }
    workbook::Report split(const workbook::SplitRequest& request, const workbook::OverwriteQuestion& overwrite,
                           workbook::JobControl& control) override
    {
        splits.push_back(request);
        return run(overwrite, control);
    }
    workbook::ExistingResults wouldReplace(const workbook::MergeRequest&) override { return {existingKnown, existingKnown ? existing : std::vector<std::filesystem::path>{}}; }
    workbook::ExistingResults wouldReplace(const workbook::SplitRequest&) override { return {existingKnown, existingKnown ? existing : std::vector<std::filesystem::path>{}}; }

private:
    workbook::Report run(const workbook::OverwriteQuestion& overwrite, workbook::JobControl& control)
    {
        if (hold) {
            control.report({"A.xls", "Sheet1", "", 0, 2});
            while (hold && !control.cancelRequested())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (control.cancelRequested()) {
                workbook::Report cancelled;
                cancelled.end = workbook::Report::End::Cancelled;
                return cancelled;
            }
        }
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
