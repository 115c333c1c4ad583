#include "office_refs.h"

#include <cctype>

namespace workbook::office {

namespace {

bool delimiter(char c)
{
    switch (c) {
    case ' ': case '(': case ')': case '+': case '-': case '*': case '/': case '^': case '&': case '=':
    case '<': case '>': case ',': case ';': case ':': case '!': case '~': case '"': case '\'': case '{':
    case '}': case '[': case ']': case '%': case '|': case '\t': case '\n': case '\r':
        return true;
    default:
        return false;
    }
}

// The text after "Sheet." must be a cell, column or row: A1, $A$1, A, $A, 1, $1.
bool looksLikeCellPart(std::string_view text)
{
    std::size_t i = 0;
    if (i < text.size() && text[i] == '$') ++i;
    std::size_t letters = 0;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i, ++letters;
    if (letters > 3) return false;
    if (letters > 0 && i < text.size() && text[i] == '$') ++i;
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    return i == text.size() && (letters > 0 || digits > 0);
}

// Reads a quoted token starting at text[at] == '\''; returns the position after the
// closing quote and the unquoted content, or npos when it is not closed.
std::size_t readQuoted(std::string_view text, std::size_t at, std::string& content)
{
    content.clear();
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\'') {
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                content += '\'';
                ++i;
                continue;
            }
            return i + 1;
        }
        content += text[i];
    }
    return std::string_view::npos;
}

std::size_t skipString(std::string_view text, std::size_t at)
{
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
                ++i;
                continue;
            }
            return i + 1;
        }
    }
    return text.size();
}

// A sheet name at text[at], quoted or not, ending at a '.'; returns the position of
// the '.' or npos.
std::size_t readSheetName(std::string_view text, std::size_t at, std::string& name)
{
    if (at < text.size() && text[at] == '\'') {
        const std::size_t after = readQuoted(text, at, name);
        if (after == std::string_view::npos || after >= text.size() || text[after] != '.') return std::string_view::npos;
        return after;
    }
    std::size_t i = at;
    while (i < text.size() && !delimiter(text[i]) && text[i] != '.' && text[i] != '$') ++i;
    if (i == at || i >= text.size() || text[i] != '.') return std::string_view::npos;
    name.assign(text.substr(at, i - at));
    return i;
}

} // namespace

std::vector<SheetRef> findSheetRefs(std::string_view f)
{
    std::vector<SheetRef> found;
    std::size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        if (c == '"') {
            i = skipString(f, i);
            continue;
        }
        SheetRef ref;
        ref.begin = i;
        std::size_t at = i;
        if (c == '$') {
            ref.absolute = true;
            ++at;
        }
        if (at < f.size() && f[at] == '\'') {
            std::string quoted;
            const std::size_t after = readQuoted(f, at, quoted);
            if (after == std::string_view::npos) break;
            if (!ref.absolute && after < f.size() && f[after] == '#') {
                // 'url'#$Sheet.  or  'url'#Sheet.
                std::size_t s = after + 1;
                if (s < f.size() && f[s] == '$') ++s;
                std::string name;
                const std::size_t dot = readSheetName(f, s, name);
                if (dot != std::string_view::npos) {
                    ref.absolute = true;
                    ref.url = quoted;
                    ref.sheet = name;
                    ref.end = dot;
                    found.push_back(ref);
                    i = dot + 1;
                    continue;
                }
            } else if (after < f.size() && f[after] == '.') {
                ref.sheet = quoted;
                ref.end = after;
                found.push_back(ref);
                i = after + 1;
                continue;
            }
            i = after;
            continue;
        }
        if (delimiter(c) || (c == '$' && at >= f.size())) {
            ++i;
            continue;
        }
        // An unquoted run: a name, a number, a function, a cell, or Sheet.Cell.
        std::size_t end = at;
        while (end < f.size() && !delimiter(f[end])) ++end;
        const std::string_view run = f.substr(at, end - at);
        const std::size_t dot = run.find('.');
        const bool function = end < f.size() && f[end] == '(';
        if (dot != std::string_view::npos && dot > 0 && !function
            && !std::isdigit(static_cast<unsigned char>(run[0])) && run.substr(0, dot).find('$') == std::string_view::npos
            && looksLikeCellPart(run.substr(dot + 1))) {
            ref.sheet.assign(run.substr(0, dot));
            ref.end = at + dot;
            found.push_back(ref);
        }
        i = end;
    }
    return found;
}

std::string quotedSheetName(std::string_view name)
{
    std::string q = "'";
    for (char c : name) {
        if (c == '\'') q += '\'';
        q += c;
    }
    q += '\'';
    return q;
}

namespace {

// refs[i] and refs[i + 1] are the two ends of one range: between them only the
// first end's cell and a ':'.
bool rangeEnds(std::string_view f, const SheetRef& first, const SheetRef& second)
{
    const std::string_view between = f.substr(first.end + 1, second.begin - first.end - 1);
    const std::size_t colon = between.find(':');
    return colon != std::string_view::npos && colon + 1 == between.size() && looksLikeCellPart(between.substr(0, colon));
}

} // namespace

bool hasExternalSheetSpan(std::string_view f)
{
    const auto refs = findSheetRefs(f);
    for (std::size_t i = 0; i + 1 < refs.size(); ++i)
        if (rangeEnds(f, refs[i], refs[i + 1]) && (!refs[i].url.empty() || !refs[i + 1].url.empty())
            && (refs[i].url != refs[i + 1].url || refs[i].sheet != refs[i + 1].sheet))
            return true;
    return false;
}

std::string rewriteSheetRefs(std::string_view formula, const SheetRename& rename)
{
    const auto refs = findSheetRefs(formula);
    std::vector<std::optional<std::string>> names;
    for (const SheetRef& ref : refs) names.push_back(rename(ref));
    for (std::size_t i = 0; i + 1 < refs.size(); ++i)
        if (rangeEnds(formula, refs[i], refs[i + 1]) && names[i].has_value() != names[i + 1].has_value())
            names[i] = names[i + 1] = std::nullopt;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const SheetRef& ref = refs[i];
        const std::optional<std::string>& name = names[i];
        if (!name) continue;
        out.append(formula.substr(copied, ref.begin - copied));
        if (ref.absolute) out += '$';
        out += quotedSheetName(*name);
        copied = ref.end;
    }
    out.append(formula.substr(copied));
    return out;
}

std::string decodedUrl(std::string_view url)
{
    std::string out;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += url[i];
        }
    }
    return out;
}

std::size_t longestStringLiteral(std::string_view f)
{
    std::size_t longest = 0;
    for (std::size_t i = 0; i < f.size();) {
        if (f[i] != '"') {
            ++i;
            continue;
        }
        const std::size_t end = skipString(f, i);
        std::size_t characters = 0;
        for (std::size_t k = i + 1; k + 1 < end; ++k) {
            const auto b = static_cast<unsigned char>(f[k]);
            if ((b & 0xC0) != 0x80) ++characters;   // count UTF-8 lead bytes
            if (f[k] == '"') ++k;                   // "" is one quote
        }
        longest = std::max(longest, characters);
        i = end;
    }
    return longest;
}

} // namespace workbook::office
