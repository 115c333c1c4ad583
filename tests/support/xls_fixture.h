#pragma once
// .xls fixtures for the tests: a workbook built as .xlsx (package_builder.h) is
// converted by LibreOffice, in a private profile that goes with the fixture
// folder, so that no .xls fixture comes from the engine under test nor from the
// corpus:
//
//   QString why;
//   if (!testsupport::officeInstalled()) QSKIP("LibreOffice is not installed");
//   QVERIFY2(testsupport::convertToXls({dir.filePath("a.xlsx")}, dir.path(), &why), qPrintable(why));

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

namespace testsupport {

inline const char* kFixtureSoffice = "/usr/lib/libreoffice/program/soffice.bin";

inline bool officeInstalled()
{
    return QFileInfo(kFixtureSoffice).isExecutable();
}

// Writes outDir/<base>.xls (BIFF8) for every source; false (and why) when LibreOffice
// failed, took longer than two minutes, or left a file out.
inline bool convertToXls(const QStringList& sources, const QString& outDir, QString* why)
{
    QTemporaryDir profile;
    // BIFF8; LibreOffice writes no BIFF5 any more, so BIFF5 sources come from the corpus only.
    const QString filter = "xls:MS Excel 97";
    QStringList args{"-env:UserInstallation=" + QUrl::fromLocalFile(profile.path()).toString(),
                     "--headless", "--norestore", "--nologo", "--nodefault", "--convert-to", filter, "--outdir", outDir};
    args += sources;
    // A fresh profile makes the first start exit with 81 after setting it up.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QProcess office;
        office.setProcessChannelMode(QProcess::MergedChannels);
        office.start(kFixtureSoffice, args);
        if (!office.waitForFinished(120000)) {
            office.kill();
            office.waitForFinished();
            *why = "LibreOffice did not convert the fixtures within two minutes";
            return false;
        }
        if (office.exitCode() == 81) continue;
        if (office.exitStatus() != QProcess::NormalExit || office.exitCode() != 0) {
            *why = "LibreOffice failed to convert the fixtures: " + QString::fromUtf8(office.readAll());
            return false;
        }
        for (const QString& s : sources)
            if (!QFileInfo::exists(outDir + "/" + QFileInfo(s).completeBaseName() + ".xls")) {
                *why = "LibreOffice wrote no .xls for " + s + ": " + QString::fromUtf8(office.readAll());
                return false;
            }
        return true;
    }
    *why = "LibreOffice kept restarting to set up its profile";
    return false;
}

} // namespace testsupport
