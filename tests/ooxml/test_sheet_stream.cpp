// A sheet's cells rewritten in one pass, however the part is cut into chunks:
// style, string and date indexes moved, formulas replaced and escaped, and every
// other byte copied as written, the same whether an element arrives whole or a
// byte at a time.

#include "workbook/ooxml/sheet_stream.h"

#include <QtTest>

#include <string>
#include <vector>

using namespace workbook::ooxml;

namespace {

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                          "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension ref=\"A1:D2\"/>";

// Values long and short (past the sixteen bytes read at a time, too), indexes
// written plainly and not, a formula to replace, an inline string to leave.
const std::string kSheet = kHead
    + "<sheetData><row r=\"1\" s=\"2\"><c r=\"A1\" s=\"1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>12345678901234567890.5</v></c>"
      "<c r=\"C1\" s=\"3\"><v>100</v></c><c r=\"D1\" t='s' s=\" 1\"><v> 2 </v></c></row>"
      "<row r=\"2\"><c r=\"A2\" s=\"0003\"><f>SUM(A1:C1)&amp;\"&lt;text well past sixteen bytes&gt;\"</f><v>1</v></c>"
      "<c r=\"B2\" t=\"inlineStr\"><is><t>日本語 text &amp; more</t></is></c><c r=\"C2\" s=\"1\"/><c r=\"D2\"><f>A1</f></c></row>"
      "</sheetData><pageMargins left=\"0.7\"/></worksheet>";

// What it becomes with the rewrite below: styles 0-3 to 5, 6, 7, 3; strings 0-2
// to 9, 1, 4; style 3 a date, moved 1462 days; the long formula replaced, escaped;
// a cell without s given the new style 0.
const std::string kRewritten =
    "<sheetData><row r=\"1\" s=\"7\"><c r=\"A1\" s=\"6\" t=\"s\"><v>9</v></c><c r=\"B1\" s=\"5\"><v>12345678901234567890.5</v></c>"
    "<c r=\"C1\" s=\"3\"><v>1562</v></c><c r=\"D1\" t='s' s=\"6\"><v>4</v></c></row>"
    "<row r=\"2\"><c r=\"A2\" s=\"0003\"><f>B1&amp;&quot;&lt;&gt;&quot;</f><v>1463</v></c>"
    "<c r=\"B2\" t=\"inlineStr\" s=\"5\"><is><t>日本語 text &amp; more</t></is></c><c r=\"C2\" s=\"6\"/><c r=\"D2\" s=\"5\"><f>A1</f></c></row>"
    "</sheetData>";

} // namespace

class TestSheetStream : public QObject {
    Q_OBJECT

private slots:
    void rewriteWhateverTheChunks_data()
    {
        QTest::addColumn<int>("chunk");   // 0: the whole part at once
        for (int chunk : {0, 1, 2, 3, 5, 16, 17, 64}) QTest::newRow(std::to_string(chunk).c_str()) << chunk;
    }
    void rewriteWhateverTheChunks()
    {
        QFETCH(int, chunk);
        const std::vector<int> xf{5, 6, 7, 3}, sst{9, 1, 4};
        const std::vector<bool> dates{false, false, false, true};
        CellRewrite rw;
        rw.xf = &xf;
        rw.sst = &sst;
        rw.dateXf = &dates;
        rw.dateShift = 1462;
        rw.formula = [](std::string_view f) -> std::optional<std::string> {
            if (f == "A1") return std::nullopt;
            return f == "SUM(A1:C1)&\"<text well past sixteen bytes>\"" ? std::optional<std::string>("B1&\"<>\"") : std::optional<std::string>("wrong");
        };
        std::string out, cells;
        const CellVisitor visit = [&](std::string_view ref, std::string_view type, const std::string& value) {
            cells.append(ref).append("|").append(type).append("|").append(value).append(";");
        };
        SheetStream stream(&rw, &out, &visit);
        const std::size_t step = chunk ? std::size_t(chunk) : kSheet.size();
        for (std::size_t at = 0; at < kSheet.size(); at += step) stream.feed(std::string_view(kSheet).substr(at, step));
        stream.finish();

        QCOMPARE(out, kRewritten);
        QVERIFY(rw.changed);
        QCOMPARE(stream.head(), kHead);
        QCOMPARE(stream.tail(), std::string("<pageMargins left=\"0.7\"/></worksheet>"));
        QCOMPARE(stream.sheetDataBegin(), std::uint64_t(kHead.size()));
        QCOMPARE(stream.sheetDataEnd(), std::uint64_t(kSheet.find("<pageMargins")));
        QCOMPARE(stream.stringCells(), std::uint64_t(2));
        QCOMPARE(stream.stringsUsed(), (std::vector<bool>{true, false, true}));
        QCOMPARE(cells, std::string("A1|s|0;B1||12345678901234567890.5;C1||100;D1|s| 2 ;A2||1;B2|inlineStr|日本語 text & more;"));

        // Without a visitor (as the writer runs it) the text is the same.
        CellRewrite again = rw;
        std::string unvisited;
        SheetStream writer(&again, &unvisited);
        for (std::size_t at = 0; at < kSheet.size(); at += step) writer.feed(std::string_view(kSheet).substr(at, step));
        writer.finish();
        QCOMPARE(unvisited, kRewritten);
    }

    // Learning what would change, with nothing written, sees the same.
    void checkOnlyWhateverTheChunks_data() { rewriteWhateverTheChunks_data(); }
    void checkOnlyWhateverTheChunks()
    {
        QFETCH(int, chunk);
        const std::vector<int> same{0, 1, 2, 3};
        CellRewrite rw;
        rw.xf = &same;
        SheetStream stream(&rw, nullptr);
        const std::size_t step = chunk ? std::size_t(chunk) : kSheet.size();
        for (std::size_t at = 0; at < kSheet.size(); at += step) stream.feed(std::string_view(kSheet).substr(at, step));
        stream.finish();
        QVERIFY(!rw.changed);
        QCOMPARE(stream.stringsUsed(), (std::vector<bool>{true, false, true}));
    }
};

QTEST_GUILESS_MAIN(TestSheetStream)
#include "test_sheet_stream.moc"
