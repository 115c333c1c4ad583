#include "xml_check.h"

#include "xml_chars.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace workbook::ooxml {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

// One UTF-8 sequence at text[at]: the code point and its length, or kInvalid for
// an overlong form, a surrogate, a value past U+10FFFF or a cut sequence.
char32_t decodeUtf8(std::string_view text, std::size_t at, std::size_t& length)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    length = 1;
    if (lead < 0x80) return lead;
    std::size_t need = 0;
    char32_t value = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) need = 1, value = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) need = 2, value = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0) need = 3, value = lead & 0x07, least = 0x10000;
    else return kInvalid;
    if (at + need >= text.size()) return kInvalid;
    for (std::size_t k = 1; k <= need; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return kInvalid;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kInvalid;
    length = need + 1;
    return value;
}

void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

enum class Utf16 { No, LittleEndian, BigEndian };

// By the byte order mark, or by a first "<" (or white space) written in two bytes.
Utf16 utf16Form(std::string_view bytes)
{
    if (bytes.size() < 2) return Utf16::No;
    const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) return Utf16::LittleEndian;
    if (b0 == 0xFE && b1 == 0xFF) return Utf16::BigEndian;
    if (b1 == 0 && (b0 == '<' || isSpace(char(b0)))) return Utf16::LittleEndian;
    if (b0 == 0 && (b1 == '<' || isSpace(char(b1)))) return Utf16::BigEndian;
    return Utf16::No;
}

// UTF-16 to UTF-8, the byte order mark dropped; false for an odd length or a lone surrogate.
bool fromUtf16(std::string_view bytes, Utf16 form, std::string& out)
{
    if (bytes.size() % 2 != 0) return false;
    out.reserve(bytes.size() + bytes.size() / 2);
    auto unit = [&](std::size_t at) -> char32_t {
        const auto lo = static_cast<unsigned char>(bytes[at]), hi = static_cast<unsigned char>(bytes[at + 1]);
        return form == Utf16::LittleEndian ? char32_t(lo | (hi << 8)) : char32_t((lo << 8) | hi);
    };
    std::size_t at = 0;
    if (bytes.size() >= 2 && unit(0) == 0xFEFF) at = 2;
    for (; at < bytes.size(); at += 2) {
        char32_t c = unit(at);
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (at + 3 >= bytes.size()) return false;
            const char32_t low = unit(at + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        }
        appendUtf8(out, c);
    }
    return true;
}

class Checker {
public:
    explicit Checker(std::string_view text) : m_text(text) {}

    XmlFault run()
    {
        if (m_text.substr(0, 3) == "\xEF\xBB\xBF") m_at = 3;
        if (startsWith("<?xml") && m_at + 5 < m_text.size() && (isSpace(m_text[m_at + 5]) || m_text[m_at + 5] == '?')) {
            m_at += 5;
            if (!until("?>", "XML 宣言が閉じていません")) return m_fault;
        }
        // The prolog, then the root element, then only comments, processing
        // instructions and white space.
        bool rootSeen = false;
        for (;;) {
            skipSpace();
            if (m_at >= m_text.size()) break;
            if (m_text[m_at] != '<') return fail("ルート要素の外に文字があります");
            if (startsWith("<!--")) {
                if (!comment()) return m_fault;
            } else if (startsWith("<?")) {
                if (!instruction()) return m_fault;
            } else if (startsWith("<!DOCTYPE")) {
                return documentType();
            } else if (startsWith("<!")) {
                return fail("ルート要素の外に使えない宣言があります");
            } else if (rootSeen) {
                return fail("ルート要素が二つあります");
            } else {
                if (!element()) return m_fault;
                rootSeen = true;
            }
        }
        if (!rootSeen) return fail("ルート要素がありません");
        return {};
    }

private:
    bool startsWith(std::string_view s) const { return m_text.substr(m_at, s.size()) == s; }

    void skipSpace()
    {
        while (m_at < m_text.size() && isSpace(m_text[m_at])) ++m_at;
    }

