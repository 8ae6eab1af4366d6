// Safe extraction of ZIP archives: every member kept inside the destination, streamed to its
// file, many members in parallel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The file is opened by us first, so that a missing or unreadable archive gets the platform's
// own error with the path; libzip then reads from that descriptor.
Archive open_archive(const std::string& zip_path) {
    struct stat st {};
    if (::stat(zip_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        core::throw_file_error(std::make_error_code(std::errc::is_a_directory), zip_path);
    }
    core::File file = core::File::open_read(zip_path);
    const int fd = ::dup(file.fd());
    if (fd < 0) core::throw_errno(zip_path);
    int code = 0;
    zip_t* archive = zip_fdopen(fd, 0, &code);
    if (archive == nullptr) {
        ::close(fd);
        throw core::ValueError(zip_error_text(code) + ": '" + zip_path + "'");
    }
    return Archive(archive, &zip_discard);
}

// Bytes that are not UTF-8 become "%XX", so every name can be shown and written as text.
std::string valid_utf8(std::string_view name) {
    if (core::is_valid_utf8(name)) return std::string(name);
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t c = 0;
        const std::size_t len = core::decode_utf8(name, pos, c);
        if (len == 0) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(name[pos]));
            out += buf;
            ++pos;
        } else {
            out.append(name.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct Entry {
    ZipMember member;
    mode_t mode = 0666;  // permission bits for a file member, before the umask
    std::optional<time_t> mtime;
    std::uint64_t compressed = 0;
    // Stored or deflated without encryption, with a known CRC: read raw and inflated here.
    bool raw = false;
    zip_uint16_t method = ZIP_CM_STORE;
    std::uint32_t crc = 0;
    std::string place;  // where it goes; empty when nothing remains of its name
    bool place_existed = false;
};

std::vector<Entry> read_entries(zip_t* archive, const std::string& zip_path) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) throw core::ValueError("Cannot list members: '" + zip_path + "'");
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
            throw core::ValueError(std::string(zip_strerror(archive)) + ": '" + zip_path + "'");
        }
        Entry e;
        e.member.index = index;
        e.member.name = valid_utf8(st.name);
        e.member.path = _safe_member_path(e.member.name);
        e.member.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
        e.compressed = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : e.member.size;
        if ((st.valid & ZIP_STAT_MTIME) != 0) e.mtime = st.mtime;
        const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                                    ZIP_STAT_ENCRYPTION_METHOD;
        e.method = st.comp_method;
        e.crc = st.crc;
        e.raw = (st.valid & needed) == needed && st.encryption_method == ZIP_EM_NONE &&
                (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE);
        const char last = e.member.name.empty() ? '\0' : e.member.name.back();
        e.member.is_folder = last == '/' || last == '\\';
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            const auto unix_mode = static_cast<mode_t>(attributes >> 16);
            if (S_ISDIR(unix_mode)) e.member.is_folder = true;
            // A link member is written as a plain file: only a regular file keeps its bits,
            // and its owner may always read it.
            if (S_ISREG(unix_mode)) e.mode = (unix_mode & 0777) | S_IRUSR;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// Drops `top` from the member paths when every member with a name lies under it.
void strip_top_folder(std::vector<Entry>& entries, const std::string& top) {
    if (top.empty()) return;
    const std::string prefix = top + "/";
    bool any = false;
    for (const Entry& e : entries) {
        const std::string& p = e.member.path;
        if (p.empty()) continue;
        any = true;
        if (!(p.starts_with(prefix) || (p == top && e.member.is_folder))) return;
    }
    if (!any) return;
    for (Entry& e : entries) {
        std::string& p = e.member.path;
        p = p.size() > prefix.size() ? p.substr(prefix.size()) : std::string();
    }
}

void make_place_writable(const std::string& place) {
    struct stat st {};
    // A link is replaced, never followed, so its target is left alone.
    if (::lstat(place.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const mode_t wanted = S_ISDIR(st.st_mode) ? S_IRWXU : S_IRUSR | S_IWUSR;
    if ((st.st_mode & wanted) != wanted) (void)::chmod(place.c_str(), (st.st_mode & 07777) | wanted);
}

void create_folder(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) core::throw_file_error(ec, folder);
    if (!fs::is_directory(folder, ec)) {
        core::throw_file_error(std::make_error_code(std::errc::not_a_directory), folder);
    }
}

// A fresh file beside `place`; the kernel applies the umask to `mode`.
std::pair<int, std::string> create_partial(const std::string& place, mode_t mode) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::string folder = core::parent_folder(place);
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".velkor-part-";
        for (int i = 0; i < 8; ++i) name += kChars[rng() % (sizeof kChars - 1)];
        const std::string path = core::join_path(folder, name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return {fd, path};
        if (errno != EEXIST) core::throw_errno(place);
    }
    core::throw_file_error(std::make_error_code(std::errc::file_exists), place);
}

