// ZIP containers: the archive of a file or a folder, its metadata comment and the nested
// archive of the "tqzip" mode.
//
// Members are deflated in parallel, in blocks, the way pigz does it: each block is primed with
// the 32 KiB before it as dictionary and ends on a byte boundary (a sync flush), so the blocks
// of one file join into a single Deflate stream, and their CRCs combine with crc32_combine.
// libzip writes the archive: each member is a source that reports itself as already deflated,
// so libzip copies the bytes as they come. The main thread, inside zip_close, reads the files
// in walk order and hands blocks to the pool; a bounded window of blocks in flight keeps memory
// independent of the input, and the archive does not depend on the number of threads.
//
// The intermediate ZIP through which a folder enters a Zstandard mode stores its members
// (method 0) instead, so that Zstandard compresses the files' own bytes rather than Deflate's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/file.hpp"
#include "core/ordered_pool.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {

namespace {

constexpr std::size_t kBlockSize = 128 * 1024;  // input bytes per parallel Deflate block
constexpr std::size_t kDictionarySize = 32 * 1024;
constexpr int kLevel = 9;

// ---- errors of libzip ----

[[noreturn]] void throw_zip_error(zip_error_t* error, const std::string& path) {
    const int sys = zip_error_code_system(error);
    if (zip_error_system_type(error) == ZIP_ET_SYS && sys != 0) {
        core::throw_file_error(std::error_code(sys, std::generic_category()), path);
    }
    throw core::FileSystemError(std::string(zip_error_strerror(error)) + ": '" + path + "'");
}

[[noreturn]] void throw_archive_error(zip_t* za, const std::string& path) {
    throw_zip_error(zip_get_error(za), path);
}

struct ZipDiscard {
    void operator()(zip_t* za) const noexcept { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

ZipHandle open_zip(const std::string& path, int flags) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), flags, &code);
    if (za == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // libzip keeps errno for the codes that come from the system.
        if (zip_error_system_type(&error) == ZIP_ET_SYS && zip_error_code_system(&error) == 0) {
            error.sys_err = errno;
        }
        try {
            throw_zip_error(&error, path);
        } catch (...) {
            zip_error_fini(&error);
            throw;
        }
    }
    return ZipHandle(za);
}

// ---- members ----

// One file to store: where its bytes are read and the name it gets in the archive.
struct Entry {
    std::string source;
    std::string name;
    std::uint64_t size = 0;  // at walk time; the bytes actually read count in the end
    std::time_t mtime = 0;
    mode_t mode = S_IFREG | 0644;
};

// The ZIP format counts local time from 1980 to 2107; times outside are stored as the nearest
// end of that range.
std::time_t dos_time_range(std::time_t t) {
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return t;
    std::tm edge{};
    edge.tm_isdst = -1;
    if (local.tm_year < 80) {
        edge.tm_year = 80;
        edge.tm_mday = 1;
        return std::mktime(&edge);
    }
    if (local.tm_year > 207) {
        edge.tm_year = 207;
        edge.tm_mon = 11;
        edge.tm_mday = 31;
        edge.tm_hour = 23;
        edge.tm_min = 59;
        edge.tm_sec = 58;
        return std::mktime(&edge);
    }
    return t;
}

Entry make_entry(std::string source, std::string name, const struct stat& st) {
    Entry e;
    e.source = std::move(source);
    e.name = std::move(name);
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime = dos_time_range(st.st_mtime);
    e.mode = st.st_mode;
    return e;
}

// A name inside a folder that the walk leaves out: the folder by device and inode, and the name.
struct Excluded {
    dev_t dev;
    ino_t ino;
    std::string name;
};

std::optional<Excluded> excluded_name(const std::string& path) {
    const std::string name = core::final_component(path);
    struct stat st {};
    if (name.empty() || ::stat(core::parent_folder(path).c_str(), &st) != 0) return std::nullopt;
    return Excluded{st.st_dev, st.st_ino, name};
}

