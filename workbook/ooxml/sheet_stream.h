#pragma once
// A pass over a worksheet part that never builds a tree of its cells: the part is
// read as XML tokens, in chunks; the text before and after sheetData is kept for
// the caller, and inside sheetData only style indexes (c@s, row@s), shared-string
// indexes (<v> of t="s" cells), dates and formula text (<f>) are rewritten, every
// other byte copied as it is.

#include "xml_scanner.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace workbook::ooxml {

struct CellRewrite {
    const std::vector<int>* xf = nullptr;    // null: keep style indexes
    const std::vector<int>* sst = nullptr;   // null: keep string indexes
    // Unescaped formula text -> replacement, or nullopt to keep it.
    std::function<std::optional<std::string>(std::string_view)> formula;
    bool dropCellMetadata = false;           // remove c@cm and c@vm (their metadata part is not carried)
    // Numeric cells whose (source) style is a date get dateShift days added: the
    // books count days from different epochs (1900 / 1904).
    const std::vector<bool>* dateXf = nullptr;
    double dateShift = 0;
    bool changed = false;                    // set when anything was rewritten
};

// Each cell of a sheetData: reference, t attribute, the <v> text (or the inline
// string's text), unescaped.
using CellVisitor = std::function<void(std::string_view ref, std::string_view type, const std::string& value)>;

// Thrown by SheetStream when the part is not well-formed XML; what() says why
// and where.
struct XmlSyntaxError : std::runtime_error {
    XmlSyntaxError(const std::string& why, bool documentType = false) : std::runtime_error(why), documentType(documentType) {}
    bool documentType = false;   // the fault is a document type declaration
};

class SheetStream {
public:
    // out: where the rewritten sheetData goes (null: only learn what would
    // change); visit: told of every cell. beforeSheetData is called with the
    // head once sheetData starts, before anything is written to out.
    SheetStream(CellRewrite* rewrite, std::string* out, const CellVisitor* visit = nullptr);

    std::function<void(const std::string& head)> beforeSheetData;
    // Told of every cell formula's text, unescaped, as the rewrite sees it (empty
    // ones are not formulas to it).
    std::function<void(std::string_view formula)> formulaSeen;

    // Throws XmlSyntaxError.
    void feed(std::string_view bytes);
    void finish();

    bool foundSheetData() const { return m_phase != Phase::Head; }
    // The bytes before <sheetData…> (all of them when there is none), and after
    // </sheetData>.
    const std::string& head() const { return m_head; }
    const std::string& tail() const { return m_tail; }
    const std::string& rootTag() const { return m_rootTag; }   // the root's start tag as written
    // Where the sheetData element begins and ends (past its end tag) in the bytes
    // fed, once foundSheetData() and the stream is finished.
    std::uint64_t sheetDataBegin() const { return m_dataBegin; }
    std::uint64_t sheetDataEnd() const { return m_dataEnd; }
    const std::string& rootName() const { return m_rootName; }
    // The shared-string indexes the t="s" cells use, and how many such cells.
    const std::vector<bool>& stringsUsed() const { return m_used; }
    std::uint64_t stringCells() const { return m_stringCells; }

private:
    enum class Phase { Head, Data, Tail };
    void run(bool final);
    void token(const XmlToken& t);
    void cellToken(const XmlToken& t);
    void startCell(const XmlToken& t);
    // raw: the whole element as written.
    void endValue(std::string_view raw);
    void endEmptyValue();
    void writeValue(std::string_view text);
    void endFormula(std::string_view raw);
    // name is the SpreadsheetML element local, under the part's prefix if any.
    bool is(std::string_view name, std::string_view local) const { return sameName(localName(name), local); }
    // name without the part's prefix; empty when it is not under it.
    std::string_view localName(std::string_view name) const
    {
        if (m_prefix.empty()) return name;
        if (name.size() > m_prefix.size() && sameName(name.substr(0, m_prefix.size()), m_prefix)) return name.substr(m_prefix.size());
        return {};
    }
    void put(std::string_view s);
    void flush();
    std::string& flushed();

    CellRewrite* m_rw;
    CellRewrite m_none;
    std::string* m_out;
    const char* m_pending = nullptr;   // raw bytes in m_buffer not yet appended to m_out
    std::size_t m_pendingSize = 0;
    const CellVisitor* m_visit;
    XmlScanner m_scanner;
    std::string m_buffer;
    std::size_t m_pos = 0;
    std::uint64_t m_erased = 0;        // bytes fed and dropped from the front of m_buffer
    std::uint64_t m_dataBegin = 0, m_dataEnd = 0;
    Phase m_phase = Phase::Head;
    std::string m_head, m_tail, m_rootTag, m_rootName;
    std::string m_prefix;              // "x:" when the root binds SpreadsheetML to x
    // The cell being read.
    bool m_inCell = false, m_stringCell = false, m_dateCell = false;
    bool m_inRow = false, m_inRun = false;
    std::string m_ref, m_type, m_value;
    bool m_haveValue = false;
    std::size_t m_inlineDepth = 0;     // depth of <is>, 0 outside
    std::size_t m_runDepth = 0;        // depth of a <t> of an inline string
    std::size_t m_readingDepth = 0;    // depth of an <rPh>
    // A <v> or <f> element read whole before it is rewritten.
    enum class Collect { None, Value, Formula } m_collect = Collect::None;
    std::size_t m_collectDepth = 0;
    // Where it starts in m_buffer, and how long its start tag is. It is copied
    // to m_collectRaw (spilled) only when a chunk ends inside it.
    std::size_t m_collectFrom = 0, m_collectStartSize = 0;
    bool m_collectSpilled = false;
    bool m_readText = false;           // its text is needed, not only its bytes
    std::string m_collectRaw, m_collectText;
    std::vector<bool> m_used;
    std::uint64_t m_stringCells = 0;
public:
    struct Edit {
        std::size_t begin, end;
        std::string text;
    };

private:
    std::vector<Edit> m_edits;
    std::string m_scratch;
};

// Runs a whole part through a SheetStream.
void forEachCell(std::string_view sheetXml, const CellVisitor& visit);

// "B12" -> {12, 2}; {0, 0} when not a cell reference.
std::pair<long, int> parseCellRef(std::string_view ref);

} // namespace workbook::ooxml
