#include "string_table.h"

#include <functional>

namespace workbook::biff {

std::uint32_t StringTable::use(SstString s)
{
    ++m_table.totalRefs;
    const std::size_t key = std::hash<std::u16string>{}(s.text);
    const auto [first, last] = m_byText.equal_range(key);
    for (auto it = first; it != last; ++it)
        if (m_table.strings[it->second] == s) return it->second;
    const auto index = static_cast<std::uint32_t>(m_table.strings.size());
    m_byText.emplace(key, index);
    m_table.strings.push_back(std::move(s));
    return index;
}

} // namespace workbook::biff
