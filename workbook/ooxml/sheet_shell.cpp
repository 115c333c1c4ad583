#include "sheet_shell.h"

#include "../digit_widths.h"
#include "package_xml.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace workbook::ooxml {

namespace {

bool isNumber(std::string_view s)
{
    if (s.empty()) return false;
    char* end = nullptr;
    const std::string t(s);
    std::strtod(t.c_str(), &end);
    return end && *end == '\0';
}

} // namespace

bool scaleColumnWidths(pugi::xml_node root, int from, int to)
{
    auto text = [](double pixels, int digit) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.12g", std::round(pixels / digit * 256) / 256);
        return std::string(buf);
    };
    for (pugi::xml_node col : root.child("cols").children("col"))
        if (pugi::xml_attribute w = col.attribute("width")) w = text(w.as_double() * from, to).c_str();
    if (pugi::xml_node pr = root.child("sheetFormatPr")) {
        if (pugi::xml_attribute w = pr.attribute("defaultColWidth")) w = text(w.as_double() * from, to).c_str();
        else pr.append_attribute("defaultColWidth") = text(defaultColumnPixels(pr.attribute("baseColWidth").as_double(8), from), to).c_str();
    }
    return root.child("cols") || root.child("sheetFormatPr");
}

void transformSheetShell(pugi::xml_document& doc, CopyPlan& copy, bool selected, FormulaRebinder& rebinder, bool& dirty)
{
    SourceState& st = *copy.state;
    pugi::xml_node root = doc.document_element();

    // Views: only view 0 exists in the result; exactly one sheet is selected.
    bool first = true;
    for (pugi::xml_node view = root.child("sheetViews").child("sheetView"); view;) {
        pugi::xml_node next = view.next_sibling("sheetView");
        if (view.attribute("workbookViewId").as_int() != 0 || !first) {
            root.child("sheetViews").remove_child(view);
            dirty = true;
        } else {
            first = false;
            const bool want = selected;
            if (view.attribute("tabSelected").as_bool() != want) {
                view.remove_attribute("tabSelected");
                if (want) view.prepend_attribute("tabSelected") = "1";
                dirty = true;
            }
        }
        view = next;
    }
    if (pugi::xml_node views = root.child("sheetViews"); views && !views.first_child()) {
        root.remove_child(views);
        dirty = true;
    }
    if (pugi::xml_node custom = root.child("customSheetViews")) {
        root.remove_child(custom);
        dirty = true;
    }
    if (st.digitWidth && st.digitWidth != st.resultDigitWidth && scaleColumnWidths(root, st.digitWidth, st.resultDigitWidth)) dirty = true;
    if (!st.styles.identity)
        for (pugi::xml_node col : root.child("cols").children("col"))
            if (pugi::xml_attribute s = col.attribute("style")) {
                const int v = st.styles.mapXf(s.as_int());
                if (v != s.as_int()) {
                    s = v;
                    dirty = true;
                }
            }

    std::vector<pugi::xml_node> doomed;
    int linksOut = 0;
    struct Walker : pugi::xml_tree_walker {
        std::function<bool(pugi::xml_node&)> f;
        bool for_each(pugi::xml_node& n) override { return f(n); }
    } walker;
    walker.f = [&](pugi::xml_node& n) {
        if (n.type() != pugi::node_element) return true;
        const std::string_view name = n.name();
        const std::string_view local = localName(name);
        if (local == "formula" || local == "formula1" || local == "formula2" || name == "xm:f") {
            if (auto r = rebinder.rewrite(st, &copy, n.text().get(), Use::Cell)) {
                n.text().set(r->c_str());
                dirty = true;
            }
        } else if (local == "cfvo") {
            pugi::xml_attribute v = n.attribute("val");
            if (v && !isNumber(v.value()))
                if (auto r = rebinder.rewrite(st, &copy, v.value(), Use::Cell)) {
                    v = r->c_str();
                    dirty = true;
                }
        } else if (local == "tabColor" && !st.themeColors.empty()) {
            pugi::xml_attribute t = n.attribute("theme");
            const int i = t.as_int(-1);
            if (t && i >= 0 && i < int(st.themeColors.size())) {
                const std::string rgb = applyTint(st.themeColors[std::size_t(i)], n.attribute("tint").as_double(0.0));
                n.remove_attribute(t);
                n.remove_attribute("tint");
                n.append_attribute("rgb") = rgb.c_str();
                dirty = true;
            }
        } else if (local == "cfRule" && !st.styles.identity) {
            if (pugi::xml_attribute d = n.attribute("dxfId")) {
                const int v = st.styles.mapDxf(d.as_int());
                if (v != d.as_int()) {
                    d = v;
                    dirty = true;
                }
            }
        } else if (name == "hyperlink") {
            if (pugi::xml_attribute loc = n.attribute("location")) {
                if (auto r = rebinder.rewrite(st, &copy, loc.value(), Use::Hyperlink)) {
                    loc = r->c_str();
                    dirty = true;
                } else if (!n.attribute("r:id") && pointsOutside(st, loc.value())) {
                    // A link to a sheet this result does not hold opens it in its
                    // own workbook.
                    const std::string id = "rIdSource" + std::to_string(++linksOut);
                    if (!root.attribute("xmlns:r")) root.append_attribute("xmlns:r") = ns::rel;
                    n.append_attribute("r:id") = id.c_str();
                    if (rebinder.collecting()) {
                        copy.rels.push_back({id, std::string(rt::office) + "hyperlink", uriEscape(st.pkg->file().filename().string()), true});
                        rebinder.noteLinkToSource(st);
                    }
                    dirty = true;
                }
            }
        } else if (name == "phoneticPr" && !st.styles.identity) {
            if (pugi::xml_attribute fa = n.attribute("fontId")) {
                const int v = st.styles.mapFont(fa.as_int());
                if (v != fa.as_int()) {
                    fa = v;
                    dirty = true;
                }
            }
        } else if ((name == "control" || name == "oleObject") && !copy.vmlBlocks.empty()) {
            if (pugi::xml_attribute sid = n.attribute("shapeId")) {
                const int old = sid.as_int();
                if (auto it = copy.vmlBlocks.find(old / 1024); it != copy.vmlBlocks.end() && it->first != it->second) {
                    sid = it->second * 1024 + old % 1024;
                    dirty = true;
                }
            }
        }
        if (!copy.droppedRelIds.empty())
            for (pugi::xml_attribute a : n.attributes()) {
                const std::string_view an = a.name();
                if ((an == "r:id" || an == "r:embed" || an == "r:link") && copy.droppedRelIds.count(a.value())) {
                    if (name == "pageSetup") n.remove_attribute(a);
                    else doomed.push_back(n);
                    dirty = true;
                    break;
                }
            }
        return true;
    };
    root.traverse(walker);
    for (pugi::xml_node n : doomed) {
        pugi::xml_node target = n;
        for (pugi::xml_node up = n.parent(); up && up != root; up = up.parent())
            if (std::string_view(up.name()) == "mc:AlternateContent") target = up;
        pugi::xml_node parent = target.parent();
        parent.remove_child(target);
        while (parent && parent != root && !parent.first_child()) {
            pugi::xml_node up = parent.parent();
            up.remove_child(parent);
            parent = up;
        }
    }
    if (pugi::xml_node parts = root.child("tableParts")) {
        int n = 0;
        for (pugi::xml_node p : parts.children("tablePart")) ++n, (void)p;
        if (parts.attribute("count").as_int() != n) {
            parts.attribute("count") = n;
            dirty = true;
        }
    }
}

} // namespace workbook::ooxml
