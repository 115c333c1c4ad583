#pragma once
// The main window "Brinvale": the job, the generation of the workbooks, the
// folder's file lists and Execute. The object holds the work state and outlives
// its widgets: closing the window deletes the widgets, showing it again builds
// them anew and runs Load again.

#include "job_runner.h"
#include "window_services.h"
#include "work_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QProgressDialog;
class QFrame;
class QListWidget;
class QPushButton;
class QRadioButton;

class BrinvaleWindow : public QObject {
    Q_OBJECT
public:
    explicit BrinvaleWindow(const WindowServices& services);
    ~BrinvaleWindow() override;

    // Not loaded: creates the controls, runs Load, shows the window and gives it
    // its first display. Loaded: shows it, brings it to the front and activates it.
    void showWindow();
    // The window while it is loaded, else nullptr. Its controls carry their names
    // as object names.
    QWidget* form() const { return m_form; }
    const WorkState& workState() const { return m_state; }
    // A job is running on the worker: Execute and the controls that would change
    // its inputs are disabled until its report arrives.
    bool jobRunning() const { return m_runner.running(); }

protected:
    // Focus to the first control of the tab order, Opt_MnA, which selects it.
    virtual void firstDisplay();
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls();
    void forgetControls();

    void Form_Load();
    void FillVersionCombo();
    void Opt_MnA_Click();
    void Opt_MnC_Click();
    void cboView_Click();
    void Cmd_Combo_Return_Click();
    void Cmd_Combo_Cancel_Click();
    void Cmd_CancelA_Click();
    void Cmd_CancelC_Click();
    void Cmd_End_Click();
    void Cmd_Return_Click();
    void Cmd_BookFile_Click();
    void Cmd_SheetFile_Click();

    // Execute's gathering: SelectedNames, SelectedCount and the entries themselves.
    void gatherSelection(const QListWidget* list);
    void MergeBooks();
    void SplitSheets();
    // What Execute does once the job's report is in (or at once, without a job).
    void finishExecute();
    // Asks about existing results first (when they are known), then runs the job.
    void startJob(const workbook::ExistingResults& existing, JobRunner::Work work,
                  std::function<void(const workbook::Report&)> done);
    // Runs work on the worker; done gets the report on this thread when it is in.
    void runJob(JobRunner::Work work, std::function<void(const workbook::Report&)> done);
    void jobFinished(const JobRunner::Outcome& outcome);
    void showProgress(const workbook::Progress& progress);
    void setJobControlsEnabled(bool enabled);
    // Before the job starts: results it would replace, asked about now when they can
    // be found without an engine. False when the user said No.
    bool preAskOverwrite(const workbook::ExistingResults& existing);
    bool answerOverwrite(const std::vector<std::filesystem::path>& existing);
    void ListFolderFiles();
    QString ChooseFolder(QWidget* owner);

    bool newFormatFromCombo() const;
    void setComboColour(const QColor& colour);
    QListWidget* modeList() const;
    bool askOverwrite(const std::vector<std::filesystem::path>& existing);
    void showBox(const workbook::BoxMessage& box);

    WindowServices m_services;
    WorkState m_state;
    QString ChosenPath;         // the folder dialog's last result
    bool m_jobStopped = false;  // the last job ended in its unprotected stretch
    // The entries SelectedNames joins: a Linux file name may itself hold "|".
    QStringList m_selectedEntries;
    // The same entries' file names as the file system holds them (not always UTF-8).
    std::vector<std::string> m_selectedFiles;

    JobRunner m_runner;
    std::function<void(const workbook::Report&)> m_jobDone;
    // Results the user already agreed to overwrite before the job started.
    std::optional<std::vector<std::filesystem::path>> m_agreedOverwrite;
    std::vector<QWidget*> m_disabledForJob;
    QProgressDialog* m_progress = nullptr;
    workbook::Progress m_lastProgress;   // shown when the dialog appears
    bool m_closeAfterJob = false;

    QPointer<QWidget> m_form;
    QRadioButton* Opt_MnA = nullptr;
    QRadioButton* Opt_MnC = nullptr;
    QComboBox* cboView = nullptr;
    QPushButton* Cmd_Combo_Return = nullptr;
    QPushButton* Cmd_Combo_Cancel = nullptr;
    QPushButton* Cmd_Return = nullptr;
    QPushButton* Cmd_End = nullptr;
    QFrame* Pic_Book = nullptr;
    QListWidget* List_Book = nullptr;
    QPushButton* Cmd_BookFile = nullptr;
    QPushButton* Cmd_CancelA = nullptr;
    QFrame* Pic_Bun = nullptr;
    QListWidget* List_Seet = nullptr;
    QPushButton* Cmd_SheetFile = nullptr;
    QPushButton* Cmd_CancelC = nullptr;
};
