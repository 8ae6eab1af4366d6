// Reading back the ZIP archives the engine writes, and running the peer tools that check them.
#pragma once

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#endif
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ctime>
#include <filesystem>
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
#ifdef _WIN32
    const std::string dirs = support::get_env("PATH").value_or("");
    const char separator = ';';
    const std::string file = name + ".exe";
#else
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    const char separator = ':';
    const std::string& file = name;
#endif
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(separator, start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + file;
#ifdef _WIN32
        std::error_code ec;
        if (start != end && std::filesystem::is_regular_file(support::fs_path(candidate), ec)) return candidate;
#else
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
#endif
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
#ifdef _WIN32
        // Debian's peers are Linux programs; scripts/test-windows has them check the
        // archives of the Windows build from the Linux side instead.
        std::printf("[   NOTE   ] unzip and 7zz are not on the Windows PATH: %s not checked by them\n",
                    archive.c_str());
#else
        ADD_FAILURE() << "unzip and 7zz are needed (scripts/install-deps installs them)";
#endif
        return;
    }
    if (with_unzip) {
        const support::ProcessResult r = support::run_program({unzip, "-tqq", archive});
        EXPECT_EQ(r.status, 0) << "unzip -t " << archive << "\n" << r.out << r.err;
    }
    const support::ProcessResult r = support::run_program({sevenzip, "t", "-bd", archive});
    EXPECT_EQ(r.status, 0) << "7zz t " << archive << "\n" << r.out << r.err;
}

// ---- archives built byte by byte ----

/// One member of a hand-made archive.
struct RawMember {
    std::string name;  // any bytes, a NUL among them too
    std::string content;
    bool deflate = true;
    std::optional<std::uint64_t> declared_size;        // the uncompressed size the headers claim
    std::optional<std::uint64_t> declared_compressed;  // the compressed size they claim
    /// No data of its own: the central entry points at the local header of that member (the
    /// overlapping entries of a "ZIP bomb").
    std::optional<std::size_t> same_data_as;
    bool zip64 = false;  // sizes and offset in the ZIP64 extra field of the central entry
    std::uint16_t flags = 0;                // the general purpose bits, in both headers
    std::optional<std::string> local_name;  // a local header's name unlike the central one
    std::uint32_t unix_mode = 0100644;      // in the central entry's external attributes
    std::string central_extra;              // more extra fields of the central entry
};

/// Info-ZIP's Unicode Path field (0x7075) naming `utf8` for the header name `stored`; `crc_of`
/// is the name whose CRC it carries (the stored one when it stands for it).
inline std::string unicode_path_field(const std::string& stored, const std::string& utf8,
                                      std::optional<std::string> crc_of = std::nullopt) {
    const std::string& named = crc_of ? *crc_of : stored;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(named.data()), static_cast<uInt>(named.size())));
    std::string field;
    const std::size_t size = 5 + utf8.size();
    field += "\x75\x70";
    field += static_cast<char>(size & 0xFF);
    field += static_cast<char>(size >> 8);
    field += '\x01';
    for (int i = 0; i < 4; ++i) field += static_cast<char>((crc >> (8 * i)) & 0xFF);
    field += utf8;
    return field;
}

namespace raw {
inline void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}
inline std::string deflated(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}
}  // namespace raw

