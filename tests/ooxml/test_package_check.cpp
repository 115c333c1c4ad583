// The package check on books large enough to be checked on several threads: the
// outcome is the one checking the parts in turn gives, on every run (the first
// failing part's error, the broken sheets in part order), and a broken sheet's
// reason reads the same, in Japanese, whether the sheet was read whole or in pieces.

#include "support/package_builder.h"
#include "workbook/error.h"
#include "workbook/ooxml/package_check.h"

#include <QTemporaryDir>
#include <QtTest>

using testsupport::PackageBuilder;
using testsupport::SheetSpec;
using namespace workbook;

namespace {

// Rows of cells up to about size bytes of sheetData content.
std::string rows(std::size_t size)
{
    std::string out;
    for (int r = 1; out.size() < size; ++r) {
        const std::string n = std::to_string(r);
        out += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>0</v></c><c r=\"B" + n + "\"><v>" + n + "</v></c></row>";
    }
    return out;
}

// A sheet of about size bytes with fault placed first or last in its sheetData.
std::string sheetBody(std::size_t size, const std::string& fault, bool last)
{
    const std::string body = rows(size);
    return "<sheetData>" + (last ? body + fault : fault + body) + "</sheetData>";
}

// Rows whose formulas name the sheets given, each in every row.
std::string rowsNaming(const std::vector<std::string>& prefixes, int count)
{
    std::string out;
    for (int r = 1; r <= count; ++r) {
        const std::string n = std::to_string(r);
        out += "<row r=\"" + n + "\">";
        for (std::size_t i = 0; i < prefixes.size(); ++i)
            out += "<c r=\"" + std::string(1, char('A' + i % 26)) + n + "\"><f>" + prefixes[i] + "A" + n + "*2</f><v>1</v></c>";
        out += "</row>";
    }
    return out;
}

const std::string kDocumentType = "<!DOCTYPE x>";
const std::string kBrokenCell = R"(<row r="999999"><c r="A999999"><v>1</v></row>)";

} // namespace

class TestPackageCheck : public QObject {
    Q_OBJECT

private slots:
    // Twelve sheets of 200 KB; faults as "sheet:where:kind" (where "first" or
    // "last", kind "doctype" or "broken"), and the styles part broken or not. An
    // early fault placed last and a later one placed first make the later one the
    // first found on another thread.
    void firstFaultInPartOrder_data()
    {
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<bool>("stylesBroken");
        QTest::addColumn<QString>("thrownFor");      // the part the error names, or ""
        QTest::addColumn<QStringList>("brokenParts");
        const auto part = [](int n) { return QString("xl/worksheets/sheet%1.xml").arg(n); };
        QTest::newRow("two refused sheets") << QStringList{"3:last:doctype", "10:first:doctype"} << false << part(3) << QStringList{};
        QTest::newRow("a refused sheet before the broken styles") << QStringList{"11:last:doctype"} << true << part(11) << QStringList{};
        QTest::newRow("broken sheets before a refused one") << QStringList{"2:last:broken", "5:first:broken", "9:last:doctype"} << false << part(9)
                                                           << QStringList{};
        QTest::newRow("broken sheets only") << QStringList{"2:last:broken", "7:first:broken", "12:first:broken", "4:last:broken"} << false
                                            << QString() << QStringList{part(2), part(4), part(7), part(12)};
        QTest::newRow("broken sheets before the broken styles") << QStringList{"6:last:broken", "8:first:broken"} << true << "xl/styles.xml"
                                                                << QStringList{};
    }
    void firstFaultInPartOrder()
    {
        QFETCH(QStringList, faults);
        QFETCH(bool, stylesBroken);
        QFETCH(QString, thrownFor);
        QFETCH(QStringList, brokenParts);
        std::vector<SheetSpec> sheets;
        for (int n = 1; n <= 12; ++n) {
            std::string fault;
            bool last = false;
            for (const QString& f : faults)
                if (f.section(':', 0, 0).toInt() == n) {
                    fault = f.section(':', 2) == "doctype" ? kDocumentType : kBrokenCell;
                    last = f.section(':', 1, 1) == "last";
                }
            sheets.emplace_back("S" + std::to_string(n), sheetBody(200u << 10, fault, last));
        }
        PackageBuilder b = PackageBuilder::workbook(sheets, "<si><t>a</t></si>");
        if (stylesBroken) b.replace("xl/styles.xml", PackageBuilder::defaultStyles() + "<x/>");
        QTemporaryDir dir;
        const QString src = dir.filePath("book.xlsx");
        QVERIFY(b.write(src));
        // The threads finish in another order on every run.
        for (int run = 0; run < 20; ++run) {
            QString thrown;
            QStringList broken;
            try {
                for (const ooxml::BrokenSheet& s : ooxml::checkPackage(src.toStdString()).brokenSheets) broken << QString::fromStdString(s.part);
            } catch (const Error& e) {
                QCOMPARE(int(e.code()), int(ErrorCode::Corrupt));
                thrown = QString::fromStdString(e.detail()).section(':', 0, 0);
            }
            QCOMPARE(thrown, thrownFor);
            QCOMPARE(broken, brokenParts);
        }
    }

