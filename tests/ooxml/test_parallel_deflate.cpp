// The deflater every rewritten part of a result goes through: whatever the number
// of workers and the sizes of the parts, each part inflates back to its own text
// with the checksum the zip directory is given.

#include "workbook/ooxml/parallel_deflate.h"

#include <QtTest>

#include <zlib.h>

#include <random>

using workbook::ooxml::DeflatedPart;
using workbook::ooxml::ParallelDeflater;
using workbook::ooxml::PartStream;

namespace {

std::uint32_t crcOf(const std::string& text)
{
    return std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
}

// The part's compressed bytes read back as libzip does, in pieces.
std::string readBack(const ParallelDeflater& deflater, const DeflatedPart& part)
{
    std::string bytes;
    char piece[4093];
    while (std::size_t n = deflater.read(part, bytes.size(), piece, sizeof piece)) bytes.append(piece, n);
    return bytes;
}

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
            QCOMPARE(parts[i].crc, crcOf(texts[i]));
            QCOMPARE(!parts[i].spilled.empty(), parts[i].compressedSize > spillOver);
            const std::string bytes = readBack(deflater, parts[i]);
            QCOMPARE(bytes.size(), std::size_t(parts[i].compressedSize));
            QVERIFY(inflateRaw(bytes, texts[i].size()) == texts[i]);
            if (texts[i].size() > 1000) QVERIFY(bytes.size() < texts[i].size());
        }
    }

    // A part handed over in pieces is cut into blocks deflated apart and joined:
    // the join must inflate as one stream whatever the block and piece sizes, with
    // whole parts deflated meanwhile, kept in memory or spilled.
    void streamsRoundTrip_data()
    {
        QTest::addColumn<unsigned>("workers");
        QTest::addColumn<quint64>("size");        // of the streamed part
        QTest::addColumn<quint64>("blockSize");
        QTest::addColumn<quint64>("piece");       // bytes handed over at a time
        QTest::addColumn<quint64>("budget");
        QTest::addColumn<quint64>("spillOver");
        QTest::newRow("empty") << 4u << quint64(0) << quint64(1 << 16) << quint64(100) << quint64(32 << 20) << quint64(1 << 20);
        QTest::newRow("within one block") << 4u << quint64(5000) << quint64(1 << 16) << quint64(777) << quint64(32 << 20) << quint64(1 << 20);
        QTest::newRow("exactly one block") << 4u << quint64(1 << 16) << quint64(1 << 16) << quint64(1 << 16) << quint64(32 << 20) << quint64(1 << 20);
        QTest::newRow("one byte past a block") << 4u << quint64((1 << 16) + 1) << quint64(1 << 16) << quint64(4096) << quint64(32 << 20) << quint64(1 << 20);
        QTest::newRow("many blocks, in memory") << 8u << quint64(3 << 20) << quint64(1 << 16) << quint64(100000) << quint64(32 << 20) << quint64(64 << 20);
        QTest::newRow("many blocks, spilled") << 8u << quint64(3 << 20) << quint64(1 << 16) << quint64(1 << 20) << quint64(32 << 20) << quint64(1 << 16);
        QTest::newRow("one worker, pieces larger than blocks") << 1u << quint64(2 << 20) << quint64(1 << 18) << quint64(3 << 20) << quint64(32 << 20) << quint64(0);
        QTest::newRow("budget below one block") << 3u << quint64(1 << 20) << quint64(1 << 17) << quint64(1 << 15) << quint64(1000) << quint64(1 << 20);
    }
    void streamsRoundTrip()
    {
        QFETCH(unsigned, workers);
        QFETCH(quint64, size);
        QFETCH(quint64, blockSize);
        QFETCH(quint64, piece);
        QFETCH(quint64, budget);
        QFETCH(quint64, spillOver);
        const std::string streamed = sheetLike(std::size_t(size), 7);
        const std::string before = sheetLike(300000, 8), after = sheetLike(2 << 20, 9);
        DeflatedPart parts[3];
        ParallelDeflater deflater(workers, budget, QDir::tempPath().toStdString(), spillOver);
        deflater.submit(before, 6, &parts[0]);
        std::unique_ptr<PartStream> stream = deflater.openStream(6, &parts[1], std::size_t(blockSize));
        for (std::size_t at = 0; at < streamed.size(); at += std::size_t(piece))
            stream->write(std::string_view(streamed).substr(at, std::size_t(piece)));
        stream->close();
        deflater.submit(after, 6, &parts[2]);
        deflater.finish();
        const std::string* texts[] = {&before, &streamed, &after};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(parts[i].size, texts[i]->size());
            QCOMPARE(parts[i].crc, crcOf(*texts[i]));
            const std::string bytes = readBack(deflater, parts[i]);
            QCOMPARE(bytes.size(), std::size_t(parts[i].compressedSize));
            QVERIFY(inflateRaw(bytes, texts[i]->size()) == *texts[i]);
            if (texts[i]->size() > 1000) QVERIFY(bytes.size() < texts[i]->size() / 2);
        }
    }

    // Every block but a part's last is joined to the next by clearing its final
    // mark and ending it on a byte boundary: the join must hold wherever in its
    // last byte a block ends, whatever kind of deflate block it ends with
    // (Huffman-coded text, stored noise, a run that compresses to a few bytes).
    void blocksJoinWhereverTheyEnd_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("level");
        for (const char* kind : {"sheet", "noise", "run"})
            for (int level : {1, 6, 12}) QTest::newRow(qPrintable(QString("%1 at %2").arg(kind).arg(level))) << QString(kind) << level;
    }
    void blocksJoinWhereverTheyEnd()
    {
        QFETCH(QString, kind);
        QFETCH(int, level);
        std::mt19937 random(11);
        // Blocks of 64 sizes in a row, so that their ends fall on every bit of a byte.
        for (std::size_t blockSize = 3000; blockSize < 3064; ++blockSize) {
            std::string text;
            if (kind == "sheet") text = sheetLike(blockSize * 5 + 17, unsigned(blockSize));
            else if (kind == "run") text.assign(blockSize * 5 + 17, 'x');
            else
                for (std::size_t i = 0; i < blockSize * 5 + 17; ++i) text += char(random());
            DeflatedPart part;
            ParallelDeflater deflater(4, 32u << 20, QDir::tempPath().toStdString(), 1u << 20);
            std::unique_ptr<PartStream> stream = deflater.openStream(level, &part, blockSize);
            stream->write(text);
            stream->close();
            deflater.finish();
            QCOMPARE(part.crc, crcOf(text));
            QVERIFY2(inflateRaw(readBack(deflater, part), text.size()) == text, qPrintable(QString("blocks of %1 bytes").arg(blockSize)));
        }
    }

    // A stream let go before its close (the writer failed mid-part) waits for
    // its blocks: none is written into it afterwards.
    void abandonedStream()
    {
        const std::string text = sheetLike(4 << 20, 3);
        DeflatedPart part;
        ParallelDeflater deflater(4, 32u << 20, QDir::tempPath().toStdString(), 1u << 20);
        {
            std::unique_ptr<PartStream> stream = deflater.openStream(6, &part, 1u << 16);
            stream->write(text);
        }
        DeflatedPart next;
        deflater.submit(text, 6, &next);
        deflater.finish();
        QVERIFY(inflateRaw(readBack(deflater, next), text.size()) == text);
    }
};

QTEST_APPLESS_MAIN(TestParallelDeflate)
#include "test_parallel_deflate.moc"
