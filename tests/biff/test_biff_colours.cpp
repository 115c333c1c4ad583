// Colours beyond the 56-colour palette through merges and splits of books the tests
// build: full colours of XFEXT kept per cell format, colours named by another book's
// theme written as the colours they showed, and conditional-format colours moved with
// the palette. LibreOffice reads conditional-format and palette colours back; it reads
// no XFEXT (nor does Gnumeric), so the result's XFEXT records are read here, with no
// code of the engine, and the structural checker checks XFCRC and XFEXT in every result.
#include "checker/biff_checker.h"
#include "support/biff_builder.h"
#include "workbook/biff/theme_colours.h"
#include "workbook/cfb/compound_file.h"
#include "workbook/engines.h"
#include "workbook/jobs.h"

#include <zip.h>

#include <fstream>
#include <map>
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

// Properties of XFEXT: a FullColorExt of the given kind (1 palette, 2 RGB, 3 theme).
constexpr unsigned kFillColour = 0x04;
constexpr unsigned kIndexed = 1, kRgb = 2, kTheme = 3;

// LongRGBA of 0xRRGGBB.
std::uint32_t rgba(std::uint32_t rgb) { return (rgb >> 16 & 0xFF) | (rgb & 0xFF00) | (rgb & 0xFF) << 16 | 0xFF000000u; }

// THEME data of the default theme: its version and no package.
Bytes defaultTheme()
{
    Bytes b;
    put32(b, 124226);
    return b;
}

// THEME data of a custom theme whose first accent is accent1 (0xRRGGBB): version 0 and
// a theme package holding the theme manager and theme parts.
Bytes customTheme(std::uint32_t accent1, const fs::path& scratch)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06X", accent1);
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                      R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Test"><a:themeElements>)"
                      R"(<a:clrScheme name="Test"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)"
                      R"(<a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="202020"/></a:dk2>)"
                      R"(<a:lt2><a:srgbClr val="E0E0E0"/></a:lt2><a:accent1><a:srgbClr val=")"
                      + std::string(hex)
                      + R"("/></a:accent1><a:accent2><a:srgbClr val="00B050"/></a:accent2>)"
                        R"(<a:accent3><a:srgbClr val="0070C0"/></a:accent3><a:accent4><a:srgbClr val="7030A0"/></a:accent4>)"
                        R"(<a:accent5><a:srgbClr val="FFC000"/></a:accent5><a:accent6><a:srgbClr val="808080"/></a:accent6>)"
                        R"(<a:hlink><a:srgbClr val="0000FF"/></a:hlink><a:folHlink><a:srgbClr val="800080"/></a:folHlink>)"
                        R"(</a:clrScheme></a:themeElements></a:theme>)";
    int err = 0;
    zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // As Excel lays the package out: its theme manager part, which holds no scheme, first.
    const std::string manager = R"(<a:themeManager xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"/>)";
    zip_file_add(z, "theme/theme/themeManager.xml", zip_source_buffer(z, manager.data(), manager.size(), 0), ZIP_FL_OVERWRITE);
    zip_file_add(z, "theme/theme/theme1.xml", zip_source_buffer(z, xml.data(), xml.size(), 0), ZIP_FL_OVERWRITE);
    zip_close(z);
    std::ifstream in(scratch, std::ios::binary);
    Bytes b;
    put32(b, 0);
    return b + Bytes(std::istreambuf_iterator<char>(in), {});
}

// One sheet named sheet whose A1 has a solid fill of palette red (10) that its XFEXT
// makes the colour given by ext.
Book fillBook(const std::string& sheet, const Bytes& ext, const Bytes& theme = {})
{
    Book b;
    Xf x;
    x.pattern = 1;
    x.fillColour = 10;
    const unsigned xf = b.addXf(x);
    b.xfExts[xf] = ext;
    b.theme = theme;
    b.addSheet(sheet).cells = {Cell::number(0, 0, 1, xf)};
    return b;
}

