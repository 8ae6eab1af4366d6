// SHA1_Transform (in the WinZip AES key derivation) is deprecated in OpenSSL 3 for lack of a
// provider form; it stays exported, with the same SHA extensions as the EVP digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "compression/zip/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "compression/internal.hpp"

namespace velkor::compression {

// Each round is two SHA-1 blocks on states prepared once from the key's two pads: OpenSSL's own
// PBKDF2 sets up an HMAC per round, which takes about twice as long, and an archive of 15,000
// WinZip AES members needs 15,000 derivations.
void _pbkdf2_hmac_sha1(std::string_view password, std::string_view salt, unsigned iterations,
                       unsigned char* out, std::size_t size) {
    constexpr std::size_t kBlock = SHA_CBLOCK;
    constexpr std::size_t kDigest = SHA_DIGEST_LENGTH;
    unsigned char key[kBlock] = {};
    if (password.size() > kBlock) {
        SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
    } else {
        std::memcpy(key, password.data(), password.size());
    }
    SHA_CTX inner_pad;
    SHA_CTX outer_pad;
    unsigned char pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
    SHA1_Init(&inner_pad);
    SHA1_Update(&inner_pad, pad, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5c;
    SHA1_Init(&outer_pad);
    SHA1_Update(&outer_pad, pad, kBlock);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);

    // One block holding a digest after a pad: the digest, then SHA-1's padding for 84 bytes.
    unsigned char block[kBlock] = {};
    block[kDigest] = 0x80;
    constexpr std::uint64_t kBits = (kBlock + kDigest) * 8;
    for (int i = 0; i < 8; ++i) block[kBlock - 1 - i] = static_cast<unsigned char>(kBits >> (8 * i));
    auto digest_of = [](const SHA_CTX& state, unsigned char* to) {
        for (const SHA_LONG h : {state.h0, state.h1, state.h2, state.h3, state.h4}) {
            *to++ = static_cast<unsigned char>(h >> 24);
            *to++ = static_cast<unsigned char>(h >> 16);
            *to++ = static_cast<unsigned char>(h >> 8);
            *to++ = static_cast<unsigned char>(h);
        }
    };
    // The HMAC of the digest in `block`, into `block`.
    auto round = [&]() {
        SHA_CTX state = inner_pad;
        SHA1_Transform(&state, block);
        digest_of(state, block);
        state = outer_pad;
        SHA1_Transform(&state, block);
        digest_of(state, block);
    };

    for (std::uint32_t index = 1; size > 0; ++index) {
        const unsigned char count[4] = {static_cast<unsigned char>(index >> 24),
                                        static_cast<unsigned char>(index >> 16),
                                        static_cast<unsigned char>(index >> 8),
                                        static_cast<unsigned char>(index)};
        SHA_CTX state = inner_pad;
        SHA1_Update(&state, salt.data(), salt.size());
        SHA1_Update(&state, count, sizeof count);
        SHA1_Final(block, &state);
        state = outer_pad;
        SHA1_Update(&state, block, kDigest);
        SHA1_Final(block, &state);
        unsigned char sum[kDigest];
        std::memcpy(sum, block, kDigest);
        for (unsigned r = 1; r < iterations; ++r) {
            round();
            for (std::size_t i = 0; i < kDigest; ++i) sum[i] ^= block[i];
        }
        const std::size_t take = std::min(size, kDigest);
        std::memcpy(out, sum, take);
        out += take;
        size -= take;
        OPENSSL_cleanse(sum, sizeof sum);
    }
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(&inner_pad, sizeof inner_pad);
    OPENSSL_cleanse(&outer_pad, sizeof outer_pad);
}

}  // namespace velkor::compression
