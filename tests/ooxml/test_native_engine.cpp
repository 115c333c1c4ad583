// The native engine against small literal-XML packages, read back by openpyxl
// (an independent reader) where the result's meaning matters.

#include "ooxml_checker.h"
#include "support/package_builder.h"
#include "workbook/cfb/compound_file.h"
#include "workbook/error.h"
#include "workbook/ooxml/native_engine.h"
#include "workbook/ooxml/package_check.h"
#include "workbook/digit_widths.h"
#include "workbook/ooxml/style_merge.h"

#include "brinvale_version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace workbook;
using testsupport::PackageBuilder;
using testsupport::SheetSpec;

Q_DECLARE_METATYPE(workbook::ErrorCode)

namespace {

// Dumps what a person sees of a workbook: sheets (name, state, cells with value,
// formula and look, merges), defined names and external links.
const char* kDumpScript = R"PY(
import json, sys, warnings
warnings.simplefilter("ignore")
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheets": [], "names": [], "external": []}
for ws in wb.worksheets + getattr(wb, "chartsheets", []):
    sheet = {"name": ws.title, "state": ws.sheet_state, "cells": {}, "merged": []}
    if hasattr(ws, "iter_rows"):
        for row in ws.iter_rows():
            for c in row:
                if c.value is None: continue
                sheet["cells"][c.coordinate] = {"v": str(c.value), "bold": bool(c.font.b),
                    "fill": str(c.fill.fgColor.rgb) if c.fill and c.fill.fill_type else "",
                    "fmt": c.number_format}
        sheet["merged"] = sorted(str(r) for r in ws.merged_cells.ranges)
        sheet["links"] = {c.coordinate: [c.hyperlink.target or "", c.hyperlink.location or ""]
                          for row in ws.iter_rows() for c in row if c.hyperlink}
        sheet["selected"] = bool(ws.sheet_view.tabSelected)
        pa = ws.print_area
        sheet["print_area"] = ",".join(pa) if isinstance(pa, (list, tuple)) else (pa or "")
    out["sheets"].append(sheet)
for n in wb.defined_names.definedName:
    out["names"].append({"name": n.name, "scope": -1 if n.localSheetId is None else int(n.localSheetId), "text": n.attr_text})
for link in wb._external_links:
    book = link.externalBook
    cells = {}
    for sd in (book.sheetDataSet.sheetData if book.sheetDataSet else []):
        for row in sd.row:
            for cell in row.cell:
                cells["%s!%s" % (book.sheetNames.sheetName[sd.sheetId], cell.r)] = cell.v
    out["external"].append({"target": link.file_link.Target, "cells": cells})
print(json.dumps(out))
)PY";

// What a short Python script with openpyxl or zipfile prints about the given files,
// trimmed; empty when it did not finish.
QByteArray pythonSays(const char* script, const QStringList& files)
{
    QProcess p;
    p.start(qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"), QStringList{"-c", script} + files);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    if (p.exitCode() != 0) qWarning().noquote() << p.readAllStandardError();
    return p.readAllStandardOutput().trimmed();
}

QJsonObject readBack(const QString& path)
{
    QProcess p;
    p.start(qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"), {"-c", kDumpScript, path});
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    const QByteArray out = p.readAllStandardOutput();
    if (p.exitCode() != 0) qWarning().noquote() << p.readAllStandardError();
    return QJsonDocument::fromJson(out).object();
}

QJsonObject sheetNamed(const QJsonObject& book, const QString& name)
{
    for (const QJsonValue v : book["sheets"].toArray())
        if (v.toObject()["name"].toString() == name) return v.toObject();
    return {};
}

QString cellValue(const QJsonObject& sheet, const QString& ref)
{
    return sheet["cells"].toObject()[ref].toObject()["v"].toString();
}

QString writeBook(const QTemporaryDir& dir, const QString& name, const PackageBuilder& b)
{
    const QString path = dir.filePath(name);
    if (!b.write(path)) qFatal("cannot write fixture %s", qPrintable(path));
    return path;
}

std::string cell(const std::string& ref, const std::string& inner, const std::string& attrs = {})
{
    return "<c r=\"" + ref + "\"" + attrs + ">" + inner + "</c>";
}

// b with an external link [1] to the book linked, which has one sheet.
PackageBuilder withExternalLink(PackageBuilder b, const std::string& linked, const std::string& sheet)
{
    std::string wb, rels, types;
    for (const auto& e : b.entries()) {
        if (e.name == "xl/workbook.xml") wb = e.data;
        if (e.name == "xl/_rels/workbook.xml.rels") rels = e.data;
        if (e.name == "[Content_Types].xml") types = e.data;
    }
    wb.replace(wb.find("</sheets>"), 9, R"(</sheets><externalReferences><externalReference r:id="rX"/></externalReferences>)");
    rels.replace(rels.find("</Relationships>"), 16,
                 R"(<Relationship Id="rX" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/externalLink" Target="externalLinks/externalLink1.xml"/></Relationships>)");
    types.replace(types.find("</Types>"), 8,
                  R"(<Override PartName="/xl/externalLinks/externalLink1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.externalLink+xml"/></Types>)");
    b.replace("xl/workbook.xml", wb).replace("xl/_rels/workbook.xml.rels", rels).replace("[Content_Types].xml", types);
    b.add("xl/externalLinks/externalLink1.xml",
          std::string(R"(<?xml version="1.0" encoding="UTF-8"?><externalLink xmlns=")") + PackageBuilder::kMainNs + "\" xmlns:r=\"" + PackageBuilder::kRelNs
              + R"("><externalBook r:id="rId1"><sheetNames><sheetName val=")" + sheet + R"("/></sheetNames></externalBook></externalLink>)");
    b.add("xl/externalLinks/_rels/externalLink1.xml.rels",
          R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
          R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/externalLinkPath" Target=")"
              + linked + R"(" TargetMode="External"/></Relationships>)");
    return b;
}

// Styles with fonts [plain, bold], fills [none, gray125, solid red] and a custom
// number format, so that each cellXfs index has a look of its own.
std::string styledStyles(const std::string& xfs, const std::string& numFmts = {})
{
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns=")") + PackageBuilder::kMainNs + "\">" + numFmts
           + R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts>)"
             R"(<fills count="3"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>)"
             R"(<fill><patternFill patternType="solid"><fgColor rgb="FFFF0000"/></patternFill></fill></fills>)"
             R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
             R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
           + "<cellXfs>" + xfs + "</cellXfs>"
           + R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles><dxfs count="0"/></styleSheet>)";
}

// A compound file header and a directory naming EncryptedPackage, as an encrypted
// OOXML file has.
// What office encryption leaves of a package: a compound file with the encryption
// header and the encrypted package as streams (their contents do not matter here).
QByteArray encryptedPackageBytes()
{
    const std::string b = workbook::cfb::buildCompoundFile(
        {{u"EncryptionInfo", std::string(200, '\x01')}, {u"EncryptedPackage", std::string(5000, '\x02')}});
    return QByteArray(b.data(), qsizetype(b.size()));
}

} // namespace

class TestNativeEngine : public QObject {
    Q_OBJECT

private slots:
    void probeTellsTheKindOfPackage_data();
    void probeTellsTheKindOfPackage();
    void openRefusesBadAndHostileFiles_data();
    void openRefusesBadAndHostileFiles();
    void mergeRemapsStylesAndStrings();
    void duplicateNamesAndFormulasFollowTheRename();
    void namesTravelWithTheirSheetsAndClashesBecomeLocal();
    void splitPointsAtTheSourceWithCachedValues();
    void resultsOfOneSourceEachCacheTheirOwnCells();
    void sheetStatesAndSelectionSurvive();
    void macroAndDialogSheetsAreRefusedByName();
    void untouchedSheetIsCopiedByteForByte();
    void cellsPassThroughWhenOnlyTheShellChanges();
    void cellsPassThroughWhateverTheScanKept_data();
    void cellsPassThroughWhateverTheScanKept();
    void formulasThePlanChangesAreRewritten_data();
    void formulasThePlanChangesAreRewritten();
    void relatedPartsFollowTheirSheet();
    void foreignThemeColoursAreWrittenOut();
    void existingExternalLinksAreRenumbered();
    void externalBooksAreNumberedInTheOrderOfFirstUse_data();
    void externalBooksAreNumberedInTheOrderOfFirstUse();
    void datesOfA1904BookKeepTheirDate();
    void builtInFormatsThatShowDates_data();
    void builtInFormatsThatShowDates();
    void digitWidthsOfCommonFonts_data();
    void digitWidthsOfCommonFonts();
    void conditionalFormatsAndValidationFollowTheCopy();
    void customFormatsBelow164StayCustom();
    void invalidSheetNamesAreMadeValid_data();
    void invalidSheetNamesAreMadeValid();
    void widthsFollowTheNormalFont();
    void resultNamesThisProgram();
};

void TestNativeEngine::probeTellsTheKindOfPackage_data()
{
    QTest::addColumn<QByteArray>("workbookXml");
    QTest::addColumn<bool>("keepWorkbook");
    QTest::addColumn<int>("kind");
    const QByteArray transitional = QByteArray("<workbook xmlns=\"") + PackageBuilder::kMainNs + "\"><sheets/></workbook>";
    QTest::newRow("transitional workbook") << transitional << true << int(ooxml::PackageKind::Transitional);
    QTest::newRow("strict workbook") << QByteArray("<workbook xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><sheets/></workbook>")
                                     << true << int(ooxml::PackageKind::Strict);
    QTest::newRow("word document, no workbook part") << transitional << false << int(ooxml::PackageKind::NotSpreadsheet);
    QTest::newRow("workbook with a doctype")
        << QByteArray("<!DOCTYPE x [<!ENTITY a \"b\">]><workbook xmlns=\"") + PackageBuilder::kMainNs + "\"/>" << true
        << int(ooxml::PackageKind::NotSpreadsheet);
}

void TestNativeEngine::probeTellsTheKindOfPackage()
{
    QFETCH(QByteArray, workbookXml);
    QFETCH(bool, keepWorkbook);
    QFETCH(int, kind);
    QTemporaryDir dir;
    PackageBuilder b = PackageBuilder::workbook({{"Sheet1"}});
    b.replace("xl/workbook.xml", workbookXml.toStdString());
    if (!keepWorkbook) {
        b.remove("xl/workbook.xml");
        b.replace("_rels/.rels", R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)");
    }
    const ooxml::PackageProbe probe = ooxml::probePackage(writeBook(dir, "p.xlsx", b).toStdString());
    QCOMPARE(int(probe.kind), kind);
    if (probe.kind == ooxml::PackageKind::NotSpreadsheet) QVERIFY(!probe.why.empty());
}

