#include "workbook_writer.h"

#include "../error.h"

namespace workbook::ooxml {

Notices writeWorkbook(const std::vector<PlannedSheet>&, const std::filesystem::path& path)
{
    throw Error(ErrorCode::WriteFailed, path, {}, "not yet");
}

} // namespace workbook::ooxml
