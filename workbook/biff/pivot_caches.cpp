#include "pivot_caches.h"

#include "../error.h"
#include "biff_strings.h"
#include "format_colours.h"
#include "record_ids.h"
#include "records.h"
#include "utf16_text.h"

#include <algorithm>
#include <set>

namespace workbook::biff {

namespace {

constexpr std::uint16_t kSxStreamId = 0x00D5;
constexpr std::uint16_t kSxVs = 0x00E3;
constexpr std::uint16_t kDconRef = 0x0051;
constexpr std::uint16_t kDconName = 0x0052;
constexpr std::uint16_t kDconBin = 0x01B5;
constexpr std::uint16_t kSxTbl = 0x00D0;
constexpr std::uint16_t kSxTbrgiitm = 0x00D1;
constexpr std::uint16_t kSxTbpg = 0x00D2;
constexpr std::uint16_t kDbQuery = 0x00DC;
constexpr std::uint16_t kSxString = 0x00CD;
constexpr std::uint16_t kSxAddl = 0x0864;
constexpr std::uint16_t kSxDb = 0x00C6;
constexpr std::uint16_t kSxDi = 0x00C5;
constexpr std::uint16_t kSxVdEx = 0x0100;

constexpr std::uint16_t kSourceIsRange = 0x0001;   // SXVS: a range of a worksheet
constexpr char16_t kSelfReference = 0x0002;         // DConFile: a sheet of this book
constexpr char16_t kEncodedPath = 0x0001;           // DConFile: an encoded file path
constexpr std::uint16_t kNotCarried = 0xFFFF;
constexpr std::size_t kViewCache = 14;              // SXVIEW iCache
constexpr std::size_t kDataFieldFormat = 10;        // SXDI ifmt
constexpr std::size_t kFieldFormat = 8;             // SXVDEX ifmt
constexpr std::size_t kCacheStreamId = 4;           // SXDB idstm
constexpr std::size_t kAddlCacheId = 6;             // SXADDL SxcCache/SxdId idCache

const std::u16string kStorage = u"_SX_DB_CUR";

// The records one cache definition may hold after its SXSTREAMID: the source kind,
// the source (a range, a name, consolidation ranges, an external query) and the
// additional cache properties.
bool inDefinition(std::uint16_t id)
{
    return id == kSxVs || id == kDconRef || id == kDconName || id == kDconBin || id == kSxTbl || id == kSxTbrgiitm
           || id == kSxTbpg || id == kDbQuery || id == kSxString || id == kSxAddl;
}

struct Definition {
    std::uint16_t streamId = 0;
    std::vector<Record> records;   // from its SXSTREAMID on
};

// The cache definitions of the globals, in order: a view's iCache counts them.
std::vector<Definition> readDefinitions(const SourceBook& book)
{
    std::vector<Definition> out;
    RecordReader reader(book.stream());
    Record r;
    bool open = false;
    while (reader.next(r) && r.id != rid::Eof) {
        if (r.id == kSxStreamId) {
            out.push_back({u16At(r.data, 0), {r}});
            open = true;
        } else if (open && inDefinition(r.id)) {
            out.back().records.push_back(r);
        } else {
            open = false;
        }
    }
    return out;
}

std::u16string streamPath(std::uint16_t id)
{
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string path = kStorage + u"/";
    for (int shift = 12; shift >= 0; shift -= 4) path += kHex[(id >> shift) & 0xF];
    return path;
}

// Calls f with each record of the sheet's own substream (not its charts').
template <typename F>
void forSheetRecords(const SourceBook& book, int sourceIndex, F f)
{
    RecordReader reader(book.stream(), book.sheets.at(std::size_t(sourceIndex)).bof);
    Record r;
    int depth = 0;
    while (reader.next(r)) {
        if (r.id == rid::Bof) ++depth;
        if (r.id == rid::Eof && --depth <= 0) break;
        if (depth == 1) f(r);
    }
}

bool sameSheetName(std::u16string_view a, std::u16string_view b)
{
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

struct RangeSource {
    std::u16string file;   // the DConFile text: a kind character, then a path or a sheet name
    std::size_t end = 0;   // where the string ends in the record
};

RangeSource readRangeSource(std::string_view d)
{
    RangeSource s;
    std::size_t at = 8;
    s.file = readUnicodeStringNoCch(d, at, u16At(d, 6));
    s.end = at;
    return s;
}

// A DCONREF whose range lies in another sheet of the same book, pointed at the sheet's
// copy in the result, or at the source book beside the result when it has no copy.
std::string sourceFor(const Record& r, const SourceBook& book, const std::vector<ResultSheet>& sheets, Notices& notices)
{
    const RangeSource source = readRangeSource(r.data);
    if (source.file.empty() || source.file[0] != kSelfReference) return r.data;   // another book's range, as it was
    const std::u16string sheet = source.file.substr(1);
    int sourceIndex = -1;
    for (std::size_t i = 0; i < book.sheets.size() && sourceIndex < 0; ++i)
        if (sameSheetName(book.sheets[i].name, sheet)) sourceIndex = int(i);
    if (sourceIndex < 0) return r.data;   // a sheet the book does not have: nothing to point at

    std::u16string file;
    for (const ResultSheet& s : sheets)
        if (s.book == &book && s.sourceIndex == sourceIndex) {
            file = kSelfReference + s.name;
            break;
        }
    if (file.empty()) {
        // The file name alone is relative to the result's folder, where a split puts
        // the result beside its source.
        file = std::u16string(1, kEncodedPath) + u"[" + toUtf16(book.fileName()) + u"]" + book.sheets[std::size_t(sourceIndex)].name;
        const std::string text = book.fileName() + " のピボットテーブルの元データ (シート「" + toUtf8(sheet)
                                 + "」) は結果のブックにないため、元のブックへのリンクになりました";
        if (std::find(notices.begin(), notices.end(), text) == notices.end()) notices.push_back(text);
    }
    if (file.size() > 0xFFFF) throw BiffError("a pivot source name is too long");
    std::string d = r.data.substr(0, 6);
    appendU16(d, static_cast<std::uint16_t>(file.size()));
    const std::size_t flagsAt = d.size();
    appendUnicodeStringNoCch(d, file);
    // A self reference is followed by one unused character of the string's width.
    if (file[0] == kSelfReference) d.append((d[flagsAt] & 1) ? 2 : 1, '\0');
    return d;
}

// A DCONNAME (the cache reads the range a name of the book gives) as the DCONREF of
// that range, which sourceFor then points at the copy of its sheet or at the source
// book. The result may hold the name under another scope (a clash with another book's
// name makes it one per sheet) or not at all (a split), where the name would find
// another range or none; the range itself is what the name meant when the book was
// saved. Throws BiffError saying why a name cannot be read so: a name of another book,
// a name the book does not define for the whole book, or one that is not a single range
// of one of its sheets.
Record rangeOfName(const Record& r, const SourceBook& book)
{
    std::size_t at = 0;
    const std::u16string name = readUnicodeString(r.data, at);
    if (at + 2 <= r.data.size() && u16At(r.data, at) != 0) throw BiffError("a pivot source names a name of another book");
    const SourceName* defined = nullptr;
    for (const SourceName& n : book.names)
        if (n.itab == 0 && !n.builtIn && sameSheetName(n.name, name)) defined = &n;
    if (!defined) throw BiffError("a pivot source names a name the book does not define");
    // One ptgRef3d or ptgArea3d (any class): ixti, then the cell or the area.
    const std::string& t = defined->rgce;
    const unsigned ptg = t.empty() ? 0 : (static_cast<unsigned char>(t[0]) & 0x1F) | 0x20;
    const bool area = ptg == 0x3B && t.size() == 11, cell = ptg == 0x3A && t.size() == 7;
    if (!area && !cell) throw BiffError("a pivot source names a name that is not one range");
    const std::uint16_t ixti = u16At(t, 1);
    if (ixti >= book.xtis.size()) throw BiffError("a pivot source names a name that is not one range");
    const Xti& x = book.xtis[ixti];
    if (x.supBook >= book.supBooks.size() || book.supBooks[x.supBook].kind != SourceSupBook::Kind::Self || x.first != x.last || x.first < 0
        || std::size_t(x.first) >= book.sheets.size())
        throw BiffError("a pivot source names a name that is not one range of the book");
    Record out;
    out.id = kDconRef;
    // RefU: rows first and last, columns first and last as bytes (the area's column
    // words carry relative flags above their 14 bits; a pivot range has no use for them).
    const std::uint16_t rowFirst = u16At(t, 3), rowLast = area ? u16At(t, 5) : rowFirst;
    const std::uint16_t colFirst = u16At(t, area ? 7 : 5) & 0x3FFF, colLast = area ? u16At(t, 9) & 0x3FFF : colFirst;
    if (colFirst > 0xFF || colLast > 0xFF) throw BiffError("a pivot source names a name that is not one range");
    appendU16(out.data, rowFirst);
    appendU16(out.data, rowLast);
    out.data += static_cast<char>(colFirst);
    out.data += static_cast<char>(colLast);
    const std::u16string file = kSelfReference + book.sheets[std::size_t(x.first)].name;
    appendU16(out.data, static_cast<std::uint16_t>(file.size()));
    const std::size_t flagsAt = out.data.size();
    appendUnicodeStringNoCch(out.data, file);
    out.data.append((out.data[flagsAt] & 1) ? 2 : 1, '\0');
    return out;
}

} // namespace

PivotCaches::PivotCaches(const std::vector<ResultSheet>& sheets, Notices& notices)
{
    std::vector<const SourceBook*> books;
    std::map<const SourceBook*, std::set<std::uint16_t>> used;
    for (const ResultSheet& s : sheets) {
        if (!s.book) continue;
        if (std::find(books.begin(), books.end(), s.book) == books.end()) books.push_back(s.book);
        // A view without a definition is refused by the book scan.
        if (!s.book->definesPivotCaches) continue;
        try {
            forSheetRecords(*s.book, s.sourceIndex, [&](const Record& r) {
                if (r.id == rid::SxView) used[s.book].insert(u16At(r.data, kViewCache));
            });
        } catch (const BiffError& e) {
            throw Error(ErrorCode::Corrupt, s.book->file(), toUtf8(s.book->sheets[std::size_t(s.sourceIndex)].name), e.what());
        }
    }
    std::uint16_t next = 0;
    for (const SourceBook* book : books) {
        const auto it = used.find(book);
        if (it == used.end()) continue;
        try {
            carry(*book, it->second, next, sheets, notices);
        } catch (const BiffError& e) {
            throw Error(ErrorCode::Corrupt, book->file(), {}, e.what());
        }
    }
}

void PivotCaches::carry(const SourceBook& source, const std::set<std::uint16_t>& used, std::uint16_t& next,
                        const std::vector<ResultSheet>& sheets, Notices& notices)
{
    const SourceBook* book = &source;
    const std::vector<Definition> definitions = readDefinitions(*book);
    cfb::CompoundFile container = [&] {
        try {
            return cfb::CompoundFile::open(book->file());
        } catch (const std::exception& e) {
            throw BiffError(std::string("the pivot caches cannot be read: ") + e.what());
        }
    }();
    std::vector<std::uint16_t>& map = m_maps[book];
    map.assign(definitions.size(), kNotCarried);
    for (const std::uint16_t index : used) {
        if (index >= definitions.size()) throw BiffError("a pivot table's cache is missing");
        if (next == 0xFFFF) throw BiffError("too many pivot caches");
        const std::uint16_t id = static_cast<std::uint16_t>(next + 1);
        map[index] = next++;
        for (Record r : definitions[index].records) {
            if (r.id == kSxStreamId) putU16(r.data, 0, id);
            if (r.id == kSxAddl && r.data.size() >= kAddlCacheId + 4 && r.data[4] == 0x03 && r.data[5] == 0x00) {
                putU16(r.data, kAddlCacheId, id);
                putU16(r.data, kAddlCacheId + 2, 0);
            }
            if (r.id == kDconName) {
                std::size_t nameAt = 0;
                const std::string name = toUtf8(readUnicodeString(r.data, nameAt));
                r = rangeOfName(r, *book);
                const std::string text = book->fileName() + " のピボットテーブルの元データ (名前「" + name
                                         + "」) は、結果のブックではその名前が指していた範囲を直接指します";
                if (std::find(notices.begin(), notices.end(), text) == notices.end()) notices.push_back(text);
            }
            if (r.id == kDconRef) {
                r.data = sourceFor(r, *book, sheets, notices);
                r.continues.clear();
            }
            writeRecord(m_definitions, r);
        }
        std::string stream;
        try {
            stream = container.readStream(streamPath(definitions[index].streamId));
        } catch (const std::exception& e) {
            throw BiffError(std::string("a pivot cache stream cannot be read: ") + e.what());
        }
        // The stream's first record, SXDB, names its own stream id again.
        if (stream.size() < 4 + kCacheStreamId + 2 || u16At(stream, 0) != kSxDb) throw BiffError("a pivot cache stream does not start with SXDB");
        putU16(stream, 4 + kCacheStreamId, id);
        m_streams.push_back({streamPath(id), std::move(stream)});
    }
}

const std::vector<std::uint16_t>* PivotCaches::mapFor(const SourceBook& book) const
{
    const auto it = m_maps.find(&book);
    return it == m_maps.end() ? nullptr : &it->second;
}

std::vector<cfb::StreamToWrite> PivotCaches::streams() const { return m_streams; }

void remapPivotRecord(std::uint16_t id, std::string& data, const std::vector<std::uint16_t>* caches, const StyleMap& styles)
{
    auto format = [&](std::size_t at) {
        if (at + 2 > data.size()) return;
        const auto it = styles.format.find(u16At(data, at));
        if (it != styles.format.end()) putU16(data, at, it->second);
    };
    switch (id) {
    case rid::SxView: {
        const std::uint16_t index = u16At(data, kViewCache);
        if (!caches || index >= caches->size() || (*caches)[index] == kNotCarried) throw BiffError("a pivot table's cache is not carried");
        putU16(data, kViewCache, (*caches)[index]);
        break;
    }
    case kSxDi: format(kDataFieldFormat); break;
    case kSxVdEx: format(kFieldFormat); break;
    default: break;
    }
}

bool remapPivotAreaFormat(std::string& data, const StyleMap& styles, const std::map<std::uint16_t, std::u16string>& bookFormats)
{
    if (!remapConditionalFormat(rid::SxDxf, data, styles.colours())) return false;
    // DXFN: flags (ibitAtrNum, bit 25: a number format follows), fIfmtUser (bit 0 of the
    // next word: the format is written out), then DXFNumIFmt: an unused byte and ifmt.
    constexpr std::size_t kNumberAt = 6;
    if (data.size() < kNumberAt + 2 || !(u32At(data, 0) >> 25 & 1) || (u16At(data, 4) & 0x0001)) return true;
    const std::uint16_t ifmt = static_cast<unsigned char>(data[kNumberAt + 1]);
    const auto it = styles.format.find(ifmt);
    if (it == styles.format.end() || it->second == ifmt) return true;
    if (it->second <= 0xFF) {
        data[kNumberAt + 1] = static_cast<char>(it->second);
        return true;
    }
    const auto code = bookFormats.find(ifmt);
    if (code == bookFormats.end()) return true;   // mapped ids come from the book's FORMATs
    // DXFNumUsr: its own size, then the code as an XLUnicodeString.
    std::string user;
    appendU16(user, 0);
    appendUnicodeString(user, code->second);
    if (user.size() > 0xFFFF) return true;
    putU16(user, 0, static_cast<std::uint16_t>(user.size()));
    data.replace(kNumberAt, 2, user);
    putU16(data, 4, static_cast<std::uint16_t>(u16At(data, 4) | 0x0001));
    return true;
}

std::vector<std::string> pivotsNotCarried(const SourceBook& book)
{
    std::vector<std::string> why;
    auto add = [&](const std::string& text) {
        if (std::find(why.begin(), why.end(), text) == why.end()) why.push_back(text);
    };
    try {
        const std::vector<Definition> definitions = readDefinitions(book);
        bool views = false;
        for (std::size_t i = 0; i < book.sheets.size(); ++i)
            forSheetRecords(book, int(i), [&](const Record& r) {
                if (r.id == rid::SxView) {
                    views = true;
                    if (u16At(r.data, kViewCache) >= definitions.size()) add("SXVIEW without its cache");
                }
            });
        if (definitions.empty()) return why;
        for (const Definition& d : definitions) {
            bool range = false, source = false;
            for (const Record& r : d.records) {
                if (r.id == kSxVs) range = u16At(r.data, 0) == kSourceIsRange;
                if (r.id == kDconRef) {
                    readRangeSource(r.data);
                    source = true;
                }
                if (r.id == kDconName) {
                    try {
                        rangeOfName(r, book);
                        source = true;
                    } catch (const BiffError& e) {
                        add(std::string("DCONNAME: ") + e.what());
                    }
                }
                if (r.id == kDconBin) add("DCONBIN");
                if (r.id == kSxTbl) add("SXTBL");
                if (r.id == kDbQuery) add("DBQUERY");
            }
            if (!range) add("SXVS other than a range");
            if (!source) add("pivot cache without DCONREF");
        }
        if (!views) return why;
        const cfb::CompoundFile container = cfb::CompoundFile::open(book.file());
        for (const Definition& d : definitions) {
            const std::string stream = container.readStream(streamPath(d.streamId));
            if (stream.size() < 4 + kCacheStreamId + 2 || u16At(stream, 0) != kSxDb) add("pivot cache stream without SXDB");
        }
    } catch (const std::exception& e) {
        add(std::string("unreadable pivot table: ") + e.what());
    }
    return why;
}

} // namespace workbook::biff
