// The two jobs through a scripted engine: layout, left-out sheets, stops before
// anything is written, the overwrite question and atomic writes.

#include "fixture_files.h"
#include "support/fake_engine.h"
#include "support/package_builder.h"
#include "workbook/format_sniff.h"
#include "workbook/jobs.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using workbook::ErrorCode;
using workbook::Report;
using workbook::SheetKind;

namespace {

// The sheets of a result the fake wrote, as "name<TAB>origin" lines.
QStringList layoutOf(const fs::path& file)
{
    // Empty parts are skipped so that a final newline does not add an empty line to the layout.
    QStringList lines = QString::fromUtf8(fixture::readBytes(file)).split('\n', Qt::SkipEmptyParts);
    // removeFirst() must not be called on an empty list, which is what an empty file gives.
    if (!lines.isEmpty()) lines.removeFirst();   // the format line
    return lines;
}

// A set makes the comparison independent of the order in which directory_iterator returns entries.
// Names that begin with a dot are listed too, so a leftover temporary save makes the comparison
// fail.
std::set<std::string> entriesOf(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

fake::SheetSpec sheet(std::string name, SheetKind kind = SheetKind::Worksheet)
{
    fake::SheetSpec made;
    made.name = std::move(name);
    made.kind = kind;
    return made;
}

// A sheet the fake engine refuses to copy; the jobs are expected to leave it out and go on with
// the next one.
fake::SheetSpec failing(std::string name)
{
    fake::SheetSpec made = sheet(std::move(name));
    made.copyFails = true;
    return made;
}

// Stands in for the user: counts the questions, keeps the files named in the latest one and gives
// a prepared answer, which is no unless a test changes it.
struct Asked {
    int times = 0;
    std::vector<fs::path> existing;
    bool answer = false;
    workbook::OverwriteQuestion question()
    {
        // The function holds a pointer to this object, so the Asked must outlive the job it is
        // passed to and must not be moved meanwhile.
        return [this](const std::vector<fs::path>& files) {
            ++times;
            existing = files;
            return answer;
        };
    }
};

} // namespace

class TestJobs : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Follows m_dir: init() sets it for every run, and the tests build every path from it.
    fs::path m_folder;
    // Holds the script the fake obeys and the log of what was asked of it. Both would carry over
    // between tests if init() did not clear them.
    fake::FakeEngines m_engines;

    // A source file the sniffer takes for a compound file, known to the fake as book.
    void addBook(const std::string& name, fake::BookSpec book)
    {
        // The bytes on disk only have to satisfy the format check. The sheets come from the
        // script, which is keyed by full path, so the name given here must be the one passed to
        // the job.
        fixture::writeBytes(m_folder / name, fixture::biffLike());
        m_engines.script.books[m_folder / name] = std::move(book);
    }

private slots:
    // QtTest calls this before every test and again before every data row, so each row starts with
    // an empty folder, an empty script and an empty log.
    void init()
    {
        // Replacing the pointer destroys the previous QTemporaryDir, which deletes its folder and
        // what the last run left there.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_folder = m_dir->path().toStdString();
        m_engines.script = {};
        m_engines.log = {};
    }

