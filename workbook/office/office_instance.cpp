#include "office_instance.h"

#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/bridge/XUnoUrlResolver.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XDesktop2.hpp>
#include <cppuhelper/bootstrap.hxx>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace workbook::office {

using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;
using namespace std::chrono_literals;

std::string utf8(const rtl::OUString& text)
{
    return OUStringToOString(text, RTL_TEXTENCODING_UTF8).getStr();
}

rtl::OUString ustr(const std::string& text)
{
    return rtl::OStringToOUString(rtl::OString(text.data(), static_cast<sal_Int32>(text.size())),
                                  RTL_TEXTENCODING_UTF8);
}

rtl::OUString fileUrl(const std::filesystem::path& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : std::filesystem::absolute(path).lexically_normal().string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') url += static_cast<char>(c);
        else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return ustr(url);
}

namespace {

const char* kStartStep = "LibreOffice の起動";

// The client side of UNO, bootstrapped once per program and never torn down:
// the runtime keeps threads that must not be destroyed while a bridge lives.
Reference<css::uno::XComponentContext> localContext(const std::filesystem::path& sofficeBin)
{
    static std::once_flag once;
    static Reference<css::uno::XComponentContext>* context = nullptr;
    static std::string failure;
    std::call_once(once, [&] {
        // Without it only types.rdb is read, and creating the Desktop crashes.
        std::filesystem::path rc = sofficeBin.parent_path() / "fundamentalrc";
        std::error_code ec;
        if (!std::filesystem::exists(rc, ec)) rc = "/usr/lib/libreoffice/program/fundamentalrc";
        if (!std::filesystem::exists(rc, ec)) {
            failure = rc.string() + " がありません";
            return;
        }
        setenv("URE_BOOTSTRAP", ("vnd.sun.star.pathname:" + rc.string()).c_str(), 0);
        try {
            context = new Reference<css::uno::XComponentContext>(cppu::defaultBootstrap_InitialComponentContext());
        } catch (const css::uno::Exception& e) {
            failure = utf8(e.Message);
        }
    });
    if (!context || !context->is())
        throw Error(ErrorCode::EngineMissing, {}, {},
                    "LibreOffice が使えません。Debian パッケージ " + std::string(kOfficePackage)
                        + " をインストールしてください。UNO を初期化できません: " + failure);
    return *context;
}

} // namespace

OfficeInstance::OfficeInstance(const OfficeOptions& options)
    : m_options(options), m_watchdog([this] {
          std::lock_guard guard(m_processLock);
          if (m_process) m_process->signalKill();
      })
{
    try {
        start();
    } catch (...) {
        quit();
        throw;
    }
}

OfficeInstance::~OfficeInstance()
{
    quit();
}

void OfficeInstance::start()
{
    localContext(m_options.sofficeBin);   // EngineMissing before anything is started
    const std::filesystem::path profileTemplate =
        m_options.profileTemplate.empty() ? defaultProfileTemplate() : m_options.profileTemplate;
    std::error_code ec;
    if (!std::filesystem::is_directory(profileTemplate, ec)) makeProfileTemplate(profileTemplate);
    {
        auto process = std::make_unique<OfficeProcess>(m_options.sofficeBin, m_options.scratchDir, profileTemplate);
        std::lock_guard guard(m_processLock);
        m_process = std::move(process);
    }
    const auto deadline = std::chrono::steady_clock::now() + m_options.startTimeout;
    try {
        ArmedWatchdog armed(m_watchdog, m_options.startTimeout);
        m_process->spawn();
        connect(deadline);
    } catch (const Error& e) {
        // An office that dies on a copy of the template may have been given a
        // broken one: the next start makes it anew.
        if (e.code() == ErrorCode::EngineFailed && std::filesystem::is_directory(profileTemplate / "user", ec))
            std::filesystem::remove_all(profileTemplate, ec);
        throw;
    }
}

// A first start on an empty profile makes soffice.bin set it up and exit with 81;
// the profile of a full start and clean exit is the template later starts copy.
void OfficeInstance::makeProfileTemplate(const std::filesystem::path& target)
{
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return;   // then every start sets up a fresh profile: slower, still correct
    // A failure here is the office's own and is reported as such.
    {
        auto process = std::make_unique<OfficeProcess>(m_options.sofficeBin, target.parent_path(),
                                                       std::filesystem::path{});
        std::lock_guard guard(m_processLock);
        m_process = std::move(process);
    }
    const auto deadline = std::chrono::steady_clock::now() + m_options.startTimeout;
    {
        ArmedWatchdog armed(m_watchdog, m_options.startTimeout);
        m_process->spawn();
        connect(deadline);
    }
    Reference<css::frame::XDesktop> desktop(m_desktop, UNO_QUERY);
    try {
        ArmedWatchdog armed(m_watchdog, 10s);
        if (desktop.is()) desktop->terminate();
    } catch (const css::uno::Exception&) {
    }
    m_desktop.clear();
    m_factory.clear();
    m_context.clear();
    const bool clean = m_process->waitFor(10s) && m_process->poll() == 0;
    if (clean) {
        // Two first jobs at once: whoever renames first wins, the other's copy goes.
        std::filesystem::rename(m_process->profileDir(), target, ec);
    }
    std::unique_ptr<OfficeProcess> old;
    {
        std::lock_guard guard(m_processLock);
        old = std::move(m_process);
    }
    m_dead = false;
}

