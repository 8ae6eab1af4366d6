// Byte streams for reading archives: files, the decoders of single-stream compressions,
// decryption of the encryption unit's format, reading ahead on a thread of its own.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "compression/archive_internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/platform.hpp"
#include "encryption/encryption.hpp"
#include "settings/settings.hpp"

using namespace std::string_view_literals;

namespace velkor::compression {

namespace {

constexpr std::size_t kInputBlock = 256 * 1024;

// The engine's own Zstandard reader refuses frames that need a larger window.
constexpr int kWindowLogMax = 27;

// A metadata record is a few hundred bytes; anything near this is not one.
constexpr std::uint32_t kRecordMax = 1u << 20;

[[noreturn]] void damaged(const std::string& what) { throw core::ExtractionError(what); }

// Set while the format of a file is being found: what the decoders would warn about is told
// again when the file is really read.
thread_local bool quiet_decoders = false;

void warn_trailing(const char* format) {
    if (!quiet_decoders) {
        core::log_line(std::string("⚠️ Ignored the data that follow the end of the ") + format +
                       " stream");
    }
}

bool all_zero(const unsigned char* p, std::size_t n) {
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// The input side shared by the decoders: a block of the inner stream and how far it is used.
struct Input {
    std::unique_ptr<ByteSource> source;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kInputBlock);
    std::size_t size = 0;
    std::size_t used = 0;
    bool end = false;

    std::size_t left() const { return size - used; }
    const unsigned char* data() const { return buffer.data() + used; }
    // Fills the block when it is used up; false at the end of the inner stream.
    bool fill() {
        if (left() > 0) return true;
        if (end) return false;
        size = source->read(buffer.data(), buffer.size());
        used = 0;
        if (size == 0) end = true;
        return size > 0;
    }
    // The next `n` bytes (fewer only at the end), read on where the block has fewer.
    std::string_view ahead(std::size_t n) {
        if (left() < n && !end) {
            std::memmove(buffer.data(), data(), left());
            size = left();
            used = 0;
            while (size < n) {
                const std::size_t got = source->read(buffer.data() + size, buffer.size() - size);
                if (got == 0) {
                    end = true;
                    break;
                }
                size += got;
            }
        }
        return std::string_view(reinterpret_cast<const char*>(data()), std::min(n, left()));
    }
    // True when nothing but zero bytes is left.
    bool only_zeros_left() {
        while (fill()) {
            if (!all_zero(data(), left())) return false;
            used = size;
        }
        return true;
    }
};

class GzipDecoder final : public ByteSource {
public:
    explicit GzipDecoder(std::unique_ptr<ByteSource> inner) {
        in_.source = std::move(inner);
        // 16 + MAX_WBITS: the gzip wrapper, whose CRC-32 and length zlib checks.
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) damaged("Cannot start gzip decoding");
    }
    ~GzipDecoder() override { inflateEnd(&z_); }

    std::size_t read(void* buf, std::size_t n) override {
        auto* out = static_cast<unsigned char*>(buf);
        while (!done_) {
            if (member_ended_) {
                // Another member may follow; tape padding of zero bytes may end the file.
                if (in_.only_zeros_left()) {
                    done_ = true;
                    break;
                }
                // As gunzip: what is not another member is ignored, with a warning.
                if (!next_member()) {
                    warn_trailing("gzip");
                    done_ = true;
                    break;
                }
                inflateReset(&z_);
                member_ended_ = false;
            }
            // Without more input the stream may still hold output that did not fit before.
            const bool more = in_.fill();
            z_.next_in = const_cast<unsigned char*>(in_.data());
            z_.avail_in = static_cast<uInt>(in_.left());
            z_.next_out = out;
            z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
            const int status = inflate(&z_, Z_NO_FLUSH);
            in_.used = in_.size - z_.avail_in;
            const std::size_t produced = static_cast<std::size_t>(z_.next_out - out);
            if (status == Z_STREAM_END) {
                member_ended_ = true;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                damaged(std::string("The gzip data are damaged (") +
                        (z_.msg != nullptr ? z_.msg : "zlib error") + ")");
            }
            if (produced > 0) return produced;
            if (!more && !member_ended_) damaged("The gzip data end early");
        }
        return 0;
    }

private:
    // Whether the bytes left begin with the start of another gzip member.
    bool next_member() {
        const std::string_view head = in_.ahead(3);
        return head == std::string_view("\x1f\x8b\x08", 3);
    }

