// The main window while a job runs on its worker: alive, locked against changes,
// showing progress after a moment, and stoppable from the dialog or the close box.

#include "window_rig.h"

#include "mainwindow/window_messages.h"

#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

using End = workbook::Report::End;

namespace {

// Presses Execute without waiting for the job, as a person's click does.
void startExecute(WindowRig<>& rig)
{
    QTest::mouseClick(rig.get("Cmd_Return"), Qt::LeftButton);
}

// Lets the event loop run for ms, so timers fire and queued reports arrive.
void spin(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QProgressDialog* progressOf(WindowRig<>& rig) { return rig.get<QProgressDialog>("progress"); }

} // namespace

class TestWindowWorker : public QObject {
    Q_OBJECT

private slots:
    void windowStaysAliveAndLockedDuringAJob();
    void shortJobShowsNoProgress();
    void progressDialogCancelsTheJob();
    void closingDuringAJobAsksToStop_data();
    void closingDuringAJobAsksToStop();
    void overwriteIsAskedBeforeTheJobStarts();
};

void TestWindowWorker::windowStaysAliveAndLockedDuringAJob()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls", "B.xls"});
    WindowRig rig;
    rig.load(dir.path());
    rig.confirm();
    rig.jobs.report.written = {std::filesystem::path(dir.path().toStdString()) / "新ExcelFile.xls"};
    rig.jobs.hold = true;
    rig.boxes.shown.clear();
    startExecute(rig);

    QVERIFY(rig.window.jobRunning());
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    spin(100);
    QVERIFY2(ticks > 3, "the event loop must run while the job works");
    for (const char* name : {"Cmd_Return", "Cmd_End", "Cmd_BookFile", "Cmd_CancelA", "Opt_MnA", "Opt_MnC", "List_Book"})
        QVERIFY2(!rig.get(name)->isEnabled(), name);
    QVERIFY(rig.boxes.shown.empty());

    rig.jobs.hold = false;
    rig.waitForJob();
    QVERIFY(!rig.window.jobRunning());
    for (const char* name : {"Cmd_Return", "Cmd_End", "Cmd_BookFile", "Cmd_CancelA", "Opt_MnA", "Opt_MnC", "List_Book"})
        QVERIFY2(rig.get(name)->isEnabled(), name);
    QCOMPARE(rig.boxes.texts(), std::vector<std::string>{"新ExcelFile.xlsでコピーしました"});
    // What Execute does after a completed merge, once its report is in.
    QVERIFY(rig.combo()->isEnabled());
    QVERIFY(!rig.state().VersionFixed);
}

void TestWindowWorker::shortJobShowsNoProgress()
{
    WindowRig rig;
    rig.confirm();
    rig.execute();
    spin(700);
    QVERIFY(progressOf(rig) == nullptr);
}

void TestWindowWorker::progressDialogCancelsTheJob()
{
    WindowRig rig;
    rig.confirm();
    rig.jobs.hold = true;
    rig.boxes.shown.clear();
    startExecute(rig);
    spin(800);
    QProgressDialog* progress = progressOf(rig);
    QVERIFY(progress);
    QVERIFY(progress->isVisible());
    QVERIFY(progress->labelText().contains(QStringLiteral("Sheet1")));
    auto* cancel = progress->findChild<QPushButton*>();
    QVERIFY(cancel);
    QCOMPARE(cancel->text(), QStringLiteral("キャンセル"));
    QTest::mouseClick(cancel, Qt::LeftButton);
    rig.waitForJob();

    QCOMPARE(rig.boxes.texts(), std::vector<std::string>{"処理を中止しました。ファイルは何も書き込んでいません"});
    QVERIFY(progressOf(rig) == nullptr || !progressOf(rig)->isVisible());
    // A stopped job leaves the generation confirmed, as a job that could not start does.
    QVERIFY(rig.state().VersionFixed);
    QVERIFY(rig.get("Cmd_Return")->isEnabled());
}

void TestWindowWorker::closingDuringAJobAsksToStop_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("yes stops the job and then closes") << true;
    QTest::newRow("no lets the job go on") << false;
}

void TestWindowWorker::closingDuringAJobAsksToStop()
{
    QFETCH(bool, stop);
    WindowRig rig;
    rig.confirm();
    rig.jobs.report.written = {"新ExcelFile.xls"};
    rig.jobs.hold = true;
    rig.boxes.shown.clear();
    rig.boxes.answers = {stop};
    startExecute(rig);
    rig.window.form()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QCOMPARE(rig.boxes.shown.size(), std::size_t(1));
    QVERIFY(rig.boxes.shown.at(0).question);
    QCOMPARE(rig.boxes.shown.at(0).box.text, window_messages::stopJobQuestion().text);
    QVERIFY(rig.window.form());  // not closed while the job runs
    if (!stop)
        rig.jobs.hold = false;
    rig.waitForJob();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(rig.window.form() == nullptr, stop);
    QCOMPARE(rig.boxes.shown.back().box.text,
             stop ? std::string("処理を中止しました。ファイルは何も書き込んでいません") : std::string("新ExcelFile.xlsでコピーしました"));
}

void TestWindowWorker::overwriteIsAskedBeforeTheJobStarts()
{
    QTemporaryDir dir;
    makeFiles(dir.path(), {"A.xls"});
    WindowRig rig;
    rig.load(dir.path());
    rig.confirm();
    rig.jobs.existing = {std::filesystem::path(dir.path().toStdString()) / "新ExcelFile.xls"};
    rig.jobs.existingKnown = true;
    rig.boxes.answers = {false};
    rig.boxes.shown.clear();
    rig.execute();
    // No: nothing started, and the job's own question is never asked.
    QVERIFY(rig.jobs.merges.empty());
    QCOMPARE(rig.boxes.shown.size(), std::size_t(2));
    QVERIFY(rig.boxes.shown.at(0).question);
    QCOMPARE(rig.boxes.shown.at(1).box.text, std::string("既にあるファイルを上書きしないため、何も書き込みませんでした"));

    rig.confirm();
    rig.load(dir.path());
    rig.boxes.answers = {true};
    rig.boxes.shown.clear();
    rig.execute();
    // Yes before the start answers the job's question too: asked once.
    QCOMPARE(rig.jobs.merges.size(), std::size_t(1));
    QCOMPARE(rig.jobs.overwriteAnswers, std::vector<bool>{true});
    QCOMPARE(std::count_if(rig.boxes.shown.begin(), rig.boxes.shown.end(), [](const auto& s) { return s.question; }), 1);
}

QTEST_MAIN(TestWindowWorker)
#include "test_window_worker.moc"
