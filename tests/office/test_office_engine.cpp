// The office engine against the real LibreOffice, read back by an independent
// reader (xlrd), and against fake offices that hang or crash. Every test ends by
// checking that no office process of its own is left.

#include "workbook/error.h"
#include "workbook/office/office_engine.h"

#include <QtTest>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace workbook;
using namespace std::chrono_literals;

namespace {

const char* kSoffice = "/usr/lib/libreoffice/program/soffice.bin";

QString corpus(const QString& relative)
{
    return qEnvironmentVariable("BRINVALE_CORPUS") + "/" + relative;
}

// Pids of the processes whose command line mentions text (our private folders).
QList<int> processesMentioning(const QString& text)
{
    QList<int> found;
    const QByteArray needle = text.toUtf8();
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid || pid == getpid()) continue;
        QFile cmdline("/proc/" + entry + "/cmdline");
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        QByteArray line = cmdline.readAll();
        line.replace('\0', ' ');
        if (line.contains(needle)) found << pid;
    }
    return found;
}

bool alive(int pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

QJsonObject readXls(const QStringList& files)
{
    QProcess reader;
    reader.start(qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"),
                 QStringList{QString(OFFICE_TEST_DIR) + "/xls_dump.py"} + files);
    if (!reader.waitForFinished(120000)) return {};
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
}

QStringList sheetNames(const QJsonObject& book)
{
    QStringList names;
    for (const auto& s : book["sheets"].toArray()) names << s.toObject()["name"].toString();
    return names;
}

QJsonObject sheetNamed(const QJsonObject& book, const QString& name)
{
    for (const auto& s : book["sheets"].toArray())
        if (s.toObject()["name"].toString() == name) return s.toObject();
    return {};
}

// Cells as text, so that a failure names (sheet, row, col) and both sides.
// only: compare just the cells whose expected type is one of these (xlrd types).
QString cellsDiffer(const QJsonObject& exp, const QJsonObject& got, const QString& what, const QList<int>& only = {})
{
    const QJsonArray expRows = exp["rows"].toArray(), gotRows = got["rows"].toArray();
    const int rows = std::max(expRows.size(), gotRows.size());
    for (int r = 0; r < rows; ++r) {
        const QJsonArray e = expRows.at(r).toArray(), g = gotRows.at(r).toArray();
        const int cols = std::max(e.size(), g.size());
        for (int c = 0; c < cols; ++c) {
            QJsonArray ec = e.at(c).toArray(), gc = g.at(c).toArray();
            // Blank (6) and empty (0) are the same to a person.
            const bool eEmpty = ec.isEmpty() || ec.at(0).toInt() == 0 || ec.at(0).toInt() == 6;
            const bool gEmpty = gc.isEmpty() || gc.at(0).toInt() == 0 || gc.at(0).toInt() == 6;
            if (eEmpty && gEmpty) continue;
            if (!only.isEmpty() && !only.contains(ec.at(0).toInt())) continue;
            if (ec != gc)
                return QString("%1 (%2, %3): exp %4 got %5")
                    .arg(what)
                    .arg(r)
                    .arg(c)
                    .arg(QString(QJsonDocument(ec).toJson(QJsonDocument::Compact)),
                         QString(QJsonDocument(gc).toJson(QJsonDocument::Compact)));
        }
    }
    return {};
}

} // namespace

