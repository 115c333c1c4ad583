#include "zip_package.h"

#include "../cfb/compound_file.h"
#include "../error.h"
#include "../os_reason.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace workbook::ooxml {

namespace {

// libzip's reason for refusing an archive, in the user's words; its own text after.
std::string zipReason(int error, const std::string& libzipText)
{
    switch (error) {
    case ZIP_ER_NOZIP: return "zip の目録がありません（途中で切れているか、zip ではありません）";
    case ZIP_ER_INCONS: return "zip の中身と目録が食い違っています（" + libzipText + "）";
    case ZIP_ER_CRC: return "中身のチェックサムが合いません";
    case ZIP_ER_READ:
    case ZIP_ER_EOF: return "途中で切れています";
    case ZIP_ER_MEMORY: return "メモリが足りません";
    case ZIP_ER_OPEN: return "開けません（" + libzipText + "）";
    default: break;
    }
    return "zip として読めません（" + libzipText + "）";
}


constexpr unsigned char kZipMagic[] = {'P', 'K', 0x03, 0x04};
constexpr unsigned char kEmptyZipMagic[] = {'P', 'K', 0x05, 0x06};
constexpr unsigned char kCfbMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Office encryption wraps the whole OOXML package in a compound file, in a stream
// named EncryptedPackage below the root. A compound file the reader refuses is no
// package either way, and is reported as not one.
bool holdsEncryptedPackage(const std::filesystem::path& file)
{
    try {
        return cfb::CompoundFile::open(file).hasStream(u"EncryptedPackage");
    } catch (const std::exception&) {
        return false;
    }
}

void checkContainer(const std::filesystem::path& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw Error(ErrorCode::NotFound, file);
    if (std::filesystem::is_directory(file, ec)) throw Error(ErrorCode::NotAWorkbook, file, {}, "フォルダです");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error(ErrorCode::AccessDenied, file, {}, osReason(errno));
    unsigned char head[8] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    const auto got = in.gcount();
    if (got == 0) throw Error(ErrorCode::Empty, file);
    if (got >= 4 && (std::memcmp(head, kZipMagic, 4) == 0 || std::memcmp(head, kEmptyZipMagic, 4) == 0)) return;
    if (got == 8 && std::memcmp(head, kCfbMagic, 8) == 0) {
        in.close();
        if (holdsEncryptedPackage(file)) throw Error(ErrorCode::Encrypted, file);
        throw Error(ErrorCode::NotAWorkbook, file, {}, "Excel 2007 以降の形式ではありません（古い .xls の形式です）");
    }
    throw Error(ErrorCode::NotAWorkbook, file, {}, "Excel 2007 以降の形式（zip）ではありません");
}

} // namespace

std::string partKey(const std::string& name)
{
    std::string key = name;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return key;
}

std::string unsafePartName(const std::string& name)
{
    if (name.empty()) return "名前のない部品があります";
    if (name.find('\\') != std::string::npos) return "部品の名前に \\ があります: " + name;
    if (name.front() == '/') return "部品の名前が絶対パスです: " + name;
    if (name.size() > 1 && name[1] == ':') return "部品の名前にドライブ名があります: " + name;
    if (name.find('\0') != std::string::npos) return "部品の名前に NUL 文字があります";
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string segment = name.substr(start, end - start);
        if (segment == ".." || segment == ".") return "部品の名前に \"" + segment + "\" があります: " + name;
        if (segment.empty() && end != name.size()) return "部品の名前に空の階層があります: " + name;
        start = end + 1;
    }
    return {};
}

// Chunks, blocks and parts are buffers of a megabyte or more, made and let go on
// many threads (results saved side by side, blocks deflated on a pool): glibc's
// threshold for mapping such a buffer on its own rises after the first is freed,
// and from then on freed ones stay in each thread's arena (about 30 MB more for a
// split of large sheets). Fixed at 256 KB before the first package is read, they
// go back to the system.
void keepLargeBuffersMapped()
{
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 256 << 10); });
}

