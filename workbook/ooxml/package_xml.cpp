#include "package_xml.h"

#include "../error.h"
#include "xml_check.h"
#include "xml_scanner.h"
#include "zip_package.h"

#include <sstream>

namespace workbook::ooxml {

bool declaresDoctype(std::string_view text)
{
    // Declarations (and so entities) can only stand in the prolog, before the
    // root element; the prolog is all that needs looking at.
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos && at + 1 < text.size()) {
        const char next = text[at + 1];
        if (next == '!') {
            if (text.compare(at, 9, "<!DOCTYPE") == 0 || text.compare(at, 8, "<!ENTITY") == 0) return true;
            if (text.compare(at, 4, "<!--") == 0) {
                const std::size_t end = text.find("-->", at + 4);
                if (end == std::string_view::npos) return false;
                at = end + 3;
                continue;
            }
        } else if (next != '?') {
            return false;   // the root element
        }
        ++at;
    }
    return false;
}

namespace {

// Why pugixml refused a part, worded as the tokenizer words its reasons: the
// sentence reaches the user inside a Japanese message.
const char* parseFault(pugi::xml_parse_status status)
{
    switch (status) {
    case pugi::status_out_of_memory: return "メモリが足りません";
    case pugi::status_unrecognized_tag: return "使えない宣言があります";
    case pugi::status_bad_pi: return "処理命令が正しくありません";
    case pugi::status_bad_comment: return "コメントが正しくありません";
    case pugi::status_bad_cdata: return "CDATA が正しくありません";
    case pugi::status_bad_doctype: return kDocumentTypeRefused;
    case pugi::status_bad_pcdata: return "文字データが正しくありません";
    case pugi::status_bad_start_element: return "開始タグが正しくありません";
    case pugi::status_bad_attribute: return "属性が正しくありません";
    case pugi::status_bad_end_element: return "終了タグが正しくありません";
    case pugi::status_end_element_mismatch: return "終了タグが開始タグと合いません";
    case pugi::status_append_invalid_root: return "ルート要素が正しくありません";
    case pugi::status_no_document_element: return "ルート要素がありません";
    default: return "読めません";
    }
}

} // namespace

void parseXml(pugi::xml_document& doc, std::string_view text, const std::filesystem::path& file, const std::string& part)
{
    if (declaresDoctype(text)) throw Error(ErrorCode::Corrupt, file, {}, part + ": " + kDocumentTypeRefused);
    const pugi::xml_parse_result result =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    if (!result)
        throw Error(ErrorCode::Corrupt, file, {},
                    part + ": XML の形が正しくありません（" + std::to_string(result.offset) + " バイト目: " + parseFault(result.status) + "）");
}

std::vector<Relationship> parseRelationships(std::string_view text, const std::string& sourcePart, const std::filesystem::path& file)
{
    pugi::xml_document doc;
    parseXml(doc, text, file, relsPartOf(sourcePart));
    std::vector<Relationship> rels;
    for (pugi::xml_node r : doc.document_element().children()) {
        if (localName(r.name()) != "Relationship") continue;
        Relationship rel;
        rel.id = r.attribute("Id").value();
        rel.type = r.attribute("Type").value();
        rel.target = r.attribute("Target").value();
        rel.external = std::string_view(r.attribute("TargetMode").value()) == "External";
        if (!rel.external) rel.part = resolvePartTarget(sourcePart, rel.target);
        rels.push_back(std::move(rel));
    }
    return rels;
}

std::string ContentTypes::typeOf(const std::string& part) const
{
    if (auto it = overrides.find(partKey(part)); it != overrides.end()) return it->second;
    const auto dot = part.rfind('.');
    if (dot != std::string::npos)
        if (auto it = defaults.find(partKey(part.substr(dot + 1))); it != defaults.end()) return it->second;
    return {};
}

ContentTypes parseContentTypes(std::string_view text, const std::filesystem::path& file)
{
    pugi::xml_document doc;
    parseXml(doc, text, file, "[Content_Types].xml");
    ContentTypes types;
    for (pugi::xml_node n : doc.document_element().children()) {
        const std::string_view name = localName(n.name());
        if (name == "Default")
            types.defaults[partKey(n.attribute("Extension").value())] = n.attribute("ContentType").value();
        else if (name == "Override") {
            std::string part = n.attribute("PartName").value();
            if (!part.empty() && part.front() == '/') part.erase(0, 1);
            types.overrides[partKey(part)] = n.attribute("ContentType").value();
        }
    }
    return types;
}

