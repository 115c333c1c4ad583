/*
 * Entries are compressed as they are added, and write() then lays them out in that order: a local
 * header and data for each, the central directory, and the end record. add() and addRepeated()
 * both end in a Prepared record, the only thing write() reads, so a header can state a size that
 * the data does not have. Names are neither checked nor compared, which is what lets duplicates
 * and odd paths through. The finished archive is assembled in memory before it goes to disk.
 */
#pragma once
// Writes zip files byte by byte, so that tests can build packages a zip library
// would refuse to write: duplicate entries, names with ".." or a leading "/",
// entries whose inflated size dwarfs their compressed size.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace fixture {

struct ZipEntry {
    std::string name;
    std::string data;
    bool deflate = true;
};

class ZipWriter {
public:
    void add(std::string name, std::string data, bool deflate = true) { m_prepared.push_back(prepare({std::move(name), std::move(data), deflate})); }

    // Adds an entry of `size` copies of `fill`, deflated in chunks so that a large
    // (bomb-like) entry never sits in memory uncompressed.
    // A declaredSize other than 0 is written into the headers instead of the real
    // size: a package that lies about what its entries inflate to.
    void addRepeated(std::string name, std::string head, char fill, std::uint64_t size, std::string tail,
                     std::uint64_t declaredSize = 0)
    {
        Prepared p;
        p.name = std::move(name);
        z_stream z{};
        // Negative window bits make zlib emit raw deflate data without its own header and trailer,
        // which is the form a zip entry holds. prepare() does the same.
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        std::uint32_t crc = crc32(0, nullptr, 0);
        std::string chunk(1 << 20, fill);
        // Compresses one piece and extends the CRC over its uncompressed bytes. A completely
        // filled output buffer may mean that more is waiting, so the loop runs until deflate
        // leaves some room in it.
        auto feed = [&](const std::string& bytes, std::size_t len, int flush) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
            z.avail_in = uInt(len);
            crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), uInt(len));
            char out[1 << 16];
            do {
                z.next_out = reinterpret_cast<Bytef*>(out);
                z.avail_out = sizeof out;
                deflate(&z, flush);
                p.compressed.append(out, sizeof out - z.avail_out);
            } while (z.avail_out == 0);
        };
        feed(head, head.size(), Z_NO_FLUSH);
        // Sends the same 1 MiB chunk again and again: a size of 2.5 MiB is fed as 1, 1 and 0.5
        // MiB. A size of 0 skips the loop.
        for (std::uint64_t left = size; left > 0;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
            feed(chunk, n, Z_NO_FLUSH);
            left -= n;
        }
        // Must be the last feed and must run even for an empty tail, because Z_FINISH is what ends
        // the deflate stream.
        feed(tail, tail.size(), Z_FINISH);
        deflateEnd(&z);
        p.crc = crc;
        // Only the stated size can be false; the CRC still belongs to the real bytes. A
        // declaredSize of 10 puts 10 in the headers however much the entry inflates to.
        p.size = declaredSize ? declaredSize : head.size() + size + tail.size();
        p.method = 8;
        m_prepared.push_back(std::move(p));
    }

    bool write(const std::string& path)
    {
        std::string out, central;
        for (const Prepared& p : m_prepared) {
            // Taken before the header is appended, so it is the position of this entry's local
            // header, which the central directory needs. It is a 32-bit value, so the archive has
            // to stay below 4 GiB.
            const std::uint32_t offset = std::uint32_t(out.size());
            // 0xFFFFFFFF in a 32-bit size field means "see the Zip64 extra field", so a size of
            // exactly that value already needs the long form. The stated size decides, so a large
            // declaredSize switches to it even for little data.
            const bool zip64 = p.size >= 0xFFFFFFFFull;
            out += u32(0x04034b50) + u16(zip64 ? 45 : 20) + u16(0x0800) + u16(p.method) + u16(0) + u16(0x21)
                + u32(p.crc) + u32(zip64 ? 0xFFFFFFFF : std::uint32_t(p.compressed.size()))
                + u32(zip64 ? 0xFFFFFFFF : std::uint32_t(p.size)) + u16(std::uint16_t(p.name.size()))
                + u16(zip64 ? 20 : 0) + p.name;
            // The extra field follows the name and takes 2 + 2 + 8 + 8 = 20 bytes, the length
            // given in the header. The two must change together.
            if (zip64) out += u16(1) + u16(16) + u64(p.size) + u64(p.compressed.size());
            out += p.compressed;
            // Repeats the values of the local header and adds its offset. Collected separately
            // because the directory comes after the data of the last entry.
            central += u32(0x02014b50) + u16(zip64 ? 45 : 20) + u16(zip64 ? 45 : 20) + u16(0x0800) + u16(p.method)
                + u16(0) + u16(0x21) + u32(p.crc) + u32(zip64 ? 0xFFFFFFFF : std::uint32_t(p.compressed.size()))
                + u32(zip64 ? 0xFFFFFFFF : std::uint32_t(p.size)) + u16(std::uint16_t(p.name.size()))
                + u16(zip64 ? 20 : 0) + u16(0) + u16(0) + u16(0) + u32(0) + u32(offset) + p.name;
            if (zip64) central += u16(1) + u16(16) + u64(p.size) + u64(p.compressed.size());
        }
        // Has to be read before the directory is appended, while out.size() is still where the
        // directory begins.
        const std::uint32_t cdOffset = std::uint32_t(out.size());
        out += central;
        out += u32(0x06054b50) + u16(0) + u16(0) + u16(std::uint16_t(m_prepared.size()))
            + u16(std::uint16_t(m_prepared.size())) + u32(std::uint32_t(central.size())) + u32(cdOffset) + u16(0);
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(out.data(), std::streamsize(out.size()));
        return bool(f);
    }

private:
    // One entry ready to be written. size is what the headers state, and compressed holds the
    // plain bytes when method is 0.
    struct Prepared {
        std::string name;
        std::string compressed;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        std::uint16_t method = 0;
    };

    static Prepared prepare(const ZipEntry& e)
    {
        Prepared p;
        p.name = e.name;
        p.size = e.data.size();
        p.crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size()));
        if (!e.deflate) {
            // A stored entry keeps method 0, and its data goes out unchanged.
            p.compressed = e.data;
            return p;
        }
        z_stream z{};
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        // deflateBound gives the largest possible output, so one deflate call with Z_FINISH
        // completes the stream; the buffer is cut to the real length afterwards.
        p.compressed.resize(deflateBound(&z, uLong(e.data.size())));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
        z.avail_in = uInt(e.data.size());
        z.next_out = reinterpret_cast<Bytef*>(p.compressed.data());
        z.avail_out = uInt(p.compressed.size());
        deflate(&z, Z_FINISH);
        p.compressed.resize(z.total_out);
        deflateEnd(&z);
        p.method = 8;
        return p;
    }

    // Zip fields are little-endian, low byte first: u32(0x04034b50) gives the bytes 50 4B 03 04.
    // The braces list two characters, so zero bytes are kept.
    static std::string u16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
    static std::string u32(std::uint32_t v) { return u16(std::uint16_t(v & 0xFFFF)) + u16(std::uint16_t(v >> 16)); }
    static std::string u64(std::uint64_t v) { return u32(std::uint32_t(v)) + u32(std::uint32_t(v >> 32)); }

    std::vector<Prepared> m_prepared;
};

} // namespace fixture
