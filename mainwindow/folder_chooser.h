#pragma once
// The folder dialog, behind a seam so the load buttons can be driven in tests.

#include <QString>

class QWidget;

class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // The chosen folder's absolute path, or "" when the user cancelled.
    virtual QString chooseFolder(QWidget* owner) = 0;
};
