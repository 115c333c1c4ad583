/*
 * Turns a plain description of a workbook into the bytes of an .xls file. Callers fill a Book with
 * sheets, cells, formats and names; workbookStream() then serialises the globals followed by each
 * sheet, and compoundFile() wraps that stream, with any extra ones, in a CompoundFile that lays
 * out sectors and writes the file. Small append helpers build each record's data and record()
 * frames it. Offsets not yet known when a record is written are left zero and patched once the
 * target's position is fixed, so the order of the writing steps matters throughout.
 */
#pragma once
// Builds small BIFF8 (.xls) workbooks from a description, for test fixtures, so that
// no fixture comes from the engine under test (it shares no code with workbook/biff
// or workbook/cfb):
//
//   biffbuild::Book book;
//   biffbuild::Sheet& s = book.addSheet("Data");
//   s.cells.push_back(biffbuild::Cell::number(0, 0, 1.5));
//   s.cells.push_back(biffbuild::Cell::label(0, 1, "見出し"));
//   book.write(dir.filePath("book.xls").toStdString());
//
// Records come out in the order Excel writes them (globals: fonts, formats, XFs,
// styles, palette, sheets, SUPBOOK/EXTERNSHEET, names, SST with EXTSST; sheets:
// INDEX, page setup, widths, DIMENSIONS, row blocks with DBCELL, WINDOW2, PANE,
// MERGEDCELLS), with every offset (BOUNDSHEET, INDEX, DBCELL, EXTSST) right, so a
// reader that rejects a fixture has a fault of its own. Hostile fixtures are made by
// editing workbookStream() and wrapping the bytes with CompoundFile.
//
// Strings are UTF-8 here and UTF-16 in the file; positions of rich-text runs count
// UTF-16 units, as the file does. Font indices are those an XF uses: the file has no
// font 4, so fonts[4] of Book::fonts is font 5 (addFont() returns the right one).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace biffbuild {

using Bytes = std::string;

