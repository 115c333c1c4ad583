#pragma once
// The main window "Brinvale": the job, the generation of the workbooks, the
// folder's file lists and Execute. The object holds the work state and outlives
// its widgets: closing the window deletes the widgets, showing it again builds
// them anew and runs Load again.

#include "window_services.h"
#include "work_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <vector>

class QComboBox;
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

protected:
    // Focus to the first control of the tab order, Opt_MnA, which selects it.
    virtual void firstDisplay();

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
