#include "qt_folder_chooser.h"

#include <QDir>
#include <QFileDialog>

QString QtFolderChooser::chooseFolder(QWidget* owner)
{
    // Nothing is preselected: the dialog does not remember the last folder.
    const QString chosen = QFileDialog::getExistingDirectory(owner, QStringLiteral("フォルダの選択"), QString(),
                                                             QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty())
        return {};
    return QDir::cleanPath(QDir(chosen).absolutePath());
}
