#include "workbook/biff/sst.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace workbook::biff;

Q_DECLARE_METATYPE(SharedStrings)
Q_DECLARE_METATYPE(Record)
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::size_t>)

namespace {

constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kExtSst = 0x00FF;

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

std::string latin(std::string_view s) { return std::string(s); }

std::string utf16(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s) appendU16(out, c);
    return out;
}

std::string header(std::uint16_t cch, std::uint8_t flags)
{
    std::string h;
    appendU16(h, cch);
    h.push_back(static_cast<char>(flags));
    return h;
}

std::string counts(std::uint32_t total, std::uint32_t unique)
{
    std::string c;
    appendU32(c, total);
    appendU32(c, unique);
    return c;
}

// An SST record whose CONTINUE records begin with each of pieces after the first.
Record sstOf(const std::vector<std::string>& pieces)
{
    Record r;
    r.id = kSst;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) r.continues.push_back(r.data.size());
        r.data += pieces[i];
    }
    return r;
}

// A phonetic block shaped like Excel's: reserved 1, cb, ifnt, ph flags, one run
// covering the whole string, and the reading as UTF-16.
std::string phonetic(std::uint16_t font, std::u16string_view reading)
{
    std::string body;
    appendU16(body, font);
    appendU16(body, 0x0001);                               // katakana, left aligned
    appendU16(body, 1);                                    // one run
    appendU16(body, static_cast<std::uint16_t>(reading.size()));
    appendU16(body, static_cast<std::uint16_t>(reading.size()));
    body += utf16(reading);
    appendU16(body, 0);                                    // run: ichFirst, ichMom, cchMom
    appendU16(body, 0);
    appendU16(body, 2);
    std::string ext;
    appendU16(ext, 1);
    appendU16(ext, static_cast<std::uint16_t>(body.size()));
    return ext + body;
}

SstString plain(std::u16string text) { return SstString{std::move(text), {}, {}}; }

struct Written {
    std::string stream;
    std::vector<Record> sstPieces;   // SST and each CONTINUE as separate physical records
    Record sst;                      // the logical SST
    Record extsst;
};

// Writes after some bytes of other records, so positions are absolute, not from zero.
Written writeAfterPrefix(const SharedStrings& table)
{
    Written w;
    writeRecord(w.stream, 0x0809, std::string(16, '\0'));
    writeRecord(w.stream, 0x0031, std::string(27, 'f'));
    const std::size_t sstAt = w.stream.size();
    writeSst(w.stream, table);
    RecordReader reader(w.stream, sstAt);
    if (!reader.next(w.sst) || w.sst.id != kSst) throw std::logic_error("no SST written");
    if (!reader.next(w.extsst) || w.extsst.id != kExtSst) throw std::logic_error("no EXTSST written");
    Record end;
    if (reader.next(end)) throw std::logic_error("bytes after EXTSST");
    return w;
}

SharedStrings tableOf(std::vector<SstString> strings)
{
    SharedStrings t;
    t.totalRefs = static_cast<std::uint32_t>(strings.size() * 2 + 1);
    t.strings = std::move(strings);
    return t;
}

std::u16string repeated(std::u16string_view unit, std::size_t times)
{
    std::u16string s;
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
}

} // namespace

class TestSst : public QObject {
    Q_OBJECT

private slots:
    void readsCutsAndFlagSwitches_data();
    void readsCutsAndFlagSwitches();
    void roundTrips_data();
    void roundTrips();
    void extSstPointsAtTheStrings();
    void writerRepeatsTheFlagsByte();
    void malformedThrows_data();
    void malformedThrows();
    void remapsFonts();
    void mutatedTablesThrowOrParse();
    void xlrdReadsWhatIsWritten();
};

