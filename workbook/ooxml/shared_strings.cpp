#include "shared_strings.h"

#include "../error.h"
#include "copy_plan.h"
#include "package_writer.h"
#include "relationships_part.h"
#include "package_xml.h"
#include "xml_scanner.h"

#include <charconv>

namespace workbook::ooxml {

namespace {

void appendEscapedText(std::string_view text, std::string& out)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        default: out.push_back(c);
        }
    }
}

// The start tag as the engine writes it: double quotes, values escaped the one
// way, without the attributes skip names.
std::string writtenStartTag(const XmlToken& token, const std::function<std::string(std::string_view, std::string)>& value,
                            std::initializer_list<std::string_view> skip = {})
{
    std::vector<XmlAttribute> attrs;
    xmlAttributes(token.raw, attrs);
    std::string out = "<";
    out += token.name;
    for (const XmlAttribute& a : attrs) {
        bool skipped = false;
        for (std::string_view s : skip) skipped |= a.name == s;
        if (skipped) continue;
        out += ' ';
        out += a.name;
        out += "=\"";
        appendXmlEscaped(value ? value(a.name, xmlAttributeValue(a.rawValue)) : xmlAttributeValue(a.rawValue), out);
        out += '"';
    }
    out += token.selfClosing ? "/>" : ">";
    return out;
}

} // namespace

SharedStringTable readSharedStrings(std::string_view xml, const std::filesystem::path& file, const std::string& part,
                                    const std::function<int(int)>& mapFont)
{
    SharedStringTable table;
    XmlScanner scanner;
    XmlToken token;
    std::size_t pos = 0;
    std::string item;
    bool inItem = false;
    std::size_t itemDepth = 0;
    const std::function<std::string(std::string_view, std::string)> fontValue = [&](std::string_view name, std::string value) {
        if (!mapFont || name != "fontId") return value;
        int font = 0;
        const std::string_view v = trimXmlSpace(value);
        const auto r = std::from_chars(v.data(), v.data() + v.size(), font);
        if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return value;
        return std::to_string(mapFont(font));
    };
    for (;;) {
        const XmlScanner::Step step = scanner.next(xml, pos, true, token);
        if (step == XmlScanner::Step::End) break;
        if (step == XmlScanner::Step::Error)
            throw Error(ErrorCode::Corrupt, file, {}, part + ": " + scanner.fault());
        switch (token.kind) {
        case XmlTokenKind::StartTag:
            if (!inItem) {
                const std::size_t depth = scanner.depth() + (token.selfClosing ? 1 : 0);
                if (depth == 1) {
                    if (token.name != "sst") throw Error(ErrorCode::Corrupt, file, {}, part + ": not a shared-string table");
                    table.rootTag = writtenStartTag(token, {}, {"count", "uniqueCount"});
                    if (token.selfClosing) table.rootTag.replace(table.rootTag.size() - 2, 2, ">");
                } else if (depth == 2 && token.name == "si") {
                    item.clear();
                    if (token.selfClosing) {
                        table.items.push_back(writtenStartTag(token, {}));
                    } else {
                        inItem = true;
                        itemDepth = 2;
                        item = writtenStartTag(token, {});
                    }
                }
                break;
            }
            // Readings name a font of the book's styles.
            item += writtenStartTag(token, token.name == "phoneticPr" ? fontValue : nullptr);
            break;
        case XmlTokenKind::EndTag:
            if (!inItem) break;
            item += "</";
            item += token.name;
            item += '>';
            if (scanner.depth() < itemDepth) {
                inItem = false;
                table.items.push_back(std::move(item));
                item.clear();
            }
            break;
        case XmlTokenKind::Text:
            if (inItem) {
                std::string text;
                appendXmlText(token.raw, text);
                appendEscapedText(text, item);
            }
            break;
        case XmlTokenKind::CData:
            if (inItem) {
                std::string text;
                appendXmlCData(token.content(), text);
                appendEscapedText(text, item);
            }
            break;
        case XmlTokenKind::Comment:
        case XmlTokenKind::ProcessingInstruction:
            break;
        }
    }
    if (table.rootTag.empty()) throw Error(ErrorCode::Corrupt, file, {}, part + ": not a shared-string table");
    return table;
}

