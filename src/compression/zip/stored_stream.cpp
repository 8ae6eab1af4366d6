// The stored ZIP stream through which a folder (or several inputs) enters a Zstandard mode.
//
// libzip writes an archive by seeking back to patch each local header once the member's CRC
// is known, so its output cannot go straight into an encoder. Here every member's CRC is known
// before its header is given out: a small file is read whole into memory, a large one is read
// once for its CRC and once more for its bytes, the second pass checked against the first.
// Everything else (the layout, ZIP64 or not, the total size) follows from the sizes the walk
// saw, so the size is exact before the first byte; a file that no longer matches them fails
// the stream rather than giving other bytes than announced.
#include "compression/zip/members.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "compression/compression.hpp"
#include "compression/zip/format.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/ordered_pool.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace velkor::compression {

using namespace zip_format;

namespace {

constexpr std::size_t kChunk = 1024 * 1024;
// How far the reading threads may run ahead of the stream.
constexpr std::size_t kAheadFiles = 256;
constexpr std::uint64_t kAheadBytes = 2 * 1024 * 1024;
constexpr unsigned kReaders = 4;
// The most files, and bytes, in one run handed to a reading thread.
constexpr std::size_t kBatchFiles = 32;
constexpr std::uint64_t kBatchBytes = 256 * 1024;

}  // namespace

DosTime dos_time(std::time_t t) {
    DosTime out;
    const std::optional<std::tm> local = core::local_time(t);
    if (!local) return out;
    const int year = std::clamp(local->tm_year + 1900, 1980, 2107);
    out.date = static_cast<unsigned>(((year - 1980) << 9) | ((local->tm_mon + 1) << 5) | local->tm_mday);
    out.time = static_cast<unsigned>((local->tm_hour << 11) | (local->tm_min << 5) | (local->tm_sec >> 1));
    return out;
}

namespace {

std::uint32_t crc_of(std::uint32_t crc, const char* data, std::size_t n) {
    return static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(n)));
}

std::uint64_t field32(std::uint64_t v, bool zip64) { return zip64 ? 0xFFFFFFFF : v; }

}  // namespace

StoredZip::StoredZip(std::vector<Entry> entries, std::string comment, StoredZipLimits limits,
                     EntryFeed* feed)
    : entries_(std::move(entries)), comment_(std::move(comment)), limits_(limits), feed_(feed) {
    if (comment_.size() > ZIP_COMMENT_MAX) {
        throw core::ValueError("ZIP comment of " + std::to_string(comment_.size()) +
                               " bytes exceeds the 65535 bytes the format allows");
    }
    layout_.reserve(entries_.size());
    std::uint64_t offset = 0;
    for (const Entry& e : entries_) {
        if (e.name.size() > 0xFFFF) {
            throw core::ValueError("A member name is longer than a ZIP archive holds: '" + e.source + "'");
        }
        Layout l;
        l.offset = offset;
        l.zip64_sizes = e.size >= limits_.zip64_from;
        l.zip64_offset = offset >= limits_.zip64_from;
        layout_.push_back(l);
        offset += header_size(layout_.size() - 1) + e.size;
        const std::size_t extra = (l.zip64_sizes ? 16 : 0) + (l.zip64_offset ? 8 : 0);
        central_size_ += kCentralHeader + e.name.size() + (extra > 0 ? 4 + extra : 0);
    }
    central_offset_ = offset;
    const bool zip64_end = entries_.size() >= limits_.zip64_count_from ||
                           central_offset_ >= limits_.zip64_from ||
                           central_size_ >= limits_.zip64_from;
    size_ = central_offset_ + central_size_ + (zip64_end ? kZip64EndRecord + kZip64Locator : 0) +
            kEndRecord + comment_.size();
}

// A small file as a reading thread leaves it: its local header's room and its bytes, or why
// they could not be read.
struct StoredZip::Loaded {
    bool whole = false;                // read ahead; a large file is read in its turn
    std::atomic<bool> abandoned{false};  // the stream no longer wants it
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool size_differs = false;
    std::string bytes;  // the header's room, then the file
    std::uint32_t crc = 0;
    std::exception_ptr error;
};

StoredZip::~StoredZip() { drop_read_ahead(); }