// The name a folder gives its members' first component: its own name, also when it was given
// as "." or "..", and none for the root.
std::string folder_prefix(const std::string& folder) {
    std::string name = core::final_component(folder);
    if (name.empty() || name == "." || name == "..") {
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
        name = ec ? std::string() : canonical.filename().string();
    }
    return name;
}

// The files below `folder`, in walk order: the files of a folder in listing order, then its
// subfolders one after the other, each in the same way. Links to folders are not followed; a
// link to a file stands for the file; a broken link stays in the list, so that reading it
// fails with its name. Other kinds of file (pipes, sockets, devices) are left out.
std::vector<Entry> walk_folder(const std::string& folder, const std::vector<std::string>& exclude) {
    std::vector<Excluded> names;
    for (const std::string& path : exclude) {
        if (std::optional<Excluded> ex = excluded_name(path)) names.push_back(std::move(*ex));
    }
    struct stat temp_st {};
    const bool have_temp = ::stat(core::temp_folder().c_str(), &temp_st) == 0;

    const std::string prefix = folder_prefix(folder);
    struct Pending {
        std::string path;
        std::string name;  // member name of the folder, without the trailing "/"
    };
    std::vector<Entry> entries;
    std::vector<Pending> stack{{core::normalised_path(folder), prefix}};
    while (!stack.empty()) {
        Pending dir = std::move(stack.back());
        stack.pop_back();
        DIR* d = ::opendir(dir.path.c_str());
        if (d == nullptr) core::throw_errno(dir.path);
        std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
        struct stat dir_st {};
        if (::fstat(::dirfd(d), &dir_st) != 0) core::throw_errno(dir.path);
        std::vector<Pending> subfolders;
        for (;;) {
            errno = 0;
            const dirent* de = ::readdir(d);
            if (de == nullptr) {
                if (errno != 0) core::throw_errno(dir.path);
                break;
            }
            const std::string name = de->d_name;
            if (name == "." || name == "..") continue;
            const bool skip = std::any_of(names.begin(), names.end(), [&](const Excluded& ex) {
                return ex.dev == dir_st.st_dev && ex.ino == dir_st.st_ino && ex.name == name;
            });
            if (skip) continue;
            const std::string path = dir.path == "/" ? "/" + name : dir.path + "/" + name;
            const std::string member = dir.name.empty() ? name : dir.name + "/" + name;
            struct stat st {};
            // A file gone between listing and looking fails the walk with its name, as one
            // gone before it is read does.
            if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                core::throw_errno(path);
            }
            if (S_ISDIR(st.st_mode)) {
                if (have_temp && st.st_dev == temp_st.st_dev && st.st_ino == temp_st.st_ino) continue;
                subfolders.push_back({path, member});
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                struct stat target {};
                if (::stat(path.c_str(), &target) != 0) {
                    entries.push_back(make_entry(path, member, st));  // broken: fails when read
                    continue;
                }
                if (!S_ISREG(target.st_mode)) continue;
                entries.push_back(make_entry(path, member, target));
                continue;
            }
            if (S_ISREG(st.st_mode)) entries.push_back(make_entry(path, member, st));
        }
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
            stack.push_back(std::move(*it));
        }
    }
    return entries;
}

Entry single_entry(const std::string& file_path, const std::string& name) {
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0) core::throw_errno(file_path);
    return make_entry(file_path, name, st);
}

// ---- parallel Deflate ----

// A byte buffer that is not cleared first: every block is read or deflated into at once.
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
    Bytes() = default;
    explicit Bytes(std::size_t n) : data(new char[n]), capacity(n) {}
    void grow(std::size_t n) {
        std::unique_ptr<char[]> bigger(new char[n]);
        if (size > 0) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
        capacity = n;
    }
};

struct Block {
    Bytes data;  // raw Deflate bytes
    uLong crc = 0;
    std::uint64_t size = 0;  // input bytes
};

