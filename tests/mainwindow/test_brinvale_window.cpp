// The main window through its real widgets, offscreen, with fakes behind the
// jobs, the message boxes and the folder dialog.

#include "window_rig.h"

#include "mainwindow/twips.h"
#include "workbook/job_messages.h"

#include <QApplication>
#include <QFontInfo>
#include <QScrollBar>
#include <QTemporaryDir>

#include <unistd.h>

using End = workbook::Report::End;
using Icon = workbook::BoxMessage::Icon;

namespace {

// Label of combo entry 0, the one showing whenever the form has just been built. Entry 1 is the
// newer generation, so pickGeneration(0) and pickGeneration(1) in the tests below follow this
// order.
const QString kOlder = QStringLiteral("Excel2007より前");

// Reads the Button role because the window marks the state of the confirmation in that role. Even
// the "window background" state is looked for here, as the Base colour placed in the Button role.
QColor comboColour(const QComboBox* combo)
{
    return combo->palette().color(QPalette::Button);
}

// Turns a colour into the word used in the test tables, so that a failed comparison reads well.
// The first match wins, so under a palette whose Button and Base are equal the answer is "button
// face". An unknown colour comes back as "#rrggbb". The constant is 0xBBGGRR: 0x80FFFF is blue 80,
// green FF, red FF, that is #ffff80.
QString colourName(const QColor& colour)
{
    if (colour == bgrColor(0x80FFFF))
        return QStringLiteral("light yellow");
    if (colour == QApplication::palette().color(QPalette::Button))
        return QStringLiteral("button face");
    if (colour == QApplication::palette().color(QPalette::Base))
        return QStringLiteral("window background");
    return colour.name();
}

// Toggles one row and leaves the other selected rows alone, as Ctrl does in an ExtendedSelection
// list. The click goes to the viewport, not the list, because visualItemRect gives viewport
// coordinates. The row must be scrolled into view, or the point misses it.
void ctrlClick(QListWidget* list, int row)
{
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      list->visualItemRect(list->item(row)).center());
}

// Compares what the user reads. Whether a box was a question is kept beside the box in the
// recorded entry, so a test that cares must check that flag itself.
bool sameBox(const workbook::BoxMessage& a, const workbook::BoxMessage& b)
{
    return a.text == b.text && a.title == b.title && a.icon == b.icon;
}

} // namespace

// Drives the window by clicks and picks, then checks three things: the widgets, the work state,
// and what the fakes recorded (boxes shown, jobs requested, folder dialog calls). Each test
// function, and each data row, builds a new rig, so nothing carries over. The thread through most
// tests is the confirmation: confirming sets VersionFixed and locks the combo box, and Execute
// needs it and uses it up unless the job stopped. Tests often clear boxes.shown just before the
// step under test, since confirming and cancelling leave boxes too.
class TestBrinvaleWindow : public QObject {
    Q_OBJECT

private slots:
    void firstDisplayOpensInMergeMode();
    void layoutFollowsTheTwipsTable_data();
    void layoutFollowsTheTwipsTable();
    void captionsUseAProportionalJapaneseGothic();
    void tabOrderStartsWithTheMergeOption();
    void generationConfirmation_data();
    void generationConfirmation();
    void executeWithNoJobChosen();
    void executeRefusesWithoutConfirmation_data();
    void executeRefusesWithoutConfirmation();
    void cancelledConfirmationKeepsNewFormat();
    void executeGathersTheSelection();
    void executeSplitGathersOneEntry();
    void clearedListRunsTheJobWithNothing();
    void namesHoldingTheSeparatorStayWhole();
    void modeSwitchClearsTheNewJobsList();
    void clearButtonsClearOnlyTheirList();
    void closeAndReopenKeepsTheWorkState();
    void listingFilters_data();
    void listingFilters();
    void listingKeepsJapaneseFolderNames();
    void folderPathIsAbsoluteAndClean_data();
    void folderPathIsAbsoluteAndClean();
    void listScrollsToItsWidestEntry();
    void cancelledDialog_data();
    void cancelledDialog();
    void loadWithNoJobChosen();
    void unreadableFolder_data();
    void unreadableFolder();
    void jobOutcome_data();
    void jobOutcome();
    void overwriteIsAskedThroughTheBoxes();
    void jobThatThrowsIsReportedAndStops();
    void exitEndsTheProgram();
};

