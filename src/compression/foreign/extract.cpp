// Extraction of the archives of other programs (tar and its compressions, cpio, 7z, rar, ISO,
// single compressed files): libarchive reads, the file-system layer writes. Small files are
// written by a few worker threads while the reader goes on decoding.
#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "compression/archive_internal.hpp"
#include "compression/links.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace velkor::compression {

namespace {

// Files up to this size are read whole and handed to a worker; larger ones stream on the
// reader's thread.
constexpr std::uint64_t kSmallFile = 1 << 20;
// What the workers may hold at once.
constexpr std::uint64_t kInFlightBytes = 64 << 20;
constexpr std::size_t kInFlightFiles = 512;
constexpr std::size_t kWorkersMax = 8;
// Files of one folder that go to the same thread in a row.
constexpr std::size_t kRunLength = 32;
// Folder handles kept open for the entries that follow.
constexpr std::size_t kFolderCache = 128;
// Folders of a 7z archive decoded side by side, and the share of the machine's memory their
// dictionaries may take together.
constexpr std::size_t kLanesMax = 8;
constexpr std::uint64_t kLaneMemoryShare = 8;

std::pair<std::string, std::string> split_last(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return {std::string(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// A few threads that write files handed to them, with a bound on what is in flight. The files
// of one folder go to one thread: creating and renaming entries of a folder take its lock, so
// threads gain most when each works in a folder of its own. The first failure is kept and
// rethrown to the reader at its next call.
class Writers {
public:
    explicit Writers(std::size_t threads) : queues_(std::make_unique<Queue[]>(threads)) {
        for (std::size_t i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this, i] { run(i); });
            } catch (const std::system_error&) {
                break;  // the threads started so far do the work, or the reader alone
            }
        }
    }
    ~Writers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        for (std::size_t i = 0; i < threads_.size(); ++i) queues_[i].ready.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    bool active() const noexcept { return !threads_.empty(); }

    /// Hands over a file of `bytes` bytes that belongs to the folder `key`.
    void submit(std::uint64_t bytes, std::string_view key, std::function<void()> task) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        done_.wait(lock, [&] {
            return failure_ || (count_ < kInFlightFiles && (bytes_ + bytes <= kInFlightBytes || count_ == 0));
        });
        --waiting_;
        rethrow_locked();
        ++count_;
        bytes_ += bytes;
        Queue& q = queues_[std::hash<std::string_view>{}(key) % threads_.size()];
        q.tasks.push_back({bytes, std::move(task)});
        lock.unlock();
        q.ready.notify_one();
    }

    /// Waits until every file handed over is written.
    void barrier() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        done_.wait(lock, [&] { return count_ == 0; });
        --waiting_;
        rethrow_locked();
    }

    void check() {
        std::lock_guard lock(mutex_);
        rethrow_locked();
    }

private:
    struct Task {
        std::uint64_t bytes;
        std::function<void()> work;
    };
    struct Queue {
        std::deque<Task> tasks;
        std::condition_variable ready;
    };

    void rethrow_locked() {
        if (failure_) std::rethrow_exception(failure_);
    }

    void run(std::size_t index) {
        Queue& q = queues_[index];
        for (;;) {
            Task task;
            bool failed_before = false;
            {
                std::unique_lock lock(mutex_);
                q.ready.wait(lock, [&] { return stopping_ || !q.tasks.empty(); });
                if (q.tasks.empty()) return;
                task = std::move(q.tasks.front());
                q.tasks.pop_front();
                failed_before = failure_ != nullptr;
            }
            std::exception_ptr failed;
            if (!failed_before) {
                try {
                    task.work();
                } catch (...) {
                    failed = std::current_exception();
                }
            }
            task.work = nullptr;  // its data go before the count says so
            bool wake = false;
            {
                std::lock_guard lock(mutex_);
                if (failed && !failure_) failure_ = failed;
                --count_;
                bytes_ -= task.bytes;
                wake = waiting_ > 0;
            }
            if (wake) done_.notify_all();
        }
    }

    std::unique_ptr<Queue[]> queues_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t waiting_ = 0;
    std::size_t count_ = 0;
    std::uint64_t bytes_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
};

// The free space of the destination, asked again whenever what is left of the last answer
// does not cover the next file.
class SpaceBudget {
public:
    explicit SpaceBudget(std::string path) : path_(std::move(path)) {}

    void need(std::uint64_t bytes, const std::string& name) {
        if (bytes == 0) return;
        if (!known_ || bytes > left_) {
            const std::optional<std::uint64_t> free = core::free_space(path_);
            if (!free) return;
            known_ = true;
            left_ = *free;
        }
        if (bytes > left_) {
            throw core::NoSpaceError("Not enough free space for '" + core::escape_controls(name) + "': " +
                                         std::to_string(bytes) + " bytes needed, " +
                                         std::to_string(left_) + " free: '" + path_ + "'",
                                     std::make_error_code(std::errc::no_space_on_device));
        }
        left_ -= bytes;
    }

private:
    std::string path_;
    bool known_ = false;
    std::uint64_t left_ = 0;
};