void StoredZip::start() {
    close();
    next_ = 0;
    scheduled_ = 0;
    pending_.clear();
    pending_at_ = 0;
    central_.clear();
    central_.reserve(static_cast<std::size_t>(central_size_));
    copy_left_ = 0;
    feeding_ = false;
    ended_ = false;
    if (feed_ != nullptr) feed_->restart();
    if (!readers_ && !entries_.empty()) {
        readers_ = std::make_unique<core::ThreadPool>(std::min(kReaders, core::hardware_threads()));
    }
}

void StoredZip::close() {
    drop_read_ahead();
    if (file_.is_open()) file_.close();
}

void StoredZip::drop_read_ahead() {
    for (const std::shared_ptr<Loaded>& slot : ahead_) slot->abandoned = true;
    ahead_.clear();
    scheduled_ = next_;
    ahead_bytes_ = 0;
}

std::size_t StoredZip::header_size(std::size_t index) const {
    return kLocalHeader + entries_[index].name.size() + (layout_[index].zip64_sizes ? 20 : 0);
}

namespace {

// One small file for a reading thread: where its bytes come from and where they go.
struct Load {
    std::shared_ptr<StoredZip::Loaded> slot;
    std::string source;
    std::size_t size;
    std::size_t header;
};

}  // namespace

void StoredZip::read_ahead() {
    // Files go to the readers in runs, and the window is refilled a run at a time, so that a
    // folder of many small files costs a hand-over (and a wake-up) per run, not per file.
    if (!ahead_.empty() && ahead_.size() + kBatchFiles > kAheadFiles) return;
    std::vector<Load> batch;
    std::uint64_t batch_bytes = 0;
    auto post = [&] {
        if (batch.empty()) return;
        readers_->post([loads = std::move(batch)] {
            for (const Load& l : loads) load(l.slot, l.source, l.size, l.header);
        });
        batch.clear();
        batch_bytes = 0;
    };
    while (scheduled_ < entries_.size() && ahead_.size() < kAheadFiles &&
           (ahead_bytes_ < kAheadBytes || ahead_.empty())) {
        const std::size_t index = scheduled_++;
        const Entry& e = entries_[index];
        auto slot = std::make_shared<Loaded>();
        ahead_.push_back(slot);
        if (e.folder) {
            // A folder's entry has no bytes to read: its header's room alone.
            slot->whole = true;
            slot->done = true;
            slot->bytes.assign(header_size(index), '\0');
            continue;
        }
        if (e.size > limits_.whole_up_to || e.fed) continue;
        slot->whole = true;
        ahead_bytes_ += e.size;
        batch.push_back({slot, e.source, static_cast<std::size_t>(e.size), header_size(index)});
        batch_bytes += e.size;
        if (batch.size() == kBatchFiles || batch_bytes >= kBatchBytes) post();
    }
    post();
}

void StoredZip::load(const std::shared_ptr<Loaded>& slot, const std::string& source,
                     std::size_t size, std::size_t header) {
    if (!slot->abandoned) {
        try {
            core::File file = core::File::open_read(source);
            // One byte more than the walk saw tells a file that grew.
            std::string bytes(header + size + 1, '\0');
            const std::size_t got = file.read_full(bytes.data() + header, size + 1);
            file.close();
            if (got == size) {
                bytes.resize(header + size);
                slot->crc = crc_of(0, bytes.data() + header, size);
                slot->bytes = std::move(bytes);
            } else {
                slot->size_differs = true;
            }
        } catch (...) {
            slot->error = std::current_exception();
        }
    }
    {
        std::lock_guard lock(slot->mutex);
        slot->done = true;
    }
    slot->done_cv.notify_all();
}

std::size_t StoredZip::read(char* out, std::size_t n) {
    std::size_t total = 0;
    while (total < n) {
        if (pending_at_ < pending_.size()) {
            const std::size_t k = std::min(n - total, pending_.size() - pending_at_);
            std::memcpy(out + total, pending_.data() + pending_at_, k);
            pending_at_ += k;
            total += k;
            continue;
        }
        if (copy_left_ > 0) {
            total += copy(out + total, n - total);
            continue;
        }
        if (next_ < entries_.size()) {
            next_member();
            continue;
        }
        if (!ended_) {
            append_end();
            continue;
        }
        break;
    }
    return total;
}