ZipPackage::ZipPackage(const std::filesystem::path& file, ZipLimits limits) : m_file(file)
{
    keepLargeBuffersMapped();
    checkContainer(file);
    int error = 0;
    // CHECKCONS: local headers must agree with the central directory, as the office check always asked.
    m_zip.reset(zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!m_zip) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw Error(ErrorCode::Corrupt, file, {}, zipReason(error, why));
    }
    const zip_int64_t count = zip_get_num_entries(m_zip.get(), 0);
    m_count = count;
    if (count < 0 || std::uint64_t(count) > limits.maxEntries)
        throw Error(ErrorCode::TooLarge, file, {}, "部品の数が " + std::to_string(count) + " 個あり、安全に開ける上限 " + std::to_string(limits.maxEntries) + " 個を超えます");
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(m_zip.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            throw Error(ErrorCode::Corrupt, file, {}, std::to_string(i + 1) + " 番目の部品を読めません");
        std::string name = st.name;
        if (!name.empty() && name.back() == '/') continue;   // folder entries hold nothing
        if (std::string why = unsafePartName(name); !why.empty()) throw Error(ErrorCode::Corrupt, file, {}, why);
        if (st.encryption_method != ZIP_EM_NONE) throw Error(ErrorCode::Encrypted, file, {}, "部品 " + name + " が暗号化されています");
        ZipEntry entry{name, zip_uint64_t(i), st.size, st.comp_size};
        if (entry.size > limits.maxEntrySize)
            throw Error(ErrorCode::TooLarge, file, {}, name + ": 展開すると " + std::to_string(entry.size / (1u << 20)) + " MB になり、安全に開ける上限 " + std::to_string(limits.maxEntrySize / (1u << 20)) + " MB を超えます");
        if (entry.size > limits.ratioFloor
            && double(entry.size) > limits.maxRatio * double(std::max<std::uint64_t>(entry.compressedSize, 1)))
            throw Error(ErrorCode::TooLarge, file, {}, name + ": 圧縮率が " + std::to_string(int(limits.maxRatio)) + " 倍を超えるため、安全に開けません");
        total += entry.size;
        if (total > limits.maxTotalSize) throw Error(ErrorCode::TooLarge, file, {}, "展開した合計が安全に開ける上限 " + std::to_string(limits.maxTotalSize / (1u << 30)) + " GB を超えます");
        const std::string key = partKey(name);
        if (m_byKey.count(key)) throw Error(ErrorCode::Corrupt, file, {}, "同じ名前の部品が二つあります: " + name);
        m_byKey.emplace(key, m_entries.size());
        m_entries.push_back(std::move(entry));
    }
}

zip_t* ZipPackage::handle() const
{
    if (std::this_thread::get_id() == m_opener) return m_zip.get();
    const std::lock_guard lock(m_handlesMutex);
    if (const auto it = m_handles.find(std::this_thread::get_id()); it != m_handles.end()) return it->second.get();
    int error = 0;
    ZipArchive zip(zip_open(m_file.c_str(), ZIP_RDONLY, &error));
    // What was checked at open must be what this handle reads: the same entries,
    // at the same indexes, of the same sizes.
    bool same = zip && zip_get_num_entries(zip.get(), 0) == m_count;
    for (std::size_t i = 0; same && i < m_entries.size(); ++i) {
        const ZipEntry& e = m_entries[i];
        zip_stat_t st;
        zip_stat_init(&st);
        same = zip_stat_index(zip.get(), e.index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_NAME) && e.name == st.name
               && st.size == e.size && st.comp_size == e.compressedSize;
    }
    if (!same) throw Error(ErrorCode::Corrupt, m_file, {}, "読んでいる途中でファイルが変わりました");
    return m_handles.emplace(std::this_thread::get_id(), std::move(zip)).first->second.get();
}

const ZipEntry* ZipPackage::find(const std::string& partName) const
{
    std::string name = partName;
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    const auto it = m_byKey.find(partKey(name));
    return it == m_byKey.end() ? nullptr : &m_entries[it->second];
}

std::string ZipPackage::read(const std::string& partName) const
{
    const ZipEntry* entry = find(partName);
    if (!entry) throw Error(ErrorCode::Corrupt, m_file, {}, "部品 " + partName + " がありません");
    zip_t* const zip = handle();
    const ZipFile zf(zip_fopen_index(zip, entry->index, 0));
    if (!zf) throw Error(ErrorCode::Corrupt, m_file, {}, entry->name + ": " + zip_strerror(zip));
    std::string data;
    data.resize(std::size_t(entry->size));
    std::size_t filled = 0;
    auto fail = [&](const std::string& why) { throw Error(ErrorCode::Corrupt, m_file, {}, entry->name + ": " + why); };
    while (filled < data.size()) {
        const zip_int64_t n = zip_fread(zf.get(), data.data() + filled, data.size() - filled);
        if (n < 0) fail(zip_file_strerror(zf.get()));
        if (n == 0) break;
        filled += std::size_t(n);
    }
    // A header that understates the size must not let more bytes in than declared.
    char extra = 0;
    if (filled == data.size()) {
        const zip_int64_t n = zip_fread(zf.get(), &extra, 1);
        if (n < 0) fail(zip_file_strerror(zf.get()));
        if (n > 0) fail("longer than its declared size");
    }
    if (filled != entry->size) throw Error(ErrorCode::Corrupt, m_file, {}, entry->name + ": 記録された大きさより短くなっています");
    data.resize(filled);
    return data;
}

