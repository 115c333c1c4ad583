/*
 * Runs the main window: listing a folder's books, marking some of them, and merging or splitting
 * them as a background job. The form and its widgets are built when shown and deleted on close,
 * while this object, its m_state and its runner live on. Execute collects the selection, settles
 * the overwrite question and hands the work to the runner. Progress and outcome come back as
 * signals, and a stored callback then shows the messages and ends the round. The version has to be
 * confirmed before Execute, and a round stopped early keeps that confirmation.
 */
#include "brinvale_window.h"

#include "folder_listing.h"
#include "twips.h"
#include "window_font.h"
#include "window_icon.h"
#include "window_messages.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QProgressDialog>
#include <QTimer>
#include <QFrame>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#include <algorithm>
#include <exception>

namespace {

// The two entries of cboView. newFormatFromCombo() compares the current text with
// kOlderGeneration, so the combo must be filled from these same constants.
const QString kOlderGeneration = QStringLiteral("Excel2007より前");
const QString kNewerGeneration = QStringLiteral("Excel2007以降");

// Colours are written 0xBBGGRR, blue in the high byte, and have to pass through bgrColor():
// 0x800000 is half-strength blue, hence navy; read as RGB it would be a dark red.
constexpr unsigned kWindowBack = 0xC0FFC0;  // light green
constexpr unsigned kNavy = 0x800000;
constexpr unsigned kPanelBack = 0xFFC0C0;   // light blue
constexpr unsigned kLoadBack = 0xC0C0FF;    // light red
constexpr unsigned kClearBack = 0xFF80FF;   // light magenta
constexpr unsigned kComboOpen = 0x80FFFF;   // light yellow

// Position and size are in twips, measured from the container's corner. The container becomes the
// Qt parent and so owns the widget; callers must not delete it.
template <typename W>
W* place(QWidget* container, const char* name, int left, int top, int width, int height)
{
    auto* widget = new W(container);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(twipsRect(left, top, width, height));
    return widget;
}

void fillColour(QWidget* widget, QPalette::ColorRole role, unsigned bgr)
{
    // Works on a copy of the current palette, so roles coloured by an earlier call keep their
    // colour; optionButton() relies on this for background and text.
    QPalette palette = widget->palette();
    palette.setColor(role, bgrColor(bgr));
    widget->setPalette(palette);
}

QRadioButton* optionButton(QWidget* container, const char* name, const QString& caption, int left, int top)
{
    auto* option = place<QRadioButton>(container, name, left, top, 2655, 375);
    option->setText(caption);
    option->setFont(windowFont(kCaptionPointSize, true));
    // A button fills with its Button role unless told otherwise.
    option->setBackgroundRole(QPalette::Window);
    option->setAutoFillBackground(true);
    fillColour(option, QPalette::Window, kWindowBack);
    fillColour(option, QPalette::WindowText, kNavy);
    return option;
}

// A coloured button's face in its own colour, flat: the toolkit's style would shade
// it into a gradient much paler than asked. Pressed and focused stay visible.
void flatFace(QPushButton* button, unsigned bgr)
{
    fillColour(button, QPalette::Button, bgr);
    const QColor face = bgrColor(bgr);
    // %1 is the resting face, %2 a darker one while pressed, %3 a slightly lighter one when
    // disabled. The order of the rules counts: a focused button being pressed matches both states,
    // and the later rule decides its border.
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: %1; border: 1px solid #808080; border-radius: 2px; }"
        "QPushButton:focus { border: 2px solid #303030; }"
        "QPushButton:pressed { background-color: %2; border: 2px inset #606060; }"
        "QPushButton:disabled { color: #9a9a9a; border-color: #b0b0b0; background-color: %3; }")
                              .arg(face.name(), face.darker(125).name(), face.lighter(108).name()));
}