[[noreturn]] void StoredZip::changed(std::size_t index) const {
    throw core::Error("The file changed while it was being compressed: '" + entries_[index].source +
                      "'");
}

void StoredZip::next_member() {
    if (ahead_.empty()) read_ahead();
    const std::size_t index = next_++;
    const Entry& e = entries_[index];
    const std::shared_ptr<Loaded> slot = std::move(ahead_.front());
    ahead_.pop_front();
    read_ahead();  // the files after this one are read while it is handed out
    pending_.clear();
    pending_at_ = 0;
    if (slot->whole) {
        {
            std::unique_lock lock(slot->mutex);
            slot->done_cv.wait(lock, [&] { return slot->done; });
        }
        ahead_bytes_ -= e.size;
        if (slot->error) std::rethrow_exception(slot->error);
        if (slot->size_differs) changed(index);
        pending_ = std::move(slot->bytes);
        std::string head;
        append_local_header(head, index, slot->crc);
        std::memcpy(pending_.data(), head.data(), head.size());
        append_central_header(index, slot->crc);
        return;
    }
    if (e.fed) {
        // Its CRC is known: one pass, checked at the end.
        feed_->open(index);
        feeding_ = true;
        copying_ = index;
        copy_left_ = e.size;
        copy_crc_ = e.crc;
        running_crc_ = 0;
        append_local_header(pending_, index, e.crc);
        if (copy_left_ == 0) finish_copy();
        return;
    }
    core::File file = core::File::open_read(e.source);
    std::uint32_t crc = 0;
    std::uint64_t seen = 0;
    std::string chunk(kChunk, '\0');
    for (;;) {
        const std::size_t got = file.read_some(chunk.data(), chunk.size());
        if (got == 0) break;
        seen += got;
        if (seen > e.size) changed(index);
        crc = crc_of(crc, chunk.data(), got);
    }
    if (seen != e.size) changed(index);
    file.seek(0);
    file_ = std::move(file);
    copying_ = index;
    copy_left_ = e.size;
    copy_crc_ = crc;
    running_crc_ = 0;
    append_local_header(pending_, index, crc);
}

std::size_t StoredZip::copy(char* out, std::size_t n) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, copy_left_));
    const std::size_t got = feeding_ ? feed_->read(out, want) : file_.read_some(out, want);
    if (got == 0) changed(copying_);  // shorter than in the first pass
    running_crc_ = crc_of(running_crc_, out, got);
    copy_left_ -= got;
    if (copy_left_ == 0) finish_copy();
    return got;
}

void StoredZip::finish_copy() {
    if (feeding_) {
        feeding_ = false;
        char probe = 0;
        if (feed_->read(&probe, 1) != 0 || running_crc_ != copy_crc_) changed(copying_);
        append_central_header(copying_, copy_crc_);
        return;
    }
    char probe = 0;
    if (file_.read_some(&probe, 1) != 0 || running_crc_ != copy_crc_) changed(copying_);
    file_.close();
    append_central_header(copying_, copy_crc_);
}

// The fields a local and a central header share, from "version needed" to the name's length.
void StoredZip::append_common_fields(std::string& h, std::size_t index, std::uint32_t crc) const {
    const Entry& e = entries_[index];
    const Layout& l = layout_[index];
    const DosTime t = dos_time(e.mtime);
    // A folder's entry states format 2.0, as libzip writes it.
    put16(h, l.zip64_sizes || l.zip64_offset ? kNeededZip64 : e.folder ? 20 : kNeeded);
    put16(h, name_flags(e.name));
    put16(h, 0);  // stored
    put16(h, t.time);
    put16(h, t.date);
    put32(h, crc);
    put32(h, field32(e.size, l.zip64_sizes));
    put32(h, field32(e.size, l.zip64_sizes));
    put16(h, e.name.size());
}

void StoredZip::append_local_header(std::string& h, std::size_t index, std::uint32_t crc) const {
    const Entry& e = entries_[index];
    const Layout& l = layout_[index];
    put32(h, kLocalSignature);
    append_common_fields(h, index, crc);
    put16(h, l.zip64_sizes ? 20 : 0);
    h += e.name;
    if (l.zip64_sizes) {
        // The local ZIP64 field holds both sizes, whatever the central one holds.
        put16(h, 0x0001);
        put16(h, 16);
        put64(h, e.size);
        put64(h, e.size);
    }
}

