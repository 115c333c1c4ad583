// The native writer's parts, each alone against literal XML: where a part's
// writer decides something (which parts get an Override, how names sort, which
// strings a result keeps and how it counts them, which ids a drawing's shapes
// take), and the package writer that stores them.

#include "workbook/error.h"
#include "workbook/ooxml/content_types_part.h"
#include "workbook/ooxml/defined_names_part.h"
#include "workbook/ooxml/document_properties_part.h"
#include "workbook/ooxml/formula_rebinder.h"
#include "workbook/ooxml/package_writer.h"
#include "workbook/ooxml/package_xml.h"
#include "workbook/ooxml/persons_part.h"
#include "workbook/ooxml/relationships_part.h"
#include "workbook/ooxml/shared_strings.h"
#include "workbook/ooxml/vml_drawing_part.h"
#include "workbook/ooxml/zip_package.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace workbook::ooxml;
namespace fs = std::filesystem;

namespace {

const std::string kDecl = kXmlDeclaration;
const std::string kMainNs = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";

std::vector<bool> usedMask(const QString& mask)
{
    std::vector<bool> used;
    for (QChar c : mask) used.push_back(c == '1');
    return used;
}

QString joined(const std::vector<int>& map)
{
    QStringList parts;
    for (int i : map) parts << QString::number(i);
    return parts.join(',');
}

} // namespace

