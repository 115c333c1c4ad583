#include "book_reader.h"

#include "../cfb/compound_file.h"
#include "../error.h"
#include "biff_strings.h"
#include "record_ids.h"

namespace workbook::biff {

namespace {

constexpr std::uint16_t kContinueFrt12 = 0x0875;
constexpr std::uint16_t kTableStyle = 0x088F;
constexpr std::uint16_t kSxStreamId = 0x00D5;

constexpr std::uint32_t rgb(std::uint32_t rrggbb)
{
    return (rrggbb >> 16 & 0xFF) | (rrggbb & 0xFF00) | (rrggbb & 0xFF) << 16;
}

} // namespace

const std::array<std::uint32_t, 56>& defaultPalette()
{
    static const std::array<std::uint32_t, 56> colours = [] {
        // [MS-XLS] 2.5.161, indices 8..63, written as 0xRRGGBB.
        const std::uint32_t table[56] = {
            0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,
            0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080,
            0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF,
            0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,
            0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,
            0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696,
            0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333,
        };
        std::array<std::uint32_t, 56> out{};
        for (std::size_t i = 0; i < 56; ++i) out[i] = rgb(table[i]);
        return out;
    }();
    return colours;
}

namespace {

// Takes the stream out of container, which is of no use afterwards.
std::string workbookStreamOf(cfb::CompoundFile& container, const std::filesystem::path& file)
{
    try {
        if (!container.hasStream(u"Workbook")) {
            if (container.hasStream(u"Book")) throw Error(ErrorCode::Unsupported, file, {}, "BIFF5/7 (Excel 5.0/95) book");
            throw Error(ErrorCode::NotAWorkbook, file, {}, "no Workbook stream");
        }
        return container.takeStream(u"Workbook");
    } catch (const cfb::FormatError& e) {
        throw Error(ErrorCode::Corrupt, file, {}, e.what());
    } catch (const std::out_of_range& e) {
        throw Error(ErrorCode::Corrupt, file, {}, e.what());
    }
}

cfb::CompoundFile openContainer(const std::filesystem::path& file)
{
    try {
        return cfb::CompoundFile::open(file);
    } catch (const cfb::FormatError& e) {
        throw Error(ErrorCode::Corrupt, file, {}, e.what());
    }
}

} // namespace

std::string readWorkbookStream(const std::filesystem::path& file)
{
    cfb::CompoundFile container = openContainer(file);
    return workbookStreamOf(container, file);
}

SourceBook::SourceBook(const std::filesystem::path& file) : m_file(file)
{
    m_identified = identityOf(file, m_identity);
    cfb::CompoundFile container = openContainer(file);
    // Whatever else the container is asked comes first: taking the stream empties it.
    hasVba = container.hasStorage(u"_VBA_PROJECT_CUR");
    m_stream = workbookStreamOf(container, file);
    m_streamSize = m_stream.size();
    try {
        readGlobals();
    } catch (const BiffError& e) {
        throw Error(ErrorCode::Corrupt, file, {}, e.what());
    } catch (const cfb::FormatError& e) {
        throw Error(ErrorCode::Corrupt, file, {}, e.what());
    }
    // Looked at now, while the stream is at hand: a copy asks before the stream is read again.
    for (SourceSheet& s : sheets) {
        RecordReader reader(m_stream, s.bof);
        Record bof;
        try {
            s.startsWithBof = reader.next(bof) && bof.id == rid::Bof && bof.data.size() >= 4 && u16At(bof.data, 0) == 0x0600;
        } catch (const BiffError&) {
        }
    }
}

const std::string& SourceBook::stream() const
{
    const std::lock_guard<std::mutex> guard(m_streamLock);
    if (m_resident) return m_stream;
    const std::string changed = "読んでいる途中でファイルが変わりました";
    FileIdentity now;
    if (!identityOf(m_file, now) || now != m_identity) throw Error(ErrorCode::Corrupt, m_file, {}, changed);
    std::string again;
    try {
        again = readWorkbookStream(m_file);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(ErrorCode::Corrupt, m_file, {}, changed + ": " + e.what());
    }
    if (again.size() != m_streamSize) throw Error(ErrorCode::Corrupt, m_file, {}, changed);
    m_stream = std::move(again);
    m_resident = true;
    return m_stream;
}

void SourceBook::letGoOfStream() const
{
    const std::lock_guard<std::mutex> guard(m_streamLock);
    if (!m_identified || !m_resident) return;
    std::string().swap(m_stream);
    m_resident = false;
}

std::size_t SourceBook::residentBytes() const
{
    const std::lock_guard<std::mutex> guard(m_streamLock);
    return m_resident ? m_stream.size() : 0;
}

const std::string* SourceBook::font(std::uint16_t index) const
{
    if (index == 4) return nullptr;
    const std::size_t position = index < 4 ? index : index - 1u;
    return position < fonts.size() ? &fonts[position] : nullptr;
}

void SourceBook::readGlobals()
{
    palette = defaultPalette();
    RecordReader reader(m_stream);
    Record r;
    if (!reader.next(r) || r.id != rid::Bof || u16At(r.data, 0) != 0x0600 || u16At(r.data, 2) != 0x0005)
        throw Error(ErrorCode::Unsupported, m_file, {}, "not a BIFF8 workbook globals substream");
    bool sawEof = false;
    std::uint16_t previous = 0;
    while (reader.next(r)) {
        const std::string_view d = r.data;
        switch (r.id) {
        case rid::Eof: sawEof = true; break;
        case rid::FilePass: throw Error(ErrorCode::Encrypted, m_file);
        case rid::Font: fonts.push_back(r.data); break;
        case rid::Format: {
            std::size_t at = 2;
            formats[u16At(d, 0)] = readUnicodeString(d, at);
            break;
        }
        case rid::Xf:
            if (d.size() < 20) throw BiffError("XF record too short");
            xfs.emplace_back(d.substr(0, 20));
            break;
        case rid::Style: {
            SourceStyle s;
            const std::uint16_t v = u16At(d, 0);
            s.xf = v & 0x0FFF;
            s.builtIn = v & 0x8000;
            if (s.builtIn) {
                if (d.size() < 4) throw BiffError("STYLE record too short");
                s.id = static_cast<std::uint8_t>(d[2]);
                s.level = static_cast<std::uint8_t>(d[3]);
            } else {
                std::size_t at = 2;
                s.name = readUnicodeString(d, at);
            }
            styles.push_back(std::move(s));
            break;
        }
        case rid::Palette: {
            const std::size_t count = u16At(d, 0);
            for (std::size_t i = 0; i < count && i < 56; ++i) palette[i] = u32At(d, 2 + 4 * i) & 0xFFFFFF;
            customPalette = true;
            break;
        }
        case rid::DateMode: date1904 = u16At(d, 0) & 1; break;
        case rid::HideObj: hideObjects = static_cast<std::uint8_t>(u16At(d, 0) & 3); break;
        case rid::ObProj: hasVba = true; break;
        case rid::XfExt:
            // Extends the XF it names; one that names no XF, or a second one, is left out.
            if (d.size() >= 20) xfExts.emplace(u16At(d, 14), r.data);
            break;
        case rid::StyleExt:
            if (!styles.empty() && previous == rid::Style) styles.back().ext = r.data;
            break;
        case rid::Theme:
            if (d.size() >= 12) theme = r.data.substr(12);
            break;
        case kContinueFrt12:
            // A theme longer than one record goes on in these, each with a header of its own.
            if (previous == rid::Theme && d.size() >= 12) theme += r.data.substr(12);
            break;
        case kTableStyle: customTableStyles = true; break;
        case rid::Sst: sst = parseSst(r); break;
        case rid::MsoDrawingGroup: drawingGroup += r.data; break;
        case kSxStreamId: definesPivotCaches = true; break;
        case rid::BoundSheet: {
            SourceSheet s;
            s.bof = u32At(d, 0);
            if (d.size() < 8) throw BiffError("BOUNDSHEET record too short");
            s.state = static_cast<std::uint8_t>(d[4]) & 0x03;
            s.type = static_cast<std::uint8_t>(d[5]);
            std::size_t at = 6;
            s.name = readShortUnicodeString(d, at);
            if (s.bof >= m_stream.size()) throw BiffError("BOUNDSHEET points past the stream");
            sheets.push_back(std::move(s));
            break;
        }
        case rid::SupBook: {
            SourceSupBook b;
            b.record = r;
            const std::uint16_t marker = d.size() >= 4 ? u16At(d, 2) : 0;
            if (d.size() == 4 && marker == 0x0401) b.kind = SourceSupBook::Kind::Self;
            else if (d.size() == 4 && marker == 0x3A01) b.kind = SourceSupBook::Kind::AddIn;
            else if (marker >= 1 && marker <= 255) b.kind = SourceSupBook::Kind::External;
            supBooks.push_back(std::move(b));
            break;
        }
        case rid::ExternName:
            if (!supBooks.empty()) supBooks.back().externNames.push_back(r);
            break;
        case rid::Xct:
        case rid::Crn:
            if (!supBooks.empty()) supBooks.back().caches.push_back(r);
            break;
        case rid::ExternSheet: {
            const std::size_t count = u16At(d, 0);
            if (2 + count * 6 > d.size()) throw BiffError("EXTERNSHEET record too short");
            for (std::size_t i = 0; i < count; ++i)
                xtis.push_back({u16At(d, 2 + 6 * i), static_cast<std::int16_t>(u16At(d, 4 + 6 * i)),
                                static_cast<std::int16_t>(u16At(d, 6 + 6 * i))});
            break;
        }
        case rid::Name: {
            if (d.size() < 15) throw BiffError("NAME record too short");
            SourceName n;
            n.flags = u16At(d, 0);
            n.key = static_cast<std::uint8_t>(d[2]);
            const std::size_t cch = static_cast<unsigned char>(d[3]);
            const std::size_t cce = u16At(d, 4);
            n.itab = u16At(d, 8);
            const std::size_t tailCounts = std::size_t(static_cast<unsigned char>(d[10])) + static_cast<unsigned char>(d[11])
                                           + static_cast<unsigned char>(d[12]) + static_cast<unsigned char>(d[13]);
            n.tailCounts = r.data.substr(10, 4);
            n.builtIn = n.flags & 0x0020;
            std::size_t end = 14;
            n.name = readUnicodeStringNoCch(d, end, cch);
            if (end + cce > d.size()) throw BiffError("NAME formula runs past the record");
            n.rgce = r.data.substr(end, cce);
            // The formula's extra data and the optional texts share the rest, and only the
            // texts say how long they are; books almost never have both.
            if (tailCounts == 0) n.rgcb = r.data.substr(end + cce);
            else n.tail = r.data.substr(end + cce);
            names.push_back(std::move(n));
            break;
        }
        default: break;
        }
        if (r.id != kContinueFrt12) previous = r.id;
        if (sawEof) break;
    }
    if (!sawEof) throw BiffError("the globals substream has no EOF");
}

} // namespace workbook::biff
