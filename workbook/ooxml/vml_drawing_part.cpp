#include "vml_drawing_part.h"

#include "../error.h"
#include "package_xml.h"
#include "xml_scanner.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace workbook::ooxml {

std::string transformVml(CopyPlan& copy, std::string text, const std::string& part, int& nextBlock)
{
    // Ids ("_x0000_s1025") stand in attribute values; read as XML tokens, text
    // and comments that look alike stay as they are.
    XmlScanner scanner;
    XmlToken token;
    std::size_t pos = 0;
    std::string out;
    out.reserve(text.size());
    auto renumber = [&](std::string_view value) {
        std::string fresh;
        std::size_t at = 0, hit;
        while ((hit = value.find("_x0000_s", at)) != std::string_view::npos) {
            hit += 8;
            fresh.append(value.substr(at, hit - at));
            std::size_t end = hit;
            while (end < value.size() && std::isdigit((unsigned char)value[end]) && end - hit < 9) ++end;
            const int id = std::atoi(std::string(value.substr(hit, end - hit)).c_str());
            auto it = copy.vmlBlocks.find(id / 1024);
            fresh += end == hit ? std::string() : std::to_string(it != copy.vmlBlocks.end() ? it->second * 1024 + id % 1024 : id);
            at = end;
        }
        fresh.append(value.substr(at));
        return fresh;
    };
    for (;;) {
        const XmlScanner::Step step = scanner.next(text, pos, true, token);
        if (step == XmlScanner::Step::End) break;
        if (step == XmlScanner::Step::Error)
            throw Error(ErrorCode::Corrupt, copy.state->pkg->file(), {}, part + ": " + scanner.fault());
        if (token.kind != XmlTokenKind::StartTag) {
            out.append(token.raw);
            continue;
        }
        const std::string_view raw = token.raw;
        std::size_t copied = 0;
        for (const XmlAttribute& a : scanner.attributes()) {
            std::string value;
            if (localName(token.name) == "idmap" && a.name == "data") {
                std::string_view list = a.rawValue;
                std::size_t start = 0;
                while (start <= list.size()) {
                    const std::size_t comma = std::min(list.find(',', start), list.size());
                    const int old = std::atoi(std::string(list.substr(start, comma - start)).c_str());
                    const int block = nextBlock++;
                    copy.vmlBlocks[old] = block;
                    value += (value.empty() ? "" : ",") + std::to_string(block);
                    start = comma + 1;
                }
            } else if (!copy.vmlBlocks.empty() && a.rawValue.find("_x0000_s") != std::string_view::npos) {
                value = renumber(a.rawValue);
            } else {
                continue;
            }
            out.append(raw.substr(copied, a.valueBegin - copied));
            out += value;
            copied = a.valueBegin + a.rawValue.size();
        }
        out.append(raw.substr(copied));
    }
    return out;
}

} // namespace workbook::ooxml