// Standard buttons keep the system's colours; graphical ones draw their own.
QPushButton* commandButton(QWidget* container, const char* name, const QString& caption, int left, int top,
                           int width, unsigned graphicalBack = 0, bool graphical = false)
{
    auto* button = place<QPushButton>(container, name, left, top, width, 375);
    button->setText(caption);
    button->setFont(windowFont(kCaptionPointSize));
    // No default and no cancel button: Enter and Escape do nothing of their own.
    button->setAutoDefault(false);
    button->setDefault(false);
    if (graphical)
        flatFace(button, graphicalBack);
    return button;
}

QFrame* panel(QWidget* container, const char* name)
{
    // Both panels get this same rectangle, so stacking order and visibility alone decide which one
    // the user sees.
    auto* frame = place<QFrame>(container, name, 240, 1080, 6015, 3135);
    frame->setFrameShape(QFrame::NoFrame);
    frame->setAutoFillBackground(true);
    fillColour(frame, QPalette::Window, kPanelBack);
    // A panel is a stop of the tab order of its own.
    frame->setFocusPolicy(Qt::TabFocus);
    return frame;
}

QListWidget* fileList(QWidget* container, const char* name, QAbstractItemView::SelectionMode mode)
{
    auto* list = place<QListWidget>(container, name, 120, 120, 2175, 2760);
    list->setSelectionMode(mode);
    // Entries stay in the order they are added. gatherSelection() walks the rows from the top, so
    // this is also the order of the names in a merge request.
    list->setSortingEnabled(false);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return list;
}

// A job that stopped before writing (a source that cannot be opened) or that the user
// stopped leaves the generation confirmed: Execute ends there, and the next try
// needs no new confirmation.
bool stoppedEarly(const workbook::Report& report)
{
    return report.end == workbook::Report::End::Stopped || report.end == workbook::Report::End::Cancelled;
}

// Where a list entry keeps its file's name as the file system holds it.
constexpr int kFileBytesRole = Qt::UserRole + 1;

// The file name an entry stands for: its real bytes, or its text for an entry that
// came from elsewhere.
std::string fileNameOf(const QListWidgetItem* item)
{
    const QVariant bytes = item->data(kFileBytesRole);
    return bytes.isValid() ? bytes.toByteArray().toStdString() : item->text().toStdString();
}

// A job shorter than this shows no progress dialog.
constexpr int kProgressDelayMs = 500;

} // namespace

BrinvaleWindow::BrinvaleWindow(const WindowServices& services)
    : m_services(services)
{
    // Both handlers belong to this object and not to the form, so they and the callbacks they run
    // test m_form and the control pointers before use.
    connect(&m_runner, &JobRunner::progressed, this, [this](const workbook::Progress& p) { showProgress(p); });
    connect(&m_runner, &JobRunner::finished, this, [this](const JobRunner::Outcome& o) { jobFinished(o); });
}

BrinvaleWindow::~BrinvaleWindow()
{
    // The form has no parent to delete it. It goes here in the destructor's body, while the
    // members that forgetControls() resets through the destroyed signal still exist; after a close
    // the pointer is null and this does nothing.
    delete m_form.data();
}

// Keeps at most one form. A live one is brought to the front with its lists and mode untouched;
// otherwise a new one is built. m_state is not reset here, so the folder and format of an earlier
// form carry over.
void BrinvaleWindow::showWindow()
{
    if (m_form) {
        if (m_form->isMinimized())
            m_form->setWindowState(m_form->windowState() & ~Qt::WindowMinimized);
        m_form->show();
        m_form->raise();
        m_form->activateWindow();
        return;
    }
    createControls();
    Form_Load();
    m_form->show();
    m_form->activateWindow();
    firstDisplay();
}

// Puts a new form into merge mode: checking Opt_MnA fires its toggled signal, and Opt_MnA_Click()
// then shows Pic_Book, hides Pic_Bun and sets WorkMode to 1.
void BrinvaleWindow::firstDisplay()
{
    Opt_MnA->setFocus(Qt::OtherFocusReason);
    // An option button that takes the focus while not selected becomes selected,
    // as a click would select it.
    if (!Opt_MnA->isChecked())
        Opt_MnA->setChecked(true);
}

