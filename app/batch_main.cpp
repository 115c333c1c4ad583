// brinvale-batch: the window's two jobs from the command line, for many files and
// for benchmarks. Same engines, same result files, same messages (as text).
//
//   brinvale-batch merge [--xls|--xlsx] [--overwrite] FOLDER NAME...
//   brinvale-batch split [--xls|--xlsx] [--overwrite] FOLDER NAME
//
// Exit status: 0 everything written, 1 something written but something left out,
// carried in part or not saved, 2 nothing written (also for usage errors).
// --help (-h) and --version may stand anywhere before "--".

#include "brinvale_version.h"
#include "utf8_text.h"
#include "workbook/engines.h"
#include "workbook/job_messages.h"
#include "workbook/jobs.h"
#include "workbook/time_zone.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kEverythingWritten = 0;
constexpr int kPartlyWritten = 1;
constexpr int kNothingWritten = 2;

constexpr const char* kSynopsis =
    "使い方:\n"
    "  brinvale-batch merge [--xls|--xlsx] [--overwrite] FOLDER NAME...\n"
    "  brinvale-batch split [--xls|--xlsx] [--overwrite] FOLDER NAME\n";

constexpr const char* kHelp =
    "\n"
    "merge  FOLDER の中の NAME... のシートを順にすべて、FOLDER に新しく作る一つのブック\n"
    "       新ExcelFile.xlsx（--xls では 新ExcelFile.xls）にコピーします。\n"
    "split  FOLDER の中の NAME のシートを一枚ずつ、新BASE.1.xlsx, 新BASE.2.xlsx, …\n"
    "       （--xls では 新BASE1.xls, 新BASE2.xls, …）に書き出します。BASE は NAME から\n"
    "       拡張子を除いた名前です。\n"
    "元のファイルは変更しません。\n"
    "\n"
    "オプション:\n"
    "  --xlsx       Excel2007以降の形式で書き出します（既定）\n"
    "  --xls        Excel2007より前の形式で書き出します（元のブックに .xls (Excel 97-2003)\n"
    "               以外があるときは LibreOffice Calc が必要です）\n"
    "  --overwrite  既にある結果のファイルを上書きします（付けなければ残します）\n"
    "  -h, --help   この説明を表示して終わります\n"
    "  --version    名前と版を表示して終わります\n"
    "  --           これより後はすべてファイル名として扱います\n"
    "\n"
    "終了コード:\n"
    "  0  すべて書き込みました\n"
    "  1  書き込みましたが、一部を書き込めませんでした（メッセージを参照）\n"
    "  2  何も書き込みませんでした（指定の誤りを含む）\n"
    "\n"
    "例:\n"
    "  brinvale-batch merge ~/帳票 一月.xlsx 二月.xlsx\n"
    "  brinvale-batch split --xls ~/帳票 年間.xls\n";

struct Command {
    bool merge = true;
    bool newFormat = true;
    bool overwrite = false;
    fs::path folder;
    std::vector<std::string> names;
};

// Short, on stderr: the problem, the synopsis and where the rest is.
int usage(const std::string& problem)
{
    std::cerr << "brinvale-batch: " << validUtf8(problem) << "\n"
              << kSynopsis << "詳しくは brinvale-batch --help を参照してください。\n";
    return kNothingWritten;
}

// What the command line asks for before any job: help or the version, wherever
// they stand among the options.
enum class Request { Job, Help, Version };

Request request(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") return Request::Help;
        if (argument == "--version") return Request::Version;
    }
    return Request::Job;
}

// FolderPath as the window keeps it: absolute, without a trailing "/" except for "/".
fs::path folderPath(const std::string& argument)
{
    std::error_code error;
    fs::path folder = fs::absolute(argument, error).lexically_normal();
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Parses argv into a Command, or returns the usage error to print.
std::optional<std::string> parse(int argc, char** argv, Command& command)
{
    if (argc < 2) return "ジョブ（merge または split）を指定してください";
    const std::string job = argv[1];
    if (job != "merge" && job != "split") return "不明なジョブです: " + job;
    command.merge = job == "merge";
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!optionsEnded && argument == "--") optionsEnded = true;
        else if (!optionsEnded && argument == "--xls") command.newFormat = false;
        else if (!optionsEnded && argument == "--xlsx") command.newFormat = true;
        else if (!optionsEnded && argument == "--overwrite") command.overwrite = true;
        else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') return "不明なオプションです: " + argument;
        else operands.push_back(argument);
    }
    if (operands.empty() || operands.front().empty()) return "フォルダを指定してください";
    if (!command.merge && operands.size() > 2) return "split に指定できるファイルは一つだけです";
    command.folder = folderPath(operands.front());
    command.names.assign(operands.begin() + 1, operands.end());
    return std::nullopt;
}

