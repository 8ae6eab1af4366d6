// The encryption unit's public interface: password-protected files made of a short header and
// independently authenticated AES-256-GCM chunks, with the key derived by scrypt.
//
// File layout: MAGIC, the salt (KDF_SALT_SIZE random bytes), the base nonce (BASE_NONCE_LEN
// random bytes), then zero or more chunks, each a LEN_STRUCT length L followed by L bytes of
// body (the ciphertext of one plain chunk and its 16-byte tag). Chunk i is sealed under the
// nonce base nonce || i (4 bytes, big-endian), with no associated data. An empty input gives
// the header alone, which has no tag to verify: it decrypts to an empty file under any password.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file.hpp"
#include "core/fs.hpp"
#include "core/progress.hpp"
#include "core/queries.hpp"
#include "settings/settings.hpp"

namespace velkor::encryption {

/// The first bytes of every encrypted file.
inline constexpr std::string_view MAGIC = "VELENC1";

/// Length in bytes of the per-file base nonce.
inline constexpr std::size_t BASE_NONCE_LEN = 8;

/// The largest chunk counter value (2^32 - 1).
inline constexpr std::uint64_t COUNTER_MAX = 4294967295ULL;

/// Length in bytes of a chunk's nonce (base nonce and counter) and of its authentication tag.
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;

/// Length in bytes of the header: magic, salt and base nonce.
inline constexpr std::size_t HEADER_LEN = MAGIC.size() + settings::KDF_SALT_SIZE + BASE_NONCE_LEN;

/// The largest `chunk_size` of encrypt_file: its length field must hold chunk size + TAG_LEN.
inline constexpr std::int64_t MAX_CHUNK_SIZE = 4294967279LL;

/// Layout of the length field in front of each encrypted chunk: a 4-byte unsigned integer,
/// big-endian.
struct LenStruct {
    static constexpr std::size_t size = 4;

    static constexpr void pack(std::uint32_t value, std::uint8_t* out) noexcept {
        out[0] = static_cast<std::uint8_t>(value >> 24);
        out[1] = static_cast<std::uint8_t>(value >> 16);
        out[2] = static_cast<std::uint8_t>(value >> 8);
        out[3] = static_cast<std::uint8_t>(value);
    }

    static constexpr std::uint32_t unpack(const std::uint8_t* in) noexcept {
        return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
               (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
    }
};
inline constexpr LenStruct LEN_STRUCT{};

/// A derived key. Its bytes are wiped when it goes away (and when it is moved from), so key
/// material never outlives its use.
class Key {
public:
    Key() noexcept = default;
    ~Key();
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return settings::KEY_LEN; }

private:
    std::array<std::uint8_t, settings::KEY_LEN> bytes_{};
};

/// True when the file at `path` begins with MAGIC; false in every other case (nothing there,
/// a folder, a file that cannot be opened or read, a file shorter than MAGIC). Reads at most
/// MAGIC.size() bytes and never fails.
bool is_encrypted_file(const std::string& path) noexcept;

/// The KEY_LEN-byte scrypt key (RFC 7914) of the password's UTF-8 bytes over `salt`. Any
/// password is accepted, the empty one included. The cost parameters default to the settings'
/// KDF_N, KDF_R and KDF_P; the memory limit handed to scrypt is what those parameters need.
/// Throws core::Error with the cryptographic library's text when the parameters are not valid
/// for scrypt.
Key derive_key(const std::string& password, std::span<const std::uint8_t> salt,
               std::uint64_t n = settings::KDF_N, std::uint32_t r = settings::KDF_R,
               std::uint32_t p = settings::KDF_P);

/// The nonce of chunk number `counter`: the BASE_NONCE_LEN bytes of `base_nonce` followed by
/// `counter` as 4 unsigned big-endian bytes. `base_nonce` must hold BASE_NONCE_LEN bytes
/// (ValueError otherwise); `counter` at most COUNTER_MAX (OverflowError otherwise).
std::array<std::uint8_t, NONCE_LEN> _make_nonce(std::span<const std::uint8_t> base_nonce,
                                                std::uint64_t counter);

/// The reading side of the format: the header of an encrypted file, then its sealed chunks in
/// order, each opened on its own (decrypt_file opens them on several threads, the archive
/// readers one after another). Sizes are checked against what the file holds before memory is
/// claimed.
class ChunkReader {
public:
    /// Reads the header from `file`'s start (which must stay open while the reader lives) and
    /// derives the key from `password`. Throws ValueError for a file that does not begin with
    /// MAGIC and for a truncated header.
    ChunkReader(core::File& file, const std::string& password);