void TestSst::readsCutsAndFlagSwitches_data()
{
    QTest::addColumn<Record>("sst");
    QTest::addColumn<SharedStrings>("expected");

    const std::u16string kana = u"あいう";
    const std::u16string mixed = u"abcあいう";

    QTest::newRow("8-bit then UTF-16 after a CONTINUE")
        << sstOf({counts(1, 1) + header(6, 0x00) + latin("abc"), bytes({0x01}) + utf16(kana)})
        << tableOf({plain(mixed)});
    QTest::newRow("UTF-16 then 8-bit after a CONTINUE")
        << sstOf({counts(1, 1) + header(6, 0x01) + utf16(kana), bytes({0x00}) + latin("abc")})
        << tableOf({plain(kana + u"abc")});
    QTest::newRow("cut right after the header: CONTINUE opens with flags")
        << sstOf({counts(1, 1) + header(3, 0x01), bytes({0x00}) + latin("xyz")})
        << tableOf({plain(u"xyz")});
    QTest::newRow("cut between strings: no flags byte")
        << sstOf({counts(2, 2) + header(2, 0x00) + latin("ab"), header(1, 0x01) + utf16(u"漢")})
        << tableOf({plain(u"ab"), plain(u"漢")});
    QTest::newRow("cut inside a header")
        << sstOf({counts(1, 1) + bytes({0x02}), bytes({0x00, 0x00}) + latin("hi")})
        << tableOf({plain(u"hi")});

    SstString rich{u"abcdef", {{0, 6}, {3, 7}}, {}};
    std::string runs;
    appendU16(runs, 0); appendU16(runs, 6); appendU16(runs, 3); appendU16(runs, 7);
    std::string richHead = header(6, 0x08);
    appendU16(richHead, 2);
    QTest::newRow("rich runs cut without a flags byte")
        << sstOf({counts(1, 1) + richHead + latin("abcdef") + runs.substr(0, 3), runs.substr(3)})
        << tableOf({rich});

    const std::string ext = phonetic(9, u"カ");
    SstString phon{u"漢", {}, ext};
    std::string phonHead = header(1, 0x05);
    appendU32(phonHead, static_cast<std::uint32_t>(ext.size()));
    QTest::newRow("phonetic block cut without a flags byte")
        << sstOf({counts(1, 1) + phonHead + utf16(u"漢") + ext.substr(0, 5), ext.substr(5, 4), ext.substr(9)})
        << tableOf({phon});

    SstString both{u"xあ", {{1, 5}}, ext};
    std::string bothHead = header(2, 0x0C);
    appendU16(bothHead, 1);
    appendU32(bothHead, static_cast<std::uint32_t>(ext.size()));
    std::string oneRun;
    appendU16(oneRun, 1); appendU16(oneRun, 5);
    QTest::newRow("rich and phonetic with a switch in the characters")
        << sstOf({counts(1, 1) + bothHead + latin("x"), bytes({0x01}) + utf16(u"あ") + oneRun + ext})
        << tableOf({both});
}

void TestSst::readsCutsAndFlagSwitches()
{
    QFETCH(Record, sst);
    QFETCH(SharedStrings, expected);
    const SharedStrings got = parseSst(sst);
    QCOMPARE(got.totalRefs, u32At(sst.data, 0));
    QVERIFY(got.strings == expected.strings);
}

void TestSst::roundTrips_data()
{
    QTest::addColumn<SharedStrings>("table");

    QTest::newRow("empty table") << tableOf({});
    QTest::newRow("8-bit") << tableOf({plain(u"Sheet"), plain(u"caf\u00e9"), plain(u"")});
    QTest::newRow("UTF-16") << tableOf({plain(u"売上"), plain(u"合計金額")});
    QTest::newRow("mixed") << tableOf({plain(u"abc"), plain(u"東京 Tokyo"), plain(u"\u00ff")});
    QTest::newRow("rich and phonetic")
        << tableOf({SstString{u"東京都", {{0, 5}, {2, 6}}, phonetic(5, u"トウキョウト")},
                    SstString{u"bold", {{0, 7}}, {}}, SstString{u"漢字", {}, phonetic(1, u"カンジ")}});
    QTest::newRow("8-bit longer than a record") << tableOf({plain(repeated(u"0123456789", 2000))});
    QTest::newRow("UTF-16 longer than two records") << tableOf({plain(repeated(u"あいうえお", 4000))});
    // An odd number of bytes before the long UTF-16 string leaves an odd room at the
    // cut; the writer must not cut a character in half.
    QTest::newRow("UTF-16 after an odd offset")
        << tableOf({plain(repeated(u"x", 8201)), plain(repeated(u"漢", 9000)), plain(u"tail")});
    QTest::newRow("phonetic block across a cut")
        << tableOf({plain(repeated(u"y", 8190)), SstString{u"読み", {{0, 5}}, phonetic(5, repeated(u"ヨ", 40))}});
    std::vector<SstString> many;
    for (int i = 0; i < 3000; ++i) many.push_back(plain(u"文字列" + std::u16string(i % 50, u'z')));
    QTest::newRow("3,000 strings over many CONTINUEs") << tableOf(many);
}

void TestSst::roundTrips()
{
    QFETCH(SharedStrings, table);
    const Written w = writeAfterPrefix(table);

    std::size_t at = w.sst.position;
    while (at < w.sst.end) {
        const std::size_t size = u16At(w.stream, at + 2);
        QVERIFY2(size <= kMaxRecordData, "a piece of SST is longer than 8,224 bytes");
        at += 4 + size;
    }
    QCOMPARE(at, w.sst.end);

    const SharedStrings back = parseSst(w.sst);
    QCOMPARE(back.totalRefs, table.totalRefs);
    QCOMPARE(back.strings.size(), table.strings.size());
    for (std::size_t i = 0; i < table.strings.size(); ++i)
        QVERIFY2(back.strings[i] == table.strings[i], qPrintable(QString("string %1 differs").arg(i)));
}

