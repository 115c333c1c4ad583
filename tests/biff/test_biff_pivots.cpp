// Pivot tables through the BIFF8 engine: merges and splits run without an office, the
// structural checker finds every cache with its stream under one id, and LibreOffice
// shows in the result the pivot tables of the sources, each over the copy of its
// source sheet with the same range and the same cells.
#include "support/biff_builder.h"
#include "support/corpus.h"
#include "support/engine_rig.h"
#include "support/package_builder.h"
#include "support/xls_check.h"
#include "support/xls_fixture.h"
#include "workbook/biff/book_scan.h"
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

namespace {

using testsupport::checkOf;
using testsupport::python;
using testsupport::readJson;
using testsupport::RecordingEngines;

QString path(const fs::path& p) { return QString::fromStdString(p.string()); }

// The streams of the result's pivot cache storage, by path.
QStringList cacheStreams(const fs::path& file)
{
    QStringList out;
    const workbook::cfb::CompoundFile container = workbook::cfb::CompoundFile::open(file);
    for (const workbook::cfb::Entry& e : container.entries())
        if (e.type == workbook::cfb::Entry::Type::Stream && e.path != e.name) out << QString::fromStdU16String(e.path);
    out.sort();
    return out;
}

QString compact(const QJsonValue& v)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).left(400);
}

// The pivot tables LibreOffice shows on each sheet of the sources, as the result must
// show them: each over the copy of its source sheet, named as in the result (names maps
// the source sheet names of a book to their copies').
QJsonArray expectedPivots(const QJsonArray& sourceSheets, const std::map<QString, QString>& names)
{
    QJsonArray out;
    for (const QJsonValue& sheet : sourceSheets) {
        QJsonArray tables;
        for (const QJsonValue& t : sheet.toArray()[1].toArray()) {
            QJsonArray table = t.toArray();
            if (const auto it = names.find(table[1].toString()); it != names.end()) table[1] = it->second;
            tables.append(table);
        }
        out.append(tables);
    }
    return out;
}

std::string inline_(const std::string& ref, const std::string& text)
{
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
std::string number(const std::string& ref, int v) { return "<c r=\"" + ref + "\"><v>" + std::to_string(v) + "</v></c>"; }

std::string relationships(const std::string& inner)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" + inner
           + "</Relationships>";
}
std::string relationship(const std::string& id, const std::string& type, const std::string& target)
{
    return "<Relationship Id=\"" + id + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" + type
           + "\" Target=\"" + target + "\"/>";
}

