#include "records.h"

#include <algorithm>

namespace workbook::biff {

namespace {

struct Header {
    std::uint16_t id;
    std::uint16_t size;
};

Header headerAt(std::string_view stream, std::size_t at)
{
    if (at + 4 > stream.size()) throw BiffError("record header past the end of the stream");
    return {u16At(stream, at), u16At(stream, at + 2)};
}

} // namespace

bool RecordReader::next(Record& out)
{
    if (m_at >= m_stream.size()) return false;
    if (m_stream.size() - m_at < 4) {
        // Some writers pad the stream after the final EOF with a few zero bytes: the
        // stream ends there. Anything else is a record cut short.
        if (m_stream.substr(m_at).find_first_not_of('\0') == std::string_view::npos) {
            m_at = m_stream.size();
            return false;
        }
        throw BiffError("record header past the end of the stream");
    }
    const Header head = headerAt(m_stream, m_at);
    if (m_at + 4 + head.size > m_stream.size()) throw BiffError("record data past the end of the stream");
    out.id = head.id;
    out.position = m_at;
    out.data.assign(m_stream.substr(m_at + 4, head.size));
    out.continues.clear();
    m_at += 4 + head.size;
    while (m_at + 4 <= m_stream.size()) {
        const Header more = headerAt(m_stream, m_at);
        if (more.id != kContinue) break;
        if (m_at + 4 + more.size > m_stream.size()) throw BiffError("CONTINUE data past the end of the stream");
        out.continues.push_back(out.data.size());
        out.data.append(m_stream.substr(m_at + 4, more.size));
        m_at += 4 + more.size;
    }
    out.end = m_at;
    return true;
}

void writeRecord(std::string& out, std::uint16_t id, std::string_view data, std::span<const std::size_t> continues)
{
    std::size_t start = 0;
    std::size_t nextCut = 0;
    bool first = true;
    do {
        while (nextCut < continues.size() && continues[nextCut] <= start) ++nextCut;
        std::size_t end = std::min(data.size(), start + kMaxRecordData);
        if (nextCut < continues.size() && continues[nextCut] < end) end = continues[nextCut];
        appendU16(out, first ? id : kContinue);
        appendU16(out, static_cast<std::uint16_t>(end - start));
        out.append(data.substr(start, end - start));
        start = end;
        first = false;
    } while (start < data.size());
}

} // namespace workbook::biff
