// The batch front end, run as a program: its usage, its exit status and what it
// prints and writes.

#include "fixture_files.h"
#include "support/package_builder.h"

#include "app/utf8_text.h"
#include "brinvale_version.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Starts the batch program as a child process and judges it from outside: exit status, both output
// streams, and what stands in the folder afterwards. batch() folds one run into a Run, and the
// tests compare its fields with literal text, so a reworded message in the program must be changed
// here too. Tests that need files build them in a temporary directory of their own, so no test
// depends on what another left. The runs go from refused command lines, through refusals of the
// chosen files, to a real merge and split, which is skipped when the engine reports itself absent.
struct Run {
    int status = -1;
    QString out;
    QString err;
};

Run batch(const QStringList& arguments, const QString& workingDirectory = {})
{
    QProcess process;
    if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
    // The arguments go to the program as a list with no shell between, so a name with spaces or
    // Japanese text arrives as one argument and needs no quoting.
    process.start(QStringLiteral(BRINVALE_BATCH), arguments);
    // A false result covers a program that could not be started as well as one still running after
    // 240000 ms, four minutes. Both end in the default Run, whose status of -1 matches none of the
    // statuses the tests expect.
    if (!process.waitForFinished(240000)) {
        process.kill();
        // The killed child is waited for so that it has ended before the QProcess is destroyed;
        // destroying one that still runs makes Qt warn and kill it itself.
        process.waitForFinished();
        return {};
    }
    // exitCode() means something only after a normal exit, so a crash is reported as -1 and cannot
    // pass for a real status.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

bool isUtf8(const QByteArray& bytes)
{
    QStringDecoder decode(QStringDecoder::Utf8);
    // The decoder works only when its result is converted to a QString, so this otherwise unused
    // variable is what makes hasError() below meaningful.
    const QString text = decode(bytes);
    return !decode.hasError();
}

// A book of the given sheets, each with a string, a number and a formula.
bool writeBook(const QString& path, const QStringList& sheets)
{
    std::vector<testsupport::SheetSpec> specs;
    // The name goes into the cell markup as it stands, so it must hold no XML special characters.
    // C1 carries the cached value 6, which is B1's 2 times 3, and so agrees with its formula.
    for (const QString& name : sheets)
        specs.push_back({name.toStdString(), "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + name.toStdString()
                                                 + "</t></is></c><c r=\"B1\"><v>2</v></c><c r=\"C1\"><f>B1*3</f><v>6</v></c></row></sheetData>"});
    return testsupport::PackageBuilder::workbook(specs).write(path);
}

// Hidden entries are included because temporary saves have names that start with ".~"; without the
// flag a leftover would escape the comparisons below.
QStringList entries(const QString& folder) { return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot); }

