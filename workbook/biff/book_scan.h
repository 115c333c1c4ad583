#pragma once
// The quick look at a BIFF8 book that decides, before any work, whether the BIFF8
// engine carries everything it holds; what it does not carry yet leaves the whole job
// with the office engine.

#include <filesystem>
#include <string>
#include <vector>

namespace workbook::biff {

struct BookScan {
    // What the book holds that the engine does not carry yet (record names); empty when
    // the engine takes it. A book that cannot be read lists why, so the office judges it.
    std::vector<std::string> officeOnly;
};

// Never throws.
BookScan scanBook(const std::filesystem::path& file);

} // namespace workbook::biff
