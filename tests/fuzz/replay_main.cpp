// The driver of a harness in the ordinary build, where there is no libFuzzer: runs
// every seed, then a fixed number of deterministic mutations of them (a fixed
// random seed, so a failure repeats on every machine), as a ctest regression test.
//
//   NAME [--runs N] [--write-seeds DIR] [FILE|DIR…]
//
// With files or folders, runs exactly those inputs (to replay what a campaign
// saved). --write-seeds writes the seeds into DIR and runs nothing. When an input
// crashes or breaks a property, its bytes are written to crash-NAME-RUN in the
// working directory before the process dies, and the run is named on stderr.

#include "fuzz_target.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What is running, for the signal handler: it may only use what is set up in advance.
const std::string* g_input = nullptr;
char g_crashPath[512] = {};

void onFatalSignal(int signal)
{
    if (g_input && g_crashPath[0]) {
        const int fd = ::open(g_crashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, g_input->data(), g_input->size());
            (void)ignored;
            ::close(fd);
        }
        static const char note[] = "replay: the failing input was written to ";
        ssize_t ignored = ::write(2, note, sizeof note - 1);
        ignored = ::write(2, g_crashPath, std::strlen(g_crashPath));
        ignored = ::write(2, "\n", 1);
        (void)ignored;
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void run(const std::string& input, const std::string& name, const std::string& label)
{
    std::snprintf(g_crashPath, sizeof g_crashPath, "crash-%s-%s", name.c_str(), label.c_str());
    g_input = &input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    g_input = nullptr;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// xorshift64*: small, fast and the same everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed ? seed : 1) {}
    std::uint64_t next()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1DULL;
    }
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : std::size_t(next() % bound); }

private:
    std::uint64_t m_state;
};

// Bytes that mean something to the formats under test: XML markup, zip and
// compound-file sizes at their edges, formula punctuation.
const unsigned char kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, '<', '>', '&', '"', '\'', '!', '[', ']',
                                      '/', '?', '-', ';', '#', ':', '(', ')', ',', ' ', 0x0A, 0xC3, 0xE3, 0xEF};
const std::uint32_t kInterestingWords[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x200, 0x1000, 0x7FFF, 0x8000, 0xFFFF,
                                           0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};

constexpr std::size_t kMaxSize = 1 << 20;

void mutate(std::string& data, const std::vector<std::string>& seeds, Random& random)
{
    const int steps = 1 + int(random.below(4));
    for (int step = 0; step < steps; ++step) {
        switch (random.below(9)) {
        case 0:   // flip a bit
            if (!data.empty()) data[random.below(data.size())] ^= char(1u << random.below(8));
            break;
        case 1:   // an interesting byte
            if (!data.empty()) data[random.below(data.size())] = char(kInteresting[random.below(sizeof kInteresting)]);
            break;
        case 2: {   // an interesting little-endian word, as zip and CFB sizes are written
            if (data.size() < 4) break;
            const std::uint32_t word = kInterestingWords[random.below(std::size(kInterestingWords))];
            const std::size_t at = random.below(data.size() - 3);
            const std::size_t width = random.below(2) ? 4 : 2;
            for (std::size_t i = 0; i < width; ++i) data[at + i] = char((word >> (8 * i)) & 0xFF);
            break;
        }
        case 3:   // insert bytes
            data.insert(random.below(data.size() + 1), 1 + random.below(8), char(kInteresting[random.below(sizeof kInteresting)]));
            break;
        case 4: {   // erase a range
            if (data.empty()) break;
            const std::size_t at = random.below(data.size());
            data.erase(at, 1 + random.below(std::min<std::size_t>(64, data.size() - at)));
            break;
        }
        case 5: {   // repeat a range
            if (data.empty()) break;
            const std::size_t at = random.below(data.size());
            const std::string piece = data.substr(at, 1 + random.below(64));
            data.insert(random.below(data.size() + 1), piece);
            break;
        }
        case 6: {   // splice in a piece of another seed
            const std::string& other = seeds[random.below(seeds.size())];
            if (other.empty()) break;
            const std::size_t from = random.below(other.size());
            const std::string piece = other.substr(from, 1 + random.below(256));
            const std::size_t at = random.below(data.size() + 1);
            data.replace(at, std::min(piece.size(), data.size() - at), piece);
            break;
        }
        case 7:   // cut the end off
            if (!data.empty()) data.resize(random.below(data.size()));
            break;
        default: {   // swap two bytes
            if (data.size() < 2) break;
            std::swap(data[random.below(data.size())], data[random.below(data.size())]);
            break;
        }
        }
    }
    if (data.size() > kMaxSize) data.resize(kMaxSize);
}

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--runs N] [--write-seeds DIR] [FILE|DIR...]\n", program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string name = fs::path(argv[0]).filename().string();
    long runs = 3000;
    std::vector<fs::path> inputs;
    std::optional<fs::path> seedFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc) {
            runs = std::strtol(argv[++i], nullptr, 10);
        } else if (argument == "--write-seeds" && i + 1 < argc) {
            seedFolder = argv[++i];
        } else if (argument.starts_with("-")) {
            return usage(argv[0]);
        } else {
            inputs.emplace_back(argument);
        }
    }
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, onFatalSignal);

    const std::vector<std::string> seeds = fuzzSeeds();
    if (seedFolder) {
        fs::create_directories(*seedFolder);
        for (std::size_t i = 0; i < seeds.size(); ++i)
            std::ofstream(*seedFolder / ("seed-" + std::to_string(i)), std::ios::binary).write(seeds[i].data(), std::streamsize(seeds[i].size()));
        std::printf("%zu seeds written to %s\n", seeds.size(), seedFolder->c_str());
        return 0;
    }
    if (!inputs.empty()) {
        std::size_t count = 0;
        for (const fs::path& input : inputs) {
            std::vector<fs::path> files;
            if (fs::is_directory(input)) {
                for (const auto& entry : fs::directory_iterator(input))
                    if (entry.is_regular_file()) files.push_back(entry.path());
                std::sort(files.begin(), files.end());
            } else {
                files.push_back(input);
            }
            for (const fs::path& file : files) {
                run(readFile(file), name, file.filename().string());
                ++count;
            }
        }
        std::printf("%s: %zu inputs ran\n", name.c_str(), count);
        return 0;
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "%s: the harness has no seeds\n", name.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < seeds.size(); ++i) run(seeds[i], name, "seed-" + std::to_string(i));
    Random random(0x4272696E76616C65ULL);   // fixed: every run of the test tries the same inputs
    for (long i = 0; i < runs; ++i) {
        std::string input = seeds[random.below(seeds.size())];
        mutate(input, seeds, random);
        run(input, name, "mutation-" + std::to_string(i));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu seeds and %ld mutations ran in %.1f s\n", name.c_str(), seeds.size(), runs, seconds);
    return 0;
}
