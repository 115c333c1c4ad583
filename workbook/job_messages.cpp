#include "job_messages.h"

#include "jobs.h"

namespace workbook {

namespace {

constexpr const char* kBreak = "\r";

BoxMessage completion(std::string text) { return {std::move(text), "", BoxMessage::Icon::None}; }
BoxMessage warning(std::string text) { return {std::move(text), kAppTitle, BoxMessage::Icon::Warning}; }
BoxMessage information(std::string text) { return {std::move(text), kAppTitle, BoxMessage::Icon::Information}; }

// One line per problem. A reason that already names its book (the sentence of a
// workbook::Error does) stands alone; otherwise the book and sheet go in front.
std::string line(const Problem& problem)
{
    if (!problem.book.empty() && problem.reason.rfind(problem.book, 0) == 0) return "・" + problem.reason;
    std::string where = problem.book;
    if (!problem.sheet.empty()) where += (where.empty() ? "シート「" : " のシート「") + problem.sheet + "」";
    return "・" + (where.empty() ? problem.reason : where + "：" + problem.reason);
}

void section(std::string& text, const char* heading, const std::vector<Problem>& problems)
{
    if (problems.empty()) return;
    if (!text.empty()) text += std::string(kBreak) + kBreak;
    text += heading;
    for (const Problem& problem : problems) text += kBreak + line(problem);
}

// After a job that ran to its end: one warning with what is not in the results, what
// is there only in part, and which files could not be written; then one information
// box with the differences that lost nothing.
std::vector<BoxMessage> problemWarning(const Report& report)
{
    std::vector<Problem> lost;
    std::vector<Problem> informed;
    for (const Problem& notice : report.notices) (notice.lossless ? informed : lost).push_back(notice);
    std::vector<BoxMessage> boxes;
    std::string text;
    section(text, "次のファイルを保存できませんでした。", report.saveFailures);
    section(text, "次のシートはコピーできませんでした。", report.leftOut);
    section(text, "次の内容は引き継げませんでした。", lost);
    if (!text.empty()) boxes.push_back(warning(text));
    std::string info;
    section(info, "次の点は元のブックと違う形で引き継ぎました（内容は失われていません）。", informed);
    if (!info.empty()) boxes.push_back(information(info));
    return boxes;
}

// The answers every job gives the same way before it does any work.
bool earlyEnd(const Report& report, std::vector<BoxMessage>& boxes)
{
    switch (report.end) {
    case Report::End::NothingSelected: boxes.push_back(warning("ファイルが選択されていません")); return true;
    case Report::End::Declined: boxes.push_back(completion("既にあるファイルを上書きしないため、何も書き込みませんでした")); return true;
    case Report::End::Stopped: boxes.push_back(warning(report.stopReason)); return true;
    case Report::End::Cancelled: boxes.push_back(completion("処理を中止しました。ファイルは何も書き込んでいません")); return true;
    case Report::End::Done: return false;
    }
    return false;
}

void nothingWritten(const Report& report, std::vector<BoxMessage>& boxes)
{
    if (report.written.empty() && report.saveFailures.empty()) boxes.push_back(warning("書き込んだファイルはありません"));
}

} // namespace

std::vector<BoxMessage> mergeMessages(const Report& report, bool newFormat)
{
    std::vector<BoxMessage> boxes;
    if (earlyEnd(report, boxes)) return boxes;
    if (!report.written.empty()) boxes.push_back(completion(mergeResultName(newFormat) + "でコピーしました"));
    nothingWritten(report, boxes);
    for (BoxMessage& box : problemWarning(report)) boxes.push_back(std::move(box));
    return boxes;
}

std::vector<BoxMessage> splitMessages(const Report& report, const std::string& sourceName)
{
    std::vector<BoxMessage> boxes;
    if (earlyEnd(report, boxes)) return boxes;
    // "every file was written": a sheet left out writes no file, but a failed save is a file missing.
    if (!report.written.empty() && report.saveFailures.empty()) boxes.push_back(completion(sourceName + "分割しました"));
    nothingWritten(report, boxes);
    for (BoxMessage& box : problemWarning(report)) boxes.push_back(std::move(box));
    return boxes;
}

BoxMessage overwriteQuestion(const std::vector<std::string>& existingNames)
{
    constexpr std::size_t kNamed = 5;
    std::string text;
    if (existingNames.size() == 1) {
        text = existingNames.front() + " は既にあります。";
    } else {
        text = std::to_string(existingNames.size()) + " 個のファイルが既にあります（";
        for (std::size_t i = 0; i < existingNames.size() && i < kNamed; ++i) text += (i ? "、" : "") + existingNames[i];
        if (existingNames.size() > kNamed) text += "、ほか";
        text += "）。";
    }
    text += kBreak;
    text += "上書きしますか？";
    return {text, kAppTitle, BoxMessage::Icon::Question};
}

} // namespace workbook