void TestNativeEngine::openRefusesBadAndHostileFiles_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<ErrorCode>("code");
    QTest::newRow("missing file") << "missing" << ErrorCode::NotFound;
    QTest::newRow("empty file") << "empty" << ErrorCode::Empty;
    QTest::newRow("plain text") << "text" << ErrorCode::NotAWorkbook;
    QTest::newRow("encrypted package") << "encrypted" << ErrorCode::Encrypted;
    QTest::newRow("entry name with ..") << "dotdot" << ErrorCode::Corrupt;
    QTest::newRow("absolute entry name") << "absolute" << ErrorCode::Corrupt;
    QTest::newRow("backslash entry name") << "backslash" << ErrorCode::Corrupt;
    QTest::newRow("duplicate entries differing in case") << "duplicate" << ErrorCode::Corrupt;
    QTest::newRow("entity declarations") << "entities" << ErrorCode::Corrupt;
    QTest::newRow("entity declarations in a part copied as it is") << "sstentities" << ErrorCode::Corrupt;
    QTest::newRow("entry claiming a huge size") << "bomb" << ErrorCode::TooLarge;
    QTest::newRow("no workbook part") << "noworkbook" << ErrorCode::NotAWorkbook;
    QTest::newRow("strict namespaces") << "strict" << ErrorCode::Unsupported;
    QTest::newRow("sheet part missing") << "nosheet" << ErrorCode::Corrupt;
    QTest::newRow("truncated zip") << "truncated" << ErrorCode::Corrupt;
}

void TestNativeEngine::openRefusesBadAndHostileFiles()
{
    QFETCH(QString, fixture);
    QFETCH(ErrorCode, code);
    QTemporaryDir dir;
    const QString path = dir.filePath("book.xlsx");
    PackageBuilder b = PackageBuilder::workbook({{"Sheet1"}});
    auto writeRaw = [&](const QByteArray& bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    if (fixture == "empty") writeRaw({});
    else if (fixture == "text") writeRaw("Attachment: not a workbook");
    else if (fixture == "encrypted") writeRaw(encryptedPackageBytes());
    else if (fixture == "dotdot") b.add("xl/../../evil.xml", "<x/>"), b.write(path);
    else if (fixture == "absolute") b.add("/etc/evil.xml", "<x/>"), b.write(path);
    else if (fixture == "backslash") b.add("xl\\evil.xml", "<x/>"), b.write(path);
    else if (fixture == "duplicate") b.add("XL/Workbook.xml", "<x/>"), b.write(path);
    else if (fixture == "entities") {
        b.replace("xl/workbook.xml", std::string("<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;\">]>")
                                         + "<workbook xmlns=\"" + PackageBuilder::kMainNs + "\"><sheets>&lol2;</sheets></workbook>");
        b.write(path);
    } else if (fixture == "sstentities") {
        b = PackageBuilder::workbook({{"Sheet1"}}, "<si><t>x</t></si>");
        b.replace("xl/sharedStrings.xml", std::string("<?xml version=\"1.0\"?><!DOCTYPE sst [<!ENTITY a \"aaaa\">]><sst xmlns=\"")
                                              + PackageBuilder::kMainNs + "\"><si><t>&a;</t></si></sst>");
        b.write(path);
    } else if (fixture == "bomb") {
        b.addEntry({"xl/media/bomb.bin", std::string(4096, 'A'), true, 0xF0000000u});
        b.write(path);
    } else if (fixture == "noworkbook") {
        b.remove("xl/workbook.xml");
        b.write(path);
    } else if (fixture == "strict") {
        b.replace("xl/workbook.xml", "<workbook xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><sheets/></workbook>");
        b.write(path);
    } else if (fixture == "nosheet") {
        b.remove("xl/worksheets/sheet1.xml");
        b.write(path);
    } else if (fixture == "truncated") {
        b.write(path);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.resize(f.size() / 2);
    }
    auto app = ooxml::startNativeApplication();
    try {
        app->Workbooks().Open(path.toStdString());
        QFAIL("opened a file it should refuse");
    } catch (const Error& e) {
        QCOMPARE(e.code(), code);
        QVERIFY(!e.message().empty());
    }
}

void TestNativeEngine::mergeRemapsStylesAndStrings()
{
    QTemporaryDir dir;
    // A: strings [a, b]; xf 1 is bold.  B: strings [b, c]; xf 1 is red, xf 2 a custom format.
    const QString a = writeBook(dir, "a.xlsx", PackageBuilder::workbook(
        {{"A", "<sheetData><row r=\"1\">" + cell("A1", "<v>0</v>", " t=\"s\"") + cell("B1", "<v>1</v>", " s=\"1\" t=\"s\"") + "</row></sheetData>"}},
        "<si><t>a</t></si><si><t>b</t></si>",
        styledStyles(R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>)")));
    const QString b = writeBook(dir, "b.xlsx", PackageBuilder::workbook(
        {{"B", "<sheetData><row r=\"1\">" + cell("A1", "<v>0</v>", " s=\"1\" t=\"s\"") + cell("B1", "<v>1</v>", " t=\"s\"")
                   + cell("C1", "<v>0.5</v>", " s=\"2\"") + "</row></sheetData>"}},
        "<si><t>b</t></si><si><t>c</t></si>",
        styledStyles(R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="0" fontId="0" fillId="2" borderId="0" xfId="0" applyFill="1"/>)"
                     R"(<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)",
                     R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.000%"/></numFmts>)")));
    auto app = ooxml::startNativeApplication();
    Workbook& srcA = app->Workbooks().Open(a.toStdString());
    Workbook& srcB = app->Workbooks().Open(b.toStdString());
    Workbook& target = app->Workbooks().Add();
    srcA.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(1));
    srcB.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(2));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);

    const QJsonObject got = readBack(out);
    QCOMPARE(got["sheets"].toArray().size(), 3);
    QCOMPARE(got["sheets"].toArray()[0].toObject()["name"].toString(), QString("Sheet1"));
    const QJsonObject sa = sheetNamed(got, "A"), sb = sheetNamed(got, "B");
    QCOMPARE(cellValue(sa, "A1"), QString("a"));
    QCOMPARE(cellValue(sa, "B1"), QString("b"));
    QVERIFY(sa["cells"].toObject()["B1"].toObject()["bold"].toBool());
    QCOMPARE(cellValue(sb, "A1"), QString("b"));
    QCOMPARE(cellValue(sb, "B1"), QString("c"));
    QVERIFY(!sb["cells"].toObject()["A1"].toObject()["bold"].toBool());
    QCOMPARE(sb["cells"].toObject()["A1"].toObject()["fill"].toString(), QString("FFFF0000"));
    QCOMPARE(sb["cells"].toObject()["C1"].toObject()["fmt"].toString(), QString("0.000%"));
}

void TestNativeEngine::duplicateNamesAndFormulasFollowTheRename()
{
    QTemporaryDir dir;
    auto book = [&](const QString& name, const std::string& formula) {
        return writeBook(dir, name, PackageBuilder::workbook(
            {{"Data", "<sheetData><row r=\"1\">" + cell("A1", "<v>2</v>") + "</row></sheetData>"},
             {"Calc", "<sheetData><row r=\"1\">" + cell("A1", "<f>" + formula + "</f><v>4</v>") + cell("B1", "<f>\"Data!A1\"&amp;Calc!A1</f><v>x</v>", " t=\"str\"")
                          + "</row></sheetData>"}}));
    };
    const QString a = book("a.xlsx", "Data!A1*2");
    const QString b = book("b.xlsx", "'Data'!A1+SUM(data!A1:A3)");
    auto app = ooxml::startNativeApplication();
    Workbook& srcA = app->Workbooks().Open(a.toStdString());
    Workbook& srcB = app->Workbooks().Open(b.toStdString());
    Workbook& target = app->Workbooks().Add();
    for (Workbook* src : {&srcA, &srcB})
        for (int i = 1; i <= src->Sheets().Count(); ++i) src->Sheets().Item(i).Copy(Where::After, target.Sheets().Item(target.Sheets().Count()));
    QCOMPARE(QString::fromStdString(target.Sheets().Item(4).Name()), QString("Data (2)"));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);

    const QJsonObject got = readBack(out);
    QStringList names;
    for (const QJsonValue v : got["sheets"].toArray()) names << v.toObject()["name"].toString();
    QCOMPARE(names, QStringList({"Sheet1", "Data", "Calc", "Data (2)", "Calc (2)"}));
    QCOMPARE(cellValue(sheetNamed(got, "Calc"), "A1"), QString("=Data!A1*2"));
    QCOMPARE(cellValue(sheetNamed(got, "Calc (2)"), "A1"), QString("='Data (2)'!A1+SUM('Data (2)'!A1:A3)"));
    // Text inside a string literal is not a reference.
    QCOMPARE(cellValue(sheetNamed(got, "Calc (2)"), "B1"), QString("=\"Data!A1\"&'Calc (2)'!A1"));
}