// A book whose sheet Report holds a pivot table (the sum of Qty by Fruit) over the range
// A1:B5 of its sheet Data, written as .xlsx here and made .xls by LibreOffice.
bool writePivotBook(const QString& xlsx)
{
    using testsupport::PackageBuilder;
    std::string data = "<sheetData>";
    const std::pair<const char*, int> rows[] = {{"Apple", 1}, {"Pear", 2}, {"Apple", 3}, {"Pear", 4}};
    data += "<row r=\"1\">" + inline_("A1", "Fruit") + inline_("B1", "Qty") + "</row>";
    for (int i = 0; i < 4; ++i) {
        const std::string r = std::to_string(i + 2);
        data += "<row r=\"" + r + "\">" + inline_("A" + r, rows[i].first) + number("B" + r, rows[i].second) + "</row>";
    }
    data += "</sheetData>";
    const std::string report = "<sheetData><row r=\"3\">" + inline_("A3", "Row Labels") + inline_("B3", "Sum of Qty") + "</row><row r=\"4\">"
                               + inline_("A4", "Apple") + number("B4", 4) + "</row><row r=\"5\">" + inline_("A5", "Pear") + number("B5", 6)
                               + "</row><row r=\"6\">" + inline_("A6", "Grand Total") + number("B6", 10) + "</row></sheetData>";
    PackageBuilder b = PackageBuilder::workbook(
        {{"Data", data}, {"Report", report, {}, relationship("rId1", "pivotTable", "../pivotTables/pivotTable1.xml")}});
    auto patch = [&](const std::string& name, const std::string& before, const std::string& text) {
        for (const PackageBuilder::Entry& e : b.entries())
            if (e.name == name) {
                std::string d = e.data;
                d.insert(d.find(before), text);
                b.replace(name, d);
                return;
            }
    };
    const std::string ct = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
    patch("[Content_Types].xml", "</Types>",
          "<Override PartName=\"/xl/pivotCache/pivotCacheDefinition1.xml\" ContentType=\"" + ct + "pivotCacheDefinition+xml\"/>"
              + "<Override PartName=\"/xl/pivotCache/pivotCacheRecords1.xml\" ContentType=\"" + ct + "pivotCacheRecords+xml\"/>"
              + "<Override PartName=\"/xl/pivotTables/pivotTable1.xml\" ContentType=\"" + ct + "pivotTable+xml\"/>");
    patch("xl/workbook.xml", "</workbook>", "<pivotCaches><pivotCache cacheId=\"1\" r:id=\"rIdP\"/></pivotCaches>");
    patch("xl/_rels/workbook.xml.rels", "</Relationships>", relationship("rIdP", "pivotCacheDefinition", "pivotCache/pivotCacheDefinition1.xml"));
    const std::string head = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>)");
    const std::string ns = std::string(" xmlns=\"") + PackageBuilder::kMainNs + "\" xmlns:r=\"" + PackageBuilder::kRelNs + "\"";
    b.add("xl/pivotCache/pivotCacheDefinition1.xml",
          head + "<pivotCacheDefinition" + ns + R"( r:id="rId1" recordCount="4"><cacheSource type="worksheet"><worksheetSource ref="A1:B5" sheet="Data"/></cacheSource>)"
              R"(<cacheFields count="2"><cacheField name="Fruit" numFmtId="0"><sharedItems count="2"><s v="Apple"/><s v="Pear"/></sharedItems></cacheField>)"
              R"(<cacheField name="Qty" numFmtId="0"><sharedItems containsSemiMixedTypes="0" containsString="0" containsNumber="1" containsInteger="1" minValue="1" maxValue="4"/>)"
              R"(</cacheField></cacheFields></pivotCacheDefinition>)");
    b.add("xl/pivotCache/_rels/pivotCacheDefinition1.xml.rels", relationships(relationship("rId1", "pivotCacheRecords", "pivotCacheRecords1.xml")));
    b.add("xl/pivotCache/pivotCacheRecords1.xml",
          head + "<pivotCacheRecords" + ns + R"( count="4"><r><x v="0"/><n v="1"/></r><r><x v="1"/><n v="2"/></r><r><x v="0"/><n v="3"/></r>)"
              R"(<r><x v="1"/><n v="4"/></r></pivotCacheRecords>)");
    b.add("xl/pivotTables/pivotTable1.xml",
          head + "<pivotTableDefinition" + ns + R"( name="PivotTable1" cacheId="1" dataCaption="Values" createdVersion="3" updatedVersion="3")"
              R"( minRefreshableVersion="3" outline="1" outlineData="1"><location ref="A3:B6" firstHeaderRow="1" firstDataRow="1" firstDataCol="1"/>)"
              R"(<pivotFields count="2"><pivotField axis="axisRow" showAll="0"><items count="3"><item x="0"/><item x="1"/><item t="default"/></items>)"
              R"(</pivotField><pivotField dataField="1" showAll="0"/></pivotFields><rowFields count="1"><field x="0"/></rowFields>)"
              R"(<rowItems count="3"><i><x/></i><i><x v="1"/></i><i t="grand"><x/></i></rowItems><colItems count="1"><i/></colItems>)"
              R"(<dataFields count="1"><dataField name="Sum of Qty" fld="1" baseField="0" baseItem="0"/></dataFields></pivotTableDefinition>)");
    b.add("xl/pivotTables/_rels/pivotTable1.xml.rels",
          relationships(relationship("rId1", "pivotCacheDefinition", "../pivotCache/pivotCacheDefinition1.xml")));
    return b.write(xlsx);
}

// The data of every record id of a stream's globals.
std::vector<std::string> globalsRecords(const std::string& stream, unsigned wanted)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        const unsigned id = unsigned(std::uint8_t(stream[at])) | unsigned(std::uint8_t(stream[at + 1])) << 8;
        const unsigned size = unsigned(std::uint8_t(stream[at + 2])) | unsigned(std::uint8_t(stream[at + 3])) << 8;
        if (id == 0x000A) break;
        if (id == wanted) out.push_back(stream.substr(at + 4, size));
        at += 4 + size;
    }
    return out;
}

// ---- books built here --------------------------------------------------------------
// Pivot records as the format lays them out, with only the fields the engine reads or
// rewrites filled in; the readers that render pivot tables get books LibreOffice made.

