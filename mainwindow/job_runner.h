#pragma once
// Runs one job at a time on a worker thread, so that the window stays alive while
// the job works: it repaints, can be moved, shows progress and can cancel. The
// job's engine (and its office instance) lives and dies inside that thread.

#include "workbook/job_control.h"
#include "workbook/jobs.h"
#include "workbook/report.h"

#include <QObject>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class JobRunner : public QObject {
    Q_OBJECT
public:
    // What a finished job hands back: its report, or the sentence of an error that
    // escaped it.
    struct Outcome {
        workbook::Report report;
        std::optional<std::string> escaped;
    };
    using Work = std::function<workbook::Report(const workbook::OverwriteQuestion&, workbook::JobControl&)>;
    // Asked on the window's thread when the job finds results it would replace.
    using Ask = std::function<bool(const std::vector<std::filesystem::path>&)>;

    JobRunner() = default;
    // Asks a running job to stop and waits for it: a window that goes away never
    // leaves a job (or an office) behind.
    ~JobRunner() override;

    bool running() const { return m_thread.joinable(); }
    // Starts work on a new thread. progressed and finished arrive on this object's
    // thread; finished comes once, after which running() is false.
    void start(Work work, Ask ask);
    // The job stops at its next step; finished still comes.
    void cancel();
    bool cancelRequested() const { return m_control && m_control->cancelRequested(); }

signals:
    void progressed(const workbook::Progress& progress);
    void finished(const JobRunner::Outcome& outcome);

private:
    bool askFromWorker(const std::vector<std::filesystem::path>& existing);

    std::thread m_thread;
    std::unique_ptr<workbook::JobControl> m_control;
    Ask m_ask;

    // The question a worker waits on: answered on the window's thread, or refused
    // when the runner goes away first.
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::optional<bool> m_answer;
    bool m_stopping = false;
};

Q_DECLARE_METATYPE(workbook::Progress)
Q_DECLARE_METATYPE(JobRunner::Outcome)