void TestBrinvaleWindow::firstDisplayOpensInMergeMode()
{
    WindowRig rig;
    QWidget* form = rig.window.form();
    QVERIFY(form && form->isVisible());
    QCOMPARE(form->windowTitle(), QStringLiteral("Brinvale Ver1"));
    QCOMPARE(form->size(), twipsSize(7815, 4560));
    // Equal minimum and maximum sizes are what keep the user from resizing the form.
    QVERIFY(form->minimumSize() == form->maximumSize());
    QVERIFY(!form->windowIcon().isNull());

    auto* merge = rig.get<QRadioButton>("Opt_MnA");
    QVERIFY(merge->isChecked());
    QCOMPARE(form->focusWidget(), merge);
    QVERIFY(!rig.get<QRadioButton>("Opt_MnC")->isChecked());
    // WorkMode is 1 for merge and 2 for split. 0 means no job chosen, which the tests reach
    // through WindowWithoutFirstDisplay.
    QCOMPARE(rig.state().WorkMode, qint16(1));
    QVERIFY(rig.get("Pic_Book")->isVisible());
    QVERIFY(!rig.get("Pic_Bun")->isVisible());
    QCOMPARE(rig.list("List_Book")->count(), 0);
    QCOMPARE(rig.list("List_Seet")->count(), 1);  // "List_Seet", behind the hidden panel
    QVERIFY(rig.combo()->isEnabled());
    QCOMPARE(colourName(comboColour(rig.combo())), QStringLiteral("light yellow"));
    QCOMPARE(rig.combo()->currentText(), kOlder);
    QCOMPARE(rig.combo()->count(), 2);
    QCOMPARE(rig.combo()->itemText(1), QStringLiteral("Excel2007以降"));
    QVERIFY(!rig.combo()->isEditable());
    QCOMPARE(rig.list("List_Book")->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(rig.list("List_Seet")->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(rig.boxes.shown.empty());

    // The split panel lies above the merge panel.
    const QObjectList& children = form->children();
    // Qt keeps children in stacking order, the later ones on top. Both panels have the same
    // rectangle, so this order decides which one is seen and clicked when both are visible.
    QVERIFY(children.indexOf(rig.get("Pic_Bun")) > children.indexOf(rig.get("Pic_Book")));
    // A default or autoDefault button could be pressed by Enter from elsewhere in the form, and an
    // "&" in a caption would turn the next letter into a shortcut. Neither may creep in on any
    // push button.
    for (QPushButton* button : form->findChildren<QPushButton*>()) {
        QVERIFY2(!button->isDefault() && !button->autoDefault(), qPrintable(button->objectName()));
        QVERIFY2(!button->text().contains(QLatin1Char('&')), qPrintable(button->objectName()));
    }
}

// One row per control. Positions are relative to the parent, so List_Book at 120,120 is measured
// from the corner of Pic_Book and not of the form. The two panels and their contents share
// coordinates pair by pair, which is what lets one panel cover the other.
void TestBrinvaleWindow::layoutFollowsTheTwipsTable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("twips");
    QTest::addColumn<unsigned>("back");  // 0xBBGGRR of the fill, 0 for the system's colours
    QTest::addColumn<int>("points100");  // font size × 100, 0 for the window's default
    QTest::addColumn<bool>("bold");

    auto row = [](const char* name, const char* caption, QRect twips, unsigned back, int points, bool bold) {
        // Names are plain ASCII, but the captions hold Japanese and must be decoded as UTF-8;
        // fromLatin1 would garble them.
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromUtf8(caption) << twips << back << points << bold;
    };
    row("Opt_MnA", "複数のブックをまとめる", {480, 120, 2655, 375}, 0xC0FFC0, 975, true);
    row("Opt_MnC", "複数シートをファイル分割", {480, 480, 2655, 375}, 0xC0FFC0, 975, true);
    row("cboView", "", {5640, 240, 1815, 300}, 0, 0, false);
    row("Cmd_Combo_Return", "ﾊﾞｰｼﾞｮﾝ確定", {5520, 600, 1215, 375}, 0, 975, false);
    row("Cmd_Combo_Cancel", "ｷｬﾝｾﾙ", {6840, 600, 855, 375}, 0, 975, false);
    row("Cmd_Return", "実行", {6480, 1320, 1095, 375}, 0, 975, false);
    row("Cmd_End", "終了", {6480, 2040, 1095, 375}, 0, 975, false);
    row("Pic_Book", "", {240, 1080, 6015, 3135}, 0xFFC0C0, 0, false);
    row("List_Book", "", {120, 120, 2175, 2760}, 0, 0, false);
    row("Cmd_BookFile", "ファイル読込", {4440, 240, 1215, 375}, 0xC0C0FF, 975, false);
    row("Cmd_CancelA", "キャンセル", {4440, 720, 1215, 375}, 0xFF80FF, 975, false);
    row("Pic_Bun", "", {240, 1080, 6015, 3135}, 0xFFC0C0, 0, false);
    row("List_Seet", "", {120, 120, 2175, 2760}, 0, 0, false);
    row("Cmd_SheetFile", "ファイル読込", {4440, 240, 1215, 375}, 0xC0C0FF, 975, false);
    row("Cmd_CancelC", "キャンセル", {4440, 720, 1215, 375}, 0xFF80FF, 975, false);
}

void TestBrinvaleWindow::layoutFollowsTheTwipsTable()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QRect, twips);
    QFETCH(unsigned, back);
    QFETCH(int, points100);
    QFETCH(bool, bold);

    WindowRig rig;
    QWidget* control = rig.get(name.toLatin1().constData());
    QVERIFY(control);
    QCOMPARE(control->geometry(), twipsRect(twips.x(), twips.y(), twips.width(), twips.height()));
    // Covers option buttons and push buttons alike. For the combo box, lists and panels the
    // caption column is empty and is not compared.
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        QCOMPARE(button->text(), caption);
    if (qobject_cast<QPushButton*>(control)) {
        // A zero in the table means that the button must keep the system's face colour, so this is
        // compared too and not skipped.
        const QColor exp = back ? bgrColor(back) : QApplication::palette().color(QPalette::Button);
        QCOMPARE(control->palette().color(QPalette::Button), exp);
        // A coloured face is drawn flat in its colour, not as a paler gradient.
        if (back) {
            // Samples one pixel near the top and one near the bottom, four pixels in to stay clear
            // of the border. A style that shades the face from top to bottom would fail at one of
            // them at least.
            const QImage face = control->grab().toImage();
            QCOMPARE(face.pixelColor(4, 4), bgrColor(back));
            QCOMPARE(face.pixelColor(4, face.height() - 5), bgrColor(back));
        }
    } else if (back) {
        // As drawn, not only as set.
        QCOMPARE(control->grab().toImage().pixelColor(1, 1), bgrColor(back));
    }
    // As 0xBBGGRR, 0x800000 is blue 80 with no green or red: dark blue text on the two option
    // buttons.
    if (name.startsWith(QLatin1String("Opt_")))
        QCOMPARE(control->palette().color(QPalette::WindowText), bgrColor(0x800000));
    // The table stores hundredths to stay in integers: 975 gives 9.75 points, and 0 stands for the
    // default of 9.
    const double points = points100 ? points100 / 100.0 : 9.0;
    QCOMPARE(control->font().pointSizeF(), points);
    QCOMPARE(control->font().bold(), bold);
}

// QFontInfo tells which font was really matched, while font() alone would repeat the one asked
// for. The machine running the tests therefore needs one of the listed families, or the test fails
// on a substitute.
void TestBrinvaleWindow::captionsUseAProportionalJapaneseGothic()
{
    WindowRig rig;
    for (const char* name : {"Opt_MnA", "Cmd_Return", "List_Book", "cboView"}) {
        const QFontInfo info(rig.get(name)->font());
        const QStringList proportional{QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"),
                                       QStringLiteral("IPA Pゴシック"), QStringLiteral("Noto Sans CJK JP")};
        QVERIFY2(proportional.contains(info.family()), qPrintable(name + QStringLiteral(": ") + info.family()));
        QVERIFY2(!info.fixedPitch(), name);
    }
}