    Input in_;
    z_stream z_{};
    bool member_ended_ = false;
    bool done_ = false;
};

class Bzip2Decoder final : public ByteSource {
public:
    explicit Bzip2Decoder(std::unique_ptr<ByteSource> inner) {
        in_.source = std::move(inner);
        start();
    }
    ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&z_); }

    std::size_t read(void* buf, std::size_t n) override {
        auto* out = static_cast<char*>(buf);
        while (!done_) {
            if (stream_ended_) {
                if (in_.only_zeros_left()) {
                    done_ = true;
                    break;
                }
                // As bzip2: what is not another stream is ignored, with a warning.
                const std::string_view head = in_.ahead(4);
                if (!(head.size() == 4 && head.starts_with("BZh") && head[3] >= '1' && head[3] <= '9')) {
                    warn_trailing("bzip2");
                    done_ = true;
                    break;
                }
                BZ2_bzDecompressEnd(&z_);
                start();
            }
            const bool more = in_.fill();
            z_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in_.data()));
            z_.avail_in = static_cast<unsigned>(in_.left());
            z_.next_out = out;
            z_.avail_out = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30));
            const int status = BZ2_bzDecompress(&z_);
            in_.used = in_.size - z_.avail_in;
            const std::size_t produced = static_cast<std::size_t>(z_.next_out - out);
            if (status == BZ_STREAM_END) {
                stream_ended_ = true;
            } else if (status != BZ_OK) {
                damaged("The bzip2 data are damaged (error " + std::to_string(status) + ")");
            }
            if (produced > 0) return produced;
            if (!more && !stream_ended_) damaged("The bzip2 data end early");
        }
        return 0;
    }

private:
    void start() {
        z_ = bz_stream{};
        if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) damaged("Cannot start bzip2 decoding");
        stream_ended_ = false;
    }

    Input in_;
    bz_stream z_{};
    bool stream_ended_ = false;
    bool done_ = false;
};

class XzDecoder final : public ByteSource {
public:
    explicit XzDecoder(std::unique_ptr<ByteSource> inner) {
        in_.source = std::move(inner);
        // Concatenated streams and their padding are part of the format.
        const std::uint64_t memory = std::max<std::uint64_t>(core::physical_memory() / 2, 64u << 20);
        if (lzma_stream_decoder(&z_, memory, LZMA_CONCATENATED) != LZMA_OK) {
            damaged("Cannot start xz decoding");
        }
    }
    ~XzDecoder() override { lzma_end(&z_); }

    std::size_t read(void* buf, std::size_t n) override {
        auto* out = static_cast<std::uint8_t*>(buf);
        while (!done_) {
            const bool more = in_.fill();
            z_.next_in = in_.data();
            z_.avail_in = in_.left();
            z_.next_out = out;
            z_.avail_out = n;
            const lzma_ret status = lzma_code(&z_, more ? LZMA_RUN : LZMA_FINISH);
            in_.used = in_.size - z_.avail_in;
            const std::size_t produced = static_cast<std::size_t>(z_.next_out - out);
            if (status == LZMA_STREAM_END) {
                done_ = true;
            } else if (status == LZMA_BUF_ERROR && !more) {
                damaged("The xz data end early");
            } else if (status != LZMA_OK) {
                damaged(status == LZMA_MEMLIMIT_ERROR ? "The xz data need too much memory"
                        : status == LZMA_FORMAT_ERROR ? "Data follow the end of the xz stream"
                                                      : "The xz data are damaged (error " +
                                                            std::to_string(status) + ")");
            }
            if (produced > 0) return produced;
        }
        return 0;
    }

private:
    Input in_;
    lzma_stream z_ = LZMA_STREAM_INIT;
    bool done_ = false;
};

