#include "biff_sheet_states.h"

#include "workbook/cfb/compound_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace workbook::office {

namespace {

constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kWindow1 = 0x003D;
constexpr std::uint16_t kWindow2 = 0x023E;
constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kSelected = 0x0200;   // WINDOW2: fSelected
constexpr std::uint16_t kPaged = 0x0400;      // WINDOW2: fPaged (the sheet shown)

std::uint16_t u16(const std::string& b, std::size_t at) { return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8); }

// The Workbook stream, read whole, with the changes made to it remembered by
// position so that only those bytes are written back, in place.
class Stream {
public:
    explicit Stream(std::string bytes) : m_bytes(std::move(bytes)) {}
    std::size_t size() const { return m_bytes.size(); }
    std::uint16_t get16(std::size_t pos) const { return u16(m_bytes, pos); }
    std::uint32_t get32(std::size_t pos) const { return get16(pos) | std::uint32_t(get16(pos + 2)) << 16; }
    void set8(std::size_t pos, std::uint8_t v)
    {
        m_bytes[pos] = char(v);
        m_changed.push_back(pos);
    }
    void set16(std::size_t pos, std::uint16_t v)
    {
        set8(pos, std::uint8_t(v & 0xFF));
        set8(pos + 1, std::uint8_t(v >> 8));
    }
    char at(std::size_t pos) const { return m_bytes[pos]; }
    const std::vector<std::size_t>& changed() const { return m_changed; }

private:
    std::string m_bytes;
    std::vector<std::size_t> m_changed;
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

// Writes the changed bytes of the stream where they are in the file: nothing moves,
// and a failure part-way leaves every other byte as it was.
std::string writeInPlace(const std::filesystem::path& file, const Stream& stream, const std::vector<std::uint64_t>& offsets)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::string("ファイルを書けません: ") + std::strerror(errno);
    bool ok = true;
    for (const std::size_t pos : stream.changed()) {
        const char byte = stream.at(pos);
        ok = ok && ::pwrite(fd, &byte, 1, static_cast<off_t>(offsets[pos])) == 1;
    }
    ok = ::fsync(fd) == 0 && ok;
    const int error = errno;
    ok = ::close(fd) == 0 && ok;
    return ok ? std::string{} : std::string("ファイルを書けません: ") + std::strerror(error);
}

} // namespace

std::string setBiffSheetStates(const std::filesystem::path& file, const std::vector<SheetState>& states)
{
    std::vector<std::uint64_t> offsets;
    std::string bytes;
    try {
        const cfb::CompoundFile container = cfb::CompoundFile::open(file);
        if (!container.hasStream(u"Workbook")) return "Workbook ストリームがありません";
        bytes = container.readStream(u"Workbook");
        offsets = container.streamFileOffsets(u"Workbook");
    } catch (const std::system_error&) {
        return "ファイルを読めません";
    } catch (const std::exception& e) {
        return std::string("Workbook ストリームが読めません: ") + e.what();
    }
    Stream stream(std::move(bytes));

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

    return writeInPlace(file, stream, offsets);
}

} // namespace workbook::office
