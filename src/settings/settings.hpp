// Configuration compiled into the program: block size, the mode table and the key-derivation
// constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::settings {

/// Block size of the streaming reads of compression, encryption chunks and joining.
inline constexpr std::size_t CHUNK_SIZE = 1048576;

/// Key derivation (scrypt) and key length.
inline constexpr std::size_t KDF_SALT_SIZE = 16;
inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::uint64_t KDF_N = 131072;  // 2^17
inline constexpr std::uint32_t KDF_R = 8;
inline constexpr std::uint32_t KDF_P = 1;

/// One archive mode: its file extension, which writer serves it ("zstd", "zip" or "tqzip")
/// and, for the Zstandard-based modes, the level.
struct Mode {
    std::string ext;
    std::string type;
    std::optional<int> level;
};

/// The mode table, ordered by key as the system lists it.
class ModeTable {
public:
    using Entry = std::pair<std::string, Mode>;

    explicit ModeTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    /// The entry of `key`, or nullptr when the table lacks it.
    const Mode* find(const std::string& key) const noexcept;
    Mode* find(const std::string& key) noexcept;

    /// The keys in table order.
    std::vector<std::string> keys() const;

    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

/// "tqh", "tqm", "tq", "zip", "tqzip". Shared by the whole process; only the compression
/// command line changes a level, once, before its one call.
extern ModeTable MODES;

}  // namespace velkor::settings
