#include "sheet_stream.h"

#include "package_xml.h"

#include <charconv>
#include <cstring>

namespace workbook::ooxml {

namespace {

bool nameEnds(char c) { return c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\n' || c == '\r'; }

// The value span of attribute name in a start tag, or npos.
std::pair<std::size_t, std::size_t> attributeSpan(std::string_view tag, std::string_view name)
{
    std::size_t at = 0;
    while ((at = tag.find(name, at)) != std::string_view::npos) {
        const std::size_t eq = at + name.size();
        if (at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n' || tag[at - 1] == '\r')
            && eq + 1 < tag.size() && tag[eq] == '=' && (tag[eq + 1] == '"' || tag[eq + 1] == '\'')) {
            const char quote = tag[eq + 1];
            const std::size_t close = tag.find(quote, eq + 2);
            if (close == std::string_view::npos) return {std::string_view::npos, 0};
            return {eq + 2, close};
        }
        at = eq;
    }
    return {std::string_view::npos, 0};
}

std::string_view attributeValue(std::string_view tag, std::string_view name)
{
    const auto [b, e] = attributeSpan(tag, name);
    return b == std::string_view::npos ? std::string_view() : tag.substr(b, e - b);
}

bool parseInt(std::string_view s, int& v)
{
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Writes tag with the index in attribute name passed through map.
bool remapAttribute(std::string_view tag, std::string_view name, const std::vector<int>& map, std::string& out, bool write)
{
    const auto [b, e] = attributeSpan(tag, name);
    int v = 0;
    if (b == std::string_view::npos || !parseInt(tag.substr(b, e - b), v)) {
        if (write) out.append(tag);
        return false;
    }
    const int mapped = v >= 0 && v < int(map.size()) ? map[std::size_t(v)] : 0;
    if (mapped == v) {
        if (write) out.append(tag);
        return false;
    }
    if (write) {
        out.append(tag.substr(0, b));
        out.append(std::to_string(mapped));
        out.append(tag.substr(e));
    }
    return true;
}

} // namespace

SheetDataSpan findSheetData(std::string_view xml)
{
    SheetDataSpan span;
    std::size_t at = 0;
    while ((at = xml.find("<sheetData", at)) != std::string_view::npos) {
        if (at + 10 < xml.size() && nameEnds(xml[at + 10])) break;
        at += 10;
    }
    if (at == std::string_view::npos) return span;
    const std::size_t gt = xml.find('>', at);
    if (gt == std::string_view::npos) return span;
    span.begin = at;
    if (xml[gt - 1] == '/') {
        span.end = gt + 1;
        return span;
    }
    // Only the small tail follows sheetData: look for its end from the back.
    const std::size_t close = xml.rfind("</sheetData>");
    if (close == std::string_view::npos || close < gt) return SheetDataSpan{};
    span.end = close + 12;
    return span;
}

void rewriteSheetData(std::string_view in, CellRewrite& rw, std::string* out)
{
    const bool write = out != nullptr;
    std::string scratch;
    std::string& o = write ? *out : scratch;
    if (write) o.reserve(o.size() + in.size() + in.size() / 16);
    bool stringCell = false;
    bool dateCell = false;
    std::size_t pos = 0;
    const std::size_t n = in.size();
    while (pos < n) {
        const char* lt = static_cast<const char*>(std::memchr(in.data() + pos, '<', n - pos));
        if (!lt) {
            if (write) o.append(in.substr(pos));
            break;
        }
        const std::size_t at = std::size_t(lt - in.data());
        if (write && at > pos) o.append(in.substr(pos, at - pos));
        const char* gtp = static_cast<const char*>(std::memchr(in.data() + at, '>', n - at));
        if (!gtp) {
            if (write) o.append(in.substr(at));
            break;
        }
        const std::size_t gt = std::size_t(gtp - in.data());
        const std::string_view tag = in.substr(at, gt + 1 - at);
        pos = gt + 1;
        const char c1 = tag.size() > 2 ? tag[1] : '\0';
        std::string stripped;
        if (c1 == 'c' && nameEnds(tag[2]) && rw.dropCellMetadata) {
            for (std::string_view attr : {std::string_view("cm"), std::string_view("vm")}) {
                const std::string_view current = stripped.empty() ? tag : std::string_view(stripped);
                const auto [b, e] = attributeSpan(current, attr);
                if (b == std::string_view::npos) continue;
                // From the space before the name to the closing quote.
                std::string next(current.substr(0, b - attr.size() - 3));
                next.append(current.substr(e + 1));
                stripped = std::move(next);
                rw.changed = true;
            }
        }
        const std::string_view tagView = stripped.empty() ? tag : std::string_view(stripped);
        if (c1 == 'c' && nameEnds(tag[2])) {
            const std::string_view tag = tagView;
            const std::string_view type = attributeValue(tag, "t");
            stringCell = type == "s";
            dateCell = false;
            if (rw.dateXf && (type.empty() || type == "n")) {
                int style = 0;
                const std::string_view sv = attributeValue(tag, "s");
                if (!sv.empty() && !parseInt(sv, style)) style = -1;
                dateCell = style >= 0 && style < int(rw.dateXf->size()) && (*rw.dateXf)[std::size_t(style)];
            }
            if (rw.xf && !rw.xf->empty() && (*rw.xf)[0] != 0 && attributeSpan(tag, "s").first == std::string_view::npos) {
                // A cell without s has style 0 of its own book, which is not the
                // result's style 0.
                rw.changed = true;
                if (write) {
                    const std::size_t close = tag[tag.size() - 2] == '/' ? tag.size() - 2 : tag.size() - 1;
                    o.append(tag.substr(0, close));
                    o.append(" s=\"");
                    o.append(std::to_string((*rw.xf)[0]));
                    o.append("\"");
                    o.append(tag.substr(close));
                }
            } else if (rw.xf) rw.changed |= remapAttribute(tag, "s", *rw.xf, o, write);
            else if (write) o.append(tag);
            if (tag[tag.size() - 2] == '/') stringCell = false;
        } else if (c1 == 'r' && tag.size() > 4 && tag[2] == 'o' && tag[3] == 'w' && nameEnds(tag[4])) {
            if (rw.xf) rw.changed |= remapAttribute(tag, "s", *rw.xf, o, write);
            else if (write) o.append(tag);
        } else if (c1 == 'v' && tag.size() == 3) {   // "<v>"
            const std::size_t close = in.find("</v>", pos);
            if (close == std::string_view::npos) {
                if (write) o.append(in.substr(at));
                break;
            }
            const std::string_view text = in.substr(pos, close - pos);
            int index = 0;
            if (stringCell && rw.sst && parseInt(text, index)) {
                const int mapped = index >= 0 && index < int(rw.sst->size()) ? (*rw.sst)[std::size_t(index)] : index;
                if (mapped != index) rw.changed = true;
                if (write) {
                    o.append("<v>");
                    o.append(std::to_string(mapped));
                    o.append("</v>");
                }
            } else if (dateCell && rw.dateShift != 0) {
                double serial = 0;
                const auto r = std::from_chars(text.data(), text.data() + text.size(), serial);
                const double moved = serial + rw.dateShift;
                if (r.ec == std::errc() && r.ptr == text.data() + text.size() && moved >= 0) {
                    rw.changed = true;
                    if (write) {
                        char buffer[64];
                        const auto w = std::to_chars(buffer, buffer + sizeof buffer, moved);
                        o.append("<v>");
                        o.append(buffer, std::size_t(w.ptr - buffer));
                        o.append("</v>");
                    }
                } else if (write) {
                    o.append(in.substr(at, close + 4 - at));
                }
            } else if (write) {
                o.append(in.substr(at, close + 4 - at));
            }
            pos = close + 4;
        } else if (c1 == 'f' && nameEnds(tag[2])) {
            if (write) o.append(tag);
            if (tag[tag.size() - 2] == '/') continue;
            const std::size_t close = in.find("</f>", pos);
            if (close == std::string_view::npos) {
                if (write) o.append(in.substr(pos));
                break;
            }
            const std::string_view text = in.substr(pos, close - pos);
            std::optional<std::string> replaced;
            if (rw.formula && !text.empty()) replaced = rw.formula(xmlUnescape(text));
            if (replaced) rw.changed = true;
            if (write) {
                if (replaced) o.append(xmlEscape(*replaced));
                else o.append(text);
                o.append("</f>");
            }
            pos = close + 4;
        } else if (write) {
            o.append(tag);
        }
    }
}

void forEachCell(std::string_view in, const CellVisitor& visit)
{
    std::size_t pos = 0;
    std::string_view ref, type;
    bool inCell = false;
    std::string value;
    bool haveValue = false;
    while (pos < in.size()) {
        const std::size_t at = in.find('<', pos);
        if (at == std::string_view::npos) break;
        const std::size_t gt = in.find('>', at);
        if (gt == std::string_view::npos) break;
        const std::string_view tag = in.substr(at, gt + 1 - at);
        pos = gt + 1;
        if (tag.size() > 2 && tag[1] == 'c' && nameEnds(tag[2])) {
            ref = attributeValue(tag, "r");
            type = attributeValue(tag, "t");
            value.clear();
            haveValue = false;
            inCell = tag[tag.size() - 2] != '/';
            if (!inCell) continue;
        } else if (tag == "</c>" && inCell) {
            if (haveValue) visit(ref, type, value);
            inCell = false;
        } else if (inCell && tag == "<v>") {
            const std::size_t close = in.find("</v>", pos);
            if (close == std::string_view::npos) break;
            value = xmlUnescape(in.substr(pos, close - pos));
            haveValue = true;
            pos = close + 4;
        } else if (inCell && tag.size() > 2 && tag[1] == 't' && nameEnds(tag[2]) && tag[tag.size() - 2] != '/') {
            const std::size_t close = in.find("</t>", pos);
            if (close == std::string_view::npos) break;
            value += xmlUnescape(in.substr(pos, close - pos));
            haveValue = true;
            pos = close + 4;
        } else if (inCell && tag.size() > 4 && tag.substr(0, 4) == "<rPh") {
            const std::size_t close = in.find("</rPh>", pos);
            if (close == std::string_view::npos) break;
            pos = close + 6;
        }
    }
}

std::pair<long, int> parseCellRef(std::string_view ref)
{
    std::size_t i = 0;
    int col = 0;
    while (i < ref.size() && ref[i] == '$') ++i;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        col = col * 26 + ((ref[i] & ~0x20) - 'A' + 1);
        if (col > 16384) return {0, 0};
        ++i;
    }
    if (i < ref.size() && ref[i] == '$') ++i;
    long row = 0;
    const std::size_t digits = i;
    while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
        row = row * 10 + (ref[i] - '0');
        if (row > 1048576) return {0, 0};
        ++i;
    }
    if (i != ref.size() || digits == i) return {0, col};
    return {row, col};
}

} // namespace workbook::ooxml