void TestNativeEngine::namesTravelWithTheirSheetsAndClashesBecomeLocal()
{
    QTemporaryDir dir;
    const QString a = writeBook(dir, "a.xlsx", PackageBuilder::workbook(
        {{"One", "<sheetData><row r=\"1\">" + cell("A1", "<f>Rate*2</f><v>2</v>") + "</row></sheetData>"}}, {}, {},
        R"(<definedName name="Rate">One!$B$1</definedName><definedName name="_xlnm.Print_Area" localSheetId="0">One!$A$1:$C$3</definedName>)"));
    const QString b = writeBook(dir, "b.xlsx", PackageBuilder::workbook(
        {{"Two", "<sheetData/>"}, {"One", "<sheetData><row r=\"1\">" + cell("A1", "<f>Rate*3</f><v>3</v>") + "</row></sheetData>"}}, {}, {},
        R"(<definedName name="Rate">One!$C$1</definedName><definedName name="Local" localSheetId="1">One!$D$1</definedName>)"
        R"(<definedName name="Rate" localSheetId="1">One!$E$1</definedName>)"));
    auto app = ooxml::startNativeApplication();
    Workbook& srcA = app->Workbooks().Open(a.toStdString());
    Workbook& srcB = app->Workbooks().Open(b.toStdString());
    Workbook& target = app->Workbooks().Add();
    srcA.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(1));
    srcB.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(2));
    srcB.Sheets().Item(2).Copy(Where::After, target.Sheets().Item(3));   // becomes "One (2)" at position 3
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);

    QSet<QString> got;
    for (const QJsonValue v : readBack(out)["names"].toArray()) {
        const QJsonObject n = v.toObject();
        got << QString("%1@%2=%3").arg(n["name"].toString()).arg(n["scope"].toInt()).arg(n["text"].toString());
    }
    QVERIFY2(got.contains("Rate@-1=One!$B$1"), qPrintable(QStringList(got.values()).join(" ")));
    // openpyxl moves print areas from the names to their sheets.
    QCOMPARE(sheetNamed(readBack(out), "One")["print_area"].toString(), QString("$A$1:$C$3"));
    QVERIFY2(got.contains("Local@3='One (2)'!$D$1"), qPrintable(QStringList(got.values()).join(" ")));
    // B's Rate means another cell: it shadows the workbook's on B's sheets, except
    // on the sheet that has a Rate of its own, where its own one still counts.
    QVERIFY2(got.contains("Rate@2='One (2)'!$C$1"), qPrintable(QStringList(got.values()).join(" ")));
    QVERIFY2(got.contains("Rate@3='One (2)'!$E$1"), qPrintable(QStringList(got.values()).join(" ")));
    const checker::CheckResult check = checker::checkOoxml(out.toStdString());
    QVERIFY2(check.clean(), qPrintable(QString::fromStdString(check.error + " " + (check.findings.empty() ? "" : check.findings.front()))));
}

void TestNativeEngine::splitPointsAtTheSourceWithCachedValues()
{
    QTemporaryDir dir;
    const QString src = writeBook(dir, "book one.xlsx", PackageBuilder::workbook(
        {{"My Data", "<sheetData><row r=\"1\">" + cell("A1", "<v>42</v>") + cell("B1", "<v>0</v>", " t=\"s\"") + "</row>"
                     "<row r=\"5\">" + cell("A5", "<v>7</v>") + "</row></sheetData>"},
         {"Calc", "<sheetData><row r=\"1\">" + cell("A1", "<f>'My Data'!A1+1</f><v>43</v>") + cell("B1", "<f>'My Data'!B1</f><v>hello</v>", " t=\"str\"")
                      + cell("C1", "<f>'My Data'!#REF!</f><v>#REF!</v>", " t=\"e\"") + cell("D1", "<f>SUM('My Data:Other'!A1)</f><v>42</v>")
                      + cell("E1", "<f>Calc!A1</f><v>43</v>") + "</row></sheetData>"
                      + R"(<hyperlinks><hyperlink ref="A1" location="'My Data'!A5" display="go"/></hyperlinks>)"},
         {"Other", "<sheetData/>"}},
        "<si><t>hello</t></si>"));
    auto app = ooxml::startNativeApplication();
    Workbook& source = app->Workbooks().Open(src.toStdString());
    Workbook& target = app->Workbooks().Add();
    source.Sheets().Item(2).Copy(Where::Before, target.Sheets().Item(1));
    QCOMPARE(QString::fromStdString(target.Sheets().Item(1).Name()), QString("Calc"));
    const QString out = dir.filePath("split.xlsx");
    // Pointing at the source is what the copy means, and the result now depends on
    // that book: said once, with what points there (the 3D span too, not the
    // formula on Calc itself).
    const Notices notices = target.SaveAs(out.toStdString(), FileFormat::Xlsx);
    QCOMPARE(notices.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(notices.front()),
             QString("このブックにないシートを指す数式 4 個とリンク 1 個は、元のブック book one.xlsx のシートを参照します"
                     "（そのブックを同じフォルダーに置いておくと値を更新できます）"));

    const QJsonObject got = readBack(out);
    const QJsonObject calc = sheetNamed(got, "Calc");
    QCOMPARE(cellValue(calc, "A1"), QString("='[1]My Data'!A1+1"));
    QCOMPARE(got["external"].toArray().size(), 1);
    const QJsonObject link = got["external"].toArray()[0].toObject();
    QCOMPARE(link["target"].toString(), QString("book%20one.xlsx"));
    QCOMPARE(link["cells"].toObject()["My Data!A1"].toString(), QString("42"));
    QCOMPARE(link["cells"].toObject()["My Data!B1"].toString(), QString("hello"));
    QVERIFY(!link["cells"].toObject().contains("My Data!A5"));   // only what is referenced
    QCOMPARE(cellValue(calc, "C1"), QString("='[1]My Data'!#REF!"));
    QCOMPARE(cellValue(calc, "D1"), QString("=SUM('[1]My Data:Other'!A1)"));
    // The hyperlink opens the sheet in the source workbook.
    const QJsonArray hyperlink = calc["links"].toObject()["A1"].toArray();
    QCOMPARE(hyperlink.at(0).toString(), QString("book%20one.xlsx"));
    QCOMPARE(hyperlink.at(1).toString(), QString("'My Data'!A5"));
}

void TestNativeEngine::resultsOfOneSourceEachCacheTheirOwnCells()
{
    // The source's values are read once for all the results made from it: each
    // result must still cache exactly the cells its own formulas name.
    QTemporaryDir dir;
    const QString src = writeBook(dir, "src.xlsx", PackageBuilder::workbook(
        {{"Data", "<sheetData><row r=\"1\">" + cell("A1", "<v>1</v>") + cell("B1", "<v>0</v>", " t=\"s\"") + "</row>"
                  "<row r=\"5\">" + cell("A5", "<v>5</v>") + "</row></sheetData>"},
         {"One", "<sheetData><row r=\"1\">" + cell("A1", "<f>Data!A1</f><v>1</v>") + cell("B1", "<f>Data!B1</f><v>x</v>", " t=\"str\"") + "</row></sheetData>"},
         {"Two", "<sheetData><row r=\"1\">" + cell("A1", "<f>Data!A5</f><v>5</v>") + "</row></sheetData>"}},
        "<si><t>x</t></si>"));
    auto app = ooxml::startNativeApplication();
    Workbook& source = app->Workbooks().Open(src.toStdString());
    QMap<QString, QJsonObject> cached;
    for (int sheet : {2, 3, 2}) {
        Workbook& target = app->Workbooks().Add();
        source.Sheets().Item(sheet).Copy(Where::Before, target.Sheets().Item(1));
        const QString out = dir.filePath(QString("r%1-%2.xlsx").arg(sheet).arg(cached.size()));
        target.SaveAs(out.toStdString(), FileFormat::Xlsx);
        const QJsonArray links = readBack(out)["external"].toArray();
        QCOMPARE(links.size(), 1);
        const QJsonObject cells = links[0].toObject()["cells"].toObject();
        if (sheet == 2) {
            QCOMPARE(cells.keys(), QStringList({"Data!A1", "Data!B1"}));
            QCOMPARE(cells["Data!B1"].toString(), QString("x"));
        } else {
            QCOMPARE(cells.keys(), QStringList({"Data!A5"}));
            QCOMPARE(cells["Data!A5"].toString(), QString("5"));
        }
        cached.insert(out, cells);
    }
}

