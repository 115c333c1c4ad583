// The deflater every rewritten part of a result goes through: whatever the number
// of workers and the sizes of the parts, each part inflates back to its own text
// with the checksum the zip directory is given.

#include "workbook/ooxml/parallel_deflate.h"

#include <QtTest>

#include <zlib.h>

#include <random>

using workbook::ooxml::DeflatedPart;
using workbook::ooxml::ParallelDeflater;

namespace {

std::string inflateRaw(const std::string& bytes, std::size_t size)
{
    std::string out(size, '\0');
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return "inflateInit2";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END || z.total_out != size) return "inflate failed";
    return out;
}

// Text like a sheet's, with enough noise that it does not collapse to nothing.
std::string sheetLike(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size)
        text += "<c r=\"A" + std::to_string(random() % 100000) + "\" s=\"3\"><v>" + std::to_string(random()) + "</v></c>";
    text.resize(size);
    return text;
}

} // namespace

class TestParallelDeflate : public QObject {
    Q_OBJECT

private slots:
    void roundTrips_data()
    {
        QTest::addColumn<unsigned>("workers");
        QTest::addColumn<int>("level");
        QTest::addColumn<quint64>("budget");      // bytes of text held at once
        QTest::addColumn<quint64>("spillOver");   // compressed parts larger go to a file
        QTest::newRow("one worker") << 1u << 6 << quint64(32 << 20) << quint64(1 << 20);
        QTest::newRow("more parts than workers") << 3u << 6 << quint64(32 << 20) << quint64(1 << 20);
        QTest::newRow("budget below one part") << 4u << 6 << quint64(1000) << quint64(1 << 20);
        QTest::newRow("every part spilled") << 8u << 1 << quint64(32 << 20) << quint64(0);
        QTest::newRow("smallest level") << 4u << 12 << quint64(32 << 20) << quint64(100000);
    }
    void roundTrips()
    {
        QFETCH(unsigned, workers);
        QFETCH(int, level);
        QFETCH(quint64, budget);
        QFETCH(quint64, spillOver);
        const std::vector<std::size_t> sizes{0, 1, 700, 64 * 1024, 3 * 1024 * 1024 + 17, 5, 200000};
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < sizes.size(); ++i) texts.push_back(sheetLike(sizes[i], unsigned(i)));
        std::vector<DeflatedPart> parts(texts.size());
        ParallelDeflater deflater(workers, budget, QDir::tempPath().toStdString(), spillOver);
        for (std::size_t i = 0; i < texts.size(); ++i) deflater.submit(texts[i], level, &parts[i]);
        deflater.finish();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            QCOMPARE(parts[i].size, texts[i].size());
            QCOMPARE(parts[i].crc, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(texts[i].data()), uInt(texts[i].size()))));
            QCOMPARE(parts[i].spilledAt >= 0, parts[i].compressedSize > spillOver);
            // Read back as libzip does, in pieces.
            std::string bytes;
            char piece[4096];
            while (std::size_t n = deflater.read(parts[i], bytes.size(), piece, sizeof piece)) bytes.append(piece, n);
            QCOMPARE(bytes.size(), std::size_t(parts[i].compressedSize));
            QVERIFY(inflateRaw(bytes, texts[i].size()) == texts[i]);
            if (texts[i].size() > 1000) QVERIFY(bytes.size() < texts[i].size());
        }
    }
};

QTEST_APPLESS_MAIN(TestParallelDeflate)
#include "test_parallel_deflate.moc"