class ZstdDecoder final : public ByteSource {
public:
    explicit ZstdDecoder(std::unique_ptr<ByteSource> inner) : dctx_(ZSTD_createDCtx()) {
        in_.source = std::move(inner);
        if (dctx_ == nullptr) damaged("Cannot start Zstandard decoding");
        ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kWindowLogMax);
    }
    ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }

    std::size_t read(void* buf, std::size_t n) override {
        if (!pending_.empty()) damaged(pending_);
        // About a block at a time: the library hands out nothing of a call that meets damage,
        // so what was decoded before the damage is lost only within its block.
        ZSTD_outBuffer out{buf, std::min(n, ZSTD_DStreamOutSize()), 0};
        while (!done_) {
            const bool more = in_.fill();
            if (!more && !in_frame_) {
                // With nothing at all there is no frame.
                if (!any_) damaged("The Zstandard data end early");
                done_ = true;
                break;
            }
            // Without more input a frame may still hold output that did not fit before.
            ZSTD_inBuffer in{in_.data(), std::min(in_.left(), ZSTD_DStreamInSize()), 0};
            const std::size_t status = ZSTD_decompressStream(dctx_, &out, &in);
            in_.used += in.pos;
            any_ = true;
            if (ZSTD_isError(status)) {
                const std::string what =
                    std::string("The Zstandard data are damaged (") + ZSTD_getErrorName(status) + ")";
                // What was decoded before the damage is handed out first.
                if (out.pos > 0) {
                    pending_ = what;
                    done_ = true;
                    return out.pos;
                }
                damaged(what);
            }
            in_frame_ = status != 0;
            if (out.pos > 0) return out.pos;
            if (!more) damaged("The Zstandard data end early");
        }
        return 0;
    }

private:
    Input in_;
    ZSTD_DCtx* dctx_;
    bool in_frame_ = false;
    bool any_ = false;
    bool done_ = false;
    std::string pending_;  // the damage met after the output last handed out
};

// The plain content of an encrypted file, chunk by chunk as each verifies.
class Decryptor final : public ByteSource {
public:
    Decryptor(core::File& file, const std::string& password) : reader_(file, password) {}

    std::size_t read(void* buf, std::size_t n) override {
        while (used_ == plain_) {
            std::uint64_t counter = 0;
            if (!reader_.next(chunk_, counter)) return 0;
            reader_.open(chunk_, counter);
            plain_ = chunk_.size() - encryption::TAG_LEN;
            used_ = 0;
        }
        const std::size_t take = std::min(n, plain_ - used_);
        std::memcpy(buf, chunk_.data() + used_, take);
        used_ += take;
        return take;
    }

private:
    encryption::ChunkReader reader_;
    std::vector<std::uint8_t> chunk_;
    std::size_t plain_ = 0;
    std::size_t used_ = 0;
};

// The producer thread fills blocks into a short queue; the reader takes them in order. A
// failure of the producer reaches the reader after the blocks read before it.
class ReadAhead final : public ByteSource {
public:
    explicit ReadAhead(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {}
    ~ReadAhead() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    /// Starts the producer; without a thread the reader reads `inner` itself.
    void start() {
        try {
            thread_ = std::thread([this] { produce(); });
            threaded_ = true;
        } catch (const std::system_error&) {
        }
    }

    std::size_t read(void* buf, std::size_t n) override {
        if (!threaded_) return inner_->read(buf, n);
        while (used_ == current_.size()) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
            if (queue_.empty()) {
                if (failure_) std::rethrow_exception(failure_);
                return 0;
            }
            spare_ = std::move(current_);
            current_ = std::move(queue_.front());
            queue_.pop_front();
            used_ = 0;
            lock.unlock();
            changed_.notify_all();
        }
        const std::size_t take = std::min(n, current_.size() - used_);
        std::memcpy(buf, current_.data() + used_, take);
        used_ += take;
        return take;
    }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    static constexpr std::size_t kDepth = 4;

    void produce() {
        try {
            for (;;) {
                std::vector<char> block;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return queue_.size() < kDepth || stop_; });
                    if (stop_) break;
                    block = std::move(spare_);
                }
                block.resize(kBlock);
                // What was read before a failure is handed on first: the failure comes where
                // the reader meets it.
                std::size_t got = 0;
                std::exception_ptr failure;
                try {
                    while (got < block.size()) {
                        const std::size_t n = inner_->read(block.data() + got, block.size() - got);
                        if (n == 0) break;
                        got += n;
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                block.resize(got);
                {
                    std::lock_guard lock(mutex_);
                    if (got > 0) queue_.push_back(std::move(block));
                    failure_ = failure;
                }
                changed_.notify_all();
                if (failure || got == 0) break;
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }

    std::unique_ptr<ByteSource> inner_;
    bool threaded_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queue_;
    std::vector<char> spare_;
    std::vector<char> current_;
    std::size_t used_ = 0;
    bool stop_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
};

}  // namespace

