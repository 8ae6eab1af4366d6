// Reading back the ZIP archives the engine writes, and running the peer tools that check them.
#pragma once

#include <sys/stat.h>
#include <zip.h>
#include <zstd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "compression/internal.hpp"
#include "support.hpp"

namespace velkor::compression::ziptest {

struct StoredMember {
    std::string name;       // raw bytes as stored
    bool utf8_flag = false;  // the name is not ASCII and carries the UTF-8 flag
    std::string content;
    std::uint16_t method = 0;
    std::time_t mtime = 0;
    std::uint32_t crc = 0;
    std::uint64_t comp_size = 0;
    std::uint8_t opsys = 0;
    std::uint32_t attributes = 0;
};

struct StoredArchive {
    std::vector<StoredMember> members;
    std::string comment;
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const StoredMember& m : members) out.push_back(m.name);
        return out;
    }
    const StoredMember* find(const std::string& name) const {
        for (const StoredMember& m : members) {
            if (m.name == name) return &m;
        }
        return nullptr;
    }
};

inline bool is_ascii(const std::string& s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

/// Everything about the archive at `path`, contents included; fails the test when libzip
/// cannot read it.
inline StoredArchive read_zip(const std::string& path) {
    StoredArchive out;
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (za == nullptr) {
        ADD_FAILURE() << "cannot open " << path << " as ZIP (libzip code " << code << ")";
        return out;
    }
    int len = 0;
    if (const char* c = zip_get_archive_comment(za, &len, ZIP_FL_ENC_RAW)) out.comment.assign(c, len);
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
        StoredMember m;
        m.name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        m.utf8_flag = !is_ascii(m.name) && m.name == zip_get_name(za, i, ZIP_FL_ENC_STRICT);
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        m.method = st.comp_method;
        m.mtime = st.mtime;
        m.crc = st.crc;
        m.comp_size = st.comp_size;
        zip_file_get_external_attributes(za, i, 0, &m.opsys, &m.attributes);
        zip_file_t* f = zip_fopen_index(za, i, 0);
        if (f == nullptr) {
            ADD_FAILURE() << "cannot open member " << m.name << ": " << zip_strerror(za);
        } else {
            char buf[65536];
            zip_int64_t got;
            while ((got = zip_fread(f, buf, sizeof buf)) > 0) m.content.append(buf, got);
            if (got < 0) ADD_FAILURE() << "cannot read member " << m.name;
            zip_fclose(f);
        }
        out.members.push_back(std::move(m));
    }
    zip_discard(za);
    return out;
}

/// The record in the comment form "QK_META:{json}", or nullopt.
inline std::optional<Record> comment_record(const std::string& comment) {
    if (comment.rfind("QK_META:", 0) != 0) return std::nullopt;
    return Record::parse(comment.substr(8));
}

/// The content of a Zstandard-mode file after its metadata header, decompressed.
inline std::string zstd_content(const std::string& path) {
    const std::string bytes = support::read_file(path);
    const auto [record, offset] = _extract_metadata_from_zstd(path);
    std::string out;
    ZSTD_DStream* ds = ZSTD_createDStream();
    ZSTD_inBuffer in{bytes.data() + offset, bytes.size() - offset, 0};
    std::string buf(ZSTD_DStreamOutSize(), '\0');
    while (in.pos < in.size) {
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        const std::size_t rc = ZSTD_decompressStream(ds, &o, &in);
        if (ZSTD_isError(rc)) {
            ADD_FAILURE() << "bad Zstandard data in " << path;
            break;
        }
        out.append(buf.data(), o.pos);
    }
    ZSTD_freeDStream(ds);
    return out;
}

/// The program `name` found on PATH, or empty.
inline std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

/// `unzip -t` and `7zz t` both accept the archive (`unzip` is left out for an archive without
/// members, which it reports as a warning).
inline void expect_peers_accept(const std::string& archive, bool with_unzip = true) {
    const std::string unzip = find_tool("unzip");
    const std::string sevenzip = find_tool("7zz");
    if (unzip.empty() || sevenzip.empty()) {
        ADD_FAILURE() << "unzip and 7zz are needed (scripts/install-deps installs them)";
        return;
    }
    if (with_unzip) {
        const support::ProcessResult r = support::run_program({unzip, "-tqq", archive});
        EXPECT_EQ(r.status, 0) << "unzip -t " << archive << "\n" << r.out << r.err;
    }
    const support::ProcessResult r = support::run_program({sevenzip, "t", "-bd", archive});
    EXPECT_EQ(r.status, 0) << "7zz t " << archive << "\n" << r.out << r.err;
}

}  // namespace velkor::compression::ziptest
