#include "xml_scanner.h"

#include "xml_check.h"
#include "xml_chars.h"

#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace workbook::ooxml {

namespace {

// Byte classes, looked up once per byte on the hot paths.
enum : std::uint8_t {
    kNameStart = 1,
    kNameChar = 2,
    kSpace = 4,
    kPlainText = 8,
    kPlainValue = 16,
    // Plain in an attribute value and not the quote that would close it: a value
    // made only of these needs no check of its own once its quote is found.
    kPlainInDouble = 32,
    kPlainInSingle = 64,
};
constexpr std::array<std::uint8_t, 256> kClasses = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
        std::uint8_t k = 0;
        if (start) k |= kNameStart | kNameChar;
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') k |= kNameChar;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') k |= kSpace;
        // Bytes that stand for themselves: ASCII characters other than markup.
        const bool plain = (c >= 0x20 && c < 0x80) || c == '\t' || c == '\n' || c == '\r';
        if (plain && c != '<' && c != '&' && c != ']') k |= kPlainText;
        if (plain && c != '<' && c != '&') k |= kPlainValue;
        if (plain && c != '<' && c != '&' && c != '"') k |= kPlainInDouble;
        if (plain && c != '<' && c != '&' && c != '\'') k |= kPlainInSingle;
        t[std::size_t(c)] = k;
    }
    return t;
}();
// The offset of the first byte at or after i that may not be plain: one of the
// three stops, a control character or a byte past ASCII; sixteen bytes at a
// time, so that a value's end costs no mispredicted loop exit. Near the end of
// the bytes it stops early; the caller's byte loop goes on from there.
inline std::size_t skipPlain(const unsigned char* p, std::size_t i, std::size_t n, char a, char b, char c)
{
#if defined(__SSE2__)
    const __m128i sa = _mm_set1_epi8(a), sb = _mm_set1_epi8(b), sc = _mm_set1_epi8(c), space = _mm_set1_epi8(0x20);
    while (i + 16 <= n) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Signed: bytes past ASCII read as negative, below the space too.
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, sa), _mm_cmpeq_epi8(x, sb)),
                                          _mm_or_si128(_mm_cmpeq_epi8(x, sc), _mm_cmplt_epi8(x, space)));
        if (const int m = _mm_movemask_epi8(stop)) return i + std::size_t(__builtin_ctz(unsigned(m)));
        i += 16;
    }
#else
    (void)p, (void)n, (void)a, (void)b, (void)c;
#endif
    return i;
}

inline bool isSpace(unsigned char c) { return kClasses[c] & kSpace; }
inline bool isNameStart(unsigned char c) { return kClasses[c] & kNameStart; }
inline bool isNameChar(unsigned char c) { return kClasses[c] & kNameChar; }

// A code point XML allows in a document.
bool isXmlChar(std::uint32_t cp)
{
    if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
    if (cp < 0xD800) return true;
    if (cp < 0xE000) return false;
    if (cp < 0xFFFE) return true;
    return cp >= 0x10000 && cp <= 0x10FFFF;
}

// Length of the UTF-8 sequence at p (of at most n bytes), its code point in cp;
// 0 when it is not UTF-8 (overlong, a surrogate, past U+10FFFF); -1 when it is
// cut off by the end of the bytes.
int utf8At(const unsigned char* p, std::size_t n, std::uint32_t& cp)
{
    const unsigned char c = p[0];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    int len;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return 0;
    for (int i = 1; i < len; ++i) {
        if (std::size_t(i) >= n) return -1;
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;   // overlong
    if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) return 0;
    return len;
}

// Length of the UTF-8 sequence at p encoding an XML character; 0 when invalid;
// -1 when it is cut off by the end of the bytes.
int charLength(const unsigned char* p, std::size_t n)
{
    std::uint32_t cp = 0;
    const int len = utf8At(p, n, cp);
    if (len <= 0) return len;
    return isXmlChar(cp) ? len : 0;
}

