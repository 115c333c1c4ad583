#include "formula_refs.h"

#include <array>
#include <cstdint>

// One left-to-right pass over the formula that cuts it into the pieces the
// rewriters care about (sheet prefixes, names, table names) and everything else,
// which is copied untouched. SpreadsheetML stores formulas without "=", with
// English function names and A1 references, so no locale or R1C1 handling is
// needed here.
namespace workbook::ooxml {
namespace {

enum class Piece { Other, Prefix, Name };

struct Span {
    Piece kind = Piece::Other;
    std::size_t begin = 0;
    std::size_t end = 0;
    SheetPrefix prefix;           // Prefix only
    std::optional<int> nameBook;  // Name only: the book of the prefix in front, if any
};

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Characters of an unquoted word: names, functions, cell references, unquoted
// sheet names, numbers. UTF-8 bytes of non-ASCII letters count as word bytes;
// Excel quotes sheet names with non-letter characters, so a stray non-ASCII
// punctuation byte never reaches here outside quotes.
bool isWordByte(char c)
{
    return isAsciiLetter(c) || isDigit(c) || c == '_' || c == '.' || c == '\\' || c == '?' || c == '$'
        || static_cast<unsigned char>(c) >= 0x80;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Column letters to a 1-based number; 0 when not 1..3 letters.
int columnNumber(std::string_view letters)
{
    if (letters.empty() || letters.size() > 3) return 0;
    int n = 0;
    for (char c : letters) {
        if (!isAsciiLetter(c)) return 0;
        n = n * 26 + (upper(c) - 'A' + 1);
    }
    return n;
}

constexpr int kMaxColumn = 16384;    // XFD
constexpr long kMaxRow = 1048576;

// A1, XFD1048576 (no "$"), within the grid of an .xlsx workbook.
bool isPlainCellReference(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && isAsciiLetter(s[i])) ++i;
    if (i == 0 || i == s.size()) return false;
    const int col = columnNumber(s.substr(0, i));
    if (col == 0 || col > kMaxColumn) return false;
    long row = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
        if (!isDigit(s[j])) return false;
        row = row * 10 + (s[j] - '0');
        if (row > kMaxRow) return false;
    }
    return row >= 1;
}

std::string withoutDollars(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '$') out += c;
    return out;
}

bool isColumnOnly(std::string_view s)
{
    const std::string bare = withoutDollars(s);
    const int col = columnNumber(bare);
    return col > 0 && col <= kMaxColumn;
}

// R, C, R1, C1, R1C1, RC, R2C, RC3 (any case): what Excel would read as R1C1.
bool looksLikeR1C1(std::string_view s)
{
    std::size_t i = 0;
    bool any = false;
    if (i < s.size() && upper(s[i]) == 'R') {
        ++i;
        any = true;
        while (i < s.size() && isDigit(s[i])) ++i;
    }
    if (i < s.size() && upper(s[i]) == 'C') {
        ++i;
        any = true;
        while (i < s.size() && isDigit(s[i])) ++i;
    }
    return any && i == s.size();
}

constexpr std::array<std::string_view, 15> kErrorLiterals = {
    "#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A", "#GETTING_DATA",
    "#SPILL!", "#CALC!", "#FIELD!", "#BLOCKED!", "#CONNECT!", "#BUSY!", "#UNKNOWN!",
};

std::size_t errorLiteralLength(std::string_view rest)
{
    for (std::string_view e : kErrorLiterals)
        if (rest.size() >= e.size() && equalsNoCase(rest.substr(0, e.size()), e)) return e.size();
    return 0;
}

// End of a "…" literal ("" is an escaped quote) starting at i.
std::size_t skipString(std::string_view f, std::size_t i)
{
    for (++i; i < f.size(); ++i) {
        if (f[i] != '"') continue;
        if (i + 1 < f.size() && f[i + 1] == '"') { ++i; continue; }
        return i + 1;
    }
    return f.size();
}

