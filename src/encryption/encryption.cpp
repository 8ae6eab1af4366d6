#include "encryption/encryption.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/file.hpp"
#include "core/fs.hpp"
#include "core/ordered_pool.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "encryption/internal.hpp"

namespace velkor::encryption {

namespace {

constexpr const char* kAuthenticationFailed =
    "Authentication failed: the password is wrong, or the file has been altered or damaged.";

// Sealing runs at a few GiB/s per core, far above what the disk delivers, so a handful of
// workers is enough; each holds at most two chunks at a time.
constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kChunksPerThread = 2;

// The library's own text when it left one, else what failed.
[[noreturn]] void throw_crypto_error(const std::string& what) {
    std::string text;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    } else {
        text = what + " failed";
    }
    ERR_clear_error();
    throw core::Error(text);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const EVP_CIPHER* aes_256_gcm() {
    // Fetched once: an implicit fetch on every chunk would take the library's lock each time.
    static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) throw_crypto_error("fetching AES-256-GCM");
    return cipher;
}

CipherCtx new_context(const Key& key, const std::array<std::uint8_t, NONCE_LEN>& nonce,
                      bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw_crypto_error("creating a cipher context");
    // The default GCM nonce length is 12 bytes, which is NONCE_LEN.
    const EVP_CIPHER* cipher = aes_256_gcm();
    const int ok =
        encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr)
                : EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr);
    if (ok != 1) throw_crypto_error("initialising AES-256-GCM");
    return ctx;
}

// EVP_*Update takes an int length; chunks may be up to 4 GiB.
constexpr std::size_t kUpdateStep = std::size_t{1} << 30;

void update_in_place(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> data, bool encrypt) {
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t step = std::min(kUpdateStep, data.size() - done);
        int out_len = 0;
        std::uint8_t* p = data.data() + done;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, p, &out_len, p, static_cast<int>(step))
                               : EVP_DecryptUpdate(ctx, p, &out_len, p, static_cast<int>(step));
        if (ok != 1 || static_cast<std::size_t>(out_len) != step) {
            throw_crypto_error("AES-256-GCM");
        }
        done += step;
    }
}

void make_parent_folder(const std::string& path) {
    core::create_folders(core::parent_folder(path));
}

// The path handed back: the caller's own text when the output got the name asked for, the
// path written when the policy chose another name, "" when it skipped the output.
std::string written_path(const std::string& outfile, const core::AtomicFile& out,
                         const std::string& committed) {
    return !committed.empty() && committed == out.requested_path() ? outfile : committed;
}

void refuse_same_file(const std::string& infile, const std::string& outfile) {
    // Creating the output empties it before the input is read.
    if (core::same_file(infile, outfile)) {
        throw core::ValueError("Input and output are the same file: '" + outfile + "'");
    }
}

template <std::size_t N>
void random_bytes(std::array<std::uint8_t, N>& out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw_crypto_error("drawing random bytes");
    }
}

// One chunk on its way through the pipeline. Encryption: `buf` holds the length field, the
// plain bytes (sealed in place) and room for the tag. Decryption: `buf` holds the body, opened
// in place; its plain bytes are written only after the tag has verified.
struct Chunk {
    std::vector<std::uint8_t> buf;
    std::uint64_t counter = 0;
    std::uint64_t progress = 0;  // the first number of the progress report after this chunk
};

// Writes chunks in the order they are handed over, on a thread of its own, so that writing
// the output overlaps reading the input. Each chunk is written once its work is done; after
// the first failure (of the work or of the write) nothing more is written. Constructing one
// throws std::system_error when the system gives no thread.
template <class Write>
class OrderedWriter {
public:
    explicit OrderedWriter(Write& write) : write_(write), thread_([this] { run(); }) {}
    ~OrderedWriter() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    OrderedWriter(const OrderedWriter&) = delete;
    OrderedWriter& operator=(const OrderedWriter&) = delete;

    /// Queues `chunk`, to be written when `done` is ready; the result says when it was written
    /// (or holds the failure of its work or its write).
    std::future<void> push(Chunk& chunk, std::future<void> done) {
        Job job{&chunk, std::move(done), {}};
        std::future<void> written = job.written.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        cv_.notify_one();
        return written;
    }

private:
    struct Job {
        Chunk* chunk;
        std::future<void> done;
        std::promise<void> written;
    };