class TestPackageParts : public QObject {
    Q_OBJECT

private slots:
    // Parts typed by a Default (.rels, parts without a type) get no Override;
    // names and types are escaped; the parts' order is kept.
    void contentTypes()
    {
        PackageWriter package("unused.xlsx");
        package.addText("xl/workbook.xml", "application/wb+xml", {});
        package.addText("xl/_rels/workbook.xml.rels", {}, {});
        package.addText("xl/media/a&b.xml", "type/x&y", {});
        const std::string expected = kDecl
            + R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
              R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)"
              R"(<Override PartName="/xl/workbook.xml" ContentType="application/wb+xml"/>)"
              R"(<Override PartName="/xl/media/a&amp;b.xml" ContentType="type/x&amp;y"/></Types>)";
        QCOMPARE(contentTypesXml(package.parts()), expected);
    }

    // Ids numbered as added; external targets marked, and escaped.
    void relationships()
    {
        RelationshipList rels;
        QCOMPARE(rels.add(rt::styles, "styles.xml"), std::string("rId1"));
        QCOMPARE(rels.add(std::string(rt::office) + "hyperlink", "book%20one.xlsx?a=1&b=2", true), std::string("rId2"));
        const std::string expected = kDecl
            + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
              R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
              R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="book%20one.xlsx?a=1&amp;b=2" TargetMode="External"/>)"
              R"(</Relationships>)";
        QCOMPARE(relationshipsXml(rels.rels()), expected);
    }

    // A part the tree parser refuses is said in Japanese, with where and why, as
    // the tokenizer says it: the sentence is shown to the user.
    void refusedPartsAreSaidInJapanese_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("detail");
        QTest::newRow("empty") << QByteArray("<?xml version=\"1.0\"?>") << "_rels/.rels: XML の形が正しくありません（21 バイト目: ルート要素がありません）";
        QTest::newRow("mismatched end") << QByteArray("<a><b></a>") << "_rels/.rels: XML の形が正しくありません（8 バイト目: 終了タグが開始タグと合いません）";
        QTest::newRow("document type") << QByteArray("<!DOCTYPE a><a/>") << "_rels/.rels: 文書型宣言を含む XML は読み込みません";
    }
    void refusedPartsAreSaidInJapanese()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, detail);
        try {
            parseRelationships(text.toStdString(), "", "book.xlsx");
            QFAIL("accepted");
        } catch (const workbook::Error& e) {
            QCOMPARE(QString::fromStdString(e.detail()), detail);
        }
    }

    // A file name as a link target: what would end the path or start a query or
    // fragment is encoded, other bytes (UTF-8 included) stay.
    void uriEscapes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("plain") << "book.xlsx" << "book.xlsx";
        QTest::newRow("space and percent") << "50% off.xlsx" << "50%25%20off.xlsx";
        QTest::newRow("fragment and query") << "a#b?.xlsx" << "a%23b%3F.xlsx";
        QTest::newRow("japanese") << "売上 一月.xlsx" << "売上%20一月.xlsx";
    }
    void uriEscapes()
    {
        QFETCH(QString, name);
        QFETCH(QString, escaped);
        QCOMPARE(QString::fromStdString(uriEscape(name.toStdString())), escaped);
    }

    // Names sort without regard to case, equal keys keep their order; local
    // names carry their sheet; attributes and formulas are escaped.
    void definedNames()
    {
        std::vector<OutName> names;
        names.push_back({"B", std::nullopt, "Sheet1!$A$1", {}});
        names.push_back({"a", std::nullopt, "1", {{"comment", "a&b"}}});
        names.push_back({"A", 1, "\"x\"&\"<y>\"", {{"hidden", "1"}}});
        const std::string expected = R"(<definedNames>)"
                                     R"(<definedName name="a" comment="a&amp;b">1</definedName>)"
                                     R"(<definedName name="A" localSheetId="1" hidden="1">&quot;x&quot;&amp;&quot;&lt;y&gt;&quot;</definedName>)"
                                     R"(<definedName name="B">Sheet1!$A$1</definedName>)"
                                     R"(</definedNames>)";
        QCOMPARE(definedNamesXml(names), expected);
        QCOMPARE(definedNamesXml({}), std::string());
    }

    // The result's table holds each string its cells use once, taken from each
    // book in the order of its table; count is the string cells of the result.
    void sharedStrings_data()
    {
        QTest::addColumn<QStringList>("tables");   // each book's sst, its root without count
        QTest::addColumn<QStringList>("used");     // per book: its indexes its copied cells use
        QTest::addColumn<QList<quint64>>("cells");
        QTest::addColumn<QStringList>("maps");     // per book: its index -> the result's
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("counts");

        const QString a = "<si><t>a</t></si>", b = "<si><t>b</t></si>", c = "<si><t>c</t></si>";
        const QString sst = "<sst" + QString::fromStdString(kMainNs) + R"( count="9" uniqueCount="3">%1</sst>)";
        QTest::newRow("strings of sheets left behind are dropped")
            << QStringList{sst.arg(a + b + c)} << QStringList{"101"} << QList<quint64>{5} << QStringList{"0,-1,1"}
            << a + c << R"(count="5" uniqueCount="2")";
        QTest::newRow("equal strings of two books are one")
            << QStringList{sst.arg(a + b), sst.arg(b + c)} << QStringList{"11", "11"} << QList<quint64>{3, 2}
            << QStringList{"0,1", "1,2"} << a + b + c << R"(count="5" uniqueCount="3")";
        QTest::newRow("an index past the table is an empty string")
            << QStringList{sst.arg(a)} << QStringList{"101"} << QList<quint64>{2} << QStringList{"0,-1,1"}
            << a + "<si><t/></si>" << R"(count="2" uniqueCount="2")";
        QTest::newRow("nothing used")
            << QStringList{sst.arg(a)} << QStringList{"0"} << QList<quint64>{0} << QStringList{"-1"}
            << QString() << R"(count="0" uniqueCount="0")";
    }
    void sharedStrings()
    {
        QFETCH(QStringList, tables);
        QFETCH(QStringList, used);
        QFETCH(QList<quint64>, cells);
        QFETCH(QStringList, maps);
        QFETCH(QString, items);
        QFETCH(QString, counts);
        SharedStrings strings;
        for (int i = 0; i < tables.size(); ++i) {
            const SharedStringTable table = readSharedStrings(tables[i].toStdString(), "book.xlsx", "xl/sharedStrings.xml");
            QCOMPARE(joined(strings.add(table, usedMask(used[i]), cells[i])), maps[i]);
        }
        const std::string expected = kDecl + "<sst" + kMainNs + " " + counts.toStdString() + ">" + items.toStdString() + "</sst>";
        QCOMPARE(strings.xml(), expected);
    }

    // Threaded-comment authors of several books: each id once, under the first
    // book's root.
    void persons()
    {
        const std::string ns = R"( xmlns="http://schemas.microsoft.com/office/spreadsheetml/2018/threadedcomments" xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
        PersonList list;
        QVERIFY(list.empty());
        list.add("<personList" + ns + R"(><person displayName="A" id="{1}"/><person displayName="B" id="{2}"/></personList>)", "a.xlsx", "xl/persons/person.xml");
        list.add(R"(<personList xmlns="http://schemas.microsoft.com/office/spreadsheetml/2018/threadedcomments"><person displayName="B" id="{2}"/><person displayName="C" id="{3}"/></personList>)",
                 "b.xlsx", "xl/persons/person.xml");
        QCOMPARE(QString::fromStdString(list.xml()),
                 QString::fromStdString(kDecl + "<personList" + ns + R"(><person displayName="A" id="{1}"/><person displayName="B" id="{2}"/><person displayName="C" id="{3}"/></personList>)"));
        QVERIFY_THROWS_EXCEPTION(workbook::Error, list.add("<personList>", "c.xlsx", "xl/persons/person.xml"));
    }

    // The sheet list as file managers show it: worksheets first, then chart
    // sheets, each group in the result's order and counted in its heading.
    void appProperties()
    {
        using workbook::SheetKind;
        std::vector<PlannedSheet> sheets(3);
        sheets[0].name = "グラフ";
        sheets[0].kind = SheetKind::Chartsheet;
        sheets[1].name = "A&B";
        sheets[2].name = "C";
        const std::string xml = appPropertiesXml(sheets);
        const std::string expected = R"(<HeadingPairs><vt:vector size="4" baseType="variant">)"
                                     R"(<vt:variant><vt:lpstr>Worksheets</vt:lpstr></vt:variant><vt:variant><vt:i4>2</vt:i4></vt:variant>)"
                                     R"(<vt:variant><vt:lpstr>Charts</vt:lpstr></vt:variant><vt:variant><vt:i4>1</vt:i4></vt:variant>)"
                                     R"(</vt:vector></HeadingPairs><TitlesOfParts><vt:vector size="3" baseType="lpstr">)"
                                     R"(<vt:lpstr>A&amp;B</vt:lpstr><vt:lpstr>C</vt:lpstr><vt:lpstr>グラフ</vt:lpstr></vt:vector></TitlesOfParts></Properties>)";
        QVERIFY2(xml.find(expected) != std::string::npos, xml.c_str());
    }

    // After an external prefix, the cells a formula names: the values cached for them.
    void referencesAfterPrefix_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("rect");   // r1,r2,c1,c2 or empty
        QTest::newRow("cell") << "B3+1" << "3,3,2,2";
        QTest::newRow("absolute range, reversed") << "$C$4:$A$1" << "1,4,1,3";
        QTest::newRow("whole columns") << "B:A" << "1,1048576,1,2";
        QTest::newRow("whole rows") << "2:5" << "2,5,1,16384";
        QTest::newRow("a name") << "Total" << "";
    }
    void referencesAfterPrefix()
    {
        QFETCH(QString, text);
        QFETCH(QString, rect);
        const std::string t = text.toStdString();
        const std::optional<Rect> got = refAt(t, 0);
        QCOMPARE(got ? QString("%1,%2,%3,%4").arg(got->r1).arg(got->r2).arg(got->c1).arg(got->c2) : QString(), rect);
    }

    // Two drawings of one result never share a block of shape ids: the second
    // drawing's block 1 becomes 2, and its shapes follow; text that merely looks
    // like an id stays.
    void vmlShapeBlocks()
    {
        const std::string vml = R"(<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office">)"
                                R"(<o:shapelayout v:ext="edit"><o:idmap v:ext="edit" data="1"/></o:shapelayout>)"
                                R"(<v:shape id="_x0000_s1025" o:spid="_x0000_s1025"><v:textbox>_x0000_s1025</v:textbox></v:shape></xml>)";
        int nextBlock = 1;
        CopyPlan first, second;
        QCOMPARE(transformVml(first, vml, "xl/drawings/vmlDrawing1.vml", nextBlock), vml);
        const std::string expected = R"(<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office">)"
                                     R"(<o:shapelayout v:ext="edit"><o:idmap v:ext="edit" data="2"/></o:shapelayout>)"
                                     R"(<v:shape id="_x0000_s2049" o:spid="_x0000_s2049"><v:textbox>_x0000_s1025</v:textbox></v:shape></xml>)";
        QCOMPARE(transformVml(second, vml, "xl/drawings/vmlDrawing1.vml", nextBlock), expected);
        QCOMPARE(second.vmlBlocks.at(1), 2);
        QCOMPARE(nextBlock, 3);
    }

    // Part names as a fresh book numbers them: the first free number of the stem,
    // whatever the wanted number was, names compared without regard to case.
    void freePartNames()
    {
        PackageWriter package("unused.xlsx");
        package.addText("xl/drawings/Drawing2.xml", {}, {});
        QCOMPARE(package.freePartName("xl/drawings/drawing7.xml"), std::string("xl/drawings/drawing1.xml"));
        QCOMPARE(package.freePartName("xl/drawings/drawing1.xml"), std::string("xl/drawings/drawing3.xml"));
        QCOMPARE(package.freePartName("xl/media/image.png"), std::string("xl/media/image1.png"));
    }

    // Text, streamed and raw entries come out in the order added, the one added
    // first before them, each as its text; a raw entry is stored as its source
    // compressed it, never inflated and deflated again.
    void packageRoundTrip()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const fs::path source = fs::path(dir.path().toStdString()) / "source.xlsx";
        const std::string big(3u << 20, 'x');   // larger than what is deflated beside others
        {
            PackageWriter writer(source);
            writer.addText("a.xml", {}, "<a/>");
            writer.addText("big.xml", {}, big);
            writer.write();
        }
        const ZipPackage from(source);
        const fs::path result = fs::path(dir.path().toStdString()) / "result.xlsx";
        PackageWriter writer(result);
        writer.addStreamed("s.xml", {}, [] { return std::string("<s/>"); });
        writer.addRaw("copied.xml", {}, from, "big.xml");
        writer.addFirst("first.xml", "<first/>");
        writer.write();
        const ZipPackage back(result);
        QCOMPARE(back.entries().size(), std::size_t(3));
        QCOMPARE(back.entries()[0].name, std::string("first.xml"));
        QCOMPARE(back.entries()[1].name, std::string("s.xml"));
        QCOMPARE(back.read("s.xml"), std::string("<s/>"));
        QCOMPARE(back.read("copied.xml"), big);
        QCOMPARE(back.find("copied.xml")->compressedSize, from.find("big.xml")->compressedSize);
    }

    // Parts handed over in pieces are produced side by side: the package holds
    // every entry in the order added, each as produced, however many producers
    // there are. A part that fails fails the package with its own error, that of
    // the first failing part in the package's order even when a later one fails
    // sooner, and nothing is written.
    void piecesSideBySide_data()
    {
        QTest::addColumn<unsigned>("producers");
        QTest::addColumn<std::vector<int>>("failing");   // sheet numbers
        for (const unsigned producers : {1u, 4u}) {
            const std::string n = std::to_string(producers);
            QTest::newRow((n + " producers, all written").c_str()) << producers << std::vector<int>{};
            QTest::newRow((n + " producers, one fails").c_str()) << producers << std::vector<int>{3};
            QTest::newRow((n + " producers, an early slow one and a later one fail").c_str()) << producers << std::vector<int>{2, 5};
        }
    }
    void piecesSideBySide()
    {
        QFETCH(unsigned, producers);
        QFETCH(std::vector<int>, failing);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const fs::path path = fs::path(dir.path().toStdString()) / "result.xlsx";
        // Larger than a deflated block, and each sheet's text its own.
        auto sheetText = [](int sheet, int piece) {
            std::string text = "<row r=\"" + std::to_string(piece) + "\">";
            while (text.size() < (100u << 10)) text += "<c><v>" + std::to_string(sheet * 7919 + int(text.size()) % 977) + "</v></c>";
            return text;
        };
        constexpr int kSheets = 6, kPieces = 30;
        {
            PackageWriter writer(path);
            writer.setProducers(producers);
            // Produced by the writing thread while the sheets are: slowly, so that
            // they are done before it looks at them.
            writer.addStreamed("first.xml", {}, [] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return std::string("<first/>");
            });
            for (int sheet = 1; sheet <= kSheets; ++sheet) {
                const bool fails = std::find(failing.begin(), failing.end(), sheet) != failing.end();
                writer.addInPieces("sheet" + std::to_string(sheet) + ".xml", {}, [=](const std::function<void(std::string_view)>& sink) {
                    for (int piece = 0; piece < kPieces; ++piece) {
                        // The first failing sheet fails last, once a later one has.
                        if (fails && piece == (sheet == failing.front() && failing.size() > 1 ? kPieces - 1 : 2)) {
                            if (sheet == failing.front() && failing.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            throw workbook::Error(workbook::ErrorCode::Corrupt, "book.xlsx", "sheet" + std::to_string(sheet));
                        }
                        sink(sheetText(sheet, piece));
                    }
                });
                writer.addText("rels" + std::to_string(sheet) + ".xml", {}, "<r" + std::to_string(sheet) + "/>");
            }
            try {
                writer.write();
                QVERIFY(failing.empty());
            } catch (const workbook::Error& e) {
                QVERIFY(!failing.empty());
                QCOMPARE(e.sheet(), "sheet" + std::to_string(failing.front()));
                QVERIFY(!fs::exists(path));
                return;
            }
        }
        const ZipPackage back(path);
        QCOMPARE(back.entries().size(), std::size_t(2 * kSheets + 1));
        QCOMPARE(back.read("first.xml"), std::string("<first/>"));
        for (int sheet = 1; sheet <= kSheets; ++sheet) {
            std::string expected;
            for (int piece = 0; piece < kPieces; ++piece) expected += sheetText(sheet, piece);
            QCOMPARE(back.entries()[std::size_t(2 * sheet - 1)].name, "sheet" + std::to_string(sheet) + ".xml");
            QVERIFY(back.read("sheet" + std::to_string(sheet) + ".xml") == expected);
            QCOMPARE(back.read("rels" + std::to_string(sheet) + ".xml"), "<r" + std::to_string(sheet) + "/>");
        }
    }

    // A package that cannot be written fails with the file and context it was
    // given, and leaves nothing behind.
    void packageFailures()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const fs::path existing = fs::path(dir.path().toStdString()) / "there.xlsx";
        std::ofstream(existing) << "x";
        const fs::path missingFolder = fs::path(dir.path().toStdString()) / "no" / "such.xlsx";
        for (const auto& [path, exclusive] : {std::pair{existing, true}, std::pair{missingFolder, false}}) {
            PackageWriter writer(path, "source.xlsx", "copy: ", exclusive);
            writer.addText("a.xml", {}, "<a/>");
            try {
                writer.write();
                QFAIL("written");
            } catch (const workbook::Error& e) {
                QCOMPARE(e.code(), workbook::ErrorCode::WriteFailed);
                QCOMPARE(e.file(), fs::path("source.xlsx"));
                QVERIFY(e.detail().rfind("copy: ", 0) == 0);
            }
        }
        QCOMPARE(fs::file_size(existing), std::uintmax_t(1));
        QVERIFY(!fs::exists(missingFolder.parent_path()));
    }
};

QTEST_GUILESS_MAIN(TestPackageParts)
#include "test_package_parts.moc"