void StoredZip::append_central_header(std::size_t index, std::uint32_t crc) {
    const Entry& e = entries_[index];
    const Layout& l = layout_[index];
    const std::size_t extra = (l.zip64_sizes ? 16 : 0) + (l.zip64_offset ? 8 : 0);
    std::string& h = central_;
    put32(h, kCentralSignature);
    put16(h, kMadeBy);
    append_common_fields(h, index, crc);
    put16(h, extra > 0 ? 4 + extra : 0);
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, static_cast<std::uint64_t>((e.folder ? kFolderEntry : kRegularFile) | (e.permissions & 07777))
                 << 16);
    put32(h, field32(l.offset, l.zip64_offset));
    h += e.name;
    if (extra > 0) {
        put16(h, 0x0001);
        put16(h, extra);
        if (l.zip64_sizes) {
            put64(h, e.size);
            put64(h, e.size);
        }
        if (l.zip64_offset) put64(h, l.offset);
    }
}

void StoredZip::append_end() {
    ended_ = true;
    pending_.swap(central_);
    central_.clear();
    pending_at_ = 0;
    const std::uint64_t count = entries_.size();
    const bool zip64 = count >= limits_.zip64_count_from || central_offset_ >= limits_.zip64_from ||
                       central_size_ >= limits_.zip64_from;
    std::string& h = pending_;
    if (zip64) {
        const std::uint64_t record_at = central_offset_ + central_size_;
        put32(h, kZip64EndSignature);
        put64(h, kZip64EndRecord - 12);
        put16(h, kNeededZip64);  // "made by", as libzip writes it here
        put16(h, kNeededZip64);
        put32(h, 0);
        put32(h, 0);
        put64(h, count);
        put64(h, count);
        put64(h, central_size_);
        put64(h, central_offset_);
        put32(h, kZip64LocatorSignature);
        put32(h, 0);
        put64(h, record_at);
        put32(h, 1);
    }
    const bool many = count >= limits_.zip64_count_from;
    put32(h, kEndSignature);
    put16(h, 0);
    put16(h, 0);
    put16(h, many ? 0xFFFF : count);
    put16(h, many ? 0xFFFF : count);
    put32(h, field32(central_size_, central_size_ >= limits_.zip64_from));
    put32(h, field32(central_offset_, central_offset_ >= limits_.zip64_from));
    put16(h, comment_.size());
    h += comment_;
}

namespace {

// The stored ZIP of `entries`, `record` in its comment and in the frame's header.
std::string stream_into_zstd(std::vector<Entry> entries, const Record& record,
                             const std::string& outfile, int level,
                             const core::ProgressCB& progress_callback,
                             core::OnExisting on_existing, FrameWrapper* wrapper) {
    const std::string comment = comment_for(record);
    StoredZip zip(std::move(entries), comment);
    if (!comment.empty()) {
        core::log_line("📝 Added metadata to ZIP comment: " + original_name_of(record));
    }
    return _compress_zstd_stream(zip, outfile, level, progress_callback, record, on_existing,
                                 wrapper);
}

}  // namespace

std::string _compress_zstd_folder(const std::string& folder, const std::string& outfile,
                                  int level, const core::ProgressCB& progress_callback,
                                  core::OnExisting on_existing,
                                  const std::vector<std::string>& exclude,
                                  FrameWrapper* wrapper) {
    std::vector<std::string> left_out = exclude;
    left_out.push_back(outfile);
    const Record record = _create_metadata_dict(folder);
    return stream_into_zstd(entries_of(Kind::Folder, folder, left_out), record, outfile,
                            level, progress_callback, on_existing, wrapper);
}

std::string _compress_zstd_many(const std::vector<std::string>& inputs, const Record& record,
                                const std::string& outfile, int level,
                                const core::ProgressCB& progress_callback,
                                core::OnExisting on_existing,
                                const std::vector<std::string>& exclude,
                                FrameWrapper* wrapper) {
    std::vector<std::string> left_out = exclude;
    left_out.push_back(outfile);
    return stream_into_zstd(entries_of_many(inputs, left_out), record, outfile, level,
                            progress_callback, on_existing, wrapper);
}

}  // namespace velkor::compression