void BrinvaleWindow::createControls()
{
    auto* form = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                          | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    form->setObjectName(QStringLiteral("Brinvale"));
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setWindowTitle(QStringLiteral("Brinvale Ver1"));
    form->setWindowIcon(brinvaleIcon());
    form->setFont(windowFont(kDefaultPointSize));
    form->setAutoFillBackground(true);
    fillColour(form, QPalette::Window, kWindowBack);
    form->setFixedSize(twipsSize(7815, 4560));
    m_form = form;
    form->installEventFilter(this);
    connect(form, &QObject::destroyed, this, [this] { forgetControls(); });

    Opt_MnA = optionButton(form, "Opt_MnA", QStringLiteral("複数のブックをまとめる"), 480, 120);
    Opt_MnC = optionButton(form, "Opt_MnC", QStringLiteral("複数シートをファイル分割"), 480, 480);
    cboView = place<QComboBox>(form, "cboView", 5640, 240, 1815, 300);
    cboView->setEditable(false);  // a drop-down list: pick an entry, never type
    Cmd_Combo_Return = commandButton(form, "Cmd_Combo_Return", QStringLiteral("ﾊﾞｰｼﾞｮﾝ確定"), 5520, 600, 1215);
    Cmd_Combo_Cancel = commandButton(form, "Cmd_Combo_Cancel", QStringLiteral("ｷｬﾝｾﾙ"), 6840, 600, 855);
    Cmd_Return = commandButton(form, "Cmd_Return", QStringLiteral("実行"), 6480, 1320, 1095);
    Cmd_End = commandButton(form, "Cmd_End", QStringLiteral("終了"), 6480, 2040, 1095);

    // Created in this order, the split panel lies above the merge panel and
    // covers it whenever both are shown.
    Pic_Book = panel(form, "Pic_Book");
    List_Book = fileList(Pic_Book, "List_Book", QAbstractItemView::ExtendedSelection);
    Cmd_BookFile = commandButton(Pic_Book, "Cmd_BookFile", QStringLiteral("ファイル読込"), 4440, 240, 1215, kLoadBack, true);
    Cmd_CancelA = commandButton(Pic_Book, "Cmd_CancelA", QStringLiteral("キャンセル"), 4440, 720, 1215, kClearBack, true);
    Pic_Bun = panel(form, "Pic_Bun");
    List_Seet = fileList(Pic_Bun, "List_Seet", QAbstractItemView::SingleSelection);
    // A placeholder without kFileBytesRole data, for which fileNameOf() would fall back to the
    // text. Opt_MnC_Click() clears it when split mode is chosen.
    List_Seet->addItem(QStringLiteral("List_Seet"));
    Cmd_SheetFile = commandButton(Pic_Bun, "Cmd_SheetFile", QStringLiteral("ファイル読込"), 4440, 240, 1215, kLoadBack, true);
    Cmd_CancelC = commandButton(Pic_Bun, "Cmd_CancelC", QStringLiteral("キャンセル"), 4440, 720, 1215, kClearBack, true);
    Pic_Bun->raise();

    QWidget* const tabOrder[] = {Opt_MnA, Opt_MnC, Pic_Book, List_Book, Cmd_BookFile, Cmd_Return,
                                 Cmd_CancelA, Cmd_End, Pic_Bun, Cmd_CancelC, Cmd_SheetFile, List_Seet,
                                 cboView, Cmd_Combo_Return, Cmd_Combo_Cancel};
    // setTabOrder() links one pair at a time, so the chain has to be built from front to back: 15
    // widgets take 14 calls, starting at index 1.
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        QWidget::setTabOrder(tabOrder[i - 1], tabOrder[i]);

    // Unlike clicked, toggled also fires when firstDisplay() checks the option from code. A switch
    // fires it on both options, so each handler returns at once if its own option is now off.
    connect(Opt_MnA, &QRadioButton::toggled, this, [this] { Opt_MnA_Click(); });
    connect(Opt_MnC, &QRadioButton::toggled, this, [this] { Opt_MnC_Click(); });
    connect(cboView, &QComboBox::currentIndexChanged, this, [this] { cboView_Click(); });
    connect(Cmd_Combo_Return, &QPushButton::clicked, this, [this] { Cmd_Combo_Return_Click(); });
    connect(Cmd_Combo_Cancel, &QPushButton::clicked, this, [this] { Cmd_Combo_Cancel_Click(); });
    connect(Cmd_Return, &QPushButton::clicked, this, [this] { Cmd_Return_Click(); });
    connect(Cmd_End, &QPushButton::clicked, this, [this] { Cmd_End_Click(); });
    connect(Cmd_BookFile, &QPushButton::clicked, this, [this] { Cmd_BookFile_Click(); });
    connect(Cmd_CancelA, &QPushButton::clicked, this, [this] { Cmd_CancelA_Click(); });
    connect(Cmd_SheetFile, &QPushButton::clicked, this, [this] { Cmd_SheetFile_Click(); });
    connect(Cmd_CancelC, &QPushButton::clicked, this, [this] { Cmd_CancelC_Click(); });
}

