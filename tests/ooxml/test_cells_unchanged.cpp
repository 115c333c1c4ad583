// When the plan alone proves that a copied worksheet's cells come out as they
// stand: each thing that rewrites cells, or learns from them, must make the proof
// fail, and nothing else may.

#include "support/package_builder.h"
#include "workbook/ooxml/cells_unchanged.h"
#include "workbook/ooxml/copy_plan.h"
#include "workbook/ooxml/source_package.h"

#include <QTemporaryDir>
#include <QtTest>

using testsupport::PackageBuilder;
using namespace workbook;
using namespace workbook::ooxml;

class TestCellsUnchanged : public QObject {
    Q_OBJECT

private slots:
    // The book holds Data, Calc (whose cells hold the formula) and Other; all three
    // are copied under their own names unless the row changes the plan.
    void everyWayCellsCanChangeIsSeen_data()
    {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("unchanged");
        const QString named = "Data!A1*2+SUM(Data:Other!B1)+'Other'!C1";
        QTest::newRow("nothing to change") << named << "" << true;
        QTest::newRow("a name of one sheet") << named << "sheet-scoped name" << true;
        QTest::newRow("no sheet named, the others renamed") << "A1*2" << "Data renamed" << true;
        QTest::newRow("styles merged") << named << "styles" << false;
        QTest::newRow("strings renumbered") << named << "strings" << false;
        QTest::newRow("dates from the other epoch") << named << "dates" << false;
        QTest::newRow("cell metadata dropped") << named << "metadata" << false;
        QTest::newRow("a table of the book renamed") << named << "book table" << false;
        QTest::newRow("a table of the copy renamed") << named << "copy table" << false;
        QTest::newRow("a workbook-scoped name") << named << "workbook name" << false;
        QTest::newRow("external books") << named << "externals" << false;
        QTest::newRow("a root under a prefix") << named << "prefixed" << false;
        QTest::newRow("a chart sheet") << named << "chart" << false;
        QTest::newRow("a sheet named is renamed") << named << "Data renamed" << false;
        QTest::newRow("a span ends at a renamed sheet") << "SUM(Data:Other!B1)" << "Other renamed" << false;
        QTest::newRow("a sheet named is left behind") << named << "Other left" << false;
        QTest::newRow("a sheet named in another case") << "'data'!A1" << "" << false;
        QTest::newRow("a sheet the book lacks") << "Gone!A1" << "" << false;
        QTest::newRow("another book") << "[1]Data!A1" << "" << false;
        QTest::newRow("the book itself") << "[0]!Rate" << "" << false;
    }
    void everyWayCellsCanChangeIsSeen()
    {
        QFETCH(QString, formula);
        QFETCH(QString, change);
        QFETCH(bool, unchanged);
        const std::string f = PackageBuilder::escape(formula.toStdString());
        const std::string calc = "<sheetData><row r=\"1\"><c r=\"A1\"><f>" + f + "</f><v>1</v></c></row></sheetData>";
        std::string names;
        if (change == "sheet-scoped name") names = R"(<definedName name="Rate" localSheetId="1">Calc!$B$1</definedName>)";
        if (change == "workbook name") names = R"(<definedName name="Rate">Data!$B$1</definedName>)";
        PackageBuilder b = PackageBuilder::workbook({{"Data"}, {"Calc", calc}, {"Other"}}, {}, {}, names);
        for (const PackageBuilder::Entry& e : b.entries()) {
            std::string text = e.data;
            if (change == "externals" && e.name == "xl/workbook.xml") {
                text.replace(text.find("</sheets>"), 9, R"(</sheets><externalReferences><externalReference r:id="rX"/></externalReferences>)");
                b.replace(e.name, text);
                break;
            }
            if (change == "prefixed" && e.name == "xl/worksheets/sheet2.xml") {
                b.replace(e.name, std::string("<?xml version=\"1.0\"?><x:worksheet xmlns:x=\"") + PackageBuilder::kMainNs
                                      + "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:f>" + f + "</x:f></x:c></x:row></x:sheetData></x:worksheet>");
                break;
            }
        }
        QTemporaryDir dir;
        const QString path = dir.filePath("book.xlsx");
        QVERIFY(b.write(path));
        const SourcePackage pkg(path.toStdString());
        std::vector<PlannedSheet> sheets;
        for (int i = 0; i < 3; ++i) {
            const std::string name = pkg.sheets()[std::size_t(i)].name;
            if (change.toStdString() == name + " left") continue;
            sheets.push_back({change.toStdString() == name + " renamed" ? name + " (2)" : name, &pkg, i, SheetKind::Worksheet, {}});
        }
        ResultPlan plan(sheets);
        CopyPlan& copy = *plan.copyAt[1];
        QCOMPARE(copy.sourceIndex, 1);
        SourceState& st = *copy.state;
        if (change == "styles") st.styles.identity = false;
        if (change == "strings") st.sstIdentity = false;
        if (change == "dates") st.dateShift = 1462;
        if (change == "metadata") st.dropCellMetadata = true;
        if (change == "book table") st.tableRenames["sales"] = "Sales_2";
        if (change == "copy table") copy.tableRenames["sales"] = "Sales_2";
        if (change == "chart") copy.kind = SheetKind::Chartsheet;
        const auto& outline = pkg.scanSheet(1).outline;
        QVERIFY(outline);
        QCOMPARE(cellsCannotChange(copy, *outline), unchanged);
    }
};

QTEST_GUILESS_MAIN(TestCellsUnchanged)
#include "test_cells_unchanged.moc"