// Why the character at p (one charLength refused) cannot stand in XML, worded as
// the package check words it.
const char* badCharacter(const unsigned char* p, std::size_t n)
{
    if (p[0] < 0x20) return "XML に使えない制御文字があります";
    std::uint32_t cp = 0;
    if (utf8At(p, n, cp) <= 0) return "UTF-8 として正しくないバイトがあります";
    return "XML に使えない文字があります";
}

// Whether a name holding bytes past ASCII is one XML allows: UTF-8, starting with
// a character names may start with and holding only characters names may hold.
bool validName(std::string_view name)
{
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    for (std::size_t i = 0; i < name.size();) {
        std::uint32_t cp = 0;
        const int len = utf8At(p + i, name.size() - i, cp);
        if (len <= 0 || !(i == 0 ? isXmlNameStartChar(cp) : isXmlNameChar(cp))) return false;
        i += std::size_t(len);
    }
    return true;
}

// The offset of the first byte in [b, e) that is not a valid XML character, or e.
std::size_t firstBadChar(std::string_view s, std::size_t b, std::size_t e)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = b; i < e;) {
        if (p[i] >= 0x20 && p[i] < 0x80) {
            ++i;
            continue;
        }
        const int len = charLength(p + i, e - i);
        if (len <= 0) return i;
        i += std::size_t(len);
    }
    return e;
}

// Whether s holds '&' or one of a, b, c: the bytes decoding would change. A
// plain loop, called per cell value: find_first_of makes a call per byte.
inline bool holdsReferenceOr(std::string_view s, char a, char b, char c)
{
    for (const char x : s)
        if (x == '&' || x == a || x == b || x == c) return true;
    return false;
}

bool isAscii(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

void appendUtf8(std::uint32_t cp, std::string& out)
{
    if (cp < 0x80) out.push_back(char(cp));
    else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// The reference "&…;" at s[at]: its length and the code point it stands for;
// length 0 when it is not a valid reference; -1 when cut off (no ';' in reach).
constexpr std::size_t kMaxReference = 40;
long referenceAt(std::string_view s, std::size_t at, std::uint32_t& cp)
{
    std::size_t semi = at + 1;
    while (semi < s.size() && s[semi] != ';' && semi - at < kMaxReference) ++semi;
    if (semi >= s.size()) return -1;
    if (s[semi] != ';') return 0;
    const std::string_view name = s.substr(at + 1, semi - at - 1);
    const long len = long(semi - at + 1);
    if (name == "amp") cp = '&';
    else if (name == "lt") cp = '<';
    else if (name == "gt") cp = '>';
    else if (name == "quot") cp = '"';
    else if (name == "apos") cp = '\'';
    else if (name.size() >= 2 && name[0] == '#') {
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return 0;
        std::uint64_t v = 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return 0;
            v = v * (hex ? 16 : 10) + std::uint64_t(d);
            if (v > 0x10FFFF) return 0;
        }
        if (!isXmlChar(std::uint32_t(v))) return 0;
        cp = std::uint32_t(v);
    } else {
        return 0;
    }
    return len;
}

// A reference checkCharData refused: worded by what it is, so that the reader
// knows what to mend.
constexpr char kBadReference[] = "reference";

std::string referenceFault(std::string_view s, std::size_t at)
{
    std::size_t semi = at + 1;
    while (semi < s.size() && s[semi] != ';' && semi - at < kMaxReference) ++semi;
    if (semi >= s.size() || s[semi] != ';' || semi == at + 1) return "& の後に参照がありません（& そのものは &amp; と書きます）";
    const std::string_view name = s.substr(at + 1, semi - at - 1);
    if (name[0] == '#') return "文字参照 &" + std::string(name) + "; の形が正しくないか、XML に使えない文字を指しています";
    return "宣言のない実体 &" + std::string(name) + "; があります";
}

// Checks the references and characters of text or an attribute value in [b, e):
// null when fine, else why (and where, in bad); kBadReference for a reference
// (referenceFault says why).
const char* checkCharData(std::string_view s, std::size_t b, std::size_t e, bool attribute, std::size_t& bad)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::uint8_t plain = attribute ? kPlainValue : kPlainText;
    for (std::size_t i = b; i < e;) {
        while (i < e && (kClasses[p[i]] & plain)) ++i;
        if (i >= e) break;
        const auto c = p[i];
        if (c == '&') {
            std::uint32_t cp = 0;
            const long len = referenceAt(s.substr(0, e), i, cp);
            if (len <= 0) {
                bad = i;
                return kBadReference;
            }
            i += std::size_t(len);
            continue;
        }
        if (c == '<' && attribute) {
            bad = i;
            return "属性の値に < があります";
        }
        if (c == ']' && !attribute && s.compare(i, 3, "]]>") == 0) {
            bad = i;
            return "文字データの中に ]]> があります";
        }
        if (c >= 0x20 && c < 0x80) {
            ++i;
            continue;
        }
        const int len = charLength(p + i, e - i);
        if (len <= 0) {
            bad = i;
            return badCharacter(p + i, e - i);
        }
        i += std::size_t(len);
    }
    return nullptr;
}

