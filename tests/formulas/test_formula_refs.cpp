#include "workbook/ooxml/formula_refs.h"

#include <QTest>

#include <map>

using workbook::ooxml::SheetPrefix;
namespace wo = workbook::ooxml;

Q_DECLARE_METATYPE(std::string)

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QString describe(const std::vector<SheetPrefix>& prefixes)
{
    QStringList parts;
    for (const SheetPrefix& p : prefixes) {
        QString s;
        if (p.book) s += QStringLiteral("[%1]").arg(*p.book);
        s += q(p.first);
        if (!p.last.empty()) s += ":" + q(p.last);
        parts << s;
    }
    return parts.join(" | ");
}

// Renames by exact sheet name, as a merge does after making names unique.
wo::PrefixMap renames(std::map<std::string, std::string> table)
{
    return [table](const SheetPrefix& p) -> std::optional<SheetPrefix> {
        if (p.book && *p.book != 0) return std::nullopt;
        SheetPrefix out = p;
        bool changed = false;
        if (auto it = table.find(p.first); it != table.end()) { out.first = it->second; changed = true; }
        if (auto it = table.find(p.last); !p.last.empty() && it != table.end()) { out.last = it->second; changed = true; }
        return changed ? std::optional(out) : std::nullopt;
    };
}

} // namespace

class TestFormulaRefs : public QObject {
    Q_OBJECT
private slots:
    void quoting_data();
    void quoting();
    void formatPrefix_data();
    void formatPrefix();
    void prefixesFound_data();
    void prefixesFound();
    void rewriteSheets_data();
    void rewriteSheets();
    void rewriteKeepsUntouchedTextByteForByte();
    void splitMakesExternalReferences();
    void namesFound_data();
    void namesFound();
    void rewriteNamesAndTables_data();
    void rewriteNamesAndTables();
    void longFormula();
};

void TestFormulaRefs::quoting_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("quoted");
    QTest::newRow("plain letters and digits") << "Sheet1" << false;
    QTest::newRow("underscore and dot") << "My_Sheet.v2" << false;
    QTest::newRow("space") << "My Sheet" << true;
    QTest::newRow("apostrophe") << "It's" << true;
    QTest::newRow("hyphen") << "Attendance - Attendance" << true;
    QTest::newRow("hash dollar percent ampersand") << "Sheet#5" << true;
    QTest::newRow("dollar") << "Sheet$6" << true;
    QTest::newRow("starts with a digit") << "2024" << true;
    QTest::newRow("starts with a digit then letters") << "1st" << true;
    QTest::newRow("cell reference A1") << "A1" << true;
    QTest::newRow("cell reference lower case") << "ab12" << true;
    QTest::newRow("last cell XFD1048576") << "XFD1048576" << true;
    QTest::newRow("column beyond XFD is no cell") << "XFE1" << false;
    QTest::newRow("four letters is no cell") << "SALES2024" << false;
    QTest::newRow("row beyond the grid is no cell") << "A1048577" << false;
    QTest::newRow("three letters within XFD") << "TAX2024" << true;
    QTest::newRow("R alone") << "R" << true;
    QTest::newRow("C alone") << "c" << true;
    QTest::newRow("R1C1") << "R1C1" << true;
    QTest::newRow("RC") << "RC" << true;
    QTest::newRow("R2C") << "R2C" << true;
    QTest::newRow("RC3") << "RC3" << true;
    QTest::newRow("RCX is a word") << "RCX" << false;
    QTest::newRow("TRUE") << "TRUE" << true;
    QTest::newRow("false any case") << "False" << true;
    QTest::newRow("TRUEISH is a word") << "TRUEISH" << false;
    QTest::newRow("Japanese letters") << "売上" << false;
    QTest::newRow("Japanese with ASCII") << "sheet日本語sheet" << false;
    QTest::newRow("katakana with long vowel mark") << "データー" << false;
    QTest::newRow("Arabic letters") << "عربى" << false;
    QTest::newRow("ideographic space") << "売上　集計" << true;
    QTest::newRow("full-width parenthesis") << "売上（2）" << true;
    QTest::newRow("Japanese comma") << "東京、大阪" << true;
    QTest::newRow("empty") << "" << true;
}

