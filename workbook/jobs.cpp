#include "jobs.h"

#include "atomic_save.h"
#include "biff/book_scan.h"
#include "biff/scanned_books.h"
#include "engine_choice.h"
#include "error.h"
#include "format_sniff.h"
#include "ooxml/package_check.h"
#include "owned_folders.h"
#include "sheet_count.h"
#include "side_by_side.h"
#include "ooxml/strict_package.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace workbook {

namespace fs = std::filesystem;

std::string mergeResultName(bool newFormat)
{
    return newFormat ? "新ExcelFile.xlsx" : "新ExcelFile.xls";
}

namespace {

// UTF-16 code units of the UTF-8 sequence starting at lead: 2 for a 4-byte sequence
// (a surrogate pair), 1 for everything else, a stray byte included.
int utf16Units(unsigned char lead) { return (lead & 0xF8) == 0xF0 ? 2 : 1; }

// name less its last `units` UTF-16 code units. When the cut falls inside a
// surrogate pair the lone high surrogate is dropped too: it is no character.
std::string dropLastUtf16Units(const std::string& name, int units)
{
    std::size_t end = name.size();
    int dropped = 0;
    while (end > 0 && dropped < units) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) --start;
        const auto lead = static_cast<unsigned char>(name[start]);
        const std::size_t expected = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (expected != end - start) start = end - 1;   // not a whole sequence: count the byte alone
        dropped += expected == end - start ? utf16Units(lead) : 1;
        end = start;
    }
    return name.substr(0, end);
}

} // namespace

std::string splitResultName(const std::string& sourceName, int position, bool newFormat)
{
    return "新" + dropLastUtf16Units(sourceName, 4) + std::to_string(position) + (newFormat ? ".xlsx" : ".xls");
}

namespace {

FileFormat resultFormat(bool newFormat) { return newFormat ? FileFormat::Xlsx : FileFormat::Xls; }

// Ends the engine instance on every way out of a job.
class Instance {
public:
    explicit Instance(std::unique_ptr<Application> app) : m_app(std::move(app)) {}
    ~Instance()
    {
        if (m_app) m_app->Quit();
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    Application* operator->() const { return m_app.get(); }
    Application* get() const { return m_app.get(); }
    // Ends this instance and takes a fresh one in its place; every workbook of the
    // old one is gone with it.
    void replace(std::unique_ptr<Application> app)
    {
        if (m_app) m_app->Quit();
        m_app = std::move(app);
    }

private:
    std::unique_ptr<Application> m_app;
};

Report stopped(const std::string& reason)
{
    Report report;
    report.end = Report::End::Stopped;
    report.stopReason = reason;
    return report;
}

Report cancelled()
{
    Report report;
    report.end = Report::End::Cancelled;
    return report;
}

// Thrown between steps when the user asked the job to stop; caught at the job's top.
struct CancelledJob {};

// The job's link to whoever started it: progress out, cancel in. Without a control the
// job runs to its end and tells nobody.
class Steps {
public:
    explicit Steps(JobControl* control) : m_control(control) {}
    void setTotal(int total) { m_progress.total = total; }
    void addToTotal(int more) { m_progress.total += more; }
    // Before a step: stops the job when asked to, then says what comes next.
    void begin(const std::string& book, const std::string& sheet, const std::string& saving = {})
    {
        checkCancel();
        m_progress.book = book;
        m_progress.sheet = sheet;
        m_progress.saving = saving;
        if (m_control) m_control->report(m_progress);
    }
    void end() { ++m_progress.done; }
    void checkCancel() const
    {
        if (m_control && m_control->cancelRequested()) throw CancelledJob{};
    }

private:
    JobControl* m_control;
    Progress m_progress;
};

Report declined()
{
    Report report;
    report.end = Report::End::Declined;
    return report;
}

// Names come from the folder listing (or the command line): a plain file name of
// the folder, never a path that leads somewhere else.
void requirePlainName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos
        || name.find('\0') != std::string::npos)
        throw Error(ErrorCode::InvalidArgument, fs::path(name), {}, "フォルダ内のファイル名を指定してください");
}

std::string fileName(const fs::path& path) { return path.filename().string(); }

