/*
 * Copies text into a new string, passing ASCII and well-formed sequences through unchanged and
 * putting U+FFFD in place of each ill-formed stretch.
 */
#include "utf8_text.h"

std::string validUtf8(const std::string& text)
{
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        if (lead < 0x80) {
            out.push_back(char(lead));
            ++i;
            continue;
        }
        // Length and the range of the first continuation byte (RFC 3629, table 3-7
        // of the Unicode standard): this excludes overlong forms and surrogates.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead == 0xE0) length = 3, low = 0xA0;
        else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
        else if (lead == 0xED) length = 3, high = 0x9F;
        else if (lead >= 0xEE && lead <= 0xEF) length = 3;
        else if (lead == 0xF0) length = 4, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
        else if (lead == 0xF4) length = 4, high = 0x8F;
        // Counts the bytes accepted so far. It stays 0 for a byte that cannot lead a sequence
        // (0x80 to 0xC1, 0xF5 and up), which skips the loop.
        std::size_t good = length ? 1 : 0;
        while (good > 0 && good < length && i + good < text.size()) {
            const unsigned char c = byte(i + good);
            const bool fits = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!fits) break;
            ++good;
        }
        if (length && good == length) {
            out.append(text, i, length);
            i += length;
        } else {
            // One replacement for the longest bad prefix, as decoders do.
            out += kReplacement;
            // Steps over the accepted prefix only, so the byte that broke the sequence is read
            // again: E3 81 41 gives one U+FFFD, then "A". The 1 keeps the loop moving on a bad
            // lead.
            i += good ? good : 1;
        }
    }
    return out;
}