void write_all(int fd, const char* data, std::size_t size, const std::string& place) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            core::throw_errno(place);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One archive handle for all workers. libzip calls take turns under the mutex; for stored
// and deflated members they only copy raw bytes, while inflating, checking and writing run in
// parallel. (A handle per thread would decode the whole central directory once per thread,
// and libzip converts every member's time with mktime, which serialises on a global lock.)
struct SharedArchive {
    zip_t* archive;
    std::mutex mutex;
};

struct Buffers {
    std::vector<char> in = std::vector<char>(kBufferSize);
    std::vector<char> out = std::vector<char>(kBufferSize);
};

[[noreturn]] void damaged(const Entry& e, const std::string& what) {
    throw core::ExtractionError(what + ": '" + e.member.name + "'");
}

void extract_entry(SharedArchive& shared, const Entry& e, Buffers& buffers) {
    zip_file_t* in = nullptr;
    {
        std::lock_guard lock(shared.mutex);
        in = zip_fopen_index(shared.archive, e.member.index, e.raw ? ZIP_FL_COMPRESSED : 0);
        if (in == nullptr) damaged(e, zip_strerror(shared.archive));
    }
    struct Closer {
        SharedArchive& shared;
        zip_file_t* file;
        ~Closer() {
            std::lock_guard lock(shared.mutex);
            zip_fclose(file);
        }
    } closer{shared, in};
    auto read_some = [&](char* buf, std::size_t n) {
        std::lock_guard lock(shared.mutex);
        const zip_int64_t got = zip_fread(in, buf, n);
        if (got < 0) damaged(e, zip_file_strerror(in));
        return static_cast<std::size_t>(got);
    };

    // A new file is written in place; one that exists is replaced only once its member is
    // complete. Either way a failure removes only what this extraction wrote.
    int fd = -1;
    std::string partial;
    if (!e.place_existed) {
        fd = ::open(e.place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, e.mode);
        if (fd >= 0) {
            partial = e.place;
        } else if (errno != EEXIST) {
            core::throw_errno(e.place);
        }
    }
    if (fd < 0) std::tie(fd, partial) = create_partial(e.place, e.mode);
    try {
        std::uint64_t written = 0;
        uLong crc = crc32(0L, Z_NULL, 0);
        auto put = [&](const char* data, std::size_t n) {
            write_all(fd, data, n, e.place);
            if (e.raw) crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), n);
            written += n;
        };
        if (!e.raw || e.method == ZIP_CM_STORE) {
            while (const std::size_t n = read_some(buffers.in.data(), buffers.in.size())) {
                put(buffers.in.data(), n);
            }
        } else {
            z_stream z{};
            if (inflateInit2(&z, -MAX_WBITS) != Z_OK) damaged(e, "Cannot start inflating");
            struct End {
                z_stream& z;
                ~End() { inflateEnd(&z); }
            } end{z};
            int status = Z_OK;
            while (status != Z_STREAM_END) {
                const std::size_t n = read_some(buffers.in.data(), buffers.in.size());
                if (n == 0) damaged(e, "Compressed data ends early");
                z.next_in = reinterpret_cast<Bytef*>(buffers.in.data());
                z.avail_in = static_cast<uInt>(n);
                while (z.avail_in > 0 && status != Z_STREAM_END) {
                    z.next_out = reinterpret_cast<Bytef*>(buffers.out.data());
                    z.avail_out = static_cast<uInt>(buffers.out.size());
                    status = inflate(&z, Z_NO_FLUSH);
                    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                        damaged(e, std::string("Compressed data are damaged (") +
                                       (z.msg != nullptr ? z.msg : "zlib error") + ")");
                    }
                    put(buffers.out.data(), buffers.out.size() - z.avail_out);
                }
            }
        }
        if (e.raw && (written != e.member.size || crc != e.crc)) damaged(e, "CRC error");
        if (e.mtime) {
            const timespec times[2] = {{*e.mtime, 0}, {*e.mtime, 0}};
            (void)::futimens(fd, times);
        }
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) core::throw_errno(e.place);
        if (partial != e.place && ::rename(partial.c_str(), e.place.c_str()) != 0) {
            core::throw_errno(e.place);
        }
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(partial.c_str());
        throw;
    }
}