void print(const workbook::BoxMessage& box)
{
    // File names are bytes; what is printed is UTF-8 all the same.
    std::string text = validUtf8(box.text);
    for (char& c : text)
        if (c == '\r') c = '\n';
    std::cout << text << "\n";
}

// SIGINT and SIGTERM stop the job at its next step, with the window's guarantees:
// nothing partial is written and the office is ended. A second signal ends the
// program at once (what a temporary folder it leaves is swept by the next run).
std::atomic<workbook::JobControl*> g_stoppable{nullptr};

extern "C" void stopJob(int)
{
    if (workbook::JobControl* control = g_stoppable.load()) control->requestCancel();
}

void stopOnSignals(workbook::JobControl& control)
{
    g_stoppable.store(&control);
    struct sigaction action {};
    action.sa_handler = stopJob;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// One line per step on a terminal, as the window's progress dialog shows it.
void printProgress(const workbook::Progress& progress)
{
    std::string line;
    if (!progress.saving.empty()) line = progress.saving + " を保存しています";
    else if (!progress.sheet.empty()) line = progress.book + " のシート「" + progress.sheet + "」をコピーしています";
    else if (!progress.book.empty()) line = progress.book + " を開いています";
    else return;
    std::cerr << "[" << std::min(progress.done + 1, progress.total) << "/" << progress.total << "] " << line << "\n";
}

int exitStatus(const workbook::Report& report)
{
    if (report.everythingWritten()) return kEverythingWritten;
    return report.written.empty() ? kNothingWritten : kPartlyWritten;
}

} // namespace

int main(int argc, char** argv)
{
    workbook::readTimeZoneOnce();
    Command command;
    switch (request(argc, argv)) {
    case Request::Help:
        std::cout << kSynopsis << kHelp;
        return kEverythingWritten;
    case Request::Version:
        std::cout << "brinvale-batch (" BRINVALE_NAME ") " BRINVALE_VERSION "\n";
        return kEverythingWritten;
    case Request::Job:
        break;
    }
    if (const auto problem = parse(argc, argv, command)) return usage(*problem);
    std::error_code error;
    if (!fs::is_directory(command.folder, error)) {
        std::cerr << "brinvale-batch: フォルダが見つかりません: " << validUtf8(command.folder.string()) << "\n";
        return kNothingWritten;
    }

    // The window asks; here --overwrite is the answer given in advance.
    const workbook::OverwriteQuestion overwrite = [&](const std::vector<fs::path>& existing) {
        std::vector<std::string> names;
        for (const fs::path& file : existing) names.push_back(file.filename().string());   // print() makes them UTF-8
        print(workbook::overwriteQuestion(names));
        std::cout << (command.overwrite ? "はい（--overwrite）" : "いいえ（上書きするには --overwrite を付けてください）") << "\n";
        std::cout.flush();
        return command.overwrite;
    };

    workbook::Engines engines;
    workbook::JobControl control;
    stopOnSignals(control);
    if (::isatty(STDERR_FILENO)) control.onProgress = printProgress;
    workbook::Report report;
    std::vector<workbook::BoxMessage> boxes;
    if (command.merge) {
        report = workbook::mergeBooks(engines, {command.folder, command.names, command.newFormat}, overwrite, &control);
        boxes = workbook::mergeMessages(report, command.newFormat);
    } else {
        const std::string name = command.names.empty() ? std::string{} : command.names.front();
        report = workbook::splitSheets(engines, {command.folder, name, command.newFormat}, overwrite, &control);
        boxes = workbook::splitMessages(report, name);
    }
    for (const workbook::BoxMessage& box : boxes) print(box);
    std::cout.flush();
    return exitStatus(report);
}