std::string xmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    appendXmlEscaped(text, out);
    return out;
}

void appendXmlEscaped(std::string_view text, std::string& out)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        default: out.push_back(c);
        }
    }
}

std::string xmlUnescape(std::string_view text)
{
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        const std::size_t semi = text.find(';', i);
        if (semi == std::string_view::npos) {
            out.push_back('&');
            continue;
        }
        const std::string_view entity = text.substr(i + 1, semi - i - 1);
        if (entity == "amp") out.push_back('&');
        else if (entity == "lt") out.push_back('<');
        else if (entity == "gt") out.push_back('>');
        else if (entity == "quot") out.push_back('"');
        else if (entity == "apos") out.push_back('\'');
        else if (!entity.empty() && entity[0] == '#') {
            unsigned long cp = 0;
            try {
                cp = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X')
                         ? std::stoul(std::string(entity.substr(2)), nullptr, 16)
                         : std::stoul(std::string(entity.substr(1)));
            } catch (...) {
                out.append(text.substr(i, semi - i + 1));
                i = semi;
                continue;
            }
            if (cp < 0x80) out.push_back(char(cp));
            else if (cp < 0x800) { out.push_back(char(0xC0 | (cp >> 6))); out.push_back(char(0x80 | (cp & 0x3F))); }
            else if (cp < 0x10000) { out.push_back(char(0xE0 | (cp >> 12))); out.push_back(char(0x80 | ((cp >> 6) & 0x3F))); out.push_back(char(0x80 | (cp & 0x3F))); }
            else { out.push_back(char(0xF0 | (cp >> 18))); out.push_back(char(0x80 | ((cp >> 12) & 0x3F))); out.push_back(char(0x80 | ((cp >> 6) & 0x3F))); out.push_back(char(0x80 | (cp & 0x3F))); }
        } else {
            out.append(text.substr(i, semi - i + 1));
        }
        i = semi;
    }
    return out;
}

namespace {
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};
} // namespace

std::string nodeXml(const pugi::xml_node& node)
{
    StringWriter w;
    node.print(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(w.out);
}

bool unprefixMainNamespace(std::string& xml)
{
    // Read as XML tokens, so that markup-like text in comments and CDATA stays
    // as it is; a part that is not well-formed is left for its parser to refuse.
    XmlScanner scanner;
    XmlToken token;
    std::size_t pos = 0;
    std::string out, prefix;
    for (;;) {
        const XmlScanner::Step step = scanner.next(xml, pos, true, token);
        if (step == XmlScanner::Step::End) break;
        if (step != XmlScanner::Step::Token) return false;
        if (prefix.empty()) {
            if (token.kind != XmlTokenKind::StartTag) {
                out.append(token.raw);
                continue;
            }
            const std::size_t colon = token.name.find(':');
            if (colon == std::string_view::npos) return false;
            prefix.assign(token.name.substr(0, colon));
            std::vector<XmlAttribute> attrs;
            xmlAttributes(token.raw, attrs);
            bool bound = false, hasDefault = false;
            for (const XmlAttribute& a : attrs) {
                bound |= a.name == "xmlns:" + prefix && xmlAttributeValue(a.rawValue) == ns::main;
                hasDefault |= a.name == "xmlns";
            }
            if (!bound) return false;
            out += '<';
            out.append(token.raw.substr(2 + prefix.size(), token.name.size() - prefix.size() - 1));
            if (!hasDefault) out += std::string(" xmlns=\"") + ns::main + "\"";
            out.append(token.raw.substr(1 + token.name.size()));
            continue;
        }
        const bool start = token.kind == XmlTokenKind::StartTag, end = token.kind == XmlTokenKind::EndTag;
        if ((start || end) && token.name.size() > prefix.size() && token.name.compare(0, prefix.size(), prefix) == 0
            && token.name[prefix.size()] == ':') {
            out += start ? "<" : "</";
            out.append(token.raw.substr((start ? 1 : 2) + prefix.size() + 1));
            continue;
        }
        out.append(token.raw);
    }
    if (prefix.empty()) return false;
    xml = std::move(out);
    return true;
}

std::string_view localName(std::string_view qname)
{
    const auto colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

} // namespace workbook::ooxml