// Runs from the form's destroyed signal. The widgets go with the form that owns them, so only the
// pointers are dropped here; the null checks elsewhere depend on that.
void BrinvaleWindow::forgetControls()
{
    Opt_MnA = Opt_MnC = nullptr;
    cboView = nullptr;
    Cmd_Combo_Return = Cmd_Combo_Cancel = Cmd_Return = Cmd_End = nullptr;
    Pic_Book = Pic_Bun = nullptr;
    List_Book = List_Seet = nullptr;
    Cmd_BookFile = Cmd_CancelA = Cmd_SheetFile = Cmd_CancelC = nullptr;
    // Otherwise setJobControlsEnabled(true), at the end of a job, would reach for widgets that no
    // longer exist.
    m_disabledForJob.clear();
    m_progress = nullptr;
}

bool BrinvaleWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_form && event->type() == QEvent::Close && m_runner.running()) {
        // Closing during a job asks first; stopping is a cancel, and the window
        // closes once the job has ended.
        event->ignore();
        // Once a cancel is pending, a further close is swallowed without a question and
        // m_closeAfterJob keeps its value: after a cancel from the progress dialog the window
        // therefore stays open.
        if (!m_runner.cancelRequested() && m_services.boxes.askYesNo(window_messages::stopJobQuestion())) {
            m_closeAfterJob = true;
            m_runner.cancel();
            if (m_progress) m_progress->setLabelText(QString::fromStdString(window_messages::progressCancelling()));
        }
        // Returning true keeps the event from the form's own close handling, which would accept it
        // again and undo ignore().
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void BrinvaleWindow::Form_Load()
{
    Pic_Book->hide();
    FillVersionCombo();
    setComboColour(bgrColor(kComboOpen));
}

void BrinvaleWindow::FillVersionCombo()
{
    cboView->addItem(kOlderGeneration);
    cboView->addItem(kNewerGeneration);
    cboView->setCurrentIndex(0);
}

void BrinvaleWindow::Opt_MnA_Click()
{
    if (!Opt_MnA->isChecked())
        return;
    Pic_Book->show();
    Pic_Bun->hide();
    m_state.WorkMode = 1;
    // Entering a mode empties that mode's list only; entries in List_Seet stay until
    // Opt_MnC_Click() clears them.
    List_Book->clear();
}

void BrinvaleWindow::Opt_MnC_Click()
{
    if (!Opt_MnC->isChecked())
        return;
    Pic_Book->show();
    Pic_Bun->show();
    m_state.WorkMode = 2;
    List_Seet->clear();
}

void BrinvaleWindow::cboView_Click()
{
    // Picking an entry changes nothing: it counts only when it is confirmed.
    (void)cboView->currentText();
}

void BrinvaleWindow::Cmd_Combo_Return_Click()
{
    cboView->setEnabled(false);
    setComboColour(QApplication::palette().color(QPalette::Button));
    m_state.VersionFixed = true;
    showBox(window_messages::versionFixed());
    m_state.NewFormat = newFormatFromCombo();
}

void BrinvaleWindow::Cmd_Combo_Cancel_Click()
{
    cboView->setEnabled(true);
    // Only the confirmation is withdrawn. m_state.NewFormat keeps its last value, and
    // ListFolderFiles() goes on filtering by it.
    m_state.VersionFixed = false;
    setComboColour(QApplication::palette().color(QPalette::Base));
    showBox(window_messages::versionCancelled());
}

void BrinvaleWindow::Cmd_CancelA_Click()
{
    List_Book->clear();
}

void BrinvaleWindow::Cmd_CancelC_Click()
{
    List_Seet->clear();
}

void BrinvaleWindow::Cmd_End_Click()
{
    m_services.endProgram();
}

void BrinvaleWindow::Cmd_Return_Click()
{
    if (m_runner.running())
        return;
    // gatherSelection() appends, so what the last round left has to go first. Doing it before the
    // version check means that a refused Execute leaves the selection empty too.
    m_state.SelectedNames.clear();
    m_state.SelectedCount = 0;
    m_selectedEntries.clear();
    m_selectedFiles.clear();
    if (!m_state.VersionFixed) {
        showBox(window_messages::chooseVersionFirst());
        m_state.VersionFixed = false;
        return;
    }
    const bool merge = m_state.WorkMode == 1;
    if (merge || m_state.WorkMode == 2) {
        gatherSelection(merge ? List_Book : List_Seet);
        m_jobStopped = false;
        // The job runs on the worker; Execute goes on in finishExecute() when its
        // report is in.
        if (merge)
            MergeBooks();
        else
            SplitSheets();
        return;
    }
    // Reached when no mode is set: there is no job to wait for, so the round ends at once.
    finishExecute();
}

void BrinvaleWindow::finishExecute()
{
    // A job stopped in its unprotected stretch ends Execute here.
    if (m_jobStopped || !m_form)
        return;
    // Needs the form check above, because newFormatFromCombo() reads cboView, which is null once
    // the form is gone. Clearing VersionFixed makes the next Execute require a new confirmation.
    m_state.NewFormat = newFormatFromCombo();
    m_state.VersionFixed = false;
}

// Records the selection in several forms at once. With a.xls and b.xls selected, SelectedCount is
// 2, SelectedNames is "a.xls|b.xls", and m_selectedFiles holds the two names as bytes, which are
// what a merge request carries.
void BrinvaleWindow::gatherSelection(const QListWidget* list)
{
    const int count = list->count();  // read once, as the walk's bound
    for (int i = 0; i < count; ++i) {
        if (!list->item(i)->isSelected())
            continue;
        ++m_state.SelectedCount;
        const QString text = list->item(i)->text();
        m_selectedEntries.append(text);
        m_selectedFiles.push_back(fileNameOf(list->item(i)));
        if (m_state.SelectedNames.isEmpty())
            m_state.SelectedNames = text;
        else
            m_state.SelectedNames += QLatin1Char('|') + text;
    }
}

void BrinvaleWindow::MergeBooks()
{
    workbook::MergeRequest request;
    request.folder = std::filesystem::path(m_state.FolderPath.toStdString());
    request.names = m_selectedFiles;
    request.newFormat = m_state.NewFormat;
    // A copy for the messages, so that they speak of the format the job was started with even if
    // m_state.NewFormat changes meanwhile.
    const bool newFormat = m_state.NewFormat;
    const auto done = [this, newFormat](const workbook::Report& report) {
        for (const workbook::BoxMessage& box : workbook::mergeMessages(report, newFormat))
            showBox(box);
        // Has to be set before finishExecute(), which reads it. After a cancelled merge it is
        // true, so finishExecute() returns at once and VersionFixed stays true.
        m_jobStopped = stoppedEarly(report);
        if (report.end == workbook::Report::End::Done) {
            if (cboView)
                cboView->setEnabled(true);
            m_state.VersionFixed = false;
        }
        finishExecute();
    };
    workbook::Jobs& jobs = m_services.jobs;
    // Without names there is nothing to look up. The default value raises no question, so the job
    // still starts and its report decides which message appears.
    const auto existing = request.names.empty() ? workbook::ExistingResults{} : jobs.wouldReplace(request);
    // The work runs on the worker, so it carries its own copy of the request and touches neither
    // m_state nor a widget.
    startJob(existing, [&jobs, request](const workbook::OverwriteQuestion& ask, workbook::JobControl& control) {
        return jobs.merge(request, ask, control);
    }, done);
}

void BrinvaleWindow::SplitSheets()
{
    workbook::SplitRequest request;
    request.folder = std::filesystem::path(m_state.FolderPath.toStdString());
    // The single entry's real name; SelectedNames is its text.
    request.name = m_selectedFiles.size() == 1 ? m_selectedFiles.front() : m_state.SelectedNames.toStdString();
    request.newFormat = m_state.NewFormat;
    // For the messages, which show the entry's text; the request above carries the file's real
    // bytes when there is exactly one selected entry.
    const std::string name = m_state.SelectedNames.toStdString();
    const auto done = [this, name](const workbook::Report& report) {
        for (const workbook::BoxMessage& box : workbook::splitMessages(report, name))
            showBox(box);
        m_jobStopped = stoppedEarly(report);
        finishExecute();
    };
    workbook::Jobs& jobs = m_services.jobs;
    const auto existing = request.name.empty() ? workbook::ExistingResults{} : jobs.wouldReplace(request);
    startJob(existing, [&jobs, request](const workbook::OverwriteQuestion& ask, workbook::JobControl& control) {
        return jobs.split(request, ask, control);
    }, done);
}

// Settles the overwrite question first. On a no, done runs right here, before startJob() returns,
// with a report that says Declined; on a yes it is stored and waits for jobFinished().
void BrinvaleWindow::startJob(const workbook::ExistingResults& existing, JobRunner::Work work,
                              std::function<void(const workbook::Report&)> done)
{
    // No to the question before the start: nothing runs, and the job's own answer is given.
    if (!preAskOverwrite(existing)) {
        workbook::Report declined;
        declined.end = workbook::Report::End::Declined;
        done(declined);
        return;
    }
    runJob(std::move(work), std::move(done));
}

void BrinvaleWindow::runJob(JobRunner::Work work, std::function<void(const workbook::Report&)> done)
{
    // The callback, the cleared progress and the disabled controls are all in place before
    // start(), so they are ready however soon the job reports.
    m_jobDone = std::move(done);
    m_lastProgress = {};
    setJobControlsEnabled(false);
    if (m_form)
        m_form->setCursor(Qt::WaitCursor);
    m_runner.start(std::move(work), [this](const auto& existing) { return answerOverwrite(existing); });
    // Short jobs show nothing; a longer one shows where it is and can be cancelled.
    QTimer::singleShot(kProgressDelayMs, this, [this] {
        // The timer is not stopped when a job ends, so the state is tested again here. m_progress
        // can already be set if a timer left by the job before opened the dialog; a second one
        // must not replace it.
        if (!m_runner.running() || !m_form || m_progress)
            return;
        m_progress = new QProgressDialog(m_form);
        m_progress->setObjectName(QStringLiteral("progress"));
        m_progress->setWindowTitle(QStringLiteral("Brinvale"));
        m_progress->setCancelButtonText(QStringLiteral("キャンセル"));
        // With these two left on, reaching the maximum would reset and hide the dialog while the
        // job is still running.
        m_progress->setAutoClose(false);
        m_progress->setAutoReset(false);
        m_progress->setMinimumDuration(0);
        // An empty range shows a busy indicator until showProgress() learns a total above 0.
        m_progress->setRange(0, 0);
        connect(m_progress, &QProgressDialog::canceled, this, [this] {
            m_runner.cancel();
            if (m_progress) {
                m_progress->setLabelText(QString::fromStdString(window_messages::progressCancelling()));
                // QProgressDialog hides itself when cancelled. It is shown again so that the user
                // sees the job winding down until jobFinished() removes it.
                m_progress->show();
            }
        });
        m_progress->show();
        // Steps reported before the dialog existed were kept in m_lastProgress; without this the
        // label would stay blank until the next one.
        showProgress(m_lastProgress);
    });
}

void BrinvaleWindow::showProgress(const workbook::Progress& progress)
{
    m_lastProgress = progress;
    // After a cancel, late reports must not overwrite the cancelling text. The latest progress is
    // stored either way.
    if (!m_progress || m_runner.cancelRequested())
        return;
    m_progress->setLabelText(QString::fromStdString(window_messages::progressText(progress)));
    if (progress.total > 0) {
        m_progress->setRange(0, progress.total);
        m_progress->setValue(std::min(progress.done, progress.total));
    }
}

void BrinvaleWindow::jobFinished(const JobRunner::Outcome& outcome)
{
    if (m_progress) {
        m_progress->hide();
        m_progress->deleteLater();
        m_progress = nullptr;
    }
    if (m_form)
        m_form->unsetCursor();
    setJobControlsEnabled(true);
    m_agreedOverwrite.reset();
    // Moved out and cleared before it runs, so that a callback stored by another runJob() in the
    // meantime is left alone.
    const auto done = std::move(m_jobDone);
    m_jobDone = nullptr;
    // Here there is no report to go by. The callback is dropped, so finishExecute() does not run
    // and the version stays confirmed for the next try.
    if (outcome.escaped) {
        showBox(window_messages::jobFailed(*outcome.escaped));
        m_jobStopped = true;
    } else if (done) {
        done(outcome.report);
    }
    // Comes last so that the job's messages are shown before the window goes. eventFilter() lets
    // this close through only if m_runner no longer counts as running.
    if (m_closeAfterJob) {
        m_closeAfterJob = false;
        if (m_form)
            m_form->close();
    }
}

// Remembers what it switched off and later restores just that. After a confirmation cboView is
// already disabled, so it is not recorded, and the end of the job does not unlock it by accident.
void BrinvaleWindow::setJobControlsEnabled(bool enabled)
{
    if (!enabled) {
        m_disabledForJob.clear();
        for (QWidget* widget : std::initializer_list<QWidget*>{Cmd_Return, Cmd_End, Cmd_BookFile, Cmd_SheetFile, Cmd_CancelA,
                                                               Cmd_CancelC, Opt_MnA, Opt_MnC, List_Book, List_Seet, cboView,
                                                               Cmd_Combo_Return, Cmd_Combo_Cancel}) {
            if (widget && widget->isEnabled()) {
                widget->setEnabled(false);
                m_disabledForJob.push_back(widget);
            }
        }
        return;
    }
    for (QWidget* widget : m_disabledForJob)
        widget->setEnabled(true);
    m_disabledForJob.clear();
}

bool BrinvaleWindow::preAskOverwrite(const workbook::ExistingResults& existing)
{
    m_agreedOverwrite.reset();
    // If the results cannot be told beforehand, nothing is agreed here and the question is left to
    // answerOverwrite() during the job.
    if (!existing.known || existing.paths.empty())
        return true;
    if (!askOverwrite(existing.paths))
        return false;
    m_agreedOverwrite = existing.paths;
    return true;
}

bool BrinvaleWindow::answerOverwrite(const std::vector<std::filesystem::path>& existing)
{
    // Agreed before the job started: a file that appeared since is asked about anew.
    if (m_agreedOverwrite) {
        // Every file must be in the agreed list. After a yes to A and B, a question about A alone
        // is answered without a box, while one about A and C asks again and names both.
        bool covered = true;
        for (const std::filesystem::path& path : existing)
            covered = covered && std::find(m_agreedOverwrite->begin(), m_agreedOverwrite->end(), path) != m_agreedOverwrite->end();
        if (covered)
            return true;
    }
    return askOverwrite(existing);
}

bool BrinvaleWindow::askOverwrite(const std::vector<std::filesystem::path>& existing)
{
    std::vector<std::string> names;
    for (const std::filesystem::path& path : existing)
        names.push_back(path.filename().string());
    return m_services.boxes.askYesNo(workbook::overwriteQuestion(names));
}

void BrinvaleWindow::Cmd_BookFile_Click()
{
    m_state.SelectedCount = 0;
    // Both load buttons share this method; the list it fills follows WorkMode, not the button that
    // was pressed.
    ListFolderFiles();
}

void BrinvaleWindow::Cmd_SheetFile_Click()
{
    m_state.SelectedCount = 0;
    ListFolderFiles();
}

QString BrinvaleWindow::ChooseFolder(QWidget* owner)
{
    const QString chosen = m_services.chooser.chooseFolder(owner);
    if (chosen.isEmpty() && List_Book) {
        // A cancel empties the merge list whatever the job.
        List_Book->clear();
    }
    return chosen;
}

void BrinvaleWindow::ListFolderFiles()
{
    ChosenPath = ChooseFolder(m_form);
    if (ChosenPath.isEmpty()) {
        showBox(window_messages::folderCancelled());
        return;
    }
    QListWidget* const list = modeList();
    if (list)
        list->clear();
    const FolderListing listing = readFolderFiles(ChosenPath);
    // Set as soon as the folder is found, even if reading its files then fails. Merge and split
    // requests take their folder from here.
    if (listing.found)
        m_state.FolderPath = absoluteFolderPath(ChosenPath);
    if (!listing.ok()) {
        // What was done before the error stays done.
        showBox(window_messages::folderUnreadable(ChosenPath.toStdString(), listing.reason));
        return;
    }
    if (!list)
        return;
    // The text may stand anywhere in the name and its case counts: ".xls" lets a.xls and a.xlsx
    // through, ".xlsx" takes a.xlsx but not a.xls, and A.XLS passes neither.
    const QString filter = m_state.NewFormat ? QStringLiteral(".xlsx") : QStringLiteral(".xls");
    for (int i = 0; i < listing.names.size(); ++i) {
        const QString& name = listing.names.at(i);
        if (!name.contains(filter, Qt::CaseSensitive))
            continue;
        // Constructing the item with the list as parent appends it and gives the list ownership,
        // so no addItem() follows. names and bytes run in parallel: index i means the same file in
        // both.
        auto* item = new QListWidgetItem(name, list);
        // The entry opens the file by its real bytes, whatever its text shows.
        item->setData(kFileBytesRole, QByteArray::fromStdString(listing.bytes.at(static_cast<std::size_t>(i))));
        // Inside the loop, so item(0) is touched only when at least one entry exists. Repeating it
        // for later entries selects the same first row again.
        list->item(0)->setSelected(true);
    }
    // The list's own horizontal scrolling follows its widest entry, in pixels.
}

bool BrinvaleWindow::newFormatFromCombo() const
{
    // Any text other than the older entry counts as the new format, so a further combo entry would
    // need its own case here.
    return cboView->currentText() != kOlderGeneration;
}

void BrinvaleWindow::setComboColour(const QColor& colour)
{
    // Three roles get the same colour, so that it shows whichever of them the style paints the
    // combo with.
    QPalette palette = cboView->palette();
    for (QPalette::ColorRole role : {QPalette::Button, QPalette::Base, QPalette::Window})
        palette.setColor(role, colour);
    cboView->setPalette(palette);
}

// WorkMode 1 is merge and 2 is split. Any other value gives null, which callers have to handle as
// ListFolderFiles() does.
QListWidget* BrinvaleWindow::modeList() const
{
    if (m_state.WorkMode == 1)
        return List_Book;
    if (m_state.WorkMode == 2)
        return List_Seet;
    return nullptr;
}

void BrinvaleWindow::showBox(const workbook::BoxMessage& box)
{
    m_services.boxes.show(box);
}