/// A ZIP archive of `members`, written field by field (with ZIP64 end records when
/// `zip64_end`), with `comment` as the archive comment.
inline std::string raw_zip(const std::vector<RawMember>& members, bool zip64_end = false,
                           const std::string& comment = {}) {
    struct Written {
        std::uint64_t offset;
        std::uint32_t crc;
        std::uint64_t size;
        std::uint64_t compressed;
        std::uint16_t method;
    };
    std::string out;
    std::vector<Written> written;
    for (const RawMember& m : members) {
        if (m.same_data_as) {
            written.push_back(written.at(*m.same_data_as));
            continue;
        }
        const std::string data = m.deflate ? raw::deflated(m.content) : m.content;
        Written w{out.size(),
                  static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.content.data()),
                                                   static_cast<uInt>(m.content.size()))),
                  m.declared_size.value_or(m.content.size()),
                  m.declared_compressed.value_or(data.size()),
                  static_cast<std::uint16_t>(m.deflate ? 8 : 0)};
        out += "PK\x03\x04";
        const std::string& local_name = m.local_name.value_or(m.name);
        raw::put16(out, 20);
        raw::put16(out, m.flags);
        raw::put16(out, w.method);
        raw::put32(out, 0x00210000);  // 1980-01-01 00:00
        raw::put32(out, w.crc);
        raw::put32(out, static_cast<std::uint32_t>(w.compressed));
        raw::put32(out, static_cast<std::uint32_t>(w.size));
        raw::put16(out, static_cast<std::uint32_t>(local_name.size()));
        raw::put16(out, 0);
        out += local_name;
        out += data;
        written.push_back(w);
    }
    const std::uint64_t directory = out.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const RawMember& m = members[i];
        const Written& w = written[i];
        std::string extra;
        if (m.zip64) {
            raw::put16(extra, 1);
            raw::put16(extra, 24);
            raw::put64(extra, w.size);
            raw::put64(extra, w.compressed);
            raw::put64(extra, w.offset);
        }
        extra += m.central_extra;
        out += "PK\x01\x02";
        raw::put16(out, 0x031E);  // made on Unix
        raw::put16(out, m.zip64 ? 45 : 20);
        raw::put16(out, m.flags);
        raw::put16(out, w.method);
        raw::put32(out, 0x00210000);
        raw::put32(out, w.crc);
        raw::put32(out, m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.compressed));
        raw::put32(out, m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.size));
        raw::put16(out, static_cast<std::uint32_t>(m.name.size()));
        raw::put16(out, static_cast<std::uint32_t>(extra.size()));
        raw::put16(out, 0);
        raw::put16(out, 0);
        raw::put16(out, 0);
        raw::put32(out, m.unix_mode << 16);
        raw::put32(out, m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(w.offset));
        out += m.name;
        out += extra;
    }
    const std::uint64_t directory_size = out.size() - directory;
    if (zip64_end) {
        const std::uint64_t record = out.size();
        out += "PK\x06\x06";
        raw::put64(out, 44);
        raw::put16(out, 45);
        raw::put16(out, 45);
        raw::put32(out, 0);
        raw::put32(out, 0);
        raw::put64(out, members.size());
        raw::put64(out, members.size());
        raw::put64(out, directory_size);
        raw::put64(out, directory);
        out += "PK\x06\x07";
        raw::put32(out, 0);
        raw::put64(out, record);
        raw::put32(out, 1);
    }
    out += "PK\x05\x06";
    raw::put16(out, 0);
    raw::put16(out, 0);
    raw::put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
    raw::put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
    raw::put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_size));
    raw::put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory));
    raw::put16(out, static_cast<std::uint32_t>(comment.size()));
    out += comment;
    return out;
}

// ---- faults ----

/// A tmpfs of `bytes` mounted at `path` while the object lives (root only: otherwise, or when
/// the mount is refused, `reason()` says why and the test is skipped).
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& path, std::size_t bytes) : path_(path) {
        std::filesystem::create_directories(support::fs_path(path));
#ifdef _WIN32
        (void)bytes;
        reason_ = "no counterpart on Windows: a small file system cannot be mounted for a test";
#else
        if (::geteuid() != 0) {
            reason_ = "a small tmpfs needs root to mount";
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            reason_ = std::string("mount -t tmpfs refused: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
#endif
    }
    ~SmallFileSystem() {
#ifndef _WIN32
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
    bool mounted_ = false;
};

#define REQUIRE_SMALL_FILE_SYSTEM(fs) \
    if (!(fs).mounted()) GTEST_SKIP() << (fs).reason()

/// The names in `folder` (not below it).
inline std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(support::fs_path(folder))) {
        out.push_back(support::utf8_of(e.path().filename()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

/// Runs `body` in a forked child and sends it `signal` as soon as a file directly inside
/// `folder` is first written to. Returns true when the signal ended the child (false when the
/// child finished first).
inline bool signal_at_first_write(const std::string& folder, int signal,
                                  const std::function<void()>& body) {
#ifdef _WIN32
    (void)folder;
    (void)signal;
    (void)body;
    ADD_FAILURE() << "signal_at_first_write: no fork nor signals on Windows (skip the test)";
    return false;
#else
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_MODIFY) < 0) {
        ADD_FAILURE() << "inotify: " << std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(watch);
        try {
            body();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    alignas(inotify_event) char buf[4096];
    pollfd p{watch, POLLIN, 0};
    bool sent = false;
    int status = 0;
    while (!sent) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ::close(watch);
            return false;
        }
        if (::poll(&p, 1, 50) > 0 && ::read(watch, buf, sizeof buf) > 0) {
            ::kill(pid, signal);
            sent = true;
        }
    }
    ::close(watch);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
#endif
}

}  // namespace velkor::compression::ziptest