struct Deflater {
    z_stream z{};
    bool ready = false;
    Deflater() {
        ready = deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8,
                             Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ready) deflateEnd(&z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

// Deflates one block. A block that is not the member's last ends with a sync flush, so the
// next block's bytes follow on a byte boundary; the last one ends the stream.
Block deflate_block(const Bytes& input, const Bytes* previous, bool last) {
    thread_local Deflater d;
    if (!d.ready) throw std::bad_alloc();
    z_stream& z = d.z;
    deflateReset(&z);
    if (previous != nullptr && previous->size > 0) {
        const std::size_t n = std::min(previous->size, kDictionarySize);
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(previous->data.get()) +
                                     (previous->size - n),
                             static_cast<uInt>(n));
    }
    Block block;
    block.size = input.size;
    block.crc = crc32(0L, reinterpret_cast<const Bytef*>(input.data.get()),
                      static_cast<uInt>(input.size));
    block.data = Bytes(deflateBound(&z, input.size) + 64);
    z.next_in = reinterpret_cast<Bytef*>(input.data.get());
    z.avail_in = static_cast<uInt>(input.size);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        Bytes& out = block.data;
        z.next_out = reinterpret_cast<Bytef*>(out.data.get() + out.size);
        z.avail_out = static_cast<uInt>(out.capacity - out.size);
        const int rc = deflate(&z, flush);
        out.size = out.capacity - z.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw core::ValueError("Deflate failed");
        if (!last && z.avail_in == 0 && z.avail_out != 0) break;
        if (z.avail_out == 0) out.grow(out.capacity * 2);
    }
    return block;
}

class Pipeline;

// The libzip source of one member; its state lives in the pipeline.
struct MemberSource {
    Pipeline* pipeline;
    std::size_t index;
};

// Reads the members' files in order on the calling thread, deflates their blocks on a pool and
// hands the results back in order to libzip's reads. Stored members skip the pool: libzip
// reads their files directly and sums their CRCs itself.
class Pipeline {
public:
    Pipeline(std::vector<Entry> entries, ZipMethod method)
        : entries_(std::move(entries)), store_(method == ZipMethod::Store) {
        zip_error_init(&error_);
        sources_.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) sources_.push_back({this, i});
        std::uint64_t bytes = 0;
        for (const Entry& e : entries_) bytes += e.size + 1;
        const std::uint64_t jobs = bytes / kBlockSize + 1;
        threads_ = static_cast<std::size_t>(
            std::max<std::uint64_t>(1, std::min<std::uint64_t>(core::hardware_threads(), jobs)));
        window_ = 2 * threads_ + 2;
    }
    ~Pipeline() {
        // Jobs still in flight finish before the pool goes; they own their buffers.
        in_flight_.clear();
        pool_.reset();
        zip_error_fini(&error_);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }
    MemberSource* source(std::size_t i) { return &sources_[i]; }
    std::exception_ptr failure() const { return failure_; }

    static zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* src = static_cast<MemberSource*>(userdata);
        try {
            return src->pipeline->command(src->index, data, len, cmd);
        } catch (...) {
            src->pipeline->fail(std::current_exception());
            return -1;
        }
    }

