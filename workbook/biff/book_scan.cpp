#include "book_scan.h"

#include "book_reader.h"
#include "embedded_objects.h"
#include "pivot_caches.h"
#include "record_ids.h"
#include "scanned_books.h"

#include <algorithm>
#include <memory>

namespace workbook::biff {

namespace {

constexpr std::uint16_t kSxStreamId = 0x00D5;

// Drawing objects the engine carries ([MS-XLS] OBJ ot): groups of shapes (their nested
// containers move with the drawing, which is copied whole), comments, pictures, shapes,
// text boxes, embedded charts, form controls, the frame of a dialog sheet, embedded OLE
// objects, ActiveX controls and pictures of ranges, whose OBJ holds sub-records the
// engine knows (the formulas of linked cells, list ranges, pictured ranges and the
// macro an object runs are rewritten, embedded objects copied with their storages).
// Objects linked to other files stay with the office.
constexpr std::uint16_t kChartObject = 0x05;
constexpr std::uint16_t kCarriedObjects[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, kChartObject, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0E,
    0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x19, 0x1E,
};
constexpr std::uint16_t kListData = 0x13;   // ftLbsData: last, its size field is not its length
constexpr std::uint16_t kCarriedSubRecords[] = {
    0x00,   // ftEnd
    0x04,   // ftMacro, the macro the object runs
    0x06,   // ftGmo, group
    0x07,   // ftCf, clipboard format
    0x08,   // ftPioGrbit, picture flags
    0x09,   // ftPictFmla, the object's data or the range pictured
    0x0A,   // ftCbls, check box
    0x0B,   // ftRbo, option button
    0x0C,   // ftSbs, scroll bar
    0x0D,   // ftNts, comment
    0x0E,   // ftSbsFmla, linked cell
    0x0F,   // ftGboData, group box
    0x10,   // ftEdoData, edit box
    0x11,   // ftRboData, option group
    0x12,   // ftCblsData, check box state
    kListData,
    0x14,   // ftCblsFmla, linked cell
    0x15,   // ftCmo, the object's type and id
};

// Why an OBJ stays with the office, or empty when the engine carries it.
std::string objNotCarried(std::string_view d)
{
    if (d.size() < 22 || u16At(d, 0) != 0x15) return "OBJ without its common data";
    const std::uint16_t ot = u16At(d, 4);
    if (std::find(std::begin(kCarriedObjects), std::end(kCarriedObjects), ot) == std::end(kCarriedObjects))
        return "OBJ type " + std::to_string(ot);
    for (std::size_t at = 0; at + 4 <= d.size();) {
        const std::uint16_t ft = u16At(d, at);
        if (ft == 0x00) break;
        if (std::find(std::begin(kCarriedSubRecords), std::end(kCarriedSubRecords), ft) == std::end(kCarriedSubRecords))
            return "OBJ sub-record " + std::to_string(ft);
        if (ft == kListData) break;
        at += 4 + std::size_t{u16At(d, at + 2)};
    }
    try {
        const std::optional<PictureLink> link = pictureLink(d);
        if (link && link->kind == PictureLink::Kind::Linked) return "OBJ linked to another file";
    } catch (const BiffError&) {
        return "OBJ with a broken picture formula";
    }
    return {};
}

// Whether an OBJ holds an ftPictFmla (an embedded or linked object's data, a picture
// of a range).
bool hasPictureFormula(std::string_view d)
{
    for (std::size_t at = 0; at + 4 <= d.size();) {
        const std::uint16_t ft = u16At(d, at);
        if (ft == 0x09) return true;
        if (ft == 0x00 || ft == kListData) break;
        at += 4 + std::size_t{u16At(d, at + 2)};
    }
    return false;
}

// Sheet substreams (BOF dt): worksheets (dialog sheets are worksheets marked in WSBOOL),
// chart sheets and embedded charts, and Excel 4 macro sheets, copied like worksheets.
// VBA modules and BIFF5 dialogs stay with the office.
constexpr std::uint16_t kWorksheetBof = 0x0010;
constexpr std::uint16_t kChartBof = 0x0020;
constexpr std::uint16_t kMacroSheetBof = 0x0040;
constexpr std::uint8_t kMacroSheet = 1;   // BOUNDSHEET dt
constexpr std::uint8_t kChartSheet = 2;

void add(BookScan& scan, const std::string& what)
{
    if (std::find(scan.officeOnly.begin(), scan.officeOnly.end(), what) == scan.officeOnly.end()) scan.officeOnly.push_back(what);
}

} // namespace

BookScan scanBook(const std::filesystem::path& file)
{
    BookScan scan;
    try {
        FileIdentity identity;
        const bool known = identityOf(file, identity);
        letGoOfKeptStreams();
        auto read = std::make_unique<SourceBook>(file);
        const SourceBook& book = *read;
        for (const SourceSheet& s : book.sheets)
            if (s.type != 0 && s.type != kMacroSheet && s.type != kChartSheet) add(scan, "BOUNDSHEET type " + std::to_string(s.type));
        RecordReader reader(book.stream());
        Record r;
        bool inGlobals = true;
        bool globalsDone = false;   // the globals substream has ended
        int depth = 0;
        bool afterChartObject = false;   // the last record of the sheet was a chart's OBJ
        bool pivots = false;
        for (;;) {
            // The cells' values, the bulk of every sheet, are nothing the engine could
            // lack: passed over unread.
            if (const auto id = reader.peekId(); id && depth > 0 && isPlainCell(*id)) {
                reader.skip();
                if (depth == 1) afterChartObject = false;
                continue;
            }
            if (!reader.next(r)) break;
            if (r.id == rid::Bof) {
                const std::uint16_t type = r.data.size() >= 4 ? u16At(r.data, 2) : 0;
                ++depth;
                // An embedded chart is a chart substream right after its OBJ.
                if (!inGlobals && depth == 1 && type != kWorksheetBof && type != kChartBof && type != kMacroSheetBof)
                    add(scan, "BOF type " + std::to_string(type));
                if (depth == 2 && !(type == kChartBof && afterChartObject)) add(scan, "BOF type " + std::to_string(type));
                if (depth > 2) add(scan, "BOF type " + std::to_string(type) + " inside a chart");
                inGlobals = false;
                continue;
            }
            if (r.id == rid::Eof) {
                depth = std::max(0, depth - 1);
                if (depth == 0) globalsDone = true;
                continue;
            }
            // A picture's data in the old form holds no index outside itself: a sheet's
            // is copied as it is, but the result's globals are written anew.
            if (r.id == rid::ImData && !globalsDone) add(scan, "IMDATA in the globals");
            if (depth == 1) afterChartObject = r.id == rid::Obj && r.data.size() >= 6 && u16At(r.data, 4) == kChartObject;
            // A chart sheet's objects form its own drawing, as do an embedded chart's;
            // an embedded object or a picture of a range on an embedded chart is not
            // carried (its storage and links are looked after on sheets only).
            if (r.id == rid::Obj) {
                if (const std::string why = objNotCarried(r.data); !why.empty()) add(scan, why);
                else if (depth > 1 && hasPictureFormula(r.data)) add(scan, "OBJ with a picture formula inside a chart");
            }
            pivots = pivots || r.id == rid::SxView || r.id == kSxStreamId;
        }
        if (pivots)
            for (const std::string& why : pivotsNotCarried(book)) add(scan, why);
        // The job opens the book next when this engine takes it.
        if (known && scan.officeOnly.empty()) keepScannedBook(file, identity, std::move(read));
    } catch (const std::exception& e) {
        add(scan, std::string("unreadable: ") + e.what());
    }
    return scan;
}

} // namespace workbook::biff
