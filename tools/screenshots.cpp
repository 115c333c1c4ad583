// Renders each window in each state worth seeing to PNG files, offscreen:
//   brinvale-screenshots OUTPUT_FOLDER
// Not shipped. The folder dialog answers with a made-up folder of workbook names.

#include "mainwindow/brinvale_window.h"
#include "mainwindow/qt_message_boxes.h"
#include "mainwindow/window_messages.h"
#include "start/frm_st.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Shows nothing and answers no to every question, so no modal box can stop the unattended run
// waiting for a click.
struct QuietBoxes : MessageBoxes {
    void show(const workbook::BoxMessage&) override {}
    bool askYesNo(const workbook::BoxMessage&) override { return false; }
};

// Returns whatever folder holds at the moment of the call, so main must fill it before clicking a
// button that asks for one.
struct ReadyFolder : FolderChooser {
    QString folder;
    QString chooseFolder(QWidget*) override { return folder; }
};

// Jobs that write nothing; while hold is set, one waits at its first sheet, so the
// window can be shown at work.
struct NoJobs : workbook::Jobs {
    // Atomic because main clears it while a job polls it on another thread; a job on the GUI
    // thread would keep the click that started it from returning.
    std::atomic<bool> hold{false};
    workbook::Report merge(const workbook::MergeRequest&, const workbook::OverwriteQuestion&, workbook::JobControl& c) override { return wait(c); }
    workbook::Report split(const workbook::SplitRequest&, const workbook::OverwriteQuestion&, workbook::JobControl& c) override { return wait(c); }
    workbook::ExistingResults wouldReplace(const workbook::MergeRequest&) override { return {}; }
    workbook::ExistingResults wouldReplace(const workbook::SplitRequest&) override { return {}; }
    workbook::Report wait(workbook::JobControl& control)
    {
        // One fixed progress report, sent before the wait, gives the dialog something to show
        // however long the job is held.
        control.report({"売上_2024年4月.xls", "東京支店", "", 3, 12});
        // Leaves on release or on cancel, noticing either within about 5 ms; with hold unset it
        // returns at once.
        while (hold && !control.cancelRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return declined();
    }
    static workbook::Report declined()
    {
        workbook::Report report;
        report.end = workbook::Report::End::Declined;
        return report;
    }
};

// Draws the widget into a pixmap and writes it, the format following from the file name's suffix.
// A failure is reported and returned, so the caller can go on to the next picture.
bool save(QWidget* widget, const QString& folder, const char* name)
{
    const QString path = folder + QLatin1Char('/') + QLatin1String(name);
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Searches all descendants by object name and type; the result is null when none matches both.
template <typename T>
T* child(QWidget* form, const char* name)
{
    return form->findChild<T*>(QString::fromLatin1(name));
}

void click(QWidget* form, const char* name)
{
    QTest::mouseClick(child<QWidget>(form, name), Qt::LeftButton);
}

} // namespace

int main(int argc, char* argv[])
{
    // Has to precede QApplication, which picks its platform plugin when constructed. A platform
    // already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: brinvale-screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    // Deleted with its files when main returns.
    QTemporaryDir dir;
    for (const char* name : {"売上_2024年4月.xls", "売上_2024年5月.xls", "売上_2024年6月.xlsx", "在庫一覧.xls",
                             "顧客名簿（本社）.xls", "Book1.xls", "見積書テンプレート.xlsx", "memo.txt"}) {
        QFile file(dir.path() + QLatin1Char('/') + QString::fromUtf8(name));
        if (file.open(QIODevice::WriteOnly))
            file.write("x");
    }

    // These three are declared before start, which refers to them, so they are destroyed after it.
    NoJobs jobs;
    QuietBoxes boxes;
    ReadyFolder chooser;
    chooser.folder = dir.path();
    Frm_St start({jobs, boxes, chooser, [] {}});
    start.show();
    bool ok = save(&start, out, "start-page.png");

    click(&start, "Cmd_St");
    QWidget* form = start.mainWindow()->form();
    ok &= save(form, out, "main-window-open.png");

    // Merge mode: a listed folder, the first and a later book selected.
    click(form, "Cmd_BookFile");
    auto* books = child<QListWidget>(form, "List_Book");
    // Item rectangles are in viewport coordinates, so the click goes to the viewport, not the
    // list. Control adds row 3, the fourth entry, to the selection instead of replacing it.
    QTest::mouseClick(books->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      books->visualItemRect(books->item(3)).center());
    ok &= save(form, out, "main-window.png");

    // Split mode, generation confirmed as the newer one.
    click(form, "Opt_MnC");
    child<QComboBox>(form, "cboView")->setCurrentIndex(1);
    click(form, "Cmd_Combo_Return");
    click(form, "Cmd_SheetFile");
    ok &= save(form, out, "main-window-split-confirmed.png");

    // A job at work: the window locked, the progress dialog over it.
    jobs.hold = true;
    // hold is already set here; otherwise the job could end before its dialog was captured.
    auto* sheets = child<QListWidget>(form, "List_Seet");
    QTest::mouseClick(sheets->viewport(), Qt::LeftButton, Qt::NoModifier, sheets->visualItemRect(sheets->item(0)).center());
    click(form, "Cmd_Return");
    QElapsedTimer clock;
    clock.start();
    QProgressDialog* progress = nullptr;
    // The click returns while the job runs, so events are pumped until the dialog exists, for 5
    // seconds at most.
    while (!progress && clock.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        progress = child<QProgressDialog>(form, "progress");
    }
    QTest::qWait(100);
    // Without a dialog the && skips save, leaving a null pointer untouched and making the run
    // fail.
    ok &= progress && save(progress, out, "job-progress.png");
    ok &= save(form, out, "main-window-at-work.png");
    jobs.hold = false;
    // The clock still counts from the Execute click, so a dialog that took 2 seconds to appear
    // leaves about 8 for the job to end.
    while (start.mainWindow()->jobRunning() && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    // The refusal of Execute, as its box shows it.
    const workbook::BoxMessage refusal = window_messages::chooseVersionFirst();
    // Built directly because QuietBoxes would swallow it, and opened with show(), which returns at
    // once where exec() would block.
    QMessageBox box(QMessageBox::Warning, boxTitle(refusal), boxText(refusal), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.show();
    ok &= save(&box, out, "execute-refused.png");
    // One failed picture makes the exit code 1, though the later ones are still attempted.
    return ok ? 0 : 1;
}