private:
    // One block of one member, as read.
    struct Piece {
        std::size_t member;
        bool last;
        std::shared_ptr<const Bytes> input;
        std::shared_ptr<const Bytes> previous;  // the block before it, for the dictionary
    };
    // Small files travel many to a job, so that the pool's hand-overs stay few.
    struct Job {
        std::vector<std::pair<std::size_t, bool>> pieces;  // (member, last) of each piece
        std::future<std::vector<Block>> blocks;
        std::exception_ptr error;  // opening or reading the next member's file failed
    };

    static constexpr std::size_t kMaxPieces = 64;

    zip_int64_t command(std::size_t index, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                if (store_) {
                    begin_stored(index);
                } else {
                    begin_member(index);
                }
                return 0;
            case ZIP_SOURCE_READ:
                if (store_) return read_stored(static_cast<char*>(data), len);
                return read(index, static_cast<char*>(data), len);
            case ZIP_SOURCE_CLOSE:
                if (store_ && file_.is_open()) file_.close();
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
                if (st == nullptr) return -1;
                stat(index, st);
                return sizeof(*st);
            }
            case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
                auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &error_);
                if (attributes == nullptr) return -1;
                const Entry& e = entries_[index];
                attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM |
                                     ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES |
                                     ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
                attributes->host_system = ZIP_OPSYS_UNIX;
                const mode_t mode = S_IFREG | (e.mode & 07777);
                attributes->external_file_attributes = static_cast<zip_uint32_t>(mode) << 16;
                // Deflate option bits 1-2: "maximum compression", as level 9 is; none when
                // stored.
                attributes->general_purpose_bit_flags = store_ ? 0x0000 : 0x0002;
                attributes->general_purpose_bit_mask = 0x0006;
                return 0;
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, len);
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return ZIP_SOURCE_SUPPORTS_READABLE |
                       zip_source_make_command_bitmap(ZIP_SOURCE_GET_FILE_ATTRIBUTES,
                                                      ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    void fail(std::exception_ptr e) {
        if (!failure_) failure_ = std::move(e);
        zip_error_set(&error_, ZIP_ER_READ, EIO);
    }

    void stat(std::size_t index, zip_stat_t* st) {
        const Entry& e = entries_[index];
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD |
                    ZIP_STAT_MTIME;
        st->comp_method = store_ ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->mtime = e.mtime;
        st->size = e.size;
        if (store_) {
            if (index == current_ && member_done_) st->size = read_size_;
            return;
        }
        if (index == current_ && member_done_) {
            st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
            st->size = read_size_;
            st->comp_size = written_size_;
            st->crc = static_cast<zip_uint32_t>(crc_);
        }
    }

    void begin_member(std::size_t index) {
        current_ = index;
        member_done_ = false;
        crc_ = crc32(0L, Z_NULL, 0);
        read_size_ = 0;
        written_size_ = 0;
        block_ = Block{};
        position_ = 0;
        top_up();
    }

    void begin_stored(std::size_t index) {
        current_ = index;
        member_done_ = false;
        read_size_ = 0;
        if (file_.is_open()) file_.close();
        file_ = core::File::open_read(entries_[index].source);
    }

    zip_int64_t read_stored(char* out, zip_uint64_t len) {
        if (member_done_) return 0;
        const std::size_t n = file_.read_some(
            out, static_cast<std::size_t>(std::min<zip_uint64_t>(len, std::size_t{1} << 30)));
        read_size_ += n;
        if (n == 0) {
            file_.close();
            member_done_ = true;
        }
        return static_cast<zip_int64_t>(n);
    }

    zip_int64_t read(std::size_t index, char* out, zip_uint64_t len) {
        while (position_ == block_.data.size) {
            if (member_done_) return 0;
            next_block(index);
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<zip_uint64_t>(len, block_.data.size - position_));
        std::memcpy(out, block_.data.data.get() + position_, n);
        position_ += n;
        return static_cast<zip_int64_t>(n);
    }

    void next_block(std::size_t index) {
        if (cursor_ == job_pieces_.size()) {
            top_up();
            if (in_flight_.empty()) throw core::ValueError("ZIP member data ended early");
            Job job = std::move(in_flight_.front());
            in_flight_.pop_front();
            if (job.error) std::rethrow_exception(job.error);
            job_blocks_ = job.blocks.get();
            job_pieces_ = std::move(job.pieces);
            cursor_ = 0;
            top_up();
        }
        const auto [member, last] = job_pieces_[cursor_];
        if (member != index) throw core::ValueError("ZIP members read out of order");
        block_ = std::move(job_blocks_[cursor_]);
        ++cursor_;
        crc_ = crc32_combine(crc_, block_.crc, static_cast<z_off_t>(block_.size));
        read_size_ += block_.size;
        written_size_ += block_.data.size;
        position_ = 0;
        member_done_ = last;
    }

    // Reads ahead and hands jobs to the pool until the window is full.
    void top_up() {
        while (!reading_done_ && in_flight_.size() < window_) post_job();
    }

    void post_job() {
        std::vector<Piece> pieces;
        std::size_t bytes = 0;
        std::exception_ptr error;
        while (pieces.size() < kMaxPieces && bytes < kBlockSize) {
            if (next_member_ == entries_.size()) {
                reading_done_ = true;
                break;
            }
            try {
                pieces.push_back(read_piece());
                bytes += pieces.back().input->size + 64;
            } catch (...) {
                // The member's turn raises the error; nothing after it is read.
                error = std::current_exception();
                reading_done_ = true;
                break;
            }
        }
        if (!pieces.empty()) {
            Job job;
            for (const Piece& p : pieces) job.pieces.emplace_back(p.member, p.last);
            if (!pool_) pool_ = std::make_unique<core::ThreadPool>(threads_);
            auto task = std::make_shared<std::packaged_task<std::vector<Block>()>>(
                [pieces = std::move(pieces)] {
                    std::vector<Block> blocks;
                    blocks.reserve(pieces.size());
                    for (const Piece& p : pieces) {
                        blocks.push_back(deflate_block(*p.input, p.previous.get(), p.last));
                    }
                    return blocks;
                });
            job.blocks = task->get_future();
            in_flight_.push_back(std::move(job));
            pool_->post([task] { (*task)(); });
        }
        if (error) {
            Job failed;
            failed.error = error;
            in_flight_.push_back(std::move(failed));
        }
    }

    Piece read_piece() {
        const Entry& e = entries_[next_member_];
        if (!file_.is_open()) {
            file_ = core::File::open_read(e.source);
            previous_.reset();
            offset_ = 0;
        }
        // The first block of a small file is read in one piece of its size (and one byte more,
        // to see its end); big files, and files that grew, go on in whole blocks.
        std::size_t want = kBlockSize;
        if (offset_ == 0 && e.size < kBlockSize) want = static_cast<std::size_t>(e.size) + 1;
        auto input = std::make_shared<Bytes>(want);
        const std::size_t got = file_.read_full(input->data.get(), want);
        input->size = got;
        offset_ += got;
        Piece piece{next_member_, got < want, input, previous_};
        previous_ = std::move(input);
        if (piece.last) {
            file_.close();
            previous_.reset();
            ++next_member_;
        }
        return piece;
    }

    std::vector<Entry> entries_;
    bool store_ = false;
    std::vector<MemberSource> sources_;
    zip_error_t error_;
    std::exception_ptr failure_;
    std::size_t threads_ = 1;
    std::size_t window_ = 8;
    std::unique_ptr<core::ThreadPool> pool_;
    std::deque<Job> in_flight_;

    // reading side
    std::size_t next_member_ = 0;
    core::File file_;
    std::uint64_t offset_ = 0;
    std::shared_ptr<const Bytes> previous_;
    bool reading_done_ = false;

    // libzip's side: the job being handed out and the member being copied
    std::vector<std::pair<std::size_t, bool>> job_pieces_;
    std::vector<Block> job_blocks_;
    std::size_t cursor_ = 0;
    std::size_t current_ = static_cast<std::size_t>(-1);
    bool member_done_ = false;
    uLong crc_ = 0;
    std::uint64_t read_size_ = 0;
    std::uint64_t written_size_ = 0;
    Block block_;
    std::size_t position_ = 0;
};

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