// Walks Qt's focus chain instead of sending Tab keys, so hidden and disabled controls count as
// well, such as those in the split panel. The chain is a ring, so the loop ends when it is back at
// the first option button. Widgets that the expected list doesn't name, like the inner parts of a
// combo box, are passed over.
void TestBrinvaleWindow::tabOrderStartsWithTheMergeOption()
{
    WindowRig rig;
    const QStringList exp{"Opt_MnA", "Opt_MnC", "Pic_Book", "List_Book", "Cmd_BookFile", "Cmd_Return",
                          "Cmd_CancelA", "Cmd_End", "Pic_Bun", "Cmd_CancelC", "Cmd_SheetFile", "List_Seet",
                          "cboView", "Cmd_Combo_Return", "Cmd_Combo_Cancel"};
    QStringList got;
    QWidget* start = rig.get("Opt_MnA");
    QWidget* w = start;
    do {
        if (exp.contains(w->objectName()) && !got.contains(w->objectName()))
            got << w->objectName();
        w = w->nextInFocusChain();
    } while (w != start);
    QCOMPARE(got, exp);
}

// Steps: confirm, cancel, newer, older (pick a combo entry), merge, split (the
// option buttons), execute; "stopped" makes the next job report a stop.
void TestBrinvaleWindow::generationConfirmation_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<bool>("versionFixed");
    // Counts confirmation, cancellation and refusal boxes. Cancel then confirm gives 2, while
    // confirm then execute gives 1, because a run that goes ahead adds no box of these kinds.
    QTest::addColumn<int>("boxes");

    QTest::newRow("Open: after Load") << QStringList{} << true << "light yellow" << false << 0;
    QTest::newRow("Confirmed: from Open") << QStringList{"confirm"} << false << "button face" << true << 1;
    QTest::newRow("Confirmed: twice") << QStringList{"confirm", "confirm"} << false << "button face" << true << 2;
    QTest::newRow("Confirmed: from Cancelled") << QStringList{"cancel", "confirm"} << false << "button face" << true << 2;
    QTest::newRow("Cancelled: from Open") << QStringList{"cancel"} << true << "window background" << false << 1;
    QTest::newRow("Cancelled: from Confirmed") << QStringList{"confirm", "cancel"} << true << "window background" << false << 2;
    // After a run the colour alone no longer tells the state: Spent and Confirmed both show the
    // button face, and versionFixed tells them apart. A finished split leaves the combo box
    // locked, while the merge in the next row unlocks it. A stopped job keeps the confirmation, so
    // the user can press Execute again at once.
    QTest::newRow("Spent: after a split") << QStringList{"split", "confirm", "execute"} << false << "button face" << false << 1;
    QTest::newRow("Spent and released: after a merge") << QStringList{"confirm", "execute"} << true << "button face" << false << 1;
    QTest::newRow("Confirmed: a merge that stopped") << QStringList{"confirm", "stopped", "execute"} << false << "button face" << true << 1;
    QTest::newRow("Confirmed: a split that stopped") << QStringList{"split", "confirm", "stopped", "execute"} << false << "button face" << true << 1;
    QTest::newRow("Confirmed: from Spent") << QStringList{"split", "confirm", "execute", "confirm"} << false << "button face" << true << 2;
    QTest::newRow("Open state stays: refused Execute") << QStringList{"execute"} << true << "light yellow" << false << 1;
    QTest::newRow("Cancelled stays: refused Execute") << QStringList{"cancel", "execute"} << true << "window background" << false << 2;
}

// Replays the steps on a new rig, then compares the combo box and the flag with the row. "stopped"
// presses nothing; it only sets what the fake job will report, so it must come before "execute".
// No folder is loaded, which shows that the confirmation doesn't depend on a selection.
void TestBrinvaleWindow::generationConfirmation()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, enabled);
    QFETCH(QString, colour);
    QFETCH(bool, versionFixed);
    QFETCH(int, boxes);

    WindowRig rig;
    for (const QString& step : steps) {
        if (step == "confirm") rig.confirm();
        else if (step == "cancel") rig.cancel();
        else if (step == "newer") rig.pickGeneration(1);
        else if (step == "older") rig.pickGeneration(0);
        else if (step == "merge") rig.chooseOption("Opt_MnA");
        else if (step == "split") rig.chooseOption("Opt_MnC");
        else if (step == "execute") rig.execute();
        else if (step == "stopped") rig.jobs.report.end = End::Stopped;
        else QFAIL(qPrintable("unknown step " + step));
    }
    QCOMPARE(rig.combo()->isEnabled(), enabled);
    QCOMPARE(colourName(comboColour(rig.combo())), colour);
    QCOMPARE(rig.state().VersionFixed, versionFixed);
    // The job's own messages are not counted: the fake's reports name no file.
    int windowBoxes = 0;
    // Sorts the boxes by text. The refusal is known by its beginning: rfind with position 0 can
    // match only at the start.
    for (const auto& shown : rig.boxes.shown) {
        const std::string& text = shown.box.text;
        windowBoxes += text == "ﾊﾞｰｼﾞｮﾝ確定しました" || text == "ﾊﾞｰｼﾞｮﾝｷｬﾝｾﾙしました"
            || text.rfind("Excelのﾊﾞｰｼﾞｮﾝ", 0) == 0;
    }
    QCOMPARE(windowBoxes, boxes);
    // Confirmation and cancellation boxes must have neither icon nor title. Refusal boxes are left
    // out here because they carry both.
    for (const auto& shown : rig.boxes.shown) {
        if (shown.box.text == "ﾊﾞｰｼﾞｮﾝ確定しました" || shown.box.text == "ﾊﾞｰｼﾞｮﾝｷｬﾝｾﾙしました") {
            QCOMPARE(shown.box.icon, Icon::None);
            QCOMPARE(shown.box.title, std::string());
        }
    }
}

// With a confirmation but no job, Execute asks for nothing and shows nothing, yet still uses up
// the confirmation. The combo box is moved to entry 0 after the newer generation was confirmed, so
// NewFormat turning from true to false proves that it was read again from the box.
void TestBrinvaleWindow::executeWithNoJobChosen()
{
    WindowRig<WindowWithoutFirstDisplay> rig;
    QCOMPARE(rig.state().WorkMode, qint16(0));
    rig.pickGeneration(1);
    rig.confirm();
    QVERIFY(rig.state().NewFormat);
    rig.boxes.shown.clear();
    rig.get<QComboBox>("cboView")->setCurrentIndex(0);  // a disabled combo box still changes from code
    rig.execute();
    QVERIFY(rig.boxes.shown.empty());
    QVERIFY(rig.jobs.merges.empty() && rig.jobs.splits.empty());
    QVERIFY(!rig.state().NewFormat);  // recomputed from the combo box
    QVERIFY(!rig.state().VersionFixed);
    QVERIFY(!rig.combo()->isEnabled());  // Spent
}

