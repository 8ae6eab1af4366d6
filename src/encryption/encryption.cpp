#include "encryption/encryption.hpp"

#include <openssl/crypto.h>

#include "core/errors.hpp"

namespace velkor::encryption {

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

bool is_encrypted_file(const std::string&) noexcept { return false; }

Key derive_key(const std::string&, std::span<const std::uint8_t>, std::uint64_t, std::uint32_t,
               std::uint32_t) {
    throw core::NotImplementedError("derive_key");
}

std::array<std::uint8_t, NONCE_LEN> _make_nonce(std::span<const std::uint8_t>, std::uint64_t) {
    throw core::NotImplementedError("_make_nonce");
}

std::string encrypt_file(const std::string&, const std::string&, const std::string&,
                         const core::ProgressCB&, std::int64_t) {
    throw core::NotImplementedError("encrypt_file");
}

std::string decrypt_file(const std::string&, const std::string&, const std::string&,
                         const core::ProgressCB&) {
    throw core::NotImplementedError("decrypt_file");
}

}  // namespace velkor::encryption