std::string sharedStringText(std::string_view si)
{
    // Runs stand in <si><t> and <si><r><t>; a reading (<rPh>) is not shown.
    XmlScanner scanner;
    XmlToken token;
    std::size_t pos = 0;
    std::string text;
    std::vector<std::string_view> path;
    auto inRun = [&] {
        return (path.size() == 2 && path[1] == "t") || (path.size() == 3 && path[1] == "r" && path[2] == "t");
    };
    for (;;) {
        const XmlScanner::Step step = scanner.next(si, pos, true, token);
        if (step != XmlScanner::Step::Token) break;
        if (token.kind == XmlTokenKind::StartTag && !token.selfClosing) path.push_back(token.name);
        else if (token.kind == XmlTokenKind::EndTag && !path.empty()) path.pop_back();
        else if (token.kind == XmlTokenKind::Text && inRun()) appendXmlText(token.raw, text);
        else if (token.kind == XmlTokenKind::CData && inRun()) appendXmlCData(token.content(), text);
    }
    return text;
}

std::vector<int> SharedStrings::add(const SharedStringTable& table, const std::vector<bool>& used, std::uint64_t cells)
{
    if (m_rootTag.empty()) m_rootTag = table.rootTag;
    m_count += cells;
    std::vector<int> map(std::max(table.items.size(), used.size()), -1);
    auto place = [&](const std::string& item) {
        auto it = m_byXml.find(item);
        if (it == m_byXml.end()) {
            m_items.push_back(item);
            it = m_byXml.emplace(item, int(m_items.size()) - 1).first;
        }
        return it->second;
    };
    static const std::string kEmpty = "<si><t/></si>";
    for (std::size_t i = 0; i < used.size(); ++i)
        if (used[i]) map[i] = place(i < table.items.size() ? table.items[i] : kEmpty);
    return map;
}

std::string SharedStrings::xml() const
{
    std::string tag = m_rootTag.empty() ? R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" : m_rootTag;
    tag.insert(tag.size() - 1, " count=\"" + std::to_string(m_count) + "\" uniqueCount=\"" + std::to_string(m_items.size()) + "\"");
    std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" "\n" + tag;
    for (const std::string& si : m_items) out += si;
    out += "</sst>";
    return out;
}

void addSourceStrings(SharedStrings& strings, SourceState& st)
{
    const SourcePackage& pkg = *st.pkg;
    // The result holds the strings its cells use, no more: a split file must
    // not carry the text of the sheets left behind.
    std::vector<bool> used;
    std::uint64_t cells = 0;
    for (const CopyPlan* copy : st.copies) {
        const SheetScan& scan = pkg.scanSheet(copy->sourceIndex);
        if (scan.stringsUsed.size() > used.size()) used.resize(scan.stringsUsed.size());
        for (std::size_t i = 0; i < scan.stringsUsed.size(); ++i)
            if (scan.stringsUsed[i]) used[i] = true;
        cells += scan.stringCells;
    }
    const std::string sstPart = pkg.workbookRelPart("/sharedStrings");
    if (sstPart.empty() && used.empty()) return;
    SharedStringTable table;
    if (!sstPart.empty()) {
        std::string text = pkg.zip().read(sstPart);
        unprefixMainNamespace(text);
        std::function<int(int)> mapFont;
        if (!st.styles.identity) mapFont = [&st](int font) { return st.styles.mapFont(font); };
        table = readSharedStrings(text, pkg.file(), sstPart, mapFont);
    }
    st.sst = strings.add(table, used, cells);
    for (std::size_t i = 0; i < used.size(); ++i) st.sstIdentity &= !used[i] || st.sst[i] == int(i);
}

void addSharedStringsPart(const SharedStrings& strings, PackageWriter& package, RelationshipList& workbookRels)
{
    if (strings.empty()) return;
    package.addText("xl/sharedStrings.xml", ct::sharedStrings, strings.xml());
    workbookRels.add(rt::sharedStrings, "sharedStrings.xml");
}

} // namespace workbook::ooxml