bool existsOrDangles(const fs::path& path)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// Two names for one file: the same name, or the same device and inode (a hard link,
// a symbolic link, another spelling on a folder that ignores case).
bool sameFile(const fs::path& a, const fs::path& b)
{
    if (a == b) return true;
    std::error_code failed;
    const bool same = fs::equivalent(a, b, failed);
    return !failed && same;
}

// A result is renamed over whatever stands at its name: when that is one of the
// chosen sources, the job would destroy what it reads, whatever the user agreed to.
// Returns the sentence that stops the job, or nothing.
std::optional<std::string> replacesASource(const fs::path& result, const std::vector<fs::path>& sources)
{
    if (!existsOrDangles(result)) return std::nullopt;
    for (const fs::path& source : sources) {
        if (!sameFile(result, source)) continue;
        const std::string chosen = fileName(source) == fileName(result)
            ? "選んだファイルの一つです"
            : "選んだファイル " + fileName(source) + " と同じファイルです";
        return "保存先の " + fileName(result) + " は" + chosen
            + "。保存すると選んだファイルを置き換えてしまうため、何も書き込みませんでした";
    }
    return std::nullopt;
}

// Judges a source by its bytes and throws the Error that names it when no engine can
// open it. A package passes the one package check (checkSniffed), before the engine
// is chosen, so that it is accepted or refused alike for an .xlsx and an .xls result.
Format judgeSource(const fs::path& path)
{
    const Sniff found = sniff(path);
    requireWorkbook(found, path);
    return found.format;
}

bool isPackage(Format format) { return format == Format::Ooxml || format == Format::OoxmlStrict; }

void checkSniffed(const fs::path& path, Format format)
{
    if (isPackage(format)) ooxml::checkPackage(path);
}

Format sniffSource(const fs::path& path)
{
    const Format format = judgeSource(path);
    checkSniffed(path, format);
    return format;
}

// Every source judged and checked as sniffSource does. The judging goes in turn:
// it reads a compound file whole, and several large .xls books read at once would
// be the job's peak. The package checks go side by side: each inflates every part
// of its source, which done in turn was half a merge's time.
// failures[i] is what judging sources[i] threw (its format then Other), kept for
// the caller to report in the sources' order, whichever finished first.
struct SniffedSources {
    std::vector<Format> formats;
    std::vector<std::exception_ptr> failures;
};

SniffedSources sniffSources(const std::vector<fs::path>& sources)
{
    SniffedSources out{std::vector<Format>(sources.size(), Format::Other), std::vector<std::exception_ptr>(sources.size())};
    std::vector<std::size_t> packages;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        try {
            out.formats[i] = judgeSource(sources[i]);
            if (isPackage(out.formats[i])) packages.push_back(i);
        } catch (...) {
            out.failures[i] = std::current_exception();
        }
    }
    runSideBySide(packages.size(), sideBySideThreads(), [&](std::size_t k) {
        const std::size_t i = packages[k];
        try {
            checkSniffed(sources[i], out.formats[i]);
        } catch (...) {
            out.formats[i] = Format::Other;
            out.failures[i] = std::current_exception();
        }
    });
    return out;
}

// Starts the engine; an engine that reports itself missing without naming a file is
// told which file needed it, so the user reads "Book1.xls を処理するソフトが…".
std::unique_ptr<Application> startEngine(EngineFactory& engines, EngineKind kind, const fs::path& neededFor)
{
    try {
        std::unique_ptr<Application> app = engines.start(kind);
        if (!app) throw Error(ErrorCode::EngineFailed, neededFor, {}, "エンジンを起動できません");
        return app;
    } catch (const Error& e) {
        if (!e.file().empty()) throw;
        throw Error(e.code(), neededFor, e.sheet(), e.detail());
    }
}

// The file that made the office engine necessary, for the message when it is
// missing: the first source the native engine cannot read, else the .xls result.
fs::path officeReason(const fs::path& result, const std::vector<fs::path>& sources, const std::vector<Format>& formats)
{
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (formats[i] != Format::Ooxml) return sources[i];
    return result;
}