    /// Reads the next chunk's body, still sealed, into `sealed` and gives its number in
    /// `counter`; false at the end of the file. Throws ValueError for a truncated chunk length
    /// or body, OverflowError for a chunk counter beyond COUNTER_MAX.
    bool next(std::vector<std::uint8_t>& sealed, std::uint64_t& counter);

    /// Opens the sealed body of chunk `counter` in place; the plain bytes are its first
    /// (size - TAG_LEN). Throws AuthenticationError when its tag does not verify.
    void open(std::vector<std::uint8_t>& sealed, std::uint64_t counter) const;

    /// The bytes of the file read so far, and its size.
    std::uint64_t position() const noexcept { return position_; }
    std::uint64_t size() const noexcept { return size_; }

private:
    core::File& file_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t counter_ = 0;
    std::array<std::uint8_t, BASE_NONCE_LEN> base_nonce_{};
    Key key_;
};

/// Writes the encrypted form of `infile` to `outfile`, creating the folders on the way to it.
/// The key is derived before any file is opened. Every plain chunk but the last holds
/// `chunk_size` bytes.
///
/// The output is written to a hidden temporary file beside `outfile` and takes its name only
/// when complete: after any failure (or a kill) `outfile` holds what it held before, or stays
/// absent. What is already at `outfile` is met as `on_existing` says: Replace (the default)
/// replaces a file or link, keeping a replaced file's permission bits (a folder is an
/// AlreadyExistsError); KeepBoth writes to the first free name ("secret (2).enc"); Skip writes
/// nothing and spares the key derivation. Returns `outfile` as passed when the output got that
/// name, the path written when KeepBoth chose another, and "" when Skip found the name taken.
///
/// Calls `progress_callback` (when set) after each chunk with (plain bytes read so far, size of
/// `infile`) and once more at the end with (size, size); for an empty input the only call is
/// (0, 0). Throws ValueError for a `chunk_size` outside 1..MAX_CHUNK_SIZE and for an `outfile`
/// that names the same file as `infile` (both before anything is created), NotFoundError and
/// the other FileSystemErrors for files that cannot be read or written, OverflowError "Chunk
/// counter overflow" when more than COUNTER_MAX + 1 chunks would be needed. When the system
/// gives no worker thread, the chunks are sealed on the calling thread.
std::string encrypt_file(const std::string& infile, const std::string& outfile,
                         const std::string& password,
                         const core::ProgressCB& progress_callback = {},
                         std::int64_t chunk_size = static_cast<std::int64_t>(settings::CHUNK_SIZE),
                         core::OnExisting on_existing = core::OnExisting::Replace);

/// Writes the plain content of the encrypted file `infile` to `outfile`, creating the folders
/// on the way to it. No byte of a chunk is written before its tag has verified.
///
/// The output is written as encrypt_file() writes it: `outfile` gets the plain content only
/// when every chunk has verified, and after any failure (a wrong password, a damaged chunk, a
/// full disk, a kill) holds what it held before, or stays absent. `on_existing` and the path
/// returned are as for encrypt_file().
///
/// Calls `progress_callback` (when set) after each chunk with (bytes of `infile` consumed so
/// far, size of `infile`) and once more at the end with (size, size). Throws ValueError for an
/// `outfile` that names the same file as `infile` (before anything is created), for a file that
/// does not begin with MAGIC, for a truncated header, chunk length or chunk body;
/// AuthenticationError when a chunk's tag does not verify (a wrong password or altered data);
/// OverflowError for a chunk counter beyond COUNTER_MAX; FileSystemErrors for the files.
std::string decrypt_file(const std::string& infile, const std::string& outfile,
                         const std::string& password,
                         const core::ProgressCB& progress_callback = {},
                         core::OnExisting on_existing = core::OnExisting::Replace);

/// decrypt_file() with the password `given`, else, and after each refusal, the ones `ask` gives,
/// core::PASSWORD_TRIES in all: asked (1, Needed) when none was given, (n, Wrong) after a
/// wrong one. A password with white space around it is tried without it as well (archives
/// made when passwords were trimmed). No answer ends it with core::Cancelled; without `ask`,
/// no password is the ValueError "A password is needed" and a refused one its
/// AuthenticationError. Passwords it was given or asked for are wiped once tried.
std::string decrypt_asking(const std::string& infile, const std::string& outfile,
                           std::optional<std::string> given, const core::PasswordQuery& ask,
                           const core::ProgressCB& progress_callback = {},
                           core::OnExisting on_existing = core::OnExisting::Replace);

}  // namespace velkor::encryption