// End of a '…' name ('' is an escaped quote) starting at i.
std::size_t skipQuoted(std::string_view f, std::size_t i)
{
    for (++i; i < f.size(); ++i) {
        if (f[i] != '\'') continue;
        if (i + 1 < f.size() && f[i + 1] == '\'') { ++i; continue; }
        return i + 1;
    }
    return f.size();
}

// End of a bracket group of a structured reference starting at "[": nested
// brackets count, and ' escapes the next character ([ ] # ').
std::size_t skipBrackets(std::string_view f, std::size_t i)
{
    int depth = 0;
    for (; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '\'') { ++i; continue; }
        if (c == '[') ++depth;
        else if (c == ']' && --depth == 0) return i + 1;
    }
    return f.size();
}

std::size_t skipWord(std::string_view f, std::size_t i)
{
    while (i < f.size() && isWordByte(f[i])) ++i;
    return i;
}

// "[12]" at i: the book number and the end, or nullopt.
std::optional<std::pair<int, std::size_t>> bookIndexAt(std::string_view f, std::size_t i)
{
    if (i >= f.size() || f[i] != '[') return std::nullopt;
    std::size_t j = i + 1;
    long n = 0;
    while (j < f.size() && isDigit(f[j]) && j - i < 10) n = n * 10 + (f[j++] - '0');
    if (j == i + 1 || j >= f.size() || f[j] != ']') return std::nullopt;
    return std::make_pair(int(n), j + 1);
}

std::string unquote(std::string_view inner)
{
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
}

// The content of a quoted prefix: [n] book, then first[:last]. Sheet names cannot
// hold ":" so the first one splits a 3D span.
SheetPrefix parseQuotedPrefix(std::string_view inner)
{
    SheetPrefix p;
    std::string text = unquote(inner);
    std::string_view rest = text;
    if (auto book = bookIndexAt(rest, 0)) {
        p.book = book->first;
        rest.remove_prefix(book->second);
    }
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
        p.first = std::string(rest);
    } else {
        p.first = std::string(rest.substr(0, colon));
        p.last = std::string(rest.substr(colon + 1));
    }
    return p;
}

bool isNameCandidate(std::string_view f, std::size_t begin, std::size_t end)
{
    const std::string_view w = f.substr(begin, end - begin);
    const char c0 = w.front();
    if (isDigit(c0) || c0 == '.' || c0 == '$' || c0 == '?') return false;   // numbers, rows, refs
    if (w.find('$') != std::string_view::npos) return false;               // $A1, A$1
    if (isPlainCellReference(w)) return false;
    if (equalsNoCase(w, "TRUE") || equalsNoCase(w, "FALSE")) return false;
    const bool nextToColon = (begin > 0 && f[begin - 1] == ':') || (end < f.size() && f[end] == ':');
    if (nextToColon && isColumnOnly(w)) return false;                      // A:C
    if (w.size() > 6 && equalsNoCase(w.substr(0, 6), "_xlpm.")) return false;  // LAMBDA/LET parameter
    return true;
}

