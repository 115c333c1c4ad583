#include "book_writer.h"

#include "../cfb/compound_file.h"
#include "../error.h"
#include "../write_errors.h"
#include "biff_strings.h"
#include "utf16_text.h"
#include "column_widths.h"
#include "embedded_objects.h"
#include "globals_writer.h"
#include "pivot_caches.h"
#include "records.h"
#include "sheet_copy.h"
#include "sheet_spool.h"
#include "string_table.h"
#include "style_remap.h"
#include "summary_streams.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace workbook::biff {

namespace {

constexpr double kDate1904Offset = 1462;

// Arial 10, the Normal font of a new book without sources.
std::string defaultFont()
{
    std::string f;
    appendU16(f, 200);     // height in twips
    appendU16(f, 0);       // flags
    appendU16(f, 0x7FFF);  // automatic colour
    appendU16(f, 400);     // weight
    appendU16(f, 0);       // super/subscript
    f.push_back(0);        // underline
    f.push_back(0);        // family
    f.push_back(0);        // charset
    f.push_back(0);
    appendShortUnicodeString(f, u"Arial");
    return f;
}

struct BookState {
    StyleMap styles;
    double dateShift = 0;
    double widthScale = 1;
    SourceDrawingGroup drawings;
    std::vector<std::uint32_t> sstIndices;   // the book's SST index -> the result's
};

class BookWriter {
public:
    BookWriter(const std::vector<ResultSheet>& sheets, const std::filesystem::path& path) : m_sheets(sheets), m_path(path) {}
    Notices run();

private:
    void notice(const Notice& text)
    {
        if (std::find(m_notices.begin(), m_notices.end(), text) == m_notices.end()) m_notices.push_back(text);
    }

    // A result of several books holds the stream of one at a time, the one it works
    // on; the others read theirs again when it comes back to them. A result of one
    // book never lets go of it: a split saves several of those side by side.
    void hold(const SourceBook* book)
    {
        if (m_held && m_held != book && m_books.size() > 1) m_held->letGoOfStream();
        m_held = book;
    }

