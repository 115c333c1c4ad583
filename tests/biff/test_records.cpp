#include "workbook/biff/records.h"

#include <QTest>

using namespace workbook::biff;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::size_t>)

namespace {

std::string filler(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

std::string record(std::uint16_t id, std::string_view data)
{
    std::string out;
    appendU16(out, id);
    appendU16(out, static_cast<std::uint16_t>(data.size()));
    out.append(data);
    return out;
}

// The physical pieces writeRecord produced: (id, size) of each header in order.
std::vector<std::pair<std::uint16_t, std::size_t>> piecesOf(const std::string& stream)
{
    std::vector<std::pair<std::uint16_t, std::size_t>> out;
    for (std::size_t at = 0; at + 4 <= stream.size(); at += 4 + u16At(stream, at + 2))
        out.emplace_back(u16At(stream, at), u16At(stream, at + 2));
    return out;
}

} // namespace

class TestRecords : public QObject {
    Q_OBJECT

private slots:
    void writesAndReadsBack_data();
    void writesAndReadsBack();
    void readerJoinsContinues();
    void copyIsByteForByte();
    void malformedThrows_data();
    void malformedThrows();
    void zeroPaddingEndsTheStream();
};

void TestRecords::writesAndReadsBack_data()
{
    QTest::addColumn<std::size_t>("size");
    QTest::addColumn<std::vector<std::size_t>>("cuts");
    QTest::addColumn<std::vector<std::size_t>>("pieces");
    using V = std::vector<std::size_t>;
    QTest::newRow("empty") << std::size_t(0) << V{} << V{0};
    QTest::newRow("exactly the limit") << kMaxRecordData << V{} << V{8224};
    QTest::newRow("one byte over") << kMaxRecordData + 1 << V{} << V{8224, 1};
    QTest::newRow("20,000 bytes") << std::size_t(20000) << V{} << V{8224, 8224, 3552};
    QTest::newRow("cuts of the caller") << std::size_t(100) << V{10, 60} << V{10, 50, 40};
    QTest::newRow("a caller's piece longer than the limit is cut too")
        << std::size_t(9000) << V{100} << V{100, 8224, 676};
    QTest::newRow("cuts at 0 and at the end are no pieces") << std::size_t(50) << V{0, 20, 50} << V{20, 30};
}

void TestRecords::writesAndReadsBack()
{
    QFETCH(std::size_t, size);
    QFETCH(std::vector<std::size_t>, cuts);
    QFETCH(std::vector<std::size_t>, pieces);
    const std::string data = filler(size);
    std::string stream = record(0x0809, "BOF!");
    const std::size_t at = stream.size();
    writeRecord(stream, 0x00FC, data, cuts);
    stream += record(0x000A, "");

    const auto written = piecesOf(stream.substr(at, stream.size() - at - 4));
    QCOMPARE(written.size(), pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        QCOMPARE(written[i].first, i == 0 ? std::uint16_t(0x00FC) : kContinue);
        QCOMPARE(written[i].second, pieces[i]);
    }

    RecordReader reader(stream);
    Record r;
    QVERIFY(reader.next(r));
    QCOMPARE(r.id, std::uint16_t(0x0809));
    QVERIFY(reader.next(r));
    QCOMPARE(r.id, std::uint16_t(0x00FC));
    QCOMPARE(r.data, data);
    QCOMPARE(r.position, at);
    QCOMPARE(r.end, stream.size() - 4);
    std::vector<std::size_t> starts;
    std::size_t sum = 0;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) starts.push_back(sum += pieces[i]);
    QCOMPARE(r.continues, starts);
    QVERIFY(reader.next(r));
    QCOMPARE(r.id, std::uint16_t(0x000A));
    QVERIFY(!reader.next(r));
}

void TestRecords::readerJoinsContinues()
{
    // A CONTINUE of no bytes still counts as a cut; a CONTINUE only joins the record
    // right before it.
    const std::string stream = record(0x01B6, "txo") + record(kContinue, "ab") + record(kContinue, "")
                             + record(kContinue, "c") + record(0x0207, "s") + record(0x000A, "");
    RecordReader reader(stream);
    Record r;
    QVERIFY(reader.next(r));
    QCOMPARE(r.data, std::string("txoabc"));
    QCOMPARE(r.continues, (std::vector<std::size_t>{3, 5, 5}));
    QVERIFY(reader.next(r));
    QCOMPARE(r.id, std::uint16_t(0x0207));
    QVERIFY(r.continues.empty());
}

// Records the engine carries unchanged must come out as they went in, cuts included.
void TestRecords::copyIsByteForByte()
{
    std::string stream = record(0x0809, filler(16));
    writeRecord(stream, 0x00EB, filler(12000), std::vector<std::size_t>{3000, 7000});
    stream += record(0x01B6, filler(18)) + record(kContinue, filler(40)) + record(kContinue, filler(16));
    stream += record(0x000A, "");
    std::string copy;
    RecordReader reader(stream);
    Record r;
    while (reader.next(r)) writeRecord(copy, r);
    QCOMPARE(copy, stream);
}

void TestRecords::malformedThrows_data()
{
    QTest::addColumn<std::string>("stream");
    QTest::newRow("header cut short") << record(0x0809, "abcd") + std::string("\x0a\x00\x00", 3);
    QTest::newRow("data past the end") << record(0x0809, "abcd").substr(0, 6);
    QTest::newRow("CONTINUE data past the end") << record(0x00FC, "ab") + record(kContinue, "abcdef").substr(0, 7);
    QTest::newRow("size field alone") << std::string("\xfc\x00\xff\xff", 4);
}

void TestRecords::malformedThrows()
{
    QFETCH(std::string, stream);
    RecordReader reader(stream);
    Record r;
    QVERIFY_THROWS_EXCEPTION(BiffError, while (reader.next(r)) {});
}

void TestRecords::zeroPaddingEndsTheStream()
{
    const std::string stream = record(0x0809, "abcd") + record(0x000A, "") + std::string(3, '\0');
    RecordReader reader(stream);
    Record r;
    QVERIFY(reader.next(r));
    QVERIFY(reader.next(r));
    QCOMPARE(r.id, std::uint16_t(0x000A));
    QVERIFY(!reader.next(r));
    QCOMPARE(reader.position(), stream.size());
}

QTEST_APPLESS_MAIN(TestRecords)
#include "test_records.moc"
