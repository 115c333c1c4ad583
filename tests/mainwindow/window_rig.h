#pragma once
// A main window with fakes behind every seam, and the ways a test reaches its
// controls and makes real folders for it.

#include "mainwindow/brinvale_window.h"
#include "support/fake_folder_chooser.h"
#include "support/fake_jobs.h"
#include "support/fake_message_boxes.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTest>

// Keeps WorkMode 0: the window as it is before its first display.
class WindowWithoutFirstDisplay : public BrinvaleWindow {
public:
    using BrinvaleWindow::BrinvaleWindow;

protected:
    void firstDisplay() override {}
};

template <typename Window = BrinvaleWindow>
struct WindowRig {
    FakeJobs jobs;
    FakeMessageBoxes boxes;
    FakeFolderChooser chooser;
    int exits = 0;
    Window window{WindowServices{jobs, boxes, chooser, [this] { ++exits; }}};

    WindowRig() { window.showWindow(); }

    template <typename T = QWidget>
    T* get(const char* name) const
    {
        QWidget* form = window.form();
        return form ? form->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    QListWidget* list(const char* name) const { return get<QListWidget>(name); }
    QComboBox* combo() const { return get<QComboBox>("cboView"); }
    const WorkState& state() const { return window.workState(); }

    // A click on Execute waits for the job's report, as a person waits for its message.
    void click(const char* name)
    {
        QTest::mouseClick(get(name), Qt::LeftButton);
        if (QByteArray(name) == "Cmd_Return")
            waitForJob();
    }
    void waitForJob(int timeoutMs = 240000)
    {
        QElapsedTimer clock;
        clock.start();
        while (window.jobRunning() && clock.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents();
    }
    void chooseOption(const char* name) { click(name); }
    void confirm() { click("Cmd_Combo_Return"); }
    void cancel() { click("Cmd_Combo_Cancel"); }
    void execute() { click("Cmd_Return"); }
    void pickGeneration(int index) { combo()->setCurrentIndex(index); }
    // Presses the load button of the job shown, with `folder` chosen in the dialog.
    void load(const QString& folder)
    {
        chooser.next = folder;
        click(state().WorkMode == 2 ? "Cmd_SheetFile" : "Cmd_BookFile");
    }
    void closeWindow()
    {
        window.form()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

inline QStringList entries(const QListWidget* list)
{
    QStringList all;
    for (int i = 0; i < list->count(); ++i)
        all << list->item(i)->text();
    return all;
}

inline QStringList selectedEntries(const QListWidget* list)
{
    QStringList all;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->isSelected())
            all << list->item(i)->text();
    return all;
}

// Files of a few bytes each under `dir`; names ending in "/" are subfolders.
inline void makeFiles(const QString& dir, const QStringList& names)
{
    for (const QString& name : names) {
        if (name.endsWith(QLatin1Char('/'))) {
            QDir(dir).mkpath(name);
            continue;
        }
        QFile file(dir + QLatin1Char('/') + name);
        if (file.open(QIODevice::WriteOnly))
            file.write("x");
    }
}
