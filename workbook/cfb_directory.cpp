#include "cfb_directory.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace workbook {

bool CfbDirectory::has(std::u16string_view name) const
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// Sector numbers with a meaning of their own ([MS-CFB] 2.1).
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;

constexpr std::array<unsigned char, 8> kMagic{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kEntrySize = 128;
constexpr std::uint64_t kMiniStreamCutoff = 4096;

std::uint32_t u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

class Reader {
public:
    explicit Reader(const std::filesystem::path& file) : m_fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    {
        struct stat info {};
        if (m_fd >= 0 && ::fstat(m_fd, &info) == 0 && S_ISREG(info.st_mode)) m_size = static_cast<std::uint64_t>(info.st_size);
    }
    ~Reader()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::uint64_t size() const { return m_size; }
    bool read(std::uint64_t offset, unsigned char* into, std::size_t length) const
    {
        if (m_fd < 0 || offset > m_size || length > m_size - offset) return false;
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(m_fd, into + done, length - done, static_cast<off_t>(offset + done));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int m_fd;
    std::uint64_t m_size = 0;
};

class Container {
public:
    Container(const Reader& reader, unsigned shift) : m_reader(reader), m_sectorSize(std::size_t{1} << shift) {}

    std::size_t sectorSize() const { return m_sectorSize; }
    // Sectors that fit in the file: the bound for every chain and count.
    std::uint64_t sectorCount() const { return m_reader.size() / m_sectorSize; }

    bool sector(std::uint32_t id, std::vector<unsigned char>& into) const
    {
        if (id > kMaxRegularSector || id + std::uint64_t{1} > sectorCount()) return false;
        into.resize(m_sectorSize);
        return m_reader.read((std::uint64_t{id} + 1) * m_sectorSize, into.data(), m_sectorSize);
    }

    void setFatSectors(std::vector<std::uint32_t> ids) { m_fat = std::move(ids); }

    // The FAT entry of id: the next sector of its chain.
    bool next(std::uint32_t id, std::uint32_t& out)
    {
        const std::size_t perSector = m_sectorSize / 4;
        const std::size_t index = id / perSector;
        if (index >= m_fat.size()) return false;
        auto cached = m_fatCache.find(index);
        if (cached == m_fatCache.end()) {
            std::vector<unsigned char> bytes;
            if (!sector(m_fat[index], bytes)) return false;
            cached = m_fatCache.emplace(index, std::move(bytes)).first;
        }
        out = u32(cached->second.data() + (id % perSector) * 4);
        return true;
    }

private:
    const Reader& m_reader;
    std::size_t m_sectorSize;
    std::vector<std::uint32_t> m_fat;
    std::map<std::size_t, std::vector<unsigned char>> m_fatCache;
};

CfbDirectory fail(CfbDirectory directory, std::string why)
{
    directory.ok = false;
    directory.why = std::move(why);
    return directory;
}

} // namespace

CfbDirectory readCfbDirectory(const std::filesystem::path& file)
{
    CfbDirectory directory;
    const Reader reader(file);
    unsigned char header[kHeaderSize];
    if (!reader.read(0, header, kHeaderSize)) return fail(directory, "ヘッダーが短すぎます");
    if (!std::equal(kMagic.begin(), kMagic.end(), header)) return fail(directory, "複合ファイルではありません");
    if (u16(header + 28) != 0xFFFE) return fail(directory, "バイト順の印が正しくありません");
    const unsigned shift = u16(header + 30);
    if (shift != 9 && shift != 12) return fail(directory, "セクターの大きさが正しくありません");

    Container container(reader, shift);
    const std::uint64_t sectors = container.sectorCount();
    const std::uint32_t fatCount = u32(header + 44);
    if (fatCount > sectors) return fail(directory, "FAT のセクター数がファイルより大きいです");

    // The FAT's own sectors: 109 listed in the header, the rest in the DIFAT chain.
    std::vector<std::uint32_t> fat;
    for (std::size_t i = 0; i < kHeaderDifatEntries && fat.size() < fatCount; ++i) fat.push_back(u32(header + 76 + i * 4));
    std::uint32_t difat = u32(header + 68);
    std::set<std::uint32_t> seen;
    std::vector<unsigned char> bytes;
    const std::size_t perDifat = container.sectorSize() / 4 - 1;
    while (fat.size() < fatCount) {
        if (difat == kEndOfChain || difat == kFreeSector) return fail(directory, "DIFAT が途中で終わっています");
        if (!seen.insert(difat).second) return fail(directory, "DIFAT のチェーンが循環しています");
        if (!container.sector(difat, bytes)) return fail(directory, "DIFAT のセクターがファイルの外にあります");
        for (std::size_t i = 0; i < perDifat && fat.size() < fatCount; ++i) fat.push_back(u32(bytes.data() + i * 4));
        difat = u32(bytes.data() + perDifat * 4);
    }
    container.setFatSectors(std::move(fat));

    struct StreamChain {
        std::uint32_t start;
        std::uint64_t size;
    };
    std::vector<StreamChain> streams;
    seen.clear();
    std::uint32_t id = u32(header + 48);
    while (id != kEndOfChain) {
        if (!seen.insert(id).second) return fail(directory, "ディレクトリのチェーンが循環しています");
        if (seen.size() > sectors) return fail(directory, "ディレクトリがファイルより長いです");
        if (!container.sector(id, bytes)) return fail(directory, "ディレクトリのセクターがファイルの外にあります");
        for (std::size_t at = 0; at + kEntrySize <= bytes.size(); at += kEntrySize) {
            const unsigned char* entry = bytes.data() + at;
            const unsigned type = entry[66];
            const std::size_t length = u16(entry + 64);   // bytes, with the terminating 0
            if ((type != 1 && type != 2 && type != 5) || length < 2 || length > 64 || length % 2 != 0) continue;
            std::u16string name;
            for (std::size_t i = 0; i + 2 < length; i += 2) name.push_back(static_cast<char16_t>(u16(entry + i)));
            if (type != 5) directory.names.push_back(std::move(name));
            // Streams below the cutoff live in the root's mini stream; the root entry
            // (type 5) holds that mini stream itself in regular sectors.
            const std::uint64_t streamSize = shift == 12 ? (u32(entry + 120) | std::uint64_t{u32(entry + 124)} << 32)
                                                         : u32(entry + 120);
            if (type == 5 || (type == 2 && streamSize >= kMiniStreamCutoff))
                streams.push_back({u32(entry + 116), streamSize});
        }
        if (!container.next(id, id)) return fail(directory, "FAT がディレクトリのセクターを指していません");
    }

    // Every regular stream must own its sectors: a chain that loops, runs out of the
    // file, stops short of its size, or crosses another stream's chain means the
    // container is damaged, and a reader can only guess what the stream held.
    std::set<std::uint32_t> owned;
    for (const StreamChain& stream : streams) {
        const std::uint64_t needed = (stream.size + container.sectorSize() - 1) / container.sectorSize();
        if (needed > sectors) return fail(directory, "ストリームがファイルより大きいです");
        // The whole chain is walked, not just the sectors the size needs: a chain that
        // runs on into another stream's sectors is the cross-link to catch.
        std::uint32_t at = stream.start;
        std::uint64_t length = 0;
        while (at != kEndOfChain && !(needed == 0 && at == kFreeSector)) {
            if (at > kMaxRegularSector || at >= sectors) return fail(directory, "ストリームのチェーンが途中で切れています");
            if (!owned.insert(at).second) return fail(directory, "ストリームのチェーンが重なっています");
            if (!container.next(at, at)) return fail(directory, "ストリームのチェーンが FAT の外にあります");
            ++length;
        }
        if (length < needed) return fail(directory, "ストリームのチェーンが途中で切れています");
    }
    directory.ok = true;
    return directory;
}

} // namespace workbook
