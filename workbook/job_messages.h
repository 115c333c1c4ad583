#pragma once
// What a finished job tells the user: its report turned into message boxes, in the
// order they are shown. Pure, so the window and the batch front end say the same.

#include "report.h"

#include <string>
#include <vector>

namespace workbook {

struct BoxMessage {
    enum class Icon { None, Warning, Question, Information };
    std::string text;              // UTF-8; may hold "\r" (shown as a line break)
    std::string title;             // "" for "no title of its own": the application's title
    Icon icon = Icon::None;
};

inline constexpr const char* kAppTitle = "Brinvale";

// Completion "新ExcelFile.xlsxでコピーしました" when the result was written, then one
// warning naming every sheet left out or carried in part; a failed save or a stop
// gives only a warning.
std::vector<BoxMessage> mergeMessages(const Report& report, bool newFormat);
// Completion "Book1.xlsx分割しました", then the warning as above.
std::vector<BoxMessage> splitMessages(const Report& report, const std::string& sourceName);
// The Yes/No question asked before overwriting existing results.
BoxMessage overwriteQuestion(const std::vector<std::string>& existingNames);

} // namespace workbook