void ZipPackage::readChunks(const ZipEntry& entry, const std::function<void(std::string_view)>& sink, std::size_t chunk) const
{
    zip_t* const zip = handle();
    const ZipFile file(zip_fopen_index(zip, entry.index, 0));
    if (!file) throw Error(ErrorCode::Corrupt, m_file, {}, entry.name + ": " + zip_strerror(zip));
    zip_file_t* zf = file.get();
    // No larger than the entry claims (one byte more, to notice a longer one): most
    // parts are small, and a chunk-sized buffer for each is memory touched for nothing.
    std::string buffer(std::size_t(std::min<std::uint64_t>(chunk, entry.size + 1)), '\0');
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(zf, buffer.data(), buffer.size());
        if (n < 0) throw Error(ErrorCode::Corrupt, m_file, {}, entry.name + ": " + zip_file_strerror(zf));
        if (n == 0) break;
        total += std::uint64_t(n);
        // A header that understates the size must not let more bytes in than declared.
        if (total > entry.size) throw Error(ErrorCode::Corrupt, m_file, {}, entry.name + ": 記録された大きさより長くなっています");
        sink(std::string_view(buffer.data(), std::size_t(n)));
    }
    if (total != entry.size) throw Error(ErrorCode::Corrupt, m_file, {}, entry.name + ": 記録された大きさより短くなっています");
}

std::string ZipPackage::readPrefix(const ZipEntry& entry, std::size_t limit) const
{
    zip_t* const zip = handle();
    const ZipFile zf(zip_fopen_index(zip, entry.index, 0));
    if (!zf) throw Error(ErrorCode::Corrupt, m_file, {}, entry.name + ": " + zip_strerror(zip));
    std::string data(std::min<std::size_t>(limit, std::size_t(entry.size)), '\0');
    std::size_t filled = 0;
    while (filled < data.size()) {
        const zip_int64_t n = zip_fread(zf.get(), data.data() + filled, data.size() - filled);
        if (n <= 0) break;
        filled += std::size_t(n);
    }
    data.resize(filled);
    return data;
}

std::optional<std::string> ZipPackage::readIfPresent(const std::string& partName) const
{
    if (!find(partName)) return std::nullopt;
    return read(partName);
}

std::string resolvePartTarget(const std::string& sourcePart, const std::string& target)
{
    std::string t = target;
    // Targets are URIs: decode the few escapes that occur in part names.
    std::string decoded;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '%' && i + 2 < t.size() && std::isxdigit((unsigned char)t[i + 1]) && std::isxdigit((unsigned char)t[i + 2])) {
            decoded.push_back(char(std::stoi(t.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(t[i]);
        }
    }
    t = decoded;
    if (t.find('\\') != std::string::npos) return {};
    std::vector<std::string> parts;
    if (t.empty()) return {};
    if (t.front() != '/') {
        const auto slash = sourcePart.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : sourcePart.substr(0, slash);
        std::size_t start = 0;
        while (!folder.empty() && start <= folder.size()) {
            const std::size_t end = std::min(folder.find('/', start), folder.size());
            parts.push_back(folder.substr(start, end - start));
            start = end + 1;
        }
    }
    std::size_t start = t.front() == '/' ? 1 : 0;
    while (start <= t.size()) {
        const std::size_t end = std::min(t.find('/', start), t.size());
        const std::string segment = t.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (parts.empty()) return {};
            parts.pop_back();
            continue;
        }
        parts.push_back(segment);
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

std::string relativePartTarget(const std::string& fromPart, const std::string& toPart)
{
    auto split = [](const std::string& s) {
        std::vector<std::string> v;
        std::size_t start = 0;
        while (start <= s.size()) {
            const std::size_t end = std::min(s.find('/', start), s.size());
            v.push_back(s.substr(start, end - start));
            start = end + 1;
        }
        return v;
    };
    std::vector<std::string> from = split(fromPart), to = split(toPart);
    from.pop_back();   // the folder of fromPart
    std::size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
    std::string out;
    for (std::size_t i = common; i < from.size(); ++i) out += "../";
    for (std::size_t i = common; i < to.size(); ++i) out += to[i] + (i + 1 < to.size() ? "/" : "");
    return out;
}

std::string relsPartOf(const std::string& part)
{
    const auto slash = part.rfind('/');
    if (slash == std::string::npos) return "_rels/" + part + ".rels";
    return part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
}

} // namespace workbook::ooxml
