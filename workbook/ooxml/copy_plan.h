#pragma once
// The plan of a result: which sheet of which source goes where, and what each
// source brings along (its style and string maps, its tables' new names, the
// sheets of its that the result holds). Every part writer reads it; the related
// parts it lists are filled in as they are copied.

#include "../object_model.h"
#include "native_application.h"
#include "../sheet_names.h"
#include "relationships_part.h"
#include "source_package.h"
#include "style_merge.h"
#include "zip_package.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace workbook::ooxml {

// Names of sheets, tables and defined names compare as this.
inline std::string lower(std::string s)
{
    return partKey(s);
}

// What a result could not carry, each said once, in the order first found.
class NoticeList {
public:
    void add(const Notice& text)
    {
        if (m_noticed.insert(text).second) m_notices.push_back(text);
    }
    const Notices& notices() const { return m_notices; }

private:
    Notices m_notices;
    std::set<std::string> m_noticed;
};

struct Rect {
    long r1, r2;
    int c1, c2;
    bool contains(long r, int c) const { return r >= r1 && r <= r2 && c >= c1 && c <= c2; }
};

struct SourceState;

// One copied sheet: the sheet of a source at a position of the result.
struct CopyPlan {
    SourceState* state = nullptr;
    int sourceIndex = -1;
    int position = 0;
    SheetKind kind = SheetKind::Worksheet;
    std::string name;
    std::string partName;                                   // in the result
    std::map<std::string, std::string> tableRenames;        // old key -> new name (this copy's tables)
    std::map<std::string, std::pair<std::string, int>> tables;   // source part key -> new name, id
    std::map<std::string, std::string> partMap;             // source part key -> result part (this copy)
    std::vector<OutRel> rels;
    std::set<std::string> droppedRelIds;
    std::map<int, int> vmlBlocks;                            // old shape-id block -> new
    bool raw = false;
    // Learnt by the analysis of a worksheet whose cells stay as they are while its
    // shell changes: where its sheetData stands in the source part, so that the
    // bytes between are copied as they are, never read as XML again.
    struct UntouchedCells {
        std::uint64_t begin = 0, end = 0;   // the sheetData element, tags included
        std::string rootTag, rootName;
    };
    std::optional<UntouchedCells> untouchedCells;
};

struct SourceState {
    const SourcePackage* pkg = nullptr;
    StyleMap styles;
    std::vector<int> sst;
    bool sstIdentity = true;
    std::map<int, std::string> copiedName;                  // first copy of each source sheet
    std::map<std::string, int> sheetByKey;                  // name key -> source index
    std::unordered_map<std::string, int> sheetByWritten;    // as written in formulas -> index, -1
    // The copies of one book are written on several threads at once: the names
    // they look up are remembered under a lock.
    std::mutex sheetByWrittenMutex;
    int sheetIndex(const std::string& written)
    {
        const std::lock_guard lock(sheetByWrittenMutex);
        if (auto it = sheetByWritten.find(written); it != sheetByWritten.end()) return it->second;
        auto it = sheetByKey.find(sheetNameKey(written));
        return sheetByWritten[written] = it == sheetByKey.end() ? -1 : it->second;
    }
    std::map<std::string, std::string> tableRenames;        // first copy's renames
    std::set<std::string> copiedTables;                     // keys of its tables in the result
    std::optional<int> selfExternal;                        // these two under the rebinder's lock
    std::map<int, int> externalIndex;                       // the source's [n] -> result [m]
    std::map<std::string, std::string> mediaMap;            // shared media
    std::set<std::string> usedNames;                        // keys of names its copied formulas use
    std::vector<CopyPlan*> copies;
    bool needsPersons = false;
    bool hasWorkbookNames = false;
    bool foreignTheme = false;                              // its theme differs from the result's
    bool dropCellMetadata = false;
    double dateShift = 0;                                   // days to add to its date cells
    int digitWidth = 0, resultDigitWidth = 0;               // pixels, when its widths are rescaled
    int formulasToSource = 0, linksToSource = 0;            // made to point at the book itself
    std::vector<bool> dateXf;                               // by its own cellXfs index
    std::vector<std::string> themeColors;                   // then: its colours, by theme index
};

struct ExternalBook {
    SourceState* state = nullptr;
    bool self = false;                                      // the source itself, else its link n
    int sourceIndex = 0;
    struct Cached {
        std::unordered_set<std::uint64_t> cells;            // row << 16 | column
        std::vector<Rect> rects;
        void add(const Rect& r)
        {
            if (r.r1 == r.r2 && r.c1 == r.c2) {
                cells.insert(std::uint64_t(r.r1) << 16 | std::uint64_t(r.c1));
                return;
            }
            rects.push_back(r);
            if (rects.size() > 256) {
                // Many ranges: their bounding box, bounded in turn by the cells present.
                Rect box = rects.front();
                for (const Rect& x : rects)
                    box = {std::min(box.r1, x.r1), std::max(box.r2, x.r2), std::min(box.c1, x.c1), std::max(box.c2, x.c2)};
                rects.assign(1, box);
            }
        }
        bool contains(long r, int c) const
        {
            if (cells.count(std::uint64_t(r) << 16 | std::uint64_t(c))) return true;
            for (const Rect& x : rects)
                if (x.contains(r, c)) return true;
            return false;
        }
    };
    std::map<int, Cached> ranges;                           // source sheet index -> cells to cache
    std::string part;
};

// The sheets of a result in order, and the sources they come from. Copies and
// sources point at each other: the plan stays where it was made.
class ResultPlan {
public:
    explicit ResultPlan(const std::vector<PlannedSheet>& sheets);
    ResultPlan(const ResultPlan&) = delete;
    ResultPlan& operator=(const ResultPlan&) = delete;

    std::deque<SourceState> states;                        // in the order first used
    std::deque<CopyPlan> copies;
    std::vector<CopyPlan*> copyAt;                         // per position, null for blank sheets
    std::vector<std::string> sheetNames;
    std::vector<std::string> sheetStates;                  // one visible at least
    int activeTab = 0;                                     // the first visible sheet
    const SourcePackage* base = nullptr;                   // the first book, whose workbook settings the result keeps
};

} // namespace workbook::ooxml
