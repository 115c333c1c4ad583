#include "biff_strings.h"

#include "records.h"

#include <QString>

#include <algorithm>

namespace workbook::biff {

namespace {

ReadString readChars(std::string_view data, std::size_t p, std::size_t cch, bool wide)
{
    ReadString out;
    if (p + cch * (wide ? 2 : 1) > data.size()) throw BiffError("string runs past its record");
    out.text.resize(cch);
    for (std::size_t i = 0; i < cch; ++i) {
        if (wide) {
            out.text[i] = static_cast<char16_t>(u16At(data, p));
            p += 2;
        } else {
            out.text[i] = static_cast<char16_t>(static_cast<unsigned char>(data[p++]));
        }
    }
    out.end = p;
    return out;
}

} // namespace

ReadString readStringNoCch(std::string_view data, std::size_t at, std::size_t cch)
{
    if (at >= data.size()) throw BiffError("string runs past its record");
    return readChars(data, at + 1, cch, static_cast<unsigned char>(data[at]) & 0x01);
}

ReadString readString(std::string_view data, std::size_t at, int countBytes)
{
    std::size_t cch = 0;
    if (countBytes == 1) {
        if (at >= data.size()) throw BiffError("string runs past its record");
        cch = static_cast<unsigned char>(data[at]);
    } else {
        cch = u16At(data, at);
    }
    const std::size_t flagsAt = at + std::size_t(countBytes);
    if (cch == 0 && flagsAt >= data.size()) return {{}, flagsAt};   // some writers drop the flags of ""
    if (flagsAt >= data.size()) throw BiffError("string runs past its record");
    const auto flags = static_cast<unsigned char>(data[flagsAt]);
    // Rich runs (bit 3) and phonetic data (bit 2) put their sizes before the characters.
    std::size_t p = flagsAt + 1;
    std::size_t runs = 0, phonetic = 0;
    if (flags & 0x08) {
        runs = u16At(data, p);
        p += 2;
    }
    if (flags & 0x04) {
        phonetic = u32At(data, p);
        p += 4;
    }
    ReadString chars = readChars(data, p, cch, flags & 0x01);
    chars.end += runs * 4 + phonetic;
    if (chars.end > data.size()) throw BiffError("string runs past its record");
    return chars;
}

void appendString(std::string& out, std::u16string_view text, int countBytes)
{
    if (countBytes == 1) out.push_back(static_cast<char>(std::min<std::size_t>(text.size(), 255)));
    else appendU16(out, static_cast<std::uint16_t>(text.size()));
    const bool wide = std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0xFF; });
    out.push_back(wide ? 1 : 0);
    for (char16_t c : text.substr(0, countBytes == 1 ? std::min<std::size_t>(text.size(), 255) : text.size())) {
        if (wide) appendU16(out, c);
        else out.push_back(static_cast<char>(c));
    }
}

std::string toUtf8(std::u16string_view text)
{
    return QString::fromUtf16(text.data(), qsizetype(text.size())).toStdString();
}

std::u16string toUtf16(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).toStdU16String();
}

} // namespace workbook::biff
