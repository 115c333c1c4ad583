#pragma once
// A BIFF8 source book as the engine needs it: its globals parsed into tables (fonts,
// formats, XFs, styles, palette, shared strings, sheets, references, names) and the
// positions of its sheet substreams, which are copied from the stream record by record.
// The stream is the bulk of a book: a job merging several large books lets go of each
// one's while it works on another (letGoOfStream) and reads it again from the file
// when it comes back to it.

#include "file_identity.h"
#include "records.h"
#include "sst.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace workbook::biff {

struct SourceSheet {
    std::u16string name;
    std::uint8_t state = 0;    // 0 visible, 1 hidden, 2 very hidden
    std::uint8_t type = 0;     // BOUNDSHEET dt: 0 worksheet, 1 macro sheet, 2 chart, 6 VBA module
    std::size_t bof = 0;       // stream offset of its BOF
    bool startsWithBof = false; // a worksheet-kind BIFF8 BOF is there
};

struct SourceStyle {
    std::uint16_t xf = 0;
    bool builtIn = false;
    std::uint8_t id = 0;       // built-in style id
    std::uint8_t level = 0;    // RowLevel_n / ColLevel_n
    std::u16string name;       // user styles
    std::string ext{};         // the STYLEEXT that follows the STYLE record, as stored
};

struct SourceSupBook {
    enum class Kind { Self, AddIn, External, Other } kind = Kind::Other;
    Record record;
    std::vector<Record> externNames;   // EXTERNNAME records that follow it
    std::vector<Record> caches;        // XCT and CRN records that follow it
};

struct Xti {
    std::uint16_t supBook = 0;
    std::int16_t first = 0;    // sheet index in that book; -1 / -2 for none, as stored
    std::int16_t last = 0;
};

struct SourceName {
    std::uint16_t flags = 0;
    std::uint8_t key = 0;          // keyboard shortcut
    bool builtIn = false;
    std::u16string name;           // for built-in names: the one character
    std::uint16_t itab = 0;        // 0 global, else 1-based sheet index
    std::string rgce;
    std::string rgcb;
    std::string tailCounts;        // the four lengths of those texts, as stored
    std::string tail;              // menu, description, help and status texts, as stored
};

class SourceBook {
public:
    // Reads the Workbook stream of file and its globals. Throws workbook::Error naming
    // the file: Corrupt when the container or a record is broken, Encrypted for FILEPASS,
    // Unsupported for a stream that is not BIFF8.
    explicit SourceBook(const std::filesystem::path& file);

    const std::filesystem::path& file() const { return m_file; }
    std::string fileName() const { return m_file.filename().string(); }
    // The Workbook stream, read again from the file when it was let go. The reference
    // holds until the next letGoOfStream. Throws workbook::Error{Corrupt} naming the
    // file when the file is no longer the one first read (or cannot be read again).
    // Safe to call from several threads at once.
    const std::string& stream() const;
    // Frees the stream's bytes while no reader of them is alive; kept when the file
    // could not be identified when it was read, since it could not be checked again.
    void letGoOfStream() const;
    // The bytes the stream holds in memory now (0 once let go).
    std::size_t residentBytes() const;

    std::vector<std::string> fonts;                  // FONT data by position (index 4 skipped)
    std::map<std::uint16_t, std::u16string> formats; // FORMAT strings by id
    std::vector<std::string> xfs;                    // XF data (20 bytes each)
    std::vector<SourceStyle> styles;
    std::array<std::uint32_t, 56> palette{};         // 0x00BBGGRR for indices 8..63
    bool customPalette = false;
    SharedStrings sst;
    bool date1904 = false;
    std::uint8_t hideObjects = 0;                    // HIDEOBJ: 0 shown, 1 as placeholders, 2 hidden
    bool hasVba = false;
    std::map<std::uint16_t, std::string> xfExts;     // XFEXT data by the XF index it extends
    std::string theme;                               // THEME data after its header; empty without
    bool customTableStyles = false;                  // TABLESTYLE records (their DXFs are not carried)
    std::vector<SourceSheet> sheets;
    std::vector<SourceSupBook> supBooks;
    std::vector<Xti> xtis;
    std::vector<SourceName> names;
    std::string drawingGroup;                        // data of every MSODRAWINGGROUP, in order
    bool definesPivotCaches = false;                 // an SXSTREAMID among the globals

    // Font data for a FONT index as the records use it (4 does not exist); nullptr when
    // out of range.
    const std::string* font(std::uint16_t index) const;
    // The palette colour of an index 8..63 (the book's own or the default palette).
    std::uint32_t colour(std::uint16_t icv) const { return palette[std::size_t(icv - 8)]; }

private:
    void readGlobals();
    std::filesystem::path m_file;
    bool m_identified = false;
    FileIdentity m_identity;
    std::size_t m_streamSize = 0;
    mutable std::mutex m_streamLock;
    mutable std::string m_stream;
    mutable bool m_resident = true;
};

// The default colours of palette indices 8..63, 0x00BBGGRR.
const std::array<std::uint32_t, 56>& defaultPalette();

// The stream of file named Workbook; throws workbook::Error as SourceBook does.
std::string readWorkbookStream(const std::filesystem::path& file);

} // namespace workbook::biff