void OfficeInstance::connect(std::chrono::steady_clock::time_point deadline)
{
    Reference<css::bridge::XUnoUrlResolver> resolver =
        css::bridge::UnoUrlResolver::create(localContext(m_options.sofficeBin));
    const rtl::OUString url = ustr("uno:pipe,name=" + m_process->pipeName() + ";urp;StarOffice.ComponentContext");
    int restarts = 0;
    for (;;) {
        // The watchdog's kill ends the process too: report the time-out, not the death.
        if (m_watchdog.fired() || std::chrono::steady_clock::now() >= deadline) {
            m_process->kill();
            m_dead = true;
            throw Error(ErrorCode::EngineTimeout, {}, {}, kStartStep);
        }
        if (auto status = m_process->poll()) {
            if (m_watchdog.fired()) {
                m_dead = true;
                throw Error(ErrorCode::EngineTimeout, {}, {}, kStartStep);
            }
            if (*status == 81 && restarts++ < 3) {   // a fresh profile was just set up
                m_process->spawn();
                continue;
            }
            m_dead = true;
            throw Error(ErrorCode::EngineFailed, {}, {},
                        "LibreOffice が起動中に終了しました（終了コード " + std::to_string(*status) + "）");
        }
        try {
            Reference<css::uno::XInterface> remote = resolver->resolve(url);
            m_context.set(remote, UNO_QUERY_THROW);
            m_factory = m_context->getServiceManager();
            m_desktop.set(css::frame::Desktop::create(m_context), UNO_QUERY_THROW);
            return;
        } catch (const css::connection::NoConnectException&) {
        } catch (const css::uno::Exception&) {
            // The office went away while we connected: the next round tells why.
        }
        std::this_thread::sleep_for(25ms);
    }
}

Reference<css::uno::XInterface> OfficeInstance::create(const char* service)
{
    return m_factory->createInstanceWithContext(ustr(service), m_context);
}

void OfficeInstance::ensureAlive(const std::filesystem::path& file, const std::string& sheet)
{
    if (m_dead || m_quit || !m_process || !m_process->running()) {
        m_dead = true;
        throw Error(ErrorCode::EngineFailed, file, sheet, "LibreOffice は既に終了しています");
    }
}

void OfficeInstance::checkAfterStep(const char* step, const std::filesystem::path& file, const std::string& sheet)
{
    if (m_watchdog.fired()) {
        m_dead = true;
        if (m_process) m_process->kill();
        throw Error(ErrorCode::EngineTimeout, file, sheet, step);
    }
}

void OfficeInstance::failed(const char* step, const std::filesystem::path& file, const std::string& sheet,
                            const css::uno::Exception& e, bool bridgeGone)
{
    checkAfterStep(step, file, sheet);
    if (bridgeGone || !m_process || !m_process->running()) {
        // A crash takes the bridge with it: end what is left of the instance.
        m_dead = true;
        if (m_process) m_process->kill();
        throw Error(ErrorCode::EngineFailed, file, sheet,
                    std::string("LibreOffice が") + step + "中に異常終了しました");
    }
    throw Error(ErrorCode::EngineFailed, file, sheet, std::string(step) + ": " + utf8(e.Message));
}

void OfficeInstance::quit() noexcept
{
    if (m_quit) return;
    m_quit = true;
    try {
        Reference<css::frame::XDesktop> desktop(m_desktop, UNO_QUERY);
        if (desktop.is() && !m_dead && m_process && m_process->running()) {
            ArmedWatchdog armed(m_watchdog, 10s);
            desktop->terminate();
        }
    } catch (...) {
        // Killed below in any case.
    }
    m_desktop.clear();
    m_factory.clear();
    m_context.clear();
    std::unique_ptr<OfficeProcess> process;
    {
        std::lock_guard guard(m_processLock);
        process = std::move(m_process);
    }
    if (process) {
        process->waitFor(5s);
        process->kill();
    }
    m_dead = true;
}

} // namespace workbook::office
