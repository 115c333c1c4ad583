#include "style_merge.h"

#include "package_xml.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace workbook::ooxml {

namespace {

constexpr const char* kBlankStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><color theme="1"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(<dxfs count="0"/><tableStyles count="0" defaultTableStyle="TableStyleMedium2" defaultPivotStyle="PivotStyleLight16"/>)"
    R"(</styleSheet>)";

// Schema order of the children of styleSheet.
const char* const kOrder[] = {"numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs", "cellStyles",
                              "dxfs", "tableStyles", "colors", "extLst"};

std::vector<std::string> paletteOf(const pugi::xml_node& root)
{
    std::vector<std::string> palette;
    for (pugi::xml_node c : root.child("colors").child("indexedColors").children("rgbColor"))
        palette.push_back(c.attribute("rgb").value());
    return palette.empty() ? defaultPalette() : palette;
}

// Replaces indexed colours by their rgb in the source palette, so that they look
// the same under the result's palette. 64 and 65 are the system colours.
void resolveIndexedColors(pugi::xml_node node, const std::vector<std::string>& palette)
{
    struct Walker : pugi::xml_tree_walker {
        const std::vector<std::string>* palette;
        bool for_each(pugi::xml_node& n) override
        {
            pugi::xml_attribute a = n.attribute("indexed");
            if (a && (localName(n.name()) == "color" || localName(n.name()) == "fgColor" || localName(n.name()) == "bgColor")) {
                const int i = a.as_int(-1);
                if (i >= 0 && i < int(palette->size())) {
                    n.remove_attribute(a);
                    n.append_attribute("rgb") = (*palette)[std::size_t(i)].c_str();
                }
            }
            return true;
        }
    } walker;
    walker.palette = &palette;
    node.traverse(walker);
    pugi::xml_attribute top = node.attribute("indexed");
    if (top) {
        pugi::xml_node n = node;
        walker.for_each(n);
    }
}

// Alternate content in styles (xf, font… wrapped in mc:AlternateContent) is
// replaced by its fallback: every reader and every index counts the plain form.
void resolveAlternateContent(pugi::xml_node root)
{
    std::vector<pugi::xml_node> found;
    struct Walker : pugi::xml_tree_walker {
        std::vector<pugi::xml_node>* found;
        bool for_each(pugi::xml_node& n) override
        {
            if (localName(n.name()) == "AlternateContent") found->push_back(n);
            return true;
        }
    } walker;
    walker.found = &found;
    root.traverse(walker);
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        pugi::xml_node ac = *it;
        pugi::xml_node parent = ac.parent();
        pugi::xml_node fallback;
        for (pugi::xml_node c : ac.children())
            if (localName(c.name()) == "Fallback") fallback = c;
        if (fallback)
            for (pugi::xml_node c : fallback.children()) parent.insert_copy_before(c, ac);
        parent.remove_child(ac);
    }
}

// Theme colours and scheme fonts of a book whose theme differs from the result's
// become what they showed in their own book.
void resolveThemeColors(pugi::xml_node node, const std::vector<std::string>& theme)
{
    std::vector<pugi::xml_node> nodes{node};
    struct Walker : pugi::xml_tree_walker {
        std::vector<pugi::xml_node>* nodes;
        bool for_each(pugi::xml_node& n) override
        {
            nodes->push_back(n);
            return true;
        }
    } walker;
    walker.nodes = &nodes;
    node.traverse(walker);
    for (pugi::xml_node n : nodes) {
        if (n.type() != pugi::node_element) continue;
        if (std::string_view(n.name()) == "scheme" && std::string_view(n.parent().name()) == "font" && n.parent().child("name")) {
            n.parent().remove_child(n);
            continue;
        }
        pugi::xml_attribute t = n.attribute("theme");
        if (!t) continue;
        const int i = t.as_int(-1);
        if (i < 0 || i >= int(theme.size())) continue;
        const double tint = n.attribute("tint").as_double(0.0);
        n.remove_attribute(t);
        n.remove_attribute("tint");
        n.remove_attribute("rgb");
        n.append_attribute("rgb") = applyTint(theme[std::size_t(i)], tint).c_str();
    }
}

