// The BIFF8 engine through the jobs, on books the tests build: merges and splits are
// read back by readers that are not the engine (xlrd with formatting, LibreOffice) and
// compared with their sources, the structural checker looks at every result, and no
// office may be started for them.
#include "checker/biff_checker.h"
#include "support/biff_builder.h"
#include "support/biff_drawing_builder.h"
#include "support/corpus.h"
#include "support/engine_rig.h"
#include "support/xls_check.h"
#include "support/xls_fixture.h"
#include "workbook/biff/biff_application.h"
#include "workbook/biff/book_scan.h"
#include "workbook/biff/style_remap.h"
#include "workbook/cfb/compound_file.h"
#include "workbook/engines.h"
#include "workbook/jobs.h"

#include <functional>
#include <set>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace fs = std::filesystem;
using namespace biffbuild;

namespace {

using testsupport::checkOf;
using testsupport::python;
using testsupport::readJson;
using testsupport::RecordingEngines;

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

// Puts on sheet s of b a drawing of one group of two rectangles, as Excel and
// LibreOffice write grouped shapes: the group's own shape (FSPGR, a client anchor, an
// OBJ of type 0 holding ftGmo) opens a nested group container whose children are
// placed by child anchors, each with an OBJ of its own; and b's drawing group.
void addGroupDrawing(Book& b, std::size_t s, unsigned dgid)
{
    const std::uint32_t base = 1024 * dgid;
    auto fsp = [&](std::uint32_t spid, std::uint32_t flags, unsigned shapeType) {
        Bytes d;
        put32(d, base + spid);
        put32(d, flags);
        return art(2, shapeType, 0xF00A, d);
    };
    Bytes opt;
    put16(opt, 0x0080);
    put32(opt, 0);
    const Bytes props = art(3, 1, 0xF00B, opt);
    Bytes clientAnchor(18, '\0');
    set16(clientAnchor, 2, 1);
    set16(clientAnchor, 4, 2);
    set16(clientAnchor, 10, 4);
    set16(clientAnchor, 14, 8);
    Bytes childBox;
    for (unsigned v : {0u, 0u, 500u, 400u}) put32(childBox, v);
    Bytes groupBox;
    for (unsigned v : {0u, 0u, 1000u, 800u}) put32(groupBox, v);
    const Bytes clientData = art(0, 0, 0xF011, {});
    // The shapes, each ending with its client data, after which its OBJ comes.
    const Bytes groupShape = art(15, 0, 0xF004, art(1, 0, 0xF009, groupBox) + fsp(1, 0x201, 0) + art(0, 0, 0xF010, clientAnchor) + clientData);
    std::vector<Bytes> children;
    for (std::uint32_t k = 0; k < 2; ++k)
        children.push_back(art(15, 0, 0xF004, fsp(2 + k, 0xA02, 1) + props + art(0, 0, 0xF00F, childBox) + clientData));
    const Bytes inner = art(15, 0, 0xF003, groupShape + children[0] + children[1]);
    Bytes patriarchFsp;
    put32(patriarchFsp, base);
    put32(patriarchFsp, 5);
    const Bytes patriarch = art(15, 0, 0xF004, art(1, 0, 0xF009, Bytes(16, '\0')) + art(2, 0, 0xF00A, patriarchFsp));
    Bytes fdg;
    put32(fdg, 4);
    put32(fdg, base + 3);
    const Bytes drawing = art(15, 0, 0xF002, art(0, dgid, 0xF008, fdg) + art(15, 0, 0xF003, patriarch + inner));
    // Cut after each client data: the group shape's, then each child's.
    std::vector<std::size_t> cuts;
    for (std::size_t at = drawing.find(clientData); at != std::string::npos; at = drawing.find(clientData, at + 1))
        cuts.push_back(at + clientData.size());
    QVERIFY(cuts.size() == 3);
    Bytes out;
    std::size_t from = 0;
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        record(out, 0x00EC, drawing.substr(from, cuts[k] - from));
        from = cuts[k];
        Bytes obj;
        put16(obj, 0x15);
        put16(obj, 0x12);
        put16(obj, k == 0 ? 0x00 : 0x02);   // group, rectangle
        put16(obj, unsigned(k + 1));
        put16(obj, 0x6011);
        obj += Bytes(12, '\0');
        if (k == 0) {   // ftGmo
            put16(obj, 0x06);
            put16(obj, 2);
            put16(obj, 0);
        }
        put32(obj, 0);
        record(out, 0x005D, obj);
    }
    b.sheets[s].extraRecords += out;
    Bytes fdgg;
    put32(fdgg, base + 4);
    put32(fdgg, 1 + dgid);
    put32(fdgg, 4);
    put32(fdgg, 1);
    for (unsigned k = 1; k <= dgid; ++k) {
        put32(fdgg, k == dgid ? dgid : 0);
        put32(fdgg, k == dgid ? 4 : 0);
    }
    record(b.extraGlobals, 0x00EB, art(15, 0, 0xF000, art(0, 0, 0xF006, fdgg)));
}

// The JSON a reader script prints for files.
// [[sheet name, what it holds...], ...] as an object by sheet name, of the first item.
QJsonObject bySheet(const QJsonValue& sheets)
{
    QJsonObject out;
    for (const QJsonValue& s : sheets.toArray()) out[s.toArray()[0].toString()] = s.toArray()[1];
    return out;
}


// The records of a result's stream with the given id, at any depth, in order.
std::vector<std::string> recordsOf(const std::string& stream, unsigned wanted)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        const unsigned id = unsigned(std::uint8_t(stream[at])) | unsigned(std::uint8_t(stream[at + 1])) << 8;
        const unsigned size = unsigned(std::uint8_t(stream[at + 2])) | unsigned(std::uint8_t(stream[at + 3])) << 8;
        if (id == wanted) out.push_back(stream.substr(at + 4, size));
        at += 4 + size;
    }
    return out;
}

// What an independent walk of a result's OfficeArt records finds.
struct DrawingFacts {
    std::vector<std::uint32_t> dgids;                  // per drawing, in sheet order
    std::vector<std::vector<std::uint32_t>> spids;     // per drawing
    std::vector<std::vector<std::uint32_t>> pibs;      // per drawing
    std::vector<std::pair<std::uint32_t, std::uint32_t>> clusters;
    std::uint32_t cidcl = 0, cdgSaved = 0, spidMax = 0;
    std::vector<std::uint32_t> blipRefs;
};

std::uint32_t le32(const std::string& d, std::size_t at)
{
    return std::uint32_t(std::uint8_t(d[at])) | std::uint32_t(std::uint8_t(d[at + 1])) << 8 | std::uint32_t(std::uint8_t(d[at + 2])) << 16
           | std::uint32_t(std::uint8_t(d[at + 3])) << 24;
}
unsigned le16(const std::string& d, std::size_t at) { return unsigned(std::uint8_t(d[at])) | unsigned(std::uint8_t(d[at + 1])) << 8; }

void walkArt(const std::string& d, std::size_t from, std::size_t to, const std::function<void(unsigned, unsigned, std::size_t, std::size_t)>& f)
{
    for (std::size_t at = from; at + 8 <= to;) {
        const unsigned vi = le16(d, at), type = le16(d, at + 2);
        const std::size_t len = le32(d, at + 4);
        f(type, vi >> 4, at + 8, len);
        if ((vi & 15) == 15) walkArt(d, at + 8, std::min(to, at + 8 + len), f);
        at += 8 + len;
    }
}

DrawingFacts drawingFacts(const std::string& stream)
{
    DrawingFacts facts;
    std::string dgg, sheet;
    int depth = 0;
    unsigned last = 0;
    bool globals = true;
    auto endSheet = [&] {
        if (sheet.empty()) return;
        facts.spids.emplace_back();
        facts.pibs.emplace_back();
        walkArt(sheet, 0, sheet.size(), [&](unsigned type, unsigned inst, std::size_t body, std::size_t len) {
            if (type == 0xF008) facts.dgids.push_back(inst);
            if (type == 0xF00A) facts.spids.back().push_back(le32(sheet, body));
            if (type == 0xF00B)
                for (std::size_t p = 0; p < inst && 6 * p + 6 <= len; ++p)
                    if ((le16(sheet, body + 6 * p) & 0xC000) == 0x4000 || le16(sheet, body + 6 * p) == 0x0104)
                        facts.pibs.back().push_back(le32(sheet, body + 6 * p + 2));
        });
        sheet.clear();
    };
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        const unsigned id = le16(stream, at), size = le16(stream, at + 2);
        const std::string data = stream.substr(at + 4, size);
        if (id == 0x0809) ++depth;
        if (id == 0x000A && --depth == 0) {
            endSheet();
            globals = false;
        }
        if (globals && (id == 0x00EB || (id == 0x003C && last == 0x00EB))) dgg += data;
        if (id == 0x00EC) sheet += data;
        if (id != 0x003C) last = id;
        at += 4 + size;
    }
    walkArt(dgg, 0, dgg.size(), [&](unsigned type, unsigned, std::size_t body, std::size_t len) {
        if (type == 0xF006) {
            facts.spidMax = le32(dgg, body);
            facts.cidcl = le32(dgg, body + 4);
            facts.cdgSaved = le32(dgg, body + 12);
            for (std::size_t k = 16; k + 8 <= len; k += 8) facts.clusters.emplace_back(le32(dgg, body + k), le32(dgg, body + k + 4));
        }
        if (type == 0xF007) facts.blipRefs.push_back(le32(dgg, body + 24));
    });
    return facts;
}