void TestFormulaRefs::quoting()
{
    QFETCH(QString, name);
    QFETCH(bool, quoted);
    QCOMPARE(wo::sheetNameNeedsQuotes(name.toStdString()), quoted);
}

void TestFormulaRefs::formatPrefix_data()
{
    QTest::addColumn<int>("book");     // -1: none
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << -1 << "Sheet1" << "" << "Sheet1!";
    QTest::newRow("space") << -1 << "My Sheet" << "" << "'My Sheet'!";
    QTest::newRow("apostrophe doubled") << -1 << "It's" << "" << "'It''s'!";
    QTest::newRow("digits") << -1 << "2024" << "" << "'2024'!";
    QTest::newRow("renamed duplicate") << -1 << "Sheet1 (2)" << "" << "'Sheet1 (2)'!";
    QTest::newRow("external plain") << 1 << "Sheet1" << "" << "[1]Sheet1!";
    QTest::newRow("external quoted") << 2 << "My Sheet" << "" << "'[2]My Sheet'!";
    QTest::newRow("external name") << 1 << "" << "" << "[1]!";
    QTest::newRow("3D plain") << -1 << "Sheet1" << "Sheet3" << "Sheet1:Sheet3!";
    QTest::newRow("3D one side needs quotes") << -1 << "A B" << "C" << "'A B:C'!";
    QTest::newRow("Japanese") << -1 << "日本語のみ" << "" << "日本語のみ!";
    // Found by fuzzing: written bare, these read as no prefix or as another one.
    QTest::newRow("empty name keeps its quotes") << -1 << "" << "" << "''!";
    QTest::newRow("external span without a first sheet") << 1 << "" << "B" << "'[1]:B'!";
}

void TestFormulaRefs::formatPrefix()
{
    QFETCH(int, book);
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(QString, text);
    SheetPrefix p;
    if (book >= 0) p.book = book;
    p.first = first.toStdString();
    p.last = last.toStdString();
    QCOMPARE(q(wo::formatSheetPrefix(p)), text);
    // What is written must read back as the same prefix.
    const std::vector<SheetPrefix> back = wo::sheetPrefixes(wo::formatSheetPrefix(p) + "A1");
    QCOMPARE(back.size(), std::size_t(1));
    QVERIFY(back.front() == p);
}

