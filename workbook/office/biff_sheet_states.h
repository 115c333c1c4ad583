#pragma once
// Sheet visibility in a BIFF8 (.xls) file, set after the office has written it.
// The office's .xls export writes the first sheet of a book visible whatever it
// was, and a split always puts the copied sheet first; the states are put back
// in the stored bytes, in place, without moving a record.

#include <filesystem>
#include <string>
#include <vector>

namespace workbook::office {

enum class SheetState { Visible = 0, Hidden = 1, VeryHidden = 2 };

// Sets each sheet's state (by position, 0-based) in the Workbook stream of file;
// the active and selected sheet moves to the first visible one. Returns an empty
// string when done, otherwise why nothing was changed (the file is left as it was).
std::string setBiffSheetStates(const std::filesystem::path& file, const std::vector<SheetState>& states);

} // namespace workbook::office