// The files of an LZMA2 folder, decoded here from a piece's start (where the encoder reset the
// dictionary) on: each file's data in turn, checked against its CRC at its end. Data a caller
// passes over (a file not chosen, or skipped) are decoded and dropped.
class Lzma2Files final : public EntryBlocks {
public:
    Lzma2Files(core::File& file, const SevenZipLayout::Folder& folder, std::uint64_t packed_at,
               std::uint64_t unpacked_at)
        : file_(file), in_at_(folder.pack_offset + packed_at), in_end_(folder.pack_offset + folder.pack_size),
          out_at_(unpacked_at) {
        lzma_options_lzma options{};
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        const std::uint8_t props = *folder.lzma2;
        lzma_filter decoded{LZMA_FILTER_LZMA2, nullptr};
        if (lzma_properties_decode(&decoded, nullptr, &props, 1) != LZMA_OK) damaged();
        options = *static_cast<lzma_options_lzma*>(decoded.options);
        free(decoded.options);
        // No match reaches back beyond the folder's start: a dictionary larger than the folder
        // would hold nothing more.
        options.dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            options.dict_size, std::max<std::uint64_t>(folder.unpacked, LZMA_DICT_SIZE_MIN)));
        const lzma_ret ready = lzma_raw_decoder(&z_, filters);
        if (ready == LZMA_MEM_ERROR) throw std::bad_alloc();
        if (ready != LZMA_OK) damaged();
    }
    ~Lzma2Files() override { lzma_end(&z_); }
    Lzma2Files(const Lzma2Files&) = delete;
    Lzma2Files& operator=(const Lzma2Files&) = delete;

    /// The next file whose data are read; `read` is told of every block.
    void begin(const SevenZipLayout::File& f, const std::string& name, std::function<void(std::size_t)> read) {
        if (f.offset < out_at_) damaged();
        name_ = name;
        read_ = std::move(read);
        left_ = f.offset - out_at_;
        while (left_ > 0) {
            const std::size_t n = fill(left_);
            out_at_ += n;
            left_ -= n;
            read_(0);
        }
        left_ = f.size;
        crc_defined_ = f.crc_defined;
        want_crc_ = f.crc;
        crc_ = 0;
        entry_at_ = 0;
    }

    bool read_block(const void*& data, std::size_t& size, std::int64_t& offset) override {
        if (left_ == 0) {
            if (crc_defined_ && crc_ != want_crc_) {
                crc_defined_ = false;
                throw core::ExtractionError("The data of the entry are damaged (CRC mismatch): '" +
                                            core::escape_controls(name_) + "'");
            }
            return false;
        }
        const std::size_t n = fill(left_);
        data = out_.data();
        size = n;
        offset = static_cast<std::int64_t>(entry_at_);
        crc_ = lzma_crc32(out_.data(), n, crc_);
        entry_at_ += n;
        out_at_ += n;
        left_ -= n;
        read_(n);
        return true;
    }

private:
    [[noreturn]] void damaged() const {
        throw core::ExtractionError("The 7z archive's data are damaged" +
                                    (name_.empty() ? std::string() : ": '" + core::escape_controls(name_) + "'"));
    }

    // Decodes up to `most` bytes (at least one) into out_.
    std::size_t fill(std::uint64_t most) {
        z_.next_out = out_.data();
        z_.avail_out = static_cast<std::size_t>(std::min<std::uint64_t>(out_.size(), most));
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), in_end_ - in_at_));
                if (want == 0) damaged();  // the stream ends before the files
                const std::size_t got = file_.read_at(in_.data(), want, in_at_);
                if (got == 0) damaged();
                in_at_ += got;
                z_.next_in = in_.data();
                z_.avail_in = got;
            }
            const lzma_ret r = lzma_code(&z_, LZMA_RUN);
            if (r == LZMA_STREAM_END) {
                if (z_.avail_out > 0) damaged();
                break;
            }
            if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
            if (r != LZMA_OK) damaged();
        }
        return static_cast<std::size_t>(z_.next_out - out_.data());
    }

    core::File& file_;
    std::uint64_t in_at_;
    std::uint64_t in_end_;
    std::uint64_t out_at_;  // where the next decoded byte belongs in the folder
    lzma_stream z_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(1 << 20);
    std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(1 << 20);
    std::string name_;
    std::function<void(std::size_t)> read_;
    std::uint64_t left_ = 0;      // of the current file
    std::uint64_t entry_at_ = 0;  // in the current file
    bool crc_defined_ = false;
    std::uint32_t want_crc_ = 0;
    std::uint32_t crc_ = 0;
};

class Extraction {
public:
    Extraction(const std::string& archive_path, const std::string& dest, core::OnExisting policy,
               const core::ProgressCB& progress, const std::optional<std::string>& password,
               const ForeignExtractOptions& options)
        : archive_path_(archive_path),
          dest_made_(!core::path_exists(core::absolute_path(dest))),
          dest_(core::Folder::open_or_create(core::absolute_path(dest))),
          policy_(policy),
          progress_(progress),
          password_(password),
          options_(options),
          selection_(options.members),
          budget_(dest_.path()) {}

    ForeignExtractResult run() {
        try {
            extract();
            if (const std::vector<std::string> missing = selection_.unmatched(); !missing.empty()) {
                throw core::ValueError("No member named '" + core::escape_controls(missing.front()) +
                                       "' in '" + archive_path_ + "'");
            }
        } catch (...) {
            roll_back();
            throw;
        }
        core::report(progress_, static_cast<std::int64_t>(size_), static_cast<std::int64_t>(size_));
        return std::move(result_);
    }

private:
    void extract() {
        const std::optional<std::string> format = _foreign_format(archive_path_);
        if (!format) _not_readable(archive_path_);
        result_.format = *format;
        core::File file = core::File::open_read(archive_path_);
        file_ = &file;
        size_ = file.size();
        archive_id_ = file.info().id;
        char head[16];
        const std::size_t got = file.read_full(head, sizeof head);
        const Compression compression = _compression_of(std::string_view(head, got));
        file.seek(0);

        if (format->find('.') == std::string::npos && compression != Compression::None) {
            extract_single(file, compression);
        } else if (compression == Compression::None) {
            check_total_space(file);
            if (*format != "7z" || !extract_folders_side_by_side(file)) {
                ArchiveReader reader(file, ArchiveFormats::Foreign, password_);
                extract_entries(reader, file);
            }
        } else {
            std::unique_ptr<ByteSource> decoded =
                _read_ahead(_decoder(compression, std::make_unique<FileSource>(file)));
            ArchiveReader reader(*decoded, ArchiveFormats::Foreign, password_);
            extract_entries(reader, file);
            // The reader may stop at the archive's end marker: what follows, and the checks of
            // the compression over the whole stream, are read too. A salvage that stopped at
            // the damage has told it already; damage found only by those checks cannot be told
            // apart from the entries, and fails the salvage too.
            try {
                (void)decoded->drain();
            } catch (const core::ExtractionError&) {
                if (!stopped_at_damage_) throw;
            }
        }
    }