// Each EXTSST entry must name the stream position of its bucket's first string and its
// offset from the header of the record holding it; checked against the raw stream, not
// against the writer's own bookkeeping.
void TestSst::extSstPointsAtTheStrings()
{
    std::vector<SstString> strings;
    for (int i = 0; i < 2500; ++i) strings.push_back(plain(i % 3 ? u"漢字" + std::u16string(i % 40, u'x') : std::u16string(i % 90, u'a')));
    const SharedStrings table = tableOf(strings);
    const Written w = writeAfterPrefix(table);

    const std::uint16_t dsst = u16At(w.extsst.data, 0);
    QCOMPARE(dsst, std::uint16_t(2500 / 128 + 1));
    const std::size_t buckets = (strings.size() + dsst - 1) / dsst;
    QCOMPARE(w.extsst.data.size(), 2 + 8 * buckets);

    std::vector<std::size_t> headers;   // stream positions of SST and each CONTINUE header
    for (std::size_t at = w.sst.position; at < w.sst.end; at += 4 + u16At(w.stream, at + 2)) headers.push_back(at);

    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t ib = u32At(w.extsst.data, 2 + 8 * b);
        const std::size_t cbOffset = u16At(w.extsst.data, 6 + 8 * b);
        const std::size_t recordAt = ib - cbOffset;
        QVERIFY2(std::find(headers.begin(), headers.end(), recordAt) != headers.end(), "cbOffset does not lead to a record header");
        QVERIFY(ib + 3 <= recordAt + 4 + u16At(w.stream, recordAt + 2));
        const SstString& first = strings[b * dsst];
        QCOMPARE(u16At(w.stream, ib), static_cast<std::uint16_t>(first.text.size()));
        const bool high = first.text.find(u'漢') != std::u16string::npos;
        QCOMPARE(static_cast<int>(w.stream[ib + 2]) & 0x01, high ? 1 : 0);
        if (!first.text.empty()) {
            const std::uint16_t c = high ? u16At(w.stream, ib + 3) : static_cast<unsigned char>(w.stream[ib + 3]);
            QCOMPARE(c, static_cast<std::uint16_t>(first.text[0]));
        }
    }
    QCOMPARE(u16At(writeAfterPrefix(tableOf({plain(u"a")})).extsst.data, 0), std::uint16_t(8));
}

void TestSst::writerRepeatsTheFlagsByte()
{
    const Written w = writeAfterPrefix(tableOf({plain(repeated(u"a", 9000)), plain(repeated(u"あ", 5000))}));
    QCOMPARE(w.sst.continues.size(), std::size_t(2));
    // First CONTINUE: the rest of the 8-bit string, with a flags byte saying 8-bit.
    const std::size_t first = w.sst.continues[0];
    QCOMPARE(first, kMaxRecordData);
    QCOMPARE(static_cast<int>(w.sst.data[first]), 0x00);
    QCOMPARE(w.sst.data[first + 1], 'a');
    // The UTF-16 string starts in that CONTINUE and runs into the next one.
    const std::size_t second = w.sst.continues[1];
    QCOMPARE(static_cast<int>(w.sst.data[second]), 0x01);
    QCOMPARE(u16At(w.sst.data, second + 1), std::uint16_t(u'あ'));
}

void TestSst::malformedThrows_data()
{
    QTest::addColumn<Record>("sst");
    QTest::newRow("no counts") << sstOf({bytes({1, 0, 0})});
    QTest::newRow("fewer strings than counted") << sstOf({counts(2, 2) + header(1, 0) + latin("a")});
    QTest::newRow("huge count, no strings") << sstOf({counts(0, 0xFFFFFFFF)});
    QTest::newRow("characters past the end") << sstOf({counts(1, 1) + header(10, 0) + latin("abc")});
    QTest::newRow("UTF-16 past the end") << sstOf({counts(1, 1) + header(2, 1) + bytes({0x42, 0x30, 0x44})});
    QTest::newRow("character cut in half") << sstOf({counts(1, 1) + header(2, 1) + bytes({0x42, 0x30, 0x44}), bytes({0x01, 0x30})});
    std::string runHead = header(1, 0x08);
    appendU16(runHead, 3);
    QTest::newRow("runs past the end") << sstOf({counts(1, 1) + runHead + latin("a") + bytes({0, 0, 5, 0})});
    std::string extHead = header(1, 0x04);
    appendU32(extHead, 0x7FFFFFFF);
    QTest::newRow("phonetic past the end") << sstOf({counts(1, 1) + extHead + latin("a") + bytes({1, 0})});
    QTest::newRow("CONTINUE empty where flags should be") << sstOf({counts(1, 1) + header(2, 0) + latin("a"), std::string()});
    Record wrong = sstOf({counts(0, 0)});
    wrong.id = 0x00FD;
    QTest::newRow("not an SST") << wrong;
}