template <typename Normalise>
void decode(std::string_view raw, std::string& out, bool references, Normalise space)
{
    out.reserve(out.size() + raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '&' && references) {
            std::uint32_t cp = 0;
            const long len = referenceAt(raw, i, cp);
            if (len > 0) {
                appendUtf8(cp, out);
                i += std::size_t(len) - 1;
                continue;
            }
        }
        if (c == '\r') {
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            out.push_back(space('\n'));
            continue;
        }
        out.push_back(space(c));
    }
}

// Member by member: a whole temporary copied in makes the next reads of the
// token wait for its stores to land (a hot spot on large sheets).
inline void setToken(XmlToken& token, XmlTokenKind kind, std::string_view raw, std::string_view name, bool selfClosing)
{
    token.kind = kind;
    token.raw = raw;
    token.name = name;
    token.selfClosing = selfClosing;
}

} // namespace

std::string_view XmlToken::content() const
{
    if (kind == XmlTokenKind::CData) return raw.substr(9, raw.size() - 12);
    return raw;
}

XmlScanner::Step XmlScanner::fail(std::size_t at, std::string why)
{
    m_error = std::move(why);
    m_errorOffset = m_base + at;
    return Step::Error;
}

XmlScanner::Step XmlScanner::failAt(std::string_view b, std::size_t at)
{
    return fail(at, badCharacter(reinterpret_cast<const unsigned char*>(b.data()) + at, b.size() - at));
}

std::string XmlScanner::fault() const
{
    return "XML の形が正しくありません（" + std::to_string(m_errorOffset) + " バイト目: " + m_error + "）";
}

