/*
 * Runs checker::checkOoxml on packages written to disk and compares its findings with expected
 * text. The starting point is fixture::minimalWorkbook(), which must give no findings as it
 * stands, so a finding after an edit can be put down to that edit. findsFaults_data supplies one
 * text replacement per row, and findsFaults applies it, writes the package and checks it.
 * packageLevelFaults covers faults in the set of zip entries, and unreadable covers input for
 * which the checker must report readable as false.
 */
#include "minimal_xlsx.h"
#include "ooxml_checker.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Puts all findings into one newline-separated string, so a single contains() searches them all
// and a failure message shows them all. No findings gives an empty string, which findsFaults tests
// with isEmpty().
QString joined(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const std::string& l : lines) out << QString::fromStdString(l);
    return out.join("\n");
}

} // namespace

class TestOoxmlChecker : public QObject {
    Q_OBJECT
private slots:
    void minimalWorkbookIsClean();
    // Qt Test pairs this slot with findsFaults by the _data suffix: it runs first, and findsFaults
    // then runs once per row.
    void findsFaults_data();
    void findsFaults();
    void packageLevelFaults();
    void unreadable();

private:
    QTemporaryDir m_dir;
    int m_serial = 0;
    // Only makes up a name and creates no file. Each call counts up (f1.xlsx, then f2.xlsx), so a
    // caller that needs the same file twice must keep the returned string.
    std::string path() { return (m_dir.path() + QStringLiteral("/f%1.xlsx").arg(++m_serial)).toStdString(); }
};

void TestOoxmlChecker::minimalWorkbookIsClean()
{
    const std::string file = path();
    QVERIFY(fixture::writePackage(fixture::minimalWorkbook(), file));
    const checker::CheckResult r = checker::checkOoxml(file);
    // Checked before the findings, because an empty list alone would not tell a sound package from
    // one that could not be read.
    QVERIFY2(r.readable, r.error.c_str());
    QVERIFY2(r.findings.empty(), qPrintable(joined(r.findings)));
}