// libzip leaves no file for an archive without members; the format allows one: the end record
// alone, with the comment.
void write_empty_archive(const std::string& target, const std::string& comment) {
    std::string eocd = "PK\x05\x06";
    eocd.append(16, '\0');
    put16(eocd, static_cast<unsigned>(comment.size()));
    eocd += comment;
    core::File out = core::File::open_write(target);
    out.write_all(eocd.data(), eocd.size());
    out.close();
}

// Writes `entries` as a new archive at `target`, replacing what is there, with `comment` as
// the archive comment. Nothing is left at `target` by a failure.
void write_archive(const std::string& target, std::vector<Entry> entries,
                   const std::string& comment, ZipMethod method) {
    if (comment.size() > ZIP_COMMENT_MAX) {
        throw core::ValueError("ZIP comment of " + std::to_string(comment.size()) +
                               " bytes exceeds the 65535 bytes the format allows");
    }
    if (entries.empty()) {
        write_empty_archive(target, comment);
        return;
    }
    Pipeline pipeline(std::move(entries), method);
    ZipHandle za = open_zip(target, ZIP_CREATE | ZIP_TRUNCATE);
    for (std::size_t i = 0; i < pipeline.entries().size(); ++i) {
        const Entry& e = pipeline.entries()[i];
        zip_source_t* src = zip_source_function(za.get(), &Pipeline::callback, pipeline.source(i));
        if (src == nullptr) throw_archive_error(za.get(), target);
        // Names that are not UTF-8 (a Linux file name need not be) are kept byte for byte,
        // without the UTF-8 flag.
        const zip_flags_t enc = core::is_valid_utf8(e.name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
        const zip_int64_t index = zip_file_add(za.get(), e.name.c_str(), src, enc);
        if (index < 0) {
            zip_source_free(src);
            throw_archive_error(za.get(), target);
        }
        // Without this, libzip would deflate a source that says it is stored.
        if (method == ZipMethod::Store &&
            zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
            throw_archive_error(za.get(), target);
        }
    }
    if (!comment.empty() &&
        zip_set_archive_comment(za.get(), comment.data(), static_cast<zip_uint16_t>(comment.size())) < 0) {
        throw_archive_error(za.get(), target);
    }
    if (zip_close(za.get()) != 0) {
        if (pipeline.failure()) std::rethrow_exception(pipeline.failure());
        throw_archive_error(za.get(), target);
    }
    (void)za.release();
}

enum class Kind { Folder, File };

std::string zip_path(Kind kind, const std::string& input, const std::string& out_zip,
                     const ZipWriteOptions& options) {
    std::string target = out_zip;
    if (!_safe_ensure_parent(out_zip)) {
        target = _get_safe_output_path(out_zip);
        core::log_line("Using alternative location for zip: " + target);
        (void)_safe_ensure_parent(target);
    }
    try {
        std::vector<Entry> entries;
        if (kind == Kind::Folder) {
            std::vector<std::string> exclude = options.exclude;
            exclude.push_back(target);
            entries = walk_folder(input, exclude);
        } else {
            entries.push_back(single_entry(input, core::final_component(input)));
        }
        write_archive(target, std::move(entries), options.comment, options.method);
        return target;
    } catch (const std::exception& e) {
        if (!options.retry || !core::is_permission_failure(e)) throw;
    }
    const std::string alternative = _get_safe_output_path(target);
    core::log_line("Permission error. Retrying with: " + alternative);
    ZipWriteOptions again = options;
    again.retry = false;
    return zip_path(kind, input, alternative, again);
}

// The comment form of a record, or empty (after the warning line) when it does not fit.
std::string comment_for(const Record& record) {
    std::string comment = _metadata_comment(record);
    if (comment.size() > ZIP_COMMENT_MAX) {
        core::log_line("⚠️ Could not add metadata to ZIP: record of " +
                       std::to_string(comment.size()) +
                       " bytes exceeds the 65535 bytes of a ZIP comment");
        return {};
    }
    return comment;
}

std::string original_name_of(const Record& record) {
    if (record.is_object()) {
        const auto it = record.find("original_name");
        if (it != record.end() && it->is_string()) return it->get<std::string>();
    }
    return "unknown";
}

// Whether deflating the file, in the blocks that the writer would use, gives fewer bytes than
// the file has. The blocks are deflated on all cores and only their sizes kept.
bool deflate_shrinks(const std::string& path) {
    core::File file = core::File::open_read(path);
    const std::uint64_t size = file.size();
    const std::size_t threads = static_cast<std::size_t>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(core::hardware_threads(), size / kBlockSize + 1)));
    core::ThreadPool pool(threads);
    struct Piece {
        std::shared_ptr<const Bytes> input;
        std::shared_ptr<const Bytes> previous;
        bool last;
    };
    std::shared_ptr<const Bytes> previous;
    bool done = false;
    std::uint64_t deflated = 0;
    core::ordered_map<Piece, std::uint64_t>(
        pool, 2 * threads + 2,
        [&]() -> std::optional<Piece> {
            if (done) return std::nullopt;
            auto input = std::make_shared<Bytes>(kBlockSize);
            input->size = file.read_full(input->data.get(), kBlockSize);
            done = input->size < kBlockSize;
            Piece piece{input, previous, done};
            previous = std::move(input);
            return piece;
        },
        [](Piece& p) -> std::uint64_t {
            return deflate_block(*p.input, p.previous.get(), p.last).data.size;
        },
        [&](std::uint64_t& n) { deflated += n; });
    file.close();
    return deflated < size;
}