XmlScanner::Step XmlScanner::next(std::string_view b, std::size_t& pos, bool final, XmlToken& token)
{
    if (!m_error.empty()) return Step::Error;
    const std::size_t n = b.size();
    if (pos >= n) {
        if (!final) return Step::NeedMore;
        if (!m_rootSeen) return fail(pos, "ルート要素がありません");
        if (!m_open.empty()) return fail(pos, "要素 <" + m_names.substr(m_names.size() - m_open.back()) + "> が閉じないまま終わっています");
        return Step::End;
    }
    if (m_base + pos == 0 && !m_started) {
        // A byte-order mark may precede everything.
        if (n < 3 && !final && std::string_view("\xEF\xBB\xBF").substr(0, n) == b) return Step::NeedMore;
        if (b.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            setToken(token, XmlTokenKind::Text, b.substr(0, 3), {}, false);
            pos = 3;
            m_started = true;
            m_bom = true;   // the declaration may still follow
            return Step::Token;
        }
    }
    if (b[pos] != '<') return text(b, pos, final, token);
    if (pos + 1 >= n) return final ? fail(pos, "< の後が切れています") : Step::NeedMore;
    const char c1 = b[pos + 1];
    if (c1 == '/') return endTag(b, pos, final, token);
    if (c1 == '?') {
        std::size_t i = pos + 2;
        while (i < n && isNameChar(static_cast<unsigned char>(b[i]))) ++i;
        if (i >= n) return final ? fail(pos, "処理命令が閉じていません") : Step::NeedMore;
        const std::string_view target = b.substr(pos + 2, i - pos - 2);
        if (target.empty() || !isNameStart(static_cast<unsigned char>(target[0])) || (!isAscii(target) && !validName(target)))
            return fail(pos, "処理命令の名前が正しくありません");
        if (target.find(':') != std::string_view::npos) return fail(pos, "処理命令の名前に : があります");
        const std::size_t end = b.find("?>", i);
        if (end == std::string_view::npos) return final ? fail(pos, "処理命令が閉じていません") : Step::NeedMore;
        if (end > i && !isSpace(static_cast<unsigned char>(b[i]))) return fail(i, "処理命令の形が正しくありません");
        if (const std::size_t bad = firstBadChar(b, pos + 2, end); bad != end) return failAt(b, bad);
        const bool declaration = target == "xml";
        if (!declaration && target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
            return fail(pos, "XML 宣言が文書の先頭にありません");
        if (declaration && (m_base + pos != (m_bom ? 3u : 0u) || m_rootSeen)) return fail(pos, "XML 宣言が文書の先頭にありません");
        setToken(token, XmlTokenKind::ProcessingInstruction, b.substr(pos, end + 2 - pos), target, false);
        pos = end + 2;
        m_started = true;
        return Step::Token;
    }
    if (c1 == '!') {
        if (n - pos < 9 && !final && b.compare(pos, 4, "<!--") != 0) {
            const std::string_view have = b.substr(pos);
            for (std::string_view start : {std::string_view("<!--"), std::string_view("<![CDATA["), std::string_view("<!DOCTYPE")})
                if (start.substr(0, std::min(have.size(), start.size())) == have.substr(0, std::min(have.size(), start.size()))) return Step::NeedMore;
        }
        if (b.compare(pos, 4, "<!--") == 0) {
            const std::size_t dashes = b.find("--", pos + 4);
            if (dashes == std::string_view::npos || dashes + 2 >= n)
                return final ? fail(pos, "コメントが閉じていません") : Step::NeedMore;
            if (b[dashes + 2] != '>') return fail(dashes, "コメントの中に -- があります");
            if (const std::size_t bad = firstBadChar(b, pos + 4, dashes); bad != dashes) return failAt(b, bad);
            setToken(token, XmlTokenKind::Comment, b.substr(pos, dashes + 3 - pos), {}, false);
            pos = dashes + 3;
            m_started = true;
            return Step::Token;
        }
        if (b.compare(pos, 9, "<![CDATA[") == 0) {
            if (m_open.empty()) return fail(pos, "ルート要素の外に CDATA があります");
            const std::size_t end = b.find("]]>", pos + 9);
            if (end == std::string_view::npos) return final ? fail(pos, "CDATA が閉じていません") : Step::NeedMore;
            if (const std::size_t bad = firstBadChar(b, pos + 9, end); bad != end) return failAt(b, bad);
            setToken(token, XmlTokenKind::CData, b.substr(pos, end + 3 - pos), {}, false);
            pos = end + 3;
            return Step::Token;
        }
        if (b.compare(pos, 9, "<!DOCTYPE") == 0) {
            m_doctype = true;
            return fail(pos, kDocumentTypeRefused);
        }
        return fail(pos, "使えない宣言があります");
    }
    return startTag(b, pos, final, token);
}

XmlScanner::Step XmlScanner::startTag(std::string_view b, std::size_t& pos, bool final, XmlToken& token)
{
    const std::size_t n = b.size();
    auto more = [&](const char* why) { return final ? fail(pos, why) : Step::NeedMore; };
    if (m_rootClosed) return fail(pos, "ルート要素が二つあります");
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    std::size_t i = pos + 1;
    if (!isNameStart(p[i])) return fail(pos, "< の後に名前がありません");
    unsigned high = 0;   // any byte past ASCII in the name
    while (i < n && isNameChar(p[i])) high |= p[i++];
    if (i >= n) return more("開始タグが閉じていません");
    const std::string_view name = b.substr(pos + 1, i - pos - 1);
    if (high >= 0x80 && !validName(name)) return fail(pos, "名前に使えない文字があります");
    m_attrs.clear();
    bool selfClosing = false;
    for (;;) {
        const std::size_t wsFrom = i;
        while (i < n && isSpace(p[i])) ++i;
        if (i >= n) return more("開始タグが閉じていません");
        const char c = b[i];
        if (c == '>') {
            ++i;
            break;
        }
        if (c == '/') {
            if (i + 1 >= n) return more("開始タグが閉じていません");
            if (b[i + 1] != '>') return fail(i, "開始タグの / の後に > がありません");
            i += 2;
            selfClosing = true;
            break;
        }
        if (i == wsFrom) return fail(i, "属性の前に空白がありません");
        const std::size_t nameAt = i;
        if (!isNameStart(static_cast<unsigned char>(c))) return fail(i, "属性の名前がありません");
        unsigned attrHigh = 0;
        while (i < n && isNameChar(p[i])) attrHigh |= p[i++];
        if (i >= n) return more("開始タグが閉じていません");
        const std::string_view attr = b.substr(nameAt, i - nameAt);
        if (attrHigh >= 0x80 && !validName(attr)) return fail(nameAt, "名前に使えない文字があります");
        while (i < n && isSpace(p[i])) ++i;
        if (i >= n) return more("開始タグが閉じていません");
        if (b[i] != '=') return fail(i, "属性に = がありません");
        ++i;
        while (i < n && isSpace(p[i])) ++i;
        if (i >= n) return more("開始タグが閉じていません");
        const char quote = b[i];
        if (quote != '"' && quote != '\'') return fail(i, "属性の値が引用符で囲まれていません");
        // Most values are short and plain: one pass finds the quote and shows
        // that nothing before it needs a check. Anything else takes the full one.
        const std::uint8_t plain = quote == '"' ? kPlainInDouble : kPlainInSingle;
        std::size_t close = skipPlain(p, i + 1, n, quote, '<', '&');
        if (close >= n || b[close] != quote)
            while (close < n && (kClasses[p[close]] & plain)) ++close;
        if (close >= n || b[close] != quote) {
            close = b.find(quote, i + 1);
            if (close == std::string_view::npos) return more("属性の値が閉じていません");
            std::size_t bad = 0;
            if (const char* why = checkCharData(b, i + 1, close, true, bad))
                return fail(bad, why == kBadReference ? referenceFault(b.substr(0, close), bad) : why);
        }
        for (const XmlAttribute& seen : m_attrs)
            if (sameName(seen.name, attr)) return fail(nameAt, "属性 " + std::string(attr) + " が二度あります");
        // Offsets from the tag's start, so that they hold for the token handed out.
        m_attrs.push_back({attr, b.substr(i + 1, close - i - 1), i + 1 - pos, nameAt - pos});
        i = close + 1;
    }
    if (m_open.empty() && m_rootSeen) return fail(pos, "ルート要素が二つあります");
    m_rootSeen = true;
    m_started = true;
    if (selfClosing) {
        if (m_open.empty()) m_rootClosed = true;
    } else {
        m_names.append(name);
        m_open.push_back(std::uint32_t(name.size()));
    }
    setToken(token, XmlTokenKind::StartTag, b.substr(pos, i - pos), name, selfClosing);
    pos = i;
    return Step::Token;
}

XmlScanner::Step XmlScanner::endTag(std::string_view b, std::size_t& pos, bool final, XmlToken& token)
{
    const std::size_t n = b.size();
    std::size_t i = pos + 2;
    while (i < n && isNameChar(static_cast<unsigned char>(b[i]))) ++i;
    const std::size_t nameEnd = i;
    while (i < n && isSpace(static_cast<unsigned char>(b[i]))) ++i;
    if (i >= n) return final ? fail(pos, "終了タグが閉じていません") : Step::NeedMore;
    if (b[i] != '>') return fail(i, "終了タグが閉じていません");
    const std::string_view name = b.substr(pos + 2, nameEnd - pos - 2);
    if (m_open.empty()) return fail(pos, "開始タグのない終了タグがあります");
    const std::string_view open = std::string_view(m_names).substr(m_names.size() - m_open.back());
    if (!sameName(name, open)) return fail(pos, "終了タグ </" + std::string(name) + "> が開始タグ <" + std::string(open) + "> と合いません");
    m_names.resize(m_names.size() - m_open.back());
    m_open.pop_back();
    if (m_open.empty()) m_rootClosed = true;
    setToken(token, XmlTokenKind::EndTag, b.substr(pos, i + 1 - pos), name, false);
    pos = i + 1;
    return Step::Token;
}

XmlScanner::Step XmlScanner::text(std::string_view b, std::size_t& pos, bool final, XmlToken& token)
{
    const std::size_t n = b.size();
    if (!m_open.empty()) {
        // Cell values and most other text are plain ASCII up to the next tag: one
        // pass finds the tag and shows there is nothing to check; anything else
        // (a reference, "]", bytes past ASCII, the end of the chunk) is read below.
        const auto* p = reinterpret_cast<const unsigned char*>(b.data());
        std::size_t i = skipPlain(p, pos, n, '<', '&', ']');
        if (i >= n || p[i] != '<')
            while (i < n && (kClasses[p[i]] & kPlainText)) ++i;
        if (i < n && p[i] == '<') {
            setToken(token, XmlTokenKind::Text, b.substr(pos, i - pos), {}, false);
            pos = i;
            m_started = true;
            return Step::Token;
        }
    }
    const void* lt = std::memchr(b.data() + pos, '<', n - pos);
    std::size_t end = lt ? std::size_t(static_cast<const char*>(lt) - b.data()) : n;
    if (!lt && !final) {
        // Hand out what cannot change with the next bytes: not a reference,
        // a character or a "]]>" cut in two.
        std::size_t cut = n;
        const std::size_t amp = b.rfind('&', n - 1);
        if (amp != std::string_view::npos && amp >= pos && b.find(';', amp) == std::string_view::npos) cut = amp;
        // A UTF-8 sequence whose lead byte stands in the last three bytes may
        // go on in the next chunk.
        for (std::size_t back = 1; back <= 3 && cut >= pos + back; ++back) {
            const auto lead = static_cast<unsigned char>(b[cut - back]);
            if ((lead & 0xC0) == 0x80) continue;
            const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (len > back) cut -= back;
            break;
        }
        while (cut > pos && b[cut - 1] == ']') --cut;
        if (cut == pos) return Step::NeedMore;
        end = cut;
    }
    if (m_open.empty()) {
        for (std::size_t i = pos; i < end; ++i)
            if (!isSpace(static_cast<unsigned char>(b[i]))) return fail(i, "ルート要素の外に文字があります");
    } else {
        std::size_t bad = 0;
        if (const char* why = checkCharData(b.substr(0, end), pos, end, false, bad))
            return fail(bad, why == kBadReference ? referenceFault(b.substr(0, end), bad) : why);
    }
    setToken(token, XmlTokenKind::Text, b.substr(pos, end - pos), {}, false);
    pos = end;
    if (!m_open.empty() || m_rootSeen) m_started = true;
    return Step::Token;
}

void xmlAttributes(std::string_view tag, std::vector<XmlAttribute>& out)
{
    out.clear();
    std::size_t i = 1;
    while (i < tag.size() && isNameChar(static_cast<unsigned char>(tag[i]))) ++i;
    for (;;) {
        while (i < tag.size() && isSpace(static_cast<unsigned char>(tag[i]))) ++i;
        if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') return;
        XmlAttribute a;
        a.nameBegin = i;
        while (i < tag.size() && isNameChar(static_cast<unsigned char>(tag[i]))) ++i;
        a.name = tag.substr(a.nameBegin, i - a.nameBegin);
        while (i < tag.size() && tag[i] != '"' && tag[i] != '\'') ++i;
        if (i >= tag.size()) return;
        const char quote = tag[i];
        const std::size_t close = tag.find(quote, i + 1);
        if (close == std::string_view::npos) return;
        a.valueBegin = i + 1;
        a.rawValue = tag.substr(i + 1, close - i - 1);
        out.push_back(a);
        i = close + 1;
    }
}

bool findXmlAttribute(std::string_view tag, std::string_view name, XmlAttribute& out)
{
    std::size_t i = 1;
    while (i < tag.size() && isNameChar(static_cast<unsigned char>(tag[i]))) ++i;
    for (;;) {
        while (i < tag.size() && isSpace(static_cast<unsigned char>(tag[i]))) ++i;
        if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') return false;
        const std::size_t nameBegin = i;
        while (i < tag.size() && isNameChar(static_cast<unsigned char>(tag[i]))) ++i;
        const std::string_view attr = tag.substr(nameBegin, i - nameBegin);
        while (i < tag.size() && tag[i] != '"' && tag[i] != '\'') ++i;
        if (i >= tag.size()) return false;
        const std::size_t close = tag.find(tag[i], i + 1);
        if (close == std::string_view::npos) return false;
        if (attr == name) {
            out.name = attr;
            out.nameBegin = nameBegin;
            out.valueBegin = i + 1;
            out.rawValue = tag.substr(i + 1, close - i - 1);
            return true;
        }
        i = close + 1;
    }
}

void appendXmlText(std::string_view raw, std::string& out)
{
    if (!holdsReferenceOr(raw, '\r', '\r', '\r')) {
        out.append(raw);
        return;
    }
    decode(raw, out, true, [](char c) { return c; });
}

void appendXmlCData(std::string_view raw, std::string& out)
{
    decode(raw, out, false, [](char c) { return c; });
}

void appendXmlAttributeValue(std::string_view raw, std::string& out)
{
    if (!holdsReferenceOr(raw, '\t', '\n', '\r')) {
        out.append(raw);
        return;
    }
    // References are resolved after the white space is read as spaces, so that
    // "&#10;" stays a line end.
    out.reserve(out.size() + raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '&') {
            std::uint32_t cp = 0;
            const long len = referenceAt(raw, i, cp);
            if (len > 0) {
                appendUtf8(cp, out);
                i += std::size_t(len) - 1;
                continue;
            }
        }
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        out.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
    }
}

std::string xmlAttributeValue(std::string_view raw)
{
    std::string out;
    appendXmlAttributeValue(raw, out);
    return out;
}

std::string xmlWellFormedness(std::string_view text, bool* doctype)
{
    XmlScanner scanner;
    XmlToken token;
    std::size_t pos = 0;
    for (;;) {
        const XmlScanner::Step step = scanner.next(text, pos, true, token);
        if (step == XmlScanner::Step::End) return {};
        if (step == XmlScanner::Step::Error) {
            if (doctype) *doctype = scanner.refusedDoctype();
            return scanner.fault();
        }
    }
}

std::string_view trimXmlSpace(std::string_view s)
{
    while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

} // namespace workbook::ooxml