// The books the engine choice read are kept for the job's opens (the BIFF8 engine
// takes them instead of reading them again); let go once the sources are open, and
// whatever ends the job before.
struct ForgetScannedBooks {
    ~ForgetScannedBooks() { biff::forgetScannedBooks(); }
};

// What the engine choice needs: a BIFF8 book bound for an .xls result is scanned for
// what the BIFF8 engine does not carry yet.
std::vector<SourceFacts> factsOf(FileFormat result, const std::vector<fs::path>& sources, const std::vector<Format>& formats)
{
    std::vector<SourceFacts> facts;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SourceFacts f{formats[i], {}};
        if (result == FileFormat::Xls && formats[i] == Format::Biff8) f.notCarried = biff::scanBook(sources[i]).officeOnly;
        facts.push_back(std::move(f));
    }
    return facts;
}

// What the engine opens for each source: the source itself, or the Transitional
// copy of a Strict source. Declared before the engine instance, so that the
// instance has quit before the copies are removed.
class OpenedSources {
public:
    // Converts the Strict sources when that lets the native engine take the job, and
    // marks them Format::Ooxml in formats. A source the converter refuses as unsafe
    // (Corrupt, TooLarge) stops the job: the office must not be handed it either.
    // Any other failure (no room for the copy, …) leaves every source as it is, and
    // the office engine reads the Strict originals, as it always has.
    OpenedSources(FileFormat result, const std::vector<fs::path>& sources, std::vector<Format>& formats)
        : m_sources(sources), m_paths(sources)
    {
        if (!convertsStrict(result, formats)) return;
        std::vector<std::unique_ptr<ooxml::TransitionalCopy>> copies;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (formats[i] != Format::OoxmlStrict) continue;
            try {
                copies.push_back(std::make_unique<ooxml::TransitionalCopy>(sources[i]));
            } catch (const Error& e) {
                if (e.code() == ErrorCode::Corrupt || e.code() == ErrorCode::TooLarge) throw;
                return;
            } catch (const std::exception&) {
                return;
            }
        }
        std::size_t next = 0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (formats[i] != Format::OoxmlStrict) continue;
            m_paths[i] = copies[next++]->path();
            formats[i] = Format::Ooxml;
        }
        m_copies = std::move(copies);
    }

    // Opens source i; an error about a copy names the original instead.
    Workbook& open(Application& app, std::size_t i) const
    {
        try {
            return app.Workbooks().Open(m_paths[i]);
        } catch (const Error& e) {
            if (m_paths[i] == m_sources[i] || e.file() != m_paths[i]) throw;
            std::string detail = e.detail();
            const std::string copy = m_paths[i].string();
            const std::string original = m_sources[i].string();
            for (std::size_t at = detail.find(copy); at != std::string::npos; at = detail.find(copy, at + original.size()))
                detail.replace(at, copy.size(), original);
            throw Error(e.code(), m_sources[i], e.sheet(), detail);
        }
    }

private:
    std::vector<fs::path> m_sources;
    std::vector<fs::path> m_paths;
    std::vector<std::unique_ptr<ooxml::TransitionalCopy>> m_copies;
};

std::string messageOf(const std::exception& e)
{
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
    return e.what();
}

void addNotices(Report& report, const std::string& book, const std::string& sheet, const Notices& notices)
{
    for (const Notice& notice : notices) report.notices.push_back({book, sheet, notice, notice.lossless});
}

std::string sheetNameOr(const Sheet& sheet, const std::string& fallback)
{
    try {
        return sheet.Name();
    } catch (...) {
        return fallback;
    }
}

// An engine should only throw Error; anything else still must not end the program.
std::string unknownFailure(const std::string& book)
{
    return Error(ErrorCode::EngineFailed, fs::path(book)).message();
}

// A step that outran its time limit, or an office that died, takes the engine
// instance with it (the office engine ends it): nothing more can be asked of it.
bool engineLost(const std::exception& e)
{
    const auto* error = dynamic_cast<const Error*>(&e);
    return error && (error->code() == ErrorCode::EngineTimeout || error->code() == ErrorCode::EngineFailed);
}

std::string positionLabel(int position) { return std::to_string(position) + "番目のシート"; }

