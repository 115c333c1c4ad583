// The batch front end, run as a program: its usage, its exit status and what it
// prints and writes.

#include "fixture_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Run {
    int status = -1;
    QString out;
    QString err;
};

Run batch(const QStringList& arguments, const QString& workingDirectory = {})
{
    QProcess process;
    if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
    process.start(QStringLiteral(BRINVALE_BATCH), arguments);
    if (!process.waitForFinished(240000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

QStringList entries(const QString& folder) { return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot); }

QString corpus() { return qEnvironmentVariable("BRINVALE_CORPUS"); }

bool engineMissing(const Run& run)
{
    return run.out.contains("インストールされていません") || run.out.contains("not implemented");
}

} // namespace

class TestBatch : public QObject {
    Q_OBJECT

private slots:
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no job") << QStringList{};
        QTest::newRow("unknown job") << QStringList{"join", "/tmp"};
        QTest::newRow("unknown option") << QStringList{"merge", "--fast", "/tmp", "a.xlsx"};
        QTest::newRow("no folder") << QStringList{"merge", "--xls"};
        QTest::newRow("split takes one name") << QStringList{"split", "/tmp", "a.xlsx", "b.xlsx"};
    }
    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        const Run run = batch(arguments);
        QCOMPARE(run.status, 2);
        QVERIFY(run.err.contains("使い方"));
        QVERIFY(run.out.isEmpty());
    }

    void refusalsThatNeedNoEngine_data()
    {
        QTest::addColumn<QStringList>("before");   // job and options, before FOLDER
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("exp");
        QTest::newRow("merge with nothing selected") << QStringList{"merge"} << QStringList{} << "ファイルが選択されていません\n";
        QTest::newRow("split with nothing selected") << QStringList{"split", "--xls"} << QStringList{} << "ファイルが選択されていません\n";
        QTest::newRow("missing source") << QStringList{"merge", "--xlsx"} << QStringList{"there.xls", "nope.xlsx"}
                                        << "nope.xlsx が見つかりません\n";
        QTest::newRow("encrypted source") << QStringList{"split"} << QStringList{"locked.xlsx"}
                                          << "locked.xlsx はパスワードで保護されています\n";
    }
    void refusalsThatNeedNoEngine()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, names);
        QFETCH(QString, exp);
        QTemporaryDir dir;
        fixture::writeBytes((dir.path() + "/there.xls").toStdString(), fixture::biffLike());
        fixture::writeBytes((dir.path() + "/locked.xlsx").toStdString(), fixture::compoundFile({"EncryptionInfo", "EncryptedPackage"}));
        // A trailing "/" on FOLDER is dropped.
        const Run run = batch(before + QStringList{dir.path() + "/"} + names);
        QCOMPARE(run.out, exp);
        QCOMPARE(run.status, 2);
        QCOMPARE(entries(dir.path()), (QStringList{"locked.xlsx", "there.xls"}));
    }

    void anExistingResultIsLeftAloneWithoutOverwrite()
    {
        QTemporaryDir dir;
        QDir(dir.path()).mkdir("books");
        const QString folder = dir.path() + "/books";
        fixture::writeBytes((folder + "/A.xlsx").toStdString(), fixture::minimalXlsx());
        fixture::writeBytes((folder + "/新ExcelFile.xlsx").toStdString(), "older result");
        // A relative folder is taken from the working directory.
        const Run run = batch({"merge", "books", "A.xlsx"}, dir.path());
        QCOMPARE(run.status, 2);
        QVERIFY2(run.out.startsWith("新ExcelFile.xlsx は既にあります。\n上書きしますか？\nいいえ"), qPrintable(run.out));
        QVERIFY(run.out.contains("何も書き込みませんでした"));
        QCOMPARE(fixture::readBytes((folder + "/新ExcelFile.xlsx").toStdString()), QByteArray("older result"));
        QCOMPARE(entries(folder), (QStringList{"A.xlsx", "新ExcelFile.xlsx"}));
    }

    void overwriteNeverReplacesASelectedSource()
    {
        QTemporaryDir dir;
        const QString result = dir.path() + "/新ExcelFile.xlsx";
        fixture::writeBytes((dir.path() + "/A.xlsx").toStdString(), fixture::minimalXlsx());
        fixture::writeBytes(result.toStdString(), fixture::minimalXlsx());
        const Run run = batch({"merge", "--overwrite", dir.path(), "新ExcelFile.xlsx", "A.xlsx"});
        QCOMPARE(run.status, 2);
        QVERIFY2(run.out.contains("保存先の 新ExcelFile.xlsx は選んだファイルの一つです。"), qPrintable(run.out));
        QCOMPARE(fixture::readBytes(result.toStdString()), fixture::minimalXlsx());
        QCOMPARE(entries(dir.path()), (QStringList{"A.xlsx", "新ExcelFile.xlsx"}));
    }

    void aSourceNoEngineCanOpenWritesNothing()
    {
        // Compound-file bytes with no workbook in them: the office engine either is
        // missing or refuses the file; either way nothing is written.
        QTemporaryDir dir;
        fixture::writeBytes((dir.path() + "/Book1.xls").toStdString(), fixture::compoundFile({"Nothing"}));
        const Run run = batch({"merge", "--xls", dir.path(), "Book1.xls"});
        QCOMPARE(run.status, 2);
        QVERIFY2(run.out.contains("Book1.xls"), qPrintable(run.out));
        QCOMPARE(entries(dir.path()), QStringList{"Book1.xls"});
    }

    void realMergeAndSplit()
    {
        if (corpus().isEmpty() || !QDir(corpus()).exists()) QSKIP("BRINVALE_CORPUS is not set or the corpus folder is absent");
        QTemporaryDir dir;
        for (const QString& name : {QString("sjs_merge_cells.xlsx"), QString("sjs_AutoFilter.xlsx")}) {
            if (!QFile::exists(corpus() + "/xlsx/" + name)) QSKIP(qPrintable("corpus file missing: " + name));
            QVERIFY(QFile::copy(corpus() + "/xlsx/" + name, dir.path() + "/" + name));
        }
        const Run merged = batch({"merge", dir.path(), "sjs_merge_cells.xlsx", "sjs_AutoFilter.xlsx"});
        if (engineMissing(merged)) QSKIP("the native engine is not built yet");
        QVERIFY2(merged.status == 0 || merged.status == 1, qPrintable(merged.out + merged.err));
        QVERIFY(merged.out.startsWith("新ExcelFile.xlsxでコピーしました\n"));
        QVERIFY(QFile::exists(dir.path() + "/新ExcelFile.xlsx"));

        const Run again = batch({"merge", "--overwrite", dir.path(), "sjs_merge_cells.xlsx"});
        QVERIFY2(again.status == 0 || again.status == 1, qPrintable(again.out + again.err));
        QVERIFY(again.out.contains("はい（--overwrite）"));

        const Run split = batch({"split", dir.path(), "sjs_AutoFilter.xlsx"});
        QVERIFY2(split.status == 0 || split.status == 1, qPrintable(split.out + split.err));
        QVERIFY(split.out.startsWith("sjs_AutoFilter.xlsx分割しました\n"));
        QVERIFY(QFile::exists(dir.path() + "/新sjs_AutoFilter.1.xlsx"));
        for (const QString& name : entries(dir.path())) QVERIFY2(!name.startsWith(".~"), qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(TestBatch)
#include "test_batch.moc"