void TestFormulaRefs::prefixesFound_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("prefixes");
    QTest::newRow("none") << "SUM(A1:B2)*2" << "";
    QTest::newRow("plain") << "Sheet2!A1+Sheet3!$B$2" << "Sheet2 | Sheet3";
    QTest::newRow("quoted with apostrophe") << "'It''s'!A1" << "It's";
    QTest::newRow("quoted digits") << "'2024'!A1:B3" << "2024";
    QTest::newRow("inside a string is text") << "\"Sheet2!A1\"&Other!A1" << "Other";
    QTest::newRow("string with escaped quote") << "\"a\"\"Sheet2!A1\"&B1" << "";
    QTest::newRow("INDIRECT text is not a reference") << "INDIRECT(\"'My Sheet'!A1\")" << "";
    QTest::newRow("error literal is no prefix") << "IF(A1,#REF!,#N/A)" << "";
    QTest::newRow("error behind a prefix") << "'1'!#REF!" << "1";
    QTest::newRow("3D plain") << "SUM(Sheet1:Sheet3!A1)" << "Sheet1:Sheet3";
    QTest::newRow("3D quoted") << "SUM('A B:C'!A1)" << "A B:C";
    QTest::newRow("range between prefixed cells") << "SUM(Sheet1!A1:Sheet1!B2)" << "Sheet1 | Sheet1";
    QTest::newRow("external plain") << "[1]Sheet1!A1" << "[1]Sheet1";
    QTest::newRow("external quoted") << "'[2]My Sheet'!A1" << "[2]My Sheet";
    QTest::newRow("external 3D") << "SUM([1]Sheet1:Sheet3!A1)" << "[1]Sheet1:Sheet3";
    QTest::newRow("external quoted with apostrophe") << "'[3]It''s'!A1&'[1]A B:C''D'!B2" << "[3]It's | [1]A B:C'D";
    QTest::newRow("external name") << "[1]!Rate*2" << "[1]";
    QTest::newRow("this book name") << "[0]!Rate" << "[0]";
    QTest::newRow("sheet-scoped name") << "Sheet1!Local+1" << "Sheet1";
    QTest::newRow("whole columns and rows") << "SUM(Data!A:A,Data!$1:$3)" << "Data | Data";
    QTest::newRow("intersection by space") << "SUM(Sheet1!A1:C3 Sheet1!B2:B4)" << "Sheet1 | Sheet1";
    QTest::newRow("Japanese unquoted") << "売上!A1+'東京 支店'!B2" << "売上 | 東京 支店";
    QTest::newRow("structured reference brackets") << "SUM(Tbl[[#This Row],[Col]])+S!A1" << "S";
    QTest::newRow("structured reference escapes") << "Tbl['[x'],'#y]+S!A1" << "S";
    QTest::newRow("future function") << "_xlfn.XLOOKUP(A1,Lookup!A:A,Lookup!B:B)" << "Lookup | Lookup";
    QTest::newRow("inline array") << "SUM({1,2;3,4}*Sheet2!A1:B2)" << "Sheet2";
    QTest::newRow("hyperlink location") << "'Sheet 1'!A1" << "Sheet 1";
    QTest::newRow("dotted sheet name") << "Sheet.1!A1" << "Sheet.1";
}

void TestFormulaRefs::prefixesFound()
{
    QFETCH(QString, formula);
    QFETCH(QString, prefixes);
    QCOMPARE(describe(wo::sheetPrefixes(formula.toStdString())), prefixes);
}

void TestFormulaRefs::rewriteSheets_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("expected");
    // Renames used in every row: Sheet1 -> "Sheet1 (2)", Data -> 売上, Old -> New,
    // "It's" -> "A1" (a name that must be quoted).
    QTest::newRow("plain to quoted") << "Sheet1!A1*2" << "'Sheet1 (2)'!A1*2";
    QTest::newRow("quoted to unquoted") << "'Data'!A1" << "売上!A1";
    QTest::newRow("unrelated kept as written") << "'Other'!A1+Old!B2" << "'Other'!A1+New!B2";
    QTest::newRow("to a cell-like name") << "'It''s'!A1" << "'A1'!A1";
    QTest::newRow("inside strings untouched") << "\"Sheet1!A1\"&Sheet1!A1" << "\"Sheet1!A1\"&'Sheet1 (2)'!A1";
    QTest::newRow("3D span both ends") << "SUM(Sheet1:Data!A1)" << "SUM('Sheet1 (2):売上'!A1)";
    QTest::newRow("3D span one end") << "SUM(Old:Other!A1)" << "SUM(New:Other!A1)";
    QTest::newRow("external kept") << "[1]Sheet1!A1+Sheet1!A1" << "[1]Sheet1!A1+'Sheet1 (2)'!A1";
    QTest::newRow("sheet-scoped name") << "Old!Local*Rate" << "New!Local*Rate";
    QTest::newRow("whole column") << "COUNTA(Data!A:A)" << "COUNTA(売上!A:A)";
    QTest::newRow("no prefix") << "SUM(A1:B2)" << "SUM(A1:B2)";
}