// How many sheets source has; 0, and the book named in report, when the engine cannot tell.
int sheetCount(Workbook& source, const std::string& book, Report& report)
{
    try {
        return source.Sheets().Count();
    } catch (const std::exception& e) {
        report.leftOut.push_back({book, "", messageOf(e)});
        return 0;
    }
}

// A merge's copies so far, and how to carry on when a copy costs the instance.
struct MergeState {
    std::vector<Workbook*> books;
    Workbook* target = nullptr;
    std::vector<std::pair<std::size_t, int>> copied;   // (book, position) in the target, in order
    std::function<Application*()> app;                 // the instance in use
    std::function<void()> fresh;                       // a fresh instance, every source opened again
    std::size_t walked = 0;                            // books whose sheets have all been copied
    std::function<void()> refill;                      // a new target in this instance, the copies so far made again
    std::function<void()> recover;                     // a fresh instance holding the copies so far
};

// Copies every sheet of book i, in its order, behind the last sheet of the target. A
// sheet that cannot be copied is left out and the walk goes on; chart sheets are
// sheets too. names are the sheets' names, read before the copies start.
void copyAllSheets(MergeState& state, std::size_t i, const std::string& book, const std::vector<std::string>& names,
                   Report& report, Steps& steps)
{
    for (int position = 1; position <= static_cast<int>(names.size()); ++position) {
        const std::string& name = names[position - 1];
        steps.begin(book, name);
        struct StepEnd {
            Steps& steps;
            ~StepEnd() { steps.end(); }
        } stepEnd{steps};
        bool lost = false;
        try {
            Sheet& sheet = state.books[i]->Sheets().Item(position);
            Sheets& targetSheets = state.target->Sheets();
            Sheet& last = targetSheets.Item(targetSheets.Count());
            addNotices(report, book, name, sheet.Copy(Where::After, last));
            state.copied.emplace_back(i, position);
        } catch (const std::exception& e) {
            report.leftOut.push_back({book, name, messageOf(e)});
            lost = engineLost(e);
        } catch (...) {
            report.leftOut.push_back({book, name, unknownFailure(book)});
        }
        // The step outran its limit (or the office died): the sheets copied so far are
        // copied again by a fresh instance, and the walk goes on with the next sheet.
        if (lost && state.recover) state.recover();
    }
}

// The names of the sheets of a book, each position's label where the engine gives none.
std::vector<std::string> sheetNamesOf(Workbook& source, int count)
{
    std::vector<std::string> names;
    for (int position = 1; position <= count; ++position) {
        try {
            names.push_back(source.Sheets().Item(position).Name());
        } catch (const std::exception& e) {
            if (engineLost(e)) throw;
            names.push_back(positionLabel(position));
        }
    }
    return names;
}

// After a store of the whole result cost the instance: each copied sheet is copied
// and stored alone, into a private folder, by a fresh instance. A sheet whose copy
// or store costs the instance again is left out of state.copied and named in
// report (any other failure is the final store's to report); the next sheet gets
// a fresh instance. Each sheet costs at most one step limit. True when the
// instance in use is still good.
bool leaveOutSheetsThatHang(MergeState& state, const std::vector<std::string>& books,
                            const std::vector<std::vector<std::string>>& names, FileFormat format, Report& report,
                            Steps& steps)
{
    std::error_code ec;
    const fs::path folder = makeOwnedFolder(fs::temp_directory_path(ec), ".~brinvale-store-check");
    struct Remove {
        const fs::path& folder;
        ~Remove()
        {
            std::error_code ec;
            if (!folder.empty()) fs::remove_all(folder, ec);
        }
    } remove{folder};
    if (folder.empty()) return false;   // then the whole result is tried once more as it is
    steps.addToTotal(static_cast<int>(state.copied.size()));
    bool usable = false;
    std::vector<std::pair<std::size_t, int>> kept;
    for (std::size_t k = 0; k < state.copied.size(); ++k) {
        const auto [i, position] = state.copied[k];
        const std::string& book = books[i];
        const std::string& sheet = names[i][position - 1];
        if (!usable) {
            try {
                state.fresh();
                usable = true;
            } catch (const std::exception&) {
                // No instance to tell one sheet from another: every sheet goes to the final store.
                kept.insert(kept.end(), state.copied.begin() + static_cast<std::ptrdiff_t>(k), state.copied.end());
                break;
            }
        }
        steps.begin(book, sheet);
        try {
            Workbook& alone = state.app()->Workbooks().Add();
            Sheets& into = alone.Sheets();
            state.books[i]->Sheets().Item(position).Copy(Where::After, into.Item(into.Count()));
            alone.SaveAs(folder / ("sheet" + std::to_string(k) + ".tmp"), format);
            alone.Close();
            kept.emplace_back(i, position);
        } catch (const std::exception& e) {
            const auto* error = dynamic_cast<const Error*>(&e);
            if (engineLost(e) && error) {
                report.leftOut.push_back({book, sheet, Error(error->code(), fs::path(book), sheet, error->detail()).message()});
                usable = false;
            } else {
                kept.emplace_back(i, position);
            }
        } catch (...) {
            kept.emplace_back(i, position);
        }
        steps.end();
    }
    state.copied = std::move(kept);
    return usable;
}