    XmlFault fail(const std::string& why)
    {
        m_fault.kind = XmlFault::Kind::Malformed;
        m_fault.offset = std::min(m_at, m_text.size());
        m_fault.why = "XML の形が正しくありません（" + std::to_string(m_fault.offset) + " バイト目: " + why + "）";
        return m_fault;
    }
    bool failed(const std::string& why)
    {
        fail(why);
        return false;
    }
    XmlFault documentType()
    {
        m_fault.kind = XmlFault::Kind::DocumentType;
        m_fault.offset = m_at;
        m_fault.why = kDocumentTypeRefused;
        return m_fault;
    }

    // One character of text at m_at, checked to be a character XML allows.
    bool character()
    {
        const auto byte = static_cast<unsigned char>(m_text[m_at]);
        if (byte >= 0x20 && byte < 0x80) {
            ++m_at;
            return true;
        }
        std::size_t length = 1;
        const char32_t c = decodeUtf8(m_text, m_at, length);
        if (c == kInvalid) return failed("UTF-8 として正しくないバイトがあります");
        if (!isXmlChar(c)) return failed("XML に使えない制御文字があります");
        m_at += length;
        return true;
    }

    // Characters up to and past end; the end must come.
    bool until(std::string_view end, const char* unclosed)
    {
        for (;;) {
            if (m_at >= m_text.size()) return failed(unclosed);
            if (startsWith(end)) {
                m_at += end.size();
                return true;
            }
            if (!character()) return false;
        }
    }

    bool name(std::string_view* out = nullptr)
    {
        const std::size_t start = m_at;
        bool first = true;
        while (m_at < m_text.size()) {
            std::size_t length = 1;
            const char32_t c = decodeUtf8(m_text, m_at, length);
            if (c == kInvalid) return failed("UTF-8 として正しくないバイトがあります");
            if (!(first ? isXmlNameStartChar(c) : isXmlNameChar(c))) break;
            m_at += length;
            first = false;
        }
        if (first) return failed("名前がありません");
        if (out) *out = m_text.substr(start, m_at - start);
        return true;
    }

    bool comment()
    {
        m_at += 4;
        for (;;) {
            if (m_at >= m_text.size()) return failed("コメントが閉じていません");
            if (startsWith("--")) {
                if (startsWith("-->")) {
                    m_at += 3;
                    return true;
                }
                return failed("コメントの中に -- があります");
            }
            if (!character()) return false;
        }
    }

    bool instruction()
    {
        m_at += 2;
        std::string_view target;
        if (!name(&target)) return false;
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
            return failed("XML 宣言が文書の先頭にありません");
        if (startsWith("?>")) {
            m_at += 2;
            return true;
        }
        if (m_at >= m_text.size() || !isSpace(m_text[m_at])) return failed("処理命令の形が正しくありません");
        return until("?>", "処理命令が閉じていません");
    }

    // &name; (the five predefined ones: there is no declaration of any other) or a
    // character reference to a character XML allows.
    bool reference()
    {
        ++m_at;
        if (startsWith("#")) {
            ++m_at;
            const bool hex = startsWith("x");
            if (hex) ++m_at;
            char32_t value = 0;
            std::size_t digits = 0;
            while (m_at < m_text.size() && m_text[m_at] != ';') {
                const char c = m_text[m_at];
                int digit = -1;
                if (c >= '0' && c <= '9') digit = c - '0';
                else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
                if (digit < 0) return failed("文字参照の形が正しくありません");
                value = value * (hex ? 16 : 10) + char32_t(digit);
                if (value > 0x10FFFF) return failed("文字参照が表す文字がありません");
                ++digits;
                ++m_at;
            }
            if (m_at >= m_text.size() || digits == 0) return failed("文字参照の形が正しくありません");
            if (!isXmlChar(value)) return failed("文字参照が XML に使えない文字を指しています");
            ++m_at;
            return true;
        }
        std::string_view entity;
        if (!name(&entity)) return failed("& の後に参照がありません");
        if (m_at >= m_text.size() || m_text[m_at] != ';') return failed("参照が ; で終わっていません");
        if (entity != "lt" && entity != "gt" && entity != "amp" && entity != "quot" && entity != "apos")
            return failed("宣言のない実体 &" + std::string(entity) + "; があります");
        ++m_at;
        return true;
    }