    void resultNames_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<int>("position");
        QTest::addColumn<bool>("newFormat");
        QTest::addColumn<QString>("expected");
        // The last four UTF-16 units of the source name are cut, then the position and the
        // extension are added: Book1.xls gives Book1, then 1, then .xls.
        QTest::newRow("xls keeps no dot") << "Book1.xls" << 1 << false << "新Book11.xls";
        QTest::newRow("position 12 is written in full") << "Book1.xls" << 12 << false << "新Book112.xls";
        // The same cut of four units takes only "xlsx" and leaves the dot, so Book1. and 2 give
        // 新Book1.2.xlsx.
        QTest::newRow("xlsx keeps the dot") << "Book1.xlsx" << 2 << true << "新Book1.2.xlsx";
        QTest::newRow("extension follows the generation") << "Book1.xlsx" << 1 << false << "新Book1.1.xls";
        // The last character is a surrogate pair, so the name has eight units. Cutting four
        // removes that pair and "ls", and 帳票.x remains.
        QTest::newRow("a non-BMP character counts two UTF-16 units") << "帳票.xls𩸽" << 1 << true << "新帳票.x1.xlsx";
        // The name has six units: a, two for the pair, then xyz. Cutting four would leave a and
        // half a pair; the half is dropped, so only a remains before the 3.
        QTest::newRow("a cut inside a surrogate pair drops the whole character") << "a𩸽xyz" << 3 << false << "新a3.xls";
        // With only two units there is nothing left to keep, and the result is made of the prefix,
        // the position and the extension alone.
        QTest::newRow("a name shorter than four units") << "ab" << 1 << false << "新1.xls";
    }
    void resultNames()
    {
        QFETCH(QString, source);
        QFETCH(int, position);
        QFETCH(bool, newFormat);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(workbook::splitResultName(source.toStdString(), position, newFormat)), expected);
        QCOMPARE(workbook::mergeResultName(true), std::string("新ExcelFile.xlsx"));
        QCOMPARE(workbook::mergeResultName(false), std::string("新ExcelFile.xls"));
    }

    void mergeHoldsTheBlankSheetThenEverySourceInOrder()
    {
        addBook("A.xls", {{sheet("A1"), sheet("A2")}, {}});
        addBook("B.xls", {{sheet("B1")}, {}});
        // Read before the job so that the comparison at the end proves the source was not changed
        // by being merged.
        const QByteArray sourceBytes = fixture::readBytes(m_folder / "A.xls");
        Asked asked;
        const Report report = workbook::mergeBooks(m_engines, {m_folder, {"A.xls", "B.xls"}, false}, asked.question());

        QVERIFY(report.everythingWritten());
        const fs::path result = m_folder / "新ExcelFile.xls";
        QCOMPARE(report.written, std::vector<fs::path>{result});
        QCOMPARE(layoutOf(result), QStringList({"Sheet1\tnew", "A1\tA.xls", "A2\tA.xls", "B1\tB.xls"}));
        // No result existed beforehand, so the question must not be put at all.
        QCOMPARE(asked.times, 0);
        QCOMPARE(entriesOf(m_folder), (std::set<std::string>{"A.xls", "B.xls", "新ExcelFile.xls"}));
        QCOMPARE(fixture::readBytes(m_folder / "A.xls"), sourceBytes);
        // Compound-file sources need the office engine; it is quit at the end.
        QCOMPARE(m_engines.log.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Office});
        const auto& calls = m_engines.log.calls;
        // Both sources are opened before the new book is added, so a source that cannot be opened
        // stops the job while there is still nothing to save.
        QCOMPARE(calls.at(0), std::string("Open A.xls"));
        QCOMPARE(calls.at(1), std::string("Open B.xls"));
        QCOMPARE(calls.at(2), std::string("Add"));
        QCOMPARE(calls.at(3), std::string("Copy A1 After"));
        // Calls 3 to 5 are the copies of A1, A2 and B1, so the save is call 6. It goes to a hidden
        // temporary name in the same folder, not to the result's own name; only the beginning is
        // compared because the rest varies.
        QVERIFY(calls.at(6).rfind("SaveAs " + m_folder.string() + "/.~新ExcelFile.xls.", 0) == 0);
        QCOMPARE(calls.back(), std::string("Quit"));
        // Counts the engine instances still running; an engine that was started but not released
        // would remain here.
        QCOMPARE(m_engines.log.alive, 0);
    }

    void mergeLeavesOutWhatFailsAndCopiesChartSheets()
    {
        fake::SheetSpec noted = sheet("B1");
        noted.copyNotices = {"マクロは .xlsx に保存できないため含まれていません"};
        addBook("A.xls", {{sheet("A1"), sheet("Chart1", SheetKind::Chartsheet), failing("A2"), sheet("A3")}, {}});
        addBook("B.xls", {{noted}, {}});
        // An empty question is enough here because no result exists yet and nobody has to be
        // asked.
        const Report report = workbook::mergeBooks(m_engines, {m_folder, {"A.xls", "B.xls"}, false}, {});

        QCOMPARE(report.end, Report::End::Done);
        // The job came to its end, but a sheet is missing from the result. The two answers differ,
        // so a caller must not take Done for full success.
        QVERIFY(!report.everythingWritten());
        // A2 leaves no gap or placeholder, and the chart sheet keeps its place among the
        // worksheets.
        QCOMPARE(layoutOf(m_folder / "新ExcelFile.xls"),
                 QStringList({"Sheet1\tnew", "A1\tA.xls", "Chart1\tA.xls", "A3\tA.xls", "B1\tB.xls"}));
        QCOMPARE(report.leftOut.size(), std::size_t(1));
        QCOMPARE(report.leftOut[0].book, std::string("A.xls"));
        QCOMPARE(report.leftOut[0].sheet, std::string("A2"));
        QVERIFY(report.leftOut[0].reason.find("壊れた図形があります") != std::string::npos);
        QCOMPARE(report.notices.size(), std::size_t(1));
        QCOMPARE(report.notices[0].sheet, std::string("B1"));
    }

    void mergeStopsBeforeWritingAnything_data()
    {
        QTest::addColumn<QByteArray>("secondBytes");
        // The error codes travel as int, with -1 for no failure, because the columns then need no
        // metatype of their own.
        QTest::addColumn<int>("openFails");   // -1: the fake opens it
        QTest::addColumn<int>("startFails");
        QTest::addColumn<int>("enginesStarted");
        QTest::addColumn<QString>("reasonHas");
        // A null QByteArray means that B.xls is not created. The next row uses an empty one that
        // is not null, which creates a file of zero bytes; isNull() in the test tells them apart.
        QTest::newRow("missing source: no engine") << QByteArray() << -1 << -1 << 0 << "B.xls が見つかりません";
        QTest::newRow("empty source: no engine") << QByteArray("") << -1 << -1 << 0 << "B.xls は空のファイルです";
        QTest::newRow("text source: no engine") << QByteArray("name,value\n") << -1 << -1 << 0 << "B.xls はExcelのブックではありません";
        QTest::newRow("encrypted package: no engine") << fixture::compoundFile({"EncryptionInfo", "EncryptedPackage"}) << -1 << -1
                                                      << 0 << "B.xls はパスワードで保護されています";
        QTest::newRow("engine cannot open it") << fixture::biffLike() << int(ErrorCode::Corrupt) << -1 << 1 << "B.xls は壊れています";
        // Both books need the office engine, but A.xls comes first and is the one named. The count
        // is 1 because the log records the attempt to start even though it fails.
        QTest::newRow("engine missing names the file that needs it") << fixture::biffLike() << -1 << int(ErrorCode::EngineMissing) << 1
                                                                     << "A.xls を処理するソフトがインストールされていません";
    }
    void mergeStopsBeforeWritingAnything()
    {
        QFETCH(QByteArray, secondBytes);
        QFETCH(int, openFails);
        QFETCH(int, startFails);
        QFETCH(int, enginesStarted);
        QFETCH(QString, reasonHas);
        addBook("A.xls", {{sheet("A1")}, {}});
        fake::BookSpec b{{sheet("B1")}, {}};
        if (openFails >= 0) b.openFails = ErrorCode(openFails);
        if (startFails >= 0) m_engines.script.startFails = ErrorCode(startFails);
        // The script knows B.xls even where the file is missing or unsuitable, so those rows can
        // stop only because of the file on disk and not because the fake has no such book.
        m_engines.script.books[m_folder / "B.xls"] = b;
        if (!secondBytes.isNull()) fixture::writeBytes(m_folder / "B.xls", secondBytes);

        const Report report = workbook::mergeBooks(m_engines, {m_folder, {"A.xls", "B.xls"}, false}, {});

        QCOMPARE(report.end, Report::End::Stopped);
        QVERIFY2(QString::fromStdString(report.stopReason).contains(reasonHas), report.stopReason.c_str());
        QVERIFY(report.written.empty());
        QCOMPARE(int(m_engines.log.started.size()), enginesStarted);
        QCOMPARE(m_engines.log.alive, 0);
        QCOMPARE(m_engines.log.quits, startFails >= 0 ? 0 : enginesStarted);   // every instance that started was quit
        // The folder may hold only the sources that were put there: neither a result nor a
        // temporary file.
        std::set<std::string> expected{"A.xls"};
        if (!secondBytes.isNull()) expected.insert("B.xls");
        QCOMPARE(entriesOf(m_folder), expected);
    }

    // The sources are judged side by side; the report names the unreadable ones in
    // the order they were chosen, whichever was judged first (the first, a package
    // refused only at its end, takes longest).
    void mergeNamesTheUnreadableSourcesInTheirOrder()
    {
        // Picked with i modulo 4: a missing file, an empty one, plain text and an encrypted
        // package. Over the indexes used below, each kind comes up at least once.
        const std::vector<QByteArray> kinds{QByteArray(), QByteArray(""), QByteArray("name,value\n"),
                                            fixture::compoundFile({"EncryptionInfo", "EncryptedPackage"})};
        std::string rows;
        // Adds rows until the text reaches 4 MiB, so that reading this source takes clearly longer
        // than judging the small ones.
        for (int r = 1; rows.size() < (4u << 20); ++r) rows += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c></row>";
        std::vector<std::string> names;
        QStringList unreadable;
        for (int i = 0; i < 12; ++i) {
            // Counting from 10 keeps every number at two digits, from S10 to S21.
            const std::string name = "S" + std::to_string(10 + i) + ".xls";
            names.push_back(name);
            if (i == 0) {
                // The forbidden DOCTYPE stands behind all the rows, so the reader must pass
                // through them before it can refuse the sheet.
                QVERIFY(testsupport::PackageBuilder::workbook({{"Big", "<sheetData>" + rows + "<!DOCTYPE x></sheetData>"}})
                            .write(QString::fromStdString((m_folder / name).string())));
                unreadable << QString::fromStdString(name);
                continue;
            }
            // Indexes 1, 4, 7 and 10 are readable and must not be named. The eight others, S10,
            // S12, S13, S15, S16, S18, S19 and S21, are expected in that order.
            if (i % 3 == 1) {
                addBook(name, {{sheet("A1")}, {}});
                continue;
            }
            if (!kinds[std::size_t(i) % 4].isNull()) fixture::writeBytes(m_folder / name, kinds[std::size_t(i) % 4]);
            unreadable << QString::fromStdString(name);
        }
        // Repeated because the order in which the parallel checks finish can change from run to
        // run, and one lucky run would prove little.
        for (int run = 0; run < 5; ++run) {
            const Report report = workbook::mergeBooks(m_engines, {m_folder, names, false}, {});
            QCOMPARE(report.end, Report::End::Stopped);
            // The reason is a heading followed by one line for each file. Splitting at the bullet
            // leaves the heading as the first piece, and the text before the first space of each
            // other piece is the file name.
            QStringList named = QString::fromStdString(report.stopReason).split("\r・");
            named.removeFirst();
            for (QString& line : named) line = line.section(' ', 0, 0);
            QCOMPARE(named, unreadable);
        }
        // The log is not cleared between the runs, so this covers all five of them.
        QCOMPARE(int(m_engines.log.started.size()), 0);
    }

    void nothingSelectedStartsNoEngine()
    {
        Asked asked;
        // An empty list of names for the merge and an empty name for the split must both end as
        // NothingSelected, before any engine is started.
        QCOMPARE(workbook::mergeBooks(m_engines, {m_folder, {}, true}, asked.question()).end, Report::End::NothingSelected);
        QCOMPARE(workbook::splitSheets(m_engines, {m_folder, "", true}, asked.question()).end, Report::End::NothingSelected);
        QVERIFY(m_engines.log.started.empty());
        QCOMPARE(asked.times, 0);
    }

    void aNameThatLeadsOutOfTheFolderIsRefused()
    {
        // Only the end and the unused engine are checked, not the wording of the reason.
        const Report report = workbook::mergeBooks(m_engines, {m_folder, {"../A.xls"}, false}, {});
        QCOMPARE(report.end, Report::End::Stopped);
        QVERIFY(m_engines.log.started.empty());
    }

    void mergeAsksOnceBeforeOverwriting_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::newRow("no writes nothing") << false;
        QTest::newRow("yes replaces the old result") << true;
    }
    void mergeAsksOnceBeforeOverwriting()
    {
        QFETCH(bool, answer);
        addBook("A.xls", {{sheet("A1")}, {}});
        const fs::path result = m_folder / "新ExcelFile.xls";
        fixture::writeBytes(result, "older result");
        Asked asked;
        asked.answer = answer;
        const Report report = workbook::mergeBooks(m_engines, {m_folder, {"A.xls"}, false}, asked.question());

        QCOMPARE(asked.times, 1);
        // The question receives full paths, not bare names.
        QCOMPARE(asked.existing, std::vector<fs::path>{result});
        if (answer) {
            QVERIFY(report.everythingWritten());
            QCOMPARE(layoutOf(result), QStringList({"Sheet1\tnew", "A1\tA.xls"}));
        } else {
            QCOMPARE(report.end, Report::End::Declined);
            QCOMPARE(fixture::readBytes(result), QByteArray("older result"));
            // The name of a merge result depends only on the format, so the question can be put
            // before any engine starts, and a refusal costs no work.
            QVERIFY(m_engines.log.started.empty());
        }
        QCOMPARE(entriesOf(m_folder), (std::set<std::string>{"A.xls", "新ExcelFile.xls"}));
    }

    void failedSaveKeepsTheOlderResult()
    {
        addBook("A.xls", {{sheet("A1"), failing("A2")}, {}});
        const fs::path result = m_folder / "新ExcelFile.xls";
        fixture::writeBytes(result, "older result");
        // The failure is scripted under the result's final name, although the engine is told to
        // save under a temporary one.
        m_engines.script.saveFails = {"新ExcelFile.xls"};
        Asked asked;
        asked.answer = true;
        const Report report = workbook::mergeBooks(m_engines, {m_folder, {"A.xls"}, false}, asked.question());

        // A failed save does not count as a stop: the job still ends as Done, and only written and
        // saveFailures show that no file was made.
        QCOMPARE(report.end, Report::End::Done);
        QVERIFY(report.written.empty());
        QCOMPARE(report.saveFailures.size(), std::size_t(1));
        QCOMPARE(report.saveFailures[0].book, std::string("新ExcelFile.xls"));
        QVERIFY(report.saveFailures[0].reason.find("ディスクがいっぱいです") != std::string::npos);
        // The sheet that could not be copied is reported as well, even though the book it is
        // missing from was never saved.
        QCOMPARE(report.leftOut.size(), std::size_t(1));
        // The user had agreed to the replacement, but the old file may go only once a complete new
        // one is ready, so it has to be intact here.
        QCOMPARE(fixture::readBytes(result), QByteArray("older result"));
        QCOMPARE(entriesOf(m_folder), (std::set<std::string>{"A.xls", "新ExcelFile.xls"}));
        QCOMPARE(m_engines.log.calls.back(), std::string("Quit"));
    }

    void aResultThatAppearsDuringTheSaveIsNotReplaced()
    {
        addBook("A.xls", {{sheet("A1")}, {}});
        const fs::path result = m_folder / "新ExcelFile.xls";
        // The file appears after the job has looked for an existing result, so nobody was asked
        // about it. The hook refers to a local variable and stays in the script after the test;
        // init() clears it before the next one.
        m_engines.script.duringSave = [&] { fixture::writeBytes(result, "someone else's"); };
        const Report report = workbook::mergeBooks(m_engines, {m_folder, {"A.xls"}, false}, {});

        QVERIFY(report.written.empty());
        QCOMPARE(report.saveFailures.size(), std::size_t(1));
        QCOMPARE(fixture::readBytes(result), QByteArray("someone else's"));
        QCOMPARE(entriesOf(m_folder), (std::set<std::string>{"A.xls", "新ExcelFile.xls"}));
    }

    // The result's name may be a selected source, or another name of one: agreeing to
    // overwrite must not let the merge replace what it reads.
    void aResultThatIsASourceIsRefusedBeforeAnyWork_data()
    {
        QTest::addColumn<QString>("link");   // how 新ExcelFile.xls stands for a source
        QTest::addColumn<bool>("selected");  // whether 新ExcelFile.xls itself is selected
        QTest::newRow("selected by its name") << "none" << true;
        QTest::newRow("a hard link to a source") << "hard" << false;
        QTest::newRow("a symbolic link to a source") << "symbolic" << false;
    }
    void aResultThatIsASourceIsRefusedBeforeAnyWork()
    {
        QFETCH(QString, link);
        QFETCH(bool, selected);
        const fs::path result = m_folder / "新ExcelFile.xls";
        // Only in this row is 新ExcelFile.xls a book of its own. In the other two it is created
        // below as a second name for B.xls.
        if (link == "none") addBook("新ExcelFile.xls", {{sheet("Old")}, {}});
        addBook("B.xls", {{sheet("B1")}, {}});
        if (link == "hard") fs::create_hard_link(m_folder / "B.xls", result);
        // The target is relative and is resolved from the link's own folder, so it leads to the
        // B.xls beside it.
        if (link == "symbolic") fs::create_symlink("B.xls", result);
        const QByteArray before = fixture::readBytes(result);
        std::vector<std::string> names{"B.xls"};
        // Placed first, so the result's name is also the first source the merge would read.
        if (selected) names.insert(names.begin(), "新ExcelFile.xls");
        Asked asked;
        // The answer would be yes, so a refusal cannot come from the user. The count of zero
        // further down shows that the question was not even put.
        asked.answer = true;
        const Report report = workbook::mergeBooks(m_engines, {m_folder, names, false}, asked.question());

        QCOMPARE(report.end, Report::End::Stopped);
        // When the result is selected itself the message only says so; when it is a link, the
        // message must name the source it shares its file with, since the two names look
        // unrelated.
        const std::string expected = selected ? "保存先の 新ExcelFile.xls は選んだファイルの一つです。"
                                              : "保存先の 新ExcelFile.xls は選んだファイル B.xls と同じファイルです。";
        QVERIFY2(report.stopReason.starts_with(expected), report.stopReason.c_str());
        QVERIFY(report.stopReason.find("置き換えてしまう") != std::string::npos);
        QCOMPARE(asked.times, 0);
        QVERIFY(m_engines.log.started.empty());
        QCOMPARE(fixture::readBytes(result), before);
    }

    void splitRefusesAResultThatIsItsSource()
    {
        addBook("Book.xls", {{sheet("S1"), sheet("S2")}, {}});
        // 新Book2.xls is the name the split gives to the second sheet: Book.xls without its last
        // four characters, then 2. Writing it would replace the source through its other name.
        fs::create_hard_link(m_folder / "Book.xls", m_folder / "新Book2.xls");
        Asked asked;
        asked.answer = true;
        const Report report = workbook::splitSheets(m_engines, {m_folder, "Book.xls", false}, asked.question());

        QCOMPARE(report.end, Report::End::Stopped);
        QVERIFY2(report.stopReason.find("選んだファイル Book.xls と同じファイルです") != std::string::npos, report.stopReason.c_str());
        QCOMPARE(asked.times, 0);
        QCOMPARE(entriesOf(m_folder), (std::set<std::string>{"Book.xls", "新Book2.xls"}));
        // The source must still hold its first bytes, because a write through the link would have
        // changed both names.
        QCOMPARE(fixture::readBytes(m_folder / "Book.xls"), fixture::biffLike());
    }

    void splitWritesOneFilePerSheetCopiedFirst()
    {
        addBook("Book1.xls", {{sheet("Chart1", SheetKind::Chartsheet), sheet("S2"), failing("S3"), sheet("S4")}, {}});
        const QByteArray sourceBytes = fixture::readBytes(m_folder / "Book1.xls");
        const Report report = workbook::splitSheets(m_engines, {m_folder, "Book1.xls", false}, {});

        QCOMPARE(report.end, Report::End::Done);
        // Files are numbered by the sheet's position in the source, not by how many were written:
        // S3 fails, so 13 is absent and S4 still becomes 新Book14.xls.
        QCOMPARE(report.written, (std::vector<fs::path>{m_folder / "新Book11.xls", m_folder / "新Book12.xls", m_folder / "新Book14.xls"}));
        // The copied sheet stands before the blank one here, while in a merge the blank sheet
        // comes first and the copies follow it.
        QCOMPARE(layoutOf(m_folder / "新Book11.xls"), QStringList({"Chart1\tBook1.xls", "Sheet1\tnew"}));
        QCOMPARE(layoutOf(m_folder / "新Book12.xls"), QStringList({"S2\tBook1.xls", "Sheet1\tnew"}));
        QCOMPARE(layoutOf(m_folder / "新Book14.xls"), QStringList({"S4\tBook1.xls", "Sheet1\tnew"}));
        // No file for the sheet that could not be copied.
        QCOMPARE(entriesOf(m_folder), (std::set<std::string>{"Book1.xls", "新Book11.xls", "新Book12.xls", "新Book14.xls"}));
        QCOMPARE(report.leftOut.size(), std::size_t(1));
        QCOMPARE(report.leftOut[0].sheet, std::string("S3"));
        QCOMPARE(fixture::readBytes(m_folder / "Book1.xls"), sourceBytes);
        QVERIFY(std::find(m_engines.log.calls.begin(), m_engines.log.calls.end(), "Copy S2 Before") != m_engines.log.calls.end());
        QCOMPARE(m_engines.log.calls.back(), std::string("Quit"));
    }

    void splitAsksOnceHowManyExist_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::newRow("no writes nothing") << false;
        QTest::newRow("yes writes them all") << true;
    }
    void splitAsksOnceHowManyExist()
    {
        QFETCH(bool, answer);
        addBook("Book1.xlsx", {{sheet("S1"), sheet("S2"), sheet("S3")}, {}});
        fixture::writeBytes(m_folder / "新Book1.1.xlsx", "old 1");
        fixture::writeBytes(m_folder / "新Book1.3.xlsx", "old 3");
        Asked asked;
        asked.answer = answer;
        const Report report = workbook::splitSheets(m_engines, {m_folder, "Book1.xlsx", true}, asked.question());

        QCOMPARE(asked.times, 1);
        // One question covers the whole split and names only the files that exist; the result for
        // S2 is new and is not listed.
        QCOMPARE(asked.existing, (std::vector<fs::path>{m_folder / "新Book1.1.xlsx", m_folder / "新Book1.3.xlsx"}));
        // Which files a split will write depends on the sheets, and here only the engine knows
        // them, so it has run before the question. It must be gone after a no as well as after a
        // yes.
        QCOMPARE(m_engines.log.alive, 0);
        if (answer) {
            QVERIFY(report.everythingWritten());
            QCOMPARE(layoutOf(m_folder / "新Book1.3.xlsx"), QStringList({"S3\tBook1.xlsx", "Sheet1\tnew"}));
        } else {
            QCOMPARE(report.end, Report::End::Declined);
            QCOMPARE(fixture::readBytes(m_folder / "新Book1.1.xlsx"), QByteArray("old 1"));
            // A no applies to the whole job: the second file would have replaced nothing, yet it
            // is not written either.
            QVERIFY(!fs::exists(m_folder / "新Book1.2.xlsx"));
        }
    }

    void splitReportsEachFileThatFailedToSave()
    {
        addBook("Book1.xls", {{sheet("S1"), sheet("S2")}, {}});
        m_engines.script.saveFails = {"新Book12.xls"};
        // failedSaveKeepsTheOlderResult() leaves this setting at its default; the folder must come
        // out equally tidy with it switched off.
        m_engines.script.saveWritesBeforeFailing = false;
        const Report report = workbook::splitSheets(m_engines, {m_folder, "Book1.xls", false}, {});

        // The failure of the second file does not take back the first, which was already finished.
        QCOMPARE(report.written, std::vector<fs::path>{m_folder / "新Book11.xls"});
        QCOMPARE(report.saveFailures.size(), std::size_t(1));
        QCOMPARE(report.saveFailures[0].book, std::string("新Book12.xls"));
        QCOMPARE(entriesOf(m_folder), (std::set<std::string>{"Book1.xls", "新Book11.xls"}));
    }

    void splitOfAnUnopenableSourceStops()
    {
        // The content is a compound file under an .xlsx name, and its two entries alone mark it as
        // an encrypted package, so no engine is needed to refuse it.
        fixture::writeBytes(m_folder / "Book1.xlsx", fixture::compoundFile({"EncryptionInfo", "EncryptedPackage"}));
        const Report report = workbook::splitSheets(m_engines, {m_folder, "Book1.xlsx", true}, {});
        QCOMPARE(report.end, Report::End::Stopped);
        QVERIFY(report.stopReason.find("Book1.xlsx はパスワードで保護されています") != std::string::npos);
        QVERIFY(m_engines.log.started.empty());
    }

    void packagesGoToTheNativeEngineWhateverTheirName()
    {
        // OOXML bytes under an .xls name: the content decides, not the name.
        fixture::writeBytes(m_folder / "A.xls", fixture::minimalXlsx());
        if (workbook::sniff(m_folder / "A.xls").format != workbook::Format::Ooxml)
            QSKIP("the native engine's package probe does not recognise packages yet");
        // Registered by hand because addBook() would write compound-file bytes over the package.
        m_engines.script.books[m_folder / "A.xls"] = {{sheet("A1")}, {}};
        QVERIFY(workbook::mergeBooks(m_engines, {m_folder, {"A.xls"}, true}, {}).everythingWritten());
        QCOMPARE(m_engines.log.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Native});
        // Clears only the log, so the second merge is judged on its own while the script still
        // knows the book.
        m_engines.log = {};
        // The same package goes to the office engine once the result is to be .xls, so the choice
        // depends on the output format as well as on the content. The first result ended in .xlsx,
        // so no existing file stands in the way.
        QVERIFY(workbook::mergeBooks(m_engines, {m_folder, {"A.xls"}, false}, {}).everythingWritten());
        QCOMPARE(m_engines.log.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Office});
    }
};

QTEST_GUILESS_MAIN(TestJobs)
#include "test_jobs.moc"