using biffbuild::Bytes;

Bytes record(unsigned id, const Bytes& data)
{
    Bytes b;
    biffbuild::put16(b, id);
    biffbuild::put16(b, unsigned(data.size()));
    return b + data;
}

Bytes u16s(std::initializer_list<unsigned> values)
{
    Bytes b;
    for (unsigned v : values) biffbuild::put16(b, v);
    return b;
}

struct PivotShape {
    unsigned sourceKind = 1;          // SXVS: 1 a range
    bool byName = false;              // DCONNAME instead of DCONREF
    bool areaFormat = false;          // SXFORMAT with SXDXF in the view
    Bytes areaDxfn{};                 // its DXFN; eight zero bytes when empty
    bool stream = true;               // the cache stream is there
    std::vector<std::string> formats{}; // number formats of the book, from 164
    unsigned dataFormat = 0;          // SXDI ifmt
    unsigned nameRows = 5;            // with byName: the rows of Data the name Rng spans; 0 no such name
};

// Sheets Data (the source, A1:B5) and Other (the view), cache id 1.
biffbuild::Book pivotBook(const PivotShape& shape = {})
{
    biffbuild::Book b;
    for (const std::string& f : shape.formats) b.addFormat(f);
    biffbuild::Sheet& data = b.addSheet("Data");
    data.cells = {biffbuild::Cell::label(0, 0, "Fruit"), biffbuild::Cell::label(0, 1, "Qty")};
    for (unsigned r = 1; r < 5; ++r) {
        data.cells.push_back(biffbuild::Cell::label(r, 0, r % 2 ? "Apple" : "Pear"));
        data.cells.push_back(biffbuild::Cell::number(r, 1, r));
    }
    biffbuild::Sheet& other = b.addSheet("Other");
    other.cells = {biffbuild::Cell::label(2, 0, "Sum of Qty")};
    Bytes source = u16s({0, 4}) + Bytes{char(0), char(1)} + u16s({5}) + Bytes("\0\x02" "Data\0", 7);
    if (shape.byName) source = u16s({3}) + Bytes("\0Rng", 4) + u16s({0});
    if (shape.byName && shape.nameRows > 0) {
        biffbuild::Name rng;
        rng.name = "Rng";
        rng.tokens = biffbuild::ptg::area3d(b.selfIxti(0, 0), 0, 0, shape.nameRows - 1, 1);
        b.names.push_back(rng);
    }
    b.extraGlobals = record(0x00D5, u16s({1})) + record(0x00E3, u16s({shape.sourceKind})) + record(shape.byName ? 0x0052 : 0x0051, source)
                     + record(0x0864, u16s({0x0864, 0}) + Bytes{char(3), char(0)} + u16s({1, 0, 0}))
                     + record(0x0864, u16s({0x0864, 0}) + Bytes{char(3), char(char(0xFF))} + u16s({0, 0, 0}));
    Bytes view(20, '\0');   // SXVIEW: its body, iCache 0, then counts left at zero
    view += Bytes(24, '\0');
    other.extraRecords = record(0x00B0, view) + record(0x00C5, u16s({1, 0, 0, 0, 0, shape.dataFormat, 0xFFFF}))
                         + record(0x0100, u16s({0x141E, 0x0AA0, 0xFFFF, 0xFFFF, shape.dataFormat, 0xFFFF, 0, 0, 0, 0}));
    if (shape.areaFormat) {
        const Bytes dxfn = shape.areaDxfn.empty() ? Bytes(8, '\0') : shape.areaDxfn;
        other.extraRecords += record(0x00FB, u16s({1, unsigned(dxfn.size())})) + record(0x00F4, dxfn);
    }
    if (shape.stream) b.extraStreams.emplace_back("_SX_DB_CUR/0001", record(0x00C6, u16s({4, 0, 1}) + Bytes(14, '\0')) + record(0x000A, {}));
    return b;
}

struct Rec {
    int substream;   // 0 the globals, then each sheet's
    unsigned id;
    std::string data;
};

std::vector<Rec> recordsOf(const std::string& stream)
{
    std::vector<Rec> out;
    int sub = 0, depth = 0;
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        const unsigned id = unsigned(std::uint8_t(stream[at])) | unsigned(std::uint8_t(stream[at + 1])) << 8;
        const unsigned size = unsigned(std::uint8_t(stream[at + 2])) | unsigned(std::uint8_t(stream[at + 3])) << 8;
        if (id == 0x0809 && depth++ == 0 && at > 0) ++sub;
        out.push_back({sub, id, stream.substr(at + 4, size)});
        if (id == 0x000A) --depth;
        at += 4 + size;
    }
    return out;
}