// Saves workbook beside result; nullptr (and the failure in report) when it could not be.
std::unique_ptr<StagedResult> stage(Workbook& workbook, const fs::path& result, FileFormat format, Report& report)
{
    try {
        return std::make_unique<StagedResult>(workbook, result, format);
    } catch (const std::exception& e) {
        report.saveFailures.push_back({fileName(result), "", messageOf(e)});
    } catch (...) {
        report.saveFailures.push_back({fileName(result), "", Error(ErrorCode::WriteFailed, result).message()});
    }
    return nullptr;
}

// Saves each workbook to its result, up to workers at once, each on a thread of its
// own; done is told of each staged result (or why there is none) in order, on this
// thread, as soon as it and those before it are saved, so that progress and cancel
// stay the job's. When done throws (a cancel), the saves not started are not, and
// those running are waited for.
struct SideBySide {
    Workbook* workbook = nullptr;
    fs::path result;
};
void saveSideBySide(const std::vector<SideBySide>& saves, FileFormat format, unsigned workers,
                    const std::function<void(std::size_t, std::unique_ptr<StagedResult>, std::exception_ptr)>& done)
{
    struct Slot {
        std::unique_ptr<StagedResult> staged;
        std::exception_ptr failure;
        bool ready = false;
    };
    std::vector<Slot> slots(saves.size());
    std::mutex mutex;
    std::condition_variable saved;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const auto work = [&] {
        for (;;) {
            const std::size_t i = next++;
            if (i >= saves.size() || stop) return;
            Slot slot;
            try {
                slot.staged = std::make_unique<StagedResult>(*saves[i].workbook, saves[i].result, format);
            } catch (...) {
                slot.failure = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex);
                slots[i] = std::move(slot);
                slots[i].ready = true;
            }
            saved.notify_all();
        }
    };
    struct Pool {
        std::atomic<bool>& stop;
        std::vector<std::thread> threads;
        ~Pool()
        {
            stop = true;
            for (std::thread& t : threads) t.join();
        }
    } pool{stop, {}};
    const std::size_t count = std::min<std::size_t>(std::max(workers, 1u), saves.size());
    for (std::size_t i = 0; i < count; ++i) pool.threads.emplace_back(work);
    for (std::size_t i = 0; i < saves.size(); ++i) {
        std::unique_lock lock(mutex);
        saved.wait(lock, [&] { return slots[i].ready; });
        Slot slot = std::move(slots[i]);
        lock.unlock();
        done(i, std::move(slot.staged), slot.failure);
    }
}

// As stage(), but a save that cost the engine instance (a hung or dead office) is
// only told by lost, not reported: the caller tries again.
std::unique_ptr<StagedResult> stageOrLose(Workbook& workbook, const fs::path& result, FileFormat format, Report& report,
                                          bool& lost)
{
    lost = false;
    try {
        return std::make_unique<StagedResult>(workbook, result, format);
    } catch (const std::exception& e) {
        lost = engineLost(e);
        if (!lost) report.saveFailures.push_back({fileName(result), "", messageOf(e)});
    } catch (...) {
        report.saveFailures.push_back({fileName(result), "", Error(ErrorCode::WriteFailed, result).message()});
    }
    return nullptr;
}

