#include "biff_strings.h"

#include <algorithm>

namespace workbook::biff {

namespace {

constexpr std::uint8_t kHighByte = 0x01;

std::uint8_t byteAt(std::string_view d, std::size_t at)
{
    if (at >= d.size()) throw BiffError("string runs past the record");
    return static_cast<unsigned char>(d[at]);
}

bool fitsIn8Bit(std::u16string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char16_t c) { return c <= 0xFF; });
}

std::u16string charsAt(std::string_view d, std::size_t& at, std::size_t cch, bool high)
{
    const std::size_t bytes = cch * (high ? 2 : 1);
    if (at > d.size() || bytes > d.size() - at) throw BiffError("string runs past the record");
    std::u16string out(cch, u'\0');
    for (std::size_t i = 0; i < cch; ++i)
        out[i] = high ? static_cast<char16_t>(u16At(d, at + 2 * i)) : static_cast<char16_t>(static_cast<unsigned char>(d[at + i]));
    at += bytes;
    return out;
}

void appendChars(std::string& out, std::u16string_view s, bool high)
{
    for (char16_t c : s) {
        if (high) appendU16(out, c);
        else out.push_back(static_cast<char>(c));
    }
}

} // namespace

std::u16string readUnicodeString(std::string_view d, std::size_t& at)
{
    const std::size_t cch = u16At(d, at);
    const bool high = (byteAt(d, at + 2) & kHighByte) != 0;
    at += 3;
    return charsAt(d, at, cch, high);
}

std::u16string readShortUnicodeString(std::string_view d, std::size_t& at)
{
    const std::size_t cch = byteAt(d, at);
    const bool high = (byteAt(d, at + 1) & kHighByte) != 0;
    at += 2;
    return charsAt(d, at, cch, high);
}

std::u16string readUnicodeStringNoCch(std::string_view d, std::size_t& at, std::size_t cch)
{
    const bool high = (byteAt(d, at) & kHighByte) != 0;
    at += 1;
    return charsAt(d, at, cch, high);
}

void appendUnicodeString(std::string& out, std::u16string_view s)
{
    if (s.size() > 0xFFFF) throw BiffError("string longer than 65,535 characters");
    appendU16(out, static_cast<std::uint16_t>(s.size()));
    appendUnicodeStringNoCch(out, s);
}

void appendShortUnicodeString(std::string& out, std::u16string_view s)
{
    if (s.size() > 0xFF) throw BiffError("string longer than 255 characters");
    out.push_back(static_cast<char>(s.size()));
    appendUnicodeStringNoCch(out, s);
}

void appendUnicodeStringNoCch(std::string& out, std::u16string_view s)
{
    const bool high = !fitsIn8Bit(s);
    out.push_back(static_cast<char>(high ? kHighByte : 0));
    appendChars(out, s, high);
}

std::u16string readContinuedUnicodeString(const Record& r, std::size_t& at)
{
    const std::string_view d = r.data;
    const std::size_t cch = u16At(d, at);
    bool high = (byteAt(d, at + 2) & kHighByte) != 0;
    at += 3;
    std::u16string out;
    out.reserve(cch);
    auto cut = std::upper_bound(r.continues.begin(), r.continues.end(), at - 1);
    while (out.size() < cch) {
        while (cut != r.continues.end() && *cut < at) ++cut;
        const std::size_t pieceEnd = cut == r.continues.end() ? d.size() : *cut;
        if (at == pieceEnd && cut != r.continues.end()) {
            high = (byteAt(d, at) & kHighByte) != 0;   // the CONTINUE's own flags byte
            ++at;
            ++cut;
            continue;
        }
        const std::size_t width = high ? 2 : 1;
        const std::size_t room = (std::min(pieceEnd, d.size()) - at) / width;
        if (room == 0) throw BiffError(pieceEnd >= d.size() ? "string runs past the record" : "character cut in half by a CONTINUE");
        const std::size_t take = std::min(room, cch - out.size());
        out += charsAt(d, at, take, high);
    }
    return out;
}

void writeUnicodeStringRecord(std::string& out, std::uint16_t id, std::u16string_view s, std::string_view prefix)
{
    if (s.size() > 0xFFFF) throw BiffError("string longer than 65,535 characters");
    if (prefix.size() + 3 > kMaxRecordData) throw BiffError("record prefix too long");
    const bool high = !fitsIn8Bit(s);
    const std::size_t width = high ? 2 : 1;
    std::string data(prefix);
    appendU16(data, static_cast<std::uint16_t>(s.size()));
    data.push_back(static_cast<char>(high ? kHighByte : 0));
    std::size_t room = kMaxRecordData - data.size();
    std::size_t done = 0;
    bool first = true;
    while (first || done < s.size()) {
        const std::size_t take = std::min(room / width, s.size() - done);
        appendChars(data, s.substr(done, take), high);
        done += take;
        writeRecord(out, first ? id : kContinue, data);
        first = false;
        data.assign(1, static_cast<char>(high ? kHighByte : 0));
        room = kMaxRecordData - 1;
    }
}

} // namespace workbook::biff
