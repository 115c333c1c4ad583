#pragma once
// How an engine's writer fails, the same for every engine: its own Error as it is,
// running out of memory as TooLarge, anything else as WriteFailed, each naming the
// file being written.

#include "error.h"

#include <filesystem>
#include <new>
#include <utility>

namespace workbook {

template <typename Write>
auto writeNaming(const std::filesystem::path& path, Write&& write) -> decltype(write())
{
    try {
        return std::forward<Write>(write)();
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw Error(ErrorCode::TooLarge, path, {}, "メモリが足りません");
    } catch (const std::exception& e) {
        throw Error(ErrorCode::WriteFailed, path, {}, e.what());
    }
}

} // namespace workbook