    void run() {
        bool failed = false;
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                job.done.get();
                if (!failed) write_(*job.chunk);
                job.written.set_value();
            } catch (...) {
                failed = true;
                job.written.set_exception(std::current_exception());
            }
        }
    }

    Write& write_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool closed_ = false;
    std::thread thread_;
};

// Reads chunks on the calling thread with `next` (false at the end), runs `work` on each on a
// pool of `threads` workers, writes them with `write` in reading order and then calls `report`
// for each on the calling thread. At most kChunksPerThread chunks per worker and `budget`
// bytes of buffers are in flight (always at least one chunk). A failure of `work` or `write`
// stops everything at that chunk; a failure of `next` comes after every chunk read before it
// has been written. When the system refuses threads, the work goes on with those it gave, or
// on the calling thread alone.
template <class Next, class Work, class Write, class Report>
void run_chunks(std::size_t threads, std::size_t budget, Next&& next, Work&& work, Write&& write,
                Report&& report) {
    const auto one_by_one = [&] {
        Chunk chunk;
        while (next(chunk)) {
            work(chunk);
            write(chunk);
            report(chunk);
        }
    };
    if (threads <= 1) return one_by_one();

    struct Slot {
        std::unique_ptr<Chunk> chunk;
        std::size_t bytes;
        std::future<void> written;
    };
    std::deque<Slot> in_flight;
    std::vector<std::unique_ptr<Chunk>> spare;  // buffers are reused: no page faults per chunk
    std::size_t bytes = 0;
    std::exception_ptr failure;
    std::exception_ptr read_failure;
    {
        // Destroyed in reverse order: the pool finishes its work before the writer is closed,
        // and both are gone before the chunks they refer to.
        std::optional<OrderedWriter<std::remove_reference_t<Write>>> writer;
        try {
            writer.emplace(write);
        } catch (const std::system_error&) {
            return one_by_one();  // no thread for writing: everything on this one
        }
        // A pool that got no worker does the work on this thread as each chunk is posted.
        core::ThreadPool pool(threads);

        auto drain_one = [&] {
            Slot slot = std::move(in_flight.front());
            in_flight.pop_front();
            bytes -= slot.bytes;
            try {
                slot.written.get();
                if (!failure) report(*slot.chunk);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
            spare.push_back(std::move(slot.chunk));
        };

        const std::size_t max_items = threads * kChunksPerThread;
        while (!failure) {
            std::unique_ptr<Chunk> chunk;
            if (spare.empty()) {
                chunk = std::make_unique<Chunk>();
            } else {
                chunk = std::move(spare.back());
                spare.pop_back();
            }
            bool more = false;
            try {
                more = next(*chunk);
            } catch (...) {
                read_failure = std::current_exception();
            }
            if (!more) break;
            const std::size_t size = chunk->buf.size();
            bytes += size;
            auto task = std::make_shared<std::packaged_task<void()>>(
                [&work, p = chunk.get()] { work(*p); });
            std::future<void> written = writer->push(*chunk, task->get_future());
            in_flight.push_back(Slot{std::move(chunk), size, std::move(written)});
            pool.post([task] { (*task)(); });
            while (!in_flight.empty() && !failure &&
                   (in_flight.size() >= max_items || bytes >= budget)) {
                drain_one();
            }
        }
        while (!in_flight.empty()) drain_one();
    }
    if (failure) std::rethrow_exception(failure);
    if (read_failure) std::rethrow_exception(read_failure);
}

std::size_t pool_size(std::uint64_t expected_chunks) {
    const std::uint64_t wanted =
        std::min<std::uint64_t>({core::hardware_threads(), kMaxThreads, expected_chunks});
    return static_cast<std::size_t>(std::max<std::uint64_t>(wanted, 1));
}

constexpr std::size_t budget_for(std::size_t threads) {
    return threads * kChunksPerThread * (settings::CHUNK_SIZE + LEN_STRUCT.size + TAG_LEN);
}

}  // namespace

Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Key::Key(Key&& other) noexcept : bytes_(other.bytes_) {
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

bool is_encrypted_file(const std::string& path) noexcept {
    try {
        // Non-blocking: a named pipe without a writer must not hang the caller.
        core::File file = core::File::open_read(path, /*nonblocking=*/true);
        char head[MAGIC.size()];
        const std::size_t got = file.read_full(head, sizeof head);
        return got == MAGIC.size() && std::string_view(head, got) == MAGIC;
    } catch (...) {
        // Opening and reading a few bytes only: no callback runs here.
        return false;
    }
}

Key derive_key(const std::string& password, std::span<const std::uint8_t> salt, std::uint64_t n,
               std::uint32_t r, std::uint32_t p) {
    // scrypt needs 128·r·(N + 2 + p) bytes (its B and V arrays); a limit below that is refused,
    // and one that overflows is left to scrypt's own parameter checks.
    std::uint64_t maxmem = std::numeric_limits<std::uint64_t>::max();
    const unsigned __int128 need =
        static_cast<unsigned __int128>(128) * r * (static_cast<unsigned __int128>(n) + 2 + p);
    if (need <= maxmem) maxmem = static_cast<std::uint64_t>(need);

    Key key;
    ERR_clear_error();
    if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, maxmem,
                       key.data(), key.size()) != 1) {
        throw_crypto_error("scrypt key derivation (N=" + std::to_string(n) + ", r=" +
                           std::to_string(r) + ", p=" + std::to_string(p) + ")");
    }
    return key;
}

