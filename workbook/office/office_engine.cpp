#include "office_engine.h"

#include "../error.h"
#include "office_module.h"

#include <dlfcn.h>
#include <csignal>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace workbook::office {

namespace {

std::filesystem::path ownExecutableDir()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : exe.parent_path();
}

constexpr const char* kModuleName = "brinvale_office_uno.so";

// Relative to the program, so that an installed program carries no build path:
// PREFIX/lib/brinvale/ beside PREFIX/bin/ (the build tree has the same layout,
// build/lib/brinvale/ beside build/app/). Programs elsewhere in the build tree
// (tests, benchmarks) find it by the bare name, through the RUNPATH the build
// gives them and the install removes.
std::vector<std::filesystem::path> moduleCandidates()
{
    std::vector<std::filesystem::path> found;
    if (auto dir = ownExecutableDir(); !dir.empty()) found.push_back(dir.parent_path() / "lib" / "brinvale" / kModuleName);
    found.emplace_back(kModuleName);
    return found;
}

[[noreturn]] void missing(const std::string& why)
{
    // No file named: the jobs name the book that needed the office.
    throw Error(ErrorCode::EngineMissing, {}, {},
                std::string("LibreOffice が使えません。Debian パッケージ ") + kOfficePackage + " をインストールしてください。"
                    + why);
}

// Loaded once and never unloaded: the UNO runtime keeps threads and state that
// must outlive every instance.
OfficeEntry loadEntry()
{
    static std::mutex lock;
    static OfficeEntry entry = nullptr;
    static std::string failure;
    std::lock_guard guard(lock);
    if (entry) return entry;
    std::string why = "brinvale_office_uno.so が見つかりません";
    for (const auto& candidate : moduleCandidates()) {
        std::error_code ec;
        if (candidate.has_parent_path() && !std::filesystem::exists(candidate, ec)) continue;
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // Typically the UNO runtime libraries of LibreOffice are absent. Not
            // finding the bare name is the ordinary case of an installed program
            // whose module was not built: the message above says that better.
            const char* error = dlerror();
            if (candidate.has_parent_path()) why = error ? error : "dlopen failed";
            continue;
        }
        entry = reinterpret_cast<OfficeEntry>(dlsym(handle, BRINVALE_OFFICE_ENTRY));
        if (entry) return entry;
        why = candidate.string() + " は LibreOffice 用のモジュールではありません";
    }
    missing(why);
}

} // namespace

std::unique_ptr<Application> startOfficeApplication(const OfficeOptions& options)
{
    // The UNO bridge writes to the office's pipe without MSG_NOSIGNAL: an office
    // that has just died would end this whole program with SIGPIPE. A failed write
    // is reported as a disposed bridge instead.
    std::signal(SIGPIPE, SIG_IGN);
    if (access(options.sofficeBin.c_str(), X_OK) != 0)
        missing(options.sofficeBin.string() + " がありません");
    OfficeEntry entry = loadEntry();
    return std::unique_ptr<Application>(entry(options));
}

} // namespace workbook::office
