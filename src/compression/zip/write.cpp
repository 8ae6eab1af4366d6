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
// libzip reads and writes archives only through a source over an open core::File (FileSource):
// an archive is written into the temporary file of a core::AtomicFile and renamed onto its name
// when complete, so neither a failure nor a kill leaves a partial archive or a temporary file of
// libzip's own.
//
// Members can also be stored (method 0): the nested mode's outer member when deflating would
// not shrink it. The stored intermediate ZIP through which a folder enters a Zstandard mode is
// not written here but streamed into the encoder (zip/stored_stream.cpp), so that Zstandard compresses
// the files' own bytes and nothing is staged.
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "compression/zip/members.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/time.hpp"
#include "core/file.hpp"
#include "core/fs.hpp"
#include "core/ordered_pool.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"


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

// ---- libzip over a core::File ----

// A libzip source over an open file: reads at any offset, and, when writable, the write side
// libzip uses at zip_close (begin, write, seek, tell, commit, roll back, remove). Writing goes
// into the file itself; the file's owner (an AtomicFile, a ScratchFile) decides what becomes
// of it afterwards. Freed by libzip (ZIP_SOURCE_FREE).
class FileSource {
public:
    /// `base`: where the archive begins in a file read only (data in front of it).
    FileSource(core::File& file, bool writable, std::uint64_t base = 0)
        : file_(file), writable_(writable), base_(base) {
        zip_error_init(&error_);
    }
    ~FileSource() { zip_error_fini(&error_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    static zip_int64_t callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<FileSource*>(userdata);
        if (cmd == ZIP_SOURCE_FREE) {
            delete self;
            return 0;
        }
        const bool writing = cmd == ZIP_SOURCE_BEGIN_WRITE || cmd == ZIP_SOURCE_WRITE ||
                             cmd == ZIP_SOURCE_SEEK_WRITE || cmd == ZIP_SOURCE_COMMIT_WRITE ||
                             cmd == ZIP_SOURCE_REMOVE;
        try {
            return self->command(data, len, cmd);
        } catch (const core::FileSystemError& e) {
            // The system's code travels on, so that the error keeps its kind (a full disk).
            const int sys = e.code().category() == std::generic_category() ? e.code().value() : EIO;
            zip_error_set(&self->error_, writing ? ZIP_ER_WRITE : ZIP_ER_READ, sys != 0 ? sys : EIO);
        } catch (const std::bad_alloc&) {
            zip_error_set(&self->error_, ZIP_ER_MEMORY, 0);
        } catch (...) {
            // Reads and writes of the file only: no callback of the caller runs here.
            zip_error_set(&self->error_, ZIP_ER_INTERNAL, 0);
        }
        return -1;
    }

private:
    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_SUPPORTS: {
                zip_int64_t supported =
                    ZIP_SOURCE_SUPPORTS_SEEKABLE |
                    zip_source_make_command_bitmap(ZIP_SOURCE_ACCEPT_EMPTY, -1);
                if (writable_) supported |= ZIP_SOURCE_SUPPORTS_WRITABLE;
                return supported;
            }
            case ZIP_SOURCE_OPEN:
                read_position_ = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                const std::size_t n =
                    file_.read_at(data, static_cast<std::size_t>(len), base_ + read_position_);
                read_position_ += n;
                return static_cast<zip_int64_t>(n);
            }
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
                if (st == nullptr) return -1;
                zip_stat_init(st);
                st->valid = ZIP_STAT_SIZE;
                st->size = file_.size() - std::min(base_, file_.size());
                return sizeof(*st);
            }
            case ZIP_SOURCE_SEEK: {
                const zip_int64_t at =
                    zip_source_seek_compute_offset(read_position_, file_.size() - std::min(base_, file_.size()),
                                                   data, len, &error_);
                if (at < 0) return -1;
                read_position_ = static_cast<std::uint64_t>(at);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(read_position_);
            case ZIP_SOURCE_ACCEPT_EMPTY:
                return 0;  // an empty file holds no archive, as for libzip's own file sources
            case ZIP_SOURCE_BEGIN_WRITE:
                file_.truncate(0);
                file_.seek(0);
                write_position_ = 0;
                file_position_ = 0;
                write_end_ = 0;
                return 0;
            case ZIP_SOURCE_WRITE: {
                if (file_position_ != write_position_) {
                    file_.seek(write_position_);
                    file_position_ = write_position_;
                }
                file_.write_all(data, static_cast<std::size_t>(len));
                write_position_ += len;
                file_position_ = write_position_;
                write_end_ = std::max(write_end_, write_position_);
                return static_cast<zip_int64_t>(len);
            }
            case ZIP_SOURCE_SEEK_WRITE: {
                const zip_int64_t at =
                    zip_source_seek_compute_offset(write_position_, write_end_, data, len, &error_);
                if (at < 0) return -1;
                write_position_ = static_cast<std::uint64_t>(at);
                return 0;
            }
            case ZIP_SOURCE_TELL_WRITE:
                return static_cast<zip_int64_t>(write_position_);
            case ZIP_SOURCE_COMMIT_WRITE:
                return 0;  // the file's owner puts it in place
            case ZIP_SOURCE_ROLLBACK_WRITE:
            case ZIP_SOURCE_REMOVE:
                // An archive left without members: nothing of it stays in the file.
                file_.truncate(0);
                write_end_ = write_position_ = 0;
                return 0;
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, len);
            default:
                zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    core::File& file_;
    bool writable_;
    std::uint64_t base_ = 0;
    zip_error_t error_;
    std::uint64_t read_position_ = 0;
    std::uint64_t write_position_ = 0;
    std::uint64_t file_position_ = 0;
    std::uint64_t write_end_ = 0;
};