// Its own colour 0xRRGGBB in palette slot 12, used only by a conditional format
// (A1 > 0: solid fill of slot 12) on A1 of its one sheet.
Book conditionalBook(std::uint32_t colour)
{
    Book b;
    std::array<std::uint32_t, 56> pal{};
    for (unsigned i = 0; i < 56; ++i) pal[i] = 0x101010u * (i % 15);
    pal[12 - 8] = colour;
    b.palette = pal;
    Sheet& s = b.addSheet("Rule");
    s.cells = {Cell::number(0, 0, 5)};
    Bytes condFmt;
    put16(condFmt, 1);        // one rule
    put16(condFmt, 0);
    for (unsigned v : {0u, 0u, 0u, 0u}) put16(condFmt, v);   // bounds A1
    put16(condFmt, 1);
    for (unsigned v : {0u, 0u, 0u, 0u}) put16(condFmt, v);
    record(s.tailRecords, 0x01B0, condFmt);
    Bytes cf;
    put8(cf, 1);              // cell value
    put8(cf, 5);              // greater than
    put16(cf, 3);
    put16(cf, 0);
    put32(cf, 0x2038FFFFu);   // only the pattern block, every other part left alone
    put16(cf, 0x8002);
    put16(cf, 1u << 10);      // solid
    put16(cf, 12 | 12 << 7);  // foreground and background: slot 12
    cf += Bytes{0x1E, 0, 0};  // 0
    record(s.tailRecords, 0x01B1, cf);
    return b;
}

// A book whose cells use slot 12 with another colour, so that the conditional book's
// colour must move.
Book slotBook(std::uint32_t colour)
{
    Book b;
    std::array<std::uint32_t, 56> pal{};
    for (unsigned i = 0; i < 56; ++i) pal[i] = 0x101010u * (i % 15);
    pal[12 - 8] = colour;
    b.palette = pal;
    Xf x;
    x.pattern = 1;
    x.fillColour = 12;
    const unsigned xf = b.addXf(x);
    b.addSheet("Cells").cells = {Cell::number(0, 0, 1, xf)};
    return b;
}

// CFColor: its kind, its value, its tint.
Bytes cfColour(unsigned kind, std::uint32_t value)
{
    Bytes b;
    put32(b, kind);
    put32(b, value);
    putDouble(b, 0);
    return b;
}

// A CF12 rule of kind ct (3 a colour scale, 4 a data bar) without a format of its own
// and with its parameters (rgbCT) after the fixed part.
Bytes cf12(unsigned ct, const Bytes& parameters)
{
    Bytes b;
    put16(b, 0x087A);
    b += Bytes(10, '\0');    // FrtRefHeader
    put8(b, ct);
    put8(b, 0);
    put16(b, 0);
    put16(b, 0);
    put32(b, 0);              // an empty DXFN12: its size and two reserved bytes
    put16(b, 0);
    put16(b, 0);              // fmlaActive: no formula
    put8(b, 0);
    put16(b, 1);              // ipriority
    put16(b, ct == 3 ? 3 : 4);
    put8(b, 16);
    b += Bytes(16, '\0');
    return b + parameters;
}

// CFVO of the cells' minimum or maximum (2, 3): no formula, no number.
Bytes cfvo(unsigned type)
{
    Bytes b;
    put8(b, type);
    put16(b, 0);
    return b;
}

