// Brinvale: the start page first; Start opens the main window.

#include "mainwindow/qt_folder_chooser.h"
#include "mainwindow/qt_message_boxes.h"
#include "mainwindow/window_icon.h"
#include "start/frm_st.h"
#include "workbook/engines.h"
#include "workbook/jobs.h"
#include "workbook/time_zone.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTranslator>

int main(int argc, char* argv[])
{
    workbook::readTimeZoneOnce();
    QApplication app(argc, argv);
    QApplication::setWindowIcon(brinvaleIcon());
    // The windows speak Japanese, so the toolkit's own dialogs (the folder dialog,
    // the buttons of message boxes) do too, whatever language the desktop runs in.
    QTranslator toolkitJapanese;
    if (toolkitJapanese.load("qtbase_ja", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&toolkitJapanese);
    // The program keeps no settings: what the toolkit's own dialogs would record
    // (last folder, history) goes to a folder that ends with the run.
    QTemporaryDir settingsFolder;
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, settingsFolder.path());

    workbook::Engines engines;
    workbook::EngineJobs jobs(engines);
    QtMessageBoxes boxes;
    QtFolderChooser chooser;
    // Exit ends the event loop at once; leaving main closes every window.
    Frm_St startPage({jobs, boxes, chooser, [] { QCoreApplication::exit(0); }});
    startPage.show();
    return app.exec();
}
