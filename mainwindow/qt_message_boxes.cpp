#include "qt_message_boxes.h"

#include <QApplication>
#include <QMessageBox>

namespace {

QMessageBox::Icon boxIcon(workbook::BoxMessage::Icon icon)
{
    switch (icon) {
    case workbook::BoxMessage::Icon::Warning: return QMessageBox::Warning;
    case workbook::BoxMessage::Icon::Question: return QMessageBox::Question;
    case workbook::BoxMessage::Icon::None: break;
    }
    return QMessageBox::NoIcon;
}

int runBox(const workbook::BoxMessage& box, QMessageBox::StandardButtons buttons, QMessageBox::StandardButton normal)
{
    QMessageBox dialog(boxIcon(box.icon), boxTitle(box), boxText(box), buttons, QApplication::activeWindow());
    // File names may hold "<" or "&": never read them as markup.
    dialog.setTextFormat(Qt::PlainText);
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