// Its own colour 0xRRGGBB in palette slot 12 and a theme whose Accent 1 is accent1, on
// A1:A2 of its one sheet a colour scale from slot 12 to Accent 1 and a data bar of
// Accent 1.
Book scaleBook(std::uint32_t colour, const Bytes& theme)
{
    Book b;
    std::array<std::uint32_t, 56> pal{};
    for (unsigned i = 0; i < 56; ++i) pal[i] = 0x101010u * (i % 15);
    pal[12 - 8] = colour;
    b.palette = pal;
    b.theme = theme;
    Sheet& s = b.addSheet("Scale");
    s.cells = {Cell::number(0, 0, 1), Cell::number(1, 0, 9)};
    Bytes condFmt;
    put16(condFmt, 0x0879);
    condFmt += Bytes(10, '\0');
    put16(condFmt, 2);        // two rules
    put16(condFmt, 1 << 1);   // nID 1
    for (unsigned v : {0u, 1u, 0u, 0u}) put16(condFmt, v);   // A1:A2
    put16(condFmt, 1);
    for (unsigned v : {0u, 1u, 0u, 0u}) put16(condFmt, v);
    record(s.tailRecords, 0x0879, condFmt);
    Bytes scale = Bytes{0, 0, 0, 2, 2, 3};   // two points each, clamped, on the background
    scale += cfvo(2);
    putDouble(scale, 0);
    scale += cfvo(3);
    putDouble(scale, 1);
    putDouble(scale, 0);
    scale += cfColour(kIndexed, 12);
    putDouble(scale, 1);
    scale += cfColour(kTheme, 4);
    record(s.tailRecords, 0x087A, cf12(3, scale));
    Bytes bar = Bytes{0, 0, 0, 2, 10, 90};   // values shown, 10 % to 90 % of the cell
    bar += cfColour(kTheme, 4) + cfvo(2) + cfvo(3);
    record(s.tailRecords, 0x087A, cf12(4, bar));
    return b;
}

// The colours (kind, value) of the colour scales and data bars of a result's CF12
// records, in order, read with the layout scaleBook writes.
std::vector<std::pair<unsigned, std::uint32_t>> scaleColoursOf(const fs::path& file)
{
    const std::string s = workbook::cfb::CompoundFile::open(file).readStream(u"Workbook");
    auto u16 = [&](std::size_t at) { return unsigned(std::uint8_t(s[at])) | unsigned(std::uint8_t(s[at + 1])) << 8; };
    auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
    std::vector<std::pair<unsigned, std::uint32_t>> out;
    for (std::size_t at = 0; at + 4 <= s.size(); at += 4 + u16(at + 2)) {
        if (u16(at) != 0x087A) continue;
        const std::size_t ct = at + 4 + 48;   // past the fixed part with an empty DXFN12
        if (s[at + 4 + 12] == 3) {
            out.emplace_back(u32(ct + 6 + 2 * 11 + 8), u32(ct + 6 + 2 * 11 + 8 + 4));
            out.emplace_back(u32(ct + 6 + 2 * 11 + 24 + 8), u32(ct + 6 + 2 * 11 + 24 + 8 + 4));
        } else {
            out.emplace_back(u32(ct + 6), u32(ct + 10));
        }
    }
    return out;
}

struct Ext {
    unsigned xf;
    unsigned kind;
    std::uint32_t value;
};

// The fill colours of the XFEXT records of a result and, by sheet name, the XF of each
// sheet's A1, read from its Workbook stream.
struct Fills {
    std::vector<Ext> exts;
    std::map<std::string, unsigned> a1;
    // The fill XFEXT gives the A1 of sheet; kind 0 when it has none.
    Ext of(const std::string& sheet) const
    {
        const auto it = a1.find(sheet);
        for (const Ext& e : exts)
            if (it != a1.end() && e.xf == it->second) return e;
        return {0, 0, 0};
    }
};

Fills fillsOf(const fs::path& file)
{
    const std::string s = workbook::cfb::CompoundFile::open(file).readStream(u"Workbook");
    auto u16 = [&](std::size_t at) { return unsigned(std::uint8_t(s[at])) | unsigned(std::uint8_t(s[at + 1])) << 8; };
    auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
    Fills out;
    std::map<std::size_t, std::string> sheets;   // BOF position -> name (ASCII names here)
    std::string current;
    for (std::size_t at = 0; at + 4 <= s.size();) {
        const unsigned id = u16(at), size = u16(at + 2);
        const std::size_t d = at + 4;
        if (auto it = sheets.find(at); it != sheets.end()) current = it->second;
        if (id == 0x0085) {
            const unsigned cch = std::uint8_t(s[d + 6]);
            const bool wide = s[d + 7] & 1;
            std::string name;
            for (unsigned k = 0; k < cch; ++k) name += s[d + 8 + (wide ? 2 * k : k)];
            sheets[u32(d)] = name;
        }
        if (id == 0x087D) {
            std::size_t p = d + 20;
            for (unsigned k = 0; k < u16(d + 18); ++k) {
                if (u16(p) == kFillColour) out.exts.push_back({u16(d + 14), u16(p + 4), u32(p + 8)});
                p += u16(p + 2);
            }
        }
        if (id == 0x0203 && !current.empty() && u16(d) == 0 && u16(d + 2) == 0) out.a1[current] = u16(d + 4);
        at += 4 + size;
    }
    return out;
}

