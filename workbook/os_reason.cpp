#include "os_reason.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace workbook {

std::string osReason(int error)
{
    switch (error) {
    case EACCES:
    case EPERM: return "このフォルダまたはファイルに書き込む（読み込む）権限がありません";
    case EROFS: return "読み取り専用の場所には書き込めません";
    case ENOSPC:
    case EDQUOT: return "ディスクの空きが足りません";
    case ENAMETOOLONG: return "ファイル名が長すぎます（" + std::to_string(NAME_MAX) + " バイトまで）";
    case ENOENT: return "ファイルまたはフォルダがありません";
    case ENOTDIR: return "フォルダではありません";
    case EISDIR: return "フォルダです";
    case EBUSY:
    case ETXTBSY: return "ほかのプログラムが使用中です";
    case EIO: return "ディスクの読み書きに失敗しました";
    case EMFILE:
    case ENFILE: return "開いているファイルが多すぎます";
    case ENOMEM: return "メモリが足りません";
    case EEXIST: return "同じ名前のファイルがあります";
    case EXDEV: return "別のディスクへは移せません";
    case ELOOP: return "リンクが多すぎます";
    default: break;
    }
    return std::string("システムのエラーです（") + std::strerror(error) + "）";
}

} // namespace workbook