// Moves `from` over `to`: a rename, or a copy and a delete across file systems.
void move_over(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) core::throw_file_error(ec, to);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) core::throw_file_error(ec, to);
    fs::remove(from, ec);
}

}  // namespace

std::string _zip_folder(const std::string& folder_path, const std::string& out_zip) {
    return _zip_folder(folder_path, out_zip, ZipWriteOptions{});
}

std::string _zip_single_file(const std::string& file_path, const std::string& out_zip) {
    return _zip_single_file(file_path, out_zip, ZipWriteOptions{});
}

std::string _zip_folder(const std::string& folder_path, const std::string& out_zip,
                        const ZipWriteOptions& options) {
    return zip_path(Kind::Folder, folder_path, out_zip, options);
}

std::string _zip_single_file(const std::string& file_path, const std::string& out_zip,
                             const ZipWriteOptions& options) {
    return zip_path(Kind::File, file_path, out_zip, options);
}

std::string _compress_zip_excluding(const std::string& path, const std::string& outfile,
                                    const core::ProgressCB& progress_callback,
                                    const std::vector<std::string>& exclude, ZipMethod method) {
    // The record goes into the comment as the archive is first written: one pass over the
    // members instead of a second archive rewritten for the comment.
    const Record record = _create_metadata_dict(path);
    ZipWriteOptions options;
    options.comment = comment_for(record);
    options.exclude = exclude;
    options.method = method;
    const bool folder = _is_folder(path);
    auto write = [&](const std::string& out, const ZipWriteOptions& o) {
        return folder ? _zip_folder(path, out, o) : _zip_single_file(path, out, o);
    };
    std::string written;
    try {
        written = write(outfile, options);
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        const std::string alternative = _get_safe_output_path(outfile);
        core::log_line("Permission error. Using alternative location: " + alternative);
        options.retry = false;
        written = write(alternative, options);
    }
    if (!options.comment.empty()) {
        core::log_line("📝 Added metadata to ZIP comment: " + original_name_of(record));
    }
    core::report(progress_callback, 1, 1);
    return written;
}

