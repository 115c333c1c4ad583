#pragma once
// Text for a terminal or a pipe must be UTF-8, but file names on Linux are any
// bytes: a name from an older system (Shift_JIS, Latin-1) would make the whole
// output undecodable for whatever reads it.

#include <string>

// text with every byte sequence that is not well-formed UTF-8 (stray continuation
// bytes, overlong forms, surrogates, beyond U+10FFFF, cut short) replaced by U+FFFD.
std::string validUtf8(const std::string& text);
