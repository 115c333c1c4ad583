#pragma once
// Runs brinvale-batch several times side by side, each run in a folder of its own
// with a private TMPDIR (where the office engine keeps its profile), so that what a
// run leaves behind — files or office processes — can be traced to it.

#include "corpus/batch_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <memory>
#include <vector>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace xlssweep {

struct Run {
    QStringList args;
    QString tmpDir;          // TMPDIR of the run; must be empty afterwards
    int exitCode = -1;
    bool crashed = false;
    bool timedOut = false;
    qint64 millis = 0;
    QString output;          // stdout and stderr together
    // Whether the run started an office: the office engine makes (and removes) its
    // private folder in TMPDIR, which leaves the folder's modification time changed.
    bool officeStarted = false;
};

// A modification time no run can leave behind, set before the run starts.
inline void markUntouched(const QString& dir)
{
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(dir).constData(), times, 0);
}

inline bool touchedSinceMark(const QString& dir)
{
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0) return false;
    return st.st_mtim.tv_sec != 1000000000 || st.st_mtim.tv_nsec != 0;
}

inline Run makeRun(const QStringList& args, const QString& tmpDir)
{
    Run run;
    run.args = args;
    run.tmpDir = tmpDir;
    return run;
}

// Runs every entry, at most `parallel` at once; a run past timeoutMs is killed and
// marked timedOut.
inline void runAll(std::vector<Run>& runs, int parallel = 4, int timeoutMs = 120000)
{
    struct Live {
        std::unique_ptr<QProcess> process;
        QElapsedTimer timer;
        Run* run;
    };
    std::vector<Live> live;
    std::size_t next = 0;
    auto finish = [](Live& l) {
        l.run->millis = l.timer.elapsed();
        l.run->output += QString::fromUtf8(l.process->readAll());
        l.run->crashed = l.process->exitStatus() == QProcess::CrashExit;
        l.run->exitCode = l.run->crashed ? -1 : l.process->exitCode();
        if (!l.run->tmpDir.isEmpty()) l.run->officeStarted = touchedSinceMark(l.run->tmpDir);
    };
    while (next < runs.size() || !live.empty()) {
        while (next < runs.size() && int(live.size()) < parallel) {
            Run& run = runs[next++];
            auto p = std::make_unique<QProcess>();
            p->setProcessChannelMode(QProcess::MergedChannels);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("LC_ALL", "C.UTF-8");
            if (!run.tmpDir.isEmpty()) {
                QDir().mkpath(run.tmpDir);
                markUntouched(run.tmpDir);
                env.insert("TMPDIR", run.tmpDir);
            }
            p->setProcessEnvironment(env);
            p->start(QStringLiteral(BRINVALE_BATCH), run.args);
            if (!p->waitForStarted(10000)) {
                run.output = "could not start " + QStringLiteral(BRINVALE_BATCH);
                continue;
            }
            Live l{std::move(p), {}, &run};
            l.timer.start();
            live.push_back(std::move(l));
        }
        for (auto it = live.begin(); it != live.end();) {
            it->process->waitForFinished(20);
            it->run->output += QString::fromUtf8(it->process->readAll());
            if (it->process->state() == QProcess::NotRunning) {
                finish(*it);
                it = live.erase(it);
            } else if (it->timer.elapsed() > timeoutMs) {
                it->run->timedOut = true;
                it->process->kill();
                it->process->waitForFinished(5000);
                finish(*it);
                it = live.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// The single-run helpers are the .xlsx sweep's own.
using sweep::fileHash;
using sweep::hasJapanese;
using sweep::officeProcessesMentioning;

// Ends the processes officeProcessesMentioning found, once they are reported: a
// failed run must not leave the machine an office per run.
inline void killAll(const QStringList& found)
{
    for (const QString& entry : found) {
        bool ok = false;
        const pid_t pid = entry.section(':', 0, 0).toInt(&ok);
        if (ok && pid > 0) ::kill(pid, SIGKILL);
    }
}

} // namespace xlssweep