std::string compress_zip_single_or_folder(const std::string& path, const std::string& outfile,
                                          const core::ProgressCB& progress_callback) {
    return _compress_zip_excluding(path, outfile, progress_callback, {});
}

void _add_metadata_to_zip_comment(const std::string& zip_path, const Record& metadata) {
    std::string temp;
    try {
        temp = core::make_temp_file("velkor-comment-", ".zip");
        const std::string comment = _metadata_comment(metadata);
        if (comment.size() > ZIP_COMMENT_MAX) {
            throw core::ValueError("record of " + std::to_string(comment.size()) +
                                   " bytes exceeds the 65535 bytes of a ZIP comment");
        }
        {
            ZipHandle in = open_zip(zip_path, ZIP_RDONLY);
            const zip_int64_t count = zip_get_num_entries(in.get(), 0);
            if (count == 0) {
                write_empty_archive(temp, comment);
            } else {
                ZipHandle out = open_zip(temp, ZIP_CREATE | ZIP_TRUNCATE);
                for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
                    const char* raw = zip_get_name(in.get(), i, ZIP_FL_ENC_RAW);
                    const char* strict = zip_get_name(in.get(), i, ZIP_FL_ENC_STRICT);
                    if (raw == nullptr || strict == nullptr) throw_archive_error(in.get(), zip_path);
                    // A name read the same strictly and raw is ASCII or carries the UTF-8
                    // flag; any other is kept as raw bytes, as it was.
                    const std::string name = raw;
                    const zip_flags_t enc = name == strict ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
                    zip_stat_t st;
                    if (zip_stat_index(in.get(), i, 0, &st) != 0) throw_archive_error(in.get(), zip_path);
                    zip_uint8_t opsys = 0;
                    zip_uint32_t attributes = 0;
                    if (zip_file_get_external_attributes(in.get(), i, 0, &opsys, &attributes) != 0) {
                        throw_archive_error(in.get(), zip_path);
                    }
                    // The member's bytes as they are stored: nothing is inflated again.
                    zip_source_t* src = zip_source_zip(out.get(), in.get(), i, ZIP_FL_COMPRESSED, 0, -1);
                    if (src == nullptr) throw_archive_error(out.get(), temp);
                    const zip_int64_t index = zip_file_add(out.get(), name.c_str(), src, enc);
                    if (index < 0) {
                        zip_source_free(src);
                        throw_archive_error(out.get(), temp);
                    }
                    const auto idx = static_cast<zip_uint64_t>(index);
                    if (((st.valid & ZIP_STAT_MTIME) != 0 &&
                         zip_file_set_mtime(out.get(), idx, st.mtime, 0) != 0) ||
                        zip_file_set_external_attributes(out.get(), idx, 0, opsys, attributes) != 0) {
                        throw_archive_error(out.get(), temp);
                    }
                }
                if (zip_set_archive_comment(out.get(), comment.data(),
                                            static_cast<zip_uint16_t>(comment.size())) != 0) {
                    throw_archive_error(out.get(), temp);
                }
                if (zip_close(out.get()) != 0) throw_archive_error(out.get(), temp);
                (void)out.release();
            }
        }
        // The temporary file was made private; the archive keeps the permissions it had.
        struct stat st {};
        if (::stat(zip_path.c_str(), &st) == 0) (void)::chmod(temp.c_str(), st.st_mode & 07777);
        move_over(temp, zip_path);
        core::log_line("📝 Added metadata to ZIP comment: " + original_name_of(metadata));
    } catch (const std::exception& e) {
        core::log_line(std::string("⚠️ Could not add metadata to ZIP: ") + e.what());
        if (!temp.empty()) {
            std::error_code ec;
            fs::remove(temp, ec);
        }
    }
}

