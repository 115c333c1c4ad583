#include "brinvale_window.h"

#include "folder_listing.h"
#include "twips.h"
#include "window_font.h"
#include "window_icon.h"
#include "window_messages.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

#include <exception>

namespace {

const QString kOlderGeneration = QStringLiteral("Excel2007より前");
const QString kNewerGeneration = QStringLiteral("Excel2007以降");

constexpr unsigned kWindowBack = 0xC0FFC0;  // light green
constexpr unsigned kNavy = 0x800000;
constexpr unsigned kPanelBack = 0xFFC0C0;   // light blue
constexpr unsigned kLoadBack = 0xC0C0FF;    // light red
constexpr unsigned kClearBack = 0xFF80FF;   // light magenta
constexpr unsigned kComboOpen = 0x80FFFF;   // light yellow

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
        fillColour(button, QPalette::Button, graphicalBack);
    return button;
}

QFrame* panel(QWidget* container, const char* name)
{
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
    list->setSortingEnabled(false);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return list;
}

class BusyCursor {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace

BrinvaleWindow::BrinvaleWindow(const WindowServices& services)
    : m_services(services)
{
}

BrinvaleWindow::~BrinvaleWindow()
{
    delete m_form.data();
}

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
    List_Seet->addItem(QStringLiteral("List_Seet"));
    Cmd_SheetFile = commandButton(Pic_Bun, "Cmd_SheetFile", QStringLiteral("ファイル読込"), 4440, 240, 1215, kLoadBack, true);
    Cmd_CancelC = commandButton(Pic_Bun, "Cmd_CancelC", QStringLiteral("キャンセル"), 4440, 720, 1215, kClearBack, true);
    Pic_Bun->raise();

    QWidget* const tabOrder[] = {Opt_MnA, Opt_MnC, Pic_Book, List_Book, Cmd_BookFile, Cmd_Return,
                                 Cmd_CancelA, Cmd_End, Pic_Bun, Cmd_CancelC, Cmd_SheetFile, List_Seet,
                                 cboView, Cmd_Combo_Return, Cmd_Combo_Cancel};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        QWidget::setTabOrder(tabOrder[i - 1], tabOrder[i]);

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

void BrinvaleWindow::forgetControls()
{
    Opt_MnA = Opt_MnC = nullptr;
    cboView = nullptr;
    Cmd_Combo_Return = Cmd_Combo_Cancel = Cmd_Return = Cmd_End = nullptr;
    Pic_Book = Pic_Bun = nullptr;
    List_Book = List_Seet = nullptr;
    Cmd_BookFile = Cmd_CancelA = Cmd_SheetFile = Cmd_CancelC = nullptr;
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
    m_state.SelectedNames.clear();
    m_state.SelectedCount = 0;
    m_selectedEntries.clear();
    if (!m_state.VersionFixed) {
        showBox(window_messages::chooseVersionFirst());
        m_state.VersionFixed = false;
        return;
    }
    const bool merge = m_state.WorkMode == 1;
    if (merge || m_state.WorkMode == 2) {
        gatherSelection(merge ? List_Book : List_Seet);
        m_jobStopped = false;
        if (merge)
            MergeBooks();
        else
            SplitSheets();
        // A job stopped in its unprotected stretch ends Execute here.
        if (m_jobStopped || !m_form)
            return;
    }
    m_state.NewFormat = newFormatFromCombo();
    m_state.VersionFixed = false;
}

void BrinvaleWindow::gatherSelection(const QListWidget* list)
{
    const int count = list->count();  // read once, as the walk's bound
    for (int i = 0; i < count; ++i) {
        if (!list->item(i)->isSelected())
            continue;
        ++m_state.SelectedCount;
        const QString text = list->item(i)->text();
        m_selectedEntries.append(text);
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
    for (const QString& name : m_selectedEntries)
        request.names.push_back(name.toStdString());
    request.newFormat = m_state.NewFormat;
    workbook::Report report;
    try {
        BusyCursor busy;
        report = m_services.jobs.merge(request, [this](const auto& existing) { return askOverwrite(existing); });
    } catch (const std::exception& error) {
        showBox(window_messages::jobFailed(error.what()));
        m_jobStopped = true;
        return;
    }
    for (const workbook::BoxMessage& box : workbook::mergeMessages(report, m_state.NewFormat))
        showBox(box);
    m_jobStopped = report.end == workbook::Report::End::Stopped;
    if (report.end == workbook::Report::End::Done) {
        if (cboView)
            cboView->setEnabled(true);
        m_state.VersionFixed = false;
    }
}

void BrinvaleWindow::SplitSheets()
{
    workbook::SplitRequest request;
    request.folder = std::filesystem::path(m_state.FolderPath.toStdString());
    request.name = m_state.SelectedNames.toStdString();
    request.newFormat = m_state.NewFormat;
    workbook::Report report;
    try {
        BusyCursor busy;
        report = m_services.jobs.split(request, [this](const auto& existing) { return askOverwrite(existing); });
    } catch (const std::exception& error) {
        showBox(window_messages::jobFailed(error.what()));
        m_jobStopped = true;
        return;
    }
    for (const workbook::BoxMessage& box : workbook::splitMessages(report, request.name))
        showBox(box);
    m_jobStopped = report.end == workbook::Report::End::Stopped;
}

bool BrinvaleWindow::askOverwrite(const std::vector<std::filesystem::path>& existing)
{
    std::vector<std::string> names;
    for (const std::filesystem::path& path : existing)
        names.push_back(path.filename().string());
    // The question is no wait: the ordinary cursor while it is open.
    QApplication::restoreOverrideCursor();
    const bool yes = m_services.boxes.askYesNo(workbook::overwriteQuestion(names));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    return yes;
}

void BrinvaleWindow::Cmd_BookFile_Click()
{
    m_state.SelectedCount = 0;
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
    if (listing.found)
        m_state.FolderPath = absoluteFolderPath(ChosenPath);
    if (!listing.ok()) {
        // What was done before the error stays done.
        showBox(window_messages::folderUnreadable(ChosenPath.toStdString(), listing.reason));
        return;
    }
    if (!list)
        return;
    const QString filter = m_state.NewFormat ? QStringLiteral(".xlsx") : QStringLiteral(".xls");
    for (const QString& name : listing.names) {
        if (!name.contains(filter, Qt::CaseSensitive))
            continue;
        list->addItem(name);
        list->item(0)->setSelected(true);
    }
    // The list's own horizontal scrolling follows its widest entry, in pixels.
}

bool BrinvaleWindow::newFormatFromCombo() const
{
    return cboView->currentText() != kOlderGeneration;
}

void BrinvaleWindow::setComboColour(const QColor& colour)
{
    QPalette palette = cboView->palette();
    for (QPalette::ColorRole role : {QPalette::Button, QPalette::Base, QPalette::Window})
        palette.setColor(role, colour);
    cboView->setPalette(palette);
}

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
