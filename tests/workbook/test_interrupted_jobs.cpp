// Jobs that end before their time: stopped by a signal, or killed outright. Nothing
// partial may stand in place of a result, and what a killed run leaves is swept by
// the next one.

#include "support/package_builder.h"
#include "workbook/atomic_save.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QStringList entries(const QString& folder)
{
    QStringList all = QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    all.sort();
    return all;
}

// Books large enough that a merge of them takes a moment.
QStringList writeBooks(const QString& folder, int count, int rows)
{
    std::string data = "<sheetData>";
    for (int r = 1; r <= rows; ++r)
        data += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r) + "</v></c><c r=\"B"
                + std::to_string(r) + "\"><f>A" + std::to_string(r) + "*2</f><v>" + std::to_string(2 * r) + "</v></c></row>";
    data += "</sheetData>";
    QStringList names;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("book%1.xlsx").arg(i + 10);
        testsupport::PackageBuilder::workbook({{"A", data, "", ""}, {"B", data, "", ""}}).write(folder + "/" + name);
        names << name;
    }
    return names;
}

// A process id that belonged to a process that has ended.
pid_t deadPid()
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

} // namespace

class TestInterruptedJobs : public QObject {
    Q_OBJECT

private slots:
    void leftoversOfDeadRunsAreSwept()
    {
        QTemporaryDir dir;
        const QString dead = QStringLiteral(".~新ExcelFile.xls.%1.aB3xYz").arg(deadPid());
        const QString live = QStringLiteral(".~新ExcelFile.xls.%1.aB3xYz").arg(::getppid());
        const QString notOurs = QStringLiteral(".~notes.txt");
        QVERIFY(QDir(dir.path()).mkpath(dead + "/inner"));
        QVERIFY(QDir(dir.path()).mkdir(live));
        QFile(dir.path() + "/" + notOurs).open(QIODevice::WriteOnly);
        workbook::sweepAbandonedSaves(dir.path().toStdString());
        QStringList exp{live, notOurs};
        exp.sort();
        QCOMPARE(entries(dir.path()), exp);
    }

    void signalStopsTheJobCleanly()
    {
        QTemporaryDir dir;
        const QStringList names = writeBooks(dir.path(), 100, 400);
        // An earlier result: the batch prints its question, answered by --overwrite,
        // once its signal handling is set up and before any work.
        testsupport::PackageBuilder::workbook({{"old", "<sheetData/>", "", ""}}).write(dir.path() + "/新ExcelFile.xlsx");
        const QStringList before = entries(dir.path());
        QProcess process;
        process.start(QStringLiteral(BRINVALE_BATCH), QStringList{"merge", "--xlsx", "--overwrite", dir.path()} + names);
        QVERIFY(process.waitForStarted());
        QByteArray out;
        while (!out.contains("--overwrite") && process.waitForReadyRead(10000)) out += process.readAllStandardOutput();
        // Never kill(0, …): a process that has already ended has id 0, and 0 is our group.
        const qint64 pid = process.processId();
        if (pid <= 0 || process.state() != QProcess::Running)
            QSKIP("the merge ended before the signal on this machine");
        ::kill(static_cast<pid_t>(pid), SIGINT);
        QVERIFY(process.waitForFinished(60000));
        out += process.readAllStandardOutput();
        if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            QSKIP("the merge ended before the signal on this machine");
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 2);
        QVERIFY2(QString::fromUtf8(out).contains(QStringLiteral("処理を中止しました")), out.constData());
        QCOMPARE(entries(dir.path()), before);
    }

    void killedRunNeverLeavesAPartialResult()
    {
        QTemporaryDir dir;
        const QStringList names = writeBooks(dir.path(), 8, 4000);
        // An earlier result, agreed to be replaced: it stays whole until the new one is.
        testsupport::PackageBuilder::workbook({{"old", "<sheetData/>", "", ""}}).write(dir.path() + "/新ExcelFile.xlsx");
        QFile earlierFile(dir.path() + "/新ExcelFile.xlsx");
        QVERIFY(earlierFile.open(QIODevice::ReadOnly));
        const QByteArray earlier = earlierFile.readAll();
        earlierFile.close();
        for (int delay : {50, 200, 400}) {
            QProcess process;
            process.start(QStringLiteral(BRINVALE_BATCH), QStringList{"merge", "--xlsx", "--overwrite", dir.path()} + names);
            QVERIFY(process.waitForStarted());
            QTest::qWait(delay);
            process.kill();
            process.waitForFinished();
            QFile result(dir.path() + "/新ExcelFile.xlsx");
            QVERIFY(result.open(QIODevice::ReadOnly));
            const QByteArray now = result.readAll();
            // Either the earlier result, or a complete new one (a zip ends in its directory).
            QVERIFY(now == earlier || now.right(22).startsWith("PK\x05\x06"));
        }
        // The next run sweeps what the killed ones left.
        QProcess again;
        again.start(QStringLiteral(BRINVALE_BATCH), QStringList{"merge", "--xlsx", "--overwrite", dir.path()} + names);
        QVERIFY(again.waitForFinished(120000));
        QCOMPARE(again.exitCode(), 0);
        for (const QString& name : entries(dir.path()))
            QVERIFY2(!name.startsWith(QStringLiteral(".~")), qPrintable(name));
    }
};

QTEST_MAIN(TestInterruptedJobs)
#include "test_interrupted_jobs.moc"