std::string compress_tqzip(const std::string& in_path, const std::string& out_path,
                           int zstd_level, const core::ProgressCB& progress_callback) {
    std::string output = out_path;
    if (!_safe_ensure_parent(out_path)) {
        output = _get_safe_output_path(out_path);
        core::log_line("Using alternative location for tqzip: " + output);
        (void)_safe_ensure_parent(output);
    }
    const core::TempDir temp("velkor-tqzip-");
    const std::string stem = core::name_stem(core::final_component(in_path));
    const std::string inner_name = stem + ".tq";
    std::string inner = core::join_path(temp.path(), inner_name);
    if (_is_folder(in_path)) {
        // An older output inside the folder stays out of the folder's own archive.
        const std::string src_zip = _compress_zip_excluding(
            in_path, core::join_path(temp.path(), stem + ".src.zip"), progress_callback,
            {out_path, output}, ZipMethod::Store);
        inner = compress_zstd_file(src_zip, inner, zstd_level, progress_callback, in_path);
    } else {
        inner = compress_zstd_file(in_path, inner, zstd_level, progress_callback, in_path);
    }
    const Record record = _create_metadata_dict(in_path);
    const std::string comment = comment_for(record);
    // A Zstandard frame seldom deflates any smaller; then it is stored as it is.
    const ZipMethod outer_method = deflate_shrinks(inner) ? ZipMethod::Deflate : ZipMethod::Store;
    auto write_outer = [&](const std::string& target) {
        std::vector<Entry> entries;
        entries.push_back(single_entry(inner, inner_name));
        write_archive(target, std::move(entries), comment, outer_method);
    };
    try {
        write_outer(output);
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        const std::string alternative = _get_safe_output_path(out_path);
        core::log_line("Permission error. Using alternative location: " + alternative);
        write_outer(alternative);
        output = alternative;
    }
    core::report(progress_callback, 100, 100);
    return output;
}

}  // namespace velkor::compression
