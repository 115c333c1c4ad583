#pragma once

#include "folder_chooser.h"

// The toolkit's folder dialog, titled "フォルダの選択", folders only.
class QtFolderChooser : public FolderChooser {
public:
    QString chooseFolder(QWidget* owner) override;
};
