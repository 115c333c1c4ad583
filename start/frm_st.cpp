/*
 * Builds a fixed-size green page from twips measurements and opens the main window on demand. The
 * constructor creates the label and button as children of the page, so Qt deletes them with it,
 * then has Form_Load fill in the label. A click runs Cmd_St_Click, which passes the stored
 * services to the main window.
 */
#include "frm_st.h"

#include "mainwindow/brinvale_window.h"
#include "mainwindow/twips.h"
#include "mainwindow/window_font.h"
#include "mainwindow/window_icon.h"

#include <QLabel>
#include <QPushButton>

namespace {

// Each of these reads the same as 0xBBGGRR or 0xRRGGBB; a colour with unequal ends would not.
constexpr unsigned kBack = 0x008000;   // dark green
constexpr unsigned kText = 0x000000;
constexpr unsigned kLabelText = 0xC0C0C0;

void colour(QWidget* widget, unsigned back, unsigned text)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, bgrColor(back));
    palette.setColor(QPalette::WindowText, bgrColor(text));
    widget->setPalette(palette);
    // Without this a child widget such as the label would not paint its Window colour.
    widget->setAutoFillBackground(true);
}

} // namespace

Frm_St::Frm_St(const WindowServices& services)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                           | Qt::WindowCloseButtonHint)
    , m_services(services)
{
    setObjectName(QStringLiteral("Frm_St"));
    setWindowTitle(QStringLiteral("スタートページ"));
    setWindowIcon(brinvaleIcon());
    setFont(windowFont(kDefaultPointSize));
    colour(this, kBack, kText);
    // The client area's top-left corner at a fixed place on the screen, whatever its size.
    setGeometry(QRect(twipsRect(6015, 5325, 0, 0).topLeft(), twipsSize(4680, 3195)));
    // At 96 DPI 4680 × 3195 twips give 312 × 213 pixels.
    setFixedSize(twipsSize(4680, 3195));

    Lbl_1 = new QLabel(this);
    Lbl_1->setObjectName(QStringLiteral("Lbl_1"));
    Lbl_1->setGeometry(twipsRect(240, 240, 4095, 1575));
    Lbl_1->setWordWrap(true);
    Lbl_1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    colour(Lbl_1, kBack, kLabelText);

    Cmd_St = new QPushButton(QStringLiteral("スタート"), this);
    Cmd_St->setObjectName(QStringLiteral("Cmd_St"));
    Cmd_St->setGeometry(twipsRect(3120, 2040, 1335, 495));
    Cmd_St->setAutoDefault(false);
    connect(Cmd_St, &QPushButton::clicked, this, [this] { Cmd_St_Click(); });

    // Must follow the creation of Lbl_1, which it dereferences.
    Form_Load();
}

// Defined here because unique_ptr needs the complete BrinvaleWindow to delete it.
Frm_St::~Frm_St() = default;

void Frm_St::Form_Load()
{
    Lbl_1->setText(QStringLiteral("このソフトは、エクセルのファイルの支援ソフトです。"));
}

void Frm_St::Cmd_St_Click()
{
    if (!m_mainWindow)
        m_mainWindow = std::make_unique<BrinvaleWindow>(m_services);
    // Shown with no owner: the start page stays as it is.
    m_mainWindow->showWindow();
}