void TestNativeEngine::sheetStatesAndSelectionSurvive()
{
    QTemporaryDir dir;
    const std::string selected = R"(<sheetViews><sheetView tabSelected="1" workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews><sheetData/>)";
    const QString a = writeBook(dir, "a.xlsx", PackageBuilder::workbook(
        {{"Shown", selected}, {"Hidden", selected, "hidden"}, {"Deep", "<sheetData/>", "veryHidden"},
         {"Merged", R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><mergeCells count="1"><mergeCell ref="A1:B2"/></mergeCells>)"}}));
    auto app = ooxml::startNativeApplication();
    Workbook& src = app->Workbooks().Open(a.toStdString());
    Workbook& target = app->Workbooks().Add();
    for (int i = 1; i <= 4; ++i) src.Sheets().Item(i).Copy(Where::After, target.Sheets().Item(target.Sheets().Count()));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);
    const QJsonObject got = readBack(out);
    QCOMPARE(sheetNamed(got, "Hidden")["state"].toString(), QString("hidden"));
    QCOMPARE(sheetNamed(got, "Deep")["state"].toString(), QString("veryHidden"));
    QCOMPARE(sheetNamed(got, "Merged")["merged"].toArray().at(0).toString(), QString("A1:B2"));
    int selectedCount = 0;
    for (const QJsonValue v : got["sheets"].toArray()) selectedCount += v.toObject()["selected"].toBool() ? 1 : 0;
    QCOMPARE(selectedCount, 1);
    QVERIFY(sheetNamed(got, "Sheet1")["selected"].toBool());
}

void TestNativeEngine::macroAndDialogSheetsAreRefusedByName()
{
    QTemporaryDir dir;
    PackageBuilder b = PackageBuilder::workbook({{"Sheet1"}, {"Macro1"}});
    std::string rels;
    for (const auto& e : b.entries())
        if (e.name == "xl/_rels/workbook.xml.rels") rels = e.data;
    const std::string from = "relationships/worksheet\" Target=\"worksheets/sheet2.xml\"";
    rels.replace(rels.find(from), from.size(), "2006/relationships/xlMacrosheet\" Target=\"worksheets/sheet2.xml\"");
    rels.replace(rels.find("http://schemas.openxmlformats.org/officeDocument/2006/2006"), 58, "http://schemas.microsoft.com/office/2006");
    b.replace("xl/_rels/workbook.xml.rels", rels);
    const QString path = writeBook(dir, "m.xlsm", b);
    auto app = ooxml::startNativeApplication();
    Workbook& src = app->Workbooks().Open(path.toStdString());
    QCOMPARE(src.Sheets().Item(2).Kind(), SheetKind::Macrosheet);
    Workbook& target = app->Workbooks().Add();
    try {
        src.Sheets().Item(2).Copy(Where::After, target.Sheets().Item(1));
        QFAIL("a macro sheet was copied into an .xlsx workbook");
    } catch (const Error& e) {
        QCOMPARE(e.code(), ErrorCode::SheetNotCopyable);
        QCOMPARE(QString::fromStdString(e.sheet()), QString("Macro1"));
    }
    QCOMPARE(target.Sheets().Count(), 1);
    try {
        src.Sheets().Item(3);
        QFAIL("position 3 of 2 was accepted");
    } catch (const Error& e) {
        QCOMPARE(e.code(), ErrorCode::InvalidArgument);
    }
}

void TestNativeEngine::untouchedSheetIsCopiedByteForByte()
{
    QTemporaryDir dir;
    const std::string body = "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews><sheetData><row r=\"1\">"
                             + cell("A1", "<v>0</v>", " t=\"s\"") + cell("B1", "<f>A1&amp;\"!\"</f><v>x!</v>", " t=\"str\"") + "</row></sheetData>";
    const QString src = writeBook(dir, "s.xlsx", PackageBuilder::workbook({{"Only", body}}, "<si><t>x</t></si>"));
    auto app = ooxml::startNativeApplication();
    Workbook& source = app->Workbooks().Open(src.toStdString());
    Workbook& target = app->Workbooks().Add();
    source.Sheets().Item(1).Copy(Where::Before, target.Sheets().Item(1));
    const QString out = dir.filePath("split.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);
    QCOMPARE(pythonSays("import sys,zipfile; a=zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml'); "
                   "b=zipfile.ZipFile(sys.argv[2]).read('xl/worksheets/sheet1.xml'); print(a==b)", {src, out}), QByteArray("True"));
    QCOMPARE(cellValue(sheetNamed(readBack(out), "Only"), "A1"), QString("x"));
}

// Merged after the blank sheet, the first book keeps its style and string indexes:
// a sheet that only loses its selection has its cells copied as bytes (across
// many read chunks), while one whose formula names a sheet renamed by the merge
// is rewritten. Both come out right for an independent reader.
void TestNativeEngine::cellsPassThroughWhenOnlyTheShellChanges()
{
    QTemporaryDir dir;
    const std::string selected = "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>";
    std::string rows;
    for (int r = 1; r <= 70000; ++r) {
        const std::string n = std::to_string(r);
        rows += "<row r=\"" + n + "\">" + cell("A" + n, r % 2 ? "<v>0</v>" : "<v>1</v>", " t=\"s\"") + cell("B" + n, "<v>" + n + ".5</v>") + "</row>";
    }
    const QString src = writeBook(dir, "a.xlsx", PackageBuilder::workbook(
        {{"Sheet1", "<sheetData><row r=\"1\">" + cell("A1", "<v>5</v>") + "</row></sheetData>"},
         {"Data", selected + "<sheetData>" + rows + "</sheetData>"},
         {"T", selected + "<sheetData><row r=\"1\">" + cell("A1", "<f>Sheet1!A1</f><v>5</v>") + "</row></sheetData>"}},
        "<si><t>odd</t></si><si><t>even</t></si>"));
    rows.clear();
    auto app = ooxml::startNativeApplication();
    Workbook& source = app->Workbooks().Open(src.toStdString());
    Workbook& target = app->Workbooks().Add();
    for (int i = 1; i <= 3; ++i) source.Sheets().Item(i).Copy(Where::After, target.Sheets().Item(i));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);
    // Result parts: the blank sheet, then Sheet1 (2), Data, T.
    QCOMPARE(pythonSays("import sys,zipfile,re\n"
                        "data=lambda n,p: re.search(rb'<sheetData.*</sheetData>', zipfile.ZipFile(n).read(p), re.S).group(0)\n"
                        "shell=zipfile.ZipFile(sys.argv[2]).read('xl/worksheets/sheet3.xml')\n"
                        "print(data(sys.argv[1],'xl/worksheets/sheet2.xml')==data(sys.argv[2],'xl/worksheets/sheet3.xml'), b'tabSelected' in shell,"
                        " data(sys.argv[1],'xl/worksheets/sheet3.xml')==data(sys.argv[2],'xl/worksheets/sheet4.xml'))",
                        {src, out}),
             QByteArray("True False False"));
    const QJsonObject book = readBack(out);
    const QJsonObject data = sheetNamed(book, "Data");
    QCOMPARE(cellValue(data, "A1"), QString("odd"));
    QCOMPARE(cellValue(data, "A70000"), QString("even"));
    QCOMPARE(cellValue(data, "B69999"), QString("69999.5"));
    QCOMPARE(cellValue(sheetNamed(book, "T"), "A1"), QString("='Sheet1 (2)'!A1"));
    const checker::CheckResult check = checker::checkOoxml(out.toStdString());
    QVERIFY2(check.clean(), qPrintable(QString::fromStdString(check.error + " " + (check.findings.empty() ? "" : check.findings.front()))));
}

// A sheet that only loses its selection, its cells copied as bytes whether or not
// its scan kept the shell around them (small enough) and whether the scan was the
// package check's or the engine's own; its formulas name sheets the merge keeps.
void TestNativeEngine::cellsPassThroughWhateverTheScanKept_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("tail");
    std::string cols = "<cols>", merges = "<mergeCells>";
    for (int c = 1; cols.size() <= (256u << 10); ++c) cols += "<col min=\"" + std::to_string(c) + "\" max=\"" + std::to_string(c) + "\" width=\"9\"/>";
    for (int r = 1; merges.size() <= (256u << 10); r += 2) merges += "<mergeCell ref=\"C" + std::to_string(r) + ":D" + std::to_string(r) + "\"/>";
    cols += "</cols>";
    merges += "</mergeCells>";
    QTest::newRow("small shell") << QByteArray() << QByteArray("<pageMargins left=\"1\" right=\"1\" top=\"1\" bottom=\"1\" header=\"0\" footer=\"0\"/>");
    QTest::newRow("head too large to keep") << QByteArray::fromStdString(cols) << QByteArray();
    QTest::newRow("tail too large to keep") << QByteArray() << QByteArray::fromStdString(merges);
}

void TestNativeEngine::cellsPassThroughWhateverTheScanKept()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, tail);
    QTemporaryDir dir;
    std::string rows;
    for (int r = 1; r <= 3000; ++r) {
        const std::string n = std::to_string(r);
        rows += "<row r=\"" + n + "\">" + cell("A" + n, "<v>0</v>", " t=\"s\"") + cell("B" + n, "<f>Other!A" + n + "*2+SUM(Data:Other!A1)</f><v>2</v>") + "</row>";
    }
    const QString src = writeBook(dir, "a.xlsx", PackageBuilder::workbook(
        {{"Data", "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>" + head.toStdString() + "<sheetData>" + rows
                      + "</sheetData>" + tail.toStdString()},
         {"Other", "<sheetData><row r=\"1\">" + cell("A1", "<v>1</v>") + "</row></sheetData>"}},
        "<si><t>text</t></si>"));
    QStringList outs;
    for (const bool checkedFirst : {false, true}) {
        if (checkedFirst) QVERIFY(ooxml::checkPackage(src.toStdString()).brokenSheets.empty());
        auto app = ooxml::startNativeApplication();
        Workbook& source = app->Workbooks().Open(src.toStdString());
        Workbook& target = app->Workbooks().Add();
        for (int i = 1; i <= 2; ++i) source.Sheets().Item(i).Copy(Where::After, target.Sheets().Item(i));
        outs << dir.filePath(QString("merged%1.xlsx").arg(outs.size()));
        target.SaveAs(outs.back().toStdString(), FileFormat::Xlsx);
    }
    // Result parts: the blank sheet, then Data, Other.
    QCOMPARE(pythonSays("import sys,zipfile,re\n"
                        "part=lambda n,p: zipfile.ZipFile(n).read(p)\n"
                        "data=lambda t: re.search(rb'<sheetData.*</sheetData>', t, re.S).group(0)\n"
                        "a,b=part(sys.argv[2],'xl/worksheets/sheet2.xml'),part(sys.argv[3],'xl/worksheets/sheet2.xml')\n"
                        "print(data(part(sys.argv[1],'xl/worksheets/sheet1.xml'))==data(a), b'tabSelected' in a, a==b)",
                        {src, outs[0], outs[1]}),
             QByteArray("True False True"));
    const QJsonObject data = sheetNamed(readBack(outs[0]), "Data");
    QCOMPARE(cellValue(data, "A3000"), QString("text"));
    QCOMPARE(cellValue(data, "B3000"), QString("=Other!A3000*2+SUM(Data:Other!A1)"));
    const checker::CheckResult check = checker::checkOoxml(outs[0].toStdString());
    QVERIFY2(check.clean(), qPrintable(QString::fromStdString(check.error + " " + (check.findings.empty() ? "" : check.findings.front()))));
}

// Cells the plan changes though no sheet is renamed: a sheet named in another case
// than its own is written as the result names it, and a workbook-scoped name that
// only a cell of a sheet copied alone uses comes along. The same whether the
// package check scanned the book first or not.
void TestNativeEngine::formulasThePlanChangesAreRewritten_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<bool>("alone");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("name");
    QTest::newRow("a sheet named in another case") << "'data'!A1*2" << false << "=Data!A1*2" << "";
    QTest::newRow("a 3D span in another case") << "SUM(data:CALC!A1)" << false << "=SUM(Data:Calc!A1)" << "";
    QTest::newRow("a name only a cell uses") << "Rate*2" << true << "=Rate*2" << "Rate";
}

void TestNativeEngine::formulasThePlanChangesAreRewritten()
{
    QFETCH(QString, formula);
    QFETCH(bool, alone);
    QFETCH(QString, written);
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString src = writeBook(dir, "a.xlsx", PackageBuilder::workbook(
        {{"Data", "<sheetData><row r=\"1\">" + cell("A1", "<v>2</v>") + "</row></sheetData>"},
         {"Calc", "<sheetData><row r=\"1\">" + cell("A1", "<f>" + PackageBuilder::escape(formula.toStdString()) + "</f><v>4</v>") + "</row></sheetData>"}},
        {}, {}, name.isEmpty() ? std::string() : "<definedName name=\"" + name.toStdString() + "\">Data!$B$1</definedName>"));
    for (const bool checkedFirst : {false, true}) {
        if (checkedFirst) QVERIFY(ooxml::checkPackage(src.toStdString()).brokenSheets.empty());
        auto app = ooxml::startNativeApplication();
        Workbook& source = app->Workbooks().Open(src.toStdString());
        Workbook& target = app->Workbooks().Add();
        for (int i = alone ? 2 : 1; i <= 2; ++i) source.Sheets().Item(i).Copy(Where::After, target.Sheets().Item(target.Sheets().Count()));
        const QString out = dir.filePath(QString("merged%1.xlsx").arg(checkedFirst));
        target.SaveAs(out.toStdString(), FileFormat::Xlsx);
        const QJsonObject got = readBack(out);
        QCOMPARE(cellValue(sheetNamed(got, "Calc"), "A1"), written);
        QStringList names;
        for (const QJsonValue v : got["names"].toArray()) names << v.toObject()["name"].toString();
        QCOMPARE(names.join(","), name);
    }
}