void TestFormulaRefs::rewriteSheets()
{
    QFETCH(QString, formula);
    QFETCH(QString, expected);
    const auto map = renames({{"Sheet1", "Sheet1 (2)"}, {"Data", "売上"}, {"Old", "New"}, {"It's", "A1"}});
    QCOMPARE(q(wo::rewriteSheetPrefixes(formula.toStdString(), map)), expected);
}

void TestFormulaRefs::rewriteKeepsUntouchedTextByteForByte()
{
    // Odd spacing, lower case functions and an unneeded quote stay as the source wrote them.
    const std::string f = "sum( 'Sheet2'!A1 , \"x'y\" ,  #DIV/0! ) & '[1]Book'!B1 & {\"a\",\"b\"}";
    QCOMPARE(q(wo::rewriteSheetPrefixes(f, [](const SheetPrefix&) { return std::nullopt; })), q(f));
    QCOMPARE(q(wo::rewriteNames(f, [](std::string_view) { return std::nullopt; })), q(f));
    // Mapping every prefix to itself normalises only the prefixes.
    QCOMPARE(q(wo::rewriteSheetPrefixes(f, [](const SheetPrefix& p) { return std::optional(p); })),
             q("sum( Sheet2!A1 , \"x'y\" ,  #DIV/0! ) & [1]Book!B1 & {\"a\",\"b\"}"));
}

void TestFormulaRefs::splitMakesExternalReferences()
{
    // In a split, a sheet that stays behind is reached through the source book [1].
    const wo::PrefixMap toSource = [](const SheetPrefix& p) -> std::optional<SheetPrefix> {
        if (p.book || p.first == "Kept") return std::nullopt;
        SheetPrefix out = p;
        out.book = 1;
        return out;
    };
    QCOMPARE(q(wo::rewriteSheetPrefixes("Kept!A1+Other!B2+'My Sheet'!C3", toSource)),
             q("Kept!A1+[1]Other!B2+'[1]My Sheet'!C3"));
}

void TestFormulaRefs::namesFound_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("names");
    QTest::newRow("function and range only") << "SUM(A1:B2)" << "";
    QTest::newRow("a name") << "Rate*2" << "Rate";
    QTest::newRow("LOG10 with bracket is a function") << "LOG10(2)" << "";
    QTest::newRow("LOG10 alone is a cell") << "LOG10+1" << "";
    QTest::newRow("A1B is a name") << "A1B*2" << "A1B";
    QTest::newRow("beyond XFD is a name") << "XFE1+SALES2024" << "XFE1 | SALES2024";
    QTest::newRow("absolute cell") << "$A$1+A$2+$B3" << "";
    QTest::newRow("whole columns") << "SUM(A:C)+SUM($D:$D)" << "";
    QTest::newRow("short name alone") << "TAX*2" << "TAX";
    QTest::newRow("booleans") << "IF(TRUE,FALSE,TRUE())" << "";
    QTest::newRow("each once, first spelling") << "Rate+rate+RATE*Other" << "Rate | Other";
    QTest::newRow("inside strings is text") << "\"Rate\"&Rate" << "Rate";
    QTest::newRow("sheet-scoped name") << "Sheet1!Local+'My Sheet'!Other" << "Local | Other";
    QTest::newRow("this book name") << "[0]!Chart_Data" << "Chart_Data";
    QTest::newRow("external names left out") << "[1]!Ext+[2]Sheet1!Ext2+Mine" << "Mine";
    QTest::newRow("table of a structured reference") << "SUM(Sales[Amount])+Sales[[#This Row],[Qty]]" << "Sales";
    QTest::newRow("table with special item") << "ROWS(Tbl_1[#All])" << "Tbl_1";
    QTest::newRow("table column names are not names") << "SUM(T[[Col A]:[Col B]])" << "T";
    QTest::newRow("future function prefix") << "_xlfn.STDEV.S(Data)" << "Data";
    QTest::newRow("LAMBDA parameters") << "_xlfn.LAMBDA(_xlpm.x,_xlpm.x*Rate)" << "Rate";
    QTest::newRow("error literals") << "IFERROR(#N/A,#NAME?)" << "";
    QTest::newRow("numbers") << "1.5E+10*2+.5" << "";
    QTest::newRow("Japanese name") << "単価*数量" << "単価 | 数量";
    QTest::newRow("dotted and backslash names") << "my.rate+\\base" << "my.rate | \\base";
    QTest::newRow("print titles") << "'My Sheet'!$A:$A,'My Sheet'!$1:$1" << "";
    QTest::newRow("R1C1 look-alike is a name in A1 files") << "RC1X" << "RC1X";
}