std::size_t ByteSource::read_full(void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const std::size_t got = read(p + done, n - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

std::uint64_t ByteSource::drain() {
    std::vector<char> buf(kInputBlock);
    std::uint64_t total = 0;
    while (const std::size_t got = read(buf.data(), buf.size())) total += got;
    return total;
}

std::string_view PeekSource::peek(std::size_t n) {
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    while (buffer_.size() < n) {
        const std::size_t have = buffer_.size();
        buffer_.resize(n);
        const std::size_t got = inner_->read(buffer_.data() + have, n - have);
        buffer_.resize(have + got);
        if (got == 0) break;
    }
    return std::string_view(buffer_).substr(0, std::min(n, buffer_.size()));
}

std::size_t PeekSource::read(void* buf, std::size_t n) {
    if (start_ < buffer_.size()) {
        const std::size_t take = std::min(n, buffer_.size() - start_);
        std::memcpy(buf, buffer_.data() + start_, take);
        start_ += take;
        if (start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        }
        return take;
    }
    return inner_->read(buf, n);
}

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// An ".lzma" file (LZMA-Alone) has no magic: its header is the usual properties byte, a
// dictionary size that is a power of two (or three times one), and the size of the content,
// unknown (all ones) or of a plausible size. Only the header xz and 7-Zip write by default is
// taken, so that no other file is read as one.
bool is_lzma_alone(std::string_view head) {
    if (head.size() < 13 || static_cast<unsigned char>(head[0]) != 0x5d) return false;
    const std::uint32_t dictionary = le32(head, 1);
    bool plausible = false;
    for (int bits = 12; bits <= 30 && !plausible; ++bits) {
        plausible = dictionary == (1u << bits) || dictionary == (3u << (bits - 1));
    }
    if (!plausible) return false;
    const std::string_view size = head.substr(5, 8);
    if (size == std::string_view("\xff\xff\xff\xff\xff\xff\xff\xff", 8)) return true;
    return size[6] == 0 && size[7] == 0;  // below 2^48 bytes
}

// Reads a stream libarchive decodes with one of its filters: a raw reader with that filter.
class FilterDecoder final : public ByteSource {
public:
    FilterDecoder(Compression c, std::unique_ptr<ByteSource> inner)
        : inner_(std::move(inner)), reader_(*inner_, c), data_(reader_) {
        // No entry: the stream decodes to nothing at all.
        empty_ = reader_.next() == nullptr;
    }
    std::size_t read(void* buf, std::size_t n) override { return empty_ ? 0 : data_.read(buf, n); }

private:
    std::unique_ptr<ByteSource> inner_;
    ArchiveReader reader_;
    EntrySource data_;
    bool empty_ = false;
};

}  // namespace

Compression _compression_of(std::string_view head) noexcept {
    auto begins = [&](std::string_view magic) { return head.starts_with(magic); };
    if (begins("\x1f\x8b\x08")) return Compression::Gzip;
    // "BZh", the block size digit, then a block or the end-of-stream marker.
    if (head.size() >= 10 && begins("BZh") && head[3] >= '1' && head[3] <= '9' &&
        (head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59" ||
         head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90")) {
        return Compression::Bzip2;
    }
    if (begins(std::string_view("\xfd" "7zXZ\0", 6))) return Compression::Xz;
    if (begins("\x28\xb5\x2f\xfd")) return Compression::Zstd;
    // A skippable frame first (pzstd puts its index there): 0x184D2A50 to 0x184D2A5F.
    if (head.size() >= 8 && (static_cast<unsigned char>(head[0]) & 0xF0) == 0x50 &&
        head.substr(1, 3) == "\x2a\x4d\x18") {
        return Compression::Zstd;
    }
    // compress: the magic, then a flags byte with 9 to 16 bits and no reserved bit set.
    if (head.size() >= 3 && begins("\x1f\x9d")) {
        const auto flags = static_cast<unsigned char>(head[2]);
        if ((flags & 0x60) == 0 && (flags & 0x1f) >= 9 && (flags & 0x1f) <= 16) {
            return Compression::Compress;
        }
    }
    if (begins("\x04\x22\x4d\x18") || begins("\x02\x21\x4c\x18")) return Compression::Lz4;
    if (begins("LZIP\x01")) return Compression::Lzip;
    if (is_lzma_alone(head)) return Compression::Lzma;
    return Compression::None;
}

std::string_view _compression_suffix(Compression c) noexcept {
    switch (c) {
        case Compression::Gzip: return "gz";
        case Compression::Bzip2: return "bz2";
        case Compression::Xz: return "xz";
        case Compression::Zstd: return "zst";
        case Compression::Compress: return "Z";
        case Compression::Lz4: return "lz4";
        case Compression::Lzip: return "lz";
        case Compression::Lzma: return "lzma";
        case Compression::None: break;
    }
    return "";
}

Compression _compression_named(std::string_view suffix) noexcept {
    for (const Compression c : {Compression::Gzip, Compression::Bzip2, Compression::Xz,
                                Compression::Zstd, Compression::Compress, Compression::Lz4,
                                Compression::Lzip, Compression::Lzma}) {
        if (_compression_suffix(c) == suffix) return c;
    }
    return Compression::None;
}

std::unique_ptr<ByteSource> _decoder(Compression c, std::unique_ptr<ByteSource> inner) {
    switch (c) {
        case Compression::Gzip: return std::make_unique<GzipDecoder>(std::move(inner));
        case Compression::Bzip2: return std::make_unique<Bzip2Decoder>(std::move(inner));
        case Compression::Xz: return std::make_unique<XzDecoder>(std::move(inner));
        case Compression::Zstd: return std::make_unique<ZstdDecoder>(std::move(inner));
        case Compression::Compress:
        case Compression::Lz4:
        case Compression::Lzip:
        case Compression::Lzma: return std::make_unique<FilterDecoder>(c, std::move(inner));
        case Compression::None: break;
    }
    return inner;
}

QuietDecoders::QuietDecoders() : before_(quiet_decoders) { quiet_decoders = true; }
QuietDecoders::~QuietDecoders() { quiet_decoders = before_; }

std::optional<std::string> _refused_kind(std::string_view head) {
    auto begins = [&](std::string_view magic) { return head.starts_with(magic); };
    // libarchive decodes these only by running the compressor's own program, which this
    // program never starts.
    if (begins("\x89LZO\x00\x0d\x0a\x1a\x0a"sv)) {
        return "lzop compression, which libarchive reads only through the external lzop program";
    }
    if (begins("LRZI")) {
        return "lrzip compression, which libarchive reads only through the external lrzip program";
    }
    if (begins("GRZipII")) {
        return "grzip compression, which libarchive reads only through the external grzip program";
    }
    // An mtree file describes files of the machine it is read on: reading its "archive" would
    // copy those files, whatever they are, into the destination.
    if (begins("#mtree")) {
        return "mtree, a description of files on a machine that holds no file data";
    }
    return std::nullopt;
}

void _not_readable(const std::string& path, const std::string& what) {
    throw core::ValueError("'" + path + "' is not an archive this program reads (" + what + ")");
}

void _not_readable(const std::string& path) {
    std::string head;
    try {
        core::File file = core::File::open_read(path);
        head.resize(16);
        head.resize(file.read_full(head.data(), head.size()));
    } catch (const core::Error&) {
    }
    _not_readable(path, _refused_kind(head).value_or("unknown format"));
}

std::unique_ptr<ByteSource> _decrypting_source(core::File& file, const std::string& password) {
    return std::make_unique<Decryptor>(file, password);
}

std::unique_ptr<ByteSource> _read_ahead(std::unique_ptr<ByteSource> inner) {
    auto ahead = std::make_unique<ReadAhead>(std::move(inner));
    ahead->start();
    return ahead;
}

StreamHeader _read_stream_header(ByteSource& source) {
    char start[12];
    if (source.read_full(start, sizeof start) != sizeof start ||
        std::string_view(start, 8) != QK_METADATA_HEADER) {
        damaged("The metadata header is cut short");
    }
    const std::uint32_t length = static_cast<std::uint32_t>(static_cast<unsigned char>(start[8])) |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(start[9])) << 8 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(start[10])) << 16 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(start[11])) << 24;
    if (length > kRecordMax) damaged("The metadata header is damaged (its length is too large)");
    std::string text(length, '\0');
    char end[7];
    if (source.read_full(text.data(), length) != length ||
        source.read_full(end, sizeof end) != sizeof end) {
        damaged("The metadata header is cut short");
    }
    if (std::string_view(end, sizeof end) != QK_METADATA_END) {
        damaged("The metadata header is damaged (no end marker)");
    }
    StreamHeader header;
    try {
        header.record = Record::parse(text);
    } catch (const std::exception&) {
        damaged("The metadata header is damaged (its record is no JSON)");
    }
    if (!header.record.is_object()) damaged("The metadata header is damaged (no record)");
    header.length = 12 + std::uint64_t{length} + 7;
    return header;
}

}  // namespace velkor::compression