// Keeps the low 8 bits and drops the rest, as put16() does above 16 bits. Callers have to stay in
// range, since a larger value is cut without notice.
inline void put8(Bytes& b, unsigned v) { b.push_back(char(v & 0xFF)); }
inline void put16(Bytes& b, unsigned v)
{
    put8(b, v);
    put8(b, v >> 8);
}
inline void put32(Bytes& b, std::uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline void putDouble(Bytes& b, double v)
{
    // The bits are copied with memcpy because reading a double through an integer pointer is
    // undefined. The low half goes first, which gives the little-endian order of the file.
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    put32(b, std::uint32_t(u));
    put32(b, std::uint32_t(u >> 32));
}
inline void set32(Bytes& b, std::size_t at, std::uint32_t v)
{
    // Overwrites four bytes in place, for offsets filled in later and for fixed-size headers; b
    // must already reach at + 4.
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
inline void set16(Bytes& b, std::size_t at, unsigned v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}

// UTF-8 to UTF-16 code units; a malformed byte becomes U+FFFD.
inline std::u16string utf16(const std::string& s)
{
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        std::uint32_t cp = 0xFFFD;
        // The lead byte tells how many bytes follow: 110xxxxx one, 1110xxxx two, 11110xxx three. A
        // stray continuation byte matches none of these and gives -1.
        const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // A sequence that runs past the end of the string counts as malformed too. One byte is
        // skipped and U+FFFD stays in cp, so the loop advances on bad input.
        if (extra < 0 || i + extra >= s.size()) {
            ++i;
        } else {
            // The mask drops the length bits of the lead byte. E8 A6 8B gives 8, then 0x226, then
            // 0x898B, which is 見.
            cp = extra == 0 ? c : (c & (0x3F >> extra));
            for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (std::uint8_t(s[i + k]) & 0x3F);
            i += extra + 1;
        }
        if (cp >= 0x10000) {
            // Above U+FFFF the value is split into a surrogate pair: U+1F600 less 0x10000 is
            // 0xF600, giving D83D and DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

inline bool compressible(const std::u16string& s)
{
    // True for an empty string as well, so empty text is written with flag 0 and no characters.
    return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x100; });
}

// The characters of a string: one byte each when every unit fits (fHighByte 0), else UTF-16.
inline void putChars(Bytes& b, const std::u16string& s, bool compressed)
{
    // Pass compressed only when compressible() said so: put8() would cut the high byte off a
    // larger unit.
    for (char16_t c : s) compressed ? put8(b, c) : put16(b, c);
}

// XLUnicodeString (2-byte count) or ShortXLUnicodeString (1-byte count).
inline Bytes unicodeString(const std::string& utf8, bool shortCount = false)
{
    const std::u16string s = utf16(utf8);
    const bool c = compressible(s);
    Bytes b;
    // The count is in UTF-16 units, not bytes. With shortCount it has 8 bits, so the text may hold
    // 255 units at most. "見出し" gives count 3, flag 1 and six bytes of text.
    shortCount ? put8(b, unsigned(s.size())) : put16(b, unsigned(s.size()));
    put8(b, c ? 0 : 1);
    putChars(b, s, c);
    return b;
}

// One record; data longer than 8,224 bytes goes on in CONTINUE records.
inline void record(Bytes& out, unsigned id, const Bytes& data)
{
    constexpr std::size_t kMax = 8224;
    std::size_t at = 0;
    // The loop runs at least once, so empty data still yields a record of length 0. 10,000 bytes
    // become 8,224 under id and 1,776 under CONTINUE. The cut takes no account of what the bytes
    // mean, which is why sstRecords() makes its own cuts.
    do {
        const std::size_t n = std::min(kMax, data.size() - at);
        put16(out, at == 0 ? id : 0x003C);
        put16(out, unsigned(n));
        out.append(data, at, n);
        at += n;
    } while (at < data.size());
}

// ---- formula tokens -------------------------------------------------------------
// Small helpers for rgce bytes; relative flags as in the file (true = relative).
namespace ptg {
inline Bytes ref(unsigned row, unsigned col, bool relRow = false, bool relCol = false, unsigned cls = 0x24)
{
    Bytes b;
    put8(b, cls);
    put16(b, row);
    // The column takes 14 bits and the two top bits carry the relative flags: ref(4, 2, true,
    // true) ends in the bytes 02 C0. The default class 0x24 is a reference; 0x44 is the same token
    // as a value.
    put16(b, (col & 0x3FFF) | (relRow ? 0x8000 : 0) | (relCol ? 0x4000 : 0));
    return b;
}
inline Bytes area(unsigned r1, unsigned c1, unsigned r2, unsigned c2, unsigned cls = 0x25)
{
    Bytes b;
    put8(b, cls);
    // The file stores both rows before both columns, unlike the order of the parameters. Columns
    // are not masked here, so a caller may set the relative bits in c1 and c2.
    put16(b, r1);
    put16(b, r2);
    put16(b, c1);
    put16(b, c2);
    return b;
}
inline Bytes ref3d(unsigned ixti, unsigned row, unsigned col, unsigned cls = 0x3A)
{
    Bytes b;
    put8(b, cls);
    put16(b, ixti);
    put16(b, row);
    // The mask clears the relative bits, so this reference is absolute in both row and column.
    // ixti is what Book::selfIxti() or Book::externalIxti() returned.
    put16(b, col & 0x3FFF);
    return b;
}
inline Bytes area3d(unsigned ixti, unsigned r1, unsigned c1, unsigned r2, unsigned c2, unsigned cls = 0x3B)
{
    Bytes b;
    put8(b, cls);
    put16(b, ixti);
    put16(b, r1);
    put16(b, r2);
    put16(b, c1);
    put16(b, c2);
    return b;
}
// A defined name by its 1-based index in the NAME table.
inline Bytes name(unsigned index, unsigned cls = 0x23)
{
    Bytes b;
    put8(b, cls);
    put16(b, index);
    put16(b, 0);
    return b;
}
inline Bytes integer(unsigned v)
{
    Bytes b;
    put8(b, 0x1E);
    // The token holds an unsigned 16-bit value, so v must lie in 0 to 65,535; other values need
    // number().
    put16(b, v);
    return b;
}
inline Bytes number(double v)
{
    Bytes b;
    put8(b, 0x1F);
    putDouble(b, v);
    return b;
}
inline Bytes str(const std::string& utf8)
{
    Bytes b;
    put8(b, 0x17);
    return b + unicodeString(utf8, true);
}
inline Bytes boolean(bool v) { return Bytes{char(0x1D), char(v ? 1 : 0)}; }
// Tokens are in postfix order, operands before the operator: integer(1) + integer(2) + add() is
// the formula 1+2.
inline Bytes add() { return Bytes(1, char(0x03)); }
inline Bytes concat() { return Bytes(1, char(0x08)); }
inline Bytes div() { return Bytes(1, char(0x06)); }
// A function with a fixed argument count (iftab from the function table: SUM is 4 only as
// tFuncVar; ABS 24, NOW 74, PI 19).
inline Bytes func(unsigned iftab, unsigned cls = 0x41)
{
    Bytes b;
    put8(b, cls);
    put16(b, iftab);
    return b;
}
inline Bytes funcVar(unsigned iftab, unsigned argc, unsigned cls = 0x42)
{
    Bytes b;
    put8(b, cls);
    // argc is the number of operands already on the stack, which the function takes off; it must
    // match the tokens put before this one.
    put8(b, argc);
    put16(b, iftab);
    return b;
}
inline Bytes attrSum()
{
    Bytes b;
    put8(b, 0x19);
    // 0x10 marks the short form of SUM with a single argument, which stands after that argument in
    // place of a funcVar token.
    put8(b, 0x10);
    put16(b, 0);
    return b;
}
} // namespace ptg

// ---- the description --------------------------------------------------------------

struct Font {
    std::string name = "Arial";
    unsigned height = 200;      // twips: 200 = 10 pt
    bool bold = false;
    bool italic = false;
    unsigned colour = 0x7FFF;   // palette index; 0x7FFF automatic
    unsigned underline = 0;     // 1 single
    unsigned charset = 0;
};

struct Border {
    unsigned style = 0;         // 0 none, 1 thin, 2 medium, 5 thick, …
    unsigned colour = 64;       // palette index
};

// Every field is masked to its width in xfRecord(), so an oversized value is cut rather than
// spilling into its neighbour. The defaults describe an unformatted, locked cell aligned to the
// bottom.
struct Xf {
    unsigned font = 0;
    unsigned format = 0;        // number format id (built-in < 164 or a Book::addFormat id)
    bool style = false;         // a style XF (parent 0xFFF) rather than a cell XF
    unsigned parent = 0;        // the style XF of a cell XF
    unsigned hAlign = 0;        // 0 general, 1 left, 2 centre, 3 right
    unsigned vAlign = 2;        // 0 top, 1 centre, 2 bottom
    bool wrap = false;
    unsigned rotation = 0;
    unsigned indent = 0;
    bool locked = true;
    Border left, right, top, bottom;
    unsigned pattern = 0;       // 0 none, 1 solid
    unsigned fillColour = 64;   // pattern (foreground) colour
    unsigned backColour = 65;
};

struct Run {
    unsigned pos;               // first UTF-16 unit the font applies to
    unsigned font;
};

// kind decides which of the other fields is read: number for Number, text for String, code for
// Bool and Error.
struct FormulaResult {
    enum class Kind { Number, String, Bool, Error, Empty } kind = Kind::Number;
    double number = 0;
    std::string text;           // String: goes into a STRING record after FORMULA
    unsigned code = 0;          // Bool 0/1, Error 0x07 #DIV/0!, 0x2A #N/A, …
};

// One cell of any kind; build it with the static functions, which set the fields its kind needs.
// Rows and columns count from 0, and XF 15 is the default cell format made by Book::defaultXfs().
struct Cell {
    enum class Kind { Number, Rk, Label, Bool, Error, Formula, Blank, LabelRaw } kind = Kind::Blank;
    unsigned row = 0, col = 0;
    unsigned xf = 15;
    double value = 0;           // Number, Rk
    std::string text;
    std::vector<Run> runs;      // Label: rich-text runs in the SST
    unsigned code = 0;          // Bool 0/1, Error code
    Bytes tokens;               // Formula: rgce
    FormulaResult result;       // Formula: the cached result

    static Cell make(unsigned r, unsigned c, double v, unsigned xf, Kind k)
    {
        Cell cell;
        cell.kind = k;
        cell.row = r;
        cell.col = c;
        cell.value = v;
        cell.xf = xf;
        return cell;
    }
    static Cell number(unsigned r, unsigned c, double v, unsigned xf = 15) { return make(r, c, v, xf, Kind::Number); }
    // Written as RK (or MULRK when Sheet::packMul); v must be RK-encodable.
    static Cell rk(unsigned r, unsigned c, double v, unsigned xf = 15) { return make(r, c, v, xf, Kind::Rk); }
    static Cell label(unsigned r, unsigned c, const std::string& text, unsigned xf = 15, std::vector<Run> runs = {})
    {
        Cell cell = make(r, c, 0, xf, Kind::Label);
        cell.text = text;
        cell.runs = std::move(runs);
        return cell;
    }
    // An old-style LABEL record with its text in the cell (not in the SST).
    static Cell labelInCell(unsigned r, unsigned c, const std::string& text, unsigned xf = 15)
    {
        // Built as a label and then given another kind, so that biff8Stream() passes it over when
        // it collects shared strings.
        Cell cell = label(r, c, text, xf);
        cell.kind = Kind::LabelRaw;
        return cell;
    }
    static Cell boolean(unsigned r, unsigned c, bool v, unsigned xf = 15)
    {
        Cell cell = make(r, c, 0, xf, Kind::Bool);
        cell.code = v ? 1 : 0;
        return cell;
    }
    static Cell error(unsigned r, unsigned c, unsigned code, unsigned xf = 15)
    {
        Cell cell = make(r, c, 0, xf, Kind::Error);
        cell.code = code;
        return cell;
    }
    static Cell blank(unsigned r, unsigned c, unsigned xf = 15) { return make(r, c, 0, xf, Kind::Blank); }
    static Cell formula(unsigned r, unsigned c, const Bytes& tokens, FormulaResult result, unsigned xf = 15)
    {
        Cell cell = make(r, c, 0, xf, Kind::Formula);
        cell.tokens = tokens;
        cell.result = std::move(result);
        return cell;
    }
    static Cell formula(unsigned r, unsigned c, const Bytes& tokens, double cached, unsigned xf = 15)
    {
        // The result's kind is already Number by default, so setting the value is enough.
        FormulaResult res;
        res.number = cached;
        return formula(r, c, tokens, res, xf);
    }
    static Cell formulaText(unsigned r, unsigned c, const Bytes& tokens, const std::string& cached, unsigned xf = 15)
    {
        FormulaResult res;
        res.kind = FormulaResult::Kind::String;
        res.text = cached;
        return formula(r, c, tokens, res, xf);
    }
};

// first and last are both included. The width 2340 is about 9.14 digits, as 2340 / 256 shows.
struct ColInfo {
    unsigned first = 0, last = 0;
    unsigned width = 2340;      // 1/256 of a digit of font 0
    unsigned xf = 15;
    bool hidden = false;
};

struct RowInfo {
    unsigned row = 0;
    unsigned height = 255;      // twips
    std::optional<unsigned> xf{}; // a row format
    bool hidden = false;
    bool customHeight = true;
};

// Both corners belong to the range, and all four values count from 0.
struct Range {
    unsigned r1, c1, r2, c2;
};

struct Sheet {
    std::string name;
    unsigned state = 0;                 // 0 visible, 1 hidden, 2 very hidden
    enum class Kind { Worksheet, MacroSheet, DialogSheet } kind = Kind::Worksheet;   // BOUNDSHEET dt, BOF dt, WSBOOL fDialog
    std::vector<Cell> cells;
    std::vector<ColInfo> cols;
    std::optional<unsigned> defColWidth;   // characters; DEFCOLWIDTH is written always (8 when unset)
    std::vector<RowInfo> rows;
    std::vector<Range> merged;
    unsigned freezeRows = 0, freezeCols = 0;   // PANE with frozen panes when either is set
    std::string header, footer;                // HEADER/FOOTER, e.g. "&L左&C&P"
    std::optional<unsigned> window2Flags;      // exact grbit instead of the computed one
    bool packMul = false;               // runs of RK / blank cells in a row as MULRK / MULBLANK
    bool writeIndex = true;             // INDEX and DBCELL records
    // Must hold whole records, header included, as record() produces them; the bytes are appended
    // as they are.
    Bytes extraRecords;                 // raw records placed before WINDOW2
    Bytes tailRecords;                  // raw records placed after MERGEDCELLS, before EOF
};

struct Name {
    std::string name;                   // ignored when builtin is set
    unsigned builtin = 0;               // 0x06 Print_Area, 0x07 Print_Titles, 0x0D _FilterDatabase
    unsigned sheet = 0;                 // 0 global, else 1-based sheet index (itab)
    Bytes tokens;
    bool hidden = false;
    unsigned flags = 0;                 // more NAME flags: 0x02 fFunc, 0x04 fOB, 0x08 fProc
};

struct ExternalBook {
    std::string path;                   // as it is encoded in the file, e.g. "\x01" "other.xls"
    std::vector<std::string> sheets;
};

// A compound file of streams (and storages: "_VBA_PROJECT_CUR/VBA/dir" makes the
// storages on the way). Streams under 4,096 bytes go into the mini stream.
class CompoundFile {
public:
    // Data is copied here. If the same path is added twice, bytes() finds the node already there
    // and the later data replaces the earlier.
    void add(const std::string& path, const Bytes& data) { m_streams.emplace_back(path, data); }

    Bytes bytes() const
    {
        // Special sector numbers: the end of a chain, a free sector or absent link, a sector
        // holding the FAT itself, and one holding the DIFAT.
        constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSec = 0xFFFFFFFD, kDifSec = 0xFFFFFFFC;
        // Directory: root, then storages and streams in a tree.
        struct Node {
            std::u16string name;
            int type;                   // 1 storage, 2 stream, 5 root
            int parent;
            std::vector<int> children;
            const Bytes* data = nullptr;
            std::uint32_t start = kEnd;
            std::uint32_t left = kFree, right = kFree, child = kFree;
        };
        // Node 0 is the root. Nodes refer to each other by index because push_back may move them
        // in memory.
        std::vector<Node> nodes{{u"Root Entry", 5, -1, {}}};
        for (const auto& [path, data] : m_streams) {
            int at = 0;
            std::size_t from = 0;
            while (true) {
                const std::size_t slash = path.find('/', from);
                const std::u16string part = utf16(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
                const bool last = slash == std::string::npos;
                int found = -1;
                for (int c : nodes[at].children)
                    if (nodes[c].name == part) found = c;
                if (found < 0) {
                    // Missing parts are created on the way. For "_VBA_PROJECT_CUR/VBA/dir" the
                    // first two parts become storages and the last a stream; a second path under
                    // the same storage reuses its node.
                    nodes.push_back({part, last ? 2 : 1, at, {}});
                    found = int(nodes.size()) - 1;
                    nodes[at].children.push_back(found);
                }
                if (last) {
                    // Points into m_streams, which this const method leaves alone, so the pointer
                    // holds until the bytes are put together.
                    nodes[found].data = &data;
                    break;
                }
                at = found;
                from = slash + 1;
            }
        }
        // Siblings form a binary search tree ordered by length, then by upper-cased name.
        auto less = [&](int a, int b) {
            const std::u16string& x = nodes[a].name;
            const std::u16string& y = nodes[b].name;
            // Length decides before any letter does, so "Book" sorts before "Alphabet". Readers
            // search the tree by this rule and could miss an entry sorted plainly by name.
            if (x.size() != y.size()) return x.size() < y.size();
            for (std::size_t i = 0; i < x.size(); ++i) {
                auto up = [](char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; };
                if (up(x[i]) != up(y[i])) return up(x[i]) < up(y[i]);
            }
            return false;
        };
        struct Tree {
            static std::uint32_t build(std::vector<Node>& n, std::vector<int>& v, std::size_t lo, std::size_t hi)
            {
                if (lo >= hi) return 0xFFFFFFFF;
                // The middle of the sorted range becomes the subtree's top, which keeps the tree
                // balanced. Of three children the second is on top with the first to its left and
                // the third to its right; an empty half gives the free marker.
                const std::size_t mid = (lo + hi) / 2;
                n[v[mid]].left = build(n, v, lo, mid);
                n[v[mid]].right = build(n, v, mid + 1, hi);
                return std::uint32_t(v[mid]);
            }
        };
        for (Node& n : nodes) {
            // Sorts a copy. build() changes links inside nodes but not the vector's size, so the
            // reference n stays valid.
            std::vector<int> kids = n.children;
            std::sort(kids.begin(), kids.end(), less);
            n.child = Tree::build(nodes, kids, 0, kids.size());
        }
        // Mini stream of the small streams, 64-byte sectors.
        Bytes mini;
        std::vector<std::uint32_t> miniFat;
        std::vector<const Bytes*> big;
        std::vector<int> bigNodes;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            Node& n = nodes[i];
            if (n.type != 2) continue;
            // The limit has to equal the cutoff written at offset 56 of the header, since a reader
            // picks the FAT or the miniFAT by comparing the stream's size with it.
            if (n.data->size() >= 4096) {
                bigNodes.push_back(int(i));
                continue;
            }
            // An empty stream takes no sector and keeps kEnd as its start.
            if (n.data->empty()) continue;
            const std::uint32_t first = std::uint32_t(miniFat.size());
            const std::size_t count = (n.data->size() + 63) / 64;
            // Each entry names the next sector and the last one ends the chain. 100 bytes need two
            // 64-byte sectors: if first is 5, the entries are 6 and kEnd.
            for (std::size_t k = 0; k < count; ++k) miniFat.push_back(k + 1 < count ? first + std::uint32_t(k) + 1 : kEnd);
            n.start = first;
            mini += *n.data;
            // Padding to the full sector keeps sector k of the mini stream at byte 64 * k for the
            // next stream.
            mini.resize(miniFat.size() * 64, '\0');
        }
        // Regular sectors: big streams, the mini stream, the miniFAT, the directory.
        std::vector<Bytes> sectorsOf;      // contents to lay out, each padded to 512
        std::vector<std::uint32_t> fat;
        Bytes body;
        // Appends data as a chain of 512-byte sectors and returns the first one's number. Since
        // body is padded to fat.size() * 512, the index of a FAT entry is also its sector's place
        // in body. 1,300 bytes take three sectors.
        auto place = [&](const Bytes& data) -> std::uint32_t {
            if (data.empty()) return kEnd;
            const std::uint32_t first = std::uint32_t(fat.size());
            const std::size_t count = (data.size() + 511) / 512;
            for (std::size_t k = 0; k < count; ++k) fat.push_back(k + 1 < count ? first + std::uint32_t(k) + 1 : kEnd);
            body += data;
            body.resize(fat.size() * 512, '\0');
            return first;
        };
        // Contents are placed before the directory is built, because each entry records its
        // stream's first sector.
        for (int i : bigNodes) nodes[i].start = place(*nodes[i].data);
        // The root entry owns the mini stream: its start and size describe the container in which
        // all small streams lie.
        nodes[0].start = place(mini);
        Bytes miniFatBytes;
        for (std::uint32_t v : miniFat) put32(miniFatBytes, v);
        while (miniFatBytes.size() % 512) put32(miniFatBytes, kFree);
        const std::uint32_t miniFatStart = place(miniFatBytes);
        Bytes dir;
        for (const Node& n : nodes) {
            Bytes e(128, '\0');
            for (std::size_t k = 0; k < n.name.size() && k < 31; ++k) set16(e, 2 * k, n.name[k]);
            // The length is in bytes and counts the terminating zero: "Workbook" gives 18. Names
            // are cut to 31 units so that the terminator fits into the 64-byte field.
            set16(e, 64, unsigned(2 * (std::min<std::size_t>(n.name.size(), 31) + 1)));
            e[66] = char(n.type);
            e[67] = 1;   // black
            set32(e, 68, n.left);
            set32(e, 72, n.right);
            // A stream has no children. Storages and the root point to the top of their children's
            // tree, or to the free marker when they are empty.
            set32(e, 76, n.type == 2 ? kFree : n.child);
            set32(e, 116, n.type == 1 ? 0 : n.start);
            set32(e, 120, std::uint32_t(n.type == 5 ? mini.size() : n.type == 2 ? n.data->size() : 0));
            dir += e;
        }
        // An entry is 128 bytes, four to a sector. Unused ones keep type 0, and their three links
        // have to say free, since 0 would point at the root.
        while (dir.size() % 512) {
            Bytes e(128, '\0');
            set32(e, 68, kFree);
            set32(e, 72, kFree);
            set32(e, 76, kFree);
            dir += e;
        }
        const std::uint32_t dirStart = place(dir);
        // FAT and DIFAT sectors describe themselves too: grow until the counts settle.
        const std::size_t used = fat.size();
        // Each FAT sector describes 128 sectors, its own included. With 128 sectors in use, one
        // FAT sector makes 129, which needs two; the next round counts 130, still two, and the
        // loop ends.
        std::size_t nFat = 1, nDif = 0;
        while (true) {
            const std::size_t total = used + nFat + nDif;
            const std::size_t needFat = (total + 127) / 128;
            // The header has room for 109 FAT sector numbers. Beyond that each DIFAT sector holds
            // 127 more and a link to the next, so 110 FAT sectors need one.
            const std::size_t needDif = needFat > 109 ? (needFat - 109 + 126) / 127 : 0;
            if (needFat == nFat && needDif == nDif) break;
            nFat = needFat;
            nDif = needDif;
        }
        const std::uint32_t fatStart = std::uint32_t(used);
        // The numbers pushed here match the order in which the sectors are joined at the end:
        // body, then FAT, then DIFAT.
        for (std::size_t k = 0; k < nFat; ++k) fat.push_back(kFatSec);
        const std::uint32_t difStart = std::uint32_t(fat.size());
        for (std::size_t k = 0; k < nDif; ++k) fat.push_back(kDifSec);
        while (fat.size() % 128) fat.push_back(kFree);
        Bytes fatBytes;
        for (std::uint32_t v : fat) put32(fatBytes, v);
        Bytes difBytes;
        for (std::size_t k = 0; k < nDif; ++k) {
            for (std::size_t j = 0; j < 127; ++j) {
                // Numbering goes on where the header's 109 entries stop: the first DIFAT sector
                // covers FAT sectors 109 to 235. Unfilled places are marked free.
                const std::size_t idx = 109 + k * 127 + j;
                put32(difBytes, idx < nFat ? fatStart + std::uint32_t(idx) : kFree);
            }
            put32(difBytes, k + 1 < nDif ? difStart + std::uint32_t(k) + 1 : kEnd);
        }
        Bytes header(512, '\0');
        const unsigned char sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        for (int k = 0; k < 8; ++k) header[k] = char(sig[k]);
        set16(header, 24, 0x003E);
        set16(header, 26, 0x0003);
        set16(header, 28, 0xFFFE);
        // Sector sizes are stored as powers of two: 9 means 512 bytes, and the 6 below means 64
        // for the mini stream.
        set16(header, 30, 9);
        set16(header, 32, 6);
        set32(header, 44, std::uint32_t(nFat));
        set32(header, 48, dirStart);
        set32(header, 56, 4096);
        set32(header, 60, miniFat.empty() ? kEnd : miniFatStart);
        set32(header, 64, std::uint32_t(miniFatBytes.size() / 512));
        set32(header, 68, nDif ? difStart : kEnd);
        set32(header, 72, std::uint32_t(nDif));
        // 109 entries of four bytes starting at 76 fill the header exactly to byte 512.
        for (std::size_t k = 0; k < 109; ++k) set32(header, 76 + 4 * k, k < nFat ? fatStart + std::uint32_t(k) : kFree);
        // The header has no sector number, so sector n starts at byte (n + 1) * 512 of the file.
        return header + body + fatBytes + difBytes;
    }

    bool write(const std::string& path) const { return writeFile(path, bytes()); }

    static bool writeFile(const std::string& path, const Bytes& bytes)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f.write(bytes.data(), std::streamsize(bytes.size()));
        return bool(f);
    }

private:
    std::vector<std::pair<std::string, Bytes>> m_streams;
};

// One XFEXT property holding a FullColorExt: type (4 fill, 5 font, ...), kind (1
// palette, 2 RGB, 3 theme), the value and its tint, then the 8 reserved bytes.
inline Bytes colourProp(unsigned type, unsigned kind, std::uint32_t value, int tint = 0)
{
    Bytes b;
    put16(b, type);
    // The size counts the whole property: 4 bytes of type and size, 8 of kind, tint and value, and
    // 8 reserved. biff8Stream() steps from one property to the next by this field.
    put16(b, 20);
    put16(b, kind);
    // A negative tint is kept as a 16-bit two's complement value: -1 is written as FFFF.
    put16(b, unsigned(tint) & 0xFFFF);
    put32(b, value);
    return b + Bytes(8, '\0');
}

// Holds the description and writes it out. Indices returned by the add functions are positions in
// these vectors, with a gap for fonts, so entries should be appended and not inserted or reordered
// afterwards.
class Book {
public:
    std::vector<Font> fonts = {Font{}, Font{}, Font{}, Font{}};
    std::vector<std::pair<unsigned, std::string>> formats;   // id, format string
    std::vector<Xf> xfs = defaultXfs();
    std::optional<std::array<std::uint32_t, 56>> palette;    // 0xRRGGBB for indices 8..63
    std::vector<Sheet> sheets;
    std::vector<Name> names;
    std::vector<ExternalBook> externalBooks;                  // SUPBOOKs after the book's own
    bool date1904 = false;
    unsigned activeSheet = 0;                                 // WINDOW1 itabCur; that sheet is selected
    bool encrypted = false;                                   // FILEPASS right after BOF
    bool biff5 = false;                                       // a BIFF5 "Book" stream (few records)
    std::map<unsigned, Bytes> xfExts;                         // XFEXT properties (rgExt) by XF, with XFCRC
    Bytes theme;                                              // THEME data after its header (version, package)
    Bytes extraGlobals;                                       // raw records placed before BOUNDSHEET
    std::vector<std::pair<std::string, Bytes>> extraStreams;  // more streams of the compound file

    Sheet& addSheet(const std::string& name, unsigned state = 0)
    {
        // The returned reference points into the vector, and a later addSheet() may move the
        // sheets. Finish one sheet before adding the next, or reach it again through sheets.
        sheets.push_back(Sheet{});
        sheets.back().name = name;
        sheets.back().state = state;
        return sheets.back();
    }
    // Returns the index an XF uses for the new font.
    unsigned addFont(const Font& f)
    {
        fonts.push_back(f);
        const unsigned pos = unsigned(fonts.size()) - 1;
        // The vector starts with four fonts, so the first one added sits at position 4 and is
        // known to XFs as font 5.
        return pos >= 4 ? pos + 1 : pos;
    }
    unsigned addFormat(const std::string& code)
    {
        // Custom ids start at 164, above the built-in ones. If formats already holds id 170, the
        // next is 171. Equal codes are not merged.
        unsigned id = 164;
        for (const auto& f : formats) id = std::max(id, f.first + 1);
        formats.emplace_back(id, code);
        return id;
    }
    unsigned addXf(const Xf& xf)
    {
        xfs.push_back(xf);
        // Sixteen XFs exist from the start, so the first one added to an unchanged Book gets index
        // 16.
        return unsigned(xfs.size()) - 1;
    }
    // An EXTERNSHEET entry of this book's own sheets (0-based, inclusive); returns its ixti.
    unsigned selfIxti(unsigned first, unsigned last) { return ixti(0, first, last); }
    // An EXTERNSHEET entry of an external book (index into externalBooks); returns its ixti.
    unsigned externalIxti(unsigned book, unsigned first, unsigned last) { return ixti(book + 1, first, last); }

    static std::vector<Xf> defaultXfs()
    {
        std::vector<Xf> v;
        // Fifteen style XFs come first so that the default cell XF lands on index 15, the value
        // Cell and ColInfo use by default. Styles 1 and 2 take font 1, styles 3 and 4 font 2.
        for (int i = 0; i < 15; ++i) {
            Xf x;
            x.style = true;
            x.font = (i >= 1 && i <= 4) ? (i <= 2 ? 1 : 2) : 0;
            v.push_back(x);
        }
        v.push_back(Xf{});   // 15: the default cell XF
        return v;
    }

    // The Workbook (or, for biff5, Book) stream.
    Bytes workbookStream() const { return biff5 ? biff5Stream() : biff8Stream(); }

    CompoundFile compoundFile() const
    {
        CompoundFile cf;
        cf.add(biff5 ? "Book" : "Workbook", workbookStream());
        // Paths may contain slashes, in which case CompoundFile creates the storages on the way.
        for (const auto& [path, data] : extraStreams) cf.add(path, data);
        return cf;
    }
    bool write(const std::string& path) const { return compoundFile().write(path); }

    // RK encoding of v, if it has one.
    static std::optional<std::uint32_t> rkOf(double v)
    {
        // A 30-bit integer, or one hundredth of one.
        for (int times100 = 0; times100 < 2; ++times100) {
            // Rounding gives a candidate, and the comparison that follows accepts it only if it
            // gives back v exactly. 12.34 fails as an integer but passes as 1234 / 100.
            const double n = std::round(times100 ? v * 100 : v);
            if (n >= -536870912.0 && n < 536870912.0 && (times100 ? n / 100 : n) == v)
                return (std::uint32_t(std::int32_t(n)) << 2) | 2u | unsigned(times100);
        }
        // A double whose low 34 bits are zero, or one hundredth of one.
        for (int times100 = 0; times100 < 2; ++times100) {
            // Reached when no integer form fits. 2^30 lies outside the 30-bit range but has the
            // bits 41D00000 00000000, so its upper half alone is the answer. The two low bits of
            // that half are zero, which leaves them free for the flags.
            const double w = times100 ? v * 100 : v;
            std::uint64_t u;
            std::memcpy(&u, &w, 8);
            if ((u & 0x3FFFFFFFFull) != 0) continue;
            if (times100 && w / 100 != v) continue;
            return std::uint32_t(u >> 32) | unsigned(times100);
        }
        return std::nullopt;
    }

private:
    // Supbook, first and last sheet of each EXTERNSHEET entry; its position is the ixti that
    // formula tokens carry, so entries are only appended.
    std::vector<std::array<unsigned, 3>> m_xti;

    unsigned ixti(unsigned supbook, unsigned first, unsigned last)
    {
        // Asking again for the same sheets returns the existing entry. Supbook 0 is the workbook
        // itself, which is why external books are numbered from 1 and must be written after it.
        for (std::size_t i = 0; i < m_xti.size(); ++i)
            if (m_xti[i] == std::array<unsigned, 3>{supbook, first, last}) return unsigned(i);
        m_xti.push_back({supbook, first, last});
        return unsigned(m_xti.size()) - 1;
    }

    static Bytes bof(unsigned type, unsigned version = 0x0600)
    {
        Bytes b;
        put16(b, version);
        put16(b, type);
        put16(b, 0x0DBB);
        put16(b, 0x07CC);
        // The two last fields exist in BIFF8 only: its BOF data is 16 bytes long, that of BIFF5 8.
        if (version == 0x0600) {
            put32(b, 0x000080C9);
            put32(b, 0x00000206);
        }
        return b;
    }

    static Bytes fontRecord(const Font& f, bool short5)
    {
        Bytes b;
        put16(b, f.height);
        put16(b, (f.italic ? 0x02 : 0) | (f.bold ? 0x01 : 0));
        put16(b, f.colour);
        // Bold shows in two places, a flag bit above and the weight here, and both are set from
        // the same field so they agree.
        put16(b, f.bold ? 700 : 400);
        put16(b, 0);
        put8(b, f.underline);
        put8(b, 0);
        put8(b, f.charset);
        put8(b, 0);
        // BIFF5 has no flags byte before the characters: the name's bytes follow their count
        // directly.
        if (short5) {
            put8(b, unsigned(f.name.size()));
            b += f.name;
        } else {
            b += unicodeString(f.name, true);
        }
        return b;
    }

    static Bytes xfRecord(const Xf& x)
    {
        Bytes b;
        put16(b, x.font);
        put16(b, x.format);
        const unsigned parent = x.style ? 0xFFF : x.parent;
        // The parent index takes the upper 12 bits. A default cell XF gives 0x0001, a locked style
        // XF 0xFFF5.
        put16(b, (x.locked ? 1 : 0) | (x.style ? 4 : 0) | (parent << 4));
        put8(b, (x.hAlign & 7) | (x.wrap ? 8 : 0) | ((x.vAlign & 7) << 4));
        put8(b, x.rotation);
        put8(b, x.indent & 0xF);
        put8(b, x.style ? 0 : 0xFC);
        // Four line styles of 4 bits, then the left and right colours of 7 bits each. Top and
        // bottom colours go into the next field, together with the diagonal's colour and the fill
        // pattern.
        put32(b, (x.left.style & 0xF) | ((x.right.style & 0xF) << 4) | ((x.top.style & 0xF) << 8) | ((x.bottom.style & 0xF) << 12)
                     | ((x.left.colour & 0x7F) << 16) | ((x.right.colour & 0x7F) << 23));
        put32(b, (x.top.colour & 0x7F) | ((x.bottom.colour & 0x7F) << 7) | (64u << 14) | ((x.pattern & 0x3F) << 26));
        put16(b, (x.fillColour & 0x7F) | ((x.backColour & 0x7F) << 7));
        return b;
    }

    struct SstEntry {
        std::u16string text;
        std::vector<Run> runs;
    };

    // SST with CONTINUE records cut the way Excel cuts them: a string's header never
    // splits, its characters may (the next piece starts with its own flags byte), runs
    // split only between runs. Returns the stream offsets of each string for EXTSST.
    static void sstRecords(Bytes& out, const std::vector<SstEntry>& strings, unsigned total)
    {
        constexpr std::size_t kMax = 8224;
        // A string's place is noted twice because EXTSST wants both its position in the stream and
        // its offset within its own record.
        std::vector<std::pair<std::size_t, unsigned>> starts;   // absolute position, offset in its record
        Bytes rec;
        put32(rec, total);
        put32(rec, unsigned(strings.size()));
        std::size_t recStart = out.size();
        bool first = true;
        // Closes the current piece and starts an empty one. recStart moves to where the next
        // record's header will stand, which the positions noted later depend on.
        auto flush = [&] {
            put16(out, first ? 0x00FC : 0x003C);
            put16(out, unsigned(rec.size()));
            out += rec;
            rec.clear();
            first = false;
            recStart = out.size();
        };
        for (const SstEntry& s : strings) {
            const bool c = compressible(s.text);
            const std::size_t head = 3 + (s.runs.empty() ? 0 : 2);
            // The header is 3 bytes, or 5 with runs, and must share a record with at least the
            // first character. An empty string has none, so only its header has to fit.
            if (rec.size() + head + (s.text.empty() ? 0 : (c ? 1 : 2)) > kMax) flush();
            // Taken after the possible flush, so it points into the record the string really
            // starts in; the 4 skips the record header.
            starts.emplace_back(recStart + 4 + rec.size(), unsigned(4 + rec.size()));
            put16(rec, unsigned(s.text.size()));
            put8(rec, (c ? 0 : 1) | (s.runs.empty() ? 0 : 8));
            if (!s.runs.empty()) put16(rec, unsigned(s.runs.size()));
            std::size_t i = 0;
            while (i < s.text.size()) {
                // Counts whole characters: with one byte left, a UTF-16 string has room 0 and
                // moves on to the next record instead of splitting a unit.
                const std::size_t room = (kMax - rec.size()) / (c ? 1 : 2);
                if (room == 0) {
                    flush();
                    // A continued piece repeats the width flag. A lone 10,000-letter ASCII string
                    // puts 8,213 characters into the first record, after 11 bytes of headers, and
                    // 1,787 into the next after this byte.
                    put8(rec, c ? 0 : 1);
                    continue;
                }
                const std::size_t n = std::min(room, s.text.size() - i);
                putChars(rec, s.text.substr(i, n), c);
                i += n;
            }
            for (const Run& r : s.runs) {
                // Unlike characters, continued runs have no flags byte in front, so nothing is
                // added after the flush.
                if (rec.size() + 4 > kMax) flush();
                put16(rec, r.pos);
                put16(rec, r.font);
            }
        }
        flush();
        // EXTSST: every dsst-th string's position.
        const unsigned dsst = std::max(8u, unsigned(strings.size() / 128 + 1));
        Bytes ext;
        put16(ext, dsst);
        for (std::size_t k = 0; k < starts.size(); k += dsst) {
            put32(ext, std::uint32_t(starts[k].first));
            put16(ext, starts[k].second);
            put16(ext, 0);
        }
        record(out, 0x00FF, ext);
    }

    Bytes biff8Stream() const
    {
        // Shared strings in first-use order.
        std::vector<SstEntry> sst;
        // The key includes the runs, so the same text with different formatting becomes two shared
        // strings.
        std::map<std::pair<std::u16string, std::vector<std::pair<unsigned, unsigned>>>, unsigned> sstIndex;
        unsigned sstTotal = 0;
        // Runs parallel to each sheet's cells, one entry per cell. Other kinds get a 0 that is not
        // read, which keeps the positions aligned.
        std::vector<std::vector<unsigned>> cellSst(sheets.size());
        for (std::size_t si = 0; si < sheets.size(); ++si)
            for (const Cell& c : sheets[si].cells) {
                if (c.kind != Cell::Kind::Label) {
                    cellSst[si].push_back(0);
                    continue;
                }
                std::vector<std::pair<unsigned, unsigned>> key;
                for (const Run& r : c.runs) key.emplace_back(r.pos, r.font);
                auto k = std::make_pair(utf16(c.text), key);
                auto it = sstIndex.find(k);
                if (it == sstIndex.end()) {
                    it = sstIndex.emplace(k, unsigned(sst.size())).first;
                    sst.push_back({k.first, c.runs});
                }
                cellSst[si].push_back(it->second);
                // Counts uses, while sst.size() counts distinct strings; the SST header stores
                // both. Three cells with the same text add 3 here and one entry there.
                ++sstTotal;
            }

        Bytes g;
        record(g, 0x0809, bof(0x0005));
        if (encrypted) {
            Bytes fp;
            put16(fp, 1);        // RC4
            put16(fp, 1);
            put16(fp, 1);
            // Filler bytes: the records that follow are written in clear, so this marks a file as
            // encrypted without encrypting it.
            fp += Bytes(48, '\x5A');
            record(g, 0x002F, fp);
        }
        record(g, 0x00E1, Bytes{char(0xB0), char(0x04)});
        record(g, 0x00C1, Bytes(2, '\0'));
        record(g, 0x00E2, {});
        {
            Bytes wa = unicodeString("brinvale tests");
            wa.resize(112, ' ');
            record(g, 0x005C, wa);
        }
        record(g, 0x0042, Bytes{char(0xB0), char(0x04)});
        record(g, 0x0161, Bytes(2, '\0'));
        {
            Bytes tab;
            for (std::size_t i = 0; i < sheets.size(); ++i) put16(tab, unsigned(i + 1));
            record(g, 0x013D, tab);
        }
        record(g, 0x0019, Bytes(2, '\0'));
        record(g, 0x0012, Bytes(2, '\0'));
        record(g, 0x0013, Bytes(2, '\0'));
        {
            Bytes w1;
            put16(w1, 0x0168);
            put16(w1, 0x001E);
            put16(w1, 0x3A5C);
            put16(w1, 0x2328);
            put16(w1, 0x0038);
            // sheetStream() sets the selected flag on the sheet with this same index, so the
            // window and the sheets agree.
            put16(w1, activeSheet);
            put16(w1, 0);
            put16(w1, 1);
            put16(w1, 0x0258);
            record(g, 0x003D, w1);
        }
        record(g, 0x0040, Bytes(2, '\0'));
        record(g, 0x008D, Bytes(2, '\0'));
        record(g, 0x0022, Bytes{char(date1904 ? 1 : 0), 0});
        record(g, 0x000E, Bytes{1, 0});
        record(g, 0x00DA, Bytes(2, '\0'));
        for (const Font& f : fonts) record(g, 0x0031, fontRecord(f, false));
        for (const auto& [id, code] : formats) {
            Bytes fm;
            put16(fm, id);
            record(g, 0x041E, fm + unicodeString(code));
        }
        for (const Xf& x : xfs) record(g, 0x00E0, xfRecord(x));
        if (!xfExts.empty()) {
            // XFCRC: Excel's CRC (MSB first, polynomial 0xAF, from 0) over the XFs' data.
            std::uint32_t crc = 0;
            // Covers the same bytes, in the same order, as the XF records written above. A CRC
            // taken over anything else would not match them.
            for (const Xf& x : xfs)
                for (char c : xfRecord(x)) {
                    std::uint32_t v = ((crc >> 24) ^ std::uint8_t(c)) << 24;
                    for (int bit = 0; bit < 8; ++bit) v = (v & 0x80000000u) ? (v << 1) ^ 0xAFu : v << 1;
                    crc = (crc << 8) ^ v;
                }
            Bytes c;
            put16(c, 0x087C);
            c += Bytes(12, '\0');
            put16(c, unsigned(xfs.size()));
            put32(c, crc);
            record(g, 0x087C, c);
            for (const auto& [ixfe, props] : xfExts) {
                unsigned count = 0;
                // Steps by the size stored in bytes 2 and 3 of each property. That size includes
                // its own 4-byte header and must not be 0, or the loop would stay in place.
                for (std::size_t at = 0; at + 4 <= props.size(); at += std::uint8_t(props[at + 2]) | std::uint8_t(props[at + 3]) << 8) ++count;
                Bytes e;
                put16(e, 0x087D);
                e += Bytes(12, '\0');
                put16(e, ixfe);
                put16(e, 0);
                put16(e, count);
                record(g, 0x087D, e + props);
            }
        }
        {
            Bytes st;
            put16(st, 0x8000);
            put8(st, 0);
            put8(st, 0xFF);
            record(g, 0x0293, st);
        }
        if (palette) {
            Bytes p;
            put16(p, 56);
            for (std::uint32_t rgb : *palette) {
                put8(p, rgb >> 16);
                put8(p, rgb >> 8);
                put8(p, rgb);
                put8(p, 0);
            }
            record(g, 0x0092, p);
        }
        record(g, 0x0160, Bytes{1, 0});
        g += extraGlobals;
        std::vector<std::size_t> boundsheetAt;
        for (const Sheet& s : sheets) {
            // The first four bytes are the stream position of the sheet's BOF, unknown until the
            // globals are complete, so they stay zero for now.
            Bytes bs(4, '\0');
            put8(bs, s.state);
            put8(bs, s.kind == Sheet::Kind::MacroSheet ? 1 : 0);
            bs += unicodeString(s.name, true);
            // Noted before record() appends: the record starts at g.size(), and 4 more bytes skip
            // its header to reach the offset field.
            boundsheetAt.push_back(g.size() + 4);
            record(g, 0x0085, bs);
        }
        record(g, 0x008C, Bytes{1, 0, 81, 0});
        if (!m_xti.empty() || !externalBooks.empty()) {
            Bytes self;
            // The book's own SUPBOOK holds a sheet count and a marker in place of a path. It comes
            // first, so that supbook 0 in m_xti means this workbook.
            put16(self, unsigned(sheets.size()));
            put16(self, 0x0401);
            record(g, 0x01AE, self);
            for (const ExternalBook& e : externalBooks) {
                Bytes sb;
                put16(sb, unsigned(e.sheets.size()));
                sb += unicodeString(e.path);
                for (const std::string& n : e.sheets) sb += unicodeString(n);
                record(g, 0x01AE, sb);
            }
            Bytes xs;
            put16(xs, unsigned(m_xti.size()));
            for (const auto& t : m_xti) {
                put16(xs, t[0]);
                put16(xs, t[1]);
                put16(xs, t[2]);
            }
            record(g, 0x0017, xs);
        }
        for (const Name& n : names) {
            // A built-in name is stored as one character whose code is its id, with flag 0x20 set
            // below: Print_Area is the single character 6.
            const std::u16string text = n.builtin ? std::u16string(1, char16_t(n.builtin)) : utf16(n.name);
            const bool c = compressible(text);
            Bytes nm;
            put16(nm, (n.hidden ? 1 : 0) | (n.builtin ? 0x20 : 0) | n.flags);
            put8(nm, 0);
            // The character count stands here, well before the text, so unicodeString() cannot be
            // used. It is one byte, which limits names to 255 units.
            put8(nm, unsigned(text.size()));
            put16(nm, unsigned(n.tokens.size()));
            put16(nm, 0);
            put16(nm, n.sheet);
            put32(nm, 0);
            put8(nm, c ? 0 : 1);
            putChars(nm, text, c);
            nm += n.tokens;
            record(g, 0x0018, nm);
        }
        sstRecords(g, sst, sstTotal);
        if (!theme.empty()) {
            Bytes t;
            put16(t, 0x0896);
            t += Bytes(10, '\0');
            record(g, 0x0896, t + theme);
        }
        record(g, 0x000A, {});

        Bytes stream = g;
        for (std::size_t si = 0; si < sheets.size(); ++si) {
            // The sheet starts where the stream ends now, so its offset is set just before it is
            // appended. The same position goes to sheetStream() as the base for its own absolute
            // offsets.
            set32(stream, boundsheetAt[si], std::uint32_t(stream.size()));
            stream += sheetStream(sheets[si], si, cellSst[si], stream.size());
        }
        return stream;
    }

    static Bytes cellHead(unsigned row, unsigned col, unsigned xf)
    {
        Bytes b;
        put16(b, row);
        put16(b, col);
        put16(b, xf);
        return b;
    }

    // The records of one row's cells.
    static Bytes cellRecords(const Sheet& s, const std::vector<const Cell*>& cells, const std::vector<unsigned>& sstOf,
                             const std::map<const Cell*, std::size_t>& pos)
    {
        Bytes out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const Cell& c = *cells[i];
            // Gathers neighbours of one kind in consecutive columns. RK cells in columns 2, 3, 4
            // and 6 give a MULRK for 2 to 4 and an RK for 6.
            if (s.packMul && (c.kind == Cell::Kind::Rk || c.kind == Cell::Kind::Blank)) {
                std::size_t j = i + 1;
                while (j < cells.size() && cells[j]->kind == c.kind && cells[j]->col == cells[j - 1]->col + 1) ++j;
                // A single cell falls through to the ordinary record.
                if (j - i >= 2) {
                    Bytes m;
                    put16(m, c.row);
                    put16(m, c.col);
                    for (std::size_t k = i; k < j; ++k) {
                        put16(m, cells[k]->xf);
                        if (c.kind == Cell::Kind::Rk) put32(m, rkChecked(cells[k]->value));
                    }
                    // The last column ends the record, so a reader can work out the number of
                    // cells from it. Setting i to j - 1 then lets the loop's increment land on the
                    // first cell not packed.
                    put16(m, cells[j - 1]->col);
                    record(out, c.kind == Cell::Kind::Rk ? 0x00BD : 0x00BE, m);
                    i = j - 1;
                    continue;
                }
            }
            Bytes b = cellHead(c.row, c.col, c.xf);
            switch (c.kind) {
            case Cell::Kind::Number:
                putDouble(b, c.value);
                record(out, 0x0203, b);
                break;
            case Cell::Kind::Rk:
                put32(b, rkChecked(c.value));
                record(out, 0x027E, b);
                break;
            case Cell::Kind::Label:
                // Looks the cell up by address, because the cells arrive sorted by column while
                // sstOf follows the order of Sheet::cells. The pointers must therefore be into
                // that vector.
                put32(b, sstOf[pos.at(&c)]);
                record(out, 0x00FD, b);
                break;
            case Cell::Kind::LabelRaw:
                record(out, 0x0204, b + unicodeString(c.text));
                break;
            case Cell::Kind::Bool:
            case Cell::Kind::Error:
                put8(b, c.code);
                // Both kinds share one record; this byte tells error code 7 from a boolean.
                put8(b, c.kind == Cell::Kind::Error ? 1 : 0);
                record(out, 0x0205, b);
                break;
            case Cell::Kind::Blank:
                record(out, 0x0201, b);
                break;
            case Cell::Kind::Formula: {
                using K = FormulaResult::Kind;
                // A number fills all 8 bytes of the result as a double. Any other result keeps its
                // type in the first byte and its code in the third.
                if (c.result.kind == K::Number) {
                    putDouble(b, c.result.number);
                } else {
                    put8(b, c.result.kind == K::String ? 0 : c.result.kind == K::Bool ? 1 : c.result.kind == K::Error ? 2 : 3);
                    put8(b, 0);
                    put8(b, c.result.code);
                    put8(b, 0);
                    put16(b, 0);
                    // FFFF in the top bytes marks the result as no number: a finite double cannot
                    // end this way.
                    put16(b, 0xFFFF);
                }
                put16(b, 0);
                put32(b, 0);
                put16(b, unsigned(c.tokens.size()));
                b += c.tokens;
                record(out, 0x0006, b);
                // The text does not fit in FORMULA, so it follows at once in a STRING record,
                // which belongs to the formula just before it.
                if (c.result.kind == K::String) record(out, 0x0207, unicodeString(c.result.text));
                break;
            }
            }
        }
        return out;
    }

    static std::uint32_t rkChecked(double v)
    {
        const auto rk = rkOf(v);
        // Thrown for a value such as 1.0 / 3, so a fixture that asks for RK cannot quietly get
        // another value.
        if (!rk) throw std::invalid_argument("biffbuild: value has no RK form");
        return *rk;
    }

    Bytes sheetStream(const Sheet& s, std::size_t index, const std::vector<unsigned>& sstOf, std::size_t base) const
    {
        std::map<const Cell*, std::size_t> pos;
        for (std::size_t i = 0; i < s.cells.size(); ++i) pos[&s.cells[i]] = i;
        std::map<unsigned, std::vector<const Cell*>> byRow;
        for (const Cell& c : s.cells) byRow[c.row].push_back(&c);
        // The sort is stable, so two cells at the same place keep the order in which they were
        // added. The first and last columns of each row are later read from the ends of these
        // lists.
        for (auto& [r, v] : byRow) std::stable_sort(v.begin(), v.end(), [](const Cell* a, const Cell* b) { return a->col < b->col; });
        std::map<unsigned, const RowInfo*> rowInfo;
        // If a row is described twice, the later description counts.
        for (const RowInfo& r : s.rows) rowInfo[r.row] = &r;
        std::vector<unsigned> rowsUsed;
        for (const auto& [r, v] : byRow) rowsUsed.push_back(r);
        for (const auto& [r, info] : rowInfo)
            if (!byRow.count(r)) rowsUsed.push_back(r);
        std::sort(rowsUsed.begin(), rowsUsed.end());

        unsigned rMin = 0, rMax = 0, cMin = 0, cMax = 0;
        if (!s.cells.empty()) {
            // Minimums start at the largest value so that the first cell replaces them, and
            // maximums are one past the last cell. Cells at (2, 1) and (4, 3) give rows 2 to 5 and
            // columns 1 to 4; a sheet without cells stays at zero.
            rMin = cMin = 0xFFFFFFFF;
            for (const Cell& c : s.cells) {
                rMin = std::min(rMin, c.row);
                rMax = std::max(rMax, c.row + 1);
                cMin = std::min(cMin, c.col);
                cMax = std::max(cMax, c.col + 1);
            }
        }
        std::map<unsigned, std::vector<unsigned>> blocks;
        // Blocks are the fixed groups of 32 rows: rows 0 to 31 are block 0 and row 40 is in block
        // 1. Groups without a used row get no block.
        for (unsigned r : rowsUsed) blocks[r / 32].push_back(r);

        Bytes out;
        record(out, 0x0809, bof(s.kind == Sheet::Kind::MacroSheet ? 0x0040 : 0x0010));
        std::size_t indexAt = 0;
        if (s.writeIndex) {
            indexAt = out.size();
            // Written with its final size and zero content, then filled at the end. The 2,048
            // blocks of a 65,536-row sheet need 8,208 bytes, so it stays in one record and can be
            // patched at fixed offsets.
            Bytes ix(16 + 4 * blocks.size(), '\0');
            record(out, 0x020B, ix);
        }
        record(out, 0x000D, Bytes{1, 0});                 // CALCMODE automatic
        record(out, 0x000C, Bytes{100, 0});               // CALCCOUNT
        record(out, 0x000F, Bytes{1, 0});                 // REFMODE A1
        record(out, 0x0011, Bytes(2, '\0'));              // ITERATION
        {
            Bytes d;
            putDouble(d, 0.001);
            record(out, 0x0010, d);                       // DELTA
        }
        record(out, 0x005F, Bytes{1, 0});                 // SAVERECALC
        record(out, 0x002A, Bytes(2, '\0'));              // PRINTHEADERS
        record(out, 0x002B, Bytes(2, '\0'));              // PRINTGRIDLINES
        record(out, 0x0082, Bytes{1, 0});                 // GRIDSET
        record(out, 0x0080, Bytes(8, '\0'));              // GUTS
        record(out, 0x0225, Bytes{0, 0, char(0xFF), 0});  // DEFAULTROWHEIGHT 255
        record(out, 0x0081, Bytes{char(s.kind == Sheet::Kind::DialogSheet ? 0xD1 : 0xC1), 0x04});   // WSBOOL (0x10 fDialog)
        // Without a header the record is left empty, rather than holding a string of length 0.
        record(out, 0x0014, s.header.empty() ? Bytes{} : unicodeString(s.header));
        record(out, 0x0015, s.footer.empty() ? Bytes{} : unicodeString(s.footer));
        record(out, 0x0083, Bytes(2, '\0'));              // HCENTER
        record(out, 0x0084, Bytes(2, '\0'));              // VCENTER
        {
            Bytes setup;
            put16(setup, 9);       // A4
            put16(setup, 100);
            put16(setup, 1);
            put16(setup, 1);
            put16(setup, 1);
            put16(setup, 0x0002);  // portrait
            put16(setup, 600);
            put16(setup, 600);
            putDouble(setup, 0.5);
            putDouble(setup, 0.5);
            put16(setup, 1);
            record(out, 0x00A1, setup);
        }
        // Relative to this sheet; base is added when the position goes into INDEX.
        const std::size_t defColAt = out.size();
        record(out, 0x0055, Bytes{char(s.defColWidth.value_or(8)), 0});
        for (const ColInfo& ci : s.cols) {
            Bytes b;
            put16(b, ci.first);
            put16(b, ci.last);
            put16(b, ci.width);
            put16(b, ci.xf);
            put16(b, ci.hidden ? 1 : 0);
            put16(b, 0);
            record(out, 0x007D, b);
        }
        {
            Bytes d;
            put32(d, rMin);
            put32(d, rMax);
            put16(d, cMin);
            put16(d, cMax);
            put16(d, 0);
            record(out, 0x0200, d);
        }
        std::vector<std::uint32_t> dbcells;
        for (const auto& [blk, rows] : blocks) {
            const std::size_t firstRowAt = out.size();
            for (unsigned r : rows) {
                const RowInfo* info = rowInfo.count(r) ? rowInfo[r] : nullptr;
                unsigned c1 = 0, c2 = 0;
                if (byRow.count(r)) {
                    // Taken from the sorted list: the first used column and one past the last. A
                    // row with only a format keeps 0 and 0.
                    c1 = byRow[r].front()->col;
                    c2 = byRow[r].back()->col + 1;
                }
                Bytes b;
                put16(b, r);
                put16(b, c1);
                put16(b, c2);
                put16(b, info ? info->height : 255);
                put16(b, 0);
                put16(b, 0);
                std::uint32_t flags = 0x0100;
                if (info && info->customHeight) flags |= 0x40;
                if (info && info->hidden) flags |= 0x20;
                // The row's XF goes into the upper 16 bits, and 0x80 says that it applies.
                if (info && info->xf) flags |= 0x80 | (*info->xf << 16);
                put32(b, flags);
                record(out, 0x0208, b);
            }
            // rgdb[0] counts from the end of the first ROW, the others from the previous row's first cell.
            std::vector<unsigned> rgdb;
            // A ROW record is 20 bytes, 4 of header and 16 of data. With two rows, the first entry
            // is 20, the length of the second ROW; if the first row holds one NUMBER cell of 18
            // bytes, the second entry is 18.
            std::size_t ref = firstRowAt + 20;
            for (unsigned r : rows) {
                const std::size_t here = out.size();
                rgdb.push_back(unsigned(here - ref));
                ref = here;
                // A row without cells adds nothing, so the next row's entry is 0.
                if (byRow.count(r)) out += cellRecords(s, byRow[r], sstOf, pos);
            }
            Bytes db;
            put32(db, std::uint32_t(out.size() - firstRowAt));
            for (unsigned v : rgdb) put16(db, v);
            // Taken before DBCELL is appended, so that it is the position of the record's header.
            // INDEX needs it from the start of the stream, whereas the offset inside DBCELL counts
            // back to the first ROW.
            dbcells.push_back(std::uint32_t(base + out.size()));
            record(out, 0x00D7, db);
        }
        out += s.extraRecords;
        {
            const bool selected = index == activeSheet;
            // 0x0600 selects the active sheet and 0x0108 freezes the panes. A value in
            // window2Flags replaces the whole sum, these bits included.
            unsigned flags = s.window2Flags.value_or(0x00B6 | (selected ? 0x0600 : 0)
                                                     | ((s.freezeRows || s.freezeCols) ? 0x0108 : 0));
            Bytes w;
            put16(w, flags);
            put16(w, 0);
            put16(w, 0);
            put16(w, 64);
            put16(w, 0);
            put16(w, 0);
            put16(w, 0);
            put32(w, 0);
            record(out, 0x023E, w);
        }
        if (s.freezeRows || s.freezeCols) {
            Bytes p;
            put16(p, s.freezeCols);
            put16(p, s.freezeRows);
            put16(p, s.freezeRows);
            put16(p, s.freezeCols);
            // The active pane is the one that scrolls: 0 bottom right when both are frozen, 2
            // bottom left for rows only, 1 top right for columns only.
            put8(p, (s.freezeRows && s.freezeCols) ? 0 : s.freezeRows ? 2 : 1);
            put8(p, 0);
            record(out, 0x0041, p);
        }
        if (!s.merged.empty()) {
            // 1,026 ranges of 8 bytes and the count make 8,210 bytes, so each part fits one record
            // with a count of its own and needs no CONTINUE. 1,030 ranges give records of 1,026
            // and 4.
            for (std::size_t at = 0; at < s.merged.size(); at += 1026) {
                const std::size_t n = std::min<std::size_t>(1026, s.merged.size() - at);
                Bytes m;
                put16(m, unsigned(n));
                for (std::size_t k = at; k < at + n; ++k) {
                    put16(m, s.merged[k].r1);
                    put16(m, s.merged[k].r2);
                    put16(m, s.merged[k].c1);
                    put16(m, s.merged[k].c2);
                }
                record(out, 0x00E5, m);
            }
        }
        out += s.tailRecords;
        record(out, 0x000A, {});
        if (s.writeIndex) {
            Bytes& b = out;
            // The start of the INDEX data, past its 4-byte header. The first four bytes stay zero,
            // and the last row is stored as one past the end.
            const std::size_t d = indexAt + 4;
            set32(b, d + 4, rowsUsed.empty() ? 0 : rowsUsed.front());
            set32(b, d + 8, rowsUsed.empty() ? 0 : rowsUsed.back() + 1);
            set32(b, d + 12, std::uint32_t(base + defColAt));
            for (std::size_t k = 0; k < dbcells.size(); ++k) set32(b, d + 16 + 4 * k, dbcells[k]);
        }
        return out;
    }

    // BIFF5: enough for a reader to see sheets, numbers and in-cell labels (8-bit, code page 1252).
    Bytes biff5Stream() const
    {
        auto str8 = [](const std::string& s, bool shortCount) {
            Bytes b;
            shortCount ? put8(b, unsigned(s.size())) : put16(b, unsigned(s.size()));
            // Bytes are copied without conversion, so text outside ASCII has to be given in the
            // 8-bit code page already.
            return b + s;
        };
        Bytes g;
        record(g, 0x0809, bof(0x0005, 0x0500));
        record(g, 0x0042, Bytes{char(0xE4), 0x04});
        {
            Bytes w1;
            for (unsigned v : {0x0168u, 0x001Eu, 0x3A5Cu, 0x2328u, 0x0038u, activeSheet, 0u, 1u, 0x0258u}) put16(w1, v);
            record(g, 0x003D, w1);
        }
        record(g, 0x0022, Bytes{char(date1904 ? 1 : 0), 0});
        for (const Font& f : fonts) record(g, 0x0031, fontRecord(f, true));
        for (std::size_t i = 0; i < xfs.size(); ++i) {
            const Xf& x = xfs[i];
            Bytes b;
            put16(b, x.font);
            put16(b, x.format);
            put16(b, (x.locked ? 1 : 0) | (x.style ? 4 : 0) | ((x.style ? 0xFFF : x.parent) << 4));
            // Alignment and the used-attribute bits share one 16-bit field here, where xfRecord()
            // writes separate bytes; the whole record is 16 bytes instead of 20.
            put16(b, (x.hAlign & 7) | ((x.vAlign & 7) << 4) | (x.style ? 0 : 0xFC00));
            put32(b, 0x40 | (0x41 << 7));
            put32(b, 0);
            record(g, 0x00E0, b);
        }
        {
            Bytes st;
            put16(st, 0x8000);
            put8(st, 0);
            put8(st, 0xFF);
            record(g, 0x0293, st);
        }
        std::vector<std::size_t> at;
        for (const Sheet& s : sheets) {
            Bytes bs(4, '\0');
            put8(bs, s.state);
            put8(bs, 0);
            // As in the BIFF8 stream, the offset field's place is remembered and filled once the
            // sheet's position is known.
            at.push_back(g.size() + 4);
            record(g, 0x0085, bs + str8(s.name, true));
        }
        record(g, 0x000A, {});
        Bytes stream = g;
        for (std::size_t si = 0; si < sheets.size(); ++si) {
            set32(stream, at[si], std::uint32_t(stream.size()));
            const Sheet& s = sheets[si];
            Bytes out;
            record(out, 0x0809, bof(0x0010, 0x0500));
            unsigned rMax = 0, cMax = 0;
            for (const Cell& c : s.cells) {
                rMax = std::max(rMax, c.row + 1);
                cMax = std::max(cMax, c.col + 1);
            }
            Bytes d;
            // Rows are 16-bit values here, unlike the 32-bit ones of the BIFF8 record.
            for (unsigned v : {0u, rMax, 0u, cMax, 0u}) put16(d, v);
            record(out, 0x0200, d);
            for (const Cell& c : s.cells) {
                Bytes b = cellHead(c.row, c.col, c.xf);
                // Cells go out in the order they were added, without ROW or INDEX records. Kinds
                // other than labels and numbers write nothing, and an Rk value is stored as a
                // plain NUMBER, so it needs no RK form.
                if (c.kind == Cell::Kind::Label || c.kind == Cell::Kind::LabelRaw) {
                    record(out, 0x0204, b + str8(c.text, false));
                } else if (c.kind == Cell::Kind::Number || c.kind == Cell::Kind::Rk) {
                    putDouble(b, c.value);
                    record(out, 0x0203, b);
                }
            }
            Bytes w;
            for (unsigned v : {0x00B6u | (si == activeSheet ? 0x0600u : 0u), 0u, 0u, 0u, 0u}) put16(w, v);
            record(out, 0x023E, w);
            record(out, 0x000A, {});
            stream += out;
        }
        return stream;
    }
};

} // namespace biffbuild
