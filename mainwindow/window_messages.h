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

} // namespace window_messages