// A result's names as the NAME records hold them: text, scope (itab), flags, tokens.
struct ResultName {
    std::string text;
    unsigned itab = 0, flags = 0;
    std::string rgce;
};
std::vector<ResultName> namesOf(const std::string& stream)
{
    std::vector<ResultName> out;
    for (const std::string& d : recordsOf(stream, 0x0018)) {
        const unsigned cch = std::uint8_t(d[3]), cce = le16(d, 4);
        const bool wide = d[14] & 1;
        std::string text;
        for (unsigned i = 0; i < cch; ++i) text.push_back(d[15 + (wide ? 2 * i : i)]);
        out.push_back({text, le16(d, 8), le16(d, 0), d.substr(15 + cch * (wide ? 2 : 1), cce)});
    }
    return out;
}

// The sheet an EXTERNSHEET entry of a result points at in the result itself, or -1.
int sheetOfIxti(const std::string& stream, unsigned ixti)
{
    const std::string xs = recordsOf(stream, 0x0017).at(0);
    const std::vector<std::string> supBooks = recordsOf(stream, 0x01AE);
    const unsigned sb = le16(xs, 2 + 6 * ixti);
    if (sb >= supBooks.size() || le16(supBooks[sb], 2) != 0x0401) return -1;
    return int(le16(xs, 2 + 6 * ixti + 2));
}