    // A start tag at "<"; pushes the name unless the element is empty.
    bool startTag()
    {
        ++m_at;
        std::string_view tag;
        if (!name(&tag)) return false;
        m_attributes.clear();
        for (;;) {
            const std::size_t before = m_at;
            skipSpace();
            if (m_at >= m_text.size()) return failed("開始タグが閉じていません");
            if (startsWith("/>")) {
                m_at += 2;
                return distinctAttributes();
            }
            if (m_text[m_at] == '>') {
                ++m_at;
                m_open.push_back(tag);
                return distinctAttributes();
            }
            if (m_at == before) return failed("属性の前に空白がありません");
            std::string_view attribute;
            if (!name(&attribute)) return false;
            m_attributes.push_back(attribute);
            skipSpace();
            if (m_at >= m_text.size() || m_text[m_at] != '=') return failed("属性に = がありません");
            ++m_at;
            skipSpace();
            if (m_at >= m_text.size() || (m_text[m_at] != '"' && m_text[m_at] != '\'')) return failed("属性の値が引用符で囲まれていません");
            const char quote = m_text[m_at++];
            for (;;) {
                if (m_at >= m_text.size()) return failed("属性の値が閉じていません");
                const char c = m_text[m_at];
                if (c == quote) {
                    ++m_at;
                    break;
                }
                if (c == '<') return failed("属性の値に < があります");
                if (c == '&') {
                    if (!reference()) return false;
                } else if (!character()) {
                    return false;
                }
            }
        }
    }

    bool distinctAttributes()
    {
        if (m_attributes.size() < 2) return true;
        std::sort(m_attributes.begin(), m_attributes.end());
        if (std::adjacent_find(m_attributes.begin(), m_attributes.end()) != m_attributes.end())
            return failed("同じ属性が二度あります");
        return true;
    }

    bool endTag()
    {
        m_at += 2;
        std::string_view tag;
        if (!name(&tag)) return false;
        skipSpace();
        if (m_at >= m_text.size() || m_text[m_at] != '>') return failed("終了タグが閉じていません");
        if (tag != m_open.back()) return failed("終了タグ </" + std::string(tag) + "> が開始タグ <" + std::string(m_open.back()) + "> と合いません");
        ++m_at;
        m_open.pop_back();
        return true;
    }

    // The root element and everything in it, without recursion: the depth of a
    // hostile part costs memory for its names only.
    bool element()
    {
        m_open.clear();
        if (!startTag()) return false;
        while (!m_open.empty()) {
            if (m_at >= m_text.size()) return failed("要素 <" + std::string(m_open.back()) + "> が閉じないまま終わっています");
            const char c = m_text[m_at];
            if (c == '<') {
                if (startsWith("</")) {
                    if (!endTag()) return false;
                } else if (startsWith("<!--")) {
                    if (!comment()) return false;
                } else if (startsWith("<![CDATA[")) {
                    m_at += 9;
                    if (!until("]]>", "CDATA が閉じていません")) return false;
                } else if (startsWith("<!DOCTYPE")) {
                    documentType();
                    return false;
                } else if (startsWith("<!")) {
                    return failed("要素の中に使えない宣言があります");
                } else if (startsWith("<?")) {
                    if (!instruction()) return false;
                } else if (!startTag()) {
                    return false;
                }
            } else if (c == '&') {
                if (!reference()) return false;
            } else if (c == ']' && startsWith("]]>")) {
                return failed("文字データの中に ]]> があります");
            } else if (!character()) {
                return false;
            }
        }
        return true;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    XmlFault m_fault;
    std::vector<std::string_view> m_open;
    std::vector<std::string_view> m_attributes;
};

} // namespace

bool looksLikeXml(std::string_view bytes)
{
    if (utf16Form(bytes) != Utf16::No) return true;
    std::size_t at = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    if (at == 3) return true;
    while (at < bytes.size() && isSpace(bytes[at])) ++at;
    return at < bytes.size() && bytes[at] == '<';
}

bool isUtf16Xml(std::string_view bytes) { return utf16Form(bytes) != Utf16::No; }

XmlFault checkXml(std::string_view bytes)
{
    const Utf16 form = utf16Form(bytes);
    if (form == Utf16::No) return Checker(bytes).run();
    std::string text;
    if (!fromUtf16(bytes, form, text)) {
        XmlFault fault;
        fault.kind = XmlFault::Kind::Malformed;
        fault.why = "XML の形が正しくありません（UTF-16 として正しくないバイトがあります）";
        return fault;
    }
    return Checker(text).run();
}

} // namespace workbook::ooxml
