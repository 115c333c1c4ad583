#pragma once
// A pull tokenizer for the parts the engine reads without building a tree (sheet
// data, shared strings): it yields each token with its bytes as written, so that
// untouched text can be copied as it is, and it accepts only well-formed XML —
// comments, CDATA, processing instructions, both quote kinds, whitespace around
// "=", character references and the five predefined entities are read as XML
// reads them; invalid UTF-8, raw control characters, undefined entities,
// mismatched or unclosed tags and any document type declaration are refused.
//
// The text may arrive in chunks: next() answers NeedMore when a token runs past
// the end of what was given and more is to come; the caller then appends the
// next chunk (it may drop the bytes before pos first) and asks again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace workbook::ooxml {

// Equality of short names without a library call: element and attribute names
// are compared once or more per token.
inline bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

enum class XmlTokenKind { StartTag, EndTag, Text, CData, Comment, ProcessingInstruction };

struct XmlToken {
    XmlTokenKind kind = XmlTokenKind::Text;
    std::string_view raw;        // the token's bytes, markup included
    std::string_view name;       // element name of a tag, target of a processing instruction
    bool selfClosing = false;    // <x/>: a start tag that is also its end
    // The content of Text (undecoded: entity references as written) and of
    // CData (the characters between the brackets).
    std::string_view content() const;
};

struct XmlAttribute {
    std::string_view name;
    std::string_view rawValue;   // between the quotes, entity references as written
    std::size_t valueBegin = 0;  // offset of rawValue in the start tag
    std::size_t nameBegin = 0;   // offset of the name in the start tag
};

class XmlScanner {
public:
    enum class Step { Token, NeedMore, End, Error };

    // The next token of buffer at pos (which advances past it). final: nothing
    // follows buffer. Text runs may be handed out in several Text tokens.
    Step next(std::string_view buffer, std::size_t& pos, bool final, XmlToken& token);

    // Why the last Error, in Japanese as the package check words its reasons (the
    // same fault reads alike whichever of the two found it), and the offset in the
    // whole text; fault() is the sentence for the user, with both.
    const std::string& error() const { return m_error; }
    std::uint64_t errorOffset() const { return m_errorOffset; }
    std::string fault() const;
    bool refusedDoctype() const { return m_doctype; }
    // Elements open after the last token (the root counts).
    std::size_t depth() const { return m_open.size(); }
    // The attributes of the start tag just handed out, in order.
    const std::vector<XmlAttribute>& attributes() const { return m_attrs; }
    // The caller dropped n bytes before pos: keeps error offsets right.
    void consumed(std::size_t n) { m_base += n; }

private:
    Step fail(std::size_t at, std::string why);
    Step failAt(std::string_view buffer, std::size_t at);   // a character refused at buffer[at]
    Step startTag(std::string_view buffer, std::size_t& pos, bool final, XmlToken& token);
    Step endTag(std::string_view buffer, std::size_t& pos, bool final, XmlToken& token);
    Step text(std::string_view buffer, std::size_t& pos, bool final, XmlToken& token);

    std::string m_names;                 // the open elements' names, one after another
    std::vector<std::uint32_t> m_open;   // their lengths
    bool m_started = false;      // any token seen (a declaration must come first)
    bool m_rootSeen = false;
    bool m_rootClosed = false;
    bool m_doctype = false;
    bool m_bom = false;
    std::uint64_t m_base = 0;
    std::string m_error;
    std::uint64_t m_errorOffset = 0;
    std::vector<XmlAttribute> m_attrs;   // of the last start tag
};

// The attributes of a start tag the scanner accepted, in order.
void xmlAttributes(std::string_view startTag, std::vector<XmlAttribute>& out);
// One attribute of an accepted start tag; false when absent.
bool findXmlAttribute(std::string_view startTag, std::string_view name, XmlAttribute& out);

// Appends the characters raw (accepted text) stands for: references resolved,
// line ends read as XML reads them ("\r\n" and "\r" as "\n").
void appendXmlText(std::string_view raw, std::string& out);
// Same for CDATA content (line ends only).
void appendXmlCData(std::string_view raw, std::string& out);
// Same for an attribute value (also tabs and line ends as spaces).
void appendXmlAttributeValue(std::string_view raw, std::string& out);
std::string xmlAttributeValue(std::string_view raw);

// Empty when text is a well-formed XML document (as the scanner reads it);
// else why not, with the byte offset (XmlScanner::fault()). doctype is set when it holds a document
// type declaration.
std::string xmlWellFormedness(std::string_view text, bool* doctype = nullptr);

// XML's white space, as it surrounds numbers in element content.
std::string_view trimXmlSpace(std::string_view s);

} // namespace workbook::ooxml
