#pragma once
// One soffice.bin process with a private profile and a private pipe. The process
// runs in its own process group and dies with the thread that started it
// (PR_SET_PDEATHSIG), so a program that is closed or killed during a job leaves no
// office behind; a normal exit with an instance still running kills it too.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace workbook::office {

class OfficeProcess {
public:
    // Makes the private folder (inside scratchDir, or the temp folder) and copies
    // profileTemplate into it when that exists. Throws Error{EngineFailed} when the
    // folder cannot be made.
    OfficeProcess(std::filesystem::path sofficeBin, const std::filesystem::path& scratchDir,
                  const std::filesystem::path& profileTemplate);
    ~OfficeProcess();   // kill() and remove the private folder
    OfficeProcess(const OfficeProcess&) = delete;
    OfficeProcess& operator=(const OfficeProcess&) = delete;

    // fork + exec; throws Error{EngineFailed} when exec is impossible.
    void spawn();
    // The exit status (or 128 + signal) once the process has ended; nothing while it runs.
    std::optional<int> poll();
    // Waits up to limit for the process to end by itself; true when it has.
    bool waitFor(std::chrono::milliseconds limit);
    // SIGKILL to the whole process group, without reaping: safe from any thread.
    void signalKill() noexcept;
    // SIGKILL to the whole process group, then reap. Owner thread only; safe twice.
    void kill() noexcept;
    bool running();

    const std::string& pipeName() const { return m_pipeName; }
    const std::filesystem::path& profileDir() const { return m_profileDir; }
    pid_t pid() const { return m_pid; }

private:
    void removePipeFile() noexcept;

    std::filesystem::path m_sofficeBin;
    std::filesystem::path m_privateDir;
    std::filesystem::path m_profileDir;
    std::string m_pipeName;
    std::vector<std::string> m_environment;
    pid_t m_pid = -1;            // the group leader; -1 before spawn and after reaping
    std::atomic<pid_t> m_group{-1};   // what signalKill() signals, also after reaping
    std::optional<int> m_status;
};

// The default place of the warm profile template.
std::filesystem::path defaultProfileTemplate();

} // namespace workbook::office