// A book with a table, a note (comments + VML), a chart on the sheet and a chart
// sheet, all pointing at "Data"; merged twice, every second copy must point at
// "Data (2)" and keep its own, distinct parts.
void TestNativeEngine::relatedPartsFollowTheirSheet()
{
    QTemporaryDir dir;
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    const std::string chart = std::string(R"(<?xml version="1.0" encoding="UTF-8"?><c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">)")
                              + R"(<c:chart><c:plotArea><c:barChart><c:barDir val="col"/><c:ser><c:idx val="0"/><c:order val="0"/><c:val><c:numRef><c:f>Data!$A$2:$A$3</c:f></c:numRef></c:val></c:ser></c:barChart></c:plotArea></c:chart></c:chartSpace>)";
    const std::string drawing = R"(<?xml version="1.0" encoding="UTF-8"?><xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart">)"
                                R"(<xdr:absoluteAnchor><xdr:pos x="0" y="0"/><xdr:ext cx="100000" cy="100000"/><xdr:graphicFrame macro=""><xdr:nvGraphicFramePr><xdr:cNvPr id="2" name="Chart 1"/><xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr><xdr:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/></xdr:xfrm>)"
                                R"(<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/chart"><c:chart r:id="rId1"/></a:graphicData></a:graphic></xdr:graphicFrame><xdr:clientData/></xdr:absoluteAnchor></xdr:wsDr>)";
    const std::string vml = R"(<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" xmlns:x="urn:schemas-microsoft-com:office:excel"><o:shapelayout v:ext="edit"><o:idmap v:ext="edit" data="1"/></o:shapelayout>)"
                            R"(<v:shape id="_x0000_s1025" type="#_x0000_t202"><x:ClientData ObjectType="Note"><x:Row>0</x:Row><x:Column>1</x:Column></x:ClientData></v:shape></xml>)";
    const std::string comments = std::string(R"(<?xml version="1.0" encoding="UTF-8"?><comments xmlns=")") + PackageBuilder::kMainNs
                                 + R"("><authors><author>me</author></authors><commentList><comment ref="B1" authorId="0"><text><t>note</t></text></comment></commentList></comments>)";
    const std::string table = std::string(R"(<?xml version="1.0" encoding="UTF-8"?><table xmlns=")") + PackageBuilder::kMainNs
                              + R"(" id="1" name="Sales" displayName="Sales" ref="A1:A3"><autoFilter ref="A1:A3"/><tableColumns count="1"><tableColumn id="1" name="Amount"/></tableColumns><tableStyleInfo name="TableStyleMedium2" showRowStripes="1"/></table>)";
    SheetSpec data{"Data",
                   "<sheetData><row r=\"1\">" + cell("A1", "<v>0</v>", " t=\"s\"") + cell("B1", "<f>SUM(Sales[Amount])</f><v>3</v>") + "</row><row r=\"2\">"
                       + cell("A2", "<v>1</v>") + "</row><row r=\"3\">" + cell("A3", "<v>2</v>") + "</row></sheetData>"
                       + R"(<drawing r:id="rD"/><legacyDrawing r:id="rV"/><tableParts count="1"><tablePart r:id="rT"/></tableParts>)",
                   "",
                   "<Relationship Id=\"rD\" Type=\"" + rel + "drawing\" Target=\"../drawings/drawing1.xml\"/>"
                       + "<Relationship Id=\"rV\" Type=\"" + rel + "vmlDrawing\" Target=\"../drawings/vmlDrawing1.vml\"/>"
                       + "<Relationship Id=\"rC\" Type=\"" + rel + "comments\" Target=\"../comments1.xml\"/>"
                       + "<Relationship Id=\"rT\" Type=\"" + rel + "table\" Target=\"../tables/table1.xml\"/>"};
    PackageBuilder b = PackageBuilder::workbook({data}, "<si><t>Amount</t></si>");
    // A chart sheet after the worksheet.
    std::string wb, wbRels, types;
    for (const auto& e : b.entries()) {
        if (e.name == "xl/workbook.xml") wb = e.data;
        if (e.name == "xl/_rels/workbook.xml.rels") wbRels = e.data;
        if (e.name == "[Content_Types].xml") types = e.data;
    }
    wb.replace(wb.find("</sheets>"), 9, R"(<sheet name="Chart1" sheetId="2" r:id="rCS"/></sheets>)");
    wbRels.replace(wbRels.find("</Relationships>"), 16, "<Relationship Id=\"rCS\" Type=\"" + rel + "chartsheet\" Target=\"chartsheets/sheet1.xml\"/></Relationships>");
    types.replace(types.find("</Types>"), 8,
                  R"(<Default Extension="vml" ContentType="application/vnd.openxmlformats-officedocument.vmlDrawing"/>)"
                  R"(<Override PartName="/xl/chartsheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.chartsheet+xml"/>)"
                  R"(<Override PartName="/xl/drawings/drawing1.xml" ContentType="application/vnd.openxmlformats-officedocument.drawing+xml"/>)"
                  R"(<Override PartName="/xl/drawings/drawing2.xml" ContentType="application/vnd.openxmlformats-officedocument.drawing+xml"/>)"
                  R"(<Override PartName="/xl/charts/chart1.xml" ContentType="application/vnd.openxmlformats-officedocument.drawingml.chart+xml"/>)"
                  R"(<Override PartName="/xl/charts/chart2.xml" ContentType="application/vnd.openxmlformats-officedocument.drawingml.chart+xml"/>)"
                  R"(<Override PartName="/xl/comments1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.comments+xml"/>)"
                  R"(<Override PartName="/xl/tables/table1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.table+xml"/></Types>)");
    auto relsOf = [&](const std::string& id, const std::string& type, const std::string& target) {
        return R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id=")" + id
               + "\" Type=\"" + rel + type + "\" Target=\"" + target + "\"/></Relationships>";
    };
    b.replace("xl/workbook.xml", wb).replace("xl/_rels/workbook.xml.rels", wbRels).replace("[Content_Types].xml", types);
    b.add("xl/chartsheets/sheet1.xml", std::string(R"(<?xml version="1.0" encoding="UTF-8"?><chartsheet xmlns=")") + PackageBuilder::kMainNs + "\" xmlns:r=\""
                                           + PackageBuilder::kRelNs + R"("><sheetViews><sheetView workbookViewId="0"/></sheetViews><drawing r:id="rId1"/></chartsheet>)");
    b.add("xl/chartsheets/_rels/sheet1.xml.rels", relsOf("rId1", "drawing", "../drawings/drawing2.xml"));
    b.add("xl/drawings/drawing1.xml", drawing).add("xl/drawings/_rels/drawing1.xml.rels", relsOf("rId1", "chart", "../charts/chart1.xml"));
    b.add("xl/drawings/drawing2.xml", drawing).add("xl/drawings/_rels/drawing2.xml.rels", relsOf("rId1", "chart", "../charts/chart2.xml"));
    b.add("xl/charts/chart1.xml", chart).add("xl/charts/chart2.xml", chart);
    b.add("xl/drawings/vmlDrawing1.vml", vml).add("xl/comments1.xml", comments).add("xl/tables/table1.xml", table);
    const QString src = writeBook(dir, "parts.xlsx", b);

    auto app = ooxml::startNativeApplication();
    Workbook& first = app->Workbooks().Open(src.toStdString());
    Workbook& second = app->Workbooks().Open(src.toStdString());
    QCOMPARE(first.Sheets().Item(2).Kind(), SheetKind::Chartsheet);
    Workbook& target = app->Workbooks().Add();
    for (Workbook* w : {&first, &second})
        for (int i = 1; i <= 2; ++i) w->Sheets().Item(i).Copy(Where::After, target.Sheets().Item(target.Sheets().Count()));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);

    // Read the parts back with Python's zipfile, resolving relationships independently.
    const char* script = R"PY(
import sys, re, zipfile, posixpath, json, warnings
warnings.simplefilter("ignore")
z = zipfile.ZipFile(sys.argv[1])
def rels(part):
    d, f = posixpath.split(part)
    name = posixpath.join(d, "_rels", f + ".rels")
    if name not in z.namelist(): return {}
    out = {}
    for m in re.finditer(r'Id="([^"]+)"[^>]*Target="([^"]+)"', z.read(name).decode()):
        out[m.group(1)] = posixpath.normpath(posixpath.join(d, m.group(2)))
    return out
wb = z.read("xl/workbook.xml").decode()
wbrels = rels("xl/workbook.xml")
res = {}
for name, rid in re.findall(r'<sheet name="([^"]+)" sheetId="\d+"(?: state="\w+")? r:id="([^"]+)"', wb):
    part = wbrels[rid]
    xml = z.read(part).decode()
    info = {"charts": [], "tables": [], "idmap": [], "formulas": re.findall(r"<f>([^<]*)</f>", xml)}
    for rid2, target in rels(part).items():
        if target.endswith(".vml"):
            info["idmap"] += re.findall(r'data="([^"]+)"', z.read(target).decode())
        elif "/tables/" in target:
            info["tables"].append(re.search(r' name="([^"]+)"', z.read(target).decode()).group(1))
        elif "/drawings/" in target:
            for t in rels(target).values():
                info["charts"] += re.findall(r"<c:f>([^<]*)</c:f>", z.read(t).decode())
    res[name] = info
import openpyxl
openpyxl.load_workbook(sys.argv[1])
print(json.dumps(res))
)PY";
    QProcess p;
    p.start(qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"), {"-c", script, out});
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    const QJsonObject got = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    QCOMPARE(got.keys().size(), 5);
    const QJsonObject d1 = got["Data"].toObject(), d2 = got["Data (2)"].toObject();
    QCOMPARE(d1["tables"].toArray().at(0).toString(), QString("Sales"));
    QCOMPARE(d2["tables"].toArray().at(0).toString(), QString("Sales_2"));
    QCOMPARE(d2["formulas"].toArray().at(0).toString(), QString("SUM(Sales_2[Amount])"));
    QCOMPARE(d1["charts"].toArray().at(0).toString(), QString("Data!$A$2:$A$3"));
    QCOMPARE(d2["charts"].toArray().at(0).toString(), QString("'Data (2)'!$A$2:$A$3"));
    QCOMPARE(got["Chart1 (2)"].toObject()["charts"].toArray().at(0).toString(), QString("'Data (2)'!$A$2:$A$3"));
    QVERIFY(d1["idmap"].toArray().at(0).toString() != d2["idmap"].toArray().at(0).toString());
}