    const std::vector<ResultSheet>& m_sheets;
    std::filesystem::path m_path;
    const SourceBook* m_held = nullptr;
    Notices m_notices;
    std::vector<const SourceBook*> m_books;
    std::map<const SourceBook*, BookState> m_state;
};

Notices BookWriter::run()
{
    for (const ResultSheet& s : m_sheets)
        if (s.book && std::find(m_books.begin(), m_books.end(), s.book) == m_books.end()) m_books.push_back(s.book);
    const SourceBook* base = m_books.empty() ? nullptr : m_books.front();
    const std::string normalFont = base && !base->fonts.empty() ? base->fonts.front() : defaultFont();

    // What each sheet uses is read first, last book first, so that each book's stream
    // is read once here and the first book's is still at hand when the copies begin.
    // A broken sheet is reported where it always was: its colours with its book's
    // formatting, its names in the order of the sheets.
    struct SheetUses {
        std::set<std::uint16_t> colours, names;
        std::optional<std::string> coloursBroken, namesBroken;
    };
    std::vector<SheetUses> uses(m_sheets.size());
    for (auto book = m_books.rbegin(); book != m_books.rend(); ++book) {
        hold(*book);
        for (std::size_t i = 0; i < m_sheets.size(); ++i) {
            const ResultSheet& s = m_sheets[i];
            if (s.book != *book) continue;
            try {
                uses[i].colours = coloursUsedBy(*s.book, s.sourceIndex);
            } catch (const BiffError& e) {
                uses[i].coloursBroken = e.what();
            }
            try {
                uses[i].names = namesUsedBy(*s.book, s.sourceIndex);
            } catch (const BiffError& e) {
                uses[i].namesBroken = e.what();
            }
        }
    }

    // Formatting of every book, in the order the books come.
    StyleTables styles(normalFont);
    for (const SourceBook* book : m_books) {
        BookState& st = m_state[book];
        try {
            std::set<std::uint16_t> sheetColours;
            for (std::size_t i = 0; i < m_sheets.size(); ++i)
                if (m_sheets[i].book == book) {
                    if (uses[i].coloursBroken) throw BiffError(*uses[i].coloursBroken);
                    sheetColours.insert(uses[i].colours.begin(), uses[i].colours.end());
                }
            st.styles = styles.merge(*book, sheetColours, m_notices);
        } catch (const BiffError& e) {
            throw Error(ErrorCode::Corrupt, book->file(), {}, e.what());
        }
        if (book->date1904 != base->date1904) {
            // Day serials of a 1904 book are 1,462 lower than a 1900 book's for the same date.
            st.dateShift = book->date1904 ? kDate1904Offset : -kDate1904Offset;
            notice(losslessNotice(book->fileName() + " は日付の基準 (" + (book->date1904 ? "1904" : "1900")
                                  + " 年) が異なるため、日付のセルは結果のブックの基準に合わせました（日付を計算する数式はそのままです）"));
        }
        if (!book->fonts.empty()) {
            bool known = true;
            st.widthScale = widthScale(book->fonts.front(), normalFont, known);
            const std::string differs = book->fileName() + " は標準フォント (" + fontLabel(book->fonts.front()) + ") が結果のブック ("
                                        + fontLabel(normalFont) + ") と異なります";
            if (!known)
                notice(differs + "。文字幅が分からないため列の幅はそのままにしました。列の幅が少しずれて見えることがあります");
            else if (st.widthScale != 1)
                notice(losslessNotice(differs));
        }
        try {
            st.drawings = parseDrawingGroup(book->drawingGroup);
        } catch (const BiffError& e) {
            throw Error(ErrorCode::Corrupt, book->file(), {}, e.what());
        }
    }

    std::map<const SourceBook*, std::set<std::uint16_t>> nameUses;
    for (std::size_t i = 0; i < m_sheets.size(); ++i) {
        const ResultSheet& s = m_sheets[i];
        if (!s.book) continue;
        if (uses[i].namesBroken) throw Error(ErrorCode::Corrupt, s.book->file(), toUtf8(s.name), *uses[i].namesBroken);
        nameUses[s.book].insert(uses[i].names.begin(), uses[i].names.end());
    }
    uses.clear();
    ReferenceTables references(m_sheets, nameUses, m_notices);

    // One visible sheet is active and selected: the first.
    int active = 0;
    for (int i = 0; i < int(m_sheets.size()); ++i)
        if (m_sheets[std::size_t(i)].state == 0) {
            active = i;
            break;
        }

    const PivotCaches pivots(m_sheets, m_notices);

    StringTable strings;
    DrawingGroup drawings;
    EmbeddedObjects embedded;
    SheetSpool copies(m_path.parent_path());
    for (int i = 0; i < int(m_sheets.size()); ++i) {
        const ResultSheet& s = m_sheets[std::size_t(i)];
        if (!s.book) {
            copies.add(blankSheet(i == active));
            continue;
        }
        hold(s.book);
        BookState& st = m_state[s.book];
        SheetCopyInput in;
        in.book = s.book;
        in.sourceIndex = s.sourceIndex;
        in.position = i;
        in.active = i == active;
        in.styles = &st.styles;
        in.dateShift = st.dateShift;
        in.widthScale = st.widthScale;
        in.sourceDrawings = &st.drawings;
        in.drawings = &drawings;
        in.embedded = &embedded;
        in.pivotCaches = pivots.mapFor(*s.book);
        in.sstIndices = &st.sstIndices;
        try {
            copies.add(copySheet(in, strings, references, m_notices));
        } catch (const BiffError& e) {
            throw Error(ErrorCode::Corrupt, s.book->file(), toUtf8(s.book->sheets[std::size_t(s.sourceIndex)].name), e.what());
        }
    }

    std::vector<ResultSheet> written = m_sheets;
    if (m_sheets[std::size_t(active)].state != 0) written[std::size_t(active)].state = 0;
    GlobalsInput globals;
    globals.styles = &styles;
    globals.strings = &strings;
    globals.references = &references;
    globals.sheets = &written;
    globals.date1904 = base && base->date1904;
    globals.hideObjects = base ? base->hideObjects : 0;
    globals.activeSheet = active;
    if (!drawings.empty()) globals.drawingGroup = drawings.container();
    globals.pivotCaches = pivots.definitions();
    std::string head;
    const std::vector<std::size_t> boundSheets = writeGlobals(head, globals);
    for (std::size_t i = 0; i < copies.count(); ++i) {
        const std::uint64_t at = head.size() + copies.offsetOf(i);
        for (int b = 0; b < 4; ++b) head[boundSheets[i] + std::size_t(b)] = static_cast<char>(at >> (8 * b) & 0xFF);
    }

    // The Workbook stream goes from the globals and the spooled sheets straight into
    // the file, never whole in memory.
    std::vector<cfb::StreamToWrite> streams(1);
    streams[0].name = u"Workbook";
    streams[0].size = head.size() + copies.bytes();
    streams[0].produce = [&](const cfb::ByteSink& sink) {
        sink(head);
        copies.writeTo(head.size(), sink);
    };
    streams.push_back({u"\x05SummaryInformation", summaryInformation()});
    streams.push_back({u"\x05" u"DocumentSummaryInformation", documentSummaryInformation()});
    for (cfb::StreamToWrite& s : embedded.takeStreams()) streams.push_back(std::move(s));
    for (cfb::StreamToWrite& s : pivots.streams()) streams.push_back(std::move(s));
    cfb::writeCompoundFile(streams, embedded.storages(), m_path);
    return m_notices;
}

} // namespace

Notices writeBook(const std::vector<ResultSheet>& sheets, const std::filesystem::path& path)
{
    BookWriter writer(sheets, path);
    return writeNaming(path, [&] { return writer.run(); });
}

} // namespace workbook::biff
