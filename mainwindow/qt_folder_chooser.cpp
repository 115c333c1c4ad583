#include "qt_folder_chooser.h"

#include <QDir>
#include <QFileDialog>

QString QtFolderChooser::chooseFolder(QWidget* owner)
{
    // It starts from the home folder every time: given no folder, the toolkit's
    // dialog would open on the last one it remembers.
    const QString chosen = QFileDialog::getExistingDirectory(owner, QStringLiteral("フォルダの選択"), QDir::homePath(),
                                                             QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty())
        return {};
    return QDir::cleanPath(QDir(chosen).absolutePath());
}