ZipHandle open_zip(core::File& file, int flags) { return ZipHandle(_zip_open_file(file, flags)); }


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
    explicit Deflater(int level = kLevel) {
        ready = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8,
                             Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ready) deflateEnd(&z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

// Deflaters kept between blocks for whichever thread deflates the next one, since setting one
// up allocates some 256 KiB. They are not thread-local: with MinGW's thread library a
// thread-local object's destructor can run after its thread's storage is gone, and a worker
// ending then crashes the program.
class DeflaterPool {
public:
    explicit DeflaterPool(int level = kLevel) : level_(level) {}

    // A deflater for one block, back in the pool when the lease ends.
    class Lease {
    public:
        explicit Lease(DeflaterPool& pool) : pool_(pool), deflater_(pool.take()) {}
        ~Lease() { pool_.give(std::move(deflater_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Deflater& operator*() const { return *deflater_; }

    private:
        DeflaterPool& pool_;
        std::unique_ptr<Deflater> deflater_;
    };

private:
    std::unique_ptr<Deflater> take() {
        {
            const std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<Deflater> d = std::move(free_.back());
                free_.pop_back();
                return d;
            }
        }
        return std::make_unique<Deflater>(level_);
    }
    void give(std::unique_ptr<Deflater> d) {
        if (!d->ready) return;
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(d));
    }

    int level_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Deflater>> free_;
};

// Blocks of already-compressed data (a JPEG, a gzip or Zstandard file, random bytes) cost a
// full Deflate search for nothing: Deflate ends up copying them as stored blocks anyway. A
// block whose bytes are nearly evenly spread over all 256 values has its first kSample bytes
// deflated quickly (level 1, no dictionary); when even that does not shrink them, the block is
// written as stored blocks at once. The test reads the block alone, so the archive is the same
// on any machine and thread count.
constexpr std::size_t kTestFrom = 4096;
constexpr std::size_t kSample = 16 * 1024;
constexpr double kEvenBits = 7.5;  // order-0 entropy, bits a byte, from which the sample is tried

bool looks_incompressible(const Bytes& input) {
    if (input.size < kTestFrom) return false;
    std::size_t counts[256] = {};
    const auto* p = reinterpret_cast<const unsigned char*>(input.data.get());
    for (std::size_t i = 0; i < input.size; ++i) ++counts[p[i]];
    double bits = 0;
    const double n = static_cast<double>(input.size);
    for (const std::size_t c : counts) {
        if (c != 0) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / n);
    }
    if (bits / n < kEvenBits) return false;
    static DeflaterPool& quick = *new DeflaterPool(1);
    const DeflaterPool::Lease d(quick);
    if (!(*d).ready) return false;
    z_stream& z = (*d).z;
    deflateReset(&z);
    const std::size_t sample = std::min(input.size, kSample);
    unsigned char out[kSample + 64];
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = static_cast<uInt>(sample);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(sample);  // no room for more than the sample itself
    const int rc = deflate(&z, Z_FINISH);
    return rc != Z_STREAM_END;  // it did not fit in fewer bytes than it has
}

// The block as Deflate's stored blocks (at most 65,535 bytes each), from a byte boundary; the
// last one of the member's last block is final.
Block stored_block(const Bytes& input, bool last) {
    Block block;
    block.size = input.size;
    block.crc = crc32_z(0L, reinterpret_cast<const Bytef*>(input.data.get()), input.size);
    const std::size_t pieces = std::max<std::size_t>(1, (input.size + 65534) / 65535);
    block.data = Bytes(input.size + 5 * pieces);
    char* out = block.data.data.get();
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t n = std::min<std::size_t>(65535, input.size - at);
        *out++ = static_cast<char>(last && i + 1 == pieces ? 1 : 0);
        *out++ = static_cast<char>(n & 0xFF);
        *out++ = static_cast<char>(n >> 8);
        *out++ = static_cast<char>(~n & 0xFF);
        *out++ = static_cast<char>((~n >> 8) & 0xFF);
        std::memcpy(out, input.data.get() + at, n);
        out += n;
        at += n;
    }
    block.data.size = static_cast<std::size_t>(out - block.data.data.get());
    return block;
}