std::array<std::uint8_t, NONCE_LEN> _make_nonce(std::span<const std::uint8_t> base_nonce,
                                                std::uint64_t counter) {
    if (base_nonce.size() != BASE_NONCE_LEN) {
        throw core::ValueError("The base nonce must be " + std::to_string(BASE_NONCE_LEN) +
                               " bytes long.");
    }
    if (counter > COUNTER_MAX) throw core::OverflowError("Chunk counter overflow");
    std::array<std::uint8_t, NONCE_LEN> nonce{};
    std::copy(base_nonce.begin(), base_nonce.end(), nonce.begin());
    LEN_STRUCT.pack(static_cast<std::uint32_t>(counter), nonce.data() + BASE_NONCE_LEN);
    return nonce;
}

void _seal_chunk(const Key& key, const std::array<std::uint8_t, NONCE_LEN>& nonce,
                 std::span<std::uint8_t> data, std::uint8_t* tag) {
    CipherCtx ctx = new_context(key, nonce, true);
    update_in_place(ctx.get(), data, true);
    int out_len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), tag, &out_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LEN), tag) != 1) {
        throw_crypto_error("AES-256-GCM");
    }
}

bool _open_chunk(const Key& key, const std::array<std::uint8_t, NONCE_LEN>& nonce,
                 std::span<std::uint8_t> data, const std::uint8_t* tag) {
    CipherCtx ctx = new_context(key, nonce, false);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LEN),
                            const_cast<std::uint8_t*>(tag)) != 1) {
        throw_crypto_error("AES-256-GCM");
    }
    update_in_place(ctx.get(), data, false);
    std::uint8_t rest[16];
    int out_len = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), rest, &out_len) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(data.data(), data.size());
        return false;
    }
    return true;
}

