#pragma once
// The one error type of the workbook layer and its engines.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace workbook {

enum class ErrorCode {
    NotFound,          // the file is not there
    AccessDenied,      // it cannot be read (permissions) or is locked
    Empty,             // a 0-byte file
    NotAWorkbook,      // the bytes are not a spreadsheet
    Encrypted,         // protected by a password
    Corrupt,           // a workbook, but broken or truncated
    Unsupported,       // a workbook in a form this engine cannot handle
    TooLarge,          // beyond the bounds we accept (entry sizes, ratios, counts)
    SheetNotCopyable,  // one sheet could not be copied
    WriteFailed,       // the result could not be written
    EngineMissing,     // the engine needed is not installed
    EngineFailed,      // the engine died or refused
    EngineTimeout,     // a step of the engine took longer than its limit
    InvalidArgument,   // a call out of range (a sheet position, …)
};

// The fixed Japanese phrase for a code, written after the file's name:
// "Book1.xls は壊れています".
std::string_view describe(ErrorCode code);

class Error : public std::runtime_error {
public:
    // file: the workbook concerned (may be empty); sheet: where it applies;
    // detail: the technical reason, appended in brackets where it helps.
    Error(ErrorCode code, std::filesystem::path file, std::string sheet = {}, std::string detail = {});

    ErrorCode code() const noexcept { return m_code; }
    const std::filesystem::path& file() const noexcept { return m_file; }
    const std::string& sheet() const noexcept { return m_sheet; }
    const std::string& detail() const noexcept { return m_detail; }
    // The whole sentence for a person: "Book1.xls は壊れています（zip の目録がありません）".
    const std::string& message() const noexcept { return m_message; }

private:
    ErrorCode m_code;
    std::filesystem::path m_file;
    std::string m_sheet;
    std::string m_detail;
    std::string m_message;
};

} // namespace workbook
