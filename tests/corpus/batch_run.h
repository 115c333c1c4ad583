#pragma once
// Runs the brinvale-batch binary the way a person would, in a folder of its own,
// and collects what it said, with a time limit after which it is killed.

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <sys/resource.h>

namespace sweep {

struct BatchRun {
    int exitCode = -1;
    bool crashed = false;
    bool timedOut = false;
    qint64 millis = 0;
    QString output;   // stdout and stderr together
};

// memoryLimit > 0 caps the child's address space, so that a file that makes the
// engine inflate without bound fails the run instead of the machine.
inline BatchRun runBatch(const QStringList& args, int timeoutMs = 120000, qint64 memoryLimit = 0,
                         const QString& tmpDir = {})
{
    BatchRun run;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C.UTF-8");
    if (!tmpDir.isEmpty()) env.insert("TMPDIR", tmpDir);
    p.setProcessEnvironment(env);
    if (memoryLimit > 0) {
        p.setChildProcessModifier([memoryLimit] {
            const rlimit lim{rlim_t(memoryLimit), rlim_t(memoryLimit)};
            setrlimit(RLIMIT_AS, &lim);
        });
    }
    QElapsedTimer timer;
    timer.start();
    p.start(QStringLiteral(BRINVALE_BATCH), args);
    if (!p.waitForStarted(10000)) {
        run.output = "could not start " + QStringLiteral(BRINVALE_BATCH);
        return run;
    }
    if (!p.waitForFinished(timeoutMs)) {
        run.timedOut = true;
        p.kill();
        p.waitForFinished(5000);
    }
    run.millis = timer.elapsed();
    run.output = QString::fromUtf8(p.readAll());
    run.crashed = p.exitStatus() == QProcess::CrashExit;
    run.exitCode = run.crashed ? -1 : p.exitCode();
    return run;
}

inline QByteArray fileHash(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
}

// Japanese text in a message: hiragana, katakana or kanji.
inline bool hasJapanese(const QString& s)
{
    static const QRegularExpression re(QStringLiteral("[\\x{3040}-\\x{30FF}\\x{4E00}-\\x{9FFF}]"));
    return re.match(s).hasMatch();
}

// soffice.bin processes whose command line mentions `marker` (a private folder of
// this test): what a job might have left behind.
inline QStringList officeProcessesMentioning(const QString& marker)
{
    QStringList found;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isNumber = false;
        pid.toInt(&isNumber);
        if (!isNumber) continue;
        QFile cmd("/proc/" + pid + "/cmdline");
        if (!cmd.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = cmd.readAll().replace('\0', ' ');
        if (line.contains("soffice") && line.contains(marker.toUtf8())) found << pid + ": " + QString::fromUtf8(line);
    }
    return found;
}

} // namespace sweep