void TestBrinvaleWindow::executeRefusesWithoutConfirmation_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("merge, right after opening") << 1 << QStringList{};
    QTest::newRow("split, right after choosing it") << 2 << QStringList{};
    QTest::newRow("no job chosen") << 0 << QStringList{};
    QTest::newRow("merge, confirmed then cancelled") << 1 << QStringList{"confirm", "cancel"};
    QTest::newRow("merge, second Execute after a run") << 1 << QStringList{"confirm", "execute"};
    QTest::newRow("split, second Execute after a run") << 2 << QStringList{"confirm", "execute"};
}

// Pressing Execute without a valid confirmation must give one warning and start no job. The rows
// reach that point in three ways: never confirmed, confirmed then cancelled, and confirmed but
// used up by an earlier run.
void TestBrinvaleWindow::executeRefusesWithoutConfirmation()
{
    QFETCH(int, mode);
    QFETCH(QStringList, steps);

    // Generic because the rig with no job chosen is a different type. A failed QCOMPARE returns
    // from the lambda only, not from the test, so code placed after the calls below would still
    // run.
    auto check = [&](auto& rig) {
        QTemporaryDir dir;
        makeFiles(dir.path(), {"A.xls", "B.xls"});
        if (mode == 2)
            rig.chooseOption("Opt_MnC");
        if (mode != 0)
            rig.load(dir.path());
        for (const QString& step : steps) {
            if (step == "confirm") rig.confirm();
            else if (step == "cancel") rig.cancel();
            else if (step == "execute") rig.execute();
        }
        // In the rows that end with "execute" one job has already run, so the number is compared
        // with this snapshot and not with zero.
        const std::size_t jobsBefore = rig.jobs.merges.size() + rig.jobs.splits.size();
        const WorkState before = rig.state();
        rig.boxes.shown.clear();
        rig.execute();

        QCOMPARE(rig.boxes.shown.size(), std::size_t(1));
        const workbook::BoxMessage& box = rig.boxes.shown.at(0).box;
        QCOMPARE(QString::fromStdString(box.text),
                 QStringLiteral("Excelのﾊﾞｰｼﾞｮﾝを選択して下さい\r選択しないとこの機能はつかえません"));
        QCOMPARE(QString::fromStdString(box.title), QStringLiteral("ﾊﾞｰｼﾞｮﾝ選択"));
        QCOMPARE(box.icon, Icon::Warning);
        QCOMPARE(rig.jobs.merges.size() + rig.jobs.splits.size(), jobsBefore);
        // An earlier run leaves its names and a count of 1 behind, so in those rows the empty
        // values show that a refused press resets them. NewFormat, WorkMode and FolderPath must
        // stay as they were.
        QCOMPARE(rig.state().SelectedNames, QString());
        QCOMPARE(rig.state().SelectedCount, qint16(0));
        QCOMPARE(rig.state().VersionFixed, false);
        QCOMPARE(rig.state().NewFormat, before.NewFormat);
        QCOMPARE(rig.state().WorkMode, before.WorkMode);
        QCOMPARE(rig.state().FolderPath, before.FolderPath);
    };
    if (mode == 0) {
        WindowRig<WindowWithoutFirstDisplay> rig;
        check(rig);
    } else {
        WindowRig rig;
        check(rig);
    }
}

// Cancelling withdraws VersionFixed but not NewFormat, and picking an entry without confirming
// changes neither. The combo box thus shows the older generation while the state still says newer,
// and listing follows the state.
void TestBrinvaleWindow::cancelledConfirmationKeepsNewFormat()
{
    WindowRig rig;
    rig.pickGeneration(1);
    rig.confirm();
    QVERIFY(rig.state().NewFormat);
    rig.cancel();
    rig.pickGeneration(0);
    QVERIFY(rig.state().NewFormat);  // only a confirmation sets it

    // So a folder listed now is listed for the ".xlsx" generation.
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls", "B.xlsx"});
    rig.load(dir.path());
    QCOMPARE(entries(rig.list("List_Book")), QStringList{"B.xlsx"});
    rig.boxes.shown.clear();
    rig.execute();
    // Although a file is listed and NewFormat is set, Execute refuses, since it asks for
    // VersionFixed.
    QCOMPARE(rig.boxes.shown.at(0).box.title, std::string("ﾊﾞｰｼﾞｮﾝ選択"));
    QVERIFY(rig.jobs.merges.empty());
}

// Loading selects the first entry by itself, so one Ctrl+click on row 2 gives A and C. The
// selection goes out in two forms: joined with "|" in the work state, and as a vector of names in
// the job request. Both follow list order.
void TestBrinvaleWindow::executeGathersTheSelection()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls", "B.xls", "C.xls"});
    WindowRig rig;
    rig.load(dir.path());
    QListWidget* list = rig.list("List_Book");
    QCOMPARE(entries(list), (QStringList{"A.xls", "B.xls", "C.xls"}));
    ctrlClick(list, 2);
    QCOMPARE(selectedEntries(list), (QStringList{"A.xls", "C.xls"}));
    rig.confirm();
    rig.execute();

    QCOMPARE(rig.state().SelectedNames, QStringLiteral("A.xls|C.xls"));
    QCOMPARE(rig.state().SelectedCount, qint16(2));
    QCOMPARE(rig.jobs.merges.size(), std::size_t(1));
    const workbook::MergeRequest& got = rig.jobs.merges.at(0);
    QCOMPARE(got.folder, std::filesystem::path(dir.path().toStdString()));
    QCOMPARE(got.names, (std::vector<std::string>{"A.xls", "C.xls"}));
    QCOMPARE(got.newFormat, false);
    QVERIFY(rig.jobs.splits.empty());
}

