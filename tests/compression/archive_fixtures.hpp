// Archives built byte by byte for the extraction tests: ZIP files written with libzip (any
// member name, any comment), Zstandard frames and metadata records.
#pragma once

#include <zip.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "compression/internal.hpp"
#include "core/paths.hpp"
#include "support.hpp"

namespace velkor::compression::fixtures {

struct Member {
    std::string name;
    std::string content;
    std::uint32_t unix_mode = 0;  ///< made on Unix with this mode (0: libzip's default)
};

/// Writes a ZIP archive holding `members` (names stored as given, Deflate) with `comment`.
inline void make_zip(const std::string& path, const std::vector<Member>& members,
                     const std::string& comment = {}) {
    support::write_file(path, "");
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_TRUNCATE, &code);
    ASSERT_NE(za, nullptr) << "zip_open " << code;
    for (const Member& m : members) {
        zip_source_t* src = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
        ASSERT_NE(src, nullptr);
        const zip_int64_t index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_OVERWRITE);
        ASSERT_GE(index, 0) << m.name << ": " << zip_strerror(za);
        if (m.unix_mode != 0) {
            ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                                       ZIP_OPSYS_UNIX, m.unix_mode << 16),
                      0);
        }
    }
    if (!comment.empty()) {
        ASSERT_EQ(zip_set_archive_comment(za, comment.data(),
                                          static_cast<zip_uint16_t>(comment.size())),
                  0);
    }
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

/// One Zstandard frame of `content`.
inline std::string zstd_frame(const std::string& content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

/// The record the engine writes for an input named `name`.
inline Record record_of(const std::string& name, bool is_folder) {
    Record r = Record::object();
    r["original_name"] = name;
    r["original_stem"] = core::name_stem(name);
    r["original_suffix"] = core::name_suffix(name);
    r["is_folder"] = is_folder;
    r["qk_version"] = "1.1";
    r["full_path"] = "/somewhere/" + name;
    return r;
}

/// A Zstandard-mode file: the metadata header of `record`, then one frame of `content`.
inline std::string zstd_archive(const Record& record, const std::string& content) {
    return _metadata_header(record) + zstd_frame(content);
}

/// Runs a peer tool (zip, 7zz, zstd) in `cwd`; fails the test when it does not succeed.
inline void run_tool(const std::vector<std::string>& argv, const std::string& cwd) {
    const support::ProcessResult r = support::run_program(argv, cwd);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
}

}  // namespace velkor::compression::fixtures
