// The start page and its one main window object, through the real widgets.

#include "window_rig.h"

#include "mainwindow/twips.h"
#include "start/frm_st.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>

// Drives the start page and the main window behind it through real widgets, with the jobs, the
// message boxes and the folder chooser replaced by fakes. Each test builds its own Rig, which
// shows the page at once; a click on Cmd_St then makes the page create its main window object or
// show that object's form again. The object stays the same from one form to the next, so the tests
// compare both pointers to tell reuse from a fresh load. The last test runs a real event loop to
// see that closing both windows, in either order, ends the program.
class TestFrmSt : public QObject {
    Q_OBJECT

private slots:
    void layoutAndLoad();
    void startCreatesOneMainWindowObject();
    void reopenedWindowLoadsAgainAndKeepsTheState();
    void programEndsWhenNeitherWindowIsOpen_data();
    void programEndsWhenNeitherWindowIsOpen();

private:
    // Members are built in the order written, so the fakes are ready when page receives them, and
    // page is destroyed before they are. Keep page last.
    struct Rig {
        FakeJobs jobs;
        FakeMessageBoxes boxes;
        FakeFolderChooser chooser;
        int exits = 0;
        Frm_St page{WindowServices{jobs, boxes, chooser, [this] { ++exits; }}};
        Rig() { page.show(); }
        void start() { QTest::mouseClick(page.findChild<QPushButton*>("Cmd_St"), Qt::LeftButton); }
        // Null in two cases: before the first start, when there is no main window object, and
        // after a close, when the object remains but its form is gone. Ask again after a reopen
        // instead of keeping the old pointer.
        QWidget* mainForm() const { return page.mainWindow() ? page.mainWindow()->form() : nullptr; }
    };
    // Deferred deletes normally wait for an event loop, and a test function runs outside one. The
    // null receiver means the pending deletes of all objects are carried out now.
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

void TestFrmSt::layoutAndLoad()
{
    Rig rig;
    Frm_St& page = rig.page;
    QCOMPARE(page.windowTitle(), QStringLiteral("スタートページ"));
    QCOMPARE(page.size(), twipsSize(4680, 3195));
    // Equal limits are what keep the user from resizing the page.
    QVERIFY(page.minimumSize() == page.maximumSize());
    // Only the corner is compared, so the zero width and height passed here play no part.
    QCOMPARE(page.geometry().topLeft(), twipsRect(6015, 5325, 0, 0).topLeft());
    const Qt::WindowFlags flags = page.windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!page.windowIcon().isNull());
    QVERIFY(page.windowIcon().availableSizes().contains(QSize(16, 16)));
    QVERIFY(page.windowIcon().availableSizes().contains(QSize(32, 32)));
    QCOMPARE(page.palette().color(QPalette::Window), bgrColor(0x008000));

    auto* label = page.findChild<QLabel*>("Lbl_1");
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("このソフトは、エクセルのファイルの支援ソフトです。"));
    QVERIFY(label->wordWrap());
    QCOMPARE(label->geometry(), twipsRect(240, 240, 4095, 1575));
    QCOMPARE(label->palette().color(QPalette::WindowText), bgrColor(0xC0C0C0));
    QCOMPARE(label->palette().color(QPalette::Window), bgrColor(0x008000));
    // The text wraps inside its box rather than running past it.
    QVERIFY(label->heightForWidth(label->width()) <= label->height());

    auto* start = page.findChild<QPushButton*>("Cmd_St");
    QCOMPARE(start->text(), QStringLiteral("スタート"));
    QCOMPARE(start->geometry(), twipsRect(3120, 2040, 1335, 495));
    QVERIFY(!start->isDefault());
    QVERIFY(!page.mainWindow());  // nothing else opens at launch
}

void TestFrmSt::startCreatesOneMainWindowObject()
{
    Rig rig;
    rig.start();
    BrinvaleWindow* first = rig.page.mainWindow();
    QVERIFY(first);
    QWidget* form = rig.mainForm();
    QVERIFY(form && form->isVisible());
    QVERIFY(!form->parentWidget());  // no owner window
    QVERIFY(rig.page.isVisible());   // the start page stays as it is

    // Pressing Start while the form is still open must give back the same object and the same
    // form.
    rig.start();
    QCOMPARE(rig.page.mainWindow(), first);
    QCOMPARE(rig.mainForm(), form);  // the open window again, not loaded anew
    // This list also holds hidden windows, so a second form that was loaded but never shown would
    // be counted too.
    const QWidgetList tops = QApplication::topLevelWidgets();
    QCOMPARE(std::count_if(tops.begin(), tops.end(),
                           [](QWidget* w) { return w->objectName() == QLatin1String("Brinvale"); }),
             1);
}