// The confirmation is given before split is chosen and still holds afterwards, so changing the job
// doesn't withdraw it. The list has to be loaded after the change, because choosing split empties
// it.
void TestBrinvaleWindow::executeSplitGathersOneEntry()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xlsx", "B.xlsx"});
    WindowRig rig;
    rig.pickGeneration(1);
    rig.confirm();
    rig.chooseOption("Opt_MnC");
    rig.load(dir.path());
    QListWidget* list = rig.list("List_Seet");
    // A plain click is enough: in a SingleSelection list it replaces the first entry, which
    // loading had selected.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
    QCOMPARE(selectedEntries(list), QStringList{"B.xlsx"});
    rig.execute();

    QCOMPARE(rig.state().SelectedNames, QStringLiteral("B.xlsx"));
    QCOMPARE(rig.state().SelectedCount, qint16(1));
    QCOMPARE(rig.jobs.splits.size(), std::size_t(1));
    QCOMPARE(rig.jobs.splits.at(0).name, std::string("B.xlsx"));
    QCOMPARE(rig.jobs.splits.at(0).newFormat, true);
    QCOMPARE(rig.jobs.splits.at(0).folder, std::filesystem::path(dir.path().toStdString()));
    QVERIFY(rig.jobs.merges.empty());
}

// An empty selection is no ground for refusal: with a confirmation the job is still called, with
// no names, and it is left to the job to report that nothing was selected.
void TestBrinvaleWindow::clearedListRunsTheJobWithNothing()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls"});
    WindowRig rig;
    rig.load(dir.path());
    rig.click("Cmd_CancelA");
    rig.confirm();
    rig.execute();
    QCOMPARE(rig.jobs.merges.size(), std::size_t(1));
    QVERIFY(rig.jobs.merges.at(0).names.empty());
    QCOMPARE(rig.state().SelectedNames, QString());
    QCOMPARE(rig.state().SelectedCount, qint16(0));
}

// A file name may itself contain "|". Splitting the joined text "A.xls|月|報.xls" would give three
// parts for two files, so the count and the request's vector must be filled from the entries and
// never from that text.
void TestBrinvaleWindow::namesHoldingTheSeparatorStayWhole()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls", "月|報.xls"});
    WindowRig rig;
    rig.load(dir.path());
    ctrlClick(rig.list("List_Book"), 1);
    rig.confirm();
    rig.execute();
    QCOMPARE(rig.state().SelectedNames, QStringLiteral("A.xls|月|報.xls"));
    QCOMPARE(rig.state().SelectedCount, qint16(2));
    QCOMPARE(rig.jobs.merges.at(0).names, (std::vector<std::string>{"A.xls", "月|報.xls"}));
}

// Choosing a job empties that job's list and leaves the other list and the folder alone. Choosing
// split shows its panel over the merge panel, which stays visible underneath; choosing merge hides
// the split panel again.
void TestBrinvaleWindow::modeSwitchClearsTheNewJobsList()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls", "B.xls"});
    WindowRig rig;
    rig.load(dir.path());
    const WorkState before = rig.state();

    rig.chooseOption("Opt_MnC");
    QCOMPARE(rig.state().WorkMode, qint16(2));
    QVERIFY(rig.get("Pic_Book")->isVisible());
    QVERIFY(rig.get("Pic_Bun")->isVisible());
    QCOMPARE(rig.list("List_Seet")->count(), 0);
    QCOMPARE(entries(rig.list("List_Book")), (QStringList{"A.xls", "B.xls"}));
    QCOMPARE(rig.state().FolderPath, before.FolderPath);
    // The split panel covers the merge panel.
    QWidget* form = rig.window.form();
    QListWidget* book = rig.list("List_Book");
    // childAt returns the topmost visible widget at a point. The centre of the merge list lands in
    // the split list, since the two have the same place in panels of the same place. The hit is
    // the viewport because that child fills the list's inner area.
    QCOMPARE(form->childAt(book->mapTo(form, book->rect().center())), rig.list("List_Seet")->viewport());

    rig.load(dir.path());
    QCOMPARE(rig.list("List_Seet")->count(), 2);
    rig.chooseOption("Opt_MnA");
    QCOMPARE(rig.state().WorkMode, qint16(1));
    QVERIFY(!rig.get("Pic_Bun")->isVisible());
    QCOMPARE(rig.list("List_Book")->count(), 0);
    QCOMPARE(rig.list("List_Seet")->count(), 2);

    // A click on the option already selected is no change of mode.
    rig.load(dir.path());
    rig.chooseOption("Opt_MnA");
    QCOMPARE(rig.list("List_Book")->count(), 2);
}

void TestBrinvaleWindow::clearButtonsClearOnlyTheirList()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls"});
    WindowRig rig;
    // The split list is filled first and the merge list last, because choosing merge would empty a
    // merge list filled earlier. Both then hold one entry when the first clear button is pressed.
    rig.chooseOption("Opt_MnC");
    rig.load(dir.path());
    rig.chooseOption("Opt_MnA");
    rig.load(dir.path());
    const WorkState before = rig.state();

    rig.click("Cmd_CancelA");
    QCOMPARE(rig.list("List_Book")->count(), 0);
    QCOMPARE(rig.list("List_Seet")->count(), 1);
    rig.chooseOption("Opt_MnC");
    rig.load(dir.path());
    rig.chooseOption("Opt_MnA");
    rig.load(dir.path());
    rig.chooseOption("Opt_MnC");
    rig.click("Cmd_CancelC");
    QCOMPARE(rig.list("List_Seet")->count(), 0);
    QCOMPARE(rig.list("List_Book")->count(), 1);
    QCOMPARE(rig.state().FolderPath, before.FolderPath);
    QCOMPARE(rig.state().SelectedCount, before.SelectedCount);
    QCOMPARE(rig.state().SelectedNames, before.SelectedNames);
    QVERIFY(rig.boxes.shown.empty());
}

// The work state outlives the form; the widgets do not. After reopening, the combo box looks
// untouched and shows the older generation, while VersionFixed and NewFormat still hold the
// confirmation made before closing. Only WorkMode is set anew.
void TestBrinvaleWindow::closeAndReopenKeepsTheWorkState()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xlsx"});
    WindowRig rig;
    rig.pickGeneration(1);
    rig.confirm();
    rig.chooseOption("Opt_MnC");
    rig.load(dir.path());
    const WorkState before = rig.state();
    QCOMPARE(before.WorkMode, qint16(2));

    rig.closeWindow();
    QVERIFY(!rig.window.form());
    QCOMPARE(rig.state().VersionFixed, true);
    rig.window.showWindow();

    QVERIFY(rig.window.form());
    QVERIFY(rig.combo()->isEnabled());
    QCOMPARE(colourName(comboColour(rig.combo())), QStringLiteral("light yellow"));
    QCOMPARE(rig.combo()->currentText(), kOlder);
    QCOMPARE(rig.combo()->count(), 2);
    QCOMPARE(rig.list("List_Book")->count(), 0);
    QCOMPARE(rig.state().WorkMode, qint16(1));  // first display chose merge again
    QVERIFY(rig.state().VersionFixed);
    QVERIFY(rig.state().NewFormat);
    QCOMPARE(rig.state().FolderPath, before.FolderPath);

    // No new confirmation is given here. The load lists A.xlsx because NewFormat is still true,
    // and Execute goes ahead because VersionFixed is. The job gets true; afterwards NewFormat is
    // taken from entry 0 and becomes false.
    rig.load(dir.path());
    rig.execute();
    QCOMPARE(rig.jobs.merges.size(), std::size_t(1));
    QCOMPARE(rig.jobs.merges.at(0).newFormat, true);  // the confirmed generation
    QVERIFY(!rig.state().NewFormat);                  // then taken from the new combo box
    QVERIFY(!rig.state().VersionFixed);
}