void commit(StagedResult& staged, Replace replace, Report& report)
{
    const fs::path& result = staged.result();
    try {
        staged.commit(replace);
        addNotices(report, fileName(result), "", staged.notices());
        report.written.push_back(result);
    } catch (const std::exception& e) {
        report.saveFailures.push_back({fileName(result), "", messageOf(e)});
    }
}

// Every source that cannot be opened, in list order and each with its reason, in one
// sentence: the user can mend them all before the next try.
std::string cannotOpen(const std::vector<std::string>& reasons)
{
    if (reasons.size() == 1) return reasons.front();
    std::string text = "次のファイルを開けないため、何も書き込みませんでした。";
    for (const std::string& reason : reasons) text += "\r・" + reason;
    return text;
}

} // namespace

ExistingResults existingResults(const MergeRequest& request)
{
    ExistingResults found;
    const fs::path result = request.folder / mergeResultName(request.newFormat);
    if (existsOrDangles(result)) found.paths.push_back(result);
    return found;
}

ExistingResults existingResults(const SplitRequest& request)
{
    ExistingResults found;
    const std::optional<int> count = countSheets(request.folder / request.name);
    if (!count) {
        found.known = false;
        return found;
    }
    for (int position = 1; position <= *count; ++position) {
        const fs::path result = request.folder / splitResultName(request.name, position, request.newFormat);
        if (existsOrDangles(result)) found.paths.push_back(result);
    }
    return found;
}

Report mergeBooks(EngineFactory& engines, const MergeRequest& request, const OverwriteQuestion& overwrite,
                  JobControl* control)
{
    Report report;
    if (request.names.empty()) {
        report.end = Report::End::NothingSelected;
        return report;
    }
    Steps steps(control);
    try {
        for (const std::string& name : request.names) requirePlainName(name);
        const FileFormat format = resultFormat(request.newFormat);
        const fs::path result = request.folder / mergeResultName(request.newFormat);
        std::vector<fs::path> sources;
        for (const std::string& name : request.names) sources.push_back(request.folder / name);
        // Before the question: agreeing to overwrite cannot make this job possible.
        if (const auto refusal = replacesASource(result, sources)) return stopped(*refusal);
        const bool replaces = existsOrDangles(result);
        if (replaces && !(overwrite && overwrite({result}))) return declined();
        sweepAbandonedSaves(request.folder);

        SniffedSources sniffed = sniffSources(sources);
        std::vector<Format> formats = std::move(sniffed.formats);
        std::vector<std::string> unreadable;
        for (const std::exception_ptr& failure : sniffed.failures) {
            if (!failure) continue;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                unreadable.push_back(messageOf(e));
            }
        }
        if (!unreadable.empty()) return stopped(cannotOpen(unreadable));
        const OpenedSources opened(format, sources, formats);
        const ForgetScannedBooks forget;
        const EngineKind kind = chooseEngine(format, factsOf(format, sources, formats));
        steps.checkCancel();
        Instance app(startEngine(engines, kind, officeReason(result, sources, formats)));

        steps.setTotal(static_cast<int>(sources.size()) + 1);
        std::vector<Workbook*> books;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            steps.begin(request.names[i], {});
            try {
                books.push_back(&opened.open(*app.get(), i));
            } catch (const std::exception& e) {
                books.push_back(nullptr);
                unreadable.push_back(messageOf(e));
            }
            steps.end();
        }
        biff::forgetScannedBooks();
        if (!unreadable.empty()) return stopped(cannotOpen(unreadable));
        MergeState state;
        state.books = books;
        state.target = &app->Workbooks().Add();

        std::vector<std::vector<std::string>> names;
        for (std::size_t i = 0; i < books.size(); ++i)
            names.push_back(sheetNamesOf(*books[i], sheetCount(*books[i], request.names[i], report)));
        for (const auto& n : names) steps.addToTotal(static_cast<int>(n.size()));
        // A source that cannot be opened again, or a copy lost again, stops the job.
        state.app = [&] { return app.get(); };
        state.fresh = [&] {
            state.target = nullptr;
            app.replace(startEngine(engines, kind, officeReason(result, sources, formats)));
            for (std::size_t i = 0; i < sources.size(); ++i) state.books[i] = &opened.open(*app.get(), i);
        };
        state.refill = [&] {
            state.target = &app->Workbooks().Add();
            for (std::size_t k = 0; k < state.copied.size(); ++k) {
                const auto [i, position] = state.copied[k];
                Sheets& targetSheets = state.target->Sheets();
                state.books[i]->Sheets().Item(position).Copy(Where::After, targetSheets.Item(targetSheets.Count()));
                const bool lastOfBook = k + 1 == state.copied.size() || state.copied[k + 1].first != i;
                if (lastOfBook && i < state.walked) state.books[i]->Close();
            }
            for (std::size_t i = 0; i < state.walked; ++i) state.books[i]->Close();   // those with no copy
        };
        state.recover = [&] {
            state.fresh();
            state.refill();
        };
        for (std::size_t i = 0; i < books.size(); ++i) {
            copyAllSheets(state, i, request.names[i], names[i], report, steps);
            // Every sheet of it is copied: the engine need not hold the book any longer
            // (the office holds about 2.5 MB per open sheet).
            state.walked = i + 1;
            state.books[i]->Close();
        }

        steps.begin({}, {}, fileName(result));
        bool lost = false;
        std::unique_ptr<StagedResult> staged = stageOrLose(*state.target, result, format, report, lost);
        steps.end();
        if (lost) {
            // The store outran its limit (or the office died): a sheet the office's
            // export hangs on (one with form controls) would hang it again, so each
            // sheet is stored alone first, and the result written with those that can be.
            const bool usable = leaveOutSheetsThatHang(state, request.names, names, format, report, steps);
            steps.addToTotal(1);
            steps.begin({}, {}, fileName(result));
            try {
                if (usable) state.refill();
                else state.recover();
                staged = stage(*state.target, result, format, report);
            } catch (const std::exception& e) {
                report.saveFailures.push_back({fileName(result), "", messageOf(e)});
            }
            steps.end();
        }
        steps.checkCancel();
        if (staged) commit(*staged, replaces ? Replace::Allowed : Replace::Refused, report);
        return report;
    } catch (const CancelledJob&) {
        return cancelled();
    } catch (const std::exception& e) {
        return stopped(messageOf(e));
    } catch (...) {
        return stopped("処理中に予期しないエラーが発生しました");
    }
}

