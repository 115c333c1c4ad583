#include "package_check.h"

#include "../error.h"

#include <zip.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace workbook::office {

namespace {

constexpr zip_uint64_t kMaxEntry = 1ull << 30;          // 1 GiB unpacked
constexpr zip_uint64_t kMaxTotal = 4ull << 30;          // 4 GiB unpacked in all
constexpr zip_uint64_t kRatioFloor = 16ull << 20;       // ratios matter above 16 MiB
constexpr double kMaxRatio = 200.0;

bool isZip(const std::filesystem::path& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    unsigned char head[4] = {};
    const bool zip = std::fread(head, 1, 4, file) == 4 && std::memcmp(head, "PK\x03\x04", 4) == 0;
    std::fclose(file);
    return zip;
}

bool xmlPart(const std::string& name)
{
    return name.ends_with(".xml") || name.ends_with(".rels") || name.ends_with(".vml");
}

// Declarations stand in the prolog, before the root element.
bool declaresDoctype(const std::string& head)
{
    for (std::size_t at = head.find('<'); at != std::string::npos; at = head.find('<', at + 1)) {
        if (head.compare(at, 9, "<!DOCTYPE") == 0 || head.compare(at, 8, "<!ENTITY") == 0) return true;
        if (head.compare(at, 2, "<?") != 0 && head.compare(at, 4, "<!--") != 0) return false;   // the root
    }
    return false;
}

} // namespace

void checkPackage(const std::filesystem::path& path)
{
    if (!isZip(path)) return;
    int error = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error),
                                                       &zip_discard);
    if (!zip) {
        zip_error_t why;
        zip_error_init_with_code(&why, error);
        const std::string text = zip_error_strerror(&why);
        zip_error_fini(&why);
        throw Error(ErrorCode::Corrupt, path, {}, text);
    }
    zip_uint64_t total = 0;
    std::array<char, 1 << 16> buffer{};
    const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        const std::string name = st.name ? st.name : "";
        if ((st.valid & ZIP_STAT_SIZE) && (st.size > kMaxEntry || (total += st.size) > kMaxTotal))
            throw Error(ErrorCode::TooLarge, path, {}, name);
        if ((st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_SIZE) && st.size > kRatioFloor
            && double(st.size) > kMaxRatio * double(std::max<zip_uint64_t>(st.comp_size, 1)))
            throw Error(ErrorCode::TooLarge, path, {}, name + ": 圧縮率が大きすぎます");
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0),
                                                                 &zip_fclose);
        if (!entry) throw Error(ErrorCode::Corrupt, path, {}, name + ": " + zip_strerror(zip.get()));
        // Read to the end: only then does libzip compare the checksum.
        std::string head;
        zip_uint64_t read = 0;
        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (got < 0) throw Error(ErrorCode::Corrupt, path, {}, name + ": " + zip_file_strerror(entry.get()));
            if (got == 0) break;
            if (xmlPart(name) && head.size() < buffer.size()) head.append(buffer.data(), static_cast<std::size_t>(got));
            read += static_cast<zip_uint64_t>(got);
            if (read > kMaxEntry) throw Error(ErrorCode::TooLarge, path, {}, name);
        }
        if (xmlPart(name) && declaresDoctype(head))
            throw Error(ErrorCode::Corrupt, path, {}, name + ": 文書型宣言を含む XML は読み込みません");
    }
}

} // namespace workbook::office
