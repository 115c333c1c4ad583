// The fixture builder's workbooks as independent readers see them: xlrd with
// formatting (through tests/readers/xls_facts.py), LibreOffice and Gnumeric.

#include "support/biff_fixtures.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace biffbuild;

namespace {

QString python() { return qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3"); }

// xls_facts.py's JSON for a file; {"error": …} when the reader failed.
QJsonObject facts(const QString& file)
{
    QProcess py;
    py.start(python(), {qEnvironmentVariable("BRINVALE_READERS") + "/xls_facts.py", file});
    py.waitForFinished(120000);
    const QJsonDocument doc = QJsonDocument::fromJson(py.readAllStandardOutput());
    if (!doc.isObject()) return {{"error", "no JSON: " + QString::fromUtf8(py.readAllStandardError())}};
    return doc.object();
}

// The value at a slash-separated path ("sheets/0/cells/A1/value").
QJsonValue at(QJsonValue v, const QString& path)
{
    for (const QString& key : path.split('/')) {
        bool isIndex = false;
        const int i = key.toInt(&isIndex);
        v = isIndex && v.isArray() ? v.toArray().at(i) : v.toObject().value(key);
    }
    return v;
}

QString compact(const QJsonValue& v)
{
    if (v.isObject()) return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    if (v.isArray()) return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

// A source sheet with one of each thing compare_xls.py compares besides values.
Book lookSource()
{
    Book b;
    const unsigned font = b.addFont(Font{"Arial", 240, true});
    Xf x;
    x.font = font;
    x.format = b.addFormat("#,##0.00");
    x.pattern = 1;
    x.fillColour = 13;
    x.top = {1, 8};
    const unsigned xf = b.addXf(x);
    Sheet& s = b.addSheet("Data");
    s.cells = {Cell::number(0, 0, 0.1 + 0.2, xf), Cell::label(0, 1, "text"), Cell::number(1, 0, 2)};
    s.cols = {{0, 0, 3000}};
    s.rows = {{1, 400}};
    s.merged = {{2, 0, 3, 1}};
    s.freezeRows = 1;
    s.header = "&Cheader";
    const unsigned self = b.selfIxti(0, 0);
    b.names.push_back({"", 0x06, 1, ptg::area3d(self, 0, 0, 3, 1)});
    b.names.push_back({"Total", 0, 0, ptg::area3d(self, 0, 0, 1, 0)});
    return b;
}

struct LookChange {
    const char* name;
    std::function<void(Book&)> change;   // applied to the result only
    const char* finding;                 // "" when the result must compare equal
};

const std::vector<LookChange>& lookChanges()
{
    static const std::vector<LookChange> table = {
        {"an equal copy", [](Book&) {}, ""},
        {"the palette moved with the colours kept", [](Book& b) {
             // Slot 13's default yellow moved to slot 20, as a merge does when two books' palettes clash.
             std::array<std::uint32_t, 56> pal{};
             pal[20 - 8] = 0xFFFF00;
             pal[8 - 8] = 0x000000;
             b.palette = pal;
             b.xfs[16].fillColour = 20;
         }, ""},
        {"a cached value off by one bit", [](Book& b) { b.sheets[0].cells[0].value = std::nextafter(0.1 + 0.2, 1.0); }, "| A1 | value"},
        {"a font lost", [](Book& b) { b.xfs[16].font = 0; }, "font of 1 cells"},
        {"a number format lost", [](Book& b) { b.xfs[16].format = 0; }, "format of 1 cells"},
        {"a fill colour changed", [](Book& b) { b.xfs[16].fillColour = 10; }, "fill of 1 cells"},
        {"a border lost", [](Book& b) { b.xfs[16].top = {}; }, "borders of 1 cells"},
        {"an alignment changed", [](Book& b) { b.xfs[16].hAlign = 3; }, "align of 1 cells"},
        {"a column width changed", [](Book& b) { b.sheets[0].cols[0].width = 3100; }, "column widths"},
        {"a row height changed", [](Book& b) { b.sheets[0].rows[0].height = 300; }, "row heights"},
        {"a merged range lost", [](Book& b) { b.sheets[0].merged.clear(); }, "merged cells"},
        {"frozen panes lost", [](Book& b) { b.sheets[0].freezeRows = 0; }, "freeze panes"},
        {"the header lost", [](Book& b) { b.sheets[0].header.clear(); }, "| header"},
        {"the print area made an ordinary name", [](Book& b) { b.names[0].builtin = 0; b.names[0].name = "Print_Area"; }, "built-in Print_Area"},
        {"a global name lost", [](Book& b) { b.names.pop_back(); }, "| Total | name"},
        {"a link to another file", [](Book& b) { b.externalBooks.push_back({"\x01" "other.xls", {"S"}}); }, "external link"},
    };
    return table;
}

std::uint32_t le32(const std::string& b, std::size_t at)
{
    return std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8 | std::uint8_t(b[at + 2]) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

} // namespace

class TestBiffBuilder : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QJsonObject m_facts;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(biffbuild::everyFeatureBook().write(m_dir.filePath("every.xls").toStdString()));
        m_facts = facts(m_dir.filePath("every.xls"));
        QVERIFY2(!m_facts.contains("error"), qPrintable(m_facts.value("error").toString()));
    }

    void xlrdSeesEveryFeature_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");   // compact JSON, ' for " (moc cannot read raw strings)
        QTest::newRow("a BIFF8 book") << "book/biff" << "80";
        QTest::newRow("in the 1904 date system") << "book/datemode" << "1";
        QTest::newRow("the book's own and an external SUPBOOK") << "book/supbooks" << "[1,2]";
        QTest::newRow("a global name") << "book/names/0"
                                       << "{'builtin':false,'formula':'データ!$A$1:$A$6','hidden':false,'name':'Total','scope':null}";
        QTest::newRow("a sheet-local name") << "book/names/1/scope" << "\"Packed\"";
        QTest::newRow("a built-in print area") << "book/names/2"
                                               << "{'builtin':true,'formula':'データ!$A$1:$D$10','hidden':false,'name':'Print_Area','scope':'データ'}";
        QTest::newRow("sheet names and states") << "sheets/2/visibility" << "2";
        QTest::newRow("a hidden sheet") << "sheets/1/visibility" << "1";
        QTest::newRow("the active sheet selected") << "sheets/0/selected" << "true";
        QTest::newRow("no other sheet selected") << "sheets/1/selected" << "false";
        QTest::newRow("a NUMBER") << "sheets/0/cells/A1/value" << "['number',1.25]";
        QTest::newRow("an integer RK") << "sheets/0/cells/B1/value" << "['number',42]";
        QTest::newRow("an RK of hundredths") << "sheets/0/cells/A5/value" << "['number',12.34]";
        QTest::newRow("a negative float RK") << "sheets/0/cells/B5/value" << "['number',-5.5]";
        QTest::newRow("a shared string") << "sheets/0/cells/C1/value" << "['text','日本語テキスト']";
        QTest::newRow("its rich-text runs") << "sheets/0/cells/C1/runs/1/0" << "3";
        QTest::newRow("the font of a run") << "sheets/0/cells/C1/runs/1/1/name" << "\"Times New Roman\"";
        QTest::newRow("a boolean") << "sheets/0/cells/A2/value" << "['bool',true]";
        QTest::newRow("an error") << "sheets/0/cells/B2/value" << "['error','#DIV/0!']";
        QTest::newRow("a formatted blank") << "sheets/0/cells/C2/style/fill/fg" << "\"FF8000\"";
        QTest::newRow("a formula's number") << "sheets/0/cells/A3/value" << "['number',3.25]";
        QTest::newRow("a formula's string (STRING record)") << "sheets/0/cells/B3/value" << "['text','ab']";
        QTest::newRow("a formula's boolean") << "sheets/0/cells/B4/value" << "['bool',true]";
        QTest::newRow("a formula's error") << "sheets/0/cells/C4/value" << "['error','#N/A']";
        QTest::newRow("a LABEL in the cell") << "sheets/0/cells/C3/value" << "['text','in the cell']";
        QTest::newRow("a cell's font") << "sheets/0/cells/A1/style/font"
                                       << "{'bold':true,'colour':'020202','escapement':0,'height':220,'italic':false,'name':'ＭＳ Ｐゴシック','struck':false,'underline':0}";
        QTest::newRow("a custom number format") << "sheets/0/cells/A1/style/format" << "'0.000\\\"円\\\"'";
        QTest::newRow("borders in palette colours") << "sheets/0/cells/A1/style/borders"
                                                   << "{'bottom':[2,'040404'],'left':[1,'000000'],'right':[0,null],'top':[0,null]}";
        QTest::newRow("alignment") << "sheets/0/cells/A1/style/align"
                                   << "{'h':2,'indent':0,'rotation':0,'shrink':false,'v':2,'wrap':true}";
        QTest::newRow("column widths and a hidden column") << "sheets/0/cols"
                                                           << "{'0':[4000,false],'1':[4000,false],'3':[1000,true]}";
        QTest::newRow("DEFCOLWIDTH") << "sheets/0/default_col_width" << "10";
        QTest::newRow("a row height") << "sheets/0/rows/0" << "[600,false]";
        QTest::newRow("a hidden row") << "sheets/0/rows/5/1" << "true";
        QTest::newRow("merged cells") << "sheets/0/merged" << "['C11:E12']";
        QTest::newRow("frozen panes") << "sheets/0/freeze" << "[1,2]";
        QTest::newRow("a header") << "sheets/0/header" << "\"&Cヘッダー\"";
        QTest::newRow("a footer") << "sheets/0/footer" << "\"&R&P\"";
        QTest::newRow("page setup") << "sheets/0/setup/paper" << "9";
        QTest::newRow("cells in a later row block") << "sheets/0/cells/A120/value" << "['number',59.5]";
        QTest::newRow("MULRK") << "sheets/1/cells/E1/value" << "['number',4]";
        QTest::newRow("MULBLANK") << "sheets/1/cells/E2/value" << "['blank',null]";
        QTest::newRow("a 3D reference's cached value") << "sheets/1/cells/A3/value" << "['number',1.25]";
        QTest::newRow("the first SST string after a CONTINUE") << "sheets/1/cells/B1000/value" << "['text','文字列989']";
        QTest::newRow("the last SST string") << "sheets/1/cells/B3010/value" << "['text','文字列2999']";
    }
    void xlrdSeesEveryFeature()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(compact(at(m_facts, path)), expected.replace('\'', '"'));
    }

    // Every string of the SST comes back, whichever CONTINUE record it was cut across.
    void everySharedStringReadsBack()
    {
        const QJsonObject cells = at(m_facts, "sheets/1/cells").toObject();
        for (unsigned i = 0; i < 3000; ++i) {
            const QString exp = QString::fromStdString((i % 2 ? "文字列" : "text ") + std::to_string(i));
            QCOMPARE(at(cells, QString("B%1/value/1").arg(11 + i)).toString(), exp);
        }
    }

    void officeSuitesOpenIt_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("firstRow");   // each shows A1 in its own way
        QTest::newRow("LibreOffice") << "soffice" << "1.250円,42,日本語テキスト";
        QTest::newRow("Gnumeric") << "ssconvert" << "1.25,42,日本語テキスト";
    }
    void officeSuitesOpenIt()
    {
        QFETCH(QString, program);
        QFETCH(QString, firstRow);
        if (QStandardPaths::findExecutable(program).isEmpty()) QSKIP("not installed");
        QTemporaryDir out;
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        const QString csv = out.filePath("every.csv");
        if (program == "soffice")
            p.start(program, {"-env:UserInstallation=file://" + out.filePath("profile"), "--headless", "--convert-to",
                              "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", out.path(), m_dir.filePath("every.xls")});
        else
            p.start(program, {m_dir.filePath("every.xls"), csv});
        QVERIFY(p.waitForFinished(180000));
        QFile f(csv);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(QString::fromUtf8(p.readAll())));
        const QStringList lines = QString::fromUtf8(f.readAll()).remove('"').split('\n');
        QVERIFY(lines.size() > 4);
        QCOMPARE(lines[0].section(',', 0, 2), firstRow);
        QCOMPARE(lines[2].section(',', 0, 2), QString("3.25,ab,in the cell"));
        QVERIFY2(lines[1].contains("#DIV/0!"), qPrintable(lines[1]));
    }

    // compare_xls.py, run as for a native result (exact values), sees each change to
    // what a person sees of a copied sheet, and nothing where there is none.
    void readersSeeTheLookOfASheet_data()
    {
        QTest::addColumn<int>("change");
        for (std::size_t i = 0; i < lookChanges().size(); ++i) QTest::newRow(lookChanges()[i].name) << int(i);
    }
    void readersSeeTheLookOfASheet()
    {
        QFETCH(int, change);
        const LookChange& c = lookChanges()[std::size_t(change)];
        const QString source = m_dir.filePath("look_source.xls"), result = m_dir.filePath("look_result.xls");
        QVERIFY(lookSource().write(source.toStdString()));
        Book changed = lookSource();
        c.change(changed);
        QVERIFY(changed.write(result.toStdString()));
        const QJsonArray sheets{QJsonObject{{"result", "Data"}, {"source", source}, {"sheet", "Data"}}};
        QFile jobs(m_dir.filePath("look_jobs.json"));
        QVERIFY(jobs.open(QIODevice::WriteOnly));
        jobs.write(QJsonDocument(QJsonArray{QJsonObject{{"label", "look merge"}, {"result", result}, {"engine", "native"},
                                                        {"sheets", sheets}}})
                       .toJson());
        jobs.close();
        QProcess py;
        py.setProcessChannelMode(QProcess::MergedChannels);
        py.start(python(), {qEnvironmentVariable("BRINVALE_READERS") + "/compare_xls.py", jobs.fileName(), "--no-libreoffice"});
        QVERIFY(py.waitForFinished(120000));
        const QString out = QString::fromUtf8(py.readAll());
        if (*c.finding == '\0') {
            QVERIFY2(py.exitCode() == 0, qPrintable(out));
        } else {
            QVERIFY2(py.exitCode() == 1, qPrintable(out));
            QVERIFY2(out.contains(c.finding), qPrintable(out));
        }
    }

    void encryptedBookCarriesFilepass()
    {
        Book b;
        b.encrypted = true;
        b.addSheet("S").cells.push_back(Cell::number(0, 0, 1));
        QVERIFY(b.write(m_dir.filePath("encrypted.xls").toStdString()));
        QVERIFY(b.workbookStream().substr(20, 2) == std::string("\x2F\x00", 2));   // right after BOF
        QVERIFY(facts(m_dir.filePath("encrypted.xls")).value("error").toString().contains("encrypted"));
    }

    void biff5BookIsOlder()
    {
        Book b;
        b.biff5 = true;
        b.addSheet("Old").cells = {Cell::label(0, 0, "x"), Cell::number(1, 0, 2)};
        b.addSheet("Older");
        QVERIFY(b.write(m_dir.filePath("biff5.xls").toStdString()));
        const QJsonObject f = facts(m_dir.filePath("biff5.xls"));
        QVERIFY2(at(f, "book/biff").toInt() < 80 && at(f, "book/biff").toInt() >= 50, qPrintable(compact(f)));
        QCOMPARE(compact(at(f, "sheets/0/cells/A1/value")), QString("[\"text\",\"x\"]"));
        QCOMPARE(at(f, "sheets/1/name").toString(), QString("Older"));
    }

    // A small Workbook stream lives in the mini stream; a file of more than 109 FAT
    // sectors needs DIFAT sectors. xlrd reads both.
    void compoundFileLayouts_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("padding");
        QTest::addColumn<bool>("mini");
        QTest::addColumn<bool>("difat");
        QTest::newRow("tiny book in the mini stream") << 1 << 0 << true << false;
        QTest::newRow("book in regular sectors") << 400 << 0 << false << false;
        QTest::newRow("8 MB file with DIFAT sectors") << 1 << 8 * 1024 * 1024 << true << true;
    }
    void compoundFileLayouts()
    {
        QFETCH(int, rows);
        QFETCH(int, padding);
        QFETCH(bool, mini);
        QFETCH(bool, difat);
        Book b;
        b.addSheet("S").cells = {Cell::number(0, 0, 1), Cell::label(0, 1, "x")};
        for (int r = 1; r < rows; ++r) b.sheets[0].cells.push_back(Cell::number(unsigned(r), 0, r + 0.1));
        if (padding) b.extraStreams.emplace_back("Padding", std::string(std::size_t(padding), 'p'));
        const std::string file = b.compoundFile().bytes();
        QCOMPARE(b.workbookStream().size() < 4096, mini);
        QCOMPARE(le32(file, 64) > 0, mini);    // miniFAT sectors: nothing else is that small
        QCOMPARE(le32(file, 72) > 0, difat);   // DIFAT sectors
        QVERIFY(CompoundFile::writeFile(m_dir.filePath("layout.xls").toStdString(), file));
        const QJsonObject f = facts(m_dir.filePath("layout.xls"));
        QCOMPARE(compact(at(f, "sheets/0/cells/B1/value")), QString("[\"text\",\"x\"]"));
    }
};

QTEST_GUILESS_MAIN(TestBiffBuilder)
#include "test_biff_builder.moc"
