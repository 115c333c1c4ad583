#pragma once
// Stands in for the folder dialog: returns `next` ("" is a cancel) and counts the calls.

#include "mainwindow/folder_chooser.h"

#include <QWidget>

struct FakeFolderChooser : FolderChooser {
    QString next;
    int calls = 0;
    QWidget* lastOwner = nullptr;

    QString chooseFolder(QWidget* owner) override
    {
        ++calls;
        lastOwner = owner;
        return next;
    }
};
