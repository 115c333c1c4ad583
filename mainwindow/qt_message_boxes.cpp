#include "qt_message_boxes.h"

#include <QApplication>
#include <QMessageBox>

namespace {

QMessageBox::Icon boxIcon(workbook::BoxMessage::Icon icon)
{
    switch (icon) {
    case workbook::BoxMessage::Icon::Warning: return QMessageBox::Warning;
    case workbook::BoxMessage::Icon::Question: return QMessageBox::Question;
    case workbook::BoxMessage::Icon::Information: return QMessageBox::Information;
    case workbook::BoxMessage::Icon::None: break;
    }
    return QMessageBox::NoIcon;
}

// Lines a box shows itself; a longer list goes to the box's details, which scroll,
// instead of growing the box past the screen.
constexpr qsizetype kShownLines = 20;

// Over the main window when it is open, else over whatever window is active: the
// box never lands somewhere the user does not look.
QWidget* boxParent()
{
    if (QWidget* active = QApplication::activeWindow())
        return active;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->objectName() == QLatin1String("Brinvale"))
            return top;
    return nullptr;
}

int runBox(const workbook::BoxMessage& box, QMessageBox::StandardButtons buttons, QMessageBox::StandardButton normal)
{
    const QString text = boxText(box);
    QMessageBox dialog(boxIcon(box.icon), boxTitle(box), text, buttons, boxParent());
    // File names may hold "<" or "&": never read them as markup.
    dialog.setTextFormat(Qt::PlainText);
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() > kShownLines) {
        dialog.setText(lines.mid(0, kShownLines).join(QLatin1Char('\n')) + QLatin1Char('\n')
                       + QStringLiteral("…ほか %1 行（詳細に全部あります）").arg(lines.size() - kShownLines));
        dialog.setDetailedText(text);
    }
    dialog.setDefaultButton(normal);
    return dialog.exec();
}

} // namespace

QString boxTitle(const workbook::BoxMessage& box)
{
    return box.title.empty() ? QString::fromUtf8(workbook::kAppTitle) : QString::fromStdString(box.title);
}

QString boxText(const workbook::BoxMessage& box)
{
    QString text = QString::fromStdString(box.text);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

void QtMessageBoxes::show(const workbook::BoxMessage& box)
{
    runBox(box, QMessageBox::Ok, QMessageBox::Ok);
}

bool QtMessageBoxes::askYesNo(const workbook::BoxMessage& box)
{
    // No is the default, so a stray Enter never overwrites anything.
    return runBox(box, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}