// The match is on text anywhere in the name, so ".xls" also finds ".xlsx" and ".xls.bak". Sorting
// compares upper-cased code units: "." comes before "B", which puts Book1.xls.bak ahead of
// Book1.xlsb, and the kanji names follow the Latin ones.
void TestBrinvaleWindow::listingFilters_data()
{
    QTest::addColumn<bool>("newer");
    QTest::addColumn<QStringList>("exp");
    // Name order: code unit by code unit in upper case, so "a" before "B".
    QTest::newRow(".xls lists .xlsx, .xlsm, .xlsb and .bak too")
        << false
        << QStringList{"a.xls", "B.xls", "Book1.xls", "Book1.xls.bak", "Book1.xlsb", "Book1.xlsm", "Book1.xlsx",
                       "Book1.xlsx.bak", "xls.txt.xls", "在庫表.xlsx", "売上.xls"};
    QTest::newRow(".xlsx lists .xlsx.bak, not .xls")
        << true << QStringList{"Book1.xlsx", "Book1.xlsx.bak", "在庫表.xlsx"};
}

// Files that must not appear are mixed in. BOOK1.XLS and Book1.Xlsx show that letter case counts,
// inner.xls is a folder despite its name, and deep.xls and deeper.xlsx lie in subfolders, which
// are not searched.
void TestBrinvaleWindow::listingFilters()
{
    QFETCH(bool, newer);
    QFETCH(QStringList, exp);

    QTemporaryDir dir;
    makeFiles(dir.path(), {"売上.xls", "在庫表.xlsx", "Book1.xlsx.bak", "Book1.xlsx", "Book1.xlsm", "Book1.xlsb",
                           "Book1.xls.bak", "Book1.xls", "B.xls", "a.xls", "BOOK1.XLS", "Book1.Xlsx", "notes.txt",
                           "xls.txt.xls", "inner.xls/", "inner.xls/deep.xls", "sub/", "sub/deeper.xlsx"});
    WindowRig rig;
    if (newer) {
        rig.pickGeneration(1);
        rig.confirm();
    }
    rig.load(dir.path());
    QListWidget* list = rig.list("List_Book");
    QCOMPARE(entries(list), exp);
    QCOMPARE(selectedEntries(list), QStringList{exp.first()});
    QCOMPARE(rig.state().FolderPath, dir.path());

    // The split list must filter, sort and select its first entry in the same way. The confirmed
    // generation holds across the change of job, so the same expected list serves.
    rig.chooseOption("Opt_MnC");
    rig.load(dir.path());
    QCOMPARE(entries(rig.list("List_Seet")), exp);
    QCOMPARE(selectedEntries(rig.list("List_Seet")), QStringList{exp.first()});
    QCOMPARE(entries(list), exp);  // the merge list keeps its entries
}

void TestBrinvaleWindow::listingKeepsJapaneseFolderNames()
{
    QTemporaryDir root;
    const QString folder = root.path() + QStringLiteral("/営業部 2024");
    QVERIFY(QDir().mkpath(folder));
    makeFiles(folder, {"月次.xls"});
    WindowRig rig;
    rig.load(folder);
    QCOMPARE(entries(rig.list("List_Book")), QStringList{"月次.xls"});
    QCOMPARE(rig.state().FolderPath, folder);
    rig.confirm();
    rig.execute();
    const workbook::MergeRequest& got = rig.jobs.merges.at(0);
    // Comparing strings would miss a name garbled on its way from QString to a filesystem path.
    // Looking the file up on disk shows that folder and name together still lead to it.
    QVERIFY(std::filesystem::exists(got.folder / got.names.at(0)));
}

// The temporary folder has no fixed path, so "%1" stands for it here and is filled in by the test.
// The row for "/" guards the one path whose trailing slash must not be cut.
void TestBrinvaleWindow::folderPathIsAbsoluteAndClean_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("exp");
    QTest::newRow("trailing slash dropped") << "%1/" << "%1";
    QTest::newRow("dot segments resolved") << "%1/sub/.." << "%1";
    QTest::newRow("root keeps its slash") << "/" << "/";
}

void TestBrinvaleWindow::folderPathIsAbsoluteAndClean()
{
    QFETCH(QString, chosen);
    QFETCH(QString, exp);
    QTemporaryDir dir;
    // The folder "sub" has to exist for the path "sub/.." to lead anywhere. It also leaves no
    // matching file, so the list stays empty.
    makeFiles(dir.path(), {"sub/"});
    WindowRig rig;
    // arg() is used only where there is a "%1"; on "/" Qt would print a warning about the missing
    // placeholder. That row also counts on the root folder holding no file with ".xls" in its
    // name.
    rig.load(chosen.contains("%1") ? chosen.arg(dir.path()) : chosen);
    QCOMPARE(rig.state().FolderPath, exp.contains("%1") ? exp.arg(dir.path()) : exp);
    // No matching file: an empty list and no message.
    QCOMPARE(rig.list("List_Book")->count(), 0);
    QVERIFY(rig.boxes.shown.empty());
}

