// The chunk cipher of the encryption unit, open to the unit's tests so that it can be checked
// against published AES-256-GCM vectors.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "encryption/encryption.hpp"

namespace velkor::encryption {

/// Seals `data` in place with AES-256-GCM under `key` and `nonce`, with no associated data, and
/// stores the TAG_LEN-byte tag in `tag`. Throws core::Error when the library fails.
void _seal_chunk(const Key& key, const std::array<std::uint8_t, NONCE_LEN>& nonce,
                 std::span<std::uint8_t> data, std::uint8_t* tag);

/// Opens `data` in place; returns false when `tag` does not verify, in which case `data` is
/// wiped and must not be used. Throws core::Error when the library fails.
bool _open_chunk(const Key& key, const std::array<std::uint8_t, NONCE_LEN>& nonce,
                 std::span<std::uint8_t> data, const std::uint8_t* tag);

}  // namespace velkor::encryption
