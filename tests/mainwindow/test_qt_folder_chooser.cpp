// The real folder dialog: its title, folders only, and what it returns.

#include "mainwindow/qt_folder_chooser.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// Opens the real folder dialog and answers it from a timer, since chooseFolder does not return
// until the dialog is closed. Each test queues answerWhenOpen before the call; the timer fires
// inside the dialog's own loop, notes what it sees in Seen, then accepts or cancels. Settings are
// redirected once, before either test opens a dialog.
class TestQtFolderChooser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cancelGivesEmptyText();
    void choiceGivesTheAbsolutePath();

private:
    QTemporaryDir m_settings;
    struct Seen {
        QString title;
        bool foldersOnly = false;
        QString startsIn;
    };
    // Reads the dialog once it is open; then accepts `folder`, or cancels when it is empty.
    static void answerWhenOpen(Seen& seen, const QString& folder)
    {
        // seen is captured by reference and must outlive the dialog; folder is copied. If no file
        // dialog is active, seen keeps its defaults and the checks on it fail.
        QTimer::singleShot(0, [&seen, folder] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen = {dialog->windowTitle(),
                    dialog->fileMode() == QFileDialog::Directory && dialog->testOption(QFileDialog::ShowDirsOnly),
                    dialog->directory().absolutePath()};
            if (folder.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->setDirectory(folder);
            dialog->selectFile(folder);
            // accept is protected in QFileDialog, so it is called by name through the meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        });
    }
};

void TestQtFolderChooser::initTestCase()
{
    // The toolkit's dialog records its history in the user's settings: not from a test.
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, m_settings.path());
}

void TestQtFolderChooser::cancelGivesEmptyText()
{
    QtFolderChooser chooser;
    Seen seen;
    answerWhenOpen(seen, {});
    QCOMPARE(chooser.chooseFolder(nullptr), QString());
    QCOMPARE(seen.title, QStringLiteral("フォルダの選択"));
    QVERIFY(seen.foldersOnly);
    QCOMPARE(seen.startsIn, QDir::homePath());
}

void TestQtFolderChooser::choiceGivesTheAbsolutePath()
{
    QTemporaryDir root;
    // The space and the Japanese characters check that the path comes back unchanged, neither
    // escaped nor cut.
    const QString folder = root.path() + QStringLiteral("/経理 資料");
    QVERIFY(QDir().mkpath(folder));
    QtFolderChooser chooser;
    Seen seen;
    answerWhenOpen(seen, folder);
    QCOMPARE(chooser.chooseFolder(nullptr), folder);
}

QTEST_MAIN(TestQtFolderChooser)
#include "test_qt_folder_chooser.moc"
