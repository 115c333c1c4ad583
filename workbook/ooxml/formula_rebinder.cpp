#include "formula_rebinder.h"

#include "formula_refs.h"
#include "package_xml.h"
#include "sheet_stream.h"

#include <algorithm>
#include <cctype>

namespace workbook::ooxml {

std::optional<Rect> refAt(std::string_view text, std::size_t at)
{
    auto token = [&](std::size_t& i) {
        const std::size_t b = i;
        while (i < text.size() && (std::isalnum((unsigned char)text[i]) || text[i] == '$')) ++i;
        return text.substr(b, i - b);
    };
    std::size_t i = at;
    const std::string_view a = token(i);
    std::string_view b = a;
    if (i < text.size() && text[i] == ':') {
        ++i;
        b = token(i);
    }
    const auto [r1, c1] = parseCellRef(a);
    const auto [r2, c2] = parseCellRef(b);
    if (r1 > 0 && c1 > 0 && r2 > 0 && c2 > 0)
        return Rect{std::min(r1, r2), std::max(r1, r2), std::min(c1, c2), std::max(c1, c2)};
    if (r1 == 0 && r2 == 0 && c1 > 0 && c2 > 0) return Rect{1, 1048576, std::min(c1, c2), std::max(c1, c2)};
    if (c1 == 0 && c2 == 0 && r1 > 0 && r2 > 0) return Rect{std::min(r1, r2), std::max(r1, r2), 1, 16384};
    return std::nullopt;
}

int FormulaRebinder::externalForSelf(SourceState& st)
{
    const std::lock_guard lock(m_externalsMutex);
    if (m_deferring) {
        // Numbered for now only: the sheet is analysed again in turn.
        m_reachedExternals = true;
        return 1;
    }
    if (!st.selfExternal) {
        ExternalBook& book = m_externals.emplace_back();
        book.state = &st;
        book.self = true;
        st.selfExternal = int(m_externals.size());
    }
    return *st.selfExternal;
}

int FormulaRebinder::externalForLink(SourceState& st, int n)
{
    const std::lock_guard lock(m_externalsMutex);
    if (m_deferring) {
        m_reachedExternals = true;
        return -1;
    }
    if (auto it = st.externalIndex.find(n); it != st.externalIndex.end()) return it->second;
    // The source's [n] is the n-th externalReference of its workbook part.
    int i = 0;
    std::string part;
    for (pugi::xml_node e : st.pkg->workbookXml().document_element().child("externalReferences").children("externalReference")) {
        if (++i != n) continue;
        const std::string id = e.attribute("r:id").value();
        for (const Relationship& r : st.pkg->workbookRels())
            if (r.id == id && !r.external && st.pkg->zip().contains(r.part)) part = r.part;
    }
    if (part.empty()) return st.externalIndex[n] = -1;
    ExternalBook& book = m_externals.emplace_back();
    book.state = &st;
    book.sourceIndex = n;
    book.part = part;
    return st.externalIndex[n] = int(m_externals.size());
}

std::optional<std::string> FormulaRebinder::rewrite(SourceState& st, const CopyPlan* copy, std::string_view f, Use use)
{
    std::string text(f);
    bool changed = false;
    if (m_collecting && use != Use::Hyperlink && st.hasWorkbookNames)
        for (const std::string& name : referencedNames(f)) {
            if (m_deferring) {
                m_state = &st;
                m_usedNames.insert(lower(name));
            } else {
                st.usedNames.insert(lower(name));
            }
        }
    std::vector<std::pair<SheetPrefix, int>> externalRefs;   // written prefix, source sheet
    bool toSource = false;
    if (f.find('!') != std::string_view::npos) {
        std::string out = rewriteSheetPrefixes(text, [&](const SheetPrefix& written) -> std::optional<SheetPrefix> {
            SheetPrefix p = written;
            if (p.book) {
                if (*p.book == 0) return std::nullopt;
                const int m = externalForLink(st, *p.book);
                if (m < 0 || m == *p.book) return std::nullopt;
                SheetPrefix q = p;
                q.book = m;
                return q;
            }
            if (p.first.empty()) return std::nullopt;
            int ia = st.sheetIndex(p.first);
            int ib = p.last.empty() ? ia : st.sheetIndex(p.last);
            if ((ia < 0 || ib < 0) && !p.last.empty()) {
                // 'a:b'!A1 with no sheets a and b: one sheet whose name holds a
                // colon, which some writers allow.
                p.first += ":" + p.last;
                p.last.clear();
                ia = ib = st.sheetIndex(p.first);
            }
            if (ia < 0 || ib < 0) return std::nullopt;
            const auto ca = st.copiedName.find(ia), cb = st.copiedName.find(ib);
            if (ca != st.copiedName.end() && cb != st.copiedName.end()) {
                SheetPrefix q = p;
                q.first = ca->second;
                if (!p.last.empty()) q.last = cb->second;
                if (q == p) return std::nullopt;
                return q;
            }
            // A sheet this result does not hold: point at it in its own workbook,
            // as the spreadsheet application does, with its values cached.
            if (use == Use::Hyperlink) return std::nullopt;
            toSource = true;
            SheetPrefix q;
            q.book = externalForSelf(st);
            q.first = st.pkg->sheets()[std::size_t(ia)].name;
            if (!p.last.empty()) q.last = st.pkg->sheets()[std::size_t(ib)].name;
            else externalRefs.emplace_back(q, ia);
            return q;
        });
        if (out != text) {
            changed = true;
            text = std::move(out);
        }
    }
    const auto& renames = copy ? copy->tableRenames : st.tableRenames;
    if (!renames.empty() || (copy && !st.tableRenames.empty())) {
        std::string out = rewriteNames(text, [&](std::string_view name) -> std::optional<std::string> {
            const std::string key = lower(std::string(name));
            if (auto it = renames.find(key); it != renames.end()) return it->second;
            if (auto it = st.tableRenames.find(key); it != st.tableRenames.end()) return it->second;
            return std::nullopt;
        });
        if (out != text) {
            changed = true;
            text = std::move(out);
        }
    }
    for (const auto& [prefix, sheetIndex] : m_collecting && !m_deferring ? externalRefs : decltype(externalRefs){}) {
        const std::string written = formatSheetPrefix(prefix);
        ExternalBook& book = m_externals[std::size_t(*prefix.book - 1)];
        std::size_t at = 0;
        while ((at = text.find(written, at)) != std::string::npos) {
            at += written.size();
            if (auto rect = refAt(text, at)) book.ranges[sheetIndex].add(*rect);
        }
    }
    // Each place is rewritten once while the plan is made (names: when they are planned).
    // (A sheet analysed ForOneSheet that points at its book is analysed again in turn.)
    if (toSource && (m_collecting || use == Use::Name) && !m_deferring) ++st.formulasToSource;
    if (!changed) return std::nullopt;
    markRebound();
    return text;
}

void FormulaRebinder::noteLinkToSource(SourceState& st)
{
    if (!m_deferring) {
        ++st.linksToSource;
        return;
    }
    m_state = &st;
    ++m_linksToSource;
}

void FormulaRebinder::applyTo(FormulaRebinder& result)
{
    if (rebound()) result.markRebound();
    if (!m_state) return;
    m_state->usedNames.insert(m_usedNames.begin(), m_usedNames.end());
    m_state->linksToSource += m_linksToSource;
}

bool prefixStaysAsWritten(SourceState& st, const SheetPrefix& p)
{
    // As rewrite() resolves a prefix: each sheet by the name written, and the one
    // the result holds is written back under its copy's name.
    if (p.book || p.first.empty()) return false;
    const int first = st.sheetIndex(p.first);
    const int last = p.last.empty() ? first : st.sheetIndex(p.last);
    if (first < 0 || last < 0) return false;
    const auto a = st.copiedName.find(first), b = st.copiedName.find(last);
    return a != st.copiedName.end() && b != st.copiedName.end() && a->second == p.first && (p.last.empty() || b->second == p.last);
}

bool pointsOutside(SourceState& st, std::string_view reference)
{
    const auto prefixes = sheetPrefixes(reference);
    if (prefixes.empty() || prefixes.front().book || prefixes.front().first.empty()) return false;
    const SheetPrefix& p = prefixes.front();
    int index = st.sheetIndex(p.first);
    if (index < 0 && !p.last.empty()) index = st.sheetIndex(p.first + ":" + p.last);   // a colon in the name
    return index >= 0 && !st.copiedName.count(index);
}

} // namespace workbook::ooxml