std::string encrypt_file(const std::string& infile, const std::string& outfile,
                         const std::string& password, const core::ProgressCB& progress_callback,
                         std::int64_t chunk_size, core::OnExisting on_existing) {
    if (chunk_size < 1 || chunk_size > MAX_CHUNK_SIZE) {
        throw core::ValueError("chunk_size must be between 1 and " +
                               std::to_string(MAX_CHUNK_SIZE) + " bytes (got " +
                               std::to_string(chunk_size) + ").");
    }
    refuse_same_file(infile, outfile);
    make_parent_folder(outfile);
    const std::uint64_t size = core::file_size(infile);
    // Nothing to do: spare the key derivation.
    if (on_existing == core::OnExisting::Skip && core::path_exists(outfile)) return {};

    std::array<std::uint8_t, settings::KDF_SALT_SIZE> salt{};
    random_bytes(salt);
    const Key key = derive_key(password, salt);
    std::array<std::uint8_t, BASE_NONCE_LEN> base_nonce{};
    random_bytes(base_nonce);

    core::File in = core::File::open_read(infile);
    core::AtomicFile output = core::AtomicFile::create(outfile, on_existing);
    if (output.skipped()) return {};
    core::File& out = output.file();
    std::array<std::uint8_t, HEADER_LEN> header{};
    std::copy(MAGIC.begin(), MAGIC.end(), header.begin());
    std::copy(salt.begin(), salt.end(), header.begin() + MAGIC.size());
    std::copy(base_nonce.begin(), base_nonce.end(), header.begin() + MAGIC.size() + salt.size());
    out.write_all(header.data(), header.size());

    const auto chunk = static_cast<std::uint64_t>(chunk_size);
    std::uint64_t counter = 0;
    std::uint64_t read_total = 0;
    bool at_end = false;

    auto next = [&](Chunk& c) {
        if (at_end) return false;
        // Size the buffer by what the file should still hold, not by chunk_size, which may be
        // up to 4 GiB; should the file have grown, keep reading up to chunk_size.
        const std::uint64_t expected = size > read_total ? size - read_total : 0;
        std::uint64_t room = std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(expected, 1));
        c.buf.resize(LEN_STRUCT.size + room + TAG_LEN);
        std::uint64_t len = 0;
        for (;;) {
            len += in.read_full(c.buf.data() + LEN_STRUCT.size + len, room - len);
            if (len < room) {
                at_end = true;
                break;
            }
            if (room == chunk) break;
            room = std::min<std::uint64_t>(chunk, room + std::max<std::uint64_t>(room / 4, 65536));
            c.buf.resize(LEN_STRUCT.size + room + TAG_LEN);
        }
        if (len == 0) return false;
        if (counter > COUNTER_MAX) throw core::OverflowError("Chunk counter overflow");
        c.buf.resize(LEN_STRUCT.size + len + TAG_LEN);
        LEN_STRUCT.pack(static_cast<std::uint32_t>(len + TAG_LEN), c.buf.data());
        c.counter = counter++;
        read_total += len;
        c.progress = read_total;
        return true;
    };
    auto work = [&](Chunk& c) {
        const std::size_t len = c.buf.size() - LEN_STRUCT.size - TAG_LEN;
        _seal_chunk(key, _make_nonce(base_nonce, c.counter),
                    std::span(c.buf.data() + LEN_STRUCT.size, len),
                    c.buf.data() + LEN_STRUCT.size + len);
    };
    auto write = [&](Chunk& c) { out.write_all(c.buf.data(), c.buf.size()); };
    auto report = [&](Chunk& c) {
        core::report(progress_callback, static_cast<std::int64_t>(c.progress),
                     static_cast<std::int64_t>(size));
    };
    const std::size_t threads = pool_size((size + chunk - 1) / chunk);
    run_chunks(threads, budget_for(threads), next, work, write, report);

    in.close();
    const std::string written = output.commit();
    core::report(progress_callback, static_cast<std::int64_t>(size),
                 static_cast<std::int64_t>(size));
    return written_path(outfile, output, written);
}

ChunkReader::ChunkReader(core::File& file, const std::string& password) : file_(file) {
    size_ = file.size();
    std::array<std::uint8_t, MAGIC.size()> magic{};
    if (file.read_full(magic.data(), magic.size()) != magic.size() ||
        !std::equal(magic.begin(), magic.end(), MAGIC.begin())) {
        throw core::ValueError(
            "File is not a Velkor Compression encrypted file (invalid magic header).");
    }
    std::array<std::uint8_t, settings::KDF_SALT_SIZE> salt{};
    if (file.read_full(salt.data(), salt.size()) != salt.size()) {
        throw core::ValueError("Truncated header (salt).");
    }
    if (file.read_full(base_nonce_.data(), base_nonce_.size()) != base_nonce_.size()) {
        throw core::ValueError("Truncated header (nonce).");
    }
    key_ = derive_key(password, salt);
    position_ = HEADER_LEN;
}

bool ChunkReader::next(std::vector<std::uint8_t>& sealed, std::uint64_t& counter) {
    std::uint8_t field[LEN_STRUCT.size];
    const std::size_t got = file_.read_full(field, sizeof field);
    if (got == 0) return false;
    if (got < sizeof field) throw core::ValueError("Truncated chunk length.");
    position_ += sizeof field;
    const std::uint32_t len = LEN_STRUCT.unpack(field);
    // Checked against what the file holds before any memory is claimed for the body.
    const std::uint64_t left = size_ > position_ ? size_ - position_ : 0;
    if (len > left) throw core::ValueError("Truncated ciphertext chunk.");
    sealed.resize(len);
    if (file_.read_full(sealed.data(), len) != len) {
        throw core::ValueError("Truncated ciphertext chunk.");
    }
    position_ += len;
    if (counter_ > COUNTER_MAX) throw core::OverflowError("Chunk counter overflow");
    counter = counter_++;
    return true;
}

