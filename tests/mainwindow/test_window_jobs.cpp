// The main window running the real jobs on workbooks the test builds: what the
// user sees from the click on Execute to the file in the folder.

#include "window_rig.h"

#include "support/package_builder.h"
#include "support/xls_fixture.h"
#include "workbook/engines.h"

#include <QProgressDialog>

#include <filesystem>

#include <QCryptographicHash>
#include <QTemporaryDir>

namespace {

// A book whose sheets each hold their name in A1 and a formula over a number in B1.
bool writeBook(const QString& path, const QStringList& sheets)
{
    // Sheet names go into the XML as they are, so they must not contain characters such as & or <.
    // The formula cell carries its stored result as well, 2*3 = 6, so the book is complete without
    // being recalculated.
    std::vector<testsupport::SheetSpec> specs;
    for (const QString& name : sheets)
        specs.push_back({name.toStdString(),
                         "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + name.toStdString()
                             + "</t></is></c><c r=\"B1\"><v>2</v></c><c r=\"C1\"><f>B1*3</f><v>6</v></c></row></sheetData>"});
    return testsupport::PackageBuilder::workbook(specs).write(path);
}

// Gives the SHA-256 of the whole file, or an empty array if it cannot be opened. Two unreadable
// files would therefore compare equal, so take the first digest when the file is known to exist.
QByteArray digest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// The real jobs behind the window; the boxes and the dialog stay fakes.
struct RealJobsRig {
    // The order matters: jobs is built on engines, and window is handed jobs, boxes and chooser.
    // Being last, window is also destroyed first, while the things it works with still exist.
    workbook::Engines engines;
    workbook::EngineJobs jobs{engines};
    FakeMessageBoxes boxes;
    FakeFolderChooser chooser;
    BrinvaleWindow window{WindowServices{jobs, boxes, chooser, [] {}}};

