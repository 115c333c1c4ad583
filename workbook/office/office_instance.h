#pragma once
// One running office for one job: its process, the UNO bridge to it, and the
// watchdog that holds every step to its time limit. When a step overruns, the
// watchdog kills the process group, the blocked call fails, and the step reports
// Error{EngineTimeout}; when the office dies (the bridge is disposed), the step
// reports Error{EngineFailed} and the instance stays dead.

#include "office_engine.h"
#include "office_process.h"
#include "watchdog.h"

#include "../error.h"

#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XMultiComponentFactory.hpp>
#include <com/sun/star/uno/Exception.hpp>
#include <com/sun/star/uno/RuntimeException.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace workbook::office {

std::string utf8(const rtl::OUString& text);
rtl::OUString ustr(const std::string& text);
// file:// URL of an absolute path, percent-encoded byte by byte.
rtl::OUString fileUrl(const std::filesystem::path& path);

class OfficeInstance {
public:
    // Starts the office and connects; throws as startOfficeApplication says.
    explicit OfficeInstance(const OfficeOptions& options);
    ~OfficeInstance();
    OfficeInstance(const OfficeInstance&) = delete;
    OfficeInstance& operator=(const OfficeInstance&) = delete;

    // terminate(), then wait, then kill by PID. Never throws; safe twice.
    void quit() noexcept;

    const css::uno::Reference<css::uno::XComponentContext>& context() const { return m_context; }
    const css::uno::Reference<css::frame::XComponentLoader>& desktop() const { return m_desktop; }
    css::uno::Reference<css::uno::XInterface> create(const char* service);

    // Runs one step under the step time limit. step names it for the user
    // ("読み込み", "コピー", "保存"); file and sheet say where.
    template <class F>
    auto step(const char* step, const std::filesystem::path& file, const std::string& sheet, F&& body)
        -> decltype(body())
    {
        ensureAlive(file, sheet);
        try {
            // The watchdog is disarmed before the handlers below ask whether it fired.
            if constexpr (std::is_void_v<decltype(body())>) {
                {
                    ArmedWatchdog armed(m_watchdog, m_options.stepTimeout);
                    body();
                }
                checkAfterStep(step, file, sheet);
            } else {
                auto result = [&] {
                    ArmedWatchdog armed(m_watchdog, m_options.stepTimeout);
                    return body();
                }();
                checkAfterStep(step, file, sheet);
                return result;
            }
        } catch (const Error&) {
            checkAfterStep(step, file, sheet);
            throw;
        } catch (const css::lang::DisposedException& e) {
            failed(step, file, sheet, e, true);
        } catch (const css::uno::Exception& e) {
            failed(step, file, sheet, e, false);
        }
    }

    // The office died or was killed: no later call can succeed.
    bool dead() const { return m_dead; }

private:
    void start();
    void connect(std::chrono::steady_clock::time_point deadline);
    void ensureAlive(const std::filesystem::path& file, const std::string& sheet);
    void checkAfterStep(const char* step, const std::filesystem::path& file, const std::string& sheet);
    [[noreturn]] void failed(const char* step, const std::filesystem::path& file, const std::string& sheet,
                             const css::uno::Exception& e, bool bridgeGone);
    void makeProfileTemplate(const std::filesystem::path& target);

    OfficeOptions m_options;
    std::mutex m_processLock;   // the watchdog kills from its own thread
    std::unique_ptr<OfficeProcess> m_process;
    Watchdog m_watchdog;
    css::uno::Reference<css::uno::XComponentContext> m_context;
    css::uno::Reference<css::lang::XMultiComponentFactory> m_factory;
    css::uno::Reference<css::frame::XComponentLoader> m_desktop;
    bool m_dead = false;
    bool m_quit = false;
};

} // namespace workbook::office