// Sixty full-width characters are far wider than the list. The name ends in ".xlsx", so it is
// listed under both generations, and the loop tries each with its own rig.
void TestBrinvaleWindow::listScrollsToItsWidestEntry()
{
    const QString wide = QString(60, QChar(u'長')) + QStringLiteral(".xlsx");
    QTemporaryDir dir;
    makeFiles(dir.path(), {"a.xlsx", wide});
    for (bool newer : {false, true}) {
        WindowRig rig;
        if (newer) {
            rig.pickGeneration(1);
            rig.confirm();
        }
        rig.load(dir.path());
        QListWidget* list = rig.list("List_Book");
        QCOMPARE(list->count(), 2);
        // Forces the pending layout now. Without it the scroll bar's range could still be the one
        // from before the entries were added.
        list->doItemsLayout();
        QScrollBar* bar = list->horizontalScrollBar();
        QVERIFY2(bar->maximum() > 0, newer ? ".xlsx" : ".xls");
        const int widest = list->fontMetrics().horizontalAdvance(wide);
        // The bar's maximum is how far the view can move, so maximum plus viewport width is the
        // full width that can be reached. It must cover the whole text, or its end could never be
        // scrolled into view.
        QVERIFY(bar->maximum() + list->viewport()->width() >= widest);
    }
}

void TestBrinvaleWindow::cancelledDialog_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("merge") << 1;
    QTest::newRow("split") << 2;
    QTest::newRow("no job chosen") << 0;
}

// Cancelling the folder dialog empties the merge list whichever job is active, even when the
// button belongs to the split panel. The split list and the folder path stay, the count goes back
// to 0, and one plain box tells of the cancellation.
void TestBrinvaleWindow::cancelledDialog()
{
    QFETCH(int, mode);
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls", "B.xls"});

    auto check = [&](auto& rig) {
        // A finished run leaves a count for the press to reset; the merge list
        // keeps its entries in split mode.
        if (mode != 0) {
            rig.load(dir.path());
            if (mode == 2) {
                rig.chooseOption("Opt_MnC");
                rig.load(dir.path());
            }
            rig.confirm();
            rig.execute();
            QCOMPARE(rig.state().SelectedCount, qint16(1));
            QCOMPARE(rig.list("List_Book")->count(), 2);
        }
        const QString folderBefore = rig.state().FolderPath;
        const int seetBefore = rig.list("List_Seet")->count();
        rig.boxes.shown.clear();
        // An empty answer from the fake dialog stands for the user's cancel.
        rig.chooser.next.clear();
        rig.click(mode == 2 ? "Cmd_SheetFile" : "Cmd_BookFile");

        QCOMPARE(rig.list("List_Book")->count(), 0);
        QCOMPARE(rig.list("List_Seet")->count(), seetBefore);
        QCOMPARE(rig.state().FolderPath, folderBefore);
        QCOMPARE(rig.state().SelectedCount, qint16(0));
        QCOMPARE(rig.boxes.shown.size(), std::size_t(1));
        QVERIFY(sameBox(rig.boxes.shown.at(0).box, {"キャンセルを選択", "", Icon::None}));
        QCOMPARE(rig.chooser.lastOwner, rig.window.form());
    };
    if (mode == 0) {
        WindowRig<WindowWithoutFirstDisplay> rig;
        // Without a job, loading would fill no list, so an entry is put in by hand; otherwise the
        // emptying of the list could not be seen.
        rig.list("List_Book")->addItem("left.xls");
        check(rig);
    } else {
        WindowRig rig;
        check(rig);
    }
}

// A folder chosen with no job is remembered, but no list is filled or cleared. That differs from a
// cancelled dialog, which does empty the merge list. The split list still holds its own name, the
// entry it starts with.
void TestBrinvaleWindow::loadWithNoJobChosen()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls"});
    WindowRig<WindowWithoutFirstDisplay> rig;
    rig.list("List_Book")->addItem("left.xls");
    rig.load(dir.path());
    QCOMPARE(rig.chooser.calls, 1);
    QCOMPARE(rig.state().FolderPath, dir.path());
    QCOMPARE(entries(rig.list("List_Book")), QStringList{"left.xls"});
    QCOMPARE(entries(rig.list("List_Seet")), QStringList{"List_Seet"});
    QVERIFY(rig.boxes.shown.empty());
}

void TestBrinvaleWindow::unreadableFolder_data()
{
    QTest::addColumn<QString>("kind");
    // False in every row: after a failed load the state keeps the last folder that could be read.
    QTest::addColumn<bool>("folderPathMoves");
    QTest::addColumn<QString>("reason");
    QTest::newRow("vanished") << "vanished" << false << "フォルダがありません";
    QTest::newRow("a file, not a folder") << "file" << false << "フォルダではありません";
    QTest::newRow("no right to read") << "locked" << false << "読み取りの権限がありません";
}

// Loads a good folder first, so that there are three entries and a path to lose, then a bad one. A
// single warning must name the folder and the reason. The path called "消えた" is created only for
// the "locked" row; for "vanished" it never exists.
void TestBrinvaleWindow::unreadableFolder()
{
    QFETCH(QString, kind);
    QFETCH(bool, folderPathMoves);
    QFETCH(QString, reason);
    // Permission bits don't stop root from reading, so the locked folder would open and the row
    // would fail for no good reason.
    if (kind == "locked" && geteuid() == 0)
        QSKIP("root reads every folder");

    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls", "B.xls", "plain.xls"});
    QString bad = dir.path() + QStringLiteral("/消えた");
    if (kind == "file")
        bad = dir.path() + QStringLiteral("/plain.xls");
    if (kind == "locked") {
        QVERIFY(QDir().mkpath(bad));
        QFile::setPermissions(bad, QFileDevice::Permissions());
    }
    WindowRig rig;
    rig.load(dir.path());
    QCOMPARE(rig.list("List_Book")->count(), 3);
    const QString before = rig.state().FolderPath;

    rig.load(bad);
    // Gives the rights back before the first comparison: a failed QCOMPARE leaves the function at
    // once, and the temporary folder might then not be removable.
    if (kind == "locked")
        QFile::setPermissions(bad, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(rig.boxes.shown.size(), std::size_t(1));
    const workbook::BoxMessage& box = rig.boxes.shown.at(0).box;
    QCOMPARE(box.icon, Icon::Warning);
    const QString text = QString::fromStdString(box.text);
    QVERIFY2(text.contains(bad), qPrintable(text));
    QVERIFY2(text.contains(reason), qPrintable(text));
    QCOMPARE(rig.list("List_Book")->count(), 0);  // cleared before the folder was read
    QCOMPARE(rig.state().FolderPath, folderPathMoves ? bad : before);
}

// Only a finished merge unlocks the combo box. Done, declined and nothing selected all use up the
// confirmation; a stopped job keeps it and leaves NewFormat alone. The end is passed as int, a
// type that QFETCH knows without registration.
void TestBrinvaleWindow::jobOutcome_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("end");
    QTest::addColumn<bool>("versionFixed");
    QTest::addColumn<bool>("comboEnabled");
    QTest::addColumn<bool>("newFormatRecomputed");

    QTest::newRow("merge done") << 1 << int(End::Done) << false << true << true;
    QTest::newRow("merge declined") << 1 << int(End::Declined) << false << false << true;
    QTest::newRow("merge nothing selected") << 1 << int(End::NothingSelected) << false << false << true;
    QTest::newRow("merge stopped") << 1 << int(End::Stopped) << true << false << false;
    QTest::newRow("split done") << 2 << int(End::Done) << false << false << true;
    QTest::newRow("split declined") << 2 << int(End::Declined) << false << false << true;
    QTest::newRow("split nothing selected") << 2 << int(End::NothingSelected) << false << false << true;
    QTest::newRow("split stopped") << 2 << int(End::Stopped) << true << false << false;
}

