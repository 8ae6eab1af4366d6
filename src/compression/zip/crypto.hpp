// The ZIP encryptions read: traditional PKWARE encryption and WinZip AES (PBKDF2-HMAC-SHA1
// keys, AES in counter mode, HMAC-SHA1 authentication).
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "compression/internal.hpp"
#include "core/errors.hpp"

namespace velkor::compression {

// Traditional PKWARE encryption: three keys stirred by every plain byte.
class PkwareCipher {
public:
    // The password passes through the same stirring as decrypted data, so an empty one leaves the
    // three starting keys unchanged.
    explicit PkwareCipher(std::string_view password) {
        for (const char c : password) update(static_cast<unsigned char>(c));
    }
    // The keys carry over between calls, so the member's encrypted bytes must arrive in order and
    // without gaps, in pieces of any size.
    void decrypt(char* data, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            // Key 2 alone makes the key stream byte. With the starting keys, t is 0x7890 | 2 =
            // 0x7892, and bits 8 to 15 of 0x7892 * 0x7893 give 0xAB. The 16-bit mask keeps the
            // product within 32 bits.
            const std::uint32_t t = (keys_[2] | 2) & 0xFFFF;
            const auto plain = static_cast<unsigned char>(
                static_cast<unsigned char>(data[i]) ^ static_cast<unsigned char>((t * (t ^ 1)) >> 8));
            // The keys take the plain byte, not the encrypted one, so one wrong byte spoils the
            // bytes after it.
            update(plain);
            data[i] = static_cast<char>(plain);
        }
    }

private:
    // One table step of CRC-32, without the inversions before and after that zlib's crc32()
    // applies.
    static std::uint32_t crc_step(std::uint32_t k, unsigned char c) noexcept {
        return static_cast<std::uint32_t>(table_[(k ^ c) & 0xFF]) ^ (k >> 8);
    }
    // The order matters: key 1 takes the low byte of the new key 0, and key 2 the top byte of the
    // new key 1.
    void update(unsigned char c) noexcept {
        keys_[0] = crc_step(keys_[0], c);
        keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
        keys_[2] = crc_step(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
    }
    inline static const z_crc_t* table_ = get_crc_table();
    std::uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

// WinZip AES: keys from PBKDF2-HMAC-SHA1 (1000 rounds) over the member's salt, AES in counter
// mode with a little-endian counter from 1, and HMAC-SHA1 over the encrypted bytes, of which
// the first 10 bytes are stored after the data.
class WinZipAes {
public:
    static constexpr std::size_t kVerifier = 2;
    static constexpr std::size_t kMac = 10;
    // Strengths 1, 2 and 3 give salts of 8, 12 and 16 bytes.
    static std::size_t salt_size(std::uint8_t strength) noexcept { return 4u * (strength + 1u); }

    /// Derives the keys; false when the password verifier refuses the password.
    bool start(std::string_view password, std::uint8_t strength, std::string_view salt_and_verifier) {
        // Strengths 1 to 3 give keys of 16, 24 and 32 bytes. `salt_and_verifier` must hold the
        // salt and two more bytes. The counter and stream position are not reset here, so each
        // member needs a new object.
        const std::size_t key_size = 8u * (strength + 1u);
        const std::size_t salt = salt_size(strength);
        // Laid out as cipher key, HMAC key, verifier. Strength 3 fills all 66 bytes, so no higher
        // strength may be passed.
        std::array<unsigned char, 2 * 32 + kVerifier> keys{};
        _pbkdf2_hmac_sha1(password, salt_and_verifier.substr(0, salt), 1000, keys.data(),
                          2 * key_size + kVerifier);
        // Two bytes let about one wrong password in 65,536 through; only authentic() settles the
        // matter.
        if (std::memcmp(keys.data() + 2 * key_size, salt_and_verifier.data() + salt, kVerifier) != 0) {
            OPENSSL_cleanse(keys.data(), keys.size());
            return false;
        }
        // ECB encrypts bare counter blocks for refill(), because OpenSSL's own counter mode counts
        // big-endian.
        const EVP_CIPHER* cipher = strength == 1   ? EVP_aes_128_ecb()
                                   : strength == 2 ? EVP_aes_192_ecb()
                                                   : EVP_aes_256_ecb();
        cipher_.reset(EVP_CIPHER_CTX_new());
        mac_.reset(EVP_MAC_CTX_new(mac_algorithm()));
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                     OSSL_PARAM_construct_end()};
        // The result is kept rather than thrown on at once, so that the keys are wiped on failure
        // too.
        const bool ok = cipher_ && mac_ &&
                        EVP_EncryptInit_ex(cipher_.get(), cipher, nullptr, keys.data(), nullptr) == 1 &&
                        EVP_CIPHER_CTX_set_padding(cipher_.get(), 0) == 1 &&
                        EVP_MAC_init(mac_.get(), keys.data() + key_size, key_size, params) == 1;
        OPENSSL_cleanse(keys.data(), keys.size());
        if (!ok) throw core::ExtractionError("Cannot start WinZip AES decryption");
        return true;
    }

    /// Authenticates and decrypts `n` bytes in place.
    void decrypt(char* data, std::size_t n) {
        // The HMAC covers encrypted bytes, so it must run before the loop overwrites them. The
        // plain bytes are unconfirmed until authentic() returns true.
        if (EVP_MAC_update(mac_.get(), reinterpret_cast<const unsigned char*>(data), n) != 1) {
            throw core::ExtractionError("WinZip AES authentication failed");
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (used_ == stream_.size()) refill();
            data[i] = static_cast<char>(data[i] ^ stream_[used_++]);
        }
    }

    /// Whether the stored authentication code matches the data decrypted.
    bool authentic(std::string_view stored) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        std::size_t len = 0;
        // This finishes the HMAC, so call it once, after the last decrypt().
        if (EVP_MAC_final(mac_.get(), mac, &len, sizeof mac) != 1 || len < kMac) return false;
        return stored.size() == kMac && std::memcmp(mac, stored.data(), kMac) == 0;
    }

private:
    struct CipherFree {
        void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
    };
    struct MacFree {
        void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
    };
    // Fetched once and kept for the life of the process, which spares a lookup per member.
    static EVP_MAC* mac_algorithm() {
        static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        return mac;
    }
    // The next blocks of key stream: the counters, each encrypted.
    void refill() {
        // Zeroed, so the upper eight bytes of each 16-byte counter block stay zero.
        std::array<unsigned char, sizeof stream_> counters{};
        for (std::size_t b = 0; b < counters.size(); b += 16) {
            // Raised before use, so the first refill covers counters 1 to 256, and 256 is stored
            // as 00 01 followed by zeros.
            ++counter_;
            for (std::size_t i = 0; i < 8; ++i) counters[b + i] = static_cast<unsigned char>(counter_ >> (8 * i));
        }
        int len = 0;
        if (EVP_EncryptUpdate(cipher_.get(), stream_.data(), &len, counters.data(),
                              static_cast<int>(counters.size())) != 1 ||
            static_cast<std::size_t>(len) != stream_.size()) {
            throw core::ExtractionError("WinZip AES decryption failed");
        }
        used_ = 0;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
    std::unique_ptr<EVP_MAC_CTX, MacFree> mac_;
    // The size must stay a multiple of the 16-byte AES block, or refill() would write past its
    // counters.
    std::array<unsigned char, 4096> stream_{};
    // Starts at the end, so the first byte decrypted triggers refill().
    std::size_t used_ = stream_.size();
    std::uint64_t counter_ = 0;
};

}  // namespace velkor::compression