// Calls emit(Span) for each prefix and each name, in order; what lies between is
// "other" text.
template <typename Emit>
void scan(std::string_view f, Emit&& emit)
{
    std::optional<std::optional<int>> pendingBook;   // set right after a prefix
    std::size_t i = 0;
    auto emitPrefix = [&](std::size_t begin, std::size_t end, SheetPrefix p) {
        pendingBook = p.book;
        emit(Span{Piece::Prefix, begin, end, std::move(p), {}});
    };
    while (i < f.size()) {
        const char c = f[i];
        const bool afterPrefix = pendingBook.has_value();
        const std::optional<int> bookBefore = afterPrefix ? *pendingBook : std::nullopt;
        pendingBook.reset();

        if (c == '"') { i = skipString(f, i); continue; }
        if (c == '\'') {
            const std::size_t end = skipQuoted(f, i);
            if (end < f.size() && f[end] == '!' && end - i >= 2) {
                emitPrefix(i, end + 1, parseQuotedPrefix(f.substr(i + 1, end - i - 2)));
                i = end + 1;
            } else {
                i = end;
            }
            continue;
        }
        if (c == '#') {
            const std::size_t n = errorLiteralLength(f.substr(i));
            i += n ? n : 1;
            continue;
        }
        if (c == '[') {
            if (auto book = bookIndexAt(f, i)) {
                std::size_t j = book->second;
                if (j < f.size() && f[j] == '!') {
                    SheetPrefix p;
                    p.book = book->first;
                    emitPrefix(i, j + 1, std::move(p));
                    i = j + 1;
                    continue;
                }
                const std::size_t w1 = skipWord(f, j);
                if (w1 > j && w1 < f.size()) {
                    if (f[w1] == '!') {
                        SheetPrefix p{book->first, std::string(f.substr(j, w1 - j)), {}};
                        emitPrefix(i, w1 + 1, std::move(p));
                        i = w1 + 1;
                        continue;
                    }
                    if (f[w1] == ':') {
                        const std::size_t w2 = skipWord(f, w1 + 1);
                        if (w2 > w1 + 1 && w2 < f.size() && f[w2] == '!') {
                            SheetPrefix p{book->first, std::string(f.substr(j, w1 - j)),
                                          std::string(f.substr(w1 + 1, w2 - w1 - 1))};
                            emitPrefix(i, w2 + 1, std::move(p));
                            i = w2 + 1;
                            continue;
                        }
                    }
                }
                i = book->second;
                continue;
            }
            i = skipBrackets(f, i);   // a structured reference without a table name
            continue;
        }
        if (isWordByte(c)) {
            const std::size_t end = skipWord(f, i);
            if (end < f.size() && f[end] == '!') {
                emitPrefix(i, end + 1, SheetPrefix{std::nullopt, std::string(f.substr(i, end - i)), {}});
                i = end + 1;
                continue;
            }
            // Sheet1!A1:Sheet2!B2 is a range between two prefixed references, not a span.
            if (!afterPrefix && end < f.size() && f[end] == ':') {
                const std::size_t end2 = skipWord(f, end + 1);
                if (end2 > end + 1 && end2 < f.size() && f[end2] == '!') {
                    emitPrefix(i, end2 + 1,
                               SheetPrefix{std::nullopt, std::string(f.substr(i, end - i)),
                                           std::string(f.substr(end + 1, end2 - end - 1))});
                    i = end2 + 1;
                    continue;
                }
            }
            if (end < f.size() && f[end] == '(') { i = end; continue; }   // a function
            if (end < f.size() && f[end] == '[') {                         // Tbl[Col]
                if (!isDigit(c) && c != '$') emit(Span{Piece::Name, i, end, {}, bookBefore});
                i = skipBrackets(f, end);
                continue;
            }
            if (isNameCandidate(f, i, end)) emit(Span{Piece::Name, i, end, {}, bookBefore});
            i = end;
            continue;
        }
        ++i;
    }
}

// A name behind [n]! or [n]Sheet! with n > 0 belongs to another workbook.
bool isExternalName(const Span& s) { return s.nameBook && *s.nameBook > 0; }

// Decodes one UTF-8 code point at i (advancing i); malformed bytes decode as
// U+FFFD, which counts as "needs quotes".
char32_t decodeUtf8(std::string_view s, std::size_t& i)
{
    const auto b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80) return b0;
    int extra = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; }
    else return 0xFFFD;
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
    return cp;
}

// Non-ASCII letters (kana, kanji, accented Latin, Arabic…) need no quotes; the
// punctuation and space blocks do. Quoting is always safe, so a doubtful
// character is treated as punctuation.
bool isNonAsciiLetter(char32_t cp)
{
    if (cp == 0xFFFD) return false;
    if (cp < 0xC0) return cp == 0xAA || cp == 0xB5 || cp == 0xBA;
    if (cp == 0xD7 || cp == 0xF7) return false;
    if (cp >= 0x2000 && cp <= 0x2BFF) return false;   // general punctuation, symbols, arrows
    if (cp >= 0x3000 && cp <= 0x3004) return false;   // ideographic space, 、 。 〃
    if (cp >= 0x3008 && cp <= 0x3020) return false;   // CJK brackets
    if (cp == 0x30FB) return false;                   // ・
    if (cp >= 0xFF01 && cp <= 0xFF0F) return false;   // full-width ! … /
    if (cp >= 0xFF1A && cp <= 0xFF20) return false;   // full-width : … @
    if (cp >= 0xFF3B && cp <= 0xFF40) return false;   // full-width [ … `
    if (cp >= 0xFF5B && cp <= 0xFF65) return false;   // full-width { … and half-width punctuation
    if (cp >= 0xFE30 && cp <= 0xFE6F) return false;   // CJK compatibility forms
    return true;
}

} // namespace

