#pragma once
// The main window's own message boxes, with the texts it has always shown.

#include "workbook/job_messages.h"

namespace window_messages {

inline workbook::BoxMessage versionFixed()
{
    return {"ﾊﾞｰｼﾞｮﾝ確定しました", "", workbook::BoxMessage::Icon::None};
}

inline workbook::BoxMessage versionCancelled()
{
    return {"ﾊﾞｰｼﾞｮﾝｷｬﾝｾﾙしました", "", workbook::BoxMessage::Icon::None};
}

// Two lines, parted by a carriage return alone.
inline workbook::BoxMessage chooseVersionFirst()
{
    return {"Excelのﾊﾞｰｼﾞｮﾝを選択して下さい\r選択しないとこの機能はつかえません", "ﾊﾞｰｼﾞｮﾝ選択",
            workbook::BoxMessage::Icon::Warning};
}

inline workbook::BoxMessage folderCancelled()
{
    return {"キャンセルを選択", "", workbook::BoxMessage::Icon::None};
}

// A folder that has gone or cannot be read, named with the reason.
inline workbook::BoxMessage folderUnreadable(const std::string& folder, const std::string& reason)
{
    return {"フォルダ「" + folder + "」を読み込めませんでした。\r" + reason, "ファイル読込",
            workbook::BoxMessage::Icon::Warning};
}

// A job that ended with an error it did not report itself.
inline workbook::BoxMessage jobFailed(const std::string& reason)
{
    return {"処理を中止しました。\r" + reason, "実行", workbook::BoxMessage::Icon::Warning};
}

// Asked when the main window is closed while a job runs.
inline workbook::BoxMessage stopJobQuestion()
{
    return {"処理中です。中止しますか？\r中止すると、ファイルは何も書き込みません。", "Brinvale",
            workbook::BoxMessage::Icon::Question};
}

// The progress dialog's line for the step a job is in.
inline std::string progressText(const workbook::Progress& progress)
{
    std::string text;
    if (!progress.saving.empty())
        text = "「" + progress.saving + "」を保存しています";
    else if (!progress.sheet.empty())
        text = "「" + progress.book + "」のシート「" + progress.sheet + "」をコピーしています";
    else if (!progress.book.empty())
        text = "「" + progress.book + "」を開いています";
    else
        text = "準備しています";
    if (progress.total > 0)
        text += "（" + std::to_string(progress.done + 1 > progress.total ? progress.total : progress.done + 1) + " / "
                + std::to_string(progress.total) + "）";
    return text;
}

inline std::string progressCancelling() { return "中止しています…"; }

} // namespace window_messages