bool same(const Ext& e, unsigned kind, std::uint32_t value) { return e.kind == kind && e.value == value; }

QString python() { return qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"); }

// What LibreOffice shows for each [file, sheet, cell]: per cell {back, font, cf}.
QJsonArray officeColours(const QJsonArray& requests, const QString& dir)
{
    const QString file = dir + "/colours.json";
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write(QJsonDocument(requests).toJson());
    f.close();
    QProcess p;
    p.start(python(), {BRINVALE_BIFF_TESTS "/colours_by_office.py", file});
    p.waitForFinished(240000);
    const QByteArray out = p.readAllStandardOutput();
    if (p.exitCode() != 0) qWarning("%s", p.readAllStandardError().constData());
    return QJsonDocument::fromJson(out).array();
}

QJsonObject request(const fs::path& file, const char* sheet, const char* cell)
{
    return {{"file", QString::fromStdString(file.string())}, {"sheet", QString::fromUtf8(sheet)}, {"cell", cell}};
}

std::string firstFinding(const checker::XlsCheckResult& c) { return c.error + " " + (c.findings.empty() ? "" : c.findings[0]); }

std::string noticesOf(const workbook::Report& r)
{
    std::string out;
    for (const auto& n : r.notices) out += n.reason + "\n";
    return out;
}

// Merges A.xls and B.xls of folder into 新ExcelFile.xls and splits B.xls into 新B1.xls:
// "" when both jobs wrote everything (quiet: without a notice) and both results pass
// the structural checker, else why not.
std::string mergeAndSplitB(const fs::path& folder, bool quiet)
{
    workbook::Engines engines;
    const workbook::Report merged = workbook::mergeBooks(engines, {folder, {"A.xls", "B.xls"}, false}, {});
    if (!merged.everythingWritten() || (quiet && !merged.notices.empty())) return "merge: " + noticesOf(merged);
    const workbook::Report split = workbook::splitSheets(engines, {folder, "B.xls", false}, {});
    if (!split.everythingWritten() || (quiet && !split.notices.empty())) return "split: " + noticesOf(split);
    for (const fs::path& result : {folder / "新ExcelFile.xls", folder / "新B1.xls"}) {
        const checker::XlsCheckResult check = checker::checkXls(result.string());
        if (!check.clean()) return result.filename().string() + ": " + firstFinding(check);
    }
    return {};
}

} // namespace

