#include "biff_sheet_states.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>

namespace workbook::office {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kMaxSector = 0xFFFFFFFA;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kWindow1 = 0x003D;
constexpr std::uint16_t kWindow2 = 0x023E;
constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kSelected = 0x0200;   // WINDOW2: fSelected
constexpr std::uint16_t kPaged = 0x0400;      // WINDOW2: fPaged (the sheet shown)

std::uint32_t u32(const std::string& b, std::size_t at) { return std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8 | std::uint8_t(b[at + 2]) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24; }
std::uint16_t u16(const std::string& b, std::size_t at) { return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8); }

// The compound file in memory, with the file offset of every byte of one stream.
class Container {
public:
    explicit Container(std::string bytes) : m_bytes(std::move(bytes)) {}
    std::string& bytes() { return m_bytes; }

    // Offsets in the file of the Workbook stream's bytes, in stream order; empty when
    // the container cannot be read.
    std::vector<std::size_t> workbookStream()
    {
        if (m_bytes.size() < 512 || std::memcmp(m_bytes.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) != 0) return {};
        const unsigned shift = u16(m_bytes, 30);
        if (shift != 9 && shift != 12) return {};
        m_sector = std::size_t{1} << shift;
        m_miniSector = std::size_t{1} << u16(m_bytes, 32);
        if (!readFat()) return {};
        std::vector<std::size_t> dirOffsets = chain(u32(m_bytes, 48), SIZE_MAX, m_sector);
        if (dirOffsets.empty()) return {};
        const std::uint32_t cutoff = u32(m_bytes, 56);
        std::uint32_t rootStart = kEndOfChain, wbStart = kEndOfChain;
        std::uint64_t rootSize = 0, wbSize = 0;
        bool found = false;
        for (std::size_t entry = 0; entry + 128 <= dirOffsets.size(); entry += 128) {
            const std::size_t at = dirOffsets[entry];
            if (at + 128 > m_bytes.size()) return {};
            const unsigned type = std::uint8_t(m_bytes[at + 66]);
            const std::uint16_t length = u16(m_bytes, at + 64);
            if (type == 5) {
                rootStart = u32(m_bytes, at + 116);
                rootSize = u32(m_bytes, at + 120);
            }
            if (type == 2 && length == 18) {
                static const char16_t name[] = u"Workbook";
                bool same = true;
                for (int i = 0; i < 8 && same; ++i) same = u16(m_bytes, at + 2 * i) == name[i];
                if (same) {
                    wbStart = u32(m_bytes, at + 116);
                    wbSize = u32(m_bytes, at + 120);
                    found = true;
                }
            }
        }
        if (!found) return {};
        if (wbSize >= cutoff) return chain(wbStart, wbSize, m_sector);
        // A small stream lives in the root's mini stream, addressed by the mini FAT.
        const std::vector<std::size_t> mini = chain(rootStart, rootSize, m_sector);
        const std::vector<std::size_t> miniFatBytes = chain(u32(m_bytes, 60), SIZE_MAX, m_sector);
        std::vector<std::size_t> out;
        std::set<std::uint32_t> seen;
        for (std::uint32_t id = wbStart; id != kEndOfChain && out.size() < wbSize;) {
            if (id > kMaxSector || !seen.insert(id).second || (id + 1) * m_miniSector > mini.size()) return {};
            for (std::size_t i = 0; i < m_miniSector && out.size() < wbSize; ++i) out.push_back(mini[id * m_miniSector + i]);
            if (std::size_t{id} * 4 + 4 > miniFatBytes.size()) return {};
            std::string entry(4, '\0');
            for (int i = 0; i < 4; ++i) entry[i] = m_bytes[miniFatBytes[id * 4 + i]];
            id = u32(entry, 0);
        }
        return out.size() == wbSize ? out : std::vector<std::size_t>{};
    }

private:
    bool readFat()
    {
        const std::uint32_t fatCount = u32(m_bytes, 44);
        std::vector<std::uint32_t> fatSectors;
        for (std::size_t i = 0; i < 109 && fatSectors.size() < fatCount; ++i) fatSectors.push_back(u32(m_bytes, 76 + i * 4));
        std::uint32_t difat = u32(m_bytes, 68);
        std::set<std::uint32_t> seen;
        while (fatSectors.size() < fatCount) {
            if (difat > kMaxSector || !seen.insert(difat).second || offsetOf(difat) + m_sector > m_bytes.size()) return false;
            for (std::size_t i = 0; i + 1 < m_sector / 4 && fatSectors.size() < fatCount; ++i)
                fatSectors.push_back(u32(m_bytes, offsetOf(difat) + i * 4));
            difat = u32(m_bytes, offsetOf(difat) + m_sector - 4);
        }
        for (std::uint32_t s : fatSectors) {
            if (s > kMaxSector || offsetOf(s) + m_sector > m_bytes.size()) return false;
            for (std::size_t i = 0; i < m_sector / 4; ++i) m_fat.push_back(u32(m_bytes, offsetOf(s) + i * 4));
        }
        return true;
    }
    std::size_t offsetOf(std::uint32_t sector) const { return (std::size_t{sector} + 1) * m_sector; }
    // File offsets of the first `size` bytes of the chain from start (all of it for SIZE_MAX).
    std::vector<std::size_t> chain(std::uint32_t start, std::uint64_t size, std::size_t unit)
    {
        std::vector<std::size_t> out;
        std::set<std::uint32_t> seen;
        for (std::uint32_t id = start; id != kEndOfChain && out.size() < size;) {
            if (id > kMaxSector || id >= m_fat.size() || !seen.insert(id).second || offsetOf(id) + unit > m_bytes.size()) return {};
            for (std::size_t i = 0; i < unit && out.size() < size; ++i) out.push_back(offsetOf(id) + i);
            id = m_fat[id];
        }
        if (size != SIZE_MAX && out.size() != size) return {};
        return out;
    }