bool sheetNameNeedsQuotes(std::string_view name)
{
    if (name.empty()) return true;
    if (isDigit(name.front()) || name.front() == '.') return true;
    for (std::size_t i = 0; i < name.size();) {
        const char c = name[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            ++i;
            if (!(isAsciiLetter(c) || isDigit(c) || c == '_' || c == '.')) return true;
        } else if (!isNonAsciiLetter(decodeUtf8(name, i))) {
            return true;
        }
    }
    return isPlainCellReference(name) || looksLikeR1C1(name) || equalsNoCase(name, "TRUE")
        || equalsNoCase(name, "FALSE");
}

std::string formatSheetPrefix(const SheetPrefix& prefix)
{
    std::string body;
    if (prefix.book) body += "[" + std::to_string(*prefix.book) + "]";
    body += prefix.first;
    if (!prefix.last.empty()) body += ":" + prefix.last;
    // An empty first name stands bare only as [n]!Name; "!" alone or "[1]:B!" would
    // read as no prefix or another one, so those keep their quotes ('' and '[1]:B').
    const bool quote = (!prefix.first.empty() && sheetNameNeedsQuotes(prefix.first))
        || (!prefix.last.empty() && sheetNameNeedsQuotes(prefix.last))
        || (prefix.first.empty() && (!prefix.book || !prefix.last.empty()));
    if (!quote) return body + "!";
    std::string out = "'";
    for (char c : body) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'!";
}

std::string rewriteSheetPrefixes(std::string_view formula, const PrefixMap& map)
{
    if (formula.find('!') == std::string_view::npos) return std::string(formula);
    std::string out;
    out.reserve(formula.size() + 16);
    std::size_t copied = 0;
    scan(formula, [&](const Span& s) {
        if (s.kind != Piece::Prefix) return;
        std::optional<SheetPrefix> replacement = map(s.prefix);
        if (!replacement) return;
        out.append(formula.substr(copied, s.begin - copied));
        out += formatSheetPrefix(*replacement);
        copied = s.end;
    });
    out.append(formula.substr(copied));
    return out;
}

std::vector<SheetPrefix> sheetPrefixes(std::string_view formula)
{
    std::vector<SheetPrefix> out;
    if (formula.find('!') == std::string_view::npos) return out;
    scan(formula, [&](const Span& s) {
        if (s.kind == Piece::Prefix) out.push_back(s.prefix);
    });
    return out;
}

std::vector<std::string> referencedNames(std::string_view formula)
{
    std::vector<std::string> out;
    scan(formula, [&](const Span& s) {
        if (s.kind != Piece::Name || isExternalName(s)) return;
        const std::string_view name = formula.substr(s.begin, s.end - s.begin);
        for (const std::string& seen : out)
            if (equalsNoCase(seen, name)) return;   // defined names are case-insensitive
        out.emplace_back(name);
    });
    return out;
}

std::string rewriteNames(std::string_view formula, const NameMap& map)
{
    std::string out;
    out.reserve(formula.size() + 16);
    std::size_t copied = 0;
    scan(formula, [&](const Span& s) {
        if (s.kind != Piece::Name || isExternalName(s)) return;
        std::optional<std::string> replacement = map(formula.substr(s.begin, s.end - s.begin));
        if (!replacement) return;
        out.append(formula.substr(copied, s.begin - copied));
        out += *replacement;
        copied = s.end;
    });
    out.append(formula.substr(copied));
    return out;
}

} // namespace workbook::ooxml