class TestBiffColours : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_folder = fs::path(m_dir->path().toStdString());
    }

    // The same XF of two books, made two colours by their XFEXT: two cell formats in
    // the result, each with its book's colour, in a merge and in a split.
    void fullColoursStayWithTheirCells()
    {
        QVERIFY(fillBook("Fill", colourProp(kFillColour, kRgb, rgba(0x123456))).write((m_folder / "A.xls").string()));
        QVERIFY(fillBook("Fill", colourProp(kFillColour, kRgb, rgba(0x654321))).write((m_folder / "B.xls").string()));
        const std::string why = mergeAndSplitB(m_folder, true);
        QVERIFY2(why.empty(), why.c_str());
        const fs::path merge = m_folder / "新ExcelFile.xls", one = m_folder / "新B1.xls";
        // The result's own records give each sheet's A1 its book's colour; LibreOffice,
        // which reads no XFEXT, shows the palette colour every reader without them sees.
        const Fills fills = fillsOf(merge);
        QVERIFY(same(fills.of("Fill"), kRgb, rgba(0x123456)));
        QVERIFY(same(fills.of("Fill (2)"), kRgb, rgba(0x654321)));
        QVERIFY(same(fillsOf(one).of("Fill"), kRgb, rgba(0x654321)));
        const QJsonArray seen = officeColours({request(merge, "Fill", "A1"), request(merge, "Fill (2)", "A1"), request(one, "Fill", "A1")},
                                              m_dir->path());
        QCOMPARE(seen.size(), 3);
        for (const QJsonValue& v : seen) QCOMPARE(v["back"].toString(), QString("FF0000"));
    }

    // Theme colours lightened and darkened as Excel's colour picker shows them (its
    // "lighter 80 %" .. "darker 50 %" rows for Accent 1 and Accent 2 of the Office theme).
    void tintsGiveExcelsShades_data()
    {
        QTest::addColumn<unsigned>("colour");
        QTest::addColumn<double>("tint");
        QTest::addColumn<unsigned>("shown");
        const struct {
            unsigned colour;
            double tint;
            unsigned shown;
        } rows[] = {{0x4F81BD, 0.7999, 0xDCE6F1}, {0x4F81BD, 0.5999, 0xB8CCE4}, {0x4F81BD, 0.3999, 0x95B3D7},
                    {0x4F81BD, -0.2499, 0x366092}, {0x4F81BD, -0.4999, 0x244062}, {0xC0504D, 0.7999, 0xF2DCDB},
                    {0xC0504D, 0.5999, 0xE6B8B7}, {0xC0504D, 0.3999, 0xDA9694}, {0xC0504D, -0.2499, 0x963634},
                    {0xC0504D, -0.4999, 0x632523}, {0xFFFFFF, -0.1499, 0xD9D9D9}, {0x000000, 0.4999, 0x7F7F7F}};
        for (const auto& r : rows) QTest::addRow("%06X %+.2f", r.colour, r.tint) << r.colour << r.tint << r.shown;
    }
    void tintsGiveExcelsShades()
    {
        QFETCH(unsigned, colour);
        QFETCH(double, tint);
        QFETCH(unsigned, shown);
        QCOMPARE(QString::number(workbook::biff::tinted(colour, tint), 16), QString::number(shown, 16));
    }

    // A book behind one with another theme: its theme colours become the colours they
    // showed (Accent 1 of its own theme; the default theme's Accent 1 lightened 80 %,
    // DCE6F1 as Excel shows it); the first book's theme references stay references.
    void otherThemesKeepTheirColours_data()
    {
        QTest::addColumn<bool>("customFirst");
        QTest::newRow("default theme first") << false;
        QTest::newRow("custom theme first") << true;
    }
    void otherThemesKeepTheirColours()
    {
        QFETCH(bool, customFirst);
        const Bytes custom = customTheme(0x2E8B57, m_folder / "theme.zip");
        // 0.8 as Excel stores it: 26214 / 32767.
        const Book byDefault = fillBook("Default", colourProp(kFillColour, kTheme, 4, 26214), defaultTheme());
        const Book byCustom = fillBook("Custom", colourProp(kFillColour, kTheme, 4), custom);
        QVERIFY(byDefault.write((m_folder / "D.xls").string()));
        QVERIFY(byCustom.write((m_folder / "C.xls").string()));
        workbook::Engines engines;
        const std::vector<std::string> order = customFirst ? std::vector<std::string>{"C.xls", "D.xls"} : std::vector<std::string>{"D.xls", "C.xls"};
        const workbook::Report merged = workbook::mergeBooks(engines, {m_folder, order, false}, {});
        QVERIFY2(merged.everythingWritten() && merged.notices.empty(), noticesOf(merged).c_str());
        const fs::path result = m_folder / "新ExcelFile.xls";
        const checker::XlsCheckResult check = checker::checkXls(result.string());
        QVERIFY2(check.clean(), firstFinding(check).c_str());
        const Fills fills = fillsOf(result);
        QVERIFY(same(fills.of(customFirst ? "Custom" : "Default"), kTheme, 4));
        if (customFirst) QVERIFY(same(fills.of("Default"), kRgb, rgba(0xDCE6F1)));
        else QVERIFY(same(fills.of("Custom"), kRgb, rgba(0x2E8B57)));
        // The result's theme is the first book's.
        const std::string stream = workbook::cfb::CompoundFile::open(result).readStream(u"Workbook");
        QCOMPARE(stream.find(customFirst ? custom.substr(4) : std::string("\x42\xE5\x01\x00", 4)) != std::string::npos, true);
        QCOMPARE(stream.find(custom.substr(4)) != std::string::npos, customFirst);
    }

    // A conditional format's colour is a palette slot that another book uses for
    // another colour: it moves to a free slot with its colour, as cell colours do.
    void conditionalColoursFollowThePalette()
    {
        QVERIFY(slotBook(0x0000FF).write((m_folder / "A.xls").string()));
        QVERIFY(conditionalBook(0x00FF00).write((m_folder / "B.xls").string()));
        const std::string why = mergeAndSplitB(m_folder, false);
        QVERIFY2(why.empty(), why.c_str());
        const fs::path merge = m_folder / "新ExcelFile.xls", one = m_folder / "新B1.xls";
        const QJsonArray seen = officeColours({request(merge, "Cells", "A1"), request(merge, "Rule", "A1"), request(one, "Rule", "A1")},
                                              m_dir->path());
        QCOMPARE(seen.size(), 3);
        QCOMPARE(seen[0]["back"].toString(), QString("0000FF"));
        QCOMPARE(seen[1]["cf"].toString(), QString("00FF00"));
        QCOMPARE(seen[2]["cf"].toString(), QString("00FF00"));
    }

    // Colour scales and data bars behind a book that gives slot 12 another colour and
    // keeps the default theme: the palette colour moves to the slot the result gives
    // it, Accent 1 of the book's own theme is written as the colour it showed. Split
    // alone, the book keeps its theme and its slot, and the references stay.
    void colourScalesAndDataBarsKeepTheirColours()
    {
        const Bytes custom = customTheme(0x2E8B57, m_folder / "theme.zip");
        QVERIFY(slotBook(0x0000FF).write((m_folder / "A.xls").string()));
        QVERIFY(scaleBook(0x00FF00, custom).write((m_folder / "B.xls").string()));
        const std::string why = mergeAndSplitB(m_folder, false);
        QVERIFY2(why.empty(), why.c_str());
        const fs::path merge = m_folder / "新ExcelFile.xls", one = m_folder / "新B1.xls";

        using Colours = std::vector<std::pair<unsigned, std::uint32_t>>;
        const Colours got = scaleColoursOf(merge);
        QCOMPARE(got.size(), std::size_t(3));
        QCOMPARE(got[0].first, kIndexed);
        const unsigned slot = got[0].second;
        QVERIFY(slot != 12 && slot >= 8 && slot < 64);
        const std::string stream = workbook::cfb::CompoundFile::open(merge).readStream(u"Workbook");
        const std::size_t palette = stream.find(std::string("\x92\0\xE2\0\x38\0", 6));
        QVERIFY(palette != std::string::npos);
        QCOMPARE(stream.substr(palette + 6 + 4 * (slot - 8), 3), std::string("\0\xFF\0", 3));
        QCOMPARE(stream.substr(palette + 6 + 4 * 4, 3), std::string("\0\0\xFF", 3));
        QCOMPARE(got[1], (std::pair<unsigned, std::uint32_t>{kRgb, rgba(0x2E8B57)}));
        QCOMPARE(got[2], (std::pair<unsigned, std::uint32_t>{kRgb, rgba(0x2E8B57)}));
        QCOMPARE(scaleColoursOf(one), (Colours{{kIndexed, 12}, {kTheme, 4}, {kTheme, 4}}));
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_folder;
};

QTEST_GUILESS_MAIN(TestBiffColours)
#include "test_biff_colours.moc"