void TestFrmSt::reopenedWindowLoadsAgainAndKeepsTheState()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls"});
    Rig rig;
    rig.start();
    BrinvaleWindow* window = rig.page.mainWindow();
    // Confirming the version and listing a folder give the window object two values to carry over
    // the close: VersionFixed and FolderPath.
    QTest::mouseClick(rig.mainForm()->findChild<QPushButton*>("Cmd_Combo_Return"), Qt::LeftButton);
    rig.chooser.next = dir.path();
    QTest::mouseClick(rig.mainForm()->findChild<QPushButton*>("Cmd_BookFile"), Qt::LeftButton);
    QCOMPARE(rig.mainForm()->findChild<QListWidget*>("List_Book")->count(), 1);

    rig.mainForm()->close();
    // The form has to be really deleted, not just hidden, before mainForm() can be null and the
    // next start can load a new one.
    flushDeletes();
    QVERIFY(!rig.mainForm());
    QVERIFY(rig.page.isVisible());

    rig.start();
    QCOMPARE(rig.page.mainWindow(), window);
    QWidget* form = rig.mainForm();
    QVERIFY(form && form->isVisible());
    QCOMPARE(form->findChild<QComboBox*>("cboView")->count(), 2);  // Load ran on new controls
    QVERIFY(form->findChild<QComboBox*>("cboView")->isEnabled());
    // The list is empty although FolderPath is kept below: entries live in the form's controls and
    // went with them, while the work state belongs to the window object.
    QCOMPARE(form->findChild<QListWidget*>("List_Book")->count(), 0);
    QVERIFY(window->workState().VersionFixed);
    QCOMPARE(window->workState().FolderPath, dir.path());
}

void TestFrmSt::programEndsWhenNeitherWindowIsOpen_data()
{
    // Of the four combinations, a main window closed first without Start has no row, because there
    // would be no form to close.
    QTest::addColumn<bool>("pressStart");
    QTest::addColumn<bool>("startPageFirst");
    QTest::newRow("start page closed before Start was pressed") << false << true;
    QTest::newRow("start page closed first, then the main window") << true << true;
    QTest::newRow("main window closed first, then the start page") << true << false;
}

void TestFrmSt::programEndsWhenNeitherWindowIsOpen()
{
    QFETCH(bool, pressStart);
    QFETCH(bool, startPageFirst);
    Rig rig;
    // The spy must exist before the loop runs, as it counts only signals sent after it was made.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    if (pressStart)
        rig.start();
    // A failed QVERIFY inside the lambda would return from the lambda alone, so the outcome is
    // kept here and checked once the loop has ended.
    bool mainWindowWorked = true;
    // The toolkit tells of the last window only inside its event loop.
    QTimer::singleShot(0, [&] {
        if (startPageFirst) {
            rig.page.close();
            if (pressStart) {
                QTest::mouseClick(rig.mainForm()->findChild<QRadioButton*>("Opt_MnC"), Qt::LeftButton);
                // With the page closed, the main window must still take clicks: Opt_MnC has to
                // give WorkMode 2, and no last-window signal may have come yet.
                mainWindowWorked = lastClosed.count() == 0 && rig.page.mainWindow()->workState().WorkMode == 2;
                rig.mainForm()->close();
            }
        } else {
            rig.mainForm()->close();
            mainWindowWorked = lastClosed.count() == 0;
            rig.page.close();
        }
    });
    QTimer guard;  // never hang; gone with this row
    guard.setSingleShot(true);
    // Exit code 1 makes the comparison with 0 below fail, so a program that does not end shows up
    // as a failure after 10 seconds.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(10000);
    QCOMPARE(QApplication::exec(), 0);
    QCOMPARE(lastClosed.count(), 1);
    QVERIFY(mainWindowWorked);
    // Closing hides the page but rig still owns it, so it can be asked whether a main window
    // object was ever created.
    QCOMPARE(rig.page.mainWindow() != nullptr, pressStart);
}

QTEST_MAIN(TestFrmSt)
#include "test_frm_st.moc"