    std::string m_bytes;
    std::size_t m_sector = 512;
    std::size_t m_miniSector = 64;
    std::vector<std::uint32_t> m_fat;
};

// The Workbook stream seen through its file offsets, so that patches land in place.
class Stream {
public:
    Stream(std::string& bytes, std::vector<std::size_t> offsets) : m_bytes(bytes), m_at(std::move(offsets)) {}
    std::size_t size() const { return m_at.size(); }
    std::uint16_t get16(std::size_t pos) const
    {
        return std::uint16_t(std::uint8_t(m_bytes[m_at[pos]]) | std::uint8_t(m_bytes[m_at[pos + 1]]) << 8);
    }
    std::uint32_t get32(std::size_t pos) const { return get16(pos) | std::uint32_t(get16(pos + 2)) << 16; }
    void set8(std::size_t pos, std::uint8_t v) { m_bytes[m_at[pos]] = char(v); }
    void set16(std::size_t pos, std::uint16_t v)
    {
        m_bytes[m_at[pos]] = char(v & 0xFF);
        m_bytes[m_at[pos + 1]] = char(v >> 8);
    }

private:
    std::string& m_bytes;
    std::vector<std::size_t> m_at;
};

struct Record {
    std::uint16_t type;
    std::uint16_t length;
    std::size_t data;   // stream position of the record's data
};

// The records of one substream from pos up to and including its EOF.
std::vector<Record> substream(const Stream& s, std::size_t pos)
{
    std::vector<Record> out;
    while (pos + 4 <= s.size()) {
        const Record r{s.get16(pos), s.get16(pos + 2), pos + 4};
        if (r.data + r.length > s.size()) return {};
        out.push_back(r);
        pos = r.data + r.length;
        if (r.type == kEof) return out;
    }
    return {};
}

} // namespace

std::string setBiffSheetStates(const std::filesystem::path& file, const std::vector<SheetState>& states)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return "ファイルを読めません";
    Container container(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    in.close();
    std::vector<std::size_t> offsets = container.workbookStream();
    if (offsets.empty()) return "Workbook ストリームが読めません";
    Stream stream(container.bytes(), std::move(offsets));

    const std::vector<Record> globals = substream(stream, 0);
    if (globals.empty() || globals.front().type != kBof) return "ブックのレコードが読めません";
    std::vector<Record> sheets;
    const Record* window1 = nullptr;
    for (const Record& r : globals) {
        if (r.type == kBoundSheet && r.length >= 6) sheets.push_back(r);
        if (r.type == kWindow1 && r.length >= 14 && !window1) window1 = &r;
    }
    if (sheets.size() != states.size()) return "シートの数が合いません";
    std::size_t active = states.size();
    for (std::size_t i = 0; i < states.size() && active == states.size(); ++i)
        if (states[i] == SheetState::Visible) active = i;
    if (active == states.size()) return "表示されるシートがありません";

    // Every sheet's WINDOW2, found before anything is changed.
    std::vector<std::size_t> window2(states.size(), SIZE_MAX);
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::uint32_t at = stream.get32(sheets[i].data);
        for (const Record& r : substream(stream, at))
            if (r.type == kWindow2 && r.length >= 2) window2[i] = r.data;
    }

    for (std::size_t i = 0; i < sheets.size(); ++i) {
        stream.set8(sheets[i].data + 4, std::uint8_t(states[i]));
        if (window2[i] == SIZE_MAX) continue;
        std::uint16_t flags = stream.get16(window2[i]) & ~(kSelected | kPaged);
        if (i == active) flags |= kSelected | kPaged;
        stream.set16(window2[i], flags);
    }
    if (window1) {
        stream.set16(window1->data + 10, std::uint16_t(active));   // itabCur
        if (window1->length >= 16) stream.set16(window1->data + 14, 1);   // ctabSel: one sheet selected
    }

    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(container.bytes().data(), std::streamsize(container.bytes().size()));
    out.close();
    return out ? std::string{} : "ファイルを書けません";
}

} // namespace workbook::office
