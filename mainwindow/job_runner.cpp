/*
 * Runs a job on a std::thread and passes its progress, questions and result to the object's own
 * thread as queued calls, so that thread needs a running event loop. The worker blocks on a
 * condition variable while a question is open; m_mutex guards the answer and the stop flag. The
 * thread stays joinable until the queued result is handled, which keeps a second start out.
 */
#include "job_runner.h"

#include "workbook/error.h"

#include <QMetaObject>
#include <QPointer>

JobRunner::~JobRunner()
{
    {
        std::lock_guard lock(m_mutex);
        // Must be set before the join: a worker waiting for an answer would wait forever, as the
        // thread that gives answers is blocked here.
        m_stopping = true;
    }
    m_answered.notify_all();
    if (m_control) m_control->requestCancel();
    if (m_thread.joinable()) m_thread.join();
}

void JobRunner::start(Work work, Ask ask)
{
    if (running()) return;
    m_control = std::make_unique<workbook::JobControl>();
    m_ask = std::move(ask);
    {
        std::lock_guard lock(m_mutex);
        m_stopping = false;
        m_answer.reset();
    }
    QPointer<JobRunner> self(this);
    m_control->onProgress = [this](const workbook::Progress& progress) {
        QMetaObject::invokeMethod(this, [this, progress] { emit progressed(progress); }, Qt::QueuedConnection);
    };
    workbook::JobControl* control = m_control.get();
    m_thread = std::thread([this, work = std::move(work), control] {
        Outcome outcome;
        try {
            outcome.report = work([this](const auto& existing) { return askFromWorker(existing); }, *control);
        } catch (const workbook::Error& e) {
            outcome.escaped = e.message();
        } catch (const std::exception& e) {
            outcome.escaped = e.what();
        } catch (...) {
            outcome.escaped = "処理中に予期しないエラーが発生しました";
        }
        // Queued to this object: dropped when it is gone, delivered after the thread ends.
        QMetaObject::invokeMethod(this, [this, outcome] {
            // Joining before the signal makes running() false, so a handler of finished can start
            // the next job.
            if (m_thread.joinable()) m_thread.join();
            emit finished(outcome);
        }, Qt::QueuedConnection);
    });
}

void JobRunner::cancel()
{
    if (m_control) m_control->requestCancel();
}

bool JobRunner::askFromWorker(const std::vector<std::filesystem::path>& existing)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return false;
        m_answer.reset();
    }
    QMetaObject::invokeMethod(this, [this, existing] {
        const bool yes = m_ask ? m_ask(existing) : false;
        {
            std::lock_guard lock(m_mutex);
            m_answer = yes;
        }
        m_answered.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock lock(m_mutex);
    // The predicate also covers an answer given before the wait begins; stopping without an answer
    // counts as No.
    m_answered.wait(lock, [this] { return m_answer.has_value() || m_stopping; });
    return m_answer.value_or(false);
}
