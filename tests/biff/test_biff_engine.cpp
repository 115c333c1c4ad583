// The BIFF8 engine through the jobs, on books the tests build: merges and splits are
// read back by readers that are not the engine (xlrd with formatting, LibreOffice) and
// compared with their sources, the structural checker looks at every result, and no
// office may be started for them.
#include "checker/biff_checker.h"
#include "support/biff_builder.h"
#include "workbook/biff/book_scan.h"
#include "workbook/biff/style_remap.h"
#include "workbook/cfb/compound_file.h"
#include "workbook/engines.h"
#include "workbook/jobs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace fs = std::filesystem;
using namespace biffbuild;

namespace {

// The real engines, with a record of which were started.
class RecordingEngines : public workbook::EngineFactory {
public:
    std::unique_ptr<workbook::Application> start(workbook::EngineKind kind) override
    {
        started.push_back(kind);
        return m_real.start(kind);
    }
    std::vector<workbook::EngineKind> started;

private:
    workbook::Engines m_real;
};

QString python() { return qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"); }

// Runs a comparison script on jobs; returns its output, exitCode set.
QString runReader(const QString& script, const QJsonArray& jobs, const QString& dir, int& exitCode)
{
    const QString file = dir + "/jobs.json";
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write(QJsonDocument(jobs).toJson());
    f.close();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(python(), {script, file});
    p.waitForFinished(240000);
    exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAll());
}

std::array<std::uint32_t, 56> greyPalette()
{
    std::array<std::uint32_t, 56> pal{};
    for (unsigned i = 0; i < 56; ++i) pal[i] = 0x030303u * i;
    return pal;
}

// Book A: Arial 10, its own colours in slots 12 and 13, a format and a style of its own,
// rich and in-cell text, references to its hidden sheet and to names, widths, heights,
// merged cells, frozen panes, header and footer; global, local and print-area names.
Book bookA()
{
    Book b;
    const unsigned bold = b.addFont(Font{"Arial", 200, true, false, 13});
    const unsigned fmt = b.addFormat("0.000\"円\"");
    Xf x;
    x.font = bold;
    x.format = fmt;
    x.pattern = 1;
    x.fillColour = 13;
    x.left = {1, 12};
    x.hAlign = 2;
    x.wrap = true;
    const unsigned xf = b.addXf(x);
    auto pal = greyPalette();
    pal[12 - 8] = 0x0000FF;
    pal[13 - 8] = 0xFF8000;
    b.palette = pal;
    b.addSheet("Data");
    b.addSheet("Other", 1);
    b.addSheet("Secret", 2);
    Sheet& data = b.sheets[0];   // addSheet may move the sheets
    const unsigned data0 = b.selfIxti(0, 0);
    const unsigned other = b.selfIxti(1, 1);
    b.names.push_back({"Rate", 0, 0, ptg::ref3d(data0, 0, 1), false});
    b.names.push_back({"Local", 0, 1, ptg::ref3d(data0, 0, 0), false});
    b.names.push_back({"", 0x06, 1, ptg::area3d(data0, 0, 0, 9, 2), false});
    b.names.push_back({"Same", 0, 0, ptg::number(0.5), false});
    data.cells = {Cell::number(0, 0, 1.25, xf),
                  Cell::rk(0, 1, 42),
                  Cell::label(1, 0, "太字と普通", 15, {{0, bold}, {2, 0}}),
                  Cell::labelInCell(1, 1, "in the cell"),
                  Cell::boolean(1, 2, true),
                  Cell::error(2, 0, 0x07),
                  Cell::formula(2, 1, ptg::ref(0, 0) + ptg::integer(2) + ptg::add(), 3.25),
                  Cell::formula(2, 2, ptg::ref3d(other, 0, 0), 7),
                  Cell::formula(4, 0, ptg::name(1) + ptg::integer(2) + ptg::add(), 44)};
    data.cols = {{0, 1, 3000, 15, false}, {4, 4, 1200, xf, true}};
    data.rows = {{0, 400, std::nullopt, false, true}, {5, 300, xf, false, true}};
    data.merged = {{3, 0, 3, 2}};
    data.freezeRows = 1;
    data.header = "&L左&C&P";
    data.footer = "&R右";
    b.sheets[1].cells = {Cell::number(0, 0, 7)};
    b.sheets[2].cells = {Cell::label(0, 0, "見えない")};
    return b;
}

// Book B: 1904 dates, MS P Gothic 11, another colour in slot 13, a format numbered like
// A's, a sheet named like A's, a global name that clashes with A's and one that agrees,
// a link to another book.
Book bookB()
{
    Book b;
    b.date1904 = true;
    b.fonts = {Font{"ＭＳ Ｐゴシック", 220}, Font{"ＭＳ Ｐゴシック", 220}, Font{"ＭＳ Ｐゴシック", 220}, Font{"ＭＳ Ｐゴシック", 220}};
    const unsigned fmt = b.addFormat("yyyy/mm/dd");
    Xf date;
    date.format = fmt;
    const unsigned dateXf = b.addXf(date);
    Xf green;
    green.pattern = 1;
    green.fillColour = 13;
    const unsigned greenXf = b.addXf(green);
    auto pal = greyPalette();
    pal[13 - 8] = 0x00FF00;
    b.palette = pal;
    Sheet& data = b.addSheet("Data");
    const unsigned data0 = b.selfIxti(0, 0);
    b.names.push_back({"Rate", 0, 0, ptg::ref3d(data0, 1, 0), false});
    b.names.push_back({"Same", 0, 0, ptg::number(0.5), false});
    b.externalBooks.push_back({"\x01" "other.xls", {"Ext"}});
    data.cells = {Cell::rk(0, 0, 40000, dateXf), Cell::number(1, 0, 3, greenXf), Cell::formula(2, 0, ptg::name(1), 3),
                  Cell::formula(3, 0, ptg::ref(0, 0), 40000, dateXf),
                  Cell::formula(4, 0, ptg::ref3d(b.externalIxti(0, 0, 0), 0, 0), 7)};
    data.cols = {{0, 0, 2560, 15, false}};
    data.packMul = true;
    return b;
}

// Book C, for splits: no formula points at another sheet.
Book bookC()
{
    Book b;
    b.addSheet("Report");
    b.addSheet("Notes");
    Sheet& report = b.sheets[0];   // addSheet may move the sheets
    Sheet& notes = b.sheets[1];
    const unsigned r0 = b.selfIxti(0, 0);
    const unsigned n0 = b.selfIxti(1, 1);
    b.names.push_back({"Total", 0, 0, ptg::ref3d(r0, 1, 1), false});
    b.names.push_back({"NotesCell", 0, 0, ptg::ref3d(n0, 0, 0), false});
    b.names.push_back({"", 0x07, 1, ptg::area3d(r0, 0, 0, 0, 255), false});
    report.cells = {Cell::label(0, 0, "見出し"), Cell::number(1, 1, 10), Cell::formula(2, 1, ptg::name(1) + ptg::integer(2) + ptg::add(), 12)};
    notes.cells = {Cell::label(0, 0, "メモ"), Cell::label(1, 0, "見出し")};
    return b;
}

QJsonObject sheetEntry(const QString& result, const QString& source = {}, const QString& sheet = {}, double scale = 1, int shift = 0)
{
    QJsonObject o{{"result", result}};
    if (!source.isEmpty()) {
        o["source"] = source;
        o["sheet"] = sheet;
        o["widthScale"] = scale;
        o["dateShift"] = shift;
    }
    return o;
}

QJsonArray nameList(std::initializer_list<std::array<const char*, 3>> names)
{
    QJsonArray out;
    for (const auto& n : names)
        out.append(QJsonArray{QString::fromUtf8(n[0]), n[1] ? QJsonValue(QString::fromUtf8(n[1])) : QJsonValue(), QString::fromUtf8(n[2])});
    return out;
}

std::string streamOf(const fs::path& file, const std::u16string& name)
{
    return workbook::cfb::CompoundFile::open(file).readStream(name);
}

} // namespace