void setNormalFont(StyleMap& map, const pugi::xml_node& root)
{
    const pugi::xml_node f = root.child("fonts").child("font");
    map.normalFontName = f.child("name").attribute("val").value();
    map.normalFontSize = f.child("sz").attribute("val").as_double();
    map.normalFont = map.normalFontName + " " + f.child("sz").attribute("val").value();
}

void setCount(pugi::xml_node section)
{
    if (!section) return;
    int n = 0;
    for (pugi::xml_node c : section.children())
        if (c.type() == pugi::node_element) ++n;
    if (!section.attribute("count")) section.append_attribute("count");
    section.attribute("count") = n;
}

} // namespace

std::vector<std::string> themeColors(const std::string& themeXml)
{
    pugi::xml_document doc;
    if (declaresDoctype(themeXml) || !doc.load_buffer(themeXml.data(), themeXml.size())) return {};
    pugi::xml_node scheme;
    struct Finder : pugi::xml_tree_walker {
        pugi::xml_node* found;
        bool for_each(pugi::xml_node& n) override
        {
            if (localName(n.name()) == "clrScheme") {
                *found = n;
                return false;
            }
            return true;
        }
    } finder;
    finder.found = &scheme;
    doc.traverse(finder);
    if (!scheme) return {};
    auto colour = [&](const char* name) -> std::string {
        for (pugi::xml_node c : scheme.children()) {
            if (localName(c.name()) != name) continue;
            for (pugi::xml_node v : c.children()) {
                if (localName(v.name()) == "srgbClr") return std::string("FF") + v.attribute("val").value();
                if (localName(v.name()) == "sysClr") return std::string("FF") + v.attribute("lastClr").value();
            }
        }
        return "FF000000";
    };
    // Theme index 0 is lt1 and 1 is dk1: the scheme lists them the other way round.
    return {colour("lt1"), colour("dk1"), colour("lt2"), colour("dk2"), colour("accent1"), colour("accent2"),
            colour("accent3"), colour("accent4"), colour("accent5"), colour("accent6"), colour("hlink"), colour("folHlink")};
}

std::string themeSchemes(const std::string& themeXml)
{
    pugi::xml_document doc;
    if (declaresDoctype(themeXml) || !doc.load_buffer(themeXml.data(), themeXml.size())) return themeXml;
    std::string out;
    struct Finder : pugi::xml_tree_walker {
        std::string* out;
        bool for_each(pugi::xml_node& n) override
        {
            if (localName(n.name()) == "clrScheme" || localName(n.name()) == "fontScheme") {
                pugi::xml_document copy;
                pugi::xml_node c = copy.append_copy(n);
                c.remove_attribute("name");   // the name alone does not change a colour
                *out += nodeXml(copy);
            }
            return true;
        }
    } finder;
    finder.out = &out;
    doc.traverse(finder);
    return out;
}

std::string applyTint(const std::string& argb, double tint)
{
    if (argb.size() != 8) return argb;
    const int rgb = std::stoi(argb.substr(2), nullptr, 16);
    double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    if (tint == 0.0) return argb;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    double h = 0, s = 0, l = (mx + mn) / 2;
    if (mx != mn) {
        const double d = mx - mn;
        s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
        if (mx == r) h = (g - b) / d + (g < b ? 6 : 0);
        else if (mx == g) h = (b - r) / d + 2;
        else h = (r - g) / d + 4;
        h /= 6;
    }
    l = tint < 0 ? l * (1 + tint) : l * (1 - tint) + tint;
    auto hue = [](double p, double q, double t) {
        if (t < 0) t += 1;
        if (t > 1) t -= 1;
        if (t < 1.0 / 6) return p + (q - p) * 6 * t;
        if (t < 0.5) return q;
        if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
        return p;
    };
    if (s == 0) r = g = b = l;
    else {
        const double q = l < 0.5 ? l * (1 + s) : l + s - l * s, p = 2 * l - q;
        r = hue(p, q, h + 1.0 / 3);
        g = hue(p, q, h);
        b = hue(p, q, h - 1.0 / 3);
    }
    char out[9];
    std::snprintf(out, sizeof out, "FF%02X%02X%02X", int(std::lround(r * 255)), int(std::lround(g * 255)), int(std::lround(b * 255)));
    return out;
}

