#include "sst.h"

#include <algorithm>

namespace workbook::biff {

namespace {

constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kExtSst = 0x00FF;

constexpr std::uint8_t kHighByte = 0x01;
constexpr std::uint8_t kExtSt = 0x04;
constexpr std::uint8_t kRichSt = 0x08;

// Reads the joined data of SST and its CONTINUE records. Only string characters care
// where a CONTINUE began: there a fresh flags byte stands. Headers, run arrays and
// phonetic blocks are plain bytes whatever cut falls inside them.
class SstCursor {
public:
    explicit SstCursor(const Record& sst) : m_data(sst.data), m_cuts(sst.continues) {}

    bool atEnd() const { return m_at >= m_data.size(); }

    std::uint8_t u8()
    {
        need(1);
        return static_cast<unsigned char>(m_data[m_at++]);
    }
    std::uint16_t u16()
    {
        const std::uint16_t v = u16At(m_data, m_at);
        m_at += 2;
        return v;
    }
    std::uint32_t u32()
    {
        const std::uint32_t v = u32At(m_data, m_at);
        m_at += 4;
        return v;
    }
    std::string bytes(std::size_t n)
    {
        need(n);
        std::string out = m_data.substr(m_at, n);
        m_at += n;
        return out;
    }

    std::u16string chars(std::size_t cch, bool high)
    {
        std::u16string out;
        out.reserve(cch);
        while (out.size() < cch) {
            const std::size_t cut = nextCut();
            if (m_at == cut) {
                // A CONTINUE inside the characters: its first byte says how the rest
                // of this string (up to the next cut) is stored.
                high = (u8() & kHighByte) != 0;
                continue;
            }
            const std::size_t width = high ? 2 : 1;
            const std::size_t room = (std::min(cut, m_data.size()) - m_at) / width;
            if (room == 0) {
                if (cut >= m_data.size()) throw BiffError("SST string runs past the record");
                throw BiffError("SST character cut in half by a CONTINUE");
            }
            const std::size_t take = std::min(room, cch - out.size());
            for (std::size_t i = 0; i < take; ++i) {
                if (high) {
                    out.push_back(static_cast<char16_t>(u16At(m_data, m_at)));
                    m_at += 2;
                } else {
                    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(m_data[m_at++])));
                }
            }
        }
        return out;
    }

private:
    void need(std::size_t n) const
    {
        if (m_at + n > m_data.size()) throw BiffError("SST string runs past the record");
    }
    // The first CONTINUE start at or after the cursor; the data's end when none is left.
    std::size_t nextCut()
    {
        while (m_cut < m_cuts.size() && m_cuts[m_cut] < m_at) ++m_cut;
        return m_cut < m_cuts.size() ? m_cuts[m_cut] : m_data.size();
    }

    const std::string& m_data;
    const std::vector<std::size_t>& m_cuts;
    std::size_t m_at = 0;
    std::size_t m_cut = 0;
};

bool fitsIn8Bit(const std::u16string& s)
{
    return std::all_of(s.begin(), s.end(), [](char16_t c) { return c <= 0xFF; });
}

// Writes SST and its CONTINUE records straight into the stream, so that every string's
// absolute position is known for EXTSST.
class SstWriter {
public:
    explicit SstWriter(std::string& out) : m_out(out) { begin(kSst); }

    std::size_t room() const { return kMaxRecordData - pieceSize(); }
    void u8(std::uint8_t v) { m_out.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v) { appendU16(m_out, v); }
    void u32(std::uint32_t v) { appendU32(m_out, v); }
    void raw(std::string_view b) { m_out.append(b); }
    void newContinue()
    {
        finish();
        begin(kContinue);
    }
    std::size_t pieceStart() const { return m_header; }
    std::size_t position() const { return m_out.size(); }
    void finish() { putU16(m_out, m_header + 2, static_cast<std::uint16_t>(pieceSize())); }

private:
    void begin(std::uint16_t id)
    {
        m_header = m_out.size();
        u16(id);
        u16(0);
    }
    std::size_t pieceSize() const { return m_out.size() - m_header - 4; }

    std::string& m_out;
    std::size_t m_header = 0;
};

// Excel's bucket size: 8 strings, more once the table would need over 128 buckets.
std::uint16_t bucketSize(std::size_t strings)
{
    return static_cast<std::uint16_t>(std::max<std::size_t>(8, strings / 128 + 1));
}

} // namespace