// B's theme has another accent1: its theme-coloured font must keep B's colour
// (tinted in HLS) in a result that has A's theme.
void TestNativeEngine::foreignThemeColoursAreWrittenOut()
{
    QTemporaryDir dir;
    auto theme = [](const std::string& accent1) {
        return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="T"><a:themeElements><a:clrScheme name="C">)")
               + R"(<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>)"
               + R"(<a:dk2><a:srgbClr val="1F497D"/></a:dk2><a:lt2><a:srgbClr val="EEECE1"/></a:lt2><a:accent1><a:srgbClr val=")" + accent1 + R"("/></a:accent1>)"
               + R"(<a:accent2><a:srgbClr val="C0504D"/></a:accent2><a:accent3><a:srgbClr val="9BBB59"/></a:accent3><a:accent4><a:srgbClr val="8064A2"/></a:accent4>)"
               + R"(<a:accent5><a:srgbClr val="4BACC6"/></a:accent5><a:accent6><a:srgbClr val="F79646"/></a:accent6><a:hlink><a:srgbClr val="0000FF"/></a:hlink>)"
               + R"(<a:folHlink><a:srgbClr val="800080"/></a:folHlink></a:clrScheme><a:fontScheme name="F"><a:majorFont><a:latin typeface="Cambria"/></a:majorFont>)"
               + R"(<a:minorFont><a:latin typeface="Calibri"/></a:minorFont></a:fontScheme></a:themeElements></a:theme>)";
    };
    auto book = [&](const QString& name, const std::string& accent1) {
        const std::string styles = std::string(R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns=")") + PackageBuilder::kMainNs + "\">"
                                   + R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><sz val="11"/><color theme="4" tint="-0.25"/><name val="Calibri"/><scheme val="minor"/></font></fonts>)"
                                     R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
                                     R"(<borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
                                     R"(<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs></styleSheet>)";
        PackageBuilder b = PackageBuilder::workbook({{name.toStdString(), "<sheetData><row r=\"1\">" + cell("A1", "<v>1</v>", " s=\"1\"") + "</row></sheetData>"}}, {}, styles);
        std::string rels;
        for (const auto& e : b.entries())
            if (e.name == "xl/_rels/workbook.xml.rels") rels = e.data;
        rels.replace(rels.find("</Relationships>"), 16,
                     R"(<Relationship Id="rTh" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="theme/theme1.xml"/></Relationships>)");
        b.replace("xl/_rels/workbook.xml.rels", rels).add("xl/theme/theme1.xml", theme(accent1));
        return writeBook(dir, name + ".xlsx", b);
    };
    const QString a = book("A", "4F81BD"), b = book("B", "FF0000");
    auto app = ooxml::startNativeApplication();
    Workbook& srcA = app->Workbooks().Open(a.toStdString());
    Workbook& srcB = app->Workbooks().Open(b.toStdString());
    Workbook& target = app->Workbooks().Add();
    srcA.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(1));
    srcB.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(2));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);
    // A keeps its theme reference; B's accent1 FF0000 darkened by a quarter in HLS.
    QCOMPARE(pythonSays("import sys,openpyxl; wb=openpyxl.load_workbook(sys.argv[1]); "
                   "print(wb['A']['A1'].font.color.theme, wb['A']['A1'].font.color.tint, wb['B']['A1'].font.color.rgb)", {out}), QByteArray("4 -0.25 FFBF0000"));
}

// Each book has its own external link [1]; in the result B's becomes [2].
void TestNativeEngine::existingExternalLinksAreRenumbered()
{
    QTemporaryDir dir;
    auto book = [&](const QString& name, const std::string& formula, const std::string& linked, const std::string& sheet) {
        PackageBuilder b = PackageBuilder::workbook({{"S", "<sheetData><row r=\"1\">" + cell("A1", "<f>" + formula + "</f><v>1</v>") + "</row></sheetData>"}});
        return writeBook(dir, name, withExternalLink(b, linked, sheet));
    };
    const QString a = book("a.xlsx", "[1]Far!A1", "other.xlsx", "Far");
    const QString b = book("b.xlsx", "[1]Away!B2*2", "third.xlsx", "Away");
    auto app = ooxml::startNativeApplication();
    Workbook& srcA = app->Workbooks().Open(a.toStdString());
    Workbook& srcB = app->Workbooks().Open(b.toStdString());
    Workbook& target = app->Workbooks().Add();
    srcA.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(1));
    srcB.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(2));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);
    const QJsonObject got = readBack(out);
    QCOMPARE(cellValue(sheetNamed(got, "S"), "A1"), QString("=[1]Far!A1"));
    QCOMPARE(cellValue(sheetNamed(got, "S (2)"), "A1"), QString("=[2]Away!B2*2"));
    const QJsonArray links = got["external"].toArray();
    QCOMPARE(links.size(), 2);
    QCOMPARE(links[0].toObject()["target"].toString(), QString("other.xlsx"));
    QCOMPARE(links[1].toObject()["target"].toString(), QString("third.xlsx"));
}

// The sheets of a result are read side by side before it is written: the external
// books their formulas reach are still numbered in the order the result holds
// the sheets, and what the others use (a name) still comes along.
void TestNativeEngine::externalBooksAreNumberedInTheOrderOfFirstUse_data()
{
    QTest::addColumn<QList<int>>("copied");   // source sheets, in the result's order
    QTest::addColumn<QString>("toData");      // the formulas as the result has them
    QTest::addColumn<QString>("linked");
    QTest::addColumn<QStringList>("targets");
    QTest::newRow("the book itself first") << QList<int>{1, 2, 3} << "=[1]Data!A1" << "=[2]Far!A1" << QStringList{"src.xlsx", "other.xlsx"};
    QTest::newRow("the link first") << QList<int>{3, 1, 2} << "=[2]Data!A1" << "=[1]Far!A1" << QStringList{"other.xlsx", "src.xlsx"};
}

void TestNativeEngine::externalBooksAreNumberedInTheOrderOfFirstUse()
{
    QFETCH(QList<int>, copied);
    QFETCH(QString, toData);
    QFETCH(QString, linked);
    QFETCH(QStringList, targets);
    QTemporaryDir dir;
    auto formula = [](const std::string& f) { return "<sheetData><row r=\"1\">" + cell("A1", "<f>" + f + "</f><v>1</v>") + "</row></sheetData>"; };
    PackageBuilder b = PackageBuilder::workbook({{"Named", formula("Rate*2")}, {"ToData", formula("Data!A1")}, {"Linked", formula("[1]Far!A1")},
                                                 {"Data", "<sheetData><row r=\"1\">" + cell("A1", "<v>7</v>") + "</row></sheetData>"}});
    std::string wb;
    for (const auto& e : b.entries())
        if (e.name == "xl/workbook.xml") wb = e.data;
    wb.replace(wb.find("</sheets>"), 9, R"(</sheets><definedNames><definedName name="Rate">0.5</definedName></definedNames>)");
    b.replace("xl/workbook.xml", wb);
    const QString src = writeBook(dir, "src.xlsx", withExternalLink(b, "other.xlsx", "Far"));
    auto app = ooxml::startNativeApplication();
    Workbook& source = app->Workbooks().Open(src.toStdString());
    Workbook& target = app->Workbooks().Add();
    for (int i = 0; i < copied.size(); ++i) source.Sheets().Item(copied[i]).Copy(Where::After, target.Sheets().Item(i + 1));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);
    const QJsonObject got = readBack(out);
    QCOMPARE(cellValue(sheetNamed(got, "ToData"), "A1"), toData);
    QCOMPARE(cellValue(sheetNamed(got, "Linked"), "A1"), linked);
    QStringList gotTargets;
    for (const QJsonValue link : got["external"].toArray()) gotTargets << link.toObject()["target"].toString();
    QCOMPARE(gotTargets, targets);
    QStringList names;
    for (const QJsonValue n : got["names"].toArray()) names << n.toObject()["name"].toString();
    QCOMPARE(names, QStringList{"Rate"});
}

// Which built-in formats (no code of their own in the book) show dates, whose cells
// move with the date system: the Japanese ones too.
void TestNativeEngine::builtInFormatsThatShowDates_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("date");
    for (int id : {14, 22, 27, 31, 34, 36, 50, 54, 55, 56, 57, 58})
        QTest::newRow(qPrintable(QStringLiteral("date %1").arg(id))) << id << true;
    for (int id : {0, 2, 18, 21, 32, 33, 46, 49})
        QTest::newRow(qPrintable(QStringLiteral("not a date %1").arg(id))) << id << false;
}

void TestNativeEngine::builtInFormatsThatShowDates()
{
    QFETCH(int, id);
    QFETCH(bool, date);
    QCOMPARE(workbook::ooxml::isDateFormat(id, {}), date);
}

// The digit widths column widths are scaled by, for the fonts books come with; the
// Japanese faces by either of their names.
void TestNativeEngine::digitWidthsOfCommonFonts_data()
{
    QTest::addColumn<QString>("font");
    QTest::addColumn<double>("size");
    QTest::addColumn<int>("pixels");   // 0: not known
    QTest::newRow("Calibri 11") << "Calibri" << 11.0 << 7;
    QTest::newRow("Arial 10") << "Arial" << 10.0 << 7;
    QTest::newRow("MS P Gothic 11, full-width name") << "ＭＳ Ｐゴシック" << 11.0 << 8;
    QTest::newRow("MS Mincho 11, full-width name") << "ＭＳ 明朝" << 11.0 << 8;
    QTest::newRow("MS Mincho 10, Latin name") << "MS Mincho" << 10.0 << 7;
    QTest::newRow("an unknown face") << "Foo Sans" << 11.0 << 0;
}

void TestNativeEngine::digitWidthsOfCommonFonts()
{
    QFETCH(QString, font);
    QFETCH(double, size);
    QFETCH(int, pixels);
    QCOMPARE(workbook::maxDigitWidth(font.toStdString(), size).value_or(0), pixels);
}

