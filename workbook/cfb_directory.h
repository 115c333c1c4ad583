#pragma once
// The directory of a compound file (the container of .xls files and of encrypted
// OOXML packages), read with every count and chain bounded by the file's size, so
// that a hostile file costs at most one pass over its directory sectors.

#include <filesystem>
#include <string>
#include <vector>

namespace workbook {

struct CfbDirectory {
    bool ok = false;                    // the whole directory chain was read
    std::string why;                    // when not ok: what is broken
    std::vector<std::u16string> names;  // streams and storages found (also when not ok: those read so far)

    bool has(std::u16string_view name) const;
};

// Never throws; a file that is no compound file gives ok == false.
CfbDirectory readCfbDirectory(const std::filesystem::path& file);

} // namespace workbook
