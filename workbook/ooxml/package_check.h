#pragma once
// The one check every OOXML source passes before either engine reads it, so that
// a file is accepted or refused alike whichever generation the user chose: the zip
// read to its end with good checksums, within one table of bounds (ZipLimits:
// sizes, compression ratio, entry count), safe and unique part names, every XML
// part well-formed and free of document type declarations, and every sheet the
// workbook lists present. The office would read a broken package without a word
// ("repairing" a cut or missing sheet into a shorter one) and expand what a
// document type declaration defines.

#include "formula_refs.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace workbook::ooxml {

// A sheet whose own part is not well-formed XML: that sheet cannot be copied, but
// the book's other sheets can, so it is left out alone (by either engine) rather
// than the whole book refused.
struct BrokenSheet {
    std::string name;   // as the workbook lists it
    std::string part;   // "xl/worksheets/sheet2.xml"
    std::string why;    // the check's Japanese reason, naming the part
};

struct PackageFindings {
    std::vector<BrokenSheet> brokenSheets;
};

// Throws Error naming file: Corrupt for a broken zip, a bad checksum, an unsafe
// or repeated part name, a part other than a sheet that is not well-formed, any part
// that declares a document type (the reason names the part), or a missing sheet
// part; TooLarge beyond the bounds; Encrypted for encrypted entries; NotAWorkbook
// and the like for what is no zip (ZipPackage's own refusals). A sheet part that is
// not well-formed (and declares no document type) is returned, not thrown.
// A large package's parts are checked on several threads; what is thrown and
// returned is what checking them in turn, in the archive's order, gives: the
// first failing part's Error, the broken sheets in that order.
PackageFindings checkPackage(const std::filesystem::path& file);

class SheetStream;

// What a reading of a sheet part found: the shared strings its cells use and how
// many cells use one; and, when small, the part around its cells, so that a copy
// whose cells the plan alone proves unchanged is not read again to learn what
// its shell holds.
struct SheetScan {
    std::vector<bool> stringsUsed;
    std::uint64_t stringCells = 0;
    struct Outline {
        std::uint64_t dataBegin = 0, dataEnd = 0;   // the sheetData element, tags included
        std::string rootTag, rootName;              // the root's start tag as written, its name
        std::string head, tail;                     // the bytes before and after sheetData
        // The sheet prefixes the cells' formulas hold (Sheet1!, 'a b'!, [1]Sheet1!…),
        // each once.
        std::vector<SheetPrefix> prefixes;
    };
    // None when the part has no sheetData, or its head or tail is larger than
    // kOutlineUpTo, or its formulas name more than kOutlinePrefixes prefixes.
    std::optional<Outline> outline;
    static constexpr std::size_t kOutlineUpTo = 256u << 10;
    static constexpr std::size_t kOutlinePrefixes = 64;
};

// What a SheetStream (rewriting nothing) learns for a SheetScan: watch() before
// it is fed, scanOf() once when it is finished (it hands over what was gathered).
// The check and SourcePackage::scanSheet scan alike through it.
class SheetScanner {
public:
    void watch(SheetStream& stream);
    SheetScan scanOf(const SheetStream& finished);

private:
    std::vector<SheetPrefix> m_prefixes;
    bool m_tooMany = false;
};

// What a passed check learned, kept so that the engine opening the same file next
// need not inflate its parts once more: every XML part but the broken sheets it
// reported was well-formed (else the check threw), and the well-formed sheets are
// scanned (part key -> scan; a broken sheet has none, so the engine reads it and
// says why it leaves it out).
struct CheckedPackage {
    std::map<std::string, SheetScan> sheets;
    // Bytes of sheet outlines one record keeps at most (shells are 1-2 KB a sheet
    // in most books; a record is kept for each of the last files checked).
    static constexpr std::size_t kOutlineBytes = 1u << 20;
};

// The record of the last passed check of file, or null: when none was made in this
// process, or the file is no longer the one checked (device, inode, size or times
// differ), the caller checks for itself.
std::shared_ptr<const CheckedPackage> checkedPackage(const std::filesystem::path& file);

} // namespace workbook::ooxml