void TestBrinvaleWindow::jobOutcome()
{
    QFETCH(int, mode);
    QFETCH(int, end);
    QFETCH(bool, versionFixed);
    QFETCH(bool, comboEnabled);
    QFETCH(bool, newFormatRecomputed);

    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xlsx"});
    WindowRig rig;
    // The job is chosen before loading, because choosing it afterwards would empty the list and
    // leave nothing to select.
    if (mode == 2)
        rig.chooseOption("Opt_MnC");
    rig.pickGeneration(1);
    rig.confirm();
    rig.load(dir.path());
    // The combo box now shows the older generation under a confirmed newer one,
    // so a recomputed NewFormat shows.
    rig.combo()->setCurrentIndex(0);

    rig.jobs.report.end = End(end);
    if (End(end) == End::Stopped)
        rig.jobs.report.stopReason = "A.xlsx を開けません";
    if (End(end) == End::Done)
        rig.jobs.report.written = {std::filesystem::path(dir.path().toStdString()) / "result.xlsx"};
    rig.boxes.shown.clear();
    rig.execute();

    // The expected boxes come from the same functions that word the messages, so this checks that
    // the window shows each one, in order and with nothing added, and not the wording itself.
    const std::vector<workbook::BoxMessage> exp = mode == 1 ? workbook::mergeMessages(rig.jobs.report, true)
                                                            : workbook::splitMessages(rig.jobs.report, "A.xlsx");
    QCOMPARE(rig.boxes.shown.size(), exp.size());
    for (std::size_t i = 0; i < exp.size(); ++i)
        QVERIFY(sameBox(rig.boxes.shown.at(i).box, exp.at(i)));
    QCOMPARE(rig.state().VersionFixed, versionFixed);
    QCOMPARE(rig.combo()->isEnabled(), comboEnabled);
    QCOMPARE(colourName(comboColour(rig.combo())), QStringLiteral("button face"));
    // NewFormat was true when the job began and the combo box stands at entry 0. Recomputed it
    // becomes false; after a stop it stays true, hence the negation.
    QCOMPARE(rig.state().NewFormat, !newFormatRecomputed);
    // The comparison becomes 1 or 0, so each row also proves that the other kind of job was not
    // started.
    QCOMPARE(rig.jobs.merges.size(), std::size_t(mode == 1));
    QCOMPARE(rig.jobs.splits.size(), std::size_t(mode == 2));
}

// Follows the question out and the answer back: the fake job finds the target in its existing
// files, the window asks through the boxes, and the prepared "no" must reach the job. A declined
// run still uses up the confirmation.
void TestBrinvaleWindow::overwriteIsAskedThroughTheBoxes()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xlsx", "新ExcelFile.xlsx"});
    WindowRig rig;
    rig.pickGeneration(1);
    rig.confirm();
    rig.load(dir.path());
    rig.jobs.existing = {std::filesystem::path(dir.path().toStdString()) / "新ExcelFile.xlsx"};
    rig.boxes.answers = {false};
    rig.boxes.shown.clear();
    rig.execute();

    QCOMPARE(rig.jobs.overwriteAnswers, std::vector<bool>{false});
    QVERIFY(!rig.boxes.shown.empty());
    QVERIFY(rig.boxes.shown.at(0).question);
    QVERIFY(sameBox(rig.boxes.shown.at(0).box, workbook::overwriteQuestion({"新ExcelFile.xlsx"})));
    QVERIFY(!rig.state().VersionFixed);
    // No override cursor may be left once Execute has returned; Qt stacks them, so one that is not
    // restored would stay for the whole application.
    QVERIFY(QApplication::overrideCursor() == nullptr);
}

// An exception from the job must end in one warning, not leave the window. No file was loaded
// here, so the name Book1.xls in the text can only have come from the thrown error. The
// confirmation survives, as after a stopped job, and the cursor must be restored on this path too.
void TestBrinvaleWindow::jobThatThrowsIsReportedAndStops()
{
    WindowRig rig;
    rig.confirm();
    rig.jobs.throwInstead = true;
    rig.boxes.shown.clear();
    rig.execute();
    QCOMPARE(rig.boxes.shown.size(), std::size_t(1));
    QCOMPARE(rig.boxes.shown.at(0).box.icon, Icon::Warning);
    QVERIFY(rig.boxes.shown.at(0).box.text.find("Book1.xls") != std::string::npos);
    QVERIFY(rig.state().VersionFixed);  // ended before step 7: still Confirmed
    QVERIFY(QApplication::overrideCursor() == nullptr);
}

// The selection and the confirmation are both ready when the exit button is pressed, so a job
// could have run. The press must end the program once, ask nothing and start nothing.
void TestBrinvaleWindow::exitEndsTheProgram()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls"});
    WindowRig rig;
    rig.load(dir.path());
    rig.confirm();
    rig.boxes.shown.clear();
    rig.click("Cmd_End");
    QCOMPARE(rig.exits, 1);
    QVERIFY(rig.boxes.shown.empty());
    QVERIFY(rig.jobs.merges.empty());
}

// Creates the QApplication before any test runs, which widgets, fonts and palettes need. The
// include after it brings in the generated meta-object code, needed here because the Q_OBJECT
// class is declared in a source file and not in a header.
QTEST_MAIN(TestBrinvaleWindow)
#include "test_brinvale_window.moc"