bool isDateFormat(int id, std::string_view code)
{
    // Built-in dates, the Japanese ones included (27-31, 34-36 and 50-58, where 55 and
    // 56 are "yyyy年m月" and "m月d日" again); 32, 33 are times of day.
    if (id < 164 && code.empty())
        return (id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) || (id >= 50 && id <= 58);
    bool date = false;
    std::string lowered(code);
    for (char& c : lowered) c = char(std::tolower((unsigned char)c));
    if (lowered.find("general") != std::string::npos) return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            i = code.find('"', i + 1);
            if (i == std::string_view::npos) break;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;
        } else if (c == '[') {
            const std::size_t end = code.find(']', i);
            const std::string_view inner = code.substr(i + 1, end == std::string_view::npos ? 0 : end - i - 1);
            // [h], [mm], [ss]: an elapsed time, which must not move.
            if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 'm' || inner[0] == 'M' || inner[0] == 's' || inner[0] == 'S'))
                return false;
            if (end == std::string_view::npos) break;
            i = end;
        } else if (c == 'd' || c == 'D' || c == 'y' || c == 'Y' || c == 'e' || c == 'g' || c == 'G') {
            date = true;
        } else if (c == ';') {
            break;   // the first section decides
        }
    }
    return date;
}

std::vector<bool> dateStyles(const std::string& stylesXml)
{
    pugi::xml_document doc;
    if (declaresDoctype(stylesXml) || !doc.load_buffer(stylesXml.data(), stylesXml.size())) return {};
    const pugi::xml_node root = doc.document_element();
    std::map<int, std::string> codes;
    for (pugi::xml_node f : root.child("numFmts").children("numFmt")) codes[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
    std::vector<bool> out;
    for (pugi::xml_node x : root.child("cellXfs").children("xf")) {
        const int id = x.attribute("numFmtId").as_int();
        const auto it = codes.find(id);
        out.push_back(isDateFormat(id, it == codes.end() ? std::string_view() : std::string_view(it->second)));
    }
    return out;
}

std::string blankStylesXml()
{
    return kBlankStyles;
}

const std::vector<std::string>& defaultPalette()
{
    static const std::vector<std::string> palette = [] {
        const char* rgb[] = {"000000", "FFFFFF", "FF0000", "00FF00", "0000FF", "FFFF00", "FF00FF", "00FFFF",
                             "000000", "FFFFFF", "FF0000", "00FF00", "0000FF", "FFFF00", "FF00FF", "00FFFF",
                             "800000", "008000", "000080", "808000", "800080", "008080", "C0C0C0", "808080",
                             "9999FF", "993366", "FFFFCC", "CCFFFF", "660066", "FF8080", "0066CC", "CCCCFF",
                             "000080", "FF00FF", "FFFF00", "00FFFF", "800080", "800000", "008080", "0000FF",
                             "00CCFF", "CCFFFF", "CCFFCC", "FFFF99", "99CCFF", "FF99CC", "CC99FF", "FFCC99",
                             "3366FF", "33CCCC", "99CC00", "FFCC00", "FF9900", "FF6600", "666699", "969696",
                             "003366", "339966", "003300", "333300", "993300", "993366", "333399", "333333"};
        std::vector<std::string> v;
        for (const char* c : rgb) v.push_back(std::string("FF") + c);
        return v;
    }();
    return palette;
}

StyleMerger::StyleMerger()
{
    m_doc.load_string(kBlankStyles);
}

pugi::xml_node StyleMerger::section(const char* name)
{
    pugi::xml_node root = m_doc.document_element();
    if (pugi::xml_node s = root.child(name)) return s;
    // Insert in schema order.
    int rank = 0;
    for (int i = 0; i < int(std::size(kOrder)); ++i)
        if (std::string_view(kOrder[i]) == name) rank = i;
    for (pugi::xml_node c : root.children()) {
        int r = int(std::size(kOrder));
        for (int i = 0; i < int(std::size(kOrder)); ++i)
            if (std::string_view(kOrder[i]) == c.name()) r = i;
        if (r > rank) {
            pugi::xml_node s = root.insert_child_before(name, c);
            return s;
        }
    }
    return root.append_child(name);
}

StyleMap StyleMerger::adopt(const std::string& stylesXml, const std::filesystem::path& file)
{
    pugi::xml_document doc;
    parseXml(doc, stylesXml, file, "xl/styles.xml");
    m_doc.reset(doc);
    resolveAlternateContent(m_doc.document_element());
    m_pristine = false;
    m_changed = false;
    m_indexed = false;
    StyleMap map;
    const pugi::xml_node root = m_doc.document_element();
    int n = 0;
    for (pugi::xml_node x : root.child("cellXfs").children("xf")) map.xf.push_back(n++), (void)x;
    n = 0;
    for (pugi::xml_node x : root.child("dxfs").children("dxf")) map.dxf.push_back(n++), (void)x;
    n = 0;
    for (pugi::xml_node x : root.child("fonts").children("font")) map.font.push_back(n++), (void)x;
    if (map.xf.empty()) map.xf.push_back(0);
    setNormalFont(map, root);
    return map;
}

void StyleMerger::index()
{
    if (m_indexed) return;
    m_indexed = true;
    const pugi::xml_node root = m_doc.document_element();
    m_palette = paletteOf(root);
    for (pugi::xml_node f : root.child("numFmts").children("numFmt"))
        m_nextNumFmt = std::max(m_nextNumFmt, f.attribute("numFmtId").as_int() + 1);
    // A format the adopted book defines is custom whatever its id (Gnumeric numbers
    // its own from 100); below 164 it would take the meaning of a built-in format
    // that another book uses. It moves to a free id, and the xfs follow.
    std::set<int> defined;
    for (pugi::xml_node f : root.child("numFmts").children("numFmt")) {
        pugi::xml_attribute id = f.attribute("numFmtId");
        const std::string code = f.attribute("formatCode").value();
        const bool first = defined.insert(id.as_int()).second;   // readers take the first of an id
        if (id.as_int() < 164) {
            if (first) {
                const auto known = m_numFmtByCode.find(code);
                m_adoptedMoves[id.as_int()] = known != m_numFmtByCode.end() ? known->second : m_nextNumFmt++;
            }
            id = m_adoptedMoves[id.as_int()];
        }
        if (first) m_numFmtByCode.emplace(code, id.as_int());
    }
    {
        // One definition per id: equal codes now share theirs, and of an id defined
        // twice the first is the one readers took.
        std::set<int> seen;
        pugi::xml_node numFmts = root.child("numFmts");
        for (pugi::xml_node f = numFmts.child("numFmt"); f;) {
            pugi::xml_node next = f.next_sibling("numFmt");
            if (!seen.insert(f.attribute("numFmtId").as_int()).second) numFmts.remove_child(f);
            f = next;
        }
    }
    if (!m_adoptedMoves.empty()) {
        auto move = [&](pugi::xml_attribute a) {
            if (const auto it = m_adoptedMoves.find(a.as_int()); a && it != m_adoptedMoves.end()) a = it->second;
        };
        for (const char* section : {"cellStyleXfs", "cellXfs"})
            for (pugi::xml_node x : root.child(section).children("xf")) move(x.attribute("numFmtId"));
        for (pugi::xml_node d : root.child("dxfs").children("dxf")) move(d.child("numFmt").attribute("numFmtId"));
        m_changed = true;
    }
    auto fill = [](pugi::xml_node section, const char* child, std::unordered_map<std::string, int>& into) {
        int i = 0;
        for (pugi::xml_node c : section.children(child)) into.emplace(nodeXml(c), i++);
    };
    fill(root.child("fonts"), "font", m_fonts);
    fill(root.child("fills"), "fill", m_fills);
    fill(root.child("borders"), "border", m_borders);
    fill(root.child("cellStyleXfs"), "xf", m_styleXfs);
    fill(root.child("cellXfs"), "xf", m_cellXfs);
    fill(root.child("dxfs"), "dxf", m_dxfs);
    int i = 0;
    for (pugi::xml_node c : root.child("cellStyles").children("cellStyle")) m_cellStyleNames.emplace(c.attribute("name").value(), i++);
}

StyleMap StyleMerger::merge(const std::string& stylesXml, const std::filesystem::path& file, const std::vector<std::string>& theme)
{
    if (m_pristine) return adopt(stylesXml, file);
    index();
    pugi::xml_document doc;
    parseXml(doc, stylesXml, file, "xl/styles.xml");
    const pugi::xml_node src = doc.document_element();
    resolveAlternateContent(src);
    const std::vector<std::string> srcPalette = paletteOf(src);
    const bool convertColors = srcPalette != m_palette;
    StyleMap map;
    map.identity = false;
    setNormalFont(map, src);
    m_changed = true;

    // Number formats: ids the book does not define are built-in and stay; every
    // format it defines is custom whatever its id, shares the id of an equal code
    // or takes a free id from 164 on.
    std::map<int, int>& numFmt = map.numFmt;
    auto customId = [&](const std::string& code) {
        auto it = m_numFmtByCode.find(code);
        if (it == m_numFmtByCode.end()) {
            const int newId = m_nextNumFmt++;
            pugi::xml_node n = section("numFmts").append_child("numFmt");
            n.append_attribute("numFmtId") = newId;
            n.append_attribute("formatCode") = code.c_str();
            it = m_numFmtByCode.emplace(code, newId).first;
        }
        return it->second;
    };
    for (pugi::xml_node f : src.child("numFmts").children("numFmt")) {
        const int id = f.attribute("numFmtId").as_int();
        if (numFmt.count(id)) continue;   // the first definition of an id counts, as readers take it
        numFmt[id] = customId(f.attribute("formatCode").value());
    }
    auto mapNumFmt = [&](int id) { auto it = numFmt.find(id); return it == numFmt.end() ? id : it->second; };

    auto mergeList = [&](pugi::xml_node srcSection, const char* child, const char* targetSection,
                         std::unordered_map<std::string, int>& known, bool colors) {
        std::vector<int> out;
        for (pugi::xml_node c : srcSection.children(child)) {
            pugi::xml_document tmp;
            pugi::xml_node copy = tmp.append_copy(c);
            // A dxf carries its format's code: its id is the result's id of that code.
            if (pugi::xml_node f = copy.child("numFmt"); f && f.attribute("formatCode"))
                if (pugi::xml_attribute a = f.attribute("numFmtId")) a = customId(f.attribute("formatCode").value());
            if (colors && convertColors) resolveIndexedColors(copy, srcPalette);
            if (colors && !theme.empty()) resolveThemeColors(copy, theme);
            const std::string key = nodeXml(copy);
            auto it = known.find(key);
            if (it == known.end()) {
                pugi::xml_node sec = section(targetSection);
                int count = 0;
                for (pugi::xml_node e : sec.children(child)) ++count, (void)e;
                sec.append_copy(copy);
                it = known.emplace(key, count).first;
            }
            out.push_back(it->second);
        }
        return out;
    };
    map.font = mergeList(src.child("fonts"), "font", "fonts", m_fonts, true);
    const std::vector<int> fills = mergeList(src.child("fills"), "fill", "fills", m_fills, true);
    const std::vector<int> borders = mergeList(src.child("borders"), "border", "borders", m_borders, true);
    map.dxf = mergeList(src.child("dxfs"), "dxf", "dxfs", m_dxfs, true);
    auto at = [](const std::vector<int>& v, int i) { return i >= 0 && i < int(v.size()) ? v[std::size_t(i)] : 0; };

    auto mergeXfs = [&](pugi::xml_node srcSection, const char* targetSection, std::unordered_map<std::string, int>& known,
                        const std::vector<int>* parents) {
        std::vector<int> out;
        for (pugi::xml_node x : srcSection.children("xf")) {
            pugi::xml_document tmp;
            pugi::xml_node copy = tmp.append_copy(x);
            if (auto a = copy.attribute("numFmtId")) a = mapNumFmt(a.as_int());
            if (auto a = copy.attribute("fontId")) a = at(map.font, a.as_int());
            if (auto a = copy.attribute("fillId")) a = at(fills, a.as_int());
            if (auto a = copy.attribute("borderId")) a = at(borders, a.as_int());
            if (parents)
                if (auto a = copy.attribute("xfId")) a = at(*parents, a.as_int());
            const std::string key = nodeXml(copy);
            auto it = known.find(key);
            if (it == known.end()) {
                pugi::xml_node sec = section(targetSection);
                int count = 0;
                for (pugi::xml_node e : sec.children("xf")) ++count, (void)e;
                sec.append_copy(copy);
                it = known.emplace(key, count).first;
            }
            out.push_back(it->second);
        }
        return out;
    };
    const std::vector<int> styleXfs = mergeXfs(src.child("cellStyleXfs"), "cellStyleXfs", m_styleXfs, nullptr);
    map.xf = mergeXfs(src.child("cellXfs"), "cellXfs", m_cellXfs, &styleXfs);
    if (map.xf.empty()) map.xf.push_back(0);

    // Named cell styles: a name already in the result keeps the result's meaning;
    // the cells keep their look through their own xf.
    for (pugi::xml_node cs : src.child("cellStyles").children("cellStyle")) {
        const std::string name = cs.attribute("name").value();
        if (m_cellStyleNames.count(name)) continue;
        pugi::xml_node sec = section("cellStyles");
        pugi::xml_node n = sec.append_copy(cs);
        if (auto a = n.attribute("xfId")) a = at(styleXfs, a.as_int());
        m_cellStyleNames.emplace(name, int(m_cellStyleNames.size()));
    }

    // Custom table styles the result lacks come along by name.
    std::set<std::string> tableStyles;
    for (pugi::xml_node t : m_doc.document_element().child("tableStyles").children("tableStyle"))
        tableStyles.insert(t.attribute("name").value());
    for (pugi::xml_node t : src.child("tableStyles").children("tableStyle")) {
        if (tableStyles.count(t.attribute("name").value())) continue;
        pugi::xml_node n = section("tableStyles").append_copy(t);
        for (pugi::xml_node e : n.children("tableStyleElement"))
            if (auto a = e.attribute("dxfId")) a = at(map.dxf, a.as_int());
    }
    return map;
}

std::string StyleMerger::xml() const
{
    pugi::xml_node root = m_doc.document_element();
    // name is required; some writers leave it out of the built-in Normal style.
    int unnamed = 0;
    for (pugi::xml_node cs : root.child("cellStyles").children("cellStyle"))
        if (!cs.attribute("name"))
            cs.prepend_attribute("name") = cs.attribute("builtinId").as_int(-1) == 0 ? "Normal" : ("Style " + std::to_string(++unnamed)).c_str();
    for (const char* name : {"numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs", "cellStyles", "dxfs", "tableStyles"})
        setCount(root.child(name));
    return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + "\n" + nodeXml(m_doc);
}

} // namespace workbook::ooxml
