// The main window running the real jobs on copies of real workbooks: what the
// user sees from the click on Execute to the file in the folder.

#include "window_rig.h"

#include "workbook/engines.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

namespace {

QString corpus()
{
    return qEnvironmentVariable("BRINVALE_CORPUS");
}

QByteArray digest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// The real jobs behind the window; the boxes and the dialog stay fakes.
struct RealJobsRig {
    workbook::Engines engines;
    workbook::EngineJobs jobs{engines};
    FakeMessageBoxes boxes;
    FakeFolderChooser chooser;
    BrinvaleWindow window{WindowServices{jobs, boxes, chooser, [] {}}};

    RealJobsRig() { window.showWindow(); }
    QWidget* get(const char* name) const { return window.form()->findChild<QWidget*>(QString::fromLatin1(name)); }
    void click(const char* name) { QTest::mouseClick(get(name), Qt::LeftButton); }
};

} // namespace

class TestWindowJobs : public QObject {
    Q_OBJECT

private slots:
    void mergeWritesTheResultAndReleasesTheCombo();
    void splitWritesOneBookPerSheet();
    void mergeOfOlderBooksGoesThroughTheOffice();
};

void TestWindowJobs::mergeWritesTheResultAndReleasesTheCombo()
{
    const QString a = corpus() + "/xlsx/cal_table-multiple.xlsx";
    const QString b = corpus() + "/xlsx/rxl_iris-google-doc.xlsx";
    if (!QFile::exists(a) || !QFile::exists(b))
        QSKIP("the corpus is not beside the project");
    QTemporaryDir dir;
    QVERIFY(QFile::copy(a, dir.path() + "/表.xlsx"));
    QVERIFY(QFile::copy(b, dir.path() + "/アヤメ.xlsx"));
    const QByteArray before = digest(dir.path() + "/表.xlsx");

    RealJobsRig rig;
    static_cast<QComboBox*>(rig.get("cboView"))->setCurrentIndex(1);
    rig.click("Cmd_Combo_Return");
    rig.chooser.next = dir.path();
    rig.click("Cmd_BookFile");
    auto* list = static_cast<QListWidget*>(rig.get("List_Book"));
    QCOMPARE(entries(list), (QStringList{"アヤメ.xlsx", "表.xlsx"}));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, list->visualItemRect(list->item(1)).center());
    rig.boxes.shown.clear();
    rig.click("Cmd_Return");

    QVERIFY2(QFile::exists(dir.path() + "/新ExcelFile.xlsx"), rig.boxes.shown.empty() ? "" : rig.boxes.shown.at(0).box.text.c_str());
    QVERIFY(!rig.boxes.shown.empty());
    QCOMPARE(rig.boxes.shown.at(0).box.icon, workbook::BoxMessage::Icon::None);
    QCOMPARE(QString::fromStdString(rig.boxes.shown.at(0).box.text), QStringLiteral("新ExcelFile.xlsxでコピーしました"));
    QVERIFY(rig.get("cboView")->isEnabled());
    QVERIFY(!rig.window.workState().VersionFixed);
    QCOMPARE(digest(dir.path() + "/表.xlsx"), before);
}

void TestWindowJobs::splitWritesOneBookPerSheet()
{
    const QString a = corpus() + "/xlsx/cal_table-multiple.xlsx";  // three sheets
    if (!QFile::exists(a))
        QSKIP("the corpus is not beside the project");
    QTemporaryDir dir;
    QVERIFY(QFile::copy(a, dir.path() + "/Book1.xlsx"));

    RealJobsRig rig;
    rig.click("Opt_MnC");
    static_cast<QComboBox*>(rig.get("cboView"))->setCurrentIndex(1);
    rig.click("Cmd_Combo_Return");
    rig.chooser.next = dir.path();
    rig.click("Cmd_SheetFile");
    rig.boxes.shown.clear();
    rig.click("Cmd_Return");

    for (const char* name : {"/新Book1.1.xlsx", "/新Book1.2.xlsx", "/新Book1.3.xlsx"})
        QVERIFY2(QFile::exists(dir.path() + name), name);
    QVERIFY(!rig.boxes.shown.empty());
    QCOMPARE(QString::fromStdString(rig.boxes.shown.at(0).box.text), QStringLiteral("Book1.xlsx分割しました"));
    QVERIFY(!rig.get("cboView")->isEnabled());  // a split leaves the combo box spent
    QVERIFY(!rig.window.workState().VersionFixed);
}

void TestWindowJobs::mergeOfOlderBooksGoesThroughTheOffice()
{
    const QString a = corpus() + "/xls/poi_SimpleWithImages.xls";
    const QString b = corpus() + "/xls/cal_any_sheets.xls";
    if (!QFile::exists(a) || !QFile::exists(b))
        QSKIP("the corpus is not beside the project");
    QTemporaryDir dir;
    QVERIFY(QFile::copy(a, dir.path() + "/画像.xls"));
    QVERIFY(QFile::copy(b, dir.path() + "/シート.xls"));

    RealJobsRig rig;
    rig.click("Cmd_Combo_Return");
    rig.chooser.next = dir.path();
    rig.click("Cmd_BookFile");
    auto* list = static_cast<QListWidget*>(rig.get("List_Book"));
    QCOMPARE(list->count(), 2);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, list->visualItemRect(list->item(1)).center());
    rig.boxes.shown.clear();
    rig.click("Cmd_Return");

    QVERIFY(!rig.boxes.shown.empty());
    QVERIFY2(QFile::exists(dir.path() + "/新ExcelFile.xls"), rig.boxes.shown.at(0).box.text.c_str());
    QCOMPARE(QString::fromStdString(rig.boxes.shown.at(0).box.text), QStringLiteral("新ExcelFile.xlsでコピーしました"));
    QVERIFY(rig.get("cboView")->isEnabled());
}

QTEST_MAIN(TestWindowJobs)
#include "test_window_jobs.moc"