// Looks on standard output for either wording of a missing engine. Only realMergeAndSplit() uses
// it, to skip rather than fail.
bool engineMissing(const Run& run)
{
    return run.out.contains("インストールされていません") || run.out.contains("not implemented");
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data only fills the table
// for its partner, which then runs once for each row and reads the columns with QFETCH under the
// same names and types.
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
        // Status 2 is shared with the refusals tested further down. What marks a usage error is
        // the stream: its text is on standard error and standard output stays empty, while a
        // refusal is printed on standard output.
        QCOMPARE(run.status, 2);
        QVERIFY(run.err.contains("使い方"));
        QVERIFY2(run.err.contains("brinvale-batch --help"), qPrintable(run.err));
        // The exit status section belongs to the long help, where helpFromAnyPosition() requires
        // it, so its absence here shows that only the short usage was printed.
        QVERIFY2(!run.err.contains("終了コード"), "the long help went to a usage error");
        QVERIFY(run.out.isEmpty());
    }

    // --help and -h win wherever they stand before "--"; after it they are names.
    void helpFromAnyPosition_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--help alone") << QStringList{"--help"};
        QTest::newRow("-h alone") << QStringList{"-h"};
        QTest::newRow("after the job") << QStringList{"merge", "--help"};
        QTest::newRow("after operands") << QStringList{"split", "--xls", "/tmp", "a.xls", "-h"};
        // This row and the next contain a mistake that usageErrors() expects to end with 2; the
        // request for help has to win over it and end with 0.
        QTest::newRow("beside an unknown option") << QStringList{"merge", "--fast", "--help"};
        QTest::newRow("with an unknown job") << QStringList{"join", "-h"};
    }
    void helpFromAnyPosition()
    {
        QFETCH(QStringList, arguments);
        const Run run = batch(arguments);
        QCOMPARE(run.status, 0);
        QVERIFY(run.err.isEmpty());
        // "--xls " ends in a space so that "--xlsx" cannot satisfy it. The digits between double
        // spaces stand for the lines of the exit status table, where a bare digit could match
        // anywhere.
        for (const char* part : {"使い方", "merge", "split", "--xlsx", "--xls ", "--overwrite", "-h, --help", "--version",
                                 "終了コード", "  0  ", "  1  ", "  2  ", "例:", "brinvale-batch merge ~/"})
            QVERIFY2(run.out.contains(QString::fromUtf8(part)), part);
    }

    void versionIsTheProjects_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("alone") << QStringList{"--version"};
        QTest::newRow("after the job") << QStringList{"split", "--version"};
    }
    void versionIsTheProjects()
    {
        QFETCH(QStringList, arguments);
        const Run run = batch(arguments);
        QCOMPARE(run.status, 0);
        // The version is joined by literal concatenation, so BRINVALE_VERSION must be a string
        // literal. The comparison is exact, the final newline included.
        QCOMPARE(run.out, QStringLiteral("brinvale-batch (Brinvale) " BRINVALE_VERSION "\n"));
    }

    void helpAfterDoubleDashIsAName()
    {
        QTemporaryDir dir;
        // The folder is empty, so a --help taken as a file name must end as a missing source:
        // status 2 and a message on standard output instead of the help text.
        const Run run = batch({"merge", dir.path(), "--", "--help"});
        QCOMPARE(run.status, 2);
        QCOMPARE(run.out, QStringLiteral("--help が見つかりません\n"));
    }

    // A name that is not UTF-8 (an old Shift_JIS name, say) still gives UTF-8 output.
    void outputIsUtf8WhateverTheNames()
    {
        QTemporaryDir dir;
        // sh -c takes the words after the script as $0 and $1, here the program and the folder.
        // printf makes the bytes 83 5D 83 67, and 83 cannot begin a UTF-8 character.
        QProcess process;
        // Through the shell: QProcess can only pass arguments that are valid text.
        process.start("/bin/sh", {"-c", "exec \"$0\" merge \"$1\" \"$(printf '\\203\\135\\203\\147')\".xlsx", BRINVALE_BATCH, dir.path()});
        QVERIFY(process.waitForFinished(60000));
        const QByteArray out = process.readAllStandardOutput();
        QCOMPARE(process.exitCode(), 2);
        QVERIFY2(isUtf8(out), out.toHex().constData());
        // The message opens with the name, so its first byte, 83, must come out as U+FFFD, written
        // EF BF BD. The ASCII ending .xlsx has to survive unchanged.
        QVERIFY2(out.startsWith("\xEF\xBF\xBD") && out.contains(".xlsx が見つかりません"), out.constData());
    }

    void invalidSequencesAreReplaced_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("exp");
        QTest::newRow("valid Japanese") << QByteArray("表.xlsx") << QByteArray("表.xlsx");
        QTest::newRow("four-byte") << QByteArray("\xF0\x9F\x93\x8A") << QByteArray("\xF0\x9F\x93\x8A");
        QTest::newRow("Latin-1 byte") << QByteArray("caf\xE9.xls") << QByteArray("caf\xEF\xBF\xBD.xls");
        // The literal is split after \x80 because a hex escape takes every hex digit that follows,
        // and "b" would become part of it.
        QTest::newRow("stray continuation") << QByteArray("a\x80" "b") << QByteArray("a\xEF\xBF\xBD" "b");
        // C0 can never start a character, so it is replaced alone, and AF is then a stray
        // continuation byte: two replacements.
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD");
        // After ED only 80 to 9F may follow. A0 breaks the sequence at once, so the three bytes
        // are replaced one by one; the next row gives four in the same way, since F4 allows only
        // 80 to 8F.
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
        // E8 A1 is a correct beginning of a three-byte character, so the two bytes together give
        // one replacement, not two.
        QTest::newRow("cut short at the end") << QByteArray("x\xE8\xA1") << QByteArray("x\xEF\xBF\xBD");
    }
    void invalidSequencesAreReplaced()
    {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, exp);
        const QByteArray got = QByteArray::fromStdString(validUtf8(in.toStdString()));
        // Compared as hex so that a failure prints the bytes themselves, which invalid text would
        // hide.
        QCOMPARE(got.toHex(' '), exp.toHex(' '));
        QVERIFY(isUtf8(got));
    }

    void refusalsThatNeedNoEngine_data()
    {
        QTest::addColumn<QStringList>("before");   // job and options, before FOLDER
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("exp");
        QTest::newRow("merge with nothing selected") << QStringList{"merge"} << QStringList{} << "ファイルが選択されていません\n";
        QTest::newRow("split with nothing selected") << QStringList{"split", "--xls"} << QStringList{} << "ファイルが選択されていません\n";
        // there.xls does exist in the folder, so the message must name only the file that is
        // absent.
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
        // Both files are written for every row, even where none is selected, so the same two
        // entries are expected at the end whatever the row refuses.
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
        // Plain text stands in for the result, so any write to the file would show in the byte
        // comparison below.
        fixture::writeBytes((folder + "/新ExcelFile.xlsx").toStdString(), "older result");
        // A relative folder is taken from the working directory.
        const Run run = batch({"merge", "books", "A.xlsx"}, dir.path());
        QCOMPARE(run.status, 2);
        // The question is printed together with the answer no, since nobody can be asked. Its
        // lines end in \n here, while overwriteQuestion() in test_job_messages.cpp expects \r in
        // the message itself.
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
        // --overwrite agrees to replace an existing result, but here that result is also the first
        // source. The job must refuse before writing, whatever was agreed.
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
        QTemporaryDir dir;
        QVERIFY(writeBook(dir.path() + "/sjs_merge_cells.xlsx", {"Merged", "Other"}));
        QVERIFY(writeBook(dir.path() + "/sjs_AutoFilter.xlsx", {"Filter", "List"}));
        const Run merged = batch({"merge", dir.path(), "sjs_merge_cells.xlsx", "sjs_AutoFilter.xlsx"});
        if (engineMissing(merged)) QSKIP("the native engine is not built yet");
        QVERIFY2(merged.status == 0 || merged.status == 1, qPrintable(merged.out + merged.err));
        QVERIFY(merged.out.startsWith("新ExcelFile.xlsxでコピーしました\n"));
        QVERIFY(QFile::exists(dir.path() + "/新ExcelFile.xlsx"));

        // The result of the first merge is still there, so this run meets an existing file and
        // must print the question with the yes that --overwrite gives.
        const Run again = batch({"merge", "--overwrite", dir.path(), "sjs_merge_cells.xlsx"});
        QVERIFY2(again.status == 0 || again.status == 1, qPrintable(again.out + again.err));
        QVERIFY(again.out.contains("はい（--overwrite）"));

        const Run split = batch({"split", dir.path(), "sjs_AutoFilter.xlsx"});
        QVERIFY2(split.status == 0 || split.status == 1, qPrintable(split.out + split.err));
        QVERIFY(split.out.startsWith("sjs_AutoFilter.xlsx分割しました\n"));
        // The last four characters of sjs_AutoFilter.xlsx are cut, which leaves the dot, and the
        // sheet's position and the new extension follow: sjs_AutoFilter. then 1 then .xlsx.
        QVERIFY(QFile::exists(dir.path() + "/新sjs_AutoFilter.1.xlsx"));
        for (const QString& name : entries(dir.path())) QVERIFY2(!name.startsWith(".~"), qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(TestBatch)
#include "test_batch.moc"