// The tokens of the macro each OBJ of a result runs (ftMacro right after ftCmo: its
// header, cbFmla, cce, four unused bytes), "" for none.
std::vector<std::string> macrosOf(const std::string& stream)
{
    std::vector<std::string> out;
    for (const std::string& d : recordsOf(stream, 0x005D))
        out.push_back(d.size() > 34 && le16(d, 22) == 0x04 ? d.substr(34, le16(d, 28)) : std::string());
    return out;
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

        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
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
            const QString check = checkOf(result);
            QVERIFY2(check.isEmpty(), qPrintable(check));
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
    void largeMergeIsWrittenWhole()
    {
        // A result far past the sheets' in-memory spool and past the 109 FAT sectors the
        // header lists: the sheets go through the temporary file, their INDEX and DBCELL
        // offsets and BOUNDSHEET positions still right, every value where it was.
        for (const char* name : {"L1.xls", "L2.xls"}) {
            Book b;
            b.addSheet("Big");
            b.addSheet("Small");
            std::vector<Cell>& cells = b.sheets[0].cells;
            for (unsigned r = 0; r < 4000; ++r)
                for (unsigned c = 0; c < 50; ++c)
                    cells.push_back(c % 10 == 9 ? Cell::formula(r, c, ptg::ref(r, c - 1) + ptg::integer(1) + ptg::add(), r + 1.5 * c)
                                                : Cell::number(r, c, r * 100.0 + c + 0.25));
            b.sheets[1].cells = {Cell::label(0, 0, name)};
            QVERIFY(b.write((m_folder / name).string()));
        }
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"L1.xls", "L2.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.saveFailures.empty(), report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        QVERIFY(fs::file_size(result) > 7'500'000);
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
        const QString l1 = QString::fromStdString((m_folder / "L1.xls").string());
        const QString l2 = QString::fromStdString((m_folder / "L2.xls").string());
        QJsonObject job{{"label", "large"}, {"result", QString::fromStdString(result.string())}};
        job["sheets"] = QJsonArray{sheetEntry("Sheet1"), sheetEntry("Big", l1, "Big"), sheetEntry("Small", l1, "Small"),
                                   sheetEntry("Big (2)", l2, "Big"), sheetEntry("Small (2)", l2, "Small")};
        int exit = 0;
        const QString out = runReader(qEnvironmentVariable("BRINVALE_READERS") + "/compare_xls.py", {job}, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));
    }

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
        auto obj = [&](unsigned ot, const Bytes& more) {
            Bytes d;
            put16(d, 0x15);
            put16(d, 0x12);
            put16(d, ot);
            put16(d, 1);
            put16(d, 0x4011);
            d += Bytes(12, '\0') + more + Bytes(4, '\0');
            return rec(0x005D, d);
        };
        Bytes pictFmla;
        put16(pictFmla, 0x09);
        put16(pictFmla, 6);
        pictFmla += Bytes(6, '\0');
        Bytes txoFormula(18, '\0');
        set16(txoFormula, 16, 7);
        QTest::newRow("a plain book") << QByteArray() << false << QString();
        QTest::newRow("a comment") << rec(0x001C, Bytes(12, '\0')) << false << QString();
        QTest::newRow("a picture") << obj(0x08, {}) << false << QString();
        QTest::newRow("a text box") << obj(0x06, {}) + rec(0x01B6, Bytes(18, '\0')) << false << QString();
        QTest::newRow("an object without its common data") << rec(0x005D, Bytes(26, '\0')) << false << "OBJ without its common data";
        Bytes macro;
        put16(macro, 0x04);
        put16(macro, 6);
        macro += Bytes(6, '\0');
        QTest::newRow("a check box") << obj(0x0B, {}) << false << QString();
        QTest::newRow("a button running a macro") << obj(0x07, macro) << false << QString();
        QTest::newRow("a dialog frame") << obj(0x0F, {}) << false << QString();
        QTest::newRow("a picture with an empty formula") << obj(0x08, pictFmla) << false << QString();
        Bytes embedded;
        put32(embedded, 7);
        QTest::newRow("an embedded OLE object") << obj(0x08, pictureSubs(0x0001, kPtgTbl, embedded)) << false << QString();
        QTest::newRow("an object linked to another file (DDE)") << obj(0x08, pictureSubs(0x0003, Bytes("\x39\0\0\1\0\0\0", 7), {}))
                                                                << false << "OBJ linked to another file";
        QTest::newRow("an OLE object linked to another file") << obj(0x08, pictureSubs(0x0001, Bytes("\x39\0\0\1\0\0\0", 7), {}))
                                                              << false << "OBJ linked to another file";
        QTest::newRow("a broken picture formula") << obj(0x08, pictureSubs(0x0001, kPtgTbl, embedded).substr(0, 12) + Bytes("\x09\0\x02\0\x30\0", 6))
                                                  << false << "OBJ with a broken picture formula";
        QTest::newRow("a text box showing a cell") << rec(0x01B6, txoFormula) << false << QString();
        QTest::newRow("old picture data on a sheet") << rec(0x007F, Bytes(8, '\0')) + rec(0x003C, Bytes(6, 'c')) << false << QString();
        QTest::newRow("a drawing without objects") << rec(0x00EC, Bytes(8, '\0')) << false << QString();
        const QByteArray chartBof = rec(0x0809, Bytes("\x00\x06\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16));
        QTest::newRow("an embedded chart") << obj(0x05, {}) + chartBof + rec(0x000A, {}) << false << QString();
        QTest::newRow("a chart substream without its object") << chartBof + rec(0x000A, {}) << false << "BOF type 32";
        Bytes pictureFill;
        put16(pictureFill, 0x4186);   // fillBlip, a BLIP index
        put32(pictureFill, 1);
        Bytes gelFrame;
        put16(gelFrame, 3 | 1 << 4);
        put16(gelFrame, 0xF00B);
        put32(gelFrame, 6);
        gelFrame += pictureFill;
        QTest::newRow("a chart filled with a picture") << obj(0x05, {}) + chartBof + rec(0x1066, gelFrame) + rec(0x000A, {}) << false
                                                       << QString();
        QTest::newRow("a chart holding a text box") << obj(0x05, {}) + chartBof + obj(0x06, {}) + rec(0x000A, {}) << false << QString();
        QTest::newRow("a chart holding an OLE object") << obj(0x05, {}) + chartBof + obj(0x08, pictFmla) + rec(0x000A, {}) << false
                                                       << "OBJ with a picture formula inside a chart";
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
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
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
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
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

    // Comments and pictures move with their sheets: each drawing gets its own id and
    // shape-id cluster in the result's one drawing group, equal images are stored once
    // with their uses counted, and xlrd reads the comments' text, authors and fonts as
    // in the sources.
    void drawingsMoveWithTheirSheets()
    {
        const Bytes png1(40, '\x11'), png2(52, '\x22');
        Book p = bookC();
        const unsigned bold = p.addFont({"Arial", 200, true});
        addDrawing(p, 0, 1, {{1, 1, "担当: 山田", "山田 太郎", bold}, {3, 2, "", "", 0, 1}, {4, 0, "確認済み", "鈴木", 0}},
                   {blipEntry(png1, 1)});
        record(p.extraGlobals, 0x008D, Bytes("\x01\x00", 2));   // objects shown as placeholders
        Book q = bookC();
        q.addFont({"Arial", 240});
        q.addFont({"Arial", 260});
        const unsigned italic = q.addFont({"ＭＳ Ｐゴシック", 220, false, true});
        // Drawing 2 in q, an image q stores twice (its first copy unused) and one p has.
        addDrawing(q, 1, 2, {{0, 0, "Q の注記", "Q", italic}, {5, 5, "", "", 0, 2}, {6, 6, "", "", 0, 3}},
                   {blipEntry(png2, 0), blipEntry(png1, 1), blipEntry(png2, 1)});
        QVERIFY(p.write((m_folder / "P.xls").string()));
        QVERIFY(q.write((m_folder / "Q.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "Q.xls").officeOnly, std::vector<std::string>{});

        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "Q.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.saveFailures.empty(), report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));

        const DrawingFacts facts = drawingFacts(streamOf(result, u"Workbook"));
        // P's Report, then Q's Notes: drawings 1 and 2, each in a cluster of its own.
        QCOMPARE(facts.dgids, (std::vector<std::uint32_t>{1, 2}));
        QCOMPARE(facts.spids, (std::vector<std::vector<std::uint32_t>>{{1024, 1025, 1026, 1027}, {2048, 2049, 2050, 2051}}));
        QCOMPARE(facts.cidcl, 3u);
        QCOMPARE(facts.cdgSaved, 2u);
        QCOMPARE(facts.clusters, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 4}, {2, 4}}));
        QVERIFY(facts.spidMax > 2051);
        // png1 once for both books, png2 once: q's unused copy is not carried.
        QCOMPARE(facts.pibs, (std::vector<std::vector<std::uint32_t>>{{1}, {1, 2}}));
        QCOMPARE(facts.blipRefs, (std::vector<std::uint32_t>{2, 1}));
        const std::vector<std::string> hideObj = recordsOf(streamOf(result, u"Workbook"), 0x008D);
        QVERIFY(!hideObj.empty() && le16(hideObj.back(), 0) == 1);   // as the first book shows them

        QProcess xlrd;
        xlrd.start(python(), {BRINVALE_BIFF_TESTS "/notes_by_xlrd.py", QString::fromStdString((m_folder / "P.xls").string()),
                              QString::fromStdString((m_folder / "Q.xls").string()), QString::fromStdString(result.string())});
        QVERIFY(xlrd.waitForFinished(60000));
        const QByteArray err = xlrd.readAllStandardError();
        QVERIFY2(xlrd.exitCode() == 0, err.constData());
        const QJsonObject notes = QJsonDocument::fromJson(xlrd.readAllStandardOutput()).object();
        const QJsonObject fromP = bySheet(notes[QString::fromStdString((m_folder / "P.xls").string())]);
        const QJsonObject fromQ = bySheet(notes[QString::fromStdString((m_folder / "Q.xls").string())]);
        const QJsonObject merged = bySheet(notes[QString::fromStdString(result.string())]);
        QCOMPARE(fromP["Report"].toArray().size(), 2);
        QCOMPARE(merged["Report"], fromP["Report"]);
        QCOMPARE(merged["Notes (2)"], fromQ["Notes"]);
        QCOMPARE(merged["Notes"].toArray().size(), 0);
        QVERIFY(merged["Notes (2)"].toArray()[0].toArray()[4].toArray()[1].toArray()[4].toBool());   // the italic run
    }

    // Two books' global names of one text whose ixti name different sheets (each book
    // numbers its EXTERNSHEET entries its own way, as Gnumeric and LibreOffice do) have
    // two meanings: the second book's copies get a name of their own, and its formulas
    // read its own sheet, not the first book's.
    void namesOfEqualTokensOnOtherSheetsStayApart()
    {
        auto bookWith = [](unsigned firstXti) {
            Book b;
            b.addSheet("One");
            b.addSheet("Two");
            const unsigned ixti = b.selfIxti(firstXti, firstXti);
            b.selfIxti(1 - firstXti, 1 - firstXti);
            b.names.push_back({"Pick", 0, 0, ptg::ref3d(ixti, 0, 0), false});
            b.sheets[0].cells = {Cell::number(0, 0, 10), Cell::formula(1, 0, ptg::name(1), firstXti ? 20 : 10)};
            b.sheets[1].cells = {Cell::number(0, 0, 20)};
            return b;
        };
        QVERIFY(bookWith(0).write((m_folder / "P.xls").string()));
        QVERIFY(bookWith(1).write((m_folder / "Q.xls").string()));   // its ixti 0 is Two
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "Q.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done, report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString p = QString::fromStdString((m_folder / "P.xls").string());
        const QString q = QString::fromStdString((m_folder / "Q.xls").string());
        QJsonObject job{{"label", "P + Q"}, {"result", QString::fromStdString(result.string())}};
        job["sheets"] = QJsonArray{sheetEntry("Sheet1"), sheetEntry("One", p, "One"), sheetEntry("Two", p, "Two"),
                                   sheetEntry("One (2)", q, "One"), sheetEntry("Two (2)", q, "Two")};
        int exit = 0;
        QString out = runReader(qEnvironmentVariable("BRINVALE_READERS") + "/compare_xls.py", {job}, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));
        job["names"] = nameList({{"Pick", nullptr, "One!$A$1"},
                                 {"Pick", "One (2)", "'Two (2)'!$A$1"},
                                 {"Pick", "Two (2)", "'Two (2)'!$A$1"}});
        out = runReader(BRINVALE_BIFF_TESTS "/compare_biff_formats.py", {job}, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));
    }

    // A 1900 book's date before 1904-01-01 (a zero date, "1900/1/0", is common) has no
    // serial in a 1904 result: it is moved like every date, and the user hears that
    // it no longer shows as a date; later dates move silently.
    void datesBefore1904InA1904ResultAreSaid_data()
    {
        QTest::addColumn<double>("serial");
        QTest::addColumn<bool>("said");
        QTest::newRow("zero date") << 0.0 << true;
        QTest::newRow("1903-12-31") << 1461.0 << true;
        QTest::newRow("1904-01-01") << 1462.0 << false;
        QTest::newRow("2009-07-06") << 40000.0 << false;
    }
    void datesBefore1904InA1904ResultAreSaid()
    {
        QFETCH(double, serial);
        QFETCH(bool, said);
        Book first;
        first.date1904 = true;
        first.addSheet("First").cells = {Cell::number(0, 0, 1)};
        Book later;
        Xf date;
        date.format = 14;
        const unsigned dateXf = later.addXf(date);
        later.addSheet("Later").cells = {Cell::number(0, 0, serial, dateXf)};
        QVERIFY(first.write((m_folder / "P.xls").string()));
        QVERIFY(later.write((m_folder / "Q.xls").string()));
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "Q.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done, report.stopReason.c_str());
        const auto lost = std::find_if(report.notices.begin(), report.notices.end(), [](const workbook::Problem& p) {
            return !p.lossless && p.reason.find("1904 年 1 月 1 日より前") != std::string::npos;
        });
        QCOMPARE(lost != report.notices.end(), said);
        if (said) QVERIFY(lost->reason.find("Q.xls のシート「Later」") != std::string::npos);
    }

    // A book may define a built-in format id otherwise than the book before it: another
    // currency in 5, or a writer (Gnumeric) numbering its own formats from 50. Each
    // book's cells must still show their own format, and a definition both share stays
    // under its id.
    void builtInFormatIdsDefinedOtherwiseKeepTheirCode()
    {
        auto bookWith = [](const std::string& currency, const std::string& own) {
            Book b;
            b.formats = {{5, currency}, {50, own}, {6, "0.0"}};
            auto formatted = [&](unsigned id) {
                Xf x;
                x.format = id;
                return b.addXf(x);
            };
            const unsigned money = formatted(5), date = formatted(50), same = formatted(6);
            b.addSheet("Data").cells = {Cell::number(0, 0, 1200, money), Cell::number(1, 0, 40000, date), Cell::number(2, 0, 2.5, same)};
            return b;
        };
        QVERIFY(bookWith("\"$\"#,##0_);\\(\"$\"#,##0\\)", "yyyy\\-mm\\-dd;@").write((m_folder / "A.xls").string()));
        QVERIFY(bookWith("\"¥\"#,##0;\"¥\"\\-#,##0", "m/d").write((m_folder / "B.xls").string()));
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"A.xls", "B.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done, report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
        const QString a = QString::fromStdString((m_folder / "A.xls").string());
        const QString b = QString::fromStdString((m_folder / "B.xls").string());
        const QJsonObject job{{"label", "A + B"}, {"result", QString::fromStdString(result.string())},
                              {"sheets", QJsonArray{sheetEntry("Sheet1"), sheetEntry("Data", a, "Data"), sheetEntry("Data (2)", b, "Data")}}};
        int exit = 0;
        const QString out = runReader(BRINVALE_BIFF_TESTS "/compare_biff_formats.py", {job}, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));
        int sixes = 0;
        for (const std::string& f : recordsOf(streamOf(result, u"Workbook"), 0x041E)) sixes += le16(f, 0) == 6;
        QCOMPARE(sixes, 1);
    }

    // Grouped shapes (an OBJ of type 0 and the group's nested container) stay with the
    // BIFF8 engine and move with their sheet: every shape id of the group is the
    // result's, and the objects keep their order and types.
    void groupedShapesMoveWithTheirSheet()
    {
        Book p = bookC();
        addGroupDrawing(p, 1, 1);
        QVERIFY(p.write((m_folder / "P.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "P.xls").officeOnly, std::vector<std::string>{});
        Book q = bookC();
        addGroupDrawing(q, 1, 1);
        QVERIFY(q.write((m_folder / "Q.xls").string()));
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "Q.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.leftOut.empty(), report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
        const std::string stream = streamOf(result, u"Workbook");
        const DrawingFacts facts = drawingFacts(stream);
        QCOMPARE(facts.spids, (std::vector<std::vector<std::uint32_t>>{{1024, 1025, 1026, 1027}, {2048, 2049, 2050, 2051}}));
        QCOMPARE(facts.clusters, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 4}, {2, 4}}));
        std::vector<unsigned> types;
        for (const std::string& obj : recordsOf(stream, 0x005D)) types.push_back(le16(obj, 4));
        QCOMPARE(types, (std::vector<unsigned>{0, 2, 2, 0, 2, 2}));
    }

    // A split carries each sheet's drawing into a book of its own, with the images its
    // pictures show, also where the picture's image number lacks its fBid mark.
    void splitCarriesEachSheetsDrawing_data()
    {
        QTest::addColumn<bool>("unmarked");
        QTest::newRow("pib marked fBid (Excel)") << false;
        QTest::newRow("pib unmarked (Gnumeric)") << true;
    }
    void splitCarriesEachSheetsDrawing()
    {
        QFETCH(bool, unmarked);
        Book p = bookC();
        Shape picture{0, 3, "", "", 0, 1};
        picture.pibUnmarked = unmarked;
        addDrawing(p, 1, 1, {{2, 2, "メモ", "佐藤", 0}, picture}, {blipEntry(Bytes(30, '\x33'), 0), blipEntry(Bytes(30, '\x44'), 1)});
        QVERIFY(p.write((m_folder / "P.xls").string()));
        RecordingEngines engines;
        const workbook::Report report = workbook::splitSheets(engines, {m_folder, "P.xls", false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QCOMPARE(report.written.size(), std::size_t(2));
        const DrawingFacts none = drawingFacts(streamOf(m_folder / "新P1.xls", u"Workbook"));
        QVERIFY(none.dgids.empty() && none.blipRefs.empty());
        const DrawingFacts notes = drawingFacts(streamOf(m_folder / "新P2.xls", u"Workbook"));
        QCOMPARE(notes.dgids, std::vector<std::uint32_t>{1});
        QCOMPARE(notes.blipRefs, std::vector<std::uint32_t>{1});
        QCOMPARE(notes.pibs, std::vector<std::vector<std::uint32_t>>{{1}});   // the used image, renumbered
        const QString check = checkOf(m_folder / "新P2.xls");
        QVERIFY2(check.isEmpty(), qPrintable(check));
    }

    // An embedded chart moves with its sheet: its series formula points at the copy of
    // the sheet it shows, its font and its palette colours (line, fill) are the result's
    // own, as is the palette colour of a shape beside it.
    void embeddedChartsFollowTheirData()
    {
        Book p = bookC();
        auto pal = greyPalette();
        pal[20 - 8] = 0x123456;   // colour 20, which q defines otherwise, on a border of p
        p.palette = pal;
        p.addFont({"Verdana", 200});   // so that q's fonts move
        Xf bordered;
        bordered.left = {1, 20};
        p.sheets[0].cells.push_back(Cell::number(5, 5, 1, p.addXf(bordered)));
        Book q = bookC();
        q.fonts.push_back({"Arial", 240});
        q.fonts.push_back({"Arial", 260});
        const unsigned title = q.addFont({"Courier New", 280, true});
        q.palette = greyPalette();
        (*q.palette)[20 - 8] = 0xAB0102;
        const Bytes values = ptg::area3d(q.selfIxti(1, 1), 0, 0, 9, 0);   // Notes!$A$1:$A$10
        Shape box{8, 1, "", "", 0, 0, {}, 0x02, {}, 0x08000000 | 20};   // a rectangle filled with colour 20
        addDrawing(q, 0, 1, {{2, 2, "", "", 0, 0, chartStream(values, 20, title)}, box});
        QVERIFY(p.write((m_folder / "P.xls").string()));
        QVERIFY(q.write((m_folder / "Q.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "Q.xls").officeOnly, std::vector<std::string>{});
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "Q.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
        const std::string stream = streamOf(result, u"Workbook");

        // Sheet1, Report, Notes, Report (2), Notes (2): the series shows sheet 4.
        const std::vector<std::string> brai = recordsOf(stream, 0x1051);
        QCOMPARE(brai.size(), std::size_t(1));
        QCOMPARE(unsigned(std::uint8_t(brai[0][8])), 0x3Bu);
        const unsigned ixti = le16(brai[0], 9);
        const std::string externSheet = recordsOf(stream, 0x0017).at(0);
        QVERIFY(ixti < le16(externSheet, 0));
        QCOMPARE(le16(externSheet, 2 + 6 * ixti + 2), 4u);
        QCOMPARE(le16(externSheet, 2 + 6 * ixti + 4), 4u);
        QCOMPARE(brai[0].substr(11), values.substr(3));

        // The title's font: Courier New 14 pt bold, wherever the result keeps it.
        const std::vector<std::string> fonts = recordsOf(stream, 0x0031);
        const unsigned fontx = le16(recordsOf(stream, 0x1026).at(0), 0);
        const std::string& f = fonts.at(fontx >= 4 ? fontx - 1 : fontx);
        QCOMPARE(le16(f, 0), 280u);
        QCOMPARE(le16(f, 6), 700u);
        QCOMPARE(f.substr(16, 11), std::string("Courier New"));

        // The line keeps q's colour 20 in whichever slot the result gave it.
        const unsigned icv = le16(recordsOf(stream, 0x1007).at(0), 10);
        const std::string palette = recordsOf(stream, 0x0092).at(0);
        QVERIFY(icv >= 8 && icv < 64);
        QCOMPARE(le32(palette, 2 + 4 * (icv - 8)) & 0xFFFFFF, 0x0201ABu);
        // So does the rectangle's fill.
        std::string drawing;
        for (const std::string& d : recordsOf(stream, 0x00EC)) drawing += d;
        std::vector<std::uint32_t> fills;
        walkArt(drawing, 0, drawing.size(), [&](unsigned type, unsigned inst, std::size_t body, std::size_t) {
            for (std::size_t k = 0; type == 0xF00B && k < inst; ++k)
                if (le16(drawing, body + 6 * k) == 0x0181) fills.push_back(le32(drawing, body + 6 * k + 2));
        });
        const std::string gel = recordsOf(stream, 0x1066).at(0);
        walkArt(gel, 0, gel.size(), [&](unsigned type, unsigned, std::size_t body, std::size_t) {
            if (type == 0xF00B) fills.push_back(le32(gel, body + 2));
        });
        QCOMPARE(fills.size(), std::size_t(2));
        QCOMPARE(fills[1] & 0xFFFFFF00, 0x08000000u);
        QCOMPARE(le32(palette, 2 + 4 * ((fills[1] & 0xFF) - 8)) & 0xFFFFFF, 0x0201ABu);
        QCOMPARE(fills[0] & 0xFFFFFF00, 0x08000000u);
        QCOMPARE(le32(palette, 2 + 4 * ((fills[0] & 0xFF) - 8)) & 0xFFFFFF, 0x0201ABu);
        // Split alone, the chart's sheet points at its data in the source book beside
        // the result, by file name.
        const workbook::Report split = workbook::splitSheets(engines, {m_folder, "Q.xls", false}, {});
        QCOMPARE(split.written.size(), std::size_t(2));
        const std::string alone = streamOf(m_folder / "新Q1.xls", u"Workbook");
        const std::string series = recordsOf(alone, 0x1051).at(0);
        const std::string xtis = recordsOf(alone, 0x0017).at(0);
        const unsigned supBook = le16(xtis, 2 + 6 * le16(series, 9));
        const std::vector<std::string> supBooks = recordsOf(alone, 0x01AE);
        QVERIFY(supBook < supBooks.size());
        QVERIFY(supBooks[supBook].find(std::string("\x01" "Q.xls", 6)) != std::string::npos);
        QVERIFY(alone.find(m_folder.string()) == std::string::npos);
        QCOMPARE(engines.started, (std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8, workbook::EngineKind::Biff8}));
    }

    // A chart filled with a picture of its book's store shows the same image in the
    // result's store, kept once with a picture of another book, its count right.
    void chartPictureFillsShareTheStore()
    {
        const Bytes pngX(36, '\x44'), pngY(48, '\x55');
        Book p = bookC();
        addDrawing(p, 0, 1, {{1, 1, "", "", 0, 1}}, {blipEntry(pngY, 1)});
        Book q = bookC();
        const Bytes values = ptg::area3d(q.selfIxti(1, 1), 0, 0, 9, 0);
        addDrawing(q, 0, 1, {{2, 2, "", "", 0, 0, chartStream(values, 20, 0, 2)}}, {blipEntry(pngX, 0), blipEntry(pngY, 1)});
        QVERIFY(p.write((m_folder / "P.xls").string()));
        QVERIFY(q.write((m_folder / "Q.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "Q.xls").officeOnly, std::vector<std::string>{});
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "Q.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
        const std::string stream = streamOf(result, u"Workbook");
        const DrawingFacts facts = drawingFacts(stream);
        QCOMPARE(facts.blipRefs, std::vector<std::uint32_t>{2});   // pngY once, for the picture and the fill
        const std::string gel = recordsOf(stream, 0x1066).at(0);
        std::vector<std::uint32_t> pibs;
        walkArt(gel, 0, gel.size(), [&](unsigned type, unsigned inst, std::size_t body, std::size_t) {
            for (std::size_t k = 0; type == 0xF00B && k < inst; ++k)
                if (le16(gel, body + 6 * k) == 0x4186) pibs.push_back(le32(gel, body + 6 * k + 2));
        });
        QCOMPARE(pibs, std::vector<std::uint32_t>{1});
    }

    // A text box on an embedded chart comes along in the chart's own drawing (a drawing
    // id and shape ids of its own), showing the cell of the copy it showed.
    void chartsKeepTheirTextBoxes()
    {
        Book p = bookC();
        addDrawing(p, 0, 1, {{1, 1, "", "", 0, 1}}, {blipEntry(Bytes(30, '\x66'), 1)});
        Book q = bookC();
        const unsigned notes = q.selfIxti(1, 1);
        Book box;   // the chart's drawing, built as a sheet's: a text box showing Notes!$A$1
        box.addSheet("x");
        addDrawing(box, 0, 2, {{1, 1, "注", "", 0, 0, {}, 0, {}, 0, ptg::ref3d(notes, 0, 0)}});
        Bytes chart = chartStream(ptg::area3d(notes, 0, 0, 9, 0), 20, 0);
        chart.resize(chart.size() - 4);   // before its EOF
        chart += box.sheets[0].extraRecords;
        record(chart, 0x000A, {});
        addDrawing(q, 0, 1, {{2, 2, "", "", 0, 0, chart}});
        QVERIFY(p.write((m_folder / "P.xls").string()));
        QVERIFY(q.write((m_folder / "Q.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "Q.xls").officeOnly, std::vector<std::string>{});
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "Q.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.saveFailures.empty(), report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
        const std::string stream = streamOf(result, u"Workbook");

        // P's Report drawing 1; on Q's Report the sheet's drawing, then the chart's.
        const DrawingFacts facts = drawingFacts(stream);
        QCOMPARE(facts.dgids, (std::vector<std::uint32_t>{1, 3, 2}));
        QCOMPARE(facts.cdgSaved, 3u);
        std::set<std::uint32_t> spids;
        for (const auto& sheet : facts.spids)
            for (std::uint32_t id : sheet) {
                QVERIFY(spids.insert(id).second);
                QVERIFY(id < facts.spidMax);
            }
        QCOMPARE(spids.size(), std::size_t(2 + 2 + 2));   // each drawing's group shape and its one shape
        const std::vector<std::string> txo = recordsOf(stream, 0x01B6);
        QCOMPARE(txo.size(), std::size_t(1));
        QCOMPARE(unsigned(std::uint8_t(txo[0].at(24))), 0x3Au);
        QCOMPARE(sheetOfIxti(stream, le16(txo[0], 25)), 4);   // Sheet1, Report, Notes, Report (2), Notes (2)

        QString error;
        const QString file = QString::fromStdString(result.string());
        const QString source = QString::fromStdString((m_folder / "Q.xls").string());
        const QJsonObject read = readJson(BRINVALE_BIFF_TESTS "/objects_by_office.py", {source, file}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // This minimal chart is too little for LibreOffice to show, in the source as in
        // the result; it opens the result and sees the same on Q's sheets.
        QCOMPARE(read[file].toArray().size(), 5);
        QCOMPARE(read[file].toArray()[3].toArray()[2], read[source].toArray()[0].toArray()[2]);
    }

    // The cell a form control is linked to follows the copy of its sheet.
    void controlsKeepTheirLinkedCells()
    {
        Book q = bookC();
        const Bytes link = ptg::ref3d(q.selfIxti(1, 1), 1, 1);   // Notes!$B$2
        Bytes subs;
        put16(subs, 0x0A);   // ftCbls
        put16(subs, 12);
        subs += Bytes(12, '\0');
        Bytes fmla;
        put16(fmla, unsigned(link.size()));
        put32(fmla, 0);
        fmla += link;
        if (fmla.size() % 2) fmla.push_back('\0');
        put16(subs, 0x14);   // ftCblsFmla
        put16(subs, unsigned(fmla.size() + 2));
        put16(subs, unsigned(fmla.size()));
        subs += fmla;
        put16(subs, 0x12);   // ftCblsData
        put16(subs, 8);
        subs += Bytes(8, '\0');
        addDrawing(q, 0, 1, {{4, 4, "", "", 0, 0, {}, 0x0B, subs}});
        QVERIFY(bookC().write((m_folder / "P.xls").string()));
        QVERIFY(q.write((m_folder / "Q.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "Q.xls").officeOnly, std::vector<std::string>{});
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "Q.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
        const std::string stream = streamOf(result, u"Workbook");
        const std::vector<std::string> objs = recordsOf(stream, 0x005D);
        QCOMPARE(objs.size(), std::size_t(1));
        const std::size_t at = 22 + 16 + 4 + 2 + 2 + 4;   // ftCmo, ftCbls, ftCblsFmla's header, cbFmla, cce, unused
        QCOMPARE(unsigned(std::uint8_t(objs[0][at])), unsigned(std::uint8_t(link[0])));
        const unsigned ixti = le16(objs[0], at + 1);
        const std::string externSheet = recordsOf(stream, 0x0017).at(0);
        QCOMPARE(le16(externSheet, 2 + 6 * ixti + 2), 4u);   // Notes (2)
        QCOMPARE(objs[0].substr(at + 3, 4), link.substr(3));
    }

    // An embedded object comes with its storage and everything in it, under an id of its
    // own (two copies of one book use one id), an ActiveX control with its piece of the
    // Ctls stream and its linked cell, a picture of a range with its range on the copy
    // of its sheet; in a merge and in a split.
    // OBJs that all name one storage (no writer gives two objects one storage) would
    // each take a copy of it: a file of a megabyte made a result of gigabytes. The save
    // is refused, naming the source, before it holds more than the book itself.
    void objectsSharingOneStorageAreRefused()
    {
        Book b;
        b.addSheet("Report").cells = {Cell::number(0, 0, 1)};
        Bytes storage;
        put32(storage, 0x540D8FBC);
        addDrawing(b, 0, 1, std::vector<Shape>(3, Shape{1, 1, "", "", 0, 0, {}, 0x08, pictureSubs(0x0001, kPtgTbl, storage)}));
        b.extraStreams = {{"MBD540D8FBC/\x01Ole", Bytes(20, 'o')}, {"MBD540D8FBC/Workbook", Bytes(20000, 'w')}};
        QVERIFY(b.write((m_folder / "Shared.xls").string()));
        const std::unique_ptr<workbook::Application> app = workbook::biff::startBiffApplication();
        workbook::Workbook& result = app->Workbooks().Add();
        app->Workbooks().Open(m_folder / "Shared.xls").Sheets().Item(1).Copy(workbook::Where::Before, result.Sheets().Item(1));
        try {
            result.SaveAs(m_folder / "result.xls", workbook::FileFormat::Xls);
            QFAIL("the result was saved");
        } catch (const workbook::Error& e) {
            QCOMPARE(e.code(), workbook::ErrorCode::Corrupt);
            QVERIFY2(e.message().starts_with("Shared.xls は壊れています"), e.message().c_str());
        }
        QVERIFY(!fs::exists(m_folder / "result.xls"));
    }

    // A save of several books reads each source's stream again when it comes to it (it
    // holds one at a time): a source changed or gone since it was opened stops the save,
    // naming it, rather than one result mixing two versions of a book.
    void aSourceChangedBeforeTheSaveStopsIt_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("book");   // the one changed
        QTest::newRow("the last book rewritten") << "rewrite" << "R3.xls";
        QTest::newRow("the middle book removed") << "remove" << "R2.xls";
    }

    void aSourceChangedBeforeTheSaveStopsIt()
    {
        QFETCH(QString, change);
        QFETCH(QString, book);
        auto bookOf = [](const std::string& sheet, double value) {
            Book b;
            b.addSheet(sheet).cells = {Cell::number(0, 0, value),
                                       Cell::formula(0, 1, ptg::ref(0, 0) + ptg::integer(2) + ptg::add(), value + 2)};
            return b;
        };
        const std::vector<std::string> files = {"R1.xls", "R2.xls", "R3.xls"};
        for (std::size_t i = 0; i < files.size(); ++i)
            QVERIFY(bookOf("S" + std::to_string(i + 1), double(i + 1)).write((m_folder / files[i]).string()));
        const std::unique_ptr<workbook::Application> app = workbook::biff::startBiffApplication();
        workbook::Workbook& result = app->Workbooks().Add();
        for (const std::string& file : files) {
            workbook::Sheets& into = result.Sheets();
            app->Workbooks().Open(m_folder / file).Sheets().Item(1).Copy(workbook::Where::After, into.Item(into.Count()));
        }
        const fs::path changed = m_folder / book.toStdString();
        if (change == "rewrite") QVERIFY(bookOf("Changed", 9).write(changed.string()));
        else fs::remove(changed);
        try {
            result.SaveAs(m_folder / "result.xls", workbook::FileFormat::Xls);
            QFAIL("the result was saved");
        } catch (const workbook::Error& e) {
            QCOMPARE(e.code(), workbook::ErrorCode::Corrupt);
            QCOMPARE(e.file(), changed);
        }
    }

    void embeddedObjectsComeWithTheirData()
    {
        Book q = bookC();
        const Bytes range = ptg::area3d(q.selfIxti(1, 1), 0, 0, 1, 1);   // Notes!$A$1:$B$2
        const Bytes cell = ptg::ref3d(q.selfIxti(1, 1), 1, 1);           // Notes!$B$2
        Bytes storage, control;
        put32(storage, 0x540D8FBC);
        put32(control, 3);   // its data: bytes 3 to 7 of Ctls
        put32(control, 5);
        put32(control, 0);   // no key
        control += objFmla(cell);
        put16(control, 0);   // no list range
        addDrawing(q, 0, 1,
                   {{1, 1, "", "", 0, 0, {}, 0x08, pictureSubs(0x0001, kPtgTbl, storage)},
                    {3, 1, "", "", 0, 0, {}, 0x08, pictureSubs(0x0030, kPtgTbl, control)},
                    {5, 1, "", "", 0, 0, {}, 0x08, pictureSubs(0x0080, range, {})}});
        Bytes inner(5000, '\0');
        for (std::size_t i = 0; i < inner.size(); ++i) inner[i] = char(i * 31);
        q.extraStreams = {{"MBD540D8FBC/\x01Ole", Bytes(20, 'o')}, {"MBD540D8FBC/Workbook", inner},
                          {"MBD540D8FBC/Sub/Deep", Bytes(100, 'd')}, {"Ctls", "xxxHELLOyyy"}};
        QVERIFY(q.write((m_folder / "Q.xls").string()));
        QVERIFY(q.write((m_folder / "R.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "Q.xls").officeOnly, std::vector<std::string>{});

        // Where the test's OBJ records hold what it checks: after ftCmo, ftCf, ftPioGrbit,
        // ftPictFmla's header and an ObjFmla of 2 + 12 bytes (a ptgTbl) or 2 + 18 (a ptgArea3d).
        constexpr std::size_t kIdAt = 22 + 6 + 6 + 4 + 14, kKeyCellAt = kIdAt + 12 + 8, kRangeAt = 22 + 6 + 6 + 4 + 8;
        auto objectsIn = [&](const fs::path& result, std::size_t copies) {
            const QString check = checkOf(result);
            QVERIFY2(check.isEmpty(), qPrintable(check));
            const workbook::cfb::CompoundFile cf = workbook::cfb::CompoundFile::open(result);
            const std::vector<std::string> objs = recordsOf(cf.readStream(u"Workbook"), 0x005D);
            QCOMPARE(objs.size(), 3 * copies);
            std::set<std::uint32_t> ids;
            for (std::size_t c = 0; c < copies; ++c) {
                const std::uint32_t id = le32(objs[3 * c], kIdAt);
                QVERIFY(ids.insert(id).second);
                char name[12];
                std::snprintf(name, sizeof name, "MBD%08X", unsigned(id));
                const std::u16string storageName(name, name + 11);
                QVERIFY(cf.hasStorage(storageName));
                QVERIFY(cf.readStream(storageName + u"/Workbook") == inner);
                QVERIFY(cf.readStream(storageName + u"/Sub/Deep") == Bytes(100, 'd'));
                QVERIFY(cf.readStream(storageName + u"/\x01Ole") == Bytes(20, 'o'));
                QCOMPARE(le32(objs[3 * c + 1], kIdAt), std::uint32_t(5 * c));
                QCOMPARE(le32(objs[3 * c + 1], kIdAt + 4), std::uint32_t(5));
                QCOMPARE(objs[3 * c + 1].substr(kKeyCellAt, cell.size()).substr(3), cell.substr(3));
                QCOMPARE(objs[3 * c + 2].substr(kRangeAt, range.size()).substr(3), range.substr(3));
            }
            QCOMPARE(cf.readStream(u"Ctls"), copies == 2 ? Bytes("HELLOHELLO") : Bytes("HELLO"));
        };

        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"Q.xls", "R.xls"}, false}, {});
        QVERIFY2(report.end == workbook::Report::End::Done && report.saveFailures.empty(), report.stopReason.c_str());
        objectsIn(m_folder / "新ExcelFile.xls", 2);
        // The pictured range and the control's cell point at each copy's own Notes.
        const std::string stream = streamOf(m_folder / "新ExcelFile.xls", u"Workbook");
        const std::vector<std::string> objs = recordsOf(stream, 0x005D);
        const std::string externSheet = recordsOf(stream, 0x0017).at(0);
        for (std::size_t c = 0; c < 2; ++c) {
            const unsigned notes = c == 0 ? 2u : 4u;   // Sheet1, Report, Notes, Report (2), Notes (2)
            QCOMPARE(le16(externSheet, 2 + 6 * le16(objs[3 * c + 2], kRangeAt + 1) + 2), notes);
            QCOMPARE(le16(externSheet, 2 + 6 * le16(objs[3 * c + 1], kKeyCellAt + 1) + 2), notes);
        }

        const workbook::Report split = workbook::splitSheets(engines, {m_folder, "Q.xls", false}, {});
        // (Notes stays behind: the pictured range and the linked cell become links to Q.xls, as said.)
        QVERIFY2(split.end == workbook::Report::End::Done && split.saveFailures.empty() && split.leftOut.empty(), split.stopReason.c_str());
        objectsIn(m_folder / "新Q1.xls", 1);
        QCOMPARE(engines.started, (std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8, workbook::EngineKind::Biff8}));
    }

    // A source whose object lost its storage still merges; the result says the object
    // cannot be opened, as it could not in the source.
    void anObjectWithoutItsStorageIsSaid()
    {
        Book q = bookC();
        Bytes storage;
        put32(storage, 0x1234);
        addDrawing(q, 0, 1, {{1, 1, "", "", 0, 0, {}, 0x08, pictureSubs(0x0001, kPtgTbl, storage)}});
        QVERIFY(q.write((m_folder / "Q.xls").string()));
        QVERIFY(bookC().write((m_folder / "P.xls").string()));
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "Q.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.saveFailures.empty(), report.stopReason.c_str());
        QCOMPARE(report.notices.size(), std::size_t(1));
        QVERIFY(report.notices[0].reason.find("埋め込みオブジェクト") != std::string::npos);
        QVERIFY(!report.notices[0].lossless);
        QCOMPARE(recordsOf(streamOf(m_folder / "新ExcelFile.xls", u"Workbook"), 0x005D).size(), std::size_t(1));
    }

    // LibreOffice's own book with two embedded spreadsheets, merged twice and split
    // without it: it sees every object in the results where it was in the source.
    void officeSeesEmbeddedObjects()
    {
        if (!testsupport::officeInstalled()) QSKIP("LibreOffice is not installed");
        const QString script = BRINVALE_BIFF_TESTS "/ole_objects_by_office.py";
        const QString source = QString::fromStdString((m_folder / "O.xls").string());
        QProcess make;
        make.start(python(), {script, "--make", source});
        QVERIFY(make.waitForFinished(280000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());
        fs::copy_file(m_folder / "O.xls", m_folder / "P.xls");
        QCOMPARE(workbook::biff::scanBook(m_folder / "O.xls").officeOnly, std::vector<std::string>{});

        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"O.xls", "P.xls"}, false}, {});
        QVERIFY2(report.end == workbook::Report::End::Done && report.saveFailures.empty(), report.stopReason.c_str());
        QVERIFY(workbook::splitSheets(engines, {m_folder, "O.xls", false}, {}).everythingWritten());
        QCOMPARE(engines.started, (std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8, workbook::EngineKind::Biff8}));
        const QString merged = QString::fromStdString((m_folder / "新ExcelFile.xls").string());
        const QString alone = QString::fromStdString((m_folder / "新O1.xls").string());
        for (const QString& result : {merged, alone}) {
            const QString check = checkOf(result.toStdString());
            QVERIFY2(check.isEmpty(), qPrintable(check));
        }

        QString error;
        const QJsonObject read = readJson(script, {source, merged, alone}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonValue objects = read[source].toArray().at(0).toArray().at(1);
        QCOMPARE(objects.toArray().size(), 2);
        // Sheets without objects aside, each result shows the source's objects once per copy.
        for (const auto& [result, copies] : {std::pair{merged, 2}, std::pair{alone, 1}}) {
            QJsonArray seen;
            for (const QJsonValue& sheet : read[result].toArray())
                if (!sheet.toArray().at(1).toArray().isEmpty()) seen.append(sheet.toArray().at(1));
            QCOMPARE(seen.size(), copies);
            for (const QJsonValue& v : seen) QCOMPARE(v, objects);
        }
    }

    // A chart sheet keeps its place and its kind, and its text box comes along in a
    // drawing of its own.
    void chartSheetsKeepTheirPlace()
    {
        Book q = bookC();
        q.addSheet("Graph");
        Book box;   // the chart sheet's drawing, built as a sheet's
        box.addSheet("x");
        addDrawing(box, 0, 2, {{1, 1, "", "", 0, 0, {}, 0x06, {}, 0}});
        q.extraGlobals = box.extraGlobals;
        Bytes stream = q.workbookStream();
        // The third BOUNDSHEET now leads to a chart substream after the others.
        std::size_t at = 0, seen = 0;
        for (; at + 4 <= stream.size(); at += 4 + le16(stream, at + 2))
            if (le16(stream, at) == 0x0085 && ++seen == 3) break;
        QVERIFY(seen == 3);
        set32(stream, at + 4, std::uint32_t(stream.size()));
        stream[at + 4 + 5] = 2;
        const Bytes values = ptg::area3d(q.selfIxti(1, 1), 0, 0, 9, 0);   // Notes!$A$1:$A$10
        Bytes chart = chartStream(values, 20, 0);
        chart.resize(chart.size() - 4);   // before its EOF: the drawing, then the window
        Bytes window(10, '\0');
        set16(window, 0, 0x06B6);
        record(chart, 0x023E, window);
        chart += box.sheets[0].extraRecords;
        record(chart, 0x000A, {});
        stream += chart;
        CompoundFile cf;
        cf.add("Workbook", stream);
        QVERIFY(cf.write((m_folder / "Q.xls").string()));
        QVERIFY(bookC().write((m_folder / "P.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "Q.xls").officeOnly, std::vector<std::string>{});

        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "Q.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.saveFailures.empty(), report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));
        const std::string out = streamOf(result, u"Workbook");
        std::vector<std::pair<std::string, unsigned>> sheets;
        for (const std::string& b : recordsOf(out, 0x0085)) sheets.emplace_back(b.substr(8), unsigned(std::uint8_t(b[5])));
        QCOMPARE(sheets.size(), std::size_t(6));
        QCOMPARE(sheets[5], (std::pair<std::string, unsigned>{"Graph", 2}));
        for (std::size_t i = 0; i < 5; ++i) QCOMPARE(sheets[i].second, 0u);
        const DrawingFacts facts = drawingFacts(out);
        QCOMPARE(facts.dgids, std::vector<std::uint32_t>{1});
        QCOMPARE(facts.spids, (std::vector<std::vector<std::uint32_t>>{{1024, 1025}}));
        QCOMPARE(recordsOf(out, 0x005D).size(), std::size_t(1));

        QString error;
        const QString file = QString::fromStdString(result.string());
        const QString source = QString::fromStdString((m_folder / "Q.xls").string());
        const QJsonObject read = readJson(BRINVALE_BIFF_TESTS "/objects_by_office.py", {source, file}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonArray graph = read[file].toArray().last().toArray();
        QCOMPARE(graph[0].toString(), QString("Graph"));
        QCOMPARE(graph[2].toArray().size(), 1);   // LibreOffice sees the chart, as in the source
        QCOMPARE(graph, read[source].toArray().last().toArray());
    }

    // Excel 4 macro sheets and dialog sheets keep their place and kind; the macro
    // sheet's formulas, the macro names and the macros the dialog's buttons run point
    // at the copies, so the buttons still run the macros of the result.
    void macroAndDialogSheetsStayNative()
    {
        QVERIFY(bookC().write((m_folder / "P.xls").string()));
        QVERIFY(bookM().write((m_folder / "M.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "M.xls").officeOnly, std::vector<std::string>{});
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"P.xls", "M.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.leftOut.empty() && report.saveFailures.empty(),
                 report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));

        // Sheet1, Report, Notes, Data, Macro1, Dialog1: kinds compared by xlrd's reading
        // of BOUNDSHEET and WSBOOL, values and formulas by xlrd and LibreOffice.
        const QString p = QString::fromStdString((m_folder / "P.xls").string());
        const QString m = QString::fromStdString((m_folder / "M.xls").string());
        QJsonObject job{{"label", "P + M"}, {"result", QString::fromStdString(result.string())}, {"engine", "native"}};
        job["sheets"] = QJsonArray{sheetEntry("Sheet1"), sheetEntry("Report", p, "Report"), sheetEntry("Notes", p, "Notes"),
                                   sheetEntry("Data", m, "Data"), sheetEntry("Macro1", m, "Macro1"), sheetEntry("Dialog1", m, "Dialog1")};
        int exit = 0;
        const QString out = runReader(qEnvironmentVariable("BRINVALE_READERS") + "/compare_xls.py", {job}, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));

        const std::string stream = streamOf(result, u"Workbook");
        const std::vector<ResultName> names = namesOf(stream);
        auto nameAt = [&](const std::string& rgce) -> const ResultName* {
            const unsigned ptg = std::uint8_t(rgce.at(0)) & 0x1F;
            const unsigned index = le16(rgce, ptg == 0x19 ? 3 : 1);   // ptgNameX: ixti first
            return index >= 1 && index <= names.size() ? &names[index - 1] : nullptr;
        };
        const std::vector<std::string> macros = macrosOf(stream);
        QCOMPARE(macros.size(), std::size_t(5));
        QCOMPARE(nameAt(macros[4])->text, std::string("Sub2"));
        QVERIFY(macros[0].empty());   // the dialog's frame
        const ResultName* hello = nameAt(macros[1]);
        QVERIFY(hello && hello->text == "Hello" && hello->itab == 0 && (hello->flags & 0x08));
        QCOMPARE(sheetOfIxti(stream, le16(hello->rgce, 1)), 4);   // Macro1!$A$1
        QCOMPARE(unsigned(std::uint8_t(macros[2][0])), 0x39u);
        QCOMPARE(sheetOfIxti(stream, le16(macros[2], 1)), 4);
        const ResultName* sub2 = nameAt(macros[2]);
        QVERIFY(sub2 && sub2->text == "Sub2" && sub2->itab == 5 && (sub2->flags & 0x08));
        // The text box shows Data!$A$1 of the result (its ObjFmla after the TXO's counts).
        const std::string txo = recordsOf(stream, 0x01B6).at(0);
        QCOMPARE(unsigned(std::uint8_t(txo.at(24))), 0x3Au);
        QCOMPARE(sheetOfIxti(stream, le16(txo, 25)), 3);

        // The macro sheet's own formulas: ALERT(Data!$A$1) and Rate*2.
        std::vector<std::string> formulas;
        int depth = 0, sheet = -2;   // the globals count as -1
        for (std::size_t at = 0; at + 4 <= stream.size(); at += 4 + le16(stream, at + 2)) {
            const unsigned id = le16(stream, at);
            if (id == 0x0809 && depth++ == 0) ++sheet;
            if (id == 0x000A) --depth;
            if (id == 0x0809 && sheet == 4) QCOMPARE(le16(stream, at + 6), 0x0040u);
            if (id == 0x0081 && depth == 1) QCOMPARE(bool(std::uint8_t(stream[at + 4]) & 0x10), sheet == 5);
            if (id == 0x0006 && sheet == 4) formulas.push_back(stream.substr(at + 4 + 22, le16(stream, at + 4 + 20)));
        }
        QCOMPARE(formulas.size(), std::size_t(4));
        QCOMPARE(sheetOfIxti(stream, le16(formulas[0], 1)), 3);
        QCOMPARE(nameAt(formulas[1])->text, std::string("Rate"));
        QCOMPARE(sheetOfIxti(stream, le16(nameAt(formulas[1])->rgce, 1)), 3);
    }

    // A split writes the macro sheet and the dialog sheet each into a book of its own,
    // with the kind kept and the macro names along.
    void splitCarriesMacroAndDialogSheets()
    {
        QVERIFY(bookM().write((m_folder / "M.xls").string()));
        RecordingEngines engines;
        const workbook::Report report = workbook::splitSheets(engines, {m_folder, "M.xls", false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QString said;
        for (const workbook::Problem& n : report.notices) said += QString::fromStdString(n.reason) + "\n";
        QVERIFY2(report.end == workbook::Report::End::Done && report.leftOut.empty() && report.saveFailures.empty(), qPrintable(said));
        // The button running the macro sheet's own Sub2 through ptgNameX now names it in
        // M.xls; a plain ptgName cannot name another book's, and that button is said.
        QVERIFY2(said.contains("「Sub2」") && said.contains("Dialog1") && said.contains("マクロの一つ"), qPrintable(said));
        QCOMPARE(report.written.size(), std::size_t(3));
        const QString m = QString::fromStdString((m_folder / "M.xls").string());
        QJsonArray jobs;
        const char* sheets[] = {"Data", "Macro1", "Dialog1"};
        for (int i = 0; i < 3; ++i) {
            const fs::path result = m_folder / ("新M" + std::to_string(i + 1) + ".xls");
            const QString check = checkOf(result);
            QVERIFY2(check.isEmpty(), qPrintable(check));
            QJsonObject job{{"label", QString("split %1").arg(i + 1)}, {"result", QString::fromStdString(result.string())}, {"engine", "native"}};
            job["sheets"] = QJsonArray{sheetEntry(sheets[i], m, sheets[i]), sheetEntry("Sheet1")};
            jobs.append(job);
        }
        int exit = 0;
        const QString out = runReader(qEnvironmentVariable("BRINVALE_READERS") + "/compare_xls.py", jobs, m_dir->path(), exit);
        QVERIFY2(exit == 0, qPrintable(out));

        // The macro sheet's book holds its macro names, pointing at it.
        const std::string macroBook = streamOf(m_folder / "新M2.xls", u"Workbook");
        std::set<std::string> held;
        for (const ResultName& n : namesOf(macroBook)) {
            held.insert(n.text);
            if (n.text == "Hello" || n.text == "Sub2") QCOMPARE(sheetOfIxti(macroBook, le16(n.rgce, 1)), 0);
        }
        QVERIFY(held.count("Hello") && held.count("Sub2"));
        // The dialog's button still names Hello, which now points at the macro sheet in M.xls.
        const std::string dialogBook = streamOf(m_folder / "新M3.xls", u"Workbook");
        const std::vector<std::string> macros = macrosOf(dialogBook);
        QCOMPARE(macros.size(), std::size_t(5));
        QCOMPARE(macros[4].substr(0, 2), std::string("\x1C\x1D"));   // #NAME?
        const std::vector<ResultName> names = namesOf(dialogBook);
        QCOMPARE(unsigned(std::uint8_t(macros[1][0])) & 0x1F, 0x03u);
        const unsigned hello = le16(macros[1], 1);
        QVERIFY(hello >= 1 && hello <= names.size() && names[hello - 1].text == "Hello");
        QCOMPARE(sheetOfIxti(dialogBook, le16(names[hello - 1].rgce, 1)), -1);
        // Sub2 through the SUPBOOK of M.xls: its EXTERNNAME, of M's second sheet.
        QCOMPARE(unsigned(std::uint8_t(macros[2][0])), 0x39u);
        const std::string xs = recordsOf(dialogBook, 0x0017).at(0);
        const unsigned sb = le16(xs, 2 + 6 * le16(macros[2], 1));
        QCOMPARE(le16(xs, 2 + 6 * le16(macros[2], 1) + 2), 1u);
        std::vector<std::vector<std::string>> externNames;   // per SUPBOOK, in order
        for (std::size_t at = 0; at + 4 <= dialogBook.size(); at += 4 + le16(dialogBook, at + 2)) {
            if (le16(dialogBook, at) == 0x01AE) externNames.emplace_back();
            if (le16(dialogBook, at) == 0x0023) externNames.back().push_back(dialogBook.substr(at + 4, le16(dialogBook, at + 2)));
        }
        QVERIFY(sb < externNames.size());
        QVERIFY(recordsOf(dialogBook, 0x01AE).at(sb).find(std::string("\x01" "M.xls", 6)) != std::string::npos);
        const unsigned which = le16(macros[2], 3);
        QVERIFY(which >= 1 && which <= externNames[sb].size());
        const std::string& sub2 = externNames[sb][which - 1];
        QCOMPARE(le16(sub2, 2), 2u);
        QCOMPARE(sub2.substr(8, 4), std::string("Sub2"));
    }

    // Real books with pictures, comments, an embedded chart and chart sheets go through the engine,
    // and the readers see in the result what they see in the sources, sheet by sheet:
    // xlrd the comments with their authors and fonts, LibreOffice the pictures where
    // they were, the chart with its series ranges, and the comments. Two copies of one
    // book share their images.
    void realDrawingsStayNative()
    {
        CORPUS_OR_SKIP("xls/poi_SimpleWithImages.xls", "xls/sjs_comments_stress_test.xls", "xls/cal_xls_cross_sheet_chart.xls",
                       "xls/poi_44010-TwoCharts.xls");
        const std::vector<std::pair<const char*, const char*>> books = {{"I1.xls", "xls/poi_SimpleWithImages.xls"},
                                                                        {"C.xls", "xls/sjs_comments_stress_test.xls"},
                                                                        {"G.xls", "xls/cal_xls_cross_sheet_chart.xls"},
                                                                        {"T.xls", "xls/poi_44010-TwoCharts.xls"},
                                                                        {"I2.xls", "xls/poi_SimpleWithImages.xls"}};
        QStringList sources;
        for (const auto& [name, corpus] : books) {
            fs::copy_file(testsupport::corpusFile(corpus).toStdString(), m_folder / name);
            QCOMPARE(workbook::biff::scanBook(m_folder / name).officeOnly, std::vector<std::string>{});
            sources << QString::fromStdString((m_folder / name).string());
        }
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"I1.xls", "C.xls", "G.xls", "T.xls", "I2.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.saveFailures.empty(), report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));

        const DrawingFacts facts = drawingFacts(streamOf(result, u"Workbook"));
        QCOMPARE(facts.blipRefs, (std::vector<std::uint32_t>{2, 2, 2, 2}));
        QCOMPARE(facts.cdgSaved, std::uint32_t(facts.dgids.size()));
        std::set<std::uint32_t> spids, clusters;
        for (std::size_t d = 0; d < facts.dgids.size(); ++d) {
            QCOMPARE(facts.dgids[d], std::uint32_t(d + 1));
            for (std::uint32_t id : facts.spids[d]) {
                QVERIFY(spids.insert(id).second);
                QCOMPARE(facts.clusters.at((id >> 10) - 1).first, facts.dgids[d]);
                QVERIFY(id < facts.spidMax);
            }
        }

        const QString resultFile = QString::fromStdString(result.string());
        for (const char* script : {"/notes_by_xlrd.py", "/objects_by_office.py"}) {
            QString error;
            const QJsonObject read = readJson(BRINVALE_BIFF_TESTS + QString(script), sources + QStringList{resultFile}, error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QJsonArray expected;
            for (const QString& s : sources)
                for (const QJsonValue& sheet : read[s].toArray()) expected.append(sheet);
            QJsonArray got = read[resultFile].toArray();
            QCOMPARE(got.size(), expected.size() + 1);   // the new book's own Sheet1 first
            for (int i = 0; i < expected.size(); ++i) {
                QJsonArray e = expected[i].toArray(), g = got[i + 1].toArray();
                e.removeFirst();   // sheet names get " (2)" in the result
                g.removeFirst();
                QVERIFY2(e == g, qPrintable(QString("%1 sheet %2: %3 / %4").arg(script).arg(i + 1)
                                                .arg(QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)).left(300),
                                                     QString::fromUtf8(QJsonDocument(g).toJson(QJsonDocument::Compact)).left(300))));
            }
        }
    }

    // A book of every sheet kind (worksheet, chart sheet, Excel 4 macro sheet, dialog
    // sheet, and a VBA project) merged with a book whose chart shows another sheet: no
    // office, the kinds kept as xlrd's reading of the records shows them, and
    // LibreOffice sees the chart's series ranges of the source (the office merge was
    // seen to shift them).
    void everySheetKindStaysNative()
    {
        CORPUS_OR_SKIP("xls/sjs_BlankSheetTypes.xls", "xls/cal_xls_cross_sheet_chart.xls");
        fs::copy_file(testsupport::corpusFile("xls/sjs_BlankSheetTypes.xls").toStdString(), m_folder / "K.xls");
        fs::copy_file(testsupport::corpusFile("xls/cal_xls_cross_sheet_chart.xls").toStdString(), m_folder / "G.xls");
        for (const char* name : {"K.xls", "G.xls"}) QCOMPARE(workbook::biff::scanBook(m_folder / name).officeOnly, std::vector<std::string>{});
        RecordingEngines engines;
        const workbook::Report report = workbook::mergeBooks(engines, {m_folder, {"K.xls", "G.xls"}, false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.leftOut.empty() && report.saveFailures.empty(),
                 report.stopReason.c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        const QString check = checkOf(result);
        QVERIFY2(check.isEmpty(), qPrintable(check));

        const QString file = QString::fromStdString(result.string());
        const QString g = QString::fromStdString((m_folder / "G.xls").string());
        QString error;
        const QJsonObject listed = readJson(qEnvironmentVariable("BRINVALE_READERS") + "/compare_xls.py", {"--list", file}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QStringList kinds;
        for (const QJsonValue& sheet : listed[file].toObject()["sheets"].toArray())
            kinds << sheet.toObject()["name"].toString() + ":" + sheet.toObject()["kind"].toString();
        QCOMPARE(kinds, (QStringList{"Sheet1:worksheet", "Sheet1 (2):worksheet", "Chart1:chart", "Macro1:macro", "Dialog1:dialog",
                                     "Report:worksheet", "Data:worksheet"}));

        const QJsonObject read = readJson(BRINVALE_BIFF_TESTS "/objects_by_office.py", {g, file}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonArray got = read[file].toArray();
        QCOMPARE(got.size(), 7);
        QCOMPARE(got[3].toArray()[0].toString(), QString("Macro1"));
        QCOMPARE(got[4].toArray()[0].toString(), QString("Dialog1"));
        QCOMPARE(got[5], read[g].toArray()[0]);   // Report with its chart of Data!$A$1:$A$8 and Data!$B$1:$B$8
        QCOMPARE(got[6], read[g].toArray()[1]);

        // Split, each kind goes into a book of its own, first, as it was (beside the new
        // book's own Sheet1).
        RecordingEngines splitting;
        const workbook::Report split = workbook::splitSheets(splitting, {m_folder, "K.xls", false}, {});
        QCOMPARE(splitting.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QCOMPARE(split.written.size(), std::size_t(4));
        QStringList files, firstKinds;
        for (const fs::path& f : split.written) {
            const checker::XlsCheckResult c = checker::checkXls(f.string());
            QVERIFY2(c.clean(), qPrintable(QString::fromStdString(f.filename().string() + ": " + c.error + " " + (c.findings.empty() ? "" : c.findings[0]))));
            files << QString::fromStdString(f.string());
        }
        const QJsonObject each = readJson(qEnvironmentVariable("BRINVALE_READERS") + "/compare_xls.py", QStringList{"--list"} + files, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (const QString& f : files) {
            const QJsonObject first = each[f].toObject()["sheets"].toArray().at(0).toObject();
            firstKinds << first["name"].toString() + ":" + first["kind"].toString();
        }
        QCOMPARE(firstKinds, (QStringList{"Sheet1 (2):worksheet", "Chart1:chart", "Macro1:macro", "Dialog1:dialog"}));
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_folder;
};

QTEST_GUILESS_MAIN(TestBiffEngine)
#include "test_biff_engine.moc"