// A 1904 book merged into a 1900 result: cells shown as dates keep their date,
// plain numbers and durations keep their value.
void TestNativeEngine::datesOfA1904BookKeepTheirDate()
{
    QTemporaryDir dir;
    const QString a = writeBook(dir, "a.xlsx", PackageBuilder::workbook({{"A", "<sheetData/>"}}));
    PackageBuilder b = PackageBuilder::workbook(
        {{"B", "<sheetData><row r=\"1\">" + cell("A1", "<v>40000</v>", " s=\"1\"") + cell("B1", "<v>40000</v>") + cell("C1", "<v>1.5</v>", " s=\"2\"")
                   + "</row></sheetData>"}},
        {},
        styledStyles(R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
                     R"(<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)",
                     R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="[h]:mm"/></numFmts>)"));
    std::string wb;
    for (const auto& e : b.entries())
        if (e.name == "xl/workbook.xml") wb = e.data;
    wb.replace(wb.find("<bookViews>"), 11, R"(<workbookPr date1904="1"/><bookViews>)");
    b.replace("xl/workbook.xml", wb);
    const QString bPath = writeBook(dir, "b.xlsx", b);
    auto app = ooxml::startNativeApplication();
    Workbook& srcA = app->Workbooks().Open(a.toStdString());
    Workbook& srcB = app->Workbooks().Open(bPath.toStdString());
    Workbook& target = app->Workbooks().Add();
    srcA.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(1));
    srcB.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(2));
    const QString out = dir.filePath("merged.xlsx");
    QVERIFY(!target.SaveAs(out.toStdString(), FileFormat::Xlsx).empty());
    // 40000 in 1904 is 2013-07-07; the duration 1.5 days stays 36:00.
    QCOMPARE(pythonSays("import sys,openpyxl; wb=openpyxl.load_workbook(sys.argv[1]); ws=wb['B']; "
                   "print(wb.epoch.year, ws['A1'].value.date(), ws['B1'].value, ws['C1'].value)", {out}), QByteArray("1899 2013-07-07 40000 1 day, 12:00:00"));
}

// The same book twice: the second copy's rule keeps its own dxf (the result has
// the first book's dxfs first) and its formulas name the renamed sheets.
void TestNativeEngine::conditionalFormatsAndValidationFollowTheCopy()
{
    QTemporaryDir dir;
    auto book = [&](const QString& name, const std::string& dxfColour) {
        std::string styles = styledStyles(R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)");
        styles.replace(styles.find("<dxfs count=\"0\"/>"), 17,
                       "<dxfs count=\"1\"><dxf><font><color rgb=\"" + dxfColour + "\"/></font></dxf></dxfs>");
        return writeBook(dir, name, PackageBuilder::workbook(
            {{"Lists", "<sheetData><row r=\"1\">" + cell("A1", "<v>1</v>") + "</row></sheetData>"},
             {"Form", "<sheetData><row r=\"1\">" + cell("A1", "<v>5</v>") + "</row></sheetData>"
                      R"(<conditionalFormatting sqref="A1"><cfRule type="expression" dxfId="0" priority="1"><formula>A1&gt;Lists!$A$1</formula></cfRule></conditionalFormatting>)"
                      R"(<dataValidations count="1"><dataValidation type="list" sqref="B1"><formula1>Lists!$A$1:$A$3</formula1></dataValidation></dataValidations>)"}},
            {}, styles));
    };
    const QString a = book("a.xlsx", "FF0000FF"), b = book("b.xlsx", "FFFF0000");
    auto app = ooxml::startNativeApplication();
    Workbook& srcA = app->Workbooks().Open(a.toStdString());
    Workbook& srcB = app->Workbooks().Open(b.toStdString());
    Workbook& target = app->Workbooks().Add();
    for (Workbook* w : {&srcA, &srcB})
        for (int i = 1; i <= 2; ++i) w->Sheets().Item(i).Copy(Where::After, target.Sheets().Item(target.Sheets().Count()));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);
    QCOMPARE(QString::fromUtf8(pythonSays("import sys,openpyxl; wb=openpyxl.load_workbook(sys.argv[1])\n"
                   "for name in ('Form', 'Form (2)'):\n"
                   "    ws = wb[name]; rule = [r for cf in ws.conditional_formatting for r in cf.rules][0]\n"
                   "    print(name, rule.formula[0], rule.dxf.font.color.rgb, ws.data_validations.dataValidation[0].formula1)", {out})),
             QString("Form A1>Lists!$A$1 FF0000FF Lists!$A$1:$A$3\n"
                     "Form (2) A1>'Lists (2)'!$A$1 FFFF0000 'Lists (2)'!$A$1:$A$3"));
}

// Gnumeric numbers its own formats from 100: each book's 100 means its own code,
// and a format defined under a built-in id (10) does not change what another
// book's built-in 10 shows.
void TestNativeEngine::customFormatsBelow164StayCustom()
{
    QTemporaryDir dir;
    auto book = [&](const QString& name, const std::string& numFmts, const std::string& dxfFmt) {
        std::string styles = styledStyles(R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
                                          R"(<xf numFmtId="100" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
                                          R"(<xf numFmtId="101" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
                                          R"(<xf numFmtId="10" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)",
                                          "<numFmts>" + numFmts + "</numFmts>");
        styles.replace(styles.find("<dxfs count=\"0\"/>"), 17, "<dxfs count=\"1\"><dxf>" + dxfFmt + "</dxf></dxfs>");
        const std::string sheet = name.left(1).toUpper().toStdString();
        PackageBuilder b = PackageBuilder::workbook(
            {{sheet,
              "<sheetData><row r=\"1\">" + cell("A1", "<v>1234.5</v>", " s=\"1\"") + cell("B1", "<v>0.25</v>", " s=\"2\"")
                  + cell("C1", "<v>0.5</v>", " s=\"3\"") + "</row></sheetData>"
                  R"(<conditionalFormatting sqref="A1"><cfRule type="cellIs" dxfId="0" priority="1" operator="greaterThan"><formula>0</formula></cfRule></conditionalFormatting>)",
              {}, R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/pivotTable" Target="../pivotTables/pivotTable1.xml"/>)"}},
            {}, styles);
        // A pivot table whose value field and cache field show the book's format 100.
        const std::string main = std::string(" xmlns=\"") + PackageBuilder::kMainNs + "\"";
        b.add("xl/pivotTables/pivotTable1.xml", "<pivotTableDefinition" + main + R"( name="P" cacheId="1" dataCaption="Values"><location ref="E1:E2" firstHeaderRow="1" firstDataRow="1" firstDataCol="0"/>)"
                                                R"(<pivotFields count="1"><pivotField dataField="1" numFmtId="100" showAll="0"/></pivotFields><dataFields count="1"><dataField name="Sum" fld="0" numFmtId="100"/></dataFields></pivotTableDefinition>)");
        b.add("xl/pivotTables/_rels/pivotTable1.xml.rels", R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/pivotCacheDefinition" Target="../pivotCache/pivotCacheDefinition1.xml"/></Relationships>)");
        b.add("xl/pivotCache/pivotCacheDefinition1.xml", "<pivotCacheDefinition" + main + R"(><cacheSource type="worksheet"><worksheetSource ref="A1:A1" sheet=")" + sheet
                                                         + R"("/></cacheSource><cacheFields count="1"><cacheField name="Amount" numFmtId="100"><sharedItems containsNumber="1"/></cacheField></cacheFields></pivotCacheDefinition>)");
        std::string wb, rels, types;
        for (const auto& e : b.entries()) {
            if (e.name == "xl/workbook.xml") wb = e.data;
            if (e.name == "xl/_rels/workbook.xml.rels") rels = e.data;
            if (e.name == "[Content_Types].xml") types = e.data;
        }
        wb.replace(wb.find("</workbook>"), 11, R"(<pivotCaches><pivotCache cacheId="1" r:id="rIdP"/></pivotCaches></workbook>)");
        rels.replace(rels.find("</Relationships>"), 16, R"(<Relationship Id="rIdP" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/pivotCacheDefinition" Target="pivotCache/pivotCacheDefinition1.xml"/></Relationships>)");
        types.replace(types.find("</Types>"), 8, R"(<Override PartName="/xl/pivotTables/pivotTable1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.pivotTable+xml"/>)"
                                                 R"(<Override PartName="/xl/pivotCache/pivotCacheDefinition1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.pivotCacheDefinition+xml"/></Types>)");
        b.replace("xl/workbook.xml", wb).replace("xl/_rels/workbook.xml.rels", rels).replace("[Content_Types].xml", types);
        return writeBook(dir, name, b);
    };
    const QString a = book("a.xlsx", R"(<numFmt numFmtId="100" formatCode="yyyy/mm/dd"/><numFmt numFmtId="101" formatCode="0.0%"/><numFmt numFmtId="10" formatCode="0.000"/>)",
                           R"(<numFmt numFmtId="100" formatCode="yyyy/mm/dd"/>)");
    const QString b = book("b.xlsx", R"(<numFmt numFmtId="100" formatCode="#,##0.00"/><numFmt numFmtId="101" formatCode="0.0%"/>)",
                           R"(<numFmt numFmtId="100" formatCode="#,##0.00"/>)");
    auto app = ooxml::startNativeApplication();
    Workbook& srcA = app->Workbooks().Open(a.toStdString());
    Workbook& srcB = app->Workbooks().Open(b.toStdString());
    Workbook& target = app->Workbooks().Add();
    srcA.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(1));
    srcB.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(2));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);

    const checker::CheckResult check = checker::checkOoxml(out.toStdString());
    QVERIFY2(check.clean(), qPrintable(QString::fromStdString(check.error + " " + (check.findings.empty() ? "" : check.findings.front()))));
    QCOMPARE(QString::fromUtf8(pythonSays("import sys,openpyxl; wb=openpyxl.load_workbook(sys.argv[1])\n"
                   "for name in ('A', 'B'):\n"
                   "    ws = wb[name]; rule = [r for cf in ws.conditional_formatting for r in cf.rules][0]\n"
                   "    print(name, ws['A1'].number_format, ws['B1'].number_format, ws['C1'].number_format, rule.dxf.numFmt.formatCode)\n"
                   "ids = [f.get('numFmtId') for f in __import__('xml.etree.ElementTree', fromlist=['x']).fromstring("
                   "__import__('zipfile').ZipFile(sys.argv[1]).read('xl/styles.xml')).iter('{http://schemas.openxmlformats.org/spreadsheetml/2006/main}numFmt')]\n"
                   "print(min(int(i) for i in ids) >= 164)", {out})),
             QString("A yyyy/mm/dd 0.0% 0.000 yyyy/mm/dd\n"
                     "B #,##0.00 0.0% 0.00% #,##0.00\n"
                     "True"));
    // The pivot tables and caches name each book's own format by its new id.
    QCOMPARE(QString::fromUtf8(pythonSays("import sys,zipfile,re; z=zipfile.ZipFile(sys.argv[1]); t=lambda n: z.read(n).decode()\n"
                   "codes = dict(re.findall(r'<numFmt numFmtId=\"(\\d+)\" formatCode=\"([^\"]*)\"', t('xl/styles.xml')))\n"
                   "for n in sorted(x for x in z.namelist() if re.match(r'xl/pivot(Tables/pivotTable|Cache/pivotCacheDefinition)\\d+\\.xml$', x)):\n"
                   "    print(n, sorted(set(codes.get(i, i) for i in re.findall(r'numFmtId=\"(\\d+)\"', t(n)))))", {out})),
             QString("xl/pivotCache/pivotCacheDefinition1.xml ['yyyy/mm/dd']\n"
                     "xl/pivotCache/pivotCacheDefinition2.xml ['#,##0.00']\n"
                     "xl/pivotTables/pivotTable1.xml ['yyyy/mm/dd']\n"
                     "xl/pivotTables/pivotTable2.xml ['#,##0.00']"));
}

