#pragma once

#include "message_boxes.h"

#include <QString>

// QMessageBox, modal to the active window. An empty title is the application's
// title; "\r", "\r\n" and "\n" in a text are line breaks.
class QtMessageBoxes : public MessageBoxes {
public:
    void show(const workbook::BoxMessage& box) override;
    bool askYesNo(const workbook::BoxMessage& box) override;
};

// What a box shows, as the toolkit wants it.
QString boxTitle(const workbook::BoxMessage& box);
QString boxText(const workbook::BoxMessage& box);