    RealJobsRig() { window.showWindow(); }
    // Null when the form has no widget of that name; the form itself must be open.
    QWidget* get(const char* name) const { return window.form()->findChild<QWidget*>(QString::fromLatin1(name)); }
    void click(const char* name)
    {
        QTest::mouseClick(get(name), Qt::LeftButton);
        // Only Execute starts a job that goes on after the click returns. A test that has to act
        // while the job runs must send the click itself instead of using this method.
        if (QByteArray(name) == "Cmd_Return")
            waitForJob();
    }
    // "Excel2007以降" confirmed and folder listed in merge mode: the list of books.
    QListWidget* listNewerBooks(const QString& folder)
    {
        // The version is chosen before it is confirmed, and the chooser's answer is set before the
        // click that opens it, since each click is handled before the next line runs.
        static_cast<QComboBox*>(get("cboView"))->setCurrentIndex(1);
        click("Cmd_Combo_Return");
        chooser.next = folder;
        click("Cmd_BookFile");
        return static_cast<QListWidget*>(get("List_Book"));
    }
    void waitForJob()
    {
        QElapsedTimer clock;
        clock.start();
        // Events are processed while waiting so that the window can follow its job. After 240
        // seconds the wait gives up without failing, and the checks that follow in the test have
        // to notice the unfinished job.
        while (window.jobRunning() && clock.elapsed() < 240000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // One more pass handles events that were posted just as the job ended.
        QCoreApplication::processEvents();
    }
};

} // namespace

// Runs the real jobs on books written to a temporary folder, then checks three things: the files
// on disk, the first or last box shown, and the state the window is left in. Only the question
// boxes and the folder dialog are answered by fakes. The cancel test also calls mergeBooks
// directly, to stop it at a chosen step.
class TestWindowJobs : public QObject {
    Q_OBJECT

private slots:
    void mergeWritesTheResultAndReleasesTheCombo();
    void splitWritesOneBookPerSheet();
    void mergeOfOlderBooksGoesThroughTheOffice();
    void nameThatIsNotUtf8IsMergedByItsBytes();
    void cancelledMergeLeavesNothingBehind();
};

namespace {

// A small real workbook of `sheets` sheets, each with a few hundred rows, made here.
void writeBook(const std::filesystem::path& path, int sheets, int rows)
{
    std::vector<testsupport::SheetSpec> specs;
    for (int i = 1; i <= sheets; ++i) {
        std::string data = "<sheetData>";
        // Row r of sheet i holds r*i, so row 3 of sheet S2 holds 6 and the sheets differ in
        // content.
        for (int r = 1; r <= rows; ++r)
            data += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r * i) + "</v></c></row>";
        specs.push_back({"S" + std::to_string(i), data + "</sheetData>", "", ""});
    }
    // A QString cannot carry a name that is not UTF-8, so the book is written under a plain name
    // and then renamed by its bytes. Staging in the same folder keeps the rename within one file
    // system, and the staging name is gone afterwards.
    const QString staging = QString::fromStdString(path.parent_path().string()) + "/staging.xlsx";
    testsupport::PackageBuilder::workbook(specs).write(staging);
    std::filesystem::rename(staging.toStdString(), path);
}

std::vector<std::string> folderNames(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // The directory iterator promises no order; sorting lets two listings be compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

void TestWindowJobs::nameThatIsNotUtf8IsMergedByItsBytes()
{
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    // "漢字.xlsx" in Shift_JIS, as a file copied from another system is named.
    const std::string shiftJis = "\x8a\xbf\x8e\x9a.xlsx";
    // The byte 8a can only continue a UTF-8 character, not begin one, so decoding this name puts
    // U+FFFD in the list. Merging from the displayed text would look for a file that does not
    // exist.
    writeBook(folder / shiftJis, 1, 3);
    writeBook(folder / "b.xlsx", 1, 3);

    RealJobsRig rig;
    auto* list = rig.listNewerBooks(dir.path());
    QCOMPARE(list->count(), 2);
    QVERIFY(entries(list).join("|").contains(QChar(0xFFFD)));  // shown readably, not as the real bytes
    for (int i = 0; i < list->count(); ++i) list->item(i)->setSelected(true);
    // Boxes from the setup clicks are dropped, so that index 0 below is the first box of the
    // merge.
    rig.boxes.shown.clear();
    rig.click("Cmd_Return");

    QVERIFY(!rig.boxes.shown.empty());
    QCOMPARE(QString::fromStdString(rig.boxes.shown.at(0).box.text), QStringLiteral("新ExcelFile.xlsxでコピーしました"));
    QVERIFY(std::filesystem::exists(folder / "新ExcelFile.xlsx"));
}

void TestWindowJobs::cancelledMergeLeavesNothingBehind()
{
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    // Six books of 4 sheets with 2000 rows make 24 sheets and 48000 rows, enough work for the job
    // to be still running when the cancel comes.
    for (int i = 0; i < 6; ++i) writeBook(folder / ("book" + std::to_string(10 + i) + ".xlsx"), 4, 2000);
    writeBook(folder / "新ExcelFile.xlsx", 1, 1);   // an earlier result, agreed to be replaced
    // Both snapshots are taken after the setup and serve both cancelled runs below, the direct one
    // and the one from the window.
    const std::vector<std::string> before = folderNames(folder);
    const QByteArray earlier = digest(dir.path() + "/新ExcelFile.xlsx");

    // Midway: after the books are open and some sheets copied.
    workbook::Engines engines;
    workbook::JobControl control;
    int steps = 0;
    control.onProgress = [&](const workbook::Progress&) {
        // Comparing with == asks for the cancel just once, at the tenth progress report, even if
        // more reports follow.
        if (++steps == 10) control.requestCancel();
    };
    std::vector<std::string> names;
    // The names book10.xlsx to book15.xlsx are the sources; the earlier result is left out.
    for (int i = 0; i < 6; ++i) names.push_back("book" + std::to_string(10 + i) + ".xlsx");
    // The callback agrees to whatever it is asked, so the replacement is allowed and the cancel
    // alone can stop the merge.
    const workbook::Report report = workbook::mergeBooks(engines, {folder, names, true}, [](const auto&) { return true; }, &control);
    QCOMPARE(report.end, workbook::Report::End::Cancelled);
    QVERIFY(report.written.empty());
    QCOMPARE(folderNames(folder), before);   // no new file, no temporary folder
    // The folder listing compares names only; the digest shows that the earlier result still has
    // its old content.
    QCOMPARE(digest(dir.path() + "/新ExcelFile.xlsx"), earlier);

    // From the window: closing it during the job and agreeing to stop.
    RealJobsRig rig;
    auto* list = rig.listNewerBooks(dir.path());
    // The earlier result is not chosen: a merge never replaces one of its sources.
    for (int i = 0; i < list->count(); ++i) list->item(i)->setSelected(list->item(i)->text() != "新ExcelFile.xlsx");
    rig.boxes.shown.clear();
    rig.boxes.answers = {true, true};   // overwrite, then stop
    // Sent directly, because rig.click would wait for the job to end and leave nothing to
    // interrupt.
    QTest::mouseClick(rig.get("Cmd_Return"), Qt::LeftButton);
    QVERIFY(rig.window.jobRunning());
    rig.window.form()->close();
    // Agreeing to stop only asks the job to end; the closing message and the final folder state
    // are there once it has.
    rig.waitForJob();
    QCOMPARE(rig.boxes.shown.back().box.text, std::string("処理を中止しました。ファイルは何も書き込んでいません"));
    QCOMPARE(folderNames(folder), before);
    QCOMPARE(digest(dir.path() + "/新ExcelFile.xlsx"), earlier);
}

void TestWindowJobs::mergeWritesTheResultAndReleasesTheCombo()
{
    QTemporaryDir dir;
    QVERIFY(writeBook(dir.path() + "/表.xlsx", {"表1", "表2", "表3"}));
    QVERIFY(writeBook(dir.path() + "/アヤメ.xlsx", {"iris"}));
    // Taken before the merge, to show at the end that the source book was only read.
    const QByteArray before = digest(dir.path() + "/表.xlsx");

    RealJobsRig rig;
    auto* list = rig.listNewerBooks(dir.path());
    // 表.xlsx was written first but must be listed second, so the list does not simply follow the
    // order of creation.
    QCOMPARE(entries(list), (QStringList{"アヤメ.xlsx", "表.xlsx"}));
    // Ctrl adds this entry without clearing what is already selected. The click goes to the
    // viewport because that is the widget that receives mouse events in a Qt list.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, list->visualItemRect(list->item(1)).center());
    rig.boxes.shown.clear();
    rig.click("Cmd_Return");

    // If the result is missing, the text of the first box is printed as the reason; the check for
    // an empty list keeps at(0) from throwing.
    QVERIFY2(QFile::exists(dir.path() + "/新ExcelFile.xlsx"), rig.boxes.shown.empty() ? "" : rig.boxes.shown.at(0).box.text.c_str());
    QVERIFY(!rig.boxes.shown.empty());
    QCOMPARE(rig.boxes.shown.at(0).box.icon, workbook::BoxMessage::Icon::None);
    QCOMPARE(QString::fromStdString(rig.boxes.shown.at(0).box.text), QStringLiteral("新ExcelFile.xlsxでコピーしました"));
    // After a merge the combo box is free again and the version is no longer fixed, so the user
    // can choose anew. A split also releases the version but leaves the combo box disabled.
    QVERIFY(rig.get("cboView")->isEnabled());
    QVERIFY(!rig.window.workState().VersionFixed);
    QCOMPARE(digest(dir.path() + "/表.xlsx"), before);
}

void TestWindowJobs::splitWritesOneBookPerSheet()
{
    QTemporaryDir dir;
    QVERIFY(writeBook(dir.path() + "/Book1.xlsx", {"One", "Two", "Three"}));

    RealJobsRig rig;
    // The work mode is switched first, then the version is confirmed and the folder listed, in the
    // order a user would go through the form.
    rig.click("Opt_MnC");
    static_cast<QComboBox*>(rig.get("cboView"))->setCurrentIndex(1);
    rig.click("Cmd_Combo_Return");
    rig.chooser.next = dir.path();
    rig.click("Cmd_SheetFile");
    rig.boxes.shown.clear();
    rig.click("Cmd_Return");

    // Three sheets give three books, numbered from 1 between the source's base name and the
    // extension.
    for (const char* name : {"/新Book1.1.xlsx", "/新Book1.2.xlsx", "/新Book1.3.xlsx"})
        QVERIFY2(QFile::exists(dir.path() + name), name);
    QVERIFY(!rig.boxes.shown.empty());
    QCOMPARE(QString::fromStdString(rig.boxes.shown.at(0).box.text), QStringLiteral("Book1.xlsx分割しました"));
    QVERIFY(!rig.get("cboView")->isEnabled());  // a split leaves the combo box spent
    QVERIFY(!rig.window.workState().VersionFixed);
}

void TestWindowJobs::mergeOfOlderBooksGoesThroughTheOffice()
{
    // Older books need LibreOffice for the conversion below, so without it the test is skipped
    // before anything is built.
    if (!testsupport::officeInstalled()) QSKIP("LibreOffice is not installed");
    // Two folders keep the .xlsx originals and the raw conversions out of the folder the window
    // lists, which then holds exactly the two .xls books.
    QTemporaryDir dir, built;
    QVERIFY(writeBook(built.path() + "/a.xlsx", {"Picture"}));
    QVERIFY(writeBook(built.path() + "/b.xlsx", {"Visible", "Other"}));
    QString why;
    QVERIFY2(testsupport::convertToXls({built.path() + "/a.xlsx", built.path() + "/b.xlsx"}, built.path(), &why),
             qPrintable(why));
    QVERIFY(QFile::copy(built.path() + "/a.xls", dir.path() + "/画像.xls"));
    QVERIFY(QFile::copy(built.path() + "/b.xls", dir.path() + "/シート.xls"));

    RealJobsRig rig;
    // The combo box is left at its initial entry, which stands for the older format;
    // listNewerBooks picks index 1 instead.
    rig.click("Cmd_Combo_Return");
    rig.chooser.next = dir.path();
    rig.click("Cmd_BookFile");
    auto* list = static_cast<QListWidget*>(rig.get("List_Book"));
    QCOMPARE(list->count(), 2);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, list->visualItemRect(list->item(1)).center());
    rig.boxes.shown.clear();
    rig.click("Cmd_Return");

    QVERIFY(!rig.boxes.shown.empty());
    // The result takes the older extension, .xls, to match its sources.
    QVERIFY2(QFile::exists(dir.path() + "/新ExcelFile.xls"), rig.boxes.shown.at(0).box.text.c_str());
    QCOMPARE(QString::fromStdString(rig.boxes.shown.at(0).box.text), QStringLiteral("新ExcelFile.xlsでコピーしました"));
    QVERIFY(rig.get("cboView")->isEnabled());
}

QTEST_MAIN(TestWindowJobs)
#include "test_window_jobs.moc"