    // Removes what this extraction wrote: its files, then the folders it made (deepest first,
    // each only when empty). Runs once every writer thread has ended.
    void roll_back() noexcept {
        std::size_t removed = 0;
        std::vector<std::string> files;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [rel, written] : written_) files.push_back(written);
        }
        for (const std::string& rel : files) {
            try {
                const auto [parent, leaf] = split_last(rel);
                dest_.descend(parent, false).remove(leaf);
                ++removed;
            } catch (const std::exception&) {
            }
        }
        for (const std::string& rel : links_made_) {
            try {
                const auto [parent, leaf] = split_last(rel);
                dest_.descend(parent, false).remove(leaf);
            } catch (const std::exception&) {
            }
        }
        for (const std::string& path : single_written_) {
            try {
                dest_.remove(core::final_component(path));
                ++removed;
            } catch (const std::exception&) {
            }
        }
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            try {
                const auto [parent, leaf] = split_last(*it);
                dest_.descend(parent, false).remove(leaf);
            } catch (const std::exception&) {
            }
        }
        if (dest_made_) {
            try {
                if (dest_.entries().empty()) {
                    core::Folder::open(core::parent_folder(dest_.path()))
                        .remove(core::final_component(dest_.path()));
                }
            } catch (const std::exception&) {
            }
        }
        if (removed > 0) {
            core::log_line("🧹 Removed the " + std::to_string(removed) +
                           (removed == 1 ? " file" : " files") + " the failed extraction had written");
        }
    }

    // `inside` (in a member's data): told even when the archive's position has not moved
    // (a solid block read ahead), so that a cancel stops a large member, and never as the end.
    void report(core::File& file, bool inside = false) {
        if (!progress_) return;
        std::uint64_t at = 0;
        try {
            at = std::min(file.position(), size_);
        } catch (const core::Error&) {
            return;  // a position the system cannot tell now is reported with a later entry
        }
        if (inside && size_ > 0) at = std::min(at, size_ - 1);
        // The file is read in large blocks: many entries end at one position.
        if (at == last_reported_ && !inside) return;
        last_reported_ = at;
        // Outside the guard above: a cancel from the callback ends the extraction.
        core::report(progress_, static_cast<std::int64_t>(at), static_cast<std::int64_t>(size_));
    }

    void extract_single(core::File& file, Compression compression) {
        ++result_.members;
        const std::string name =
            !options_.single_file_name.empty()
                ? options_.single_file_name
                : _single_file_name(core::final_component(archive_path_), compression);
        if (!selection_.chosen(_single_file_name(core::final_component(archive_path_), compression))) {
            return;
        }
        std::unique_ptr<ByteSource> decoded =
            _read_ahead(_decoder(compression, std::make_unique<FileSource>(file)));
        core::AtomicFile out = core::AtomicFile::create(dest_, name, policy_);
        if (out.skipped()) {
            ++result_.skipped;
            return;
        }
        refuse_archive(dest_, name);
        std::vector<char> buf(1 << 20);
        while (const std::size_t got = decoded->read(buf.data(), buf.size())) {
            // Nothing declares the size: the space is checked as the data come.
            budget_.need(got, name);
            out.file().write_all(buf.data(), got);
            report(file);
        }
        const std::string path = out.commit();
        if (!path.empty()) {
            ++result_.files;
            result_.top_level.push_back(path);
            single_written_.push_back(path);
        } else {
            ++result_.skipped;
        }
    }

    // Uncompressed tar, cpio and ISO files tell every size by seeking from header to header:
    // the whole is checked against the free space before anything is written.
    void check_total_space(core::File& file) {
        std::uint64_t total = 0;
        try {
            ArchiveReader reader(file, ArchiveFormats::Foreign, password_);
            archive_entry* e = reader.next();
            const std::string format = reader.format_name();
            if (format != "tar" && format != "cpio" && format != "iso") return;
            for (; e != nullptr; e = reader.next()) {
                if (archive_entry_filetype(e) == AE_IFREG && archive_entry_size_is_set(e)) {
                    total += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
                }
            }
        } catch (const core::Error&) {
            // Damage ends the count: what was declared before it is still checked, and the
            // extraction meets the damage itself and tells it with the entry's name.
        }
        const std::optional<std::uint64_t> free = core::free_space(dest_.path());
        if (free && total > *free) {
            throw core::NoSpaceError("Not enough free space for '" + archive_path_ + "': " +
                                         std::to_string(total) + " bytes needed, " +
                                         std::to_string(*free) + " free: '" + dest_.path() + "'",
                                     std::make_error_code(std::errc::no_space_on_device));
        }
    }

    void extract_entries(ArchiveReader& reader, core::File& file) {
        const std::size_t threads = std::min<std::size_t>(core::hardware_threads(), kWorkersMax);
        Writers writers(threads > 1 ? threads - 1 : 0);
        writers_ = &writers;
        try {
            std::string last;  // the entry read last, for a salvage that stops after it
            for (;;) {
                archive_entry* e = nullptr;
                try {
                    e = reader.next();
                } catch (const core::ExtractionError& error) {
                    if (options_.salvage == nullptr) throw;
                    options_.salvage->add({}, (last.empty() ? std::string("the archive")
                                                            : "the rest of the archive after '" +
                                                                  last + "'") +
                                                  ": " + error.what());
                    stopped_at_damage_ = true;
                    break;
                }
                if (e == nullptr) break;
                writers.check();
                const std::string name = options_.salvage != nullptr ? _entry_name(e) : std::string();
                try {
                    extract_entry(reader, e);
                } catch (const core::ExtractionError& error) {
                    // The entry's file, half written, is gone with its AtomicFile.
                    if (options_.salvage == nullptr) throw;
                    options_.salvage->add(name, error.what());
                }
                last = name;
                report(file);
            }
            writers.barrier();
        } catch (...) {
            writers_ = nullptr;
            throw;  // the workers stop at their next task; the destructor waits for them
        }
        writers_ = nullptr;
        make_links();
    }

    // The links, now that every file is in place: none can lead a member's data elsewhere.
    void make_links() {
        if (links_.empty()) return;
        const LinkCounts counts = links_.make(
            dest_,
            [&](const std::string& rel) -> std::optional<std::string> {
                if (auto it = written_.find(rel); it != written_.end()) return it->second;
                return std::nullopt;
            },
            &links_made_);
        result_.links += counts.made;
        result_.links_skipped += counts.skipped;
        for (const std::string& rel : links_made_) note_top(rel, {});
    }

    // ---- the folders of a 7z archive side by side ----
    //
    // A 7z archive keeps its files' data in folders, each decoded from its start; libarchive
    // decodes them one after the other on one thread. Here the work is cut into lanes, run on
    // a few threads, each with a libarchive reader of its own for the entries:
    // - a run of folders whose data libarchive decodes: it passes over the entries before them
    //   without decoding anything (as long as it has decoded nothing), so that the lane's
    //   reader decodes those folders alone;
    // - a run of the pieces of an LZMA2 folder that the encoder began anew (the dictionary
    //   reset), decoded here with liblzma from the piece's start: the lane takes the files that
    //   begin in its pieces (the last one read on into the next piece) and checks their CRCs;
    // - the entries without data (folders, empty files).
    // The entries are named first, in order, as a restore in one pass names them; only an
    // archive whose entries cannot meet (no name twice, no file where another entry needs a
    // folder, no links) is read this way. Answers false, having written nothing, where the
    // archive is read in one pass instead.

    struct PlannedEntry {
        std::string name;
        std::string rel;
        std::size_t lane = 0;
    };

    struct Lane {
        std::int64_t folder = -1;      // an LZMA2 folder decoded here; -1 for libarchive's data
        std::uint64_t from_piece = 0;  // where its decoding starts in the folder (packed, unpacked)
        std::uint64_t from_out = 0;
        std::uint64_t weight = 0;
        std::size_t last = 0;          // its last entry
        bool busy = false;
    };

    bool extract_folders_side_by_side(core::File& file) {
        if (options_.salvage != nullptr) return false;
        const std::size_t cores = core::hardware_threads();
        if (cores < 2) return false;
        const std::optional<SevenZipLayout> layout = _seven_zip_layout(file);
        if (!layout) return false;
        const std::size_t folders = layout->folders.size();
        std::vector<bool> has_data(folders, false);
        for (const SevenZipLayout::File& f : layout->files) {
            if (f.link) return false;
            if (f.folder >= 0) has_data[static_cast<std::size_t>(f.folder)] = true;
        }
        // The units of work in order: a folder for libarchive, or a piece of an LZMA2 folder.
        struct Unit {
            std::size_t folder;
            std::int64_t piece;  // -1: the whole folder through libarchive
            std::uint64_t weight;
        };
        std::vector<Unit> units;
        std::vector<std::vector<SevenZipPiece>> pieces(folders);
        std::uint64_t total = 0;
        std::uint64_t dictionary = 1 << 20;
        for (std::size_t i = 0; i < folders; ++i) {
            const SevenZipLayout::Folder& f = layout->folders[i];
            if (f.encrypted) return false;
            if (!has_data[i]) continue;
            total += f.unpacked;
            dictionary = std::max(dictionary, f.dictionary);
            if (f.lzma2) pieces[i] = _lzma2_pieces(file, f);
            if (pieces[i].size() < 2) {
                pieces[i].clear();
                units.push_back({i, -1, std::max<std::uint64_t>(f.unpacked, 1)});
                continue;
            }
            for (std::size_t p = 0; p < pieces[i].size(); ++p) {
                const std::uint64_t end = p + 1 < pieces[i].size() ? pieces[i][p + 1].unpacked : f.unpacked;
                units.push_back({i, static_cast<std::int64_t>(p), std::max<std::uint64_t>(end - pieces[i][p].unpacked, 1)});
            }
        }
        const std::uint64_t memory = core::physical_memory() / kLaneMemoryShare;
        const std::size_t threads = std::min<std::size_t>(
            {cores, kLanesMax, static_cast<std::size_t>(std::max<std::uint64_t>(memory / dictionary, 1))});
        if (units.size() < 2 || threads < 2) return false;
        // Lanes of about equal weight; a lane holds units of one kind, and pieces of one folder.
        std::vector<Lane> lanes(1);  // lane 0: the entries without data
        std::vector<std::size_t> lane_of_folder(folders, 0);
        std::vector<std::vector<std::size_t>> lane_of_piece(folders);
        {
            const long double share = static_cast<long double>(std::max<std::uint64_t>(total, 1)) / threads;
            for (std::size_t u = 0; u < units.size(); ++u) {
                const Unit& unit = units[u];
                const std::int64_t kind = unit.piece < 0 ? -1 : static_cast<std::int64_t>(unit.folder);
                const bool fits = lanes.size() > 1 && lanes.back().folder == kind &&
                                  lanes.back().weight + unit.weight / 2.0L <= share;
                if (!fits) {
                    Lane lane;
                    lane.folder = kind;
                    if (unit.piece >= 0) {
                        const SevenZipPiece& start = pieces[unit.folder][static_cast<std::size_t>(unit.piece)];
                        lane.from_piece = start.packed;
                        lane.from_out = start.unpacked;
                    }
                    lanes.push_back(lane);
                }
                lanes.back().weight += unit.weight;
                if (unit.piece < 0) {
                    lane_of_folder[unit.folder] = lanes.size() - 1;
                } else {
                    lane_of_piece[unit.folder].push_back(lanes.size() - 1);
                }
            }
        }
        if (lanes.size() < 3) return false;  // one lane of data: nothing side by side

        std::vector<PlannedEntry> plan;
        core::PortablePaths portable;
        std::unordered_map<std::string, std::size_t> top_order;
        try {
            ArchiveReader reader(file, ArchiveFormats::Foreign, password_);
            std::unordered_set<std::string> files;
            std::unordered_set<std::string> seen_folders;
            for (archive_entry* e = reader.next(); e != nullptr; e = reader.next()) {
                if (plan.size() >= layout->files.size()) return false;
                const SevenZipLayout::File& f = layout->files[plan.size()];
                const mode_t type = archive_entry_filetype(e);
                if (archive_entry_hardlink(e) != nullptr || archive_entry_is_data_encrypted(e) ||
                    (type != AE_IFREG && type != AE_IFDIR) || archive_entry_sparse_count(e) > 0) {
                    return false;
                }
                const la_int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
                if (f.folder < 0 ? size > 0 : (type != AE_IFREG || size != static_cast<la_int64_t>(f.size))) {
                    return false;
                }
                PlannedEntry p;
                p.name = _entry_name(e);
                p.rel = portable.map(_safe_member_path(p.name), type == AE_IFDIR);
                if (p.rel.empty() && type != AE_IFDIR) return false;
                for (std::size_t slash = p.rel.find('/'); slash != std::string::npos;
                     slash = p.rel.find('/', slash + 1)) {
                    const std::string above = p.rel.substr(0, slash);
                    if (files.count(above) != 0) return false;
                    seen_folders.insert(above);
                }
                if (type == AE_IFDIR) {
                    if (files.count(p.rel) != 0) return false;
                    seen_folders.insert(p.rel);
                } else if (files.count(p.rel) != 0 || seen_folders.count(p.rel) != 0) {
                    return false;
                } else {
                    files.insert(p.rel);
                }
                if (f.folder >= 0) {
                    const auto folder = static_cast<std::size_t>(f.folder);
                    if (pieces[folder].empty()) {
                        p.lane = lane_of_folder[folder];
                    } else {
                        // the piece the file begins in
                        const auto it = std::upper_bound(
                            pieces[folder].begin(), pieces[folder].end(), f.offset,
                            [](std::uint64_t at, const SevenZipPiece& piece) { return at < piece.unpacked; });
                        p.lane = lane_of_piece[folder][static_cast<std::size_t>(it - pieces[folder].begin()) - 1];
                    }
                }
                if (!p.rel.empty()) top_order.emplace(p.rel.substr(0, p.rel.find('/')), top_order.size());
                plan.push_back(std::move(p));
            }
            if (plan.size() != layout->files.size()) return false;
        } catch (const core::Error&) {
            return false;  // read in one pass, which tells the damage
        }
        for (std::size_t i = 0; i < plan.size(); ++i) {
            lanes[plan[i].lane].last = i;
            lanes[plan[i].lane].busy = true;
        }
        portable_ = std::move(portable);
        run_lanes(*layout, plan, lanes, threads, total);
        // The top-level paths in the archive's order, as one pass would have noted them.
        auto rank = [&](const std::string& path) {
            const auto it = top_order.find(core::final_component(path));
            return it != top_order.end() ? it->second : top_order.size();
        };
        std::stable_sort(result_.top_level.begin(), result_.top_level.end(),
                         [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
        return true;
    }

    void run_lanes(const SevenZipLayout& layout, const std::vector<PlannedEntry>& plan,
                   const std::vector<Lane>& lanes, std::size_t threads, std::uint64_t total) {
        const std::size_t writer_threads = std::min<std::size_t>(core::hardware_threads(), kWorkersMax);
        Writers writers(writer_threads > 1 ? writer_threads - 1 : 0);
        writers_ = &writers;
        lanes_ = true;
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t running = 0;
        std::exception_ptr failure;
        std::atomic<std::size_t> next_lane{0};
        auto fail = [&](std::exception_ptr e) {
            std::lock_guard lock(mutex);
            if (!failure) failure = e;
            stop_ = true;
        };
        // The heaviest lanes first, so that a long one does not start last.
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            if (lanes[i].busy) order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return lanes[a].weight > lanes[b].weight; });
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t < std::min(threads, order.size()); ++t) {
            try {
                {
                    std::lock_guard lock(mutex);
                    ++running;
                }
                pool.emplace_back([&] {
                    for (std::size_t k = next_lane++; k < order.size() && !stop_; k = next_lane++) {
                        try {
                            run_lane(layout, plan, lanes[order[k]], order[k]);
                        } catch (...) {
                            fail(std::current_exception());
                        }
                    }
                    std::lock_guard lock(mutex);
                    --running;
                    ended.notify_all();
                });
            } catch (const std::system_error&) {
                std::lock_guard lock(mutex);
                --running;
                if (pool.empty()) {
                    failure = std::current_exception();
                    stop_ = true;
                }
                break;  // the threads started share the lanes
            }
        }
        // Progress and a cancel are told here, on the caller's thread, from the start.
        try {
            report_lanes(total);
        } catch (...) {
            fail(std::current_exception());
        }
        for (;;) {
            {
                std::unique_lock lock(mutex);
                if (ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) break;
                if (stop_) continue;
            }
            try {
                report_lanes(total);
            } catch (...) {
                fail(std::current_exception());
            }
        }
        for (std::thread& t : pool) t.join();
        lanes_ = false;
        try {
            if (failure) std::rethrow_exception(failure);
            writers.barrier();
        } catch (...) {
            writers_ = nullptr;
            throw;
        }
        writers_ = nullptr;
        make_links();
    }

    void run_lane(const SevenZipLayout& layout, const std::vector<PlannedEntry>& plan,
                  const Lane& lane, std::size_t index) {
        core::File file = core::File::open_read(archive_path_);
        ArchiveReader reader(file, ArchiveFormats::Foreign, password_);
        std::unique_ptr<Lzma2Files> own;
        if (lane.folder >= 0) {
            own = std::make_unique<Lzma2Files>(file, layout.folders[static_cast<std::size_t>(lane.folder)],
                                               lane.from_piece, lane.from_out);
        }
        for (std::size_t i = 0; i <= lane.last && i < plan.size(); ++i) {
            archive_entry* e = reader.next();
            if (e == nullptr || _entry_name(e) != plan[i].name) {
                throw core::ExtractionError("The entries of the archive changed while it was read: '" +
                                            archive_path_ + "'");
            }
            if (plan[i].lane != index) continue;
            if (stop_) return;
            writers_->check();
            if (own) own->begin(layout.files[i], plan[i].name, [this](std::size_t n) { lane_read(n); });
            extract_entry(reader, e, &plan[i].rel, own.get());
        }
    }

    void report_lanes(std::uint64_t total) {
        if (!progress_ || size_ == 0) return;
        const long double done = std::min<long double>(
            1.0L, static_cast<long double>(lane_bytes_.load()) / static_cast<long double>(std::max<std::uint64_t>(total, 1)));
        const auto at = std::min<std::uint64_t>(static_cast<std::uint64_t>(done * size_), size_ - 1);
        core::report(progress_, static_cast<std::int64_t>(at), static_cast<std::int64_t>(size_));
    }

    // What the entries share (names, folders, counts), taken while several readers run.
    std::unique_lock<std::mutex> shared_state() {
        return lanes_ ? std::unique_lock<std::mutex>(book_) : std::unique_lock<std::mutex>();
    }

    static void release(std::unique_lock<std::mutex>& book) {
        if (book.owns_lock()) book.unlock();
    }

    // A reader of several stops at its next block once another has failed or the run is
    // cancelled.
    void lane_read(std::size_t bytes) {
        if (!lanes_) return;
        lane_bytes_ += bytes;
        if (stop_) throw core::Cancelled();
    }

    // `mapped`: the entry's path below the destination, where it was found before; `data`:
    // where its data come from, where not from `reader`.
    void extract_entry(ArchiveReader& reader, archive_entry* e, const std::string* mapped = nullptr,
                       EntryBlocks* data = nullptr) {
        std::unique_lock book = shared_state();
        ++result_.members;
        const std::string name = _entry_name(e);
        if (!selection_.chosen(name)) return;
        // Names this system can hold, as a ZIP archive's members get them (the names
        // themselves on POSIX; on Windows "trail." is written as "trail_").
        const std::string rel =
            mapped != nullptr ? *mapped
                              : portable_.map(_safe_member_path(name), archive_entry_filetype(e) == AE_IFDIR);
        // "./" and the like: the destination itself.
        if (rel.empty() && archive_entry_filetype(e) == AE_IFDIR) return;
        if (rel.empty()) {
            core::log_line("⚠️ Skipped an entry whose name leaves nothing: '" + name + "'");
            release(book);
            return skipped_one();
        }
        const mode_t type = archive_entry_filetype(e);
        const bool hard = archive_entry_hardlink(e) != nullptr;
        links_.note(rel, type == AE_IFDIR && !hard);
        if (type == AE_IFDIR && !hard) {
            (void)folder_at(rel);
            note_top(rel, {});
        } else if (hard) {
            extract_hard_link(reader, e, name, rel, book);
        } else if (type == AE_IFLNK) {
            links_.add_symbolic(rel, _entry_link(e, false), name);
        } else if (type == AE_IFREG && archive_entry_is_data_encrypted(e)) {
            // Read with the password where libarchive can decrypt, refused clearly where not.
            _read_encrypted_entry(reader, name, [&] {
                write_file(reader, e, name, rel, (archive_entry_perm(e) & 0777) | 0400,
                           std::nullopt, book);
            });
        } else if (type == AE_IFREG) {
            write_file(data != nullptr ? *data : reader, e, name, rel,
                       (archive_entry_perm(e) & 0777) | 0400, std::nullopt, book);
        } else {
            core::log_line("⚠️ Skipped a special file: '" + name + "'");
            release(book);
            skipped_one();
        }
    }

    // The folder `rel` below the destination, created where missing, no link followed.
    std::shared_ptr<core::Folder> folder_at(const std::string& rel) {
        if (rel.empty()) return std::shared_ptr<core::Folder>(&dest_, [](core::Folder*) {});
        if (auto it = folders_.find(rel); it != folders_.end()) return it->second;
        // A file of this archive of that name may still be on its way to the disk: it must be
        // there before the folder is looked for, as in a sequential run.
        if (writers_ != nullptr && seen_.count(rel) != 0) writers_->barrier();
        const auto [parent, leaf] = split_last(rel);
        std::shared_ptr<core::Folder> above = folder_at(parent);
        const bool missing = !above->info(leaf);
        auto folder = std::make_shared<core::Folder>(above->child(leaf, true));
        if (missing) made_.push_back(rel);
        if (folders_.size() >= kFolderCache) folders_.clear();
        folders_.emplace(rel, folder);
        return folder;
    }

    // Notes the top-level entry of `rel` (a file's path as written, `written` given).
    void note_top(const std::string& rel, const std::string& written) {
        const std::size_t slash = rel.find('/');
        if (slash == std::string::npos && !written.empty()) {
            std::lock_guard lock(mutex_);
            result_.top_level.push_back(written);
            return;
        }
        const std::string first = rel.substr(0, slash);
        std::lock_guard lock(mutex_);
        if (top_seen_.insert(first).second) result_.top_level.push_back(dest_.path_of(first));
    }

    void refuse_archive(const core::Folder& folder, const std::string& leaf) {
        if (policy_ != core::OnExisting::Replace) return;
        const std::optional<core::FileInfo> there = folder.info(leaf);
        if (there && there->id == archive_id_) {
            throw core::ValueError("Refusing to overwrite the archive itself with member '" +
                                   core::escape_controls(leaf) + "': '" +
                                   core::escape_controls(folder.path_of(leaf)) + "'");
        }
    }

    // Where an entry's file goes: a name this extraction already wrote is replaced (the later
    // entry wins, as in a sequential restore); anything else follows the policy.
    struct Target {
        std::shared_ptr<core::Folder> folder;
        std::string leaf;
        core::OnExisting policy;
    };

    Target target_of(const std::string& rel) {
        const auto [parent, leaf] = split_last(rel);
        Target t{folder_at(parent), leaf, policy_};
        if (!seen_.insert(rel).second) {
            if (writers_ != nullptr) writers_->barrier();
            std::lock_guard lock(mutex_);
            if (auto it = written_.find(rel); it != written_.end()) {
                t.leaf = split_last(it->second).second;
                t.policy = core::OnExisting::Replace;
            }
        }
        refuse_archive(*t.folder, t.leaf);
        return t;
    }

    // Writes one file: the entry's data, or `text` (a link's) in their place. `book` (the
    // shared state, where taken) is let go before the data are read.
    void write_file(EntryBlocks& reader, archive_entry* e, const std::string& name,
                    const std::string& rel, std::uint32_t permissions,
                    std::optional<std::string_view> text, std::unique_lock<std::mutex>& book) {
        const std::optional<std::uint64_t> declared =
            text ? std::optional<std::uint64_t>(text->size())
                 : archive_entry_size_is_set(e)
                       ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(
                             std::max<la_int64_t>(archive_entry_size(e), 0)))
                       : std::nullopt;
        const std::optional<std::int64_t> mtime =
            archive_entry_mtime_is_set(e) ? std::optional<std::int64_t>(archive_entry_mtime(e))
                                          : std::nullopt;
        const bool sparse = archive_entry_sparse_count(e) > 0;
        Target t = target_of(rel);
        budget_.need(declared.value_or(0), name);

        if (writers_ != nullptr && writers_->active() && declared && *declared <= kSmallFile) {
            // A large folder is shared out in runs of files, so that it does not keep one
            // thread busy alone.
            std::string folder_key = split_last(rel).first;
            if (folder_key != run_folder_) {
                run_folder_ = folder_key;
                run_length_ = 0;
            }
            folder_key += '/' + std::to_string(run_length_++ / kRunLength);
            release(book);
            auto data = std::make_shared<std::string>();
            if (text) {
                data->assign(*text);
            } else {
                read_whole(reader, name, *declared, sparse, *data);
                lane_read(data->size());
            }
            writers_->submit(data->size(), folder_key, [this, t = std::move(t), data, rel,
                                                        permissions, mtime] {
                core::AtomicFile out = core::AtomicFile::create(*t.folder, t.leaf, t.policy,
                                                                permissions);
                if (out.skipped()) return skipped_one();
                out.file().write_all(data->data(), data->size());
                if (mtime) out.set_mtime(*mtime);
                finished(rel, out.commit());
            });
            return;
        }
        release(book);

        core::AtomicFile out = core::AtomicFile::create(*t.folder, t.leaf, t.policy, permissions);
        if (out.skipped()) return skipped_one();
        if (text) {
            out.file().write_all(text->data(), text->size());
        } else {
            stream_data(reader, name, declared, sparse, out.file());
        }
        if (mtime) out.set_mtime(*mtime);
        finished(rel, out.commit());
    }

    void skipped_one() {
        std::lock_guard lock(mutex_);
        ++result_.skipped;
    }

    void finished(const std::string& rel, const std::string& path) {
        if (path.empty()) return skipped_one();
        const std::string parent = split_last(rel).first;
        const std::string leaf = core::final_component(path);
        const std::string written = parent.empty() ? leaf : parent + "/" + leaf;
        {
            std::lock_guard lock(mutex_);
            ++result_.files;
            written_[rel] = written;
        }
        note_top(rel, path);
    }

    [[noreturn]] static void too_long(const std::string& name) {
        throw core::ExtractionError("The data of the entry exceed its declared size: '" +
                                    core::escape_controls(name) + "'");
    }

    [[noreturn]] static void too_short(const std::string& name) {
        throw core::ExtractionError("The data of the entry end before its declared size: '" +
                                    core::escape_controls(name) + "'");
    }

    // The data of a small entry, holes filled with zeros.
    static void read_whole(EntryBlocks& reader, const std::string& name,
                           std::uint64_t declared, bool sparse, std::string& out) {
        out.reserve(declared);
        const void* data = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        while (reader.read_block(data, size, offset)) {
            const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
            if (at + size > declared) too_long(name);
            if (at > out.size()) out.resize(at, '\0');
            if (at < out.size()) out.resize(at);
            out.append(static_cast<const char*>(data), size);
        }
        if (out.size() < declared) {
            if (!sparse) too_short(name);
            out.resize(declared, '\0');
        }
    }

    void stream_data(EntryBlocks& reader, const std::string& name,
                     std::optional<std::uint64_t> declared, bool sparse, core::File& out) {
        const void* data = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        std::uint64_t at = 0;
        std::uint64_t end = 0;
        std::uint64_t since_report = 0;
        while (reader.read_block(data, size, offset)) {
            const auto start = static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
            if (declared && start + size > *declared) too_long(name);
            if (!declared) {
                const std::unique_lock book = shared_state();
                budget_.need(size, name);
            }
            lane_read(size);
            if (start != at) out.seek(start);
            out.write_all(data, size);
            at = start + size;
            end = std::max(end, at);
            since_report += size;
            if (since_report >= (4u << 20) && !lanes_) {
                since_report = 0;
                report(*file_, true);
            }
        }
        if (declared && end < *declared) {
            if (!sparse) too_short(name);
            out.truncate(*declared);
        }
    }

    // A hard link is made once every file is written, to the file it names (earlier or later
    // in the archive). An entry that carries data itself (the last link of a group in cpio) is
    // written from them, and the file it names, written before without them, becomes a link
    // to it.
    void extract_hard_link(ArchiveReader& reader, archive_entry* e, const std::string& name,
                           const std::string& rel, std::unique_lock<std::mutex>& book) {
        const std::string link = _entry_link(e, true);
        const std::string target_rel = portable_.map(_safe_member_path(link), false);
        const bool has_data = archive_entry_size_is_set(e) && archive_entry_size(e) > 0;
        if (!has_data) {
            links_.add_hard(rel, target_rel, name);
            return;
        }
        write_file(reader, e, name, rel, (archive_entry_perm(e) & 0777) | 0400, std::nullopt,
                   book);
        if (writers_ != nullptr) writers_->barrier();
        std::optional<std::string> earlier;
        {
            std::lock_guard lock(mutex_);
            if (auto it = written_.find(target_rel); it != written_.end() && target_rel != rel) {
                earlier = it->second;
            }
        }
        if (earlier) links_.add_hard(*earlier, rel, link, true);
    }

    const std::string& archive_path_;
    bool dest_made_;
    core::Folder dest_;
    core::OnExisting policy_;
    const core::ProgressCB& progress_;
    const std::optional<std::string>& password_;
    const ForeignExtractOptions& options_;
    MemberSelection selection_;
    std::vector<std::string> made_;            // folders this extraction made, in order
    std::vector<std::string> single_written_;  // a single compressed file's result
    SpaceBudget budget_;
    std::uint64_t size_ = 0;
    std::uint64_t last_reported_ = 0;
    core::File* file_ = nullptr;
    core::FileId archive_id_;
    ForeignExtractResult result_;
    Writers* writers_ = nullptr;
    bool stopped_at_damage_ = false;  // a salvage ended where the archive stopped being readable
    std::string run_folder_;  // the folder of the files handed over last, and how many in a row
    std::size_t run_length_ = 0;
    std::mutex mutex_;  // guards result_ and written_ against the workers
    // While the folders of a 7z archive are read side by side: the names, folders and counts
    // the readers share, how much they have read, and a stop for all.
    bool lanes_ = false;
    std::mutex book_;
    std::atomic<std::uint64_t> lane_bytes_{0};
    std::atomic<bool> stop_{false};
    std::unordered_map<std::string, std::shared_ptr<core::Folder>> folders_;
    std::unordered_set<std::string> seen_;
    core::PortablePaths portable_;
    std::unordered_map<std::string, std::string> written_;  // entry path -> path written
    PendingLinks links_;
    std::vector<std::string> links_made_;
    std::unordered_set<std::string> top_seen_;
};

}  // namespace

std::string _single_file_name(const std::string& archive_name, Compression c) {
    std::string suffix = "." + std::string(_compression_suffix(c));
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    std::string lower = archive_name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    std::vector<std::string> endings = {suffix};
    if (c == Compression::Gzip) endings.push_back(".z");
    if (c == Compression::Bzip2) endings.push_back(".bz");
    if (c == Compression::Zstd) endings.push_back(".zstd");
    for (const std::string& ending : endings) {
        if (lower.size() > ending.size() && lower.ends_with(ending)) {
            return archive_name.substr(0, archive_name.size() - ending.size());
        }
    }
    return archive_name + ".out";
}

ForeignExtractResult _extract_foreign(const std::string& archive, const std::string& dest,
                                      core::OnExisting policy, const core::ProgressCB& progress,
                                      const std::optional<std::string>& password,
                                      const ForeignExtractOptions& options) {
    Extraction extraction(archive, dest, policy, progress, password, options);
    return extraction.run();
}

}  // namespace velkor::compression
