// Linked into the libFuzzer binaries: with BRINVALE_FUZZ_SEEDS=DIR in the
// environment, the harness's seeds are written into DIR before libFuzzer reads its
// corpus folders, so a campaign starts from them (scripts/fuzz.sh passes DIR as the
// corpus too). Existing files are kept: the corpus grows from run to run.

#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* folder = std::getenv("BRINVALE_FUZZ_SEEDS");
    if (!folder || !*folder) return 0;
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    if (failed) {
        std::fprintf(stderr, "cannot create seed folder %s: %s\n", folder, failed.message().c_str());
        std::exit(1);
    }
    const std::vector<std::string> seeds = fuzzSeeds();
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const std::filesystem::path path = std::filesystem::path(folder) / ("seed-" + std::to_string(i));
        std::ofstream(path, std::ios::binary).write(seeds[i].data(), std::streamsize(seeds[i].size()));
    }
    return 0;
}
