#include "shared_strings.h"

#include "package_xml.h"

namespace workbook::ooxml {

namespace {

bool isTagStart(std::string_view text, std::size_t at, std::string_view name)
{
    if (text.compare(at, name.size(), name) != 0) return false;
    const std::size_t after = at + name.size();
    return after < text.size() && (text[after] == '>' || text[after] == ' ' || text[after] == '/' || text[after] == '\t'
                                   || text[after] == '\n' || text[after] == '\r');
}

std::string rootStartTag(std::string_view xml)
{
    const std::size_t at = xml.find("<sst");
    if (at == std::string_view::npos) return R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
    std::size_t end = xml.find('>', at);
    std::string tag(xml.substr(at, end - at));
    if (!tag.empty() && tag.back() == '/') tag.pop_back();
    // count and uniqueCount are written anew.
    for (const char* attr : {" count=\"", " uniqueCount=\""}) {
        const std::size_t a = tag.find(attr);
        if (a == std::string::npos) continue;
        const std::size_t close = tag.find('"', a + std::string_view(attr).size());
        tag.erase(a, close + 1 - a);
    }
    return tag + ">";
}

} // namespace

std::vector<std::string_view> sharedStringItems(std::string_view xml)
{
    std::vector<std::string_view> items;
    std::size_t at = 0;
    while ((at = xml.find("<si", at)) != std::string_view::npos) {
        if (!isTagStart(xml, at, "<si")) {
            at += 3;
            continue;
        }
        const std::size_t gt = xml.find('>', at);
        if (gt == std::string_view::npos) break;
        if (xml[gt - 1] == '/') {
            items.push_back(xml.substr(at, gt + 1 - at));
            at = gt + 1;
            continue;
        }
        const std::size_t end = xml.find("</si>", gt);
        if (end == std::string_view::npos) break;
        items.push_back(xml.substr(at, end + 5 - at));
        at = end + 5;
    }
    return items;
}

std::string sharedStringText(std::string_view si)
{
    std::string text;
    std::size_t at = 0;
    while ((at = si.find("<", at)) != std::string_view::npos) {
        if (si.compare(at, 4, "<rPh") == 0 && isTagStart(si, at, "<rPh")) {
            const std::size_t end = si.find("</rPh>", at);
            at = end == std::string_view::npos ? si.size() : end + 6;
            continue;
        }
        if (isTagStart(si, at, "<t")) {
            const std::size_t gt = si.find('>', at);
            if (gt == std::string_view::npos) break;
            if (si[gt - 1] == '/') { at = gt + 1; continue; }
            const std::size_t end = si.find("</t>", gt);
            if (end == std::string_view::npos) break;
            text += xmlUnescape(si.substr(gt + 1, end - gt - 1));
            at = end + 4;
            continue;
        }
        ++at;
    }
    return text;
}

void SharedStrings::adopt(std::string sstXml)
{
    m_adoptedXml = std::move(sstXml);
    m_rootTag = rootStartTag(m_adoptedXml);
    m_items.clear();
    for (std::string_view si : sharedStringItems(m_adoptedXml)) m_items.emplace_back(si);
    m_adopted = true;
}

void SharedStrings::index()
{
    if (m_indexed) return;
    m_indexed = true;
    for (int i = 0; i < int(m_items.size()); ++i) m_byXml.emplace(m_items[std::size_t(i)], i);
}

std::vector<int> SharedStrings::merge(const std::string& sstXml, const StyleMap& styles)
{
    if (m_items.empty() && !m_adopted && styles.identity) {
        adopt(sstXml);
        std::vector<int> identity(m_items.size());
        for (int i = 0; i < int(identity.size()); ++i) identity[std::size_t(i)] = i;
        return identity;
    }
    if (m_rootTag.empty()) m_rootTag = rootStartTag(sstXml);
    index();
    std::vector<int> map;
    for (std::string_view si : sharedStringItems(sstXml)) {
        std::string item(si);
        // The font of a reading guide is an index into the fonts.
        if (!styles.identity) {
            const std::size_t ph = item.find("<phoneticPr");
            if (ph != std::string::npos) {
                const std::size_t attr = item.find("fontId=\"", ph);
                const std::size_t gt = item.find('>', ph);
                if (attr != std::string::npos && attr < gt) {
                    const std::size_t v = attr + 8, close = item.find('"', v);
                    const int font = std::atoi(item.substr(v, close - v).c_str());
                    item.replace(v, close - v, std::to_string(styles.mapFont(font)));
                }
            }
        }
        auto it = m_byXml.find(item);
        if (it == m_byXml.end()) {
            m_changed = true;
            m_items.push_back(item);
            it = m_byXml.emplace(std::move(item), int(m_items.size()) - 1).first;
        }
        map.push_back(it->second);
    }
    return map;
}

std::string SharedStrings::xml() const
{
    std::string tag = m_rootTag;
    tag.insert(tag.size() - 1, " uniqueCount=\"" + std::to_string(m_items.size()) + "\"");
    std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" "\n" + tag;
    for (const std::string& si : m_items) out += si;
    out += "</sst>";
    return out;
}

} // namespace workbook::ooxml