void TestFormulaRefs::namesFound()
{
    QFETCH(QString, formula);
    QFETCH(QString, names);
    QStringList got;
    for (const std::string& n : wo::referencedNames(formula.toStdString())) got << q(n);
    QCOMPARE(got.join(" | "), names);
}

void TestFormulaRefs::rewriteNamesAndTables_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("expected");
    // Renames used in every row: Sales -> Sales2 (a table), Rate -> Rate_1.
    QTest::newRow("structured column") << "SUM(Sales[Amount])" << "SUM(Sales2[Amount])";
    QTest::newRow("this row") << "Sales[[#This Row],[Qty]]*2" << "Sales2[[#This Row],[Qty]]*2";
    QTest::newRow("all") << "ROWS(Sales[#All])" << "ROWS(Sales2[#All])";
    QTest::newRow("escaped column") << "Sales['#Count]" << "Sales2['#Count]";
    QTest::newRow("name any case") << "rate*2" << "Rate_1*2";
    QTest::newRow("name behind a sheet prefix") << "Sheet1!Rate" << "Sheet1!Rate_1";
    QTest::newRow("external name kept") << "[1]!Rate+Rate" << "[1]!Rate+Rate_1";
    QTest::newRow("function with the same name kept") << "RATE(1,2,3)+Rate" << "RATE(1,2,3)+Rate_1";
    QTest::newRow("string kept") << "\"Sales[Amount]\"&Rate" << "\"Sales[Amount]\"&Rate_1";
    QTest::newRow("longer names kept") << "Rates+SalesTotal" << "Rates+SalesTotal";
}

void TestFormulaRefs::rewriteNamesAndTables()
{
    QFETCH(QString, formula);
    QFETCH(QString, expected);
    const wo::NameMap map = [](std::string_view n) -> std::optional<std::string> {
        const QString name = QString::fromUtf8(n.data(), int(n.size()));
        if (name.compare("Sales", Qt::CaseInsensitive) == 0) return "Sales2";
        if (name.compare("Rate", Qt::CaseInsensitive) == 0) return "Rate_1";
        return std::nullopt;
    };
    QCOMPARE(q(wo::rewriteNames(formula.toStdString(), map)), expected);
}

void TestFormulaRefs::longFormula()
{
    // A formula of the longest kind a file holds (8,192 chars) with many prefixes.
    std::string f, expected;
    while (f.size() < 8100) {
        f += "Sheet1!A1+\"Sheet1!\"+";
        expected += "'Sheet1 (2)'!A1+\"Sheet1!\"+";
    }
    f += "1";
    expected += "1";
    QCOMPARE(wo::rewriteSheetPrefixes(f, renames({{"Sheet1", "Sheet1 (2)"}})), expected);
    // An unterminated string or quote ends the formula without reading past it.
    QCOMPARE(wo::sheetPrefixes("\"Sheet1!A1").size(), std::size_t(0));
    QCOMPARE(wo::sheetPrefixes("'Sheet1!A1").size(), std::size_t(0));
    QCOMPARE(wo::referencedNames("Tbl[[Col").size(), std::size_t(1));
}

QTEST_APPLESS_MAIN(TestFormulaRefs)
#include "test_formula_refs.moc"
