#include "office_process.h"

#include "../error.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

extern char** environ;

namespace workbook::office {

namespace {

// Every live process, so that a program ending with exit() during a job still
// ends its offices and removes their folders.
struct Registry {
    std::mutex lock;
    std::set<OfficeProcess*> live;
};
Registry& registry()
{
    static Registry* instance = [] {
        auto* r = new Registry;   // never destroyed: used from atexit
        std::atexit([] {
            Registry& reg = registry();
            std::lock_guard guard(reg.lock);
            for (OfficeProcess* process : reg.live) {
                process->kill();
                std::error_code ec;
                std::filesystem::remove_all(process->profileDir().parent_path(), ec);
            }
            reg.live.clear();
        });
        return r;
    }();
    return *instance;
}

std::string randomTag()
{
    std::random_device device;
    std::uniform_int_distribution<unsigned> digits(0, 0xffffff);
    char text[16];
    std::snprintf(text, sizeof text, "%06x", digits(device));
    return text;
}

bool isUtf8Locale(const char* value) {
    if (!value || !*value) return false;
    std::string v(value);
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
}

// soffice fails on non-ASCII paths ("type detection failed") unless its locale
// is UTF-8; keep the user's locale when it is.
std::vector<std::string> officeEnvironment()
{
    const char* effective = std::getenv("LC_ALL");
    if (!effective || !*effective) effective = std::getenv("LC_CTYPE");
    if (!effective || !*effective) effective = std::getenv("LANG");
    const bool utf8 = isUtf8Locale(effective);
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view e(*entry);
        if (!utf8 && (e.starts_with("LC_ALL=") || e.starts_with("LC_CTYPE=") || e.starts_with("LANG="))) continue;
        // The office must use its own profile, never one named from outside.
        if (e.starts_with("UserInstallation=")) continue;
        env.emplace_back(e);
    }
    if (!utf8) env.emplace_back("LC_ALL=C.UTF-8");
    return env;
}

// A program killed outright (SIGKILL, a crash) takes its office with it through
// PR_SET_PDEATHSIG but cannot remove its private folder: the next start does.
// Folders are named after the pid that made them; those of live programs stay.
void removeAbandonedFolders(const std::filesystem::path& base)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        constexpr std::string_view prefix = "brinvale-office-";
        if (!name.starts_with(prefix)) continue;
        const std::size_t dash = name.find('-', prefix.size());
        if (dash == std::string::npos) continue;
        char* end = nullptr;
        const long owner = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (end != name.c_str() + dash || owner <= 0 || owner == getpid()) continue;
        if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (lstat(entry.path().c_str(), &info) != 0 || info.st_uid != getuid() || !S_ISDIR(info.st_mode)) continue;
        std::filesystem::remove_all(entry.path(), ec);
    }
}

// The office listens on a socket named after our pipe, in its own pipe folder
// ("/tmp/OSL_PIPE_<uid>_brinvale-<pid>-<tag>"); a killed office leaves it there.
// Those whose owning program is gone are removed, as the folders are.
void removeAbandonedPipes()
{
    const std::string prefix = "OSL_PIPE_" + std::to_string(getuid()) + "_brinvale-";
    for (const char* folder : {"/tmp", "/var/tmp"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(prefix)) continue;
            char* end = nullptr;
            const long owner = std::strtol(name.c_str() + prefix.size(), &end, 10);
            if (!end || *end != '-' || owner <= 0 || owner == getpid()) continue;
            if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
            struct stat info {};
            if (lstat(entry.path().c_str(), &info) != 0 || info.st_uid != getuid() || !S_ISSOCK(info.st_mode)) continue;
            ::unlink(entry.path().c_str());
        }
    }
}

} // namespace

std::filesystem::path defaultProfileTemplate()
{
    std::filesystem::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home == '/') cache = std::filesystem::path(home) / ".cache";
    else cache = std::filesystem::temp_directory_path() / ("brinvale-" + std::to_string(getuid()));
    return cache / "brinvale" / "office-profile";
}

OfficeProcess::OfficeProcess(std::filesystem::path sofficeBin, const std::filesystem::path& scratchDir,
                             const std::filesystem::path& profileTemplate)
    : m_sofficeBin(std::move(sofficeBin))
{
    std::error_code ec;
    const std::filesystem::path base = scratchDir.empty() ? std::filesystem::temp_directory_path(ec) : scratchDir;
    removeAbandonedFolders(base);
    removeAbandonedPipes();
    std::string pattern = (base / ("brinvale-office-" + std::to_string(getpid()) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw Error(ErrorCode::EngineFailed, {}, {}, "作業フォルダを作れません: " + std::string(std::strerror(errno)));
    m_privateDir = pattern;
    m_profileDir = m_privateDir / "profile";
    if (!profileTemplate.empty() && std::filesystem::is_directory(profileTemplate, ec)) {
        std::filesystem::copy(profileTemplate, m_profileDir,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
        if (ec) std::filesystem::remove_all(m_profileDir, ec);   // a fresh profile works too, only slower
    }
    m_pipeName = "brinvale-" + std::to_string(getpid()) + "-" + randomTag();
    m_environment = officeEnvironment();
    Registry& reg = registry();
    std::lock_guard guard(reg.lock);
    reg.live.insert(this);
}

OfficeProcess::~OfficeProcess()
{
    {
        Registry& reg = registry();
        std::lock_guard guard(reg.lock);
        reg.live.erase(this);
    }
    kill();
    std::error_code ec;
    std::filesystem::remove_all(m_privateDir, ec);
}

void OfficeProcess::spawn()
{
    const std::string profileUrl = "-env:UserInstallation=file://" + m_profileDir.string();
    const std::string accept = "--accept=pipe,name=" + m_pipeName + ";urp;StarOffice.ComponentContext";
    std::vector<std::string> args = {m_sofficeBin.string(), "--headless", "--invisible", "--nologo", "--norestore",
                                     "--nodefault", "--nolockcheck", profileUrl, accept};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : m_environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    m_status.reset();
    const pid_t child = fork();
    if (child < 0)
        throw Error(ErrorCode::EngineFailed, {}, {}, "LibreOffice を起動できません: " + std::string(std::strerror(errno)));
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);   // the office gets the default its own code expects
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(child, child);   // also from the parent, so a kill right away hits the group
    m_pid = child;
    m_group = child;
}

std::optional<int> OfficeProcess::poll()
{
    if (m_status || m_pid <= 0) return m_status;
    int status = 0;
    const pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_pid = -1;
        signalKill();   // anything it left in its group
        m_group = -1;
    } else if (done < 0 && errno == ECHILD) {
        m_status = -1;   // reaped elsewhere
        m_pid = -1;
    }
    return m_status;
}

bool OfficeProcess::running()
{
    return m_pid > 0 && !poll();
}

bool OfficeProcess::waitFor(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void OfficeProcess::signalKill() noexcept
{
    const pid_t group = m_group.load();
    if (group > 0) ::kill(-group, SIGKILL);
}

void OfficeProcess::kill() noexcept
{
    signalKill();
    if (m_pid > 0) {
        int status = 0;
        if (waitpid(m_pid, &status, 0) == m_pid)
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_pid = -1;
    }
    // Once reaped, the group id may be reused by someone else: never signal it again.
    m_group = -1;
    removePipeFile();
}

void OfficeProcess::removePipeFile() noexcept
{
    // A killed office leaves its pipe's socket file behind.
    std::error_code ec;
    std::filesystem::remove("/tmp/OSL_PIPE_" + std::to_string(getuid()) + "_" + m_pipeName, ec);
}

} // namespace workbook::office