// Runs the file members on up to `threads` threads sharing `archive`. The first failure stops
// the others and is rethrown.
void extract_files(zip_t* archive, std::vector<const Entry*> files, unsigned threads) {
    // Large members first, so that one of them does not end the run alone.
    std::stable_sort(files.begin(), files.end(), [](const Entry* a, const Entry* b) {
        return a->compressed > b->compressed;
    });
    SharedArchive shared{archive, {}};
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            Buffers buffers;
            while (!stop.load()) {
                const std::size_t i = next.fetch_add(1);
                if (i >= files.size()) break;
                extract_entry(shared, *files[i], buffers);
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
    for (std::thread& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

unsigned thread_count(const std::vector<const Entry*>& files) {
    std::uint64_t bytes = 0;
    for (const Entry* e : files) bytes += e->member.size;
    const std::uint64_t by_work = std::max<std::uint64_t>(files.size() / 8, bytes >> 23);
    const std::uint64_t n = std::min<std::uint64_t>(
        {core::hardware_threads(), files.size(), std::max<std::uint64_t>(by_work, 1)});
    return static_cast<unsigned>(std::max<std::uint64_t>(n, 1));
}

}  // namespace

std::string _safe_member_path(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':' && is_drive_letter(name[0])) name.remove_prefix(2);
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        while (i < name.size() && (name[i] == '/' || name[i] == '\\')) ++i;
        std::size_t j = i;
        while (j < name.size() && name[j] != '/' && name[j] != '\\') ++j;
        const std::string_view part = name.substr(i, j - i);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        i = j;
    }
    return out;
}

std::vector<ZipMember> _list_zip_members(const std::string& zip_path) {
    Archive archive = open_archive(zip_path);
    std::vector<ZipMember> members;
    for (Entry& e : read_entries(archive.get(), zip_path)) members.push_back(std::move(e.member));
    return members;
}

std::size_t _extract_zip(const std::string& zip_path, const std::string& dest,
                         const ZipExtractOptions& options) {
    Archive archive = open_archive(zip_path);
    std::vector<Entry> entries = read_entries(archive.get(), zip_path);
    strip_top_folder(entries, options.strip_top_folder);

    // Plan every place before anything is written: a member that would replace the protected
    // file stops the whole extraction, and of several members with one place the last one
    // wins, as it would in a sequential run.
    struct stat protect_st {};
    const bool protecting = !options.protect.empty() && ::stat(options.protect.c_str(), &protect_st) == 0;
    std::unordered_map<std::string, std::size_t> last_at;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (e.member.path.empty()) continue;
        e.place = core::join_path(dest, e.member.path);
        if (e.member.is_folder) continue;
        last_at[e.place] = i;
        struct stat st {};
        e.place_existed = ::lstat(e.place.c_str(), &st) == 0;
        // Only something that exists can be the protected file.
        if (e.place_existed && protecting && ::stat(e.place.c_str(), &st) == 0 &&
            st.st_dev == protect_st.st_dev && st.st_ino == protect_st.st_ino) {
            throw core::ValueError("Refusing to overwrite the archive itself with member '" +
                                   e.member.name + "': '" + e.place + "'");
        }
    }
    if (options.make_writable) {
        for (const Entry& e : entries) {
            if (!e.place.empty()) make_place_writable(e.place);
        }
    }

    // Folders first, on this thread, so that the workers only create files.
    create_folder(dest);
    std::unordered_set<std::string> made{dest};
    auto ensure_folder = [&](const std::string& folder) {
        if (made.insert(folder).second) create_folder(folder);
    };
    std::vector<const Entry*> files;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.place.empty()) continue;
        if (e.member.is_folder) {
            ensure_folder(e.place);
        } else if (last_at[e.place] == i) {
            ensure_folder(core::parent_folder(e.place));
            files.push_back(&e);
        }
    }
    extract_files(archive.get(), files, thread_count(files));
    return entries.size();
}

std::string _extract_zip_member(const std::string& zip_path, std::uint64_t index,
                                const std::string& dest) {
    Archive archive = open_archive(zip_path);
    std::vector<Entry> entries = read_entries(archive.get(), zip_path);
    if (index >= entries.size()) {
        throw core::ValueError("No member " + std::to_string(index) + " in '" + zip_path + "'");
    }
    Entry& e = entries[index];
    // A member whose name leaves nothing still needs a file of its own.
    e.place = core::join_path(dest, e.member.path.empty() ? "member" : e.member.path);
    if (e.member.is_folder) {
        throw core::ExtractionError("Member is a folder, not a file: '" + e.member.name + "'");
    }
    create_folder(core::parent_folder(e.place));
    SharedArchive shared{archive.get(), {}};
    Buffers buffers;
    extract_entry(shared, e, buffers);
    return e.place;
}

}  // namespace velkor::compression