SharedStrings parseSst(const Record& sst)
{
    if (sst.id != kSst) throw BiffError("not an SST record");
    SstCursor in(sst);
    SharedStrings table;
    table.totalRefs = in.u32();
    const std::uint32_t unique = in.u32();
    // A count no record could hold is a broken header; don't reserve for it.
    table.strings.reserve(std::min<std::size_t>(unique, sst.data.size() / 3));
    for (std::uint32_t i = 0; i < unique; ++i) {
        if (in.atEnd()) throw BiffError("SST holds fewer strings than it counts");
        SstString s;
        const std::uint16_t cch = in.u16();
        const std::uint8_t flags = in.u8();
        const std::uint16_t runs = (flags & kRichSt) ? in.u16() : 0;
        const std::uint32_t ext = (flags & kExtSt) ? in.u32() : 0;
        s.text = in.chars(cch, (flags & kHighByte) != 0);
        s.runs.reserve(runs);
        for (std::uint16_t r = 0; r < runs; ++r) {
            RichRun run;
            run.firstChar = in.u16();
            run.font = in.u16();
            s.runs.push_back(run);
        }
        s.phonetic = in.bytes(ext);
        table.strings.push_back(std::move(s));
    }
    // Bytes after the counted strings are ignored, as Excel and xlrd do.
    return table;
}

void writeSst(std::string& out, const SharedStrings& table)
{
    if (table.strings.size() > 0xFFFFFFFFu) throw BiffError("too many shared strings");
    const std::uint16_t dsst = bucketSize(table.strings.size());
    std::string extsst;
    appendU16(extsst, dsst);

    SstWriter w(out);
    w.u32(table.totalRefs);
    w.u32(static_cast<std::uint32_t>(table.strings.size()));
    for (std::size_t i = 0; i < table.strings.size(); ++i) {
        const SstString& s = table.strings[i];
        if (s.text.size() > 0xFFFF) throw BiffError("shared string longer than 65,535 characters");
        if (s.runs.size() > 0xFFFF) throw BiffError("shared string with more than 65,535 runs");
        if (s.phonetic.size() > 0xFFFFFFFFu) throw BiffError("phonetic block too large");
        const bool high = !fitsIn8Bit(s.text);
        const std::size_t width = high ? 2 : 1;
        std::uint8_t flags = high ? kHighByte : 0;
        if (!s.runs.empty()) flags |= kRichSt;
        if (!s.phonetic.empty()) flags |= kExtSt;
        const std::size_t header = 3 + (s.runs.empty() ? 0 : 2) + (s.phonetic.empty() ? 0 : 4);

        // The header is never cut, and a string starts where at least one of its
        // characters fits too, so no CONTINUE begins with a bare flags byte.
        if (w.room() < header + (s.text.empty() ? 0 : width)) w.newContinue();
        if (i % dsst == 0) {
            appendU32(extsst, static_cast<std::uint32_t>(w.position()));
            appendU16(extsst, static_cast<std::uint16_t>(w.position() - w.pieceStart()));
            appendU16(extsst, 0);
        }
        w.u16(static_cast<std::uint16_t>(s.text.size()));
        w.u8(flags);
        if (!s.runs.empty()) w.u16(static_cast<std::uint16_t>(s.runs.size()));
        if (!s.phonetic.empty()) w.u32(static_cast<std::uint32_t>(s.phonetic.size()));

        std::size_t done = 0;
        while (done < s.text.size()) {
            if (w.room() < width) {
                w.newContinue();
                w.u8(high ? kHighByte : 0);
            }
            const std::size_t take = std::min(w.room() / width, s.text.size() - done);
            for (std::size_t c = done; c < done + take; ++c) {
                if (high) w.u16(s.text[c]);
                else w.u8(static_cast<std::uint8_t>(s.text[c]));
            }
            done += take;
        }
        // Runs are kept whole (cuts between runs need no flags byte); the phonetic
        // block is opaque bytes and may be cut anywhere.
        for (const RichRun& run : s.runs) {
            if (w.room() < 4) w.newContinue();
            w.u16(run.firstChar);
            w.u16(run.font);
        }
        std::string_view ext = s.phonetic;
        while (!ext.empty()) {
            if (w.room() == 0) w.newContinue();
            const std::size_t take = std::min(w.room(), ext.size());
            w.raw(ext.substr(0, take));
            ext.remove_prefix(take);
        }
    }
    w.finish();
    writeRecord(out, kExtSst, extsst);
}

void remapFonts(SstString& s, const std::vector<std::uint16_t>& fontMap)
{
    const auto mapped = [&](std::uint16_t font) {
        if (font >= fontMap.size()) throw BiffError("shared string refers to a font that does not exist");
        return fontMap[font];
    };
    for (RichRun& run : s.runs) run.font = mapped(run.font);
    // ExtRst: reserved (2), cb (2), then Phs whose first field is ifnt.
    if (s.phonetic.size() >= 6) putU16(s.phonetic, 4, mapped(u16At(s.phonetic, 4)));
}

} // namespace workbook::biff