unsigned le16(const std::string& d, std::size_t at) { return unsigned(std::uint8_t(d[at])) | unsigned(std::uint8_t(d[at + 1])) << 8; }

// Merges names of folder into 新ExcelFile.xls: "" when the BIFF8 engine alone took
// the job, wrote everything and the result passes the structural checker, else why not.
QString mergeNatively(const fs::path& folder, const std::vector<std::string>& names)
{
    RecordingEngines engines;
    const workbook::Report report = workbook::mergeBooks(engines, {folder, names, false}, {});
    if (engines.started != std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8}) return "not the BIFF8 engine alone";
    if (report.end != workbook::Report::End::Done || !report.saveFailures.empty()) return "not written whole: " + QString::fromStdString(report.stopReason);
    return checkOf(folder / "新ExcelFile.xls");
}

} // namespace

class TestBiffPivots : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_folder = fs::path(m_dir->path().toStdString());
    }

    void initTestCase()
    {
        if (!testsupport::officeInstalled()) return;
        QVERIFY(m_fixtures.isValid());
        QVERIFY(writePivotBook(m_fixtures.filePath("P.xlsx")));
        QString why;
        QVERIFY2(testsupport::convertToXls({m_fixtures.filePath("P.xlsx")}, m_fixtures.path(), &why), qPrintable(why));
    }

    // Two books with a pivot table each, merged: the caches are numbered 1 and 2 in the
    // globals, in SXADDL, in the streams' names and in their SXDB; each view keeps its
    // own cache; each source range names its sheet's copy; the data field's number
    // format follows the book's format into the result's table.
    void mergeNumbersCachesApart()
    {
        QVERIFY(pivotBook({.formats = {"0.0"}, .dataFormat = 164}).write((m_folder / "A.xls").string()));
        QVERIFY(pivotBook({.formats = {"#,##0.000", "0.0000"}, .dataFormat = 165}).write((m_folder / "B.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "B.xls").officeOnly, std::vector<std::string>{});
        const QString why = mergeNatively(m_folder, {"A.xls", "B.xls"});
        QVERIFY2(why.isEmpty(), qPrintable(why));
        const fs::path result = m_folder / "新ExcelFile.xls";
        const workbook::cfb::CompoundFile container = workbook::cfb::CompoundFile::open(result);

        std::vector<unsigned> ids, addlIds, views, dataFormats;
        std::vector<std::string> sources;
        unsigned resultFormat = 0;
        for (const Rec& r : recordsOf(container.readStream(u"Workbook"))) {
            if (r.id == 0x00D5) ids.push_back(le16(r.data, 0));
            if (r.id == 0x0864 && r.data[4] == 3 && r.data[5] == 0) addlIds.push_back(le16(r.data, 6));
            if (r.id == 0x0051) sources.push_back(r.data.substr(9, le16(r.data, 6)));
            if (r.id == 0x041E && r.data.substr(2) == std::string("\x06\0\0" "0.0000", 9)) resultFormat = le16(r.data, 0);
            if (r.id == 0x00B0) views.push_back(unsigned(r.substream) * 100 + le16(r.data, 14));
            if (r.id == 0x00C5) dataFormats.push_back(le16(r.data, 10));
        }
        QCOMPARE(ids, (std::vector<unsigned>{1, 2}));
        QCOMPARE(addlIds, (std::vector<unsigned>{1, 2}));
        QCOMPARE(sources, (std::vector<std::string>{"\x02" "Data", "\x02" "Data (2)"}));
        QCOMPARE(views, (std::vector<unsigned>{300, 501}));   // Other in sheet 3 reads cache 0, Other (2) in sheet 5 cache 1
        QVERIFY(resultFormat >= 164);
        QCOMPARE(dataFormats, (std::vector<unsigned>{164, resultFormat}));
        for (unsigned id : {1u, 2u}) {
            const std::string stream = container.readStream(id == 1 ? u"_SX_DB_CUR/0001" : u"_SX_DB_CUR/0002");
            QCOMPARE(le16(stream, 8), id);
        }
    }

    // What the engine does not carry keeps the book with the office: sources that are
    // not a range of the book, a cache without its stream.
    void scanLeavesUncarriedPivotsToTheOffice_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("why");
        QTest::newRow("a range of the book") << 0 << QString();
        QTest::newRow("a named range") << 1 << QString();
        QTest::newRow("a name the book does not define") << 5 << "DCONNAME";
        QTest::newRow("external data") << 2 << "SXVS other than a range";
        QTest::newRow("formatted pivot areas") << 3 << QString();
        QTest::newRow("no cache stream") << 4 << "unreadable pivot table";
    }
    void scanLeavesUncarriedPivotsToTheOffice()
    {
        QFETCH(int, which);
        QFETCH(QString, why);
        PivotShape shape;
        shape.byName = which == 1 || which == 5;
        shape.nameRows = which == 5 ? 0 : 5;
        shape.sourceKind = which == 2 ? 2 : 1;
        shape.areaFormat = which == 3;
        shape.stream = which != 4;
        QVERIFY(pivotBook(shape).write((m_folder / "S.xls").string()));
        const std::vector<std::string> officeOnly = workbook::biff::scanBook(m_folder / "S.xls").officeOnly;
        if (why.isEmpty()) {
            QCOMPARE(officeOnly, std::vector<std::string>{});
            return;
        }
        QVERIFY2(std::any_of(officeOnly.begin(), officeOnly.end(), [&](const std::string& w) { return w.find(why.toStdString()) == 0; }),
                 officeOnly.empty() ? "nothing" : officeOnly[0].c_str());
    }

    // A pivot area's format (a solid fill of palette slot 12 and the book's number format
    // "0.0000") in a book merged after one that gives slot 12 another colour and has
    // formats of its own: the fill moves with its colour to the slot the result gives it,
    // the number format names the result's id, or, when that id no longer fits the one
    // byte the format has for it, is written out with its SXFORMAT's size grown to match.
    void mergeRemapsPivotAreaFormats_data()
    {
        QTest::addColumn<int>("formatsBefore");
        QTest::newRow("the format's id fits") << 3;
        QTest::newRow("the format's id is past 255") << 120;
    }
    void mergeRemapsPivotAreaFormats()
    {
        QFETCH(int, formatsBefore);
        std::array<std::uint32_t, 56> palette{};
        for (unsigned i = 0; i < 56; ++i) palette[i] = 0x101010u * (i % 15);
        PivotShape first;
        for (int i = 0; i < formatsBefore; ++i) first.formats.push_back("0." + std::string(std::size_t(i + 1), '#'));
        biffbuild::Book a = pivotBook(first);
        palette[12 - 8] = 0xFF0000;
        a.palette = palette;
        biffbuild::Xf red;
        red.pattern = 1;
        red.fillColour = 12;
        a.sheets[0].cells.push_back(biffbuild::Cell::number(6, 0, 1, a.addXf(red)));
        QVERIFY(a.write((m_folder / "A.xls").string()));

        PivotShape second{.areaFormat = true, .formats = {"#,##0.000", "0.0000"}};
        biffbuild::put32(second.areaDxfn, 0x2230FFFFu);   // a number format and a fill, nothing else
        biffbuild::put16(second.areaDxfn, 0x8002);
        second.areaDxfn += Bytes{char(0), char(165)};     // "0.0000"
        biffbuild::put16(second.areaDxfn, 1u << 10);        // solid
        biffbuild::put16(second.areaDxfn, 12 | 12 << 7);
        biffbuild::Book b = pivotBook(second);
        palette[12 - 8] = 0x00FF00;
        b.palette = palette;
        QVERIFY(b.write((m_folder / "B.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "B.xls").officeOnly, std::vector<std::string>{});

        const QString why = mergeNatively(m_folder, {"A.xls", "B.xls"});
        QVERIFY2(why.isEmpty(), qPrintable(why));
        const fs::path result = m_folder / "新ExcelFile.xls";

        std::vector<std::uint32_t> resultPalette;
        unsigned resultFormat = 0, formatSize = 0;
        std::vector<std::string> areaFormats;
        for (const Rec& r : recordsOf(workbook::cfb::CompoundFile::open(result).readStream(u"Workbook"))) {
            if (r.id == 0x0092)
                for (std::size_t at = 2; at + 4 <= r.data.size(); at += 4)
                    resultPalette.push_back(std::uint32_t(std::uint8_t(r.data[at])) << 16 | std::uint32_t(std::uint8_t(r.data[at + 1])) << 8
                                            | std::uint8_t(r.data[at + 2]));
            if (r.id == 0x041E && r.data.substr(2) == std::string("\x06\0\0" "0.0000", 9)) resultFormat = le16(r.data, 0);
            if (r.id == 0x00FB) formatSize = le16(r.data, 2);
            if (r.id == 0x00F4) areaFormats.push_back(r.data);
        }
        QCOMPARE(areaFormats.size(), std::size_t(1));
        const std::string& d = areaFormats[0];
        QCOMPARE(formatSize, unsigned(d.size()));
        std::size_t fillAt = 0;
        if (resultFormat <= 255) {
            QCOMPARE(le16(d, 4) & 1u, 0u);
            QCOMPARE(unsigned(std::uint8_t(d[7])), resultFormat);
            fillAt = 8;
        } else {
            QCOMPARE(formatsBefore, 120);
            QCOMPARE(le16(d, 4) & 1u, 1u);                                   // written out
            QCOMPARE(d.substr(6, 11), std::string("\x0B\0\x06\0\0" "0.0000", 11));   // its size, then the code
            fillAt = 17;
        }
        QCOMPARE(d.size(), fillAt + 4);
        QCOMPARE(le16(d, fillAt), 1u << 10);
        const unsigned fore = le16(d, fillAt + 2) & 0x7F, back = le16(d, fillAt + 2) >> 7 & 0x7F;
        QCOMPARE(fore, back);
        QVERIFY(fore != 12 && fore >= 8 && fore < 64 && resultPalette.size() == 56);
        QCOMPARE(resultPalette[fore - 8], 0x00FF00u);
        QCOMPARE(resultPalette[12 - 8], 0xFF0000u);
    }

    // Caches that read a name: two books define Rng over different rows of their sheet
    // Data, so that the result keeps one per sheet and no name Rng of the whole book;
    // each cache reads the range its name gave, on its own sheet's copy, or in a split
    // on the source book beside the result, and the user is told.
    void namedSourcesReadTheirRanges()
    {
        QVERIFY(pivotBook({.byName = true}).write((m_folder / "A.xls").string()));
        QVERIFY(pivotBook({.byName = true, .nameRows = 3}).write((m_folder / "B.xls").string()));
        QCOMPARE(workbook::biff::scanBook(m_folder / "B.xls").officeOnly, std::vector<std::string>{});
        RecordingEngines engines;
        const workbook::Report merged = workbook::mergeBooks(engines, {m_folder, {"A.xls", "B.xls"}, false}, {});
        const workbook::Report split = workbook::splitSheets(engines, {m_folder, "A.xls", false}, {});
        QCOMPARE(engines.started, (std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8, workbook::EngineKind::Biff8}));
        for (const workbook::Report* report : {&merged, &split}) {
            QVERIFY2(report->end == workbook::Report::End::Done && report->saveFailures.empty(), report->stopReason.c_str());
            bool told = false;
            for (const auto& n : report->notices) told = told || n.reason.find("名前「Rng」") != std::string::npos;
            QVERIFY(told);
        }
        QCOMPARE(split.written.size(), std::size_t(2));
        auto sourcesOf = [](const fs::path& file) {
            std::vector<std::string> out;
            for (const Rec& r : recordsOf(workbook::cfb::CompoundFile::open(file).readStream(u"Workbook"))) {
                if (r.id == 0x0052) out.push_back("DCONNAME");
                if (r.id == 0x0051) out.push_back(r.data.substr(0, 6) + r.data.substr(9, le16(r.data, 6)));
            }
            return out;
        };
        const fs::path result = m_folder / "新ExcelFile.xls";
        for (const fs::path& file : {result, split.written[0], split.written[1]}) {
            const QString check = checkOf(file);
            QVERIFY2(check.isEmpty(), qPrintable(path(file) + ": " + check));
        }
        QCOMPARE(sourcesOf(result), (std::vector<std::string>{std::string("\0\0\4\0\0\1", 6) + "\x02" "Data",
                                                              std::string("\0\0\2\0\0\1", 6) + "\x02" "Data (2)"}));
        QCOMPARE(sourcesOf(split.written[1]), (std::vector<std::string>{std::string("\0\0\4\0\0\1", 6) + "\x01" "[A.xls]Data"}));
    }

    // Two copies of a book whose pivot table reads another sheet, merged: each copy's
    // cache has an id and a stream of its own, and each pivot table reads the copy of
    // its own source sheet, "Data (2)" for the second.
    void mergePointsPivotsAtTheirSheetsCopies()
    {
        if (!testsupport::officeInstalled()) QSKIP("LibreOffice is not installed");
        for (const char* name : {"P.xls", "Q.xls"}) fs::copy_file(m_fixtures.filePath("P.xls").toStdString(), m_folder / name);
        QCOMPARE(workbook::biff::scanBook(m_folder / "P.xls").officeOnly, std::vector<std::string>{});
        const QString why = mergeNatively(m_folder, {"P.xls", "Q.xls"});
        QVERIFY2(why.isEmpty(), qPrintable(why));
        const fs::path result = m_folder / "新ExcelFile.xls";
        QCOMPARE(cacheStreams(result), (QStringList{"_SX_DB_CUR/0001", "_SX_DB_CUR/0002"}));

        QString error;
        const QJsonObject read = readJson(BRINVALE_BIFF_TESTS "/pivots_by_office.py", {path(m_folder / "P.xls"), path(result)}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonArray source = read[path(m_folder / "P.xls")].toArray();
        const QJsonArray got = read[path(result)].toArray();
        QCOMPARE(got.size(), 5);
        const QJsonArray first = expectedPivots(source, {{"Data", "Data"}});
        const QJsonArray second = expectedPivots(source, {{"Data", "Data (2)"}});
        QCOMPARE(first[1].toArray().size(), 1);
        for (int i = 0; i < 2; ++i) {
            QVERIFY2(got[1 + i].toArray()[1] == first[i], qPrintable(compact(first[i]) + " / " + compact(got[1 + i].toArray()[1])));
            QVERIFY2(got[3 + i].toArray()[1] == second[i], qPrintable(compact(second[i]) + " / " + compact(got[3 + i].toArray()[1])));
        }
    }

    // A split leaves the pivot table's source sheet in another book: its cache reads the
    // source book beside the result, by file name, and the user is told.
    void splitLinksPivotToTheSourceBook()
    {
        if (!testsupport::officeInstalled()) QSKIP("LibreOffice is not installed");
        fs::copy_file(m_fixtures.filePath("P.xls").toStdString(), m_folder / "P.xls");
        RecordingEngines engines;
        const workbook::Report report = workbook::splitSheets(engines, {m_folder, "P.xls", false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.leftOut.empty() && report.saveFailures.empty(), report.stopReason.c_str());
        QCOMPARE(report.written.size(), std::size_t(2));
        for (const fs::path& file : report.written) {
            const QString check = checkOf(file);
            QVERIFY2(check.isEmpty(), qPrintable(path(file) + ": " + check));
        }
        QCOMPARE(cacheStreams(report.written[0]), QStringList{});
        QCOMPARE(cacheStreams(report.written[1]), QStringList{"_SX_DB_CUR/0001"});
        const std::vector<std::string> sources =
            globalsRecords(workbook::cfb::CompoundFile::open(report.written[1]).readStream(u"Workbook"), 0x0051);
        QCOMPARE(sources.size(), std::size_t(1));
        QCOMPARE(sources[0].substr(0, 6), std::string("\0\0\4\0\0\1", 6));   // rows 1 to 5, columns A and B
        QCOMPARE(sources[0].substr(6), std::string("\x0C\0\0\x01[P.xls]Data", 15));
        bool told = false;
        for (const auto& n : report.notices) told = told || n.reason.find("ピボットテーブル") != std::string::npos;
        QVERIFY(told);

        // LibreOffice shows the pivot table with its range and cells (its source it
        // names by a sheet of its own making for the linked book's data).
        QString error;
        const QJsonObject read = readJson(BRINVALE_BIFF_TESTS "/pivots_by_office.py", {path(m_folder / "P.xls"), path(report.written[1])}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QJsonArray expected = read[path(m_folder / "P.xls")].toArray()[1].toArray()[1].toArray()[0].toArray();
        QJsonArray got = read[path(report.written[1])].toArray()[0].toArray()[1].toArray()[0].toArray();
        QCOMPARE(expected.size(), 5);
        expected.removeAt(1);
        got.removeAt(1);
        QVERIFY2(got == expected, qPrintable(compact(expected) + " / " + compact(got)));
    }

    // Two copies of a real book with a pivot table, and a book without, merged: each
    // copy's cache gets an id of its own, and each pivot table reads the copy of its
    // own source sheet ("Database (2)" for the second).
    void realPivotsMergeNatively()
    {
        CORPUS_OR_SKIP("xls/sjs_formula_stress_test.xls", "xls/sjs_LONumbers.xls");
        fs::copy_file(testsupport::corpusFile("xls/sjs_formula_stress_test.xls").toStdString(), m_folder / "P.xls");
        fs::copy_file(testsupport::corpusFile("xls/sjs_formula_stress_test.xls").toStdString(), m_folder / "Q.xls");
        fs::copy_file(testsupport::corpusFile("xls/sjs_LONumbers.xls").toStdString(), m_folder / "N.xls");
        for (const char* name : {"P.xls", "N.xls"})
            QCOMPARE(workbook::biff::scanBook(m_folder / name).officeOnly, std::vector<std::string>{});

        const QString why = mergeNatively(m_folder, {"P.xls", "N.xls", "Q.xls"});
        QVERIFY2(why.isEmpty(), qPrintable(why));
        const fs::path result = m_folder / "新ExcelFile.xls";
        QCOMPARE(cacheStreams(result), (QStringList{"_SX_DB_CUR/0001", "_SX_DB_CUR/0002"}));

        QString error;
        const QStringList books{path(m_folder / "P.xls"), path(m_folder / "N.xls"), path(m_folder / "Q.xls")};
        const QJsonObject read = readJson(BRINVALE_BIFF_TESTS "/pivots_by_office.py", books + QStringList{path(result)}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonArray got = read[path(result)].toArray();
        int at = 1;   // the new book's own Sheet1 comes first
        int tables = 0;
        for (const QString& book : books) {
            const QJsonArray sheets = read[book].toArray();
            std::map<QString, QString> names;
            for (int i = 0; i < sheets.size(); ++i) names[sheets[i].toArray()[0].toString()] = got[at + i].toArray()[0].toString();
            const QJsonArray expected = expectedPivots(sheets, names);
            for (int i = 0; i < expected.size(); ++i, ++at) {
                const QJsonValue g = got[at].toArray()[1];
                QVERIFY2(g == expected[i], qPrintable(book + " sheet " + QString::number(i + 1) + ": " + compact(expected[i]) + " / " + compact(g)));
                tables += int(expected[i].toArray().size());
            }
        }
        QCOMPARE(tables, 2);
        QCOMPARE(got.size(), at);
    }

    // A split of the same book: the sheet with the pivot table holds its source range
    // too, so its result reads its own sheet; every result is sound.
    void realPivotsSplitNatively()
    {
        CORPUS_OR_SKIP("xls/sjs_formula_stress_test.xls");
        fs::copy_file(testsupport::corpusFile("xls/sjs_formula_stress_test.xls").toStdString(), m_folder / "P.xls");
        RecordingEngines engines;
        const workbook::Report report = workbook::splitSheets(engines, {m_folder, "P.xls", false}, {});
        QCOMPARE(engines.started, std::vector<workbook::EngineKind>{workbook::EngineKind::Biff8});
        QVERIFY2(report.end == workbook::Report::End::Done && report.leftOut.empty() && report.saveFailures.empty(), report.stopReason.c_str());
        QCOMPARE(report.written.size(), std::size_t(10));
        for (const fs::path& file : report.written) {
            const QString check = checkOf(file);
            QVERIFY2(check.isEmpty(), qPrintable(path(file) + ": " + check));
        }
        const fs::path first = report.written.front();
        QCOMPARE(cacheStreams(first), QStringList{"_SX_DB_CUR/0001"});
        for (std::size_t i = 1; i < report.written.size(); ++i) QCOMPARE(cacheStreams(report.written[i]), QStringList{});

        QString error;
        const QJsonObject read = readJson(BRINVALE_BIFF_TESTS "/pivots_by_office.py", {path(m_folder / "P.xls"), path(first)}, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonArray source = read[path(m_folder / "P.xls")].toArray()[0].toArray();
        const QJsonArray got = read[path(first)].toArray()[0].toArray();
        QCOMPARE(got[0].toString(), QString("Database"));
        QCOMPARE(source[1].toArray().size(), 1);
        QVERIFY2(got[1] == source[1], qPrintable(compact(source[1]) + " / " + compact(got[1])));
    }

private:
    QTemporaryDir m_fixtures;
    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_folder;
};

QTEST_GUILESS_MAIN(TestBiffPivots)
#include "test_biff_pivots.moc"
