#include "string_table.h"

namespace workbook::biff {

std::uint32_t StringTable::use(SstString s)
{
    ++m_table.totalRefs;
    const auto [first, last] = m_byText.equal_range(s.text);
    for (auto it = first; it != last; ++it)
        if (m_table.strings[it->second] == s) return it->second;
    const auto index = static_cast<std::uint32_t>(m_table.strings.size());
    m_byText.emplace(s.text, index);
    m_table.strings.push_back(std::move(s));
    return index;
}

} // namespace workbook::biff