void TestSst::malformedThrows()
{
    QFETCH(Record, sst);
    QVERIFY_THROWS_EXCEPTION(BiffError, parseSst(sst));
}

void TestSst::remapsFonts()
{
    SstString s{u"東京", {{0, 5}, {1, 6}}, phonetic(6, u"トウキョウ")};
    const std::vector<std::uint16_t> map{0, 1, 2, 3, 4, 12, 13};
    remapFonts(s, map);
    QCOMPARE(s.runs.at(0).font, std::uint16_t(12));
    QCOMPARE(s.runs.at(1).font, std::uint16_t(13));
    QCOMPARE(u16At(s.phonetic, 4), std::uint16_t(13));
    QCOMPARE(s.phonetic.substr(6), phonetic(6, u"トウキョウ").substr(6));

    SstString bad{u"x", {{0, 9}}, {}};
    QVERIFY_THROWS_EXCEPTION(BiffError, remapFonts(bad, map));
}

// Damaged copies of a written table (bytes changed, cuts moved, data cut off) either
// parse or throw BiffError; nothing else may happen.
void TestSst::mutatedTablesThrowOrParse()
{
    const Written w = writeAfterPrefix(tableOf({plain(repeated(u"x", 8201)), plain(repeated(u"漢", 5000)),
                                                SstString{u"東京都", {{0, 5}, {2, 6}}, phonetic(5, u"トウキョウト")}, plain(u"tail")}));
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int threw = 0;
    for (int round = 0; round < 3000; ++round) {
        Record r = w.sst;
        switch (next() % 3) {
        case 0:
            for (int k = 0; k < 4; ++k) r.data[next() % r.data.size()] = static_cast<char>(next() >> 24);
            break;
        case 1:
            for (std::size_t& cut : r.continues) cut = next() % (r.data.size() + 1);
            std::sort(r.continues.begin(), r.continues.end());
            break;
        default:
            r.data.resize(next() % r.data.size());
            std::erase_if(r.continues, [&](std::size_t c) { return c > r.data.size(); });
            break;
        }
        try {
            parseSst(r);
        } catch (const BiffError&) {
            ++threw;
        }
    }
    QVERIFY(threw > 0);
}

// xlrd's SST reader shares nothing with ours: it must read the writer's cuts, flags
// bytes and runs the same way.
void TestSst::xlrdReadsWhatIsWritten()
{
    const QString python = qEnvironmentVariable("BRINVALE_PYTHON", "/usr/bin/python3");
    if (QProcess::execute(python, {"-c", "import xlrd.book"}) != 0) QSKIP("python3-xlrd is not installed");
    std::vector<SstString> strings;
    for (int i = 0; i < 400; ++i) {
        SstString s = plain(i % 2 ? u"品番" + std::u16string(i, u'-') : std::u16string(i * 3, u'k'));
        if (i % 7 == 0) s.runs = {{0, 5}, {1, 6}};
        if (i % 11 == 0) s.phonetic = phonetic(5, u"ヒンバン");
        strings.push_back(std::move(s));
    }
    strings.push_back(plain(repeated(u"長", 12000)));
    strings.push_back(plain(repeated(u"L", 20000)));
    const SharedStrings table = tableOf(strings);
    const Written w = writeAfterPrefix(table);

    QTemporaryDir dir;
    QFile f(dir.filePath("sst.bin"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(w.stream.data() + w.sst.position, static_cast<qint64>(w.sst.end - w.sst.position));
    f.close();
    QProcess py;
    py.start(python, {QStringLiteral(BRINVALE_BIFF_TESTS) + "/sst_by_xlrd.py", f.fileName()});
    QVERIFY(py.waitForFinished(60000));
    QCOMPARE(py.exitCode(), 0);
    const QJsonObject seen = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    const QJsonArray texts = seen.value("strings").toArray();
    QCOMPARE(texts.size(), static_cast<qsizetype>(strings.size()));
    const QJsonObject runs = seen.value("runs").toObject();
    for (std::size_t i = 0; i < strings.size(); ++i) {
        QCOMPARE(texts.at(i).toString(), QString::fromStdU16String(strings[i].text));
        const QJsonArray r = runs.value(QString::number(i)).toArray();
        QCOMPARE(r.size(), static_cast<qsizetype>(strings[i].runs.size()));
        for (qsizetype k = 0; k < r.size(); ++k) {
            QCOMPARE(r.at(k).toArray().at(0).toInt(), int(strings[i].runs[k].firstChar));
            QCOMPARE(r.at(k).toArray().at(1).toInt(), int(strings[i].runs[k].font));
        }
    }
}

QTEST_APPLESS_MAIN(TestSst)
#include "test_sst.moc"
