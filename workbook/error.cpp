#include "error.h"

namespace workbook {

std::string_view describe(ErrorCode code)
{
    switch (code) {
    case ErrorCode::NotFound: return "が見つかりません";
    case ErrorCode::AccessDenied: return "を読み込めません（アクセスが拒否されたか、使用中です）";
    case ErrorCode::Empty: return "は空のファイルです";
    case ErrorCode::NotAWorkbook: return "はExcelのブックではありません";
    case ErrorCode::Encrypted: return "はパスワードで保護されています";
    case ErrorCode::Corrupt: return "は壊れています";
    case ErrorCode::Unsupported: return "はこの形式に対応していません";
    case ErrorCode::TooLarge: return "は大きすぎるため開けません";
    case ErrorCode::SheetNotCopyable: return "をコピーできません";
    case ErrorCode::WriteFailed: return "を保存できません";
    case ErrorCode::EngineMissing: return "を処理するソフトがインストールされていません";
    case ErrorCode::EngineFailed: return "の処理中にエラーが発生しました";
    case ErrorCode::EngineTimeout: return "の処理が時間内に終わりませんでした";
    case ErrorCode::InvalidArgument: return "への指定が正しくありません";
    }
    return "でエラーが発生しました";
}

// "Book1.xls は壊れています", "Book1.xls のシート「売上」をコピーできません": a space
// follows a bare file name, none follows the closing bracket of a sheet name.
static std::string compose(ErrorCode code, const std::filesystem::path& file, const std::string& sheet,
                           const std::string& detail)
{
    std::string text = file.empty() ? std::string() : file.filename().string();
    if (!sheet.empty()) {
        text += (text.empty() ? "シート「" : " のシート「") + sheet + "」";
    } else if (code == ErrorCode::SheetNotCopyable) {
        text += text.empty() ? "シート" : " のシート";
    } else if (!text.empty()) {
        text += " ";
    }
    text += describe(code);
    if (!detail.empty()) text += "（" + detail + "）";
    return text;
}

Error::Error(ErrorCode code, std::filesystem::path file, std::string sheet, std::string detail)
    : std::runtime_error(compose(code, file, sheet, detail)),
      m_code(code), m_file(std::move(file)), m_sheet(std::move(sheet)), m_detail(std::move(detail)),
      m_message(what())
{
}

} // namespace workbook
