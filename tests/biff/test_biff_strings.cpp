/*
 * Checks that strings in the BIFF layouts, with a 16-bit count, an 8-bit count or none, read back
 * as written, and that lengths that do not fit throw BiffError. The readers take a position by
 * reference and advance it, so one test can chain calls on a buffer. For strings that run over
 * record boundaries, one test builds records by hand and another takes them from
 * writeUnicodeStringRecord through RecordReader.
 */
#include "workbook/biff/biff_strings.h"

#include <QTest>

using namespace workbook::biff;

Q_DECLARE_METATYPE(std::u16string)
Q_DECLARE_METATYPE(std::string)

namespace {

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Joins the pieces into one data string and notes where every piece after the first begins: pieces
// of 5 and 7 bytes give 12 bytes with continues = {5}.
Record continued(std::uint16_t id, const std::vector<std::string>& pieces)
{
    Record r;
    r.id = id;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) r.continues.push_back(r.data.size());
        r.data += pieces[i];
    }
    return r;
}

} // namespace

class TestBiffStrings : public QObject {
    Q_OBJECT

private slots:
    void roundTrips_data();
    void roundTrips();
    void storedAsExcelDoes();
    void shortPastTheEndThrows();
    void readsAcrossContinues();
    void writesLongStringRecords_data();
    void writesLongStringRecords();
};

void TestBiffStrings::roundTrips_data()
{
    QTest::addColumn<std::u16string>("text");
    QTest::newRow("empty") << std::u16string();
    QTest::newRow("Latin-1") << std::u16string(u"General \u00a5#,##0");
    QTest::newRow("Japanese") << std::u16string(u"ＭＳ Ｐゴシック");
    QTest::newRow("255 characters") << std::u16string(255, u'あ');
}

void TestBiffStrings::roundTrips()
{
    QFETCH(std::u16string, text);
    // The padding makes the reads start at a nonzero position and shows at the end that they
    // stopped exactly before "yy".
    std::string out = "xx";
    appendUnicodeString(out, text);
    appendShortUnicodeString(out, text);
    appendUnicodeStringNoCch(out, text);
    out += "yy";
    std::size_t at = 2;
    QCOMPARE(readUnicodeString(out, at), text);
    QCOMPARE(readShortUnicodeString(out, at), text);
    QCOMPARE(readUnicodeStringNoCch(out, at, text.size()), text);
    QCOMPARE(out.substr(at), std::string("yy"));
}

void TestBiffStrings::storedAsExcelDoes()
{
    std::string out;
    appendUnicodeString(out, u"ab");
    appendShortUnicodeString(out, u"漢");
    // Count 2 in two bytes, flags 0, then one byte per character; after it count 1 in one byte,
    // flags 1 and U+6F22 low byte first.
    QCOMPARE(out, bytes({0x02, 0x00, 0x00, 'a', 'b', 0x01, 0x01, 0x22, 0x6F}));
    QVERIFY_THROWS_EXCEPTION(BiffError, appendShortUnicodeString(out, std::u16string(256, u'a')));
    QVERIFY_THROWS_EXCEPTION(BiffError, appendUnicodeString(out, std::u16string(65536, u'a')));
}

void TestBiffStrings::shortPastTheEndThrows()
{
    std::size_t at = 0;
    QVERIFY_THROWS_EXCEPTION(BiffError, readUnicodeString(bytes({0x05, 0x00, 0x00, 'a'}), at));
    at = 0;
    QVERIFY_THROWS_EXCEPTION(BiffError, readUnicodeString(bytes({0x01, 0x00}), at));
    at = 0;
    // Two UTF-16 characters need four bytes, and only three follow the flags.
    QVERIFY_THROWS_EXCEPTION(BiffError, readShortUnicodeString(bytes({0x02, 0x01, 0x42, 0x30, 0x44}), at));
    at = 3;
    QVERIFY_THROWS_EXCEPTION(BiffError, readUnicodeStringNoCch(bytes({0x00}), at, 1));
}

void TestBiffStrings::readsAcrossContinues()
{
    // 8-bit in the record, UTF-16 after the CONTINUE's flags byte.
    const Record r = continued(0x0207, {bytes({0x05, 0x00, 0x00, 'a', 'b'}), bytes({0x01, 0x42, 0x30, 0x44, 0x30, 0x46, 0x30})});
    std::size_t at = 0;
    QCOMPARE(readContinuedUnicodeString(r, at), std::u16string(u"abあいう"));
    QCOMPARE(at, r.data.size());
    // The boundary cuts the character 0x3042 in half, which the reader must refuse rather than
    // join.
    const Record split = continued(0x0207, {bytes({0x02, 0x00, 0x01, 0x42}), bytes({0x01, 0x30, 0x44, 0x30})});
    at = 0;
    QVERIFY_THROWS_EXCEPTION(BiffError, readContinuedUnicodeString(split, at));
    // The count says 4, but the two pieces together hold two characters.
    const Record shortOne = continued(0x0207, {bytes({0x04, 0x00, 0x00, 'a'}), bytes({0x00, 'b'})});
    at = 0;
    QVERIFY_THROWS_EXCEPTION(BiffError, readContinuedUnicodeString(shortOne, at));
}

void TestBiffStrings::writesLongStringRecords_data()
{
    QTest::addColumn<std::u16string>("text");
    QTest::newRow("short") << std::u16string(u"合計");
    QTest::newRow("empty") << std::u16string();
    QTest::newRow("8-bit over a record") << std::u16string(20000, u'z');
    QTest::newRow("UTF-16 at the character limit") << std::u16string(32767, u'字');
}

void TestBiffStrings::writesLongStringRecords()
{
    QFETCH(std::u16string, text);
    std::string out;
    writeUnicodeStringRecord(out, 0x0207, text);
    // Steps over the 4-byte header, id then length, plus the data; records after the first must
    // carry the CONTINUE id.
    for (std::size_t at = 0; at < out.size(); at += 4 + u16At(out, at + 2)) {
        QVERIFY(u16At(out, at + 2) <= kMaxRecordData);
        QCOMPARE(u16At(out, at), at == 0 ? std::uint16_t(0x0207) : kContinue);
    }
    RecordReader reader(out);
    Record r;
    QVERIFY(reader.next(r));
    std::size_t at = 0;
    QCOMPARE(readContinuedUnicodeString(r, at), text);
    QCOMPARE(at, r.data.size());
    // The first next() has folded the CONTINUE records into r, so nothing is left to read.
    QVERIFY(!reader.next(r));
}

QTEST_APPLESS_MAIN(TestBiffStrings)
#include "test_biff_strings.moc"