// Deflates one block. A block that is not the member's last ends with a sync flush, so the
// next block's bytes follow on a byte boundary; the last one ends the stream.
Block deflate_block(const Bytes& input, const Bytes* previous, bool last) {
    if (looks_incompressible(input)) return stored_block(input, last);
    // Never destroyed: a worker still deflating while the process exits keeps its deflater.
    static DeflaterPool& pool = *new DeflaterPool;
    const DeflaterPool::Lease d(pool);
    if (!(*d).ready) throw std::bad_alloc();
    z_stream& z = (*d).z;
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

// A file is archived as one state of it: the size the walk saw, unchanged while it is read
// (a file truncated, grown or rewritten meanwhile would be stored torn).
[[noreturn]] void file_changed(const Entry& e) {
    throw core::Error("The file changed while it was being compressed: '" + e.source + "'");
}

bool same_state(const core::FileInfo& a, const core::FileInfo& b) {
    return a.size == b.size && a.mtime == b.mtime && a.mtime_nanoseconds == b.mtime_nanoseconds;
}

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
    Pipeline(std::vector<Entry> entries, core::ProgressCB progress, ZipMethod method)
        : progress_(std::move(progress)),
          entries_(std::move(entries)),
          store_(method == ZipMethod::Store) {
        zip_error_init(&error_);
        sources_.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) sources_.push_back({this, i});
        std::uint64_t bytes = 0;
        for (const Entry& e : entries_) bytes += e.size + 1;
        total_ = bytes;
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

    core::ProgressCB progress_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t member_told_ = 0;   // of the current member's bytes, those in done_
    std::uint64_t since_report_ = 0;  // read since the last report

    // A large member's bytes move the progress on every few MiB as they are read, and a cancel
    // given through it stops the archive inside the member (the partial archive goes with it).
    void read_bytes(std::size_t index, std::uint64_t n) {
        since_report_ += n;
        if (since_report_ < (1u << 20)) return;
        const std::uint64_t share = std::min(since_report_, entries_[index].size - std::min(member_told_, entries_[index].size));
        member_told_ += share;
        done_ += share;
        since_report_ = 0;
        core::report(progress_, static_cast<std::int64_t>(std::min(done_, total_)),
                     static_cast<std::int64_t>(total_));
    }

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
                // Each member written moves the progress on (and lets a cancel stop the run).
                done_ += entries_[index].size + 1 - std::min(member_told_, entries_[index].size);
                member_told_ = 0;
                since_report_ = 0;
                core::report(progress_, static_cast<std::int64_t>(std::min(done_, total_)),
                             static_cast<std::int64_t>(total_));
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
                const std::uint32_t mode = kRegularFile | (e.permissions & 07777);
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
        opened_ = file_.info();
    }

    zip_int64_t read_stored(char* out, zip_uint64_t len) {
        if (member_done_) return 0;
        const Entry& e = entries_[current_];
        const std::size_t n = file_.read_some(
            out, static_cast<std::size_t>(std::min<zip_uint64_t>(len, std::size_t{1} << 30)));
        read_size_ += n;
        if (read_size_ > e.size) file_changed(e);
        if (n == 0) {
            if (read_size_ != e.size || !same_state(opened_, file_.info())) file_changed(e);
            file_.close();
            member_done_ = true;
        }
        read_bytes(current_, n);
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
        read_bytes(index, block_.size);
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
            opened_ = file_.info();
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
        if (offset_ > e.size) file_changed(e);
        Piece piece{next_member_, got < want, input, previous_};
        if (piece.last && (offset_ != e.size || !same_state(opened_, file_.info()))) file_changed(e);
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
    core::FileInfo opened_;  // the file as it was when opened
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
void write_empty_archive(core::File& out, const std::string& comment) {
    std::string eocd = "PK\x05\x06";
    eocd.append(16, '\0');
    put16(eocd, static_cast<unsigned>(comment.size()));
    eocd += comment;
    out.truncate(0);
    out.seek(0);
    out.write_all(eocd.data(), eocd.size());
}

void check_comment(const std::string& comment) {
    if (comment.size() > ZIP_COMMENT_MAX) {
        throw core::ValueError("ZIP comment of " + std::to_string(comment.size()) +
                               " bytes exceeds the 65535 bytes the format allows");
    }
}

// Writes `entries` as a new archive into `out` (from its start), with `comment` as the
// archive comment. `target` names the archive in errors.
void write_archive(core::File& out, const std::string& target, std::vector<Entry> entries,
                   const std::string& comment, const core::ProgressCB& progress = {},
                   ZipMethod method = ZipMethod::Deflate) {
    check_comment(comment);
    if (entries.empty()) {
        write_empty_archive(out, comment);
        return;
    }
    // The pipeline reads the files; the entries of folders that hold no member are added
    // between them, in their place.
    std::vector<Entry> files;
    std::vector<std::pair<std::size_t, Entry>> folders;  // (files before it, the folder)
    for (Entry& e : entries) {
        if (e.folder) {
            folders.emplace_back(files.size(), std::move(e));
        } else {
            files.push_back(std::move(e));
        }
    }
    Pipeline pipeline(std::move(files), progress, method);
    ZipHandle za = open_zip(out, ZIP_CREATE | ZIP_TRUNCATE);
    std::size_t next_folder = 0;
    auto add_folders = [&](std::size_t before) {
        for (; next_folder < folders.size() && folders[next_folder].first == before; ++next_folder) {
            const Entry& e = folders[next_folder].second;
            const zip_flags_t enc = core::is_valid_utf8(e.name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
            const zip_int64_t index = zip_dir_add(za.get(), e.name.c_str(), enc);
            if (index < 0 ||
                zip_file_set_mtime(za.get(), static_cast<zip_uint64_t>(index), e.mtime, 0) != 0 ||
                zip_file_set_external_attributes(
                    za.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                    static_cast<zip_uint32_t>(kFolderEntry | (e.permissions & 07777)) << 16) != 0) {
                throw_archive_error(za.get(), target);
            }
        }
    };
    for (std::size_t i = 0; i < pipeline.entries().size(); ++i) {
        add_folders(i);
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
    add_folders(pipeline.entries().size());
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

// Writes `entries` as the archive at `target`, through a temporary file that replaces (or, as
// `policy` says, stands beside) what is there only once complete. Returns the path written, or
// "" when Skip found the name taken.
std::string write_archive_at(const std::string& target, std::vector<Entry> entries,
                             const std::string& comment, core::OnExisting policy,
                             const core::ProgressCB& progress = {},
                             ZipMethod method = ZipMethod::Deflate) {
    check_comment(comment);
    core::AtomicFile out = core::AtomicFile::create(target, policy);
    if (out.skipped()) return {};
    write_archive(out.file(), target, std::move(entries), comment, progress, method);
    return out.commit();
}


using EntriesOf = std::function<std::vector<Entry>(const std::vector<std::string>& exclude)>;

std::string zip_path(const EntriesOf& entries, const std::string& out_zip,
                     const ZipWriteOptions& options) {
    std::string target = out_zip;
    // In the alternative output folder one result never replaces another: both are kept.
    core::OnExisting policy = options.policy;
    if (!_safe_ensure_parent(out_zip)) {
        target = _get_safe_output_path(out_zip);
        core::log_line("Using alternative location for zip: " + target);
        (void)_safe_ensure_parent(target);
        policy = core::OnExisting::KeepBoth;
    }
    try {
        std::vector<std::string> exclude = options.exclude;
        exclude.push_back(target);
        return write_archive_at(target, entries(exclude), options.comment, policy,
                                options.progress, options.method);
    } catch (const std::exception& e) {
        if (!options.retry || !core::is_permission_failure(e)) throw;
    }
    const std::string alternative = _get_safe_output_path(target);
    core::log_line("Permission error. Retrying with: " + alternative);
    ZipWriteOptions again = options;
    again.retry = false;
    again.policy = core::OnExisting::KeepBoth;
    return zip_path(entries, alternative, again);
}

std::string zip_path(Kind kind, const std::string& input, const std::string& out_zip,
                     const ZipWriteOptions& options) {
    return zip_path([&](const std::vector<std::string>& exclude) { return entries_of(kind, input, exclude); },
                    out_zip, options);
}


// Copies every member of `in` into the new archive `out`, as stored (nothing is inflated
// again), with its name, time and attributes, and sets `comment`.
void copy_members(zip_t* in, const std::string& in_path, zip_t* out, const std::string& out_path,
                  zip_uint64_t count, const std::string& comment) {
    for (zip_uint64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(in, i, ZIP_FL_ENC_RAW);
        if (raw == nullptr) throw_archive_error(in, in_path);
        _copy_member_raw(in, in_path, i, out, out_path, raw, throw_archive_error);
    }
    if (zip_set_archive_comment(out, comment.data(), static_cast<zip_uint16_t>(comment.size())) != 0) {
        throw_archive_error(out, out_path);
    }
}

}  // namespace

void _copy_member_raw(zip_t* from, const std::string& from_path, std::uint64_t index, zip_t* to,
                      const std::string& to_path, const std::string& name,
                      const std::function<void(zip_t*, const std::string&)>& fail) {
    // `fail` throws; should it not, the copy still ends here.
    auto failed = [&](zip_t* za, const std::string& path) {
        fail(za, path);
        throw core::ValueError(std::string(zip_strerror(za)) + ": '" + path + "'");
    };
    const char* strict = zip_get_name(from, index, ZIP_FL_ENC_STRICT);
    const char* raw = zip_get_name(from, index, ZIP_FL_ENC_RAW);
    if (strict == nullptr || raw == nullptr) failed(from, from_path);
    // A name read the same strictly and raw is ASCII or carries the UTF-8 flag; any other is
    // kept as raw bytes, as it was.
    const bool same = std::string_view(strict) == raw;
    const bool utf8 = name == raw ? same : core::is_valid_utf8(name);
    const zip_flags_t enc = utf8 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
    zip_stat_t st;
    if (zip_stat_index(from, index, 0, &st) != 0) failed(from, from_path);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(from, index, 0, &opsys, &attributes) != 0) {
        failed(from, from_path);
    }
    zip_source_t* src = zip_source_zip(to, from, index, ZIP_FL_COMPRESSED, 0, -1);
    if (src == nullptr) failed(to, to_path);
    const zip_int64_t added = zip_file_add(to, name.c_str(), src, enc);
    if (added < 0) {
        zip_source_free(src);
        failed(to, to_path);
    }
    const auto at = static_cast<zip_uint64_t>(added);
    if (((st.valid & ZIP_STAT_MTIME) != 0 && zip_file_set_mtime(to, at, st.mtime, 0) != 0) ||
        zip_file_set_external_attributes(to, at, 0, opsys, attributes) != 0) {
        failed(to, to_path);
    }
}

zip_t* _zip_open_file(core::File& file, int flags) {
    const bool writable = (flags & ZIP_RDONLY) == 0;
    zip_error_t error;
    zip_error_init(&error);
    // An archive read with data in front of it is read from where it begins.
    const std::uint64_t base = writable ? 0 : _zip_start(file).value_or(0);
    auto* state = new FileSource(file, writable, base);
    zip_source_t* src = zip_source_function_create(&FileSource::callback, state, &error);
    if (src == nullptr) {
        delete state;
        zip_error_fini(&error);
        throw std::bad_alloc();
    }
    zip_t* za = zip_open_from_source(src, flags, &error);
    if (za != nullptr) {
        zip_error_fini(&error);
        return za;
    }
    zip_source_free(src);  // not taken by a failed open; frees the state
    const int sys = zip_error_code_system(&error);
    const bool from_system = zip_error_system_type(&error) == ZIP_ET_SYS && sys != 0 &&
                             zip_error_code_zip(&error) != ZIP_ER_NOZIP;
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (from_system) core::throw_file_error(std::error_code(sys, std::generic_category()), file.path());
    throw core::ValueError(text + ": '" + file.path() + "'");
}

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

namespace {

// Writes the archive to `outfile` with `write`, or, when that fails for want of permission, to
// the alternative location under keep-both; then tells of the record in the comment.
std::string write_or_fall_back(
    const std::string& outfile, ZipWriteOptions options, const Record& record,
    const core::ProgressCB& progress_callback,
    const std::function<std::string(const std::string&, const ZipWriteOptions&)>& write) {
    std::string written;
    try {
        written = write(outfile, options);
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        const std::string alternative = _get_safe_output_path(outfile);
        core::log_line("Permission error. Using alternative location: " + alternative);
        options.retry = false;
        options.policy = core::OnExisting::KeepBoth;
        written = write(alternative, options);
    }
    if (!options.comment.empty() && !written.empty()) {
        core::log_line("📝 Added metadata to ZIP comment: " + original_name_of(record));
    }
    core::report(progress_callback, 1, 1);
    return written;
}

}  // namespace

std::string _compress_zip_excluding(const std::string& path, const std::string& outfile,
                                    const core::ProgressCB& progress_callback,
                                    const std::vector<std::string>& exclude,
                                    core::OnExisting policy, ZipMethod method) {
    // The record goes into the comment as the archive is first written: one pass over the
    // members instead of a second archive rewritten for the comment.
    const Record record = _create_metadata_dict(path);
    ZipWriteOptions options;
    options.comment = comment_for(record);
    options.exclude = exclude;
    options.policy = policy;
    options.progress = progress_callback;
    options.method = method;
    const bool folder = _is_folder(path);
    auto write = [&](const std::string& out, const ZipWriteOptions& o) {
        return folder ? _zip_folder(path, out, o) : _zip_single_file(path, out, o);
    };
    return write_or_fall_back(outfile, options, record, progress_callback, write);
}

std::string _zip_many(const std::vector<std::string>& inputs, const std::string& outfile,
                      const Record& record, const core::ProgressCB& progress_callback,
                      core::OnExisting policy) {
    ZipWriteOptions options;
    options.comment = comment_for(record);
    options.policy = policy;
    const EntriesOf entries = [&](const std::vector<std::string>& exclude) {
        return entries_of_many(inputs, exclude);
    };
    return write_or_fall_back(outfile, options, record, progress_callback,
                              [&](const std::string& out, const ZipWriteOptions& o) {
                                  return zip_path(entries, out, o);
                              });
}

std::string compress_zip_single_or_folder(const std::string& path, const std::string& outfile,
                                          const core::ProgressCB& progress_callback,
                                          core::OnExisting on_existing) {
    return _compress_zip_excluding(path, outfile, progress_callback, {}, on_existing);
}

void _add_metadata_to_zip_comment(const std::string& zip_path, const Record& metadata) {
    try {
        const std::string comment = _metadata_comment(metadata);
        if (comment.size() > ZIP_COMMENT_MAX) {
            throw core::ValueError("record of " + std::to_string(comment.size()) +
                                   " bytes exceeds the 65535 bytes of a ZIP comment");
        }
        core::File in_file = core::File::open_read(zip_path);
        ZipHandle in = open_zip(in_file, ZIP_RDONLY);
        const zip_int64_t count = zip_get_num_entries(in.get(), 0);
        if (count < 0) throw_archive_error(in.get(), zip_path);
        // The annotated archive is a new file beside the old one, which it replaces once
        // complete (keeping the old one's permission bits); a failure leaves the old one as it
        // was.
        core::AtomicFile out = core::AtomicFile::create(zip_path, core::OnExisting::Replace);
        if (count == 0) {
            write_empty_archive(out.file(), comment);
        } else {
            ZipHandle writer = open_zip(out.file(), ZIP_CREATE | ZIP_TRUNCATE);
            copy_members(in.get(), zip_path, writer.get(), zip_path,
                         static_cast<zip_uint64_t>(count), comment);
            if (zip_close(writer.get()) != 0) throw_archive_error(writer.get(), zip_path);
            (void)writer.release();
        }
        in.reset();
        in_file.close();  // Windows replaces no file that is still open
        out.commit();
        core::log_line("📝 Added metadata to ZIP comment: " + original_name_of(metadata));
    } catch (const std::exception& e) {
        core::log_line(std::string("⚠️ Could not add metadata to ZIP: ") + e.what());
    }
}

namespace {

// The time the nested archive's member carries: the input's own (the latest of several), so
// that the same input gives the same archive.
std::time_t latest_mtime(const std::vector<std::string>& paths) {
    std::time_t latest = 0;
    for (const std::string& p : paths) {
        try {
            if (const std::optional<core::FileInfo> info = core::file_info(p)) {
                latest = std::max(latest, static_cast<std::time_t>(info->mtime));
            }
        } catch (const core::Error&) {
            // the writer names an input it cannot read
        }
    }
    return dos_time_range(latest);
}

// The nested archive of `in_path`, or, with `bundle`, of the several `inputs` as the folder
// that record names.
std::string tqzip_of(const std::string& in_path, const std::vector<std::string>& inputs,
                     const Record* bundle, const std::string& out_path, int zstd_level,
                     const core::ProgressCB& progress_callback, core::OnExisting on_existing) {
    std::string output = out_path;
    if (!_safe_ensure_parent(out_path)) {
        output = _get_safe_output_path(out_path);
        core::log_line("Using alternative location for tqzip: " + output);
        (void)_safe_ensure_parent(output);
        on_existing = core::OnExisting::KeepBoth;  // one result never replaces another there
    }
    const std::string stem = core::name_stem(core::final_component(in_path));
    const std::string inner_name = stem + ".tq";
    const bool folder = bundle != nullptr || _is_folder(in_path);
    const std::string comment =
        comment_for(bundle != nullptr ? *bundle : _create_metadata_dict(in_path));
    const std::time_t mtime = latest_mtime(bundle != nullptr ? inputs : std::vector{in_path});
    // The outer ZIP is written around the inner file as the encoder produces it: its one
    // member is stored (a Zstandard frame does not deflate any smaller), and nothing is staged.
    auto attempt = [&](const std::string& target) {
        NestedZipWriter outer(inner_name, mtime, comment);
        if (!folder) {
            return _compress_zstd_file_wrapped(in_path, target, zstd_level, progress_callback,
                                               in_path, on_existing, outer);
        }
        // An older output inside the folder stays out of the folder's own archive.
        const std::vector<std::string> exclude = {out_path, output, target};
        return bundle != nullptr
                   ? _compress_zstd_many(inputs, *bundle, target, zstd_level, progress_callback,
                                         on_existing, exclude, &outer)
                   : _compress_zstd_folder(in_path, target, zstd_level, progress_callback,
                                           on_existing, exclude, &outer);
    };
    try {
        output = attempt(output);
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        const std::string alternative = _get_safe_output_path(out_path);
        core::log_line("Permission error. Using alternative location: " + alternative);
        on_existing = core::OnExisting::KeepBoth;
        output = attempt(alternative);
    }
    core::report(progress_callback, 100, 100);
    return output;
}

}  // namespace

std::string compress_tqzip(const std::string& in_path, const std::string& out_path,
                           int zstd_level, const core::ProgressCB& progress_callback,
                           core::OnExisting on_existing) {
    return tqzip_of(in_path, {}, nullptr, out_path, zstd_level, progress_callback, on_existing);
}

std::string _compress_tqzip_many(const std::vector<std::string>& inputs, const Record& record,
                                 const std::string& out_path, int zstd_level,
                                 const core::ProgressCB& progress_callback,
                                 core::OnExisting on_existing) {
    const std::string folder = record.value("original_name", std::string());
    return tqzip_of(folder, inputs, &record, out_path, zstd_level, progress_callback, on_existing);
}

}  // namespace velkor::compression