void ChunkReader::open(std::vector<std::uint8_t>& sealed, std::uint64_t counter) const {
    if (sealed.size() < TAG_LEN) throw core::AuthenticationError(kAuthenticationFailed);
    const std::size_t len = sealed.size() - TAG_LEN;
    if (!_open_chunk(key_, _make_nonce(base_nonce_, counter), std::span(sealed.data(), len),
                     sealed.data() + len)) {
        throw core::AuthenticationError(kAuthenticationFailed);
    }
}

std::string decrypt_file(const std::string& infile, const std::string& outfile,
                         const std::string& password, const core::ProgressCB& progress_callback,
                         core::OnExisting on_existing) {
    refuse_same_file(infile, outfile);
    make_parent_folder(outfile);
    const std::uint64_t size = core::file_size(infile);
    core::File in = core::File::open_read(infile);
    core::AtomicFile output = core::AtomicFile::create(outfile, on_existing);
    if (output.skipped()) return {};
    core::File& out = output.file();

    ChunkReader reader(in, password);
    auto next = [&](Chunk& c) {
        if (!reader.next(c.buf, c.counter)) return false;
        c.progress = reader.position();
        return true;
    };
    auto work = [&](Chunk& c) { reader.open(c.buf, c.counter); };
    auto write = [&](Chunk& c) { out.write_all(c.buf.data(), c.buf.size() - TAG_LEN); };
    auto report = [&](Chunk& c) {
        core::report(progress_callback, static_cast<std::int64_t>(c.progress),
                     static_cast<std::int64_t>(size));
    };
    // The file does not record its chunk size: take the first chunk's as the measure of all.
    const std::uint64_t body = size > HEADER_LEN ? size - HEADER_LEN : 0;
    std::uint8_t first[LEN_STRUCT.size];
    const std::uint64_t per_chunk =
        in.read_at(first, sizeof first, HEADER_LEN) == sizeof first
            ? LEN_STRUCT.size + std::uint64_t{LEN_STRUCT.unpack(first)}
            : LEN_STRUCT.size;
    const std::size_t threads = pool_size(body / per_chunk);
    run_chunks(threads, budget_for(threads), next, work, write, report);

    in.close();
    const std::string written = output.commit();
    core::report(progress_callback, static_cast<std::int64_t>(size),
                 static_cast<std::int64_t>(size));
    return written_path(outfile, output, written);
}

namespace {

void wipe(std::string& secret) noexcept {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

std::string decrypt_asking(const std::string& infile, const std::string& outfile,
                           std::optional<std::string> given, const core::PasswordQuery& ask,
                           const core::ProgressCB& progress_callback, core::OnExisting on_existing) {
    std::exception_ptr refused;
    for (int attempt = 1; attempt <= core::PASSWORD_TRIES; ++attempt) {
        std::string typed;
        if (attempt == 1 && given) {
            typed = std::move(*given);
            wipe(*given);
        } else if (!ask) {
            if (refused) std::rethrow_exception(refused);
            throw core::ValueError("A password is needed");
        } else {
            std::optional<std::string> answer =
                ask(attempt, attempt == 1 ? core::PasswordReason::Needed : core::PasswordReason::Wrong);
            if (!answer) throw core::Cancelled();
            typed = std::move(*answer);
            wipe(*answer);
        }
        // Archives made before passwords were taken as typed had theirs trimmed: a text with
        // white space around it is tried that way too.
        std::string bare = core::trim(typed);
        std::vector<std::string*> candidates{&typed};
        if (!bare.empty() && bare != typed) candidates.push_back(&bare);
        try {
            for (std::string* candidate : candidates) {
                try {
                    std::string written =
                        decrypt_file(infile, outfile, *candidate, progress_callback, on_existing);
                    wipe(typed);
                    wipe(bare);
                    return written;
                } catch (const core::AuthenticationError&) {
                    refused = std::current_exception();
                }
            }
        } catch (...) {
            wipe(typed);
            wipe(bare);
            throw;
        }
        wipe(typed);
        wipe(bare);
    }
    std::rethrow_exception(refused);
}

}  // namespace velkor::encryption
