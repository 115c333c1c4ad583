#pragma once
// The shared-string table of a result: the first source's table taken as it is,
// further sources' strings appended once each (keyed by their XML), giving per
// source the map its string cells are rewritten with.

#include "style_merge.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace workbook::ooxml {

// The <si> elements of an sst part, as written.
std::vector<std::string_view> sharedStringItems(std::string_view sstXml);
// The text a reader shows for one <si> (its <t> runs, readings left out).
std::string sharedStringText(std::string_view siXml);

class SharedStrings {
public:
    bool empty() const { return m_items.empty() && !m_adopted; }
    // Takes sstXml wholesale; the map is the identity.
    void adopt(std::string sstXml);
    // Appends the strings of sstXml not yet present; fonts of readings follow styles.
    std::vector<int> merge(const std::string& sstXml, const StyleMap& styles);
    // True when the result's table is exactly the adopted text.
    bool unchangedSinceAdoption() const { return m_adopted && !m_changed; }
    std::string xml() const;

private:
    void index();

    std::string m_adoptedXml;        // owns the text m_items points into until changed
    std::string m_rootTag;
    std::vector<std::string> m_items;
    std::unordered_map<std::string, int> m_byXml;
    bool m_adopted = false;
    bool m_changed = false;
    bool m_indexed = false;
};

} // namespace workbook::ooxml