void TestNativeEngine::invalidSheetNamesAreMadeValid_data()
{
    QTest::addColumn<QString>("name");       // as the source names its sheet
    QTest::addColumn<QString>("written");    // as the source's formulas write it
    QTest::addColumn<QString>("expected");
    QTest::newRow("slash") << "a/b" << "'a/b'" << "a_b";
    QTest::newRow("backslash") << "c\\d" << "'c\\d'" << "c_d";
    QTest::newRow("colon") << "x:y" << "'x:y'" << "x_y";
    QTest::newRow("brackets") << "q[1]" << "'q[1]'" << "q_1_";
    QTest::newRow("star and question mark") << "why?*" << "'why?*'" << "why__";
    QTest::newRow("apostrophes at the ends") << "'quoted'" << "'''quoted'''" << "quoted";
    QTest::newRow("longer than 31") << "Abcdefghijklmnopqrstuvwxyzabcdefghijklmn" << "Abcdefghijklmnopqrstuvwxyzabcdefghijklmn"
                                    << "Abcdefghijklmnopqrstuvwxyzabcde";
    QTest::newRow("empty") << "" << "" << "Sheet";
    QTest::newRow("reserved") << "history" << "history" << "history_";
}

// A sheet name another writer allowed but readers refuse: the copy gets a valid
// name, everything pointing at the sheet follows it, and the notice says so.
void TestNativeEngine::invalidSheetNamesAreMadeValid()
{
    QFETCH(QString, name);
    QFETCH(QString, written);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    auto xml = [](const QString& s) { return QString(s.toHtmlEscaped()).replace("'", "&apos;").toStdString(); };
    const std::string ref = xml(written);
    std::string calc = "<sheetData/>", names;
    if (!written.isEmpty()) {
        calc = "<sheetData><row r=\"1\">" + cell("A1", "<f>" + ref + "!A1*2</f><v>4</v>") + "</row></sheetData>"
               "<hyperlinks><hyperlink ref=\"A1\" location=\"" + ref + "!A1\"/></hyperlinks>";
        names = "<definedName name=\"Pick\">" + ref + "!$A$1</definedName>";
    }
    PackageBuilder b = PackageBuilder::workbook(
        {{"Placeholder", "<sheetData><row r=\"1\">" + cell("A1", "<v>2</v>") + "</row></sheetData>"}, {"Calc", calc}}, {}, {}, names);
    // The builder is given a valid name; the source's own is put in by hand.
    std::string wb;
    for (const auto& e : b.entries())
        if (e.name == "xl/workbook.xml") wb = e.data;
    wb.replace(wb.find("name=\"Placeholder\""), 18, "name=\"" + xml(name) + "\"");
    b.replace("xl/workbook.xml", wb);
    const QString src = writeBook(dir, "odd.xlsx", b);

    auto app = ooxml::startNativeApplication();
    Workbook& source = app->Workbooks().Open(src.toStdString());
    Workbook& target = app->Workbooks().Add();
    const Notices notices = source.Sheets().Item(1).Copy(Where::After, target.Sheets().Item(1));
    source.Sheets().Item(2).Copy(Where::After, target.Sheets().Item(2));
    QCOMPARE(QString::fromStdString(target.Sheets().Item(2).Name()), expected);
    QCOMPARE(notices.size(), std::size_t(1));
    QVERIFY2(QString::fromStdString(notices.front()).contains("「" + expected + "」"), notices.front().c_str());
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);

    const checker::CheckResult check = checker::checkOoxml(out.toStdString());
    QVERIFY2(check.clean(), qPrintable(QString::fromStdString(check.error + " " + (check.findings.empty() ? "" : check.findings.front()))));
    const QJsonObject got = readBack(out);
    QCOMPARE(got["sheets"].toArray().at(1).toObject()["name"].toString(), expected);
    if (written.isEmpty()) return;
    const QJsonObject sheet = sheetNamed(got, "Calc");
    QCOMPARE(cellValue(sheet, "A1"), "=" + expected + "!A1*2");
    QCOMPARE(sheet["links"].toObject()["A1"].toArray().at(1).toString(), expected + "!A1");
    QCOMPARE(got["names"].toArray().at(0).toObject()["text"].toString(), expected + "!$A$1");
}

// Column widths count digits of the Normal font: a book in ＭＳ Ｐゴシック 11 (digits
// of 8 pixels) merged behind one in Calibri 11 (7 pixels) has its widths scaled by
// 8/7 so its columns keep their size; a font the engine does not know is left
// alone, and the notice says so.
void TestNativeEngine::widthsFollowTheNormalFont()
{
    QTemporaryDir dir;
    auto book = [&](const QString& file, const std::string& font, const std::string& sheet) {
        std::string styles = PackageBuilder::defaultStyles();
        styles.replace(styles.find("<name val=\"Calibri\"/>"), 21, "<name val=\"" + font + "\"/>");
        return writeBook(dir, file, PackageBuilder::workbook(
            {{sheet, R"(<sheetFormatPr baseColWidth="8" defaultRowHeight="13.5"/><cols><col min="1" max="2" width="14" customWidth="1"/></cols><sheetData/>)"},
             {sheet + "2", R"(<sheetFormatPr defaultColWidth="10" defaultRowHeight="13.5"/><sheetData/>)"}},
            {}, styles));
    };
    const QString a = book("a.xlsx", "Calibri", "A");
    const QString b = book("b.xlsx", "ＭＳ Ｐゴシック", "B");
    const QString c = book("c.xlsx", "Foo Sans", "C");
    auto app = ooxml::startNativeApplication();
    Workbook& target = app->Workbooks().Add();
    for (const QString& path : {a, b, c}) {
        Workbook& src = app->Workbooks().Open(path.toStdString());
        for (int i = 1; i <= 2; ++i) src.Sheets().Item(i).Copy(Where::After, target.Sheets().Item(target.Sheets().Count()));
    }
    const QString out = dir.filePath("merged.xlsx");
    const Notices notices = target.SaveAs(out.toStdString(), FileFormat::Xlsx);
    QCOMPARE(notices.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(notices[0]), QString("b.xlsx は標準フォント (ＭＳ Ｐゴシック 11) が結果のブック (Calibri 11) と異なります"));
    QVERIFY2(QString::fromStdString(notices[1]).contains("Foo Sans 11 の文字幅が分からないため列の幅はそのままにしました"), notices[1].c_str());

    // 14 * 8/7 = 16; the default column of 8 digits was 72 pixels: 72/7 in steps of
    // 1/256; a default width of 10 becomes 10 * 8/7 in those steps.
    QCOMPARE(QString::fromUtf8(pythonSays("import sys,openpyxl; wb=openpyxl.load_workbook(sys.argv[1])\n"
                   "for name in ('A', 'A2', 'B', 'B2', 'C', 'C2'):\n"
                   "    ws = wb[name]; d = ws.column_dimensions['A']; print(name, d.min, d.max, d.width, ws.sheet_format.defaultColWidth)", {out})),
             QString("A 1 2 14.0 None\n"
                     "A2 None None 13.0 10.0\n"
                     "B 1 2 16.0 10.28515625\n"
                     "B2 None None 13.0 11.4296875\n"
                     "C 1 2 14.0 None\n"
                     "C2 None None 13.0 10.0"));
}

// The result's document properties name the program that wrote it, with its
// version, and no other vendor's application.
void TestNativeEngine::resultNamesThisProgram()
{
    QTemporaryDir dir;
    const QString a = writeBook(dir, "a.xlsx", PackageBuilder::workbook({{"A", "<sheetData/>"}}));
    PackageBuilder excel = PackageBuilder::workbook({{"B", "<sheetData/>"}});
    excel.add("docProps/app.xml", R"(<?xml version="1.0"?><Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">)"
                                  R"(<Application>Microsoft Excel</Application><AppVersion>16.0300</AppVersion></Properties>)");
    const QString b = writeBook(dir, "b.xlsx", excel);
    auto app = ooxml::startNativeApplication();
    Workbook& target = app->Workbooks().Add();
    for (const QString& source : {a, b}) app->Workbooks().Open(source.toStdString()).Sheets().Item(1).Copy(Where::After, target.Sheets().Item(1));
    const QString out = dir.filePath("merged.xlsx");
    target.SaveAs(out.toStdString(), FileFormat::Xlsx);
    const QByteArray appXml = pythonSays("import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).read('docProps/app.xml').decode())", {out});
    QVERIFY2(appXml.contains("<Application>Brinvale/" BRINVALE_VERSION "</Application>"), appXml.constData());
    QVERIFY2(!appXml.contains("Microsoft") && !appXml.contains("AppVersion"), appXml.constData());
}

QTEST_GUILESS_MAIN(TestNativeEngine)
#include "test_native_engine.moc"