void TestOoxmlChecker::findsFaults_data()
{
    // A row replaces `from` with `to` inside `part`. `finding` is a piece of the expected message,
    // and an empty one means the edited package must still give no findings.
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("finding");
    const QString wb = "xl/workbook.xml", s1 = "xl/worksheets/sheet1.xml", s2 = "xl/worksheets/sheet2.xml";
    QTest::newRow("dangling r:id in a sheet") << s2 << "<tablePart r:id=\"rId1\"/>" << "<tablePart r:id=\"rId7\"/>"
        << "xl/worksheets/sheet2.xml: <tablePart r:id=\"rId7\"> has no relationship";
    QTest::newRow("relationship to a missing part") << "xl/_rels/workbook.xml.rels" << "Target=\"sharedStrings.xml\"" << "Target=\"strings.xml\""
        << "points at a missing part: strings.xml";
    // Targets here resolve against xl/, so the first ".." reaches the package root and the second
    // climbs above it.
    QTest::newRow("relationship above the root") << "xl/_rels/workbook.xml.rels" << "Target=\"styles.xml\"" << "Target=\"../../styles.xml\""
        << "points above the package root";
    // Style indexes count from 0: with 2 cell formats, 0 and 1 are valid and 2 is the first one
    // beyond.
    QTest::newRow("cell style out of range") << s1 << "<c r=\"B1\" s=\"1\">" << "<c r=\"B1\" s=\"2\">"
        << "cell B1 style 2 is beyond the 2 cell formats";
    QTest::newRow("column style out of range") << s1 << "style=\"1\"" << "style=\"9\"" << "column style 9";
    // The start of B1 is part of the searched text so that the edit hits the value of A1. Index 2
    // is the first beyond the 2 strings.
    QTest::newRow("shared string out of range") << s2 << "<v>1</v></c><c r=\"B1\"" << "<v>2</v></c><c r=\"B1\""
        << "cell A1 shared string 2 is beyond the 2 strings";
    QTest::newRow("dxf out of range") << s1 << "dxfId=\"0\"" << "dxfId=\"1\"" << "conditional format dxfId 1";
    QTest::newRow("table dxf out of range") << "xl/tables/table1.xml" << "headerRowDxfId=\"0\"" << "headerRowDxfId=\"3\"" << "table headerRowDxfId dxfId 3";
    QTest::newRow("font of an xf out of range") << "xl/styles.xml" << "numFmtId=\"164\" fontId=\"0\"" << "numFmtId=\"164\" fontId=\"1\""
        << "cellXfs xf 1: fontId out of range";
    // The match runs on into fontId because the numFmt element also contains numFmtId="164". Only
    // the xf may change, or the definition would move along with its use.
    QTest::newRow("undefined custom number format") << "xl/styles.xml" << "numFmtId=\"164\" fontId" << "numFmtId=\"170\" fontId"
        << "numFmtId 170 is not defined";
    // The count rises to 2 along with the added element, so the repeated id is the only thing
    // wrong.
    QTest::newRow("number format id defined twice") << "xl/styles.xml" << "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.000\"/>"
        << "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"0.000\"/><numFmt numFmtId=\"164\" formatCode=\"yyyy/m/d\"/>"
        << "numFmtId 164 is defined twice";
    QTest::newRow("duplicate sheet name ignoring case") << wb << "name=\"Data\"" << "name=\"SHEET1\"" << "sheet name used twice (without regard to case): SHEET1";
    // Ä and ä lie outside ASCII, so a comparison that folds only A to Z would see two different
    // names here.
    QTest::newRow("duplicate sheet name in another Unicode case") << wb << "name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Data\""
        << "name=\"Ärger\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"äRGER\"" << "sheet name used twice";
    // 26 letters and 6 digits make 32 characters, one more than the limit of 31.
    QTest::newRow("sheet name too long") << wb << "name=\"Data\"" << "name=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ123456\"" << "longer than 31";
    QTest::newRow("forbidden character") << wb << "name=\"Data\"" << "name=\"Da/ta\"" << "forbidden character";
    QTest::newRow("duplicate sheetId") << wb << "sheetId=\"2\"" << "sheetId=\"1\"" << "sheetId 1 used twice";
    // Both elements keep their content and only trade places, so nothing but the order can be
    // reported.
    QTest::newRow("worksheet children out of order") << s1
        << "<cols><col min=\"1\" max=\"1\" width=\"12\" style=\"1\" customWidth=\"1\"/></cols><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><f>Data!B2*Rate</f><v>4</v></c></row></sheetData>"
        << "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><f>Data!B2*Rate</f><v>4</v></c></row></sheetData><cols><col min=\"1\" max=\"1\" width=\"12\" style=\"1\" customWidth=\"1\"/></cols>"
        << "<cols> stands after <sheetData>";
    QTest::newRow("calcPr may be left out") << wb << "<calcPr calcId=\"191029\"/>" << "" << "";
    // The original calcPr stays at its place further on; the finding comes from the added one,
    // which now precedes definedNames.
    QTest::newRow("definedNames after calcPr") << wb << "<workbookPr/>" << "<workbookPr/><calcPr/>" << "<definedNames> stands after <calcPr>";
    // localSheetId is a position counted from 0, so the two sheets allow 0 and 1.
    QTest::newRow("localSheetId beyond the sheets") << wb << "localSheetId=\"1\"" << "localSheetId=\"2\"" << "localSheetId 2 beyond the sheets";
    // Neither entry has a localSheetId, so both belong to the workbook scope, and RATE and Rate
    // must count as the same name. The next row gives one of them a sheet scope, which ends the
    // clash.
    QTest::newRow("defined name twice in one scope") << wb << "<definedName name=\"Rate\">" << "<definedName name=\"RATE\">1</definedName><definedName name=\"Rate\">"
        << "defined name Rate appears twice in the workbook";
    QTest::newRow("same name in two scopes is fine") << wb << "<definedName name=\"Rate\">" << "<definedName name=\"Rate\" localSheetId=\"0\">1</definedName><definedName name=\"Rate\">" << "";
    QTest::newRow("table named like a defined name") << "xl/tables/table1.xml" << "displayName=\"Prices\"" << "displayName=\"rate\"" << "table name equals a defined name";
    // Only the second sheet is edited, so a count of 2 relies on the first sheet being selected in
    // the unedited workbook.
    QTest::newRow("two tab-selected sheets") << s2 << "<sheetView workbookViewId=\"0\"/>" << "<sheetView tabSelected=\"1\" workbookViewId=\"0\"/>"
        << "2 sheets are tab-selected";
    QTest::newRow("activeTab beyond the sheets") << wb << "activeTab=\"0\"" << "activeTab=\"2\"" << "activeTab 2 is not a sheet position";
    // Uses both hidden states, hidden and veryHidden, since neither leaves a sheet visible.
    QTest::newRow("every sheet hidden") << wb << "name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Data\" sheetId=\"2\""
        << "name=\"Sheet1\" sheetId=\"1\" state=\"hidden\" r:id=\"rId1\"/><sheet name=\"Data\" sheetId=\"2\" state=\"veryHidden\"" << "no sheet is visible";
    // The cells are renumbered with their row, so they still match it and only the row order is
    // wrong. A repeated row number counts as not ascending.
    QTest::newRow("rows out of order") << s2 << "<row r=\"3\"><c r=\"A3\"><v>3</v></c><c r=\"B3\">" << "<row r=\"2\"><c r=\"A2\"><v>3</v></c><c r=\"B2\">" << "row 2 does not ascend";
    QTest::newRow("cell outside its row") << s2 << "<c r=\"A3\">" << "<c r=\"A4\">" << "cell A4 is out of place in row 3";
    QTest::newRow("cell metadata without metadata part") << s2 << "<c r=\"A2\">" << "<c r=\"A2\" cm=\"1\">" << "cm 1 has no cell metadata";
    // A sheet that is not well-formed must come back as a finding: findsFaults requires the
    // package as a whole to stay readable.
    QTest::newRow("part does not parse") << s2 << "</sheetData>" << "</sheetDta>" << "xl/worksheets/sheet2.xml: does not parse";
    // The entity is declared but not referenced, so the declaration alone has to be enough for a
    // finding.
    QTest::newRow("DOCTYPE") << "xl/sharedStrings.xml" << "<sst " << "<!DOCTYPE sst [<!ENTITY a \"x\">]><sst " << "declares a DOCTYPE or entities";
    QTest::newRow("override for a missing part") << "[Content_Types].xml" << "</Types>"
        << "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/></Types>"
        << "Override for missing part /xl/calcChain.xml";
    // Differs from the part name xl/styles.xml only in case, so the row passes only if part names
    // are compared without regard to case.
    QTest::newRow("override twice") << "[Content_Types].xml" << "</Types>"
        << "<Override PartName=\"/XL/styles.xml\" ContentType=\"application/xml\"/></Types>" << "appears twice";
    QTest::newRow("undeclared namespace prefix") << s2 << "<c r=\"A2\">" << "<c r=\"A2\" x14ac:dyDescent=\"0.25\">"
        << "namespace prefix x14ac is used (x14ac:dyDescent) but not declared";
    // Here the prefix stands in an attribute's value, not in a name, so the checker has to look
    // inside mc:Ignorable. The mc prefix is declared to leave x14ac as the only one missing.
    QTest::newRow("ignorable prefix not declared") << s2 << "<worksheet " << "<worksheet xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" mc:Ignorable=\"x14ac\" "
        << "namespace prefix x14ac is used (mc:Ignorable) but not declared";
    // The declaration sits on the same element that uses the prefix, which is enough to bring it
    // into scope.
    QTest::newRow("declared prefix is fine") << s2 << "<c r=\"A2\">" << "<c r=\"A2\" xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\" x14ac:dyDescent=\"0.25\">" << "";
    QTest::newRow("Strict part in a Transitional package") << "xl/tables/table1.xml" << "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
        << "http://purl.oclc.org/ooxml/spreadsheetml/main" << "xl/tables/table1.xml: is Strict while";
    QTest::newRow("relationship id twice") << "xl/_rels/workbook.xml.rels" << "Id=\"rId4\"" << "Id=\"rId3\"" << "relationship Id rId3 appears twice";
}

