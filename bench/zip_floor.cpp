// The floor a sheet copier is measured against: inflate every entry of every source
// and deflate it again, at zlib's default level, into one new zip. It touches every
// byte once and understands nothing, so an engine that rewrites what it must and copies
// the rest still compressed should beat it.
//
// usage: zip_floor OUT.zip SOURCE.xlsx...
// Entries of source n are stored under "n/" so names from different books never meet.

#include <zip.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what, zip_error_t* error)
{
    std::fprintf(stderr, "zip_floor: %s: %s\n", what.c_str(), error ? zip_error_strerror(error) : "");
    return 1;
}

// A source that hands libzip the inflated bytes of one entry, read as libzip asks for
// them. zip_source_zip() would do, but libzip then notices the entry is unchanged and
// copies it still compressed, which is exactly what the floor must not do.
struct InflatedEntry {
    zip_t* archive;
    zip_uint64_t index;
    zip_file_t* file = nullptr;
    zip_error_t error {};
};

zip_int64_t inflatedEntry(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto* e = static_cast<InflatedEntry*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        e->file = zip_fopen_index(e->archive, e->index, 0);
        if (!e->file) {
            zip_error_set(&e->error, ZIP_ER_READ, 0);
            return -1;
        }
        return 0;
    case ZIP_SOURCE_READ: {
        const zip_int64_t n = zip_fread(e->file, data, len);
        if (n < 0)
            zip_error_set(&e->error, ZIP_ER_READ, 0);
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        zip_fclose(e->file);
        e->file = nullptr;
        return 0;
    case ZIP_SOURCE_STAT: {
        zip_stat_t src;
        if (zip_stat_index(e->archive, e->index, 0, &src) < 0)
            return -1;
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = src.size;
        st->mtime = src.mtime;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&e->error, data, len);
    case ZIP_SOURCE_FREE:
        delete e;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: zip_floor OUT.zip SOURCE...\n");
        return 2;
    }
    int err = 0;
    zip_t* out = zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!out) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        return fail(argv[1], &e);
    }
    // Sources stay open until zip_close: libzip pulls their data only when it writes.
    std::vector<zip_t*> sources;
    for (int a = 2; a < argc; ++a) {
        zip_t* in = zip_open(argv[a], ZIP_RDONLY, &err);
        if (!in) {
            zip_error_t e;
            zip_error_init_with_code(&e, err);
            return fail(argv[a], &e);
        }
        sources.push_back(in);
        const zip_int64_t n = zip_get_num_entries(in, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            const std::string name = std::to_string(a - 1) + "/" + zip_get_name(in, i, 0);
            zip_source_t* src = zip_source_function(out, inflatedEntry, new InflatedEntry { in, zip_uint64_t(i) });
            if (!src)
                return fail(name, zip_get_error(out));
            const zip_int64_t idx = zip_file_add(out, name.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (idx < 0) {
                zip_source_free(src);
                return fail(name, zip_get_error(out));
            }
            // libzip's own default for deflate is level 9; zlib's default is 6.
            if (zip_set_file_compression(out, idx, ZIP_CM_DEFLATE, 6) < 0)
                return fail(name, zip_get_error(out));
        }
    }
    if (zip_close(out) < 0)
        return fail(argv[1], zip_get_error(out));
    for (zip_t* in : sources)
        zip_discard(in);
    return 0;
}