    // The same fault in a sheet read whole and in one read in pieces (past 8 MB).
    void aBrokenSheetSaysWhyInJapaneseAtEitherSize_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a cell not closed") << QString::fromStdString(kBrokenCell) << "終了タグ </row> が開始タグ <c> と合いません";
        QTest::newRow("an undeclared entity") << R"(<row r="999999"><c r="A999999" t="inlineStr"><is><t>&nbsp;</t></is></c></row>)"
                                              << "宣言のない実体 &nbsp; があります";
        QTest::newRow("a control character") << QString("<row r=\"999999\"><c r=\"A999999\"><v>1\x01</v></c></row>") << "XML に使えない制御文字があります";
    }
    void aBrokenSheetSaysWhyInJapaneseAtEitherSize()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QStringList whys;
        for (const std::size_t size : {std::size_t(1) << 10, std::size_t(9) << 20}) {
            const QString src = dir.filePath(QString("book%1.xlsx").arg(size));
            QVERIFY(PackageBuilder::workbook({{"Good", sheetBody(1u << 10, {}, true)}, {"Bad", sheetBody(size, fault.toStdString(), true)}}, "<si><t>a</t></si>")
                        .write(src));
            const ooxml::PackageFindings found = ooxml::checkPackage(src.toStdString());
            QCOMPARE(found.brokenSheets.size(), std::size_t(1));
            QCOMPARE(found.brokenSheets.front().name, std::string("Bad"));
            const QString why = QString::fromStdString(found.brokenSheets.front().why);
            QVERIFY2(why.startsWith("xl/worksheets/sheet2.xml: XML の形が正しくありません（"), qPrintable(why));
            QVERIFY2(why.endsWith(" バイト目: " + reason + "）"), qPrintable(why));
            whys << why.section(" バイト目: ", 1);
        }
        QCOMPARE(whys.front(), whys.back());
    }

    // What the check keeps of each sheet for the copies' analysis: where sheetData
    // stands and the bytes around it, with the sheets its formulas name (each
    // once, as the formulas' rewrite reads them), only while all of it is small.
    void theCheckKeepsASheetsOutlineWhileSmall_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QStringList>("prefixes");   // as sheet!, first:last! or [book]first!
        const std::string view = R"(<sheetViews><sheetView tabSelected="1" workbookViewId="0"/></sheetViews>)";
        const std::string merges = R"(<mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells>)";
        const std::string naming = rowsNaming({"Data!", "'My Data'!", "Data:Other!", "[1]Data!", "Data!"}, 40);
        const auto bytes = [](const std::string& s) { return QByteArray::fromStdString(s); };
        QTest::newRow("small, read whole") << bytes(view + "<sheetData>" + naming + "</sheetData>" + merges) << true
                                           << QStringList{"Data", "My Data", "Data:Other", "[1]Data"};
        QTest::newRow("small shell, cells read in pieces") << bytes(view + "<sheetData>" + rows(9u << 20) + naming + "</sheetData>" + merges) << true
                                                           << QStringList{"Data", "My Data", "Data:Other", "[1]Data"};
        QTest::newRow("no formula names a sheet") << bytes("<sheetData>" + rows(1u << 10) + "<row r=\"99\"><c r=\"A99\"><f>\"a!b\"&amp;A1</f></c></row></sheetData>")
                                                  << true << QStringList{};
        std::vector<std::string> many;
        QStringList sixtyFour;
        for (int i = 1; i <= 65; ++i) many.push_back("S" + std::to_string(i) + "!");
        for (int i = 1; i <= 64; ++i) sixtyFour << QString("S%1").arg(i);
        QTest::newRow("as many sheets named as kept") << bytes("<sheetData>" + rowsNaming({many.begin(), many.end() - 1}, 2) + "</sheetData>") << true
                                                      << sixtyFour;
        QTest::newRow("more sheets named than kept") << bytes("<sheetData>" + rowsNaming(many, 2) + "</sheetData>") << false << QStringList{};
        std::string bigMerges = "<mergeCells>";
        for (int r = 1; bigMerges.size() <= (256u << 10); r += 2) bigMerges += "<mergeCell ref=\"A" + std::to_string(r) + ":B" + std::to_string(r) + "\"/>";
        bigMerges += "</mergeCells>";
        QTest::newRow("tail past the bound") << bytes("<sheetData>" + rows(1u << 10) + "</sheetData>" + bigMerges) << false << QStringList{};
        std::string bigCols = "<cols>";
        for (int c = 1; bigCols.size() <= (256u << 10); ++c) bigCols += "<col min=\"" + std::to_string(c) + "\" max=\"" + std::to_string(c) + "\" width=\"9\"/>";
        bigCols += "</cols>";
        QTest::newRow("head past the bound") << bytes(bigCols + "<sheetData>" + rows(1u << 10) + "</sheetData>") << false << QStringList{};
        QTest::newRow("no sheetData") << bytes(view + merges) << false << QStringList{};
    }
    void theCheckKeepsASheetsOutlineWhileSmall()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, kept);
        QFETCH(QStringList, prefixes);
        const PackageBuilder b = PackageBuilder::workbook({{"Calc", body.toStdString()}, {"Data"}}, "<si><t>a</t></si>");
        std::string part;
        for (const PackageBuilder::Entry& e : b.entries())
            if (e.name == "xl/worksheets/sheet1.xml") part = e.data;
        QTemporaryDir dir;
        const QString src = dir.filePath("book.xlsx");
        QVERIFY(b.write(src));
        QVERIFY(ooxml::checkPackage(src.toStdString()).brokenSheets.empty());
        const auto checked = ooxml::checkedPackage(src.toStdString());
        QVERIFY(checked);
        const auto& outline = checked->sheets.at("xl/worksheets/sheet1.xml").outline;
        QCOMPARE(bool(outline), kept);
        if (!outline) return;
        const std::size_t begin = part.find("<sheetData"), end = part.rfind("</sheetData>") + 12;
        QCOMPARE(outline->dataBegin, std::uint64_t(begin));
        QCOMPARE(outline->dataEnd, std::uint64_t(end));
        QVERIFY(outline->head == part.substr(0, begin));
        QVERIFY(outline->tail == part.substr(end));
        QCOMPARE(outline->rootName, std::string("worksheet"));
        QVERIFY(part.compare(part.find("<worksheet"), outline->rootTag.size(), outline->rootTag) == 0);
        QStringList got;
        for (const ooxml::SheetPrefix& p : outline->prefixes)
            got << (p.book ? QString("[%1]").arg(*p.book) : QString()) + QString::fromStdString(p.first)
                       + (p.last.empty() ? QString() : ":" + QString::fromStdString(p.last));
        QCOMPARE(got, prefixes);
    }

    // The record outlives the job: a book whose shells together pass the bound
    // keeps the outlines of its first sheets only, in the order of their parts.
    void theOutlinesABookKeepsAreBounded()
    {
        std::string tail = "<mergeCells>";
        for (int r = 1; tail.size() <= (200u << 10); r += 2) tail += "<mergeCell ref=\"A" + std::to_string(r) + ":B" + std::to_string(r) + "\"/>";
        tail += "</mergeCells>";
        std::vector<SheetSpec> sheets;
        for (int i = 1; i <= 8; ++i) sheets.push_back({"S" + std::to_string(i), "<sheetData>" + rows(1u << 10) + "</sheetData>" + tail});
        const PackageBuilder b = PackageBuilder::workbook(sheets, "<si><t>a</t></si>");
        QTemporaryDir dir;
        const QString src = dir.filePath("book.xlsx");
        QVERIFY(b.write(src));
        QVERIFY(ooxml::checkPackage(src.toStdString()).brokenSheets.empty());
        const auto checked = ooxml::checkedPackage(src.toStdString());
        QVERIFY(checked);
        std::vector<bool> kept;
        for (int i = 1; i <= 8; ++i) kept.push_back(bool(checked->sheets.at("xl/worksheets/sheet" + std::to_string(i) + ".xml").outline));
        QCOMPARE(kept, (std::vector<bool>{true, true, true, true, true, false, false, false}));
    }
};

QTEST_GUILESS_MAIN(TestPackageCheck)
#include "test_package_check.moc"