void TestOoxmlChecker::findsFaults()
{
    QFETCH(QString, part);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, finding);
    fixture::Parts parts = fixture::minimalWorkbook();
    // Without this check, a row whose text no longer occurs in the fixture would test an unedited
    // package, and the rows that expect no finding would pass without testing anything.
    QVERIFY2(fixture::edit(parts, part.toStdString(), from.toStdString(), to.toStdString()), "fixture text not found");
    const std::string file = path();
    QVERIFY(fixture::writePackage(parts, file));
    const checker::CheckResult r = checker::checkOoxml(file);
    QVERIFY(r.readable);
    const QString got = joined(r.findings);
    // Needs its own branch because contains() with an empty string is true for any text. In the
    // other branch further findings are tolerated, as only the expected piece is searched for.
    if (finding.isEmpty()) QVERIFY2(got.isEmpty(), qPrintable(got));
    else QVERIFY2(got.contains(finding), qPrintable("exp: " + finding + "\ngot: " + got));
}

void TestOoxmlChecker::packageLevelFaults()
{
    // A part with no content type and an entry name with "..".
    fixture::ZipWriter zip;
    // Uses ZipWriter directly, so that entries can be added beside the workbook's own parts under
    // any name.
    for (const auto& [name, data] : fixture::minimalWorkbook()) zip.add(name, data);
    zip.add("xl/media/image1.png", "\x89PNG");
    zip.add("../evil.xml", "<x/>");
    const std::string file = path();
    QVERIFY(zip.write(file));
    const checker::CheckResult r = checker::checkOoxml(file);
    QVERIFY2(r.readable, r.error.c_str());
    const QString got = joined(r.findings);
    QVERIFY2(got.contains("xl/media/image1.png: has no content type"), qPrintable(got));
    QVERIFY2(got.contains("../evil.xml: unsafe entry name"), qPrintable(got));

    // A second entry of the same name: libzip calls the archive inconsistent.
    fixture::ZipWriter twice;
    for (const auto& [name, data] : fixture::minimalWorkbook()) twice.add(name, data);
    // The name differs from xl/styles.xml in the case of one letter, so the two entries clash only
    // when case is ignored.
    twice.add("xl/Styles.xml", "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"/>");
    const std::string dup = path();
    QVERIFY(twice.write(dup));
    const checker::CheckResult d = checker::checkOoxml(dup);
    // Either outcome is accepted, a refused package or a finding; only when the package was
    // readable must the finding speak of a duplicate entry.
    QVERIFY2(!d.clean(), "a package with a duplicate entry passed");
    if (d.readable) QVERIFY2(joined(d.findings).contains("duplicate entry"), qPrintable(joined(d.findings)));
}

void TestOoxmlChecker::unreadable()
{
    const std::string text = path();
    {
        // The inner block closes the file when f is destroyed, so the text is on disk before the
        // checker opens it.
        QFile f(QString::fromStdString(text));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("this is not a zip file");
    }
    QVERIFY(!checker::checkOoxml(text).readable);
    // path() hands out a new name and nothing is written there, so this file does not exist.
    QVERIFY(!checker::checkOoxml(path() + ".missing").readable);
    fixture::Parts parts = fixture::minimalWorkbook();
    // Losing the content types makes the whole package unreadable, unlike a broken sheet, which is
    // only a finding.
    parts.erase("[Content_Types].xml");
    const std::string noTypes = path();
    QVERIFY(fixture::writePackage(parts, noTypes));
    QVERIFY(!checker::checkOoxml(noTypes).readable);
}

QTEST_GUILESS_MAIN(TestOoxmlChecker)
#include "test_ooxml_checker.moc"