class TestBiffEngine : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_folder = fs::path(m_dir->path().toStdString());
    }

    void mergeKeepsWhatTheSourcesShow()
    {
        QVERIFY(bookA().write((m_folder / "A.xls").string()));
        QVERIFY(bookB().write((m_folder / "B.xls").string()));
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"A.xls", "B.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.leftOut.empty() && report.saveFailures.empty(),
                 report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        // B's other date system and Normal font are said, and lose nothing.
        QCOMPARE(report.notices.size(), std::size_t(2));
        QVERIFY(report.notices[0].reason.find("1904") != std::string::npos);
        QVERIFY(report.notices[1].reason.find("ＭＳ Ｐゴシック") != std::string::npos);
        QVERIFY(report.notices[0].lossless && report.notices[1].lossless);

        const checker::XlsCheckResult check = checker::checkXls(result.string());
        QVERIFY2(check.clean(), qPrintable(QString::fromStdString(check.error + " " + (check.findings.empty() ? "" : check.findings[0]))));
        QVERIFY(streamOf(result, u"\x05SummaryInformation").find("Brinvale") != std::string::npos);
        QVERIFY(streamOf(result, u"Workbook").find(std::string("\x01" "other.xls", 10)) != std::string::npos);

        const QString a = QString::fromStdString((m_folder / "A.xls").string());
        const QString b = QString::fromStdString((m_folder / "B.xls").string());
        QJsonObject job{{"label", "A + B"}, {"result", QString::fromStdString(result.string())}};
        job["sheets"] = QJsonArray{sheetEntry("Sheet1"), sheetEntry("Data", a, "Data"), sheetEntry("Other", a, "Other"),
                                   sheetEntry("Secret", a, "Secret"), sheetEntry("Data (2)", b, "Data", 8.0 / 7, 1462)};
        int exit = 0;
        QString out = runReader(qEnvironmentVariable("BRINVALE_READERS") + "/compare_xls.py", {job}, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));
        job["names"] = nameList({{"Rate", nullptr, "Data!$B$1"},
                                 {"Local", "Data", "Data!$A$1"},
                                 {"Print_Area", "Data", "Data!$A$1:$C$10"},
                                 {"Same", nullptr, "0.5"},
                                 {"Rate", "Data (2)", "'Data (2)'!$A$2"}});
        out = runReader(BRINVALE_BIFF_TESTS "/compare_biff_formats.py", {job}, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));
    }

    void splitWritesOneBookPerSheet()
    {
        QVERIFY(bookC().write((m_folder / "C.xls").string()));
        RecordingEngines engines;
        const workbook::Report report = workbook::splitSheets(engines, {m_folder, "C.xls", false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY(report.everythingWritten());
        const QString c = QString::fromStdString((m_folder / "C.xls").string());
        QJsonArray jobs;
        const char* sheets[] = {"Report", "Notes"};
        for (int i = 0; i < 2; ++i) {
            const fs::path result = m_folder / ("新C" + std::to_string(i + 1) + ".xls");
            const checker::XlsCheckResult check = checker::checkXls(result.string());
            QVERIFY2(check.clean(), qPrintable(QString::fromStdString(check.error + " " + (check.findings.empty() ? "" : check.findings[0]))));
            QJsonObject job{{"label", QString("split %1").arg(i + 1)}, {"result", QString::fromStdString(result.string())}};
            job["sheets"] = QJsonArray{sheetEntry(sheets[i], c, sheets[i]), sheetEntry("Sheet1")};
            jobs.append(job);
        }
        int exit = 0;
        QString out = runReader(qEnvironmentVariable("BRINVALE_READERS") + "/compare_xls.py", jobs, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));
        // Each result holds the names that point at its sheet, and no link to the source.
        QJsonObject first = jobs[0].toObject(), second = jobs[1].toObject();
        first["names"] = nameList({{"Total", nullptr, "Report!$B$2"}, {"Print_Titles", "Report", "Report!$A$1:$IV$1"}});
        second["names"] = nameList({{"NotesCell", nullptr, "Notes!$A$1"}});
        out = runReader(BRINVALE_BIFF_TESTS "/compare_biff_formats.py", {first, second}, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));
    }

    // What the engine does not carry yet keeps the book with the office, decided by a
    // scan before any work.
    void scanFindsWhatStaysWithTheOffice_data()
    {
        QTest::addColumn<QByteArray>("extraRecords");
        QTest::addColumn<bool>("externalLink");
        QTest::addColumn<QString>("found");
        auto rec = [](unsigned id, const Bytes& data) {
            Bytes out;
            record(out, id, data);
            return QByteArray::fromStdString(out);
        };
        QTest::newRow("a plain book") << QByteArray() << false << QString();
        QTest::newRow("a comment") << rec(0x001C, Bytes(12, '\0')) << false << "NOTE";
        QTest::newRow("a drawing without objects") << rec(0x00EC, Bytes(8, '\0')) << false << QString();
        QTest::newRow("a drawing with an object") << rec(0x00EC, Bytes(8, '\0')) + rec(0x005D, Bytes(26, '\0')) << false << "OBJ";
        QTest::newRow("an object") << rec(0x005D, Bytes(26, '\0')) << false << "OBJ";
        QTest::newRow("an embedded chart") << rec(0x0809, Bytes("\x00\x06\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16)) + rec(0x000A, {})
                                          << false << "BOF type 32";
        QTest::newRow("a link to another book") << QByteArray() << true << QString();
    }
    void scanFindsWhatStaysWithTheOffice()
    {
        QFETCH(QByteArray, extraRecords);
        QFETCH(bool, externalLink);
        QFETCH(QString, found);
        Book b;
        Sheet& s = b.addSheet("S");
        s.cells = {Cell::number(0, 0, 1)};
        s.extraRecords = extraRecords.toStdString();
        if (externalLink) {
            b.externalBooks.push_back({"\x01" "other.xls", {"Ext"}});
            s.cells.push_back(Cell::formula(1, 0, ptg::ref3d(b.externalIxti(0, 0, 0), 0, 0), 7));
        }
        QVERIFY(b.write((m_folder / "S.xls").string()));
        const workbook::biff::BookScan scan = workbook::biff::scanBook(m_folder / "S.xls");
        QCOMPARE(scan.officeOnly.empty() ? QString() : QString::fromStdString(scan.officeOnly.front()), found);
    }

    // A split result refers to the sheets it does not hold in the source book, by its
    // file name beside the result, with their values cached.
    void splitLinksToSheetsLeftBehind()
    {
        QVERIFY(bookA().write((m_folder / "A.xls").string()));
        RecordingEngines engines;
        const workbook::Report report = workbook::splitSheets(engines, {m_folder, "A.xls", false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QCOMPARE(report.written.size(), std::size_t(3));
        const fs::path result = m_folder / "新A1.xls";
        const checker::XlsCheckResult check = checker::checkXls(result.string());
        QVERIFY2(check.clean(), qPrintable(QString::fromStdString(check.error + " " + (check.findings.empty() ? "" : check.findings[0]))));
        const std::string stream = streamOf(result, u"Workbook");
        std::string notices;
        for (const auto& n : report.notices) notices += n.reason + "\n";
        QVERIFY2(stream.find(std::string("\x01" "A.xls", 6)) != std::string::npos, notices.c_str());
        QVERIFY(stream.find(m_folder.string()) == std::string::npos);
        const QString a = QString::fromStdString((m_folder / "A.xls").string());
        QJsonObject job{{"label", "A split 1"}, {"result", QString::fromStdString(result.string())}};
        job["sheets"] = QJsonArray{sheetEntry("Data", a, "Data"), sheetEntry("Sheet1")};
        int exit = 0;
        QString out = runReader(qEnvironmentVariable("BRINVALE_READERS") + "/compare_xls.py", {job}, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));
        job["names"] = nameList({{"Rate", nullptr, "Data!$B$1"}, {"Local", "Data", "Data!$A$1"}, {"Print_Area", "Data", "Data!$A$1:$C$10"},
                                 {"Same", nullptr, "0.5"}});
        out = runReader(BRINVALE_BIFF_TESTS "/compare_biff_formats.py", {job}, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));
    }

    // A VBA project never comes along, and the notice names its book; XFs beyond the
    // format's limit are reported, never dropped in silence.
    void macrosAndTooManyFormatsAreSaid()
    {
        Book macros = bookC();
        macros.extraStreams.push_back({"_VBA_PROJECT_CUR/VBA/dir", Bytes(64, '\x01')});
        QVERIFY(macros.write((m_folder / "M.xls").string()));
        Book many;
        many.addSheet("Many");
        for (unsigned i = 0; i < 4100; ++i) {
            Xf x;
            x.format = 2;
            x.indent = i % 16;   // 4,100 different formats
            x.hAlign = i / 16 % 7;
            x.rotation = i / 112;
            many.sheets[0].cells.push_back(Cell::number(i / 10, i % 10, i, many.addXf(x)));
        }
        QVERIFY(many.write((m_folder / "X.xls").string()));
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"M.xls", "X.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        const fs::path result = m_folder / "新ExcelFile.xls";
        QVERIFY(fs::exists(result));
        std::vector<std::string> notices;
        for (const auto& n : report.notices) notices.push_back(n.reason);
        QVERIFY2(notices.size() == 2, notices.empty() ? "none" : notices[0].c_str());
        QVERIFY(notices[0].find("M.xls のマクロ") == 0);
        QVERIFY(notices[1].find("X.xls のセルの書式") == 0 && notices[1].find("4050") != std::string::npos);
        QVERIFY(!workbook::cfb::CompoundFile::open(result).hasStorage(u"_VBA_PROJECT_CUR"));
        const checker::XlsCheckResult check = checker::checkXls(result.string());
        QVERIFY2(check.clean(), qPrintable(QString::fromStdString(check.error + " " + (check.findings.empty() ? "" : check.findings[0]))));
    }

    // Which number formats show dates, whose constants move with the date system.
    void dateFormats_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("date");
        QTest::newRow("built-in date") << 14 << QString() << true;
        QTest::newRow("built-in Japanese month and day") << 56 << QString() << true;
        QTest::newRow("built-in Japanese time") << 32 << QString() << false;
        QTest::newRow("a date of its own") << 164 << "yyyy/mm/dd" << true;
        QTest::newRow("an era") << 164 << "[$-411]ggge\"年\"m\"月\"d\"日\"" << true;
        QTest::newRow("a time of day") << 164 << "h:mm" << false;
        QTest::newRow("a duration") << 164 << "[h]:mm" << false;
        QTest::newRow("General in capitals") << 164 << "GENERAL" << false;
        QTest::newRow("scientific") << 164 << "0.00E+00" << false;
        QTest::newRow("a quoted d") << 164 << "\"d\"0" << false;
    }
    void dateFormats()
    {
        QFETCH(int, id);
        QFETCH(QString, code);
        QFETCH(bool, date);
        QCOMPARE(workbook::biff::isDateFormat(std::uint16_t(id), code.toStdU16String()), date);
    }

    // A BIFF8 book the engine does not carry whole is merged by the office as before.
    void bookWithCommentsGoesToTheOffice()
    {
        Book b = bookC();
        Bytes note;
        record(note, 0x001C, Bytes(12, '\0'));
        b.sheets[0].extraRecords = note;
        QVERIFY(b.write((m_folder / "N.xls").string()));
        QVERIFY(bookA().write((m_folder / "A.xls").string()));
        const workbook::biff::BookScan scan = workbook::biff::scanBook(m_folder / "N.xls");
        QVERIFY(!scan.officeOnly.empty());
        QCOMPARE(workbook::biff::scanBook(m_folder / "A.xls").officeOnly.size(), std::size_t(0));
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_folder;
};

QTEST_GUILESS_MAIN(TestBiffEngine)
#include "test_biff_engine.moc"