class TestOfficeEngine : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;   // the profile template and every instance's private folder
    QString m_scratch;

    office::OfficeOptions options(std::chrono::milliseconds step = 60s) const
    {
        office::OfficeOptions o;
        o.profileTemplate = (m_root.path() + "/template").toStdString();
        o.scratchDir = m_scratch.toStdString();
        o.stepTimeout = step;
        return o;
    }

    QString copyIn(const QTemporaryDir& dir, const QString& source, const QString& as = {})
    {
        const QString target = dir.path() + "/" + (as.isEmpty() ? QFileInfo(source).fileName() : as);
        QFile::copy(source, target);
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
        return target;
    }

    void verifyNoOfficeLeft()
    {
        QList<int> left;
        for (int i = 0; i < 50; ++i) {   // a killed process may take a moment to go
            left = processesMentioning(m_scratch);
            left.erase(std::remove_if(left.begin(), left.end(), [](int pid) { return !alive(pid); }), left.end());
            if (left.isEmpty()) break;
            std::this_thread::sleep_for(100ms);
        }
        QVERIFY2(left.isEmpty(), qPrintable(QString("office processes left: %1").arg(left.size())));
        QVERIFY2(QDir(m_scratch).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty(),
                 "a private profile folder was left behind");
    }

    static bool officeInstalled() { return QFileInfo(kSoffice).isExecutable(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_scratch = m_root.path() + "/scratch";
        QVERIFY(QDir().mkpath(m_scratch));
    }

    void cleanup() { verifyNoOfficeLeft(); }

    void missingOfficeIsNamedWithItsPackage()
    {
        auto o = options();
        o.sofficeBin = "/nonexistent/libreoffice/soffice.bin";
        try {
            office::startOfficeApplication(o);
            QFAIL("started without an office");
        } catch (const Error& e) {
            QCOMPARE(e.code(), ErrorCode::EngineMissing);
            QVERIFY2(e.message().find("libreoffice-calc-nogui") != std::string::npos, e.what());
        }
    }

    void fakeOfficeThatHangsIsKilled_data()
    {
        QTest::addColumn<QString>("fake");
        QTest::addColumn<int>("code");
        QTest::newRow("hangs at start-up") << "fake_soffice_hang.sh" << int(ErrorCode::EngineTimeout);
        QTest::newRow("crashes at start-up") << "fake_soffice_crash.sh" << int(ErrorCode::EngineFailed);
    }
    void fakeOfficeThatHangsIsKilled()
    {
        QFETCH(QString, fake);
        QFETCH(int, code);
        QTemporaryDir dir;
        const QString pids = dir.path() + "/pids";
        qputenv("FAKE_OFFICE_PIDS", pids.toUtf8());
        auto o = options();
        o.sofficeBin = (QString(OFFICE_TEST_DIR) + "/" + fake).toStdString();
        o.startTimeout = 2s;
        QElapsedTimer clock;
        clock.start();
        try {
            office::startOfficeApplication(o);
            qunsetenv("FAKE_OFFICE_PIDS");
            QFAIL("a fake office started");
        } catch (const Error& e) {
            qunsetenv("FAKE_OFFICE_PIDS");
            QCOMPARE(int(e.code()), code);
        }
        QVERIFY2(clock.elapsed() < 8000, qPrintable(QString("took %1 ms").arg(clock.elapsed())));
        QFile list(pids);
        QVERIFY(list.open(QIODevice::ReadOnly));
        const QList<QByteArray> started = list.readAll().split('\n');
        QVERIFY(!started.isEmpty());
        for (const QByteArray& pid : started)
            if (!pid.trimmed().isEmpty()) QVERIFY2(!alive(pid.trimmed().toInt()), "a fake office process survived");
    }

    // Merge: sheets of .xls (BIFF8 and BIFF5) and .xlsx sources behind the new
    // book's Sheet1, stored as BIFF8 under a temporary name that is not .xls.
    void mergeWritesBiff8WithSheetsValuesAndVisibility()
    {
        if (!officeInstalled()) QSKIP("LibreOffice is not installed");
        QTemporaryDir dir;
        const QStringList sources = {
            copyIn(dir, corpus("xls/poi_55906-MultiSheetRefs.xls")),
            copyIn(dir, corpus("xls/cal_xls_cross_sheet_chart.xls"), "グラフ 付き.xls"),
            copyIn(dir, corpus("xls/xlrd_profiles.xls")),
            copyIn(dir, corpus("xls/sjs_sheet_visibility5.xls")),
            copyIn(dir, corpus("xlsx/poi_customIndexedColors.xlsx")),
            copyIn(dir, corpus("xls/poi_55906-MultiSheetRefs.xls"), "again.xls"),
        };
        QMap<QString, QByteArray> before;
        for (const QString& s : sources) {
            QFile f(s);
            QVERIFY(f.open(QIODevice::ReadOnly));
            before[s] = f.readAll();
        }
        const QString result = dir.path() + "/新ExcelFile.xls.part";

        QElapsedTimer clock;
        clock.start();
        auto app = office::startOfficeApplication(options());
        const qint64 started = clock.restart();
        std::vector<Workbook*> books;
        for (const QString& s : sources) books.push_back(&app->Workbooks().Open(s.toStdString()));
        const qint64 loaded = clock.restart();
        Workbook& target = app->Workbooks().Add();
        QCOMPARE(target.Sheets().Count(), 1);
        QCOMPARE(QString::fromStdString(target.Sheets().Item(1).Name()), QString("Sheet1"));
        Notices notices;
        for (Workbook* book : books)
            for (int i = 1; i <= book->Sheets().Count(); ++i) {
                Sheets& into = target.Sheets();
                const Notices n = book->Sheets().Item(i).Copy(Where::After, into.Item(into.Count()));
                notices.insert(notices.end(), n.begin(), n.end());
            }
        const qint64 imported = clock.restart();
        const Notices saved = target.SaveAs(result.toStdString(), FileFormat::Xls);
        const qint64 stored = clock.restart();
        app->Quit();
        qInfo("start %lld ms, %d loads %lld ms, imports %lld ms, store %lld ms", started, int(sources.size()), loaded,
              imported, stored);
        QVERIFY2(notices.empty() && saved.empty(), saved.empty() ? "" : saved.front().c_str());

        const QJsonObject all = readXls(sources.mid(0, 4) + QStringList{result});
        const QJsonObject got = all[result].toObject();
        QVERIFY2(!got.contains("error"), qPrintable(got["error"].toString()));
        QCOMPARE(got["biff"].toInt(), 80);
        QCOMPARE(sheetNames(got), (QStringList{"Sheet1", "Sheet1 (2)", "Sheet2", "Sheet3", "Report", "Data",
                                               "PROFILEDEF", "AXISDEF", "TRAVERSALCHAINAGE", "AXISDATUMLEVELS",
                                               "PROFILELEVELS", "Visible", "Hidden", "VeryHidden", "_TGK_HIDDEN", "1",
                                               "Sheet1 (3)", "Sheet2 (2)", "Sheet3 (2)"}));
        // Every sheet the merge holds is referred to inside it: no link to a source is left.
        QCOMPARE(got["external_books"].toInt(), 0);
        QVERIFY(sheetNamed(got, "Visible")["visibility"].toInt() == 0);
        QVERIFY(sheetNamed(got, "Hidden")["visibility"].toInt() != 0);
        QVERIFY(sheetNamed(got, "VeryHidden")["visibility"].toInt() != 0);
        QVERIFY(sheetNamed(got, "_TGK_HIDDEN")["visibility"].toInt() != 0);

        // Values, formula results included, as the sources hold them.
        const QList<std::pair<QString, QStringList>> expect = {
            {sources[0], {"Sheet1 (2)", "Sheet2", "Sheet3"}},
            {sources[1], {"Report", "Data"}},
            {sources[2], {"PROFILEDEF", "AXISDEF", "TRAVERSALCHAINAGE", "AXISDATUMLEVELS", "PROFILELEVELS"}},
            {sources[3], {"Visible", "Hidden", "VeryHidden"}},
        };
        for (const auto& [source, names] : expect) {
            const QJsonObject exp = all[source].toObject();
            QVERIFY2(!exp.contains("error"), qPrintable(exp["error"].toString()));
            for (int i = 0; i < names.size(); ++i) {
                const QJsonObject expSheet = exp["sheets"].toArray().at(i).toObject();
                const QString diff = cellsDiffer(expSheet, sheetNamed(got, names[i]), names[i]);
                QVERIFY2(diff.isEmpty(), qPrintable(diff));
            }
        }
        for (const QString& s : sources) {
            QFile f(s);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(f.readAll() == before[s], "a source was changed");
        }
    }

    // Images, charts and page setup come along, and a chart reads the copy of its
    // data sheet even where that copy had to be renamed.
    void chartsAndImagesFollowTheirSheets()
    {
        if (!officeInstalled()) QSKIP("LibreOffice is not installed");
        QTemporaryDir dir;
        const QStringList sources = {
            copyIn(dir, corpus("xls/cal_xls_cross_sheet_chart.xls")),
            copyIn(dir, corpus("xls/cal_xls_cross_sheet_chart.xls"), "again.xls"),
            copyIn(dir, corpus("xls/poi_SimpleWithImages.xls")),
            copyIn(dir, corpus("xls/poi_44010-TwoCharts.xls")),
        };
        const QString asXls = dir.path() + "/result.xls.part";
        const QString asXlsx = dir.path() + "/result.xlsx.part";
        auto app = office::startOfficeApplication(options());
        std::vector<Workbook*> books;
        for (const QString& s : sources) books.push_back(&app->Workbooks().Open(s.toStdString()));
        Workbook& target = app->Workbooks().Add();
        for (Workbook* book : books)
            for (int i = 1; i <= book->Sheets().Count(); ++i)
                book->Sheets().Item(i).Copy(Where::After, target.Sheets().Item(target.Sheets().Count()));
        QVERIFY(target.SaveAs(asXlsx.toStdString(), FileFormat::Xlsx).empty());
        QVERIFY(target.SaveAs(asXls.toStdString(), FileFormat::Xls).empty());
        app->Quit();

        QProcess reader;
        reader.start(qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"),
                     {"-c", "import zipfile,sys,re,json\n"
                            "z=zipfile.ZipFile(sys.argv[1])\n"
                            "refs=set()\n"
                            "for n in z.namelist():\n"
                            "  if n.startswith('xl/charts/chart'):\n"
                            "    refs|={f.split('!')[0].replace('&apos;',chr(39)) for f in re.findall(r'<c:f>([^<]*)</c:f>', z.read(n).decode())}\n"
                            "media=[n for n in z.namelist() if n.startswith('xl/media/')]\n"
                            "print(json.dumps({'sheets': sorted(refs), 'media': len(media)}))\n",
                      asXlsx});
        QVERIFY(reader.waitForFinished(60000));
        const QJsonObject got = QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
        QCOMPARE(got["sheets"].toVariant().toStringList(), (QStringList{"'Data (2)'", "Data", "auto_1"}));
        QCOMPARE(got["media"].toInt(), 4);

        // The page setup (A4, 33 %, portrait) comes along; importSheet alone drops it.
        const QJsonObject all = readXls({sources[3], asXls});
        const QJsonObject exp = sheetNamed(all[sources[3]].toObject(), "auto_1")["setup"].toObject();
        QCOMPARE(exp["scale"].toInt(), 33);
        QCOMPARE(sheetNamed(all[asXls].toObject(), "auto_1")["setup"].toObject(), exp);
    }

    // Data validation lists and conditional formats that read another sheet read
    // that sheet's copy (importSheet leaves them on the tab at the source's
    // position); in a split, where the sheet is not there, they are named.
    void validationsAndConditionsFollowTheirSheets()
    {
        if (!officeInstalled()) QSKIP("LibreOffice is not installed");
        QTemporaryDir dir;
        const QString source = dir.path() + "/rules.xlsx";
        QProcess maker;
        maker.start(qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"),
                    {"-c", "import openpyxl,sys\n"
                           "from openpyxl.worksheet.datavalidation import DataValidation\n"
                           "from openpyxl.formatting.rule import FormulaRule\n"
                           "from openpyxl.styles import PatternFill\n"
                           "wb=openpyxl.Workbook(); ws=wb.active; ws.title='Data'\n"
                           "l=wb.create_sheet('Lists'); l['A1']='x'; l['A2']='y'; l['B1']=5\n"
                           "dv=DataValidation(type='list', formula1='Lists!$A$1:$A$2'); ws.add_data_validation(dv); dv.add('A1:A5')\n"
                           "ws.conditional_formatting.add('B1:B5', FormulaRule(formula=['B1>Lists!$B$1'], fill=PatternFill(bgColor='FF0000')))\n"
                           "wb.save(sys.argv[1])\n",
                     source});
        QVERIFY(maker.waitForFinished(60000) && maker.exitCode() == 0);
        const QString merged = dir.path() + "/merged.xlsx";   // openpyxl reads only by the name
        auto app = office::startOfficeApplication(options());
        Workbook& book = app->Workbooks().Open(source.toStdString());
        Workbook& target = app->Workbooks().Add();
        for (int i = 1; i <= book.Sheets().Count(); ++i)
            book.Sheets().Item(i).Copy(Where::After, target.Sheets().Item(target.Sheets().Count()));
        QVERIFY(target.SaveAs(merged.toStdString(), FileFormat::Xlsx).empty());
        QVERIFY(target.SaveAs((dir.path() + "/merged.xls.part").toStdString(), FileFormat::Xls).empty());
        Workbook& single = app->Workbooks().Add();
        book.Sheets().Item(1).Copy(Where::Before, single.Sheets().Item(1));
        const Notices notices = single.SaveAs((dir.path() + "/split.xls.part").toStdString(), FileFormat::Xls);
        app->Quit();

        QProcess reader;
        reader.start(qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"),
                     {"-c", "import openpyxl,sys,json\n"
                            "ws=openpyxl.load_workbook(sys.argv[1])['Data']\n"
                            "dv=[d.formula1 for d in ws.data_validations.dataValidation]\n"
                            "cf=[f for r in ws.conditional_formatting for rule in r.rules for f in rule.formula]\n"
                            "print(json.dumps({'dv': dv, 'cf': cf}))\n",
                      merged});
        QVERIFY(reader.waitForFinished(60000));
        const QJsonObject got = QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
        QCOMPARE(got["dv"].toVariant().toStringList(), QStringList{"Lists!$A$1:$A$2"});
        QCOMPARE(got["cf"].toVariant().toStringList(), QStringList{"B1>Lists!$B$1"});

        QCOMPARE(notices.size(), std::size_t(2));
        for (const std::string& n : notices)
            QVERIFY2(n.find("rules.xlsx のシート「Data」") != std::string::npos && n.find("「Lists」") != std::string::npos,
                     n.c_str());
    }

    // A result has one date system, the first copied book's: sheets of a book with
    // the other one keep their dates (not their serial numbers).
    void datesSurviveEitherDateSystem_data()
    {
        QTest::addColumn<bool>("from1904First");
        QTest::newRow("1904 book first") << true;
        QTest::newRow("1900 book first") << false;
    }
    void datesSurviveEitherDateSystem()
    {
        if (!officeInstalled()) QSKIP("LibreOffice is not installed");
        QFETCH(bool, from1904First);
        QTemporaryDir dir;
        QStringList sources = {copyIn(dir, corpus("xls/rxl_types.xls")), copyIn(dir, corpus("xls/xlrd_profiles.xls"))};
        if (!from1904First) std::swap(sources[0], sources[1]);
        const QString result = dir.path() + "/result.tmp";
        auto app = office::startOfficeApplication(options());
        Workbook& target = app->Workbooks().Add();
        QStringList names;
        Notices notices;
        for (const QString& s : sources) {
            Workbook& book = app->Workbooks().Open(s.toStdString());
            for (int i = 1; i <= book.Sheets().Count(); ++i) {
                const Notices n = book.Sheets().Item(i).Copy(Where::After, target.Sheets().Item(target.Sheets().Count()));
                notices.insert(notices.end(), n.begin(), n.end());
                names << QString::fromStdString(target.Sheets().Item(target.Sheets().Count()).Name());
            }
        }
        target.SaveAs(result.toStdString(), FileFormat::Xls);
        app->Quit();
        // Said once, for the book whose dates were moved.
        QCOMPARE(notices.size(), std::size_t(1));
        QVERIFY2(notices[0].find(QFileInfo(sources[1]).fileName().toStdString()) == 0, notices[0].c_str());
        const QJsonObject all = readXls(sources + QStringList{result});
        const QJsonObject got = all[result].toObject();
        int at = 0;
        for (const QString& s : sources)
            for (const auto& expSheet : all[s].toObject()["sheets"].toArray()) {
                // Not error cells: which error a formula gives is the office's own calculation.
                const QString diff = cellsDiffer(expSheet.toObject(), sheetNamed(got, names[at]), names[at], {1, 2, 3, 4});
                ++at;
                QVERIFY2(diff.isEmpty(), qPrintable(diff));
            }
    }

    // Split: one book per sheet, the copy in front of the new book's Sheet1.
    // References to sheets that are not in the result keep pointing at the source,
    // so the values stay right; a 3D range that cannot is named.
    void splitWritesOneBookPerSheet()
    {
        if (!officeInstalled()) QSKIP("LibreOffice is not installed");
        QTemporaryDir dir;
        const QString source = copyIn(dir, corpus("xls/xlrd_profiles.xls"), "Book1.xls");
        const QString threeD = copyIn(dir, corpus("xls/poi_55906-MultiSheetRefs.xls"));
        auto app = office::startOfficeApplication(options());
        Workbook& book = app->Workbooks().Open(source.toStdString());
        const int n = book.Sheets().Count();
        QCOMPARE(n, 5);
        QStringList results;
        for (int a = 1; a <= n; ++a) {
            Workbook& single = app->Workbooks().Add();
            book.Sheets().Item(a).Copy(Where::Before, single.Sheets().Item(1));
            results << dir.path() + QString("/新Book1%1.tmp").arg(a);
            QVERIFY(single.SaveAs(results.back().toStdString(), FileFormat::Xls).empty());
        }
        Workbook& spanning = app->Workbooks().Open(threeD.toStdString());
        Workbook& single = app->Workbooks().Add();
        spanning.Sheets().Item(1).Copy(Where::Before, single.Sheets().Item(1));
        const Notices notices = single.SaveAs((dir.path() + "/3d.tmp").toStdString(), FileFormat::Xls);
        app.reset();   // destroying without Quit ends the instance too

        QCOMPARE(notices.size(), std::size_t(1));
        QVERIFY2(notices[0].find("poi_55906-MultiSheetRefs.xls のシート「Sheet1」") != std::string::npos, notices[0].c_str());
        const QJsonObject all = readXls(QStringList{source} + results);
        const QJsonObject exp = all[source].toObject();
        for (int a = 0; a < n; ++a) {
            const QJsonObject expSheet = exp["sheets"].toArray().at(a).toObject();
            const QJsonObject got = all[results[a]].toObject();
            QVERIFY2(!got.contains("error"), qPrintable(got["error"].toString()));
            QCOMPARE(sheetNames(got), (QStringList{expSheet["name"].toString(), "Sheet1"}));
            const QString diff = cellsDiffer(expSheet, got["sheets"].toArray().at(0).toObject(), results[a]);
            QVERIFY2(diff.isEmpty(), qPrintable(diff));
        }
        QVERIFY(all[results[4]].toObject()["external_books"].toInt() > 0);   // PROFILELEVELS -> AXISDATUMLEVELS
    }

    // Every bad file gets its own code within its time limit, and the instance
    // stays usable for the next file.
    void badFilesAreRefusedByName()
    {
        if (!officeInstalled()) QSKIP("LibreOffice is not installed");
        QTemporaryDir dir;
        const QString empty = dir.path() + "/empty.xls";
        QFile(empty).open(QIODevice::WriteOnly);
        const QList<std::pair<QString, ErrorCode>> cases = {
            {corpus("bad/sjs_password_2002_128_strong.xls"), ErrorCode::Encrypted},
            {corpus("bad/sjs_password_2002_40_972000.xls"), ErrorCode::Encrypted},
            {corpus("bad/sjs_password_2002_40_xor.xls"), ErrorCode::Encrypted},
            {corpus("bad/cal_pass_protected.xlsx"), ErrorCode::Encrypted},
            {corpus("bad/poi_protected_passtika.xlsx"), ErrorCode::Encrypted},
            {corpus("bad/cal_too_small.xls"), ErrorCode::NotAWorkbook},
            {corpus("bad/derived_truncated_xlrd_profiles.xls"), ErrorCode::Corrupt},
            {corpus("bad/poi_clusterfuzz-POIHSSFFuzzer-5786329142919168.xls"), ErrorCode::Corrupt},
            {corpus("bad/derived_truncated_sjs_merge_cells.xlsx"), ErrorCode::Corrupt},
            {corpus("bad/poi_xlsx-corrupted.xlsx"), ErrorCode::Corrupt},
            {corpus("bad/cal_issue_530.xlsx"), ErrorCode::Corrupt},
            {corpus("bad/cal_issue252.xlsx"), ErrorCode::Corrupt},      // bad checksum: the office reads it anyway
            {corpus("bad/poi_poc-xmlbomb.xlsx"), ErrorCode::Corrupt},   // entities: never handed to the office
            {corpus("bad/poi_testEXCEL_4.xls"), ErrorCode::Unsupported},
            {empty, ErrorCode::Empty},
            {dir.path() + "/missing.xls", ErrorCode::NotFound},
            {dir.path(), ErrorCode::NotAWorkbook},
        };
        auto app = office::startOfficeApplication(options(30s));
        for (const auto& [file, code] : cases) {
            const QString name = QFileInfo(file).fileName();
            QElapsedTimer clock;
            clock.start();
            try {
                app->Workbooks().Open(file.toStdString());
                QFAIL(qPrintable(name + " opened"));
            } catch (const Error& e) {
                QVERIFY2(e.code() == code, qPrintable(name + ": " + QString::fromStdString(e.message())));
                QVERIFY2(e.message().find(name.toStdString()) != std::string::npos, e.what());
            }
            QVERIFY2(clock.elapsed() < 30000, qPrintable(name));
        }
        // Still alive and well after all of them.
        QCOMPARE(app->Workbooks().Add().Sheets().Count(), 1);
        app->Quit();
        app->Quit();   // twice is harmless
    }

    // What BIFF8 cannot hold is named, never cut in silence.
    void xlsLimitsAreNamed()
    {
        if (!officeInstalled()) QSKIP("LibreOffice is not installed");
        QTemporaryDir dir;
        const QString source = dir.path() + "/wide.xlsx";
        QProcess maker;
        maker.start(qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"),
                    {"-c", "import openpyxl,sys\n"
                           "wb=openpyxl.Workbook(); ws=wb.active; ws.title='Big'\n"
                           "ws['A1']=1; ws['A70000']=2; ws.cell(row=1, column=300, value=3)\n"
                           "ws['B1']='=\"'+'x'*300+'\"&A1'\n"
                           "wb.create_sheet('Small')['A1']=5\n"
                           "wb.save(sys.argv[1])\n",
                     source});
        QVERIFY(maker.waitForFinished(60000) && maker.exitCode() == 0);
        auto app = office::startOfficeApplication(options());
        Workbook& book = app->Workbooks().Open(source.toStdString());
        Workbook& target = app->Workbooks().Add();
        for (int i = 1; i <= book.Sheets().Count(); ++i)
            book.Sheets().Item(i).Copy(Where::After, target.Sheets().Item(target.Sheets().Count()));
        const Notices notices = target.SaveAs((dir.path() + "/out.tmp").toStdString(), FileFormat::Xls);
        app->Quit();
        QCOMPARE(notices.size(), std::size_t(3));
        for (const std::string& n : notices) {
            QVERIFY2(n.find("wide.xlsx") != std::string::npos && n.find("Big") != std::string::npos, n.c_str());
            QVERIFY2(n.find("Small") == std::string::npos, n.c_str());
        }
        QVERIFY(notices[0].find("65,536") != std::string::npos);
        QVERIFY(notices[1].find("256") != std::string::npos);
        QVERIFY(notices[2].find("255") != std::string::npos);
        QCOMPARE(sheetNames(readXls({dir.path() + "/out.tmp"})[dir.path() + "/out.tmp"].toObject()),
                 (QStringList{"Sheet1", "Big", "Small"}));
    }

    // The office dies (killed from outside) or stops answering mid-job: the next
    // call reports it, nothing is written, nothing is left running.
    void officeLostMidJobIsReported_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("code");
        QTest::newRow("killed") << int(SIGKILL) << int(ErrorCode::EngineFailed);
        QTest::newRow("stops answering") << int(SIGSTOP) << int(ErrorCode::EngineTimeout);
    }
    void officeLostMidJobIsReported()
    {
        if (!officeInstalled()) QSKIP("LibreOffice is not installed");
        QFETCH(int, signal);
        QFETCH(int, code);
        QTemporaryDir dir;
        const QString source = copyIn(dir, corpus("xls/xlrd_profiles.xls"));
        const QString result = dir.path() + "/result.tmp";
        auto app = office::startOfficeApplication(options(5s));
        Workbook& book = app->Workbooks().Open(source.toStdString());
        Workbook& target = app->Workbooks().Add();
        const QList<int> office = processesMentioning(m_scratch);
        QCOMPARE(office.size(), 1);
        QCOMPARE(::kill(office.front(), signal), 0);
        QElapsedTimer clock;
        clock.start();
        try {
            for (int i = 1; i <= book.Sheets().Count(); ++i)
                book.Sheets().Item(i).Copy(Where::After, target.Sheets().Item(1));
            target.SaveAs(result.toStdString(), FileFormat::Xls);
            QFAIL("the job went on without its office");
        } catch (const Error& e) {
            QCOMPARE(int(e.code()), code);
        }
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString("took %1 ms").arg(clock.elapsed())));
        try {
            app->Workbooks().Add();
            QFAIL("a dead instance took another call");
        } catch (const Error& e) {
            QCOMPARE(e.code(), ErrorCode::EngineFailed);
        }
        app->Quit();
        QVERIFY(!QFileInfo::exists(result));
    }

    // The program is killed outright during a job: its office goes with it, and
    // the next start removes the private folder it could not.
    void officeDiesWithItsProgram()
    {
        if (!officeInstalled()) QSKIP("LibreOffice is not installed");
        QProcess program;
        program.start(QCoreApplication::applicationFilePath(),
                      {"--hold-office", m_root.path() + "/template", m_scratch});
        QVERIFY(program.waitForStarted());
        QByteArray said;
        for (int i = 0; i < 300 && !said.contains("ready"); ++i)
            if (program.waitForReadyRead(100)) said += program.readAllStandardOutput();
        QList<int> office = processesMentioning(m_scratch);
        office.removeAll(int(program.processId()));
        if (office.size() != 1) program.kill();
        QCOMPARE(office.size(), 1);
        program.kill();
        QVERIFY(program.waitForFinished());
        for (int i = 0; i < 50 && alive(office.front()); ++i) std::this_thread::sleep_for(100ms);
        QVERIFY2(!alive(office.front()), "the office outlived its program");
        QCOMPARE(QDir(m_scratch).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
        office::startOfficeApplication(options())->Quit();   // cleanup() checks the folder is gone
    }

    // Two jobs at once: two instances, two profiles, both results right.
    void twoInstancesAtOnceShareNothing()
    {
        if (!officeInstalled()) QSKIP("LibreOffice is not installed");
        QTemporaryDir dir;
        const QString source = copyIn(dir, corpus("xls/xlrd_profiles.xls"));
        auto first = office::startOfficeApplication(options());
        auto second = office::startOfficeApplication(options());
        QCOMPARE(processesMentioning(m_scratch).size(), 2);
        QStringList results;
        for (auto* app : {first.get(), second.get()}) {
            Workbook& book = app->Workbooks().Open(source.toStdString());
            Workbook& target = app->Workbooks().Add();
            book.Sheets().Item(5).Copy(Where::Before, target.Sheets().Item(1));
            results << dir.path() + QString("/r%1.tmp").arg(results.size());
            target.SaveAs(results.back().toStdString(), FileFormat::Xls);
        }
        first->Quit();
        second->Quit();
        const QJsonObject all = readXls(results);
        for (const QString& r : results)
            QCOMPARE(sheetNames(all[r].toObject()), (QStringList{"PROFILELEVELS", "Sheet1"}));
    }
};

// "--hold-office TEMPLATE SCRATCH": start an office, say so, and wait to be killed.
int main(int argc, char** argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "--hold-office") {
        office::OfficeOptions o;
        o.profileTemplate = argv[2];
        o.scratchDir = argv[3];
        auto app = office::startOfficeApplication(o);
        std::printf("ready\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(300s);
        return 1;
    }
    QCoreApplication app(argc, argv);
    TestOfficeEngine test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_office_engine.moc"
