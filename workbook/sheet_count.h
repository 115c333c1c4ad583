#pragma once
// How many sheets a workbook has, read from its directory without starting an
// engine: the <sheet> entries of an OOXML workbook part, the BOUNDSHEET records of a
// BIFF8 globals substream.

#include <filesystem>
#include <optional>

namespace workbook {

// nullopt when the file is of another kind or cannot be read that way; the caller
// then learns the count from the engine. Never throws.
std::optional<int> countSheets(const std::filesystem::path& file) noexcept;

} // namespace workbook
