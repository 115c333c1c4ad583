#pragma once
// Rebinds the formulas of copied parts to the result: sheet names as the copies
// are named, tables as renamed, references to sheets the result does not hold
// made external (to the source book, whose values are cached), and each source's
// own external books renumbered. While the plan is made it also learns which
// defined names and which cells of left-behind sheets the copies use.

#include "copy_plan.h"
#include "formula_refs.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace workbook::ooxml {

// Where a formula stands: hyperlink locations are never made external (a link
// to a sheet left behind gets a relationship instead), names are counted when
// they are planned rather than while the sheets are analysed.
enum class Use { Cell, Hyperlink, Name, Chart };

class FormulaRebinder {
public:
    FormulaRebinder() = default;
    // One sheet's analysis on a thread of its own, beside the others: what it
    // learns is kept here rather than in the sources' states, to be applied in
    // the sheets' order (applyTo). External books are numbered in the order of
    // first use, which only the sheets in turn can tell: a sheet that reaches one
    // is marked, and analysed again in turn.
    struct ForOneSheet {};
    explicit FormulaRebinder(ForOneSheet) : m_deferring(true) {}
    FormulaRebinder(const FormulaRebinder&) = delete;
    FormulaRebinder& operator=(const FormulaRebinder&) = delete;

    // The formula rewritten for the result, or nullopt when it stays as written.
    // copy: the copy the formula belongs to (its own table renames first); null
    // for workbook-scoped names.
    std::optional<std::string> rewrite(SourceState& st, const CopyPlan* copy, std::string_view f, Use use);

    // True until the names are planned: rewrites also record names used, cells
    // to cache and references made external.
    bool collecting() const { return m_collecting; }
    void stopCollecting() { m_collecting = false; }
    // True once any formula of the result changed (the result recalculates on open).
    // Once the plan is made, rewrite() may run on several threads at once (the
    // sheets of a result are written side by side): what it notes on the way is
    // atomic or taken under m_externalsMutex.
    bool rebound() const { return m_rebound.load(std::memory_order_relaxed); }
    void markRebound() { m_rebound.store(true, std::memory_order_relaxed); }
    // The result's external books, numbered from 1 in this order.
    std::deque<ExternalBook>& externals() { return m_externals; }

    // A hyperlink of st's made to open the book itself.
    void noteLinkToSource(SourceState& st);
    // For a rebinder ForOneSheet: true when the sheet reached an external book
    // (what it learnt is then to be thrown away); else applies what it learnt.
    bool reachedExternals() const { return m_reachedExternals; }
    void applyTo(FormulaRebinder& result);

private:
    int externalForSelf(SourceState& st);
    int externalForLink(SourceState& st, int n);

    std::mutex m_externalsMutex;                           // m_externals, and each state's selfExternal and externalIndex
    std::deque<ExternalBook> m_externals;
    std::atomic<bool> m_rebound{false};
    bool m_collecting = true;
    // ForOneSheet: what the sheet's formulas taught, for applyTo.
    bool m_deferring = false;
    bool m_reachedExternals = false;
    SourceState* m_state = nullptr;
    std::set<std::string> m_usedNames;
    int m_linksToSource = 0;
};

// True when rewrite() surely keeps prefix p of one of st's cell formulas as
// written and learns nothing from it: it names one sheet, or a span, of st's own
// book that the result holds under exactly the name written. False for anything
// else (another book, a sheet left behind, renamed or written in another case, a
// sheet the book lacks), whether or not rewrite() would change it.
bool prefixStaysAsWritten(SourceState& st, const SheetPrefix& p);

// True when a bare reference (a hyperlink location) names a sheet of its book
// that is not in the result.
bool pointsOutside(SourceState& st, std::string_view reference);

// After an external prefix in rewritten text, the cells named: "A1", "$A$1:$B$2",
// "A:A", "1:3"; nullopt when none.
std::optional<Rect> refAt(std::string_view text, std::size_t at);

} // namespace workbook::ooxml