Report splitSheets(EngineFactory& engines, const SplitRequest& request, const OverwriteQuestion& overwrite,
                   JobControl* control)
{
    Report report;
    if (request.name.empty()) {
        report.end = Report::End::NothingSelected;
        return report;
    }
    Steps steps(control);
    try {
        requirePlainName(request.name);
        const FileFormat format = resultFormat(request.newFormat);
        const fs::path source = request.folder / request.name;
        std::vector<Format> sourceFormat{sniffSource(source)};
        const OpenedSources opened(format, {source}, sourceFormat);
        const ForgetScannedBooks forget;
        const EngineKind kind = chooseEngine(format, factsOf(format, {source}, sourceFormat));
        steps.checkCancel();
        Instance app(startEngine(engines, kind, officeReason(request.folder / splitResultName(request.name, 1, request.newFormat), {source}, sourceFormat)));

        steps.begin(request.name, {});
        Workbook* book = &opened.open(*app.get(), 0);
        biff::forgetScannedBooks();
        const int count = book->Sheets().Count();
        // Named up front: a sheet whose copy costs the instance is still named by name.
        std::vector<std::string> sheetNames;
        for (int position = 1; position <= count; ++position) {
            try {
                sheetNames.push_back(book->Sheets().Item(position).Name());
            } catch (const std::exception& e) {
                if (engineLost(e)) throw;
                sheetNames.push_back(positionLabel(position));
            }
        }
        steps.end();
        // After a lost instance: a fresh one, the source opened in it again. A source
        // that cannot be opened again leaves every later sheet unwritten, by name.
        bool usable = true;
        const auto restart = [&] {
            usable = false;
            app.replace(startEngine(engines, kind, source));
            book = &opened.open(*app.get(), 0);
            usable = true;
        };

        std::vector<fs::path> results;
        std::vector<fs::path> existing;
        for (int position = 1; position <= count; ++position) {
            results.push_back(request.folder / splitResultName(request.name, position, request.newFormat));
            if (const auto refusal = replacesASource(results.back(), {source})) return stopped(*refusal);
            if (existsOrDangles(results.back())) existing.push_back(results.back());
        }
        if (!existing.empty() && !(overwrite && overwrite(existing))) return declined();
        sweepAbandonedSaves(request.folder);
        const auto replaceFor = [&](const fs::path& result) {
            for (const fs::path& agreed : existing)
                if (agreed == result) return Replace::Allowed;
            return Replace::Refused;
        };

        // Two steps a sheet: its copy and its save.
        steps.setTotal(1 + 2 * count);
        std::vector<std::unique_ptr<StagedResult>> staged;
        // An engine that can save side by side has its copies made here, one after
        // another, and their results saved afterwards, one per core.
        const unsigned concurrent = app->concurrentSaves();
        std::vector<SideBySide> pending;
        std::vector<std::string> pendingNames;
        for (int position = 1; position <= count; ++position) {
            std::string name = sheetNames[position - 1];
            steps.begin(request.name, name);
            Workbook* single = nullptr;
            bool lost = false;
            try {
                if (!usable) restart();
                Sheet& sheet = book->Sheets().Item(position);
                name = sheetNameOr(sheet, name);
                single = &app->Workbooks().Add();
                addNotices(report, request.name, name, sheet.Copy(Where::Before, single->Sheets().Item(1)));
            } catch (const std::exception& e) {
                // No file for this position: a blank workbook under the sheet's name would mislead.
                report.leftOut.push_back({request.name, name, messageOf(e)});
                single = nullptr;
                lost = engineLost(e);
            } catch (...) {
                report.leftOut.push_back({request.name, name, unknownFailure(request.name)});
                single = nullptr;
            }
            steps.end();
            if (single && concurrent > 1) {
                pending.push_back({single, results[position - 1]});
                pendingNames.push_back(name);
                continue;
            }
            steps.begin({}, {}, fileName(results[position - 1]));
            if (single) {
                try {
                    staged.push_back(std::make_unique<StagedResult>(*single, results[position - 1], format));
                } catch (const std::exception& e) {
                    // A store that hung names the sheet it was for, like a copy that did.
                    lost = engineLost(e);
                    if (lost) report.leftOut.push_back({request.name, name, messageOf(e)});
                    else report.saveFailures.push_back({fileName(results[position - 1]), "", messageOf(e)});
                } catch (...) {
                    report.saveFailures.push_back({fileName(results[position - 1]), "", Error(ErrorCode::WriteFailed, results[position - 1]).message()});
                }
                // Stored: the engine need not hold it any longer (a book of 1,000 sheets
                // would otherwise keep 1,000 results open until the end).
                if (!lost) single->Close();
            }
            steps.end();
            if (lost && position < count) {
                try {
                    restart();
                } catch (const std::exception&) {
                    // Tried again before the next sheet; each sheet left out says why.
                }
            }
        }
        saveSideBySide(pending, format, concurrent, [&](std::size_t i, std::unique_ptr<StagedResult> result, std::exception_ptr failure) {
            steps.begin({}, {}, fileName(pending[i].result));
            if (result) staged.push_back(std::move(result));
            else {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    if (engineLost(e)) report.leftOut.push_back({request.name, pendingNames[i], messageOf(e)});
                    else report.saveFailures.push_back({fileName(pending[i].result), "", messageOf(e)});
                } catch (...) {
                    report.saveFailures.push_back({fileName(pending[i].result), "", Error(ErrorCode::WriteFailed, pending[i].result).message()});
                }
            }
            pending[i].workbook->Close();
            steps.end();
        });
        steps.checkCancel();
        for (const std::unique_ptr<StagedResult>& result : staged) commit(*result, replaceFor(result->result()), report);
        return report;
    } catch (const CancelledJob&) {
        return cancelled();
    } catch (const std::exception& e) {
        return stopped(messageOf(e));
    } catch (...) {
        return stopped("処理中に予期しないエラーが発生しました");
    }
}

} // namespace workbook
