// Any bytes as an encrypted file, decrypted with a fixed password: decrypt_file either succeeds
// or raises core::Error, never crashes, hangs or leaks, writes no byte that did not come from a
// chunk whose tag verified, and leaves no output at all when it fails.
//
// The key costs about 0.7 s of scrypt per salt. Two things keep the target fast without
// changing what decrypt_file does: scrypt's results are remembered per (password, salt, cost)
// (scrypt_memo.cpp), so each salt is paid for once; and the mutator leaves the salt of its
// input in place, so new salts come only from the corpus (files made by the encryption
// program) and stay rare.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "encryption/encryption.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr const char* kPassword = "fuzz password";

}  // namespace

// Weak: the replay of stored inputs in the unit tests runs without the fuzzer.
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                                              std::size_t max_size);

// Mutates anything but the salt of a complete header, which is put back as it was.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    constexpr std::size_t from = velkor::encryption::MAGIC.size();
    constexpr std::size_t to = from + velkor::settings::KDF_SALT_SIZE;
    std::uint8_t salt[to - from];
    const bool had_salt = size >= to;
    if (had_salt) std::memcpy(salt, data + from, sizeof salt);
    const std::size_t out = LLVMFuzzerMutate(data, size, max_size);
    if (had_salt && out >= to) std::memcpy(data + from, salt, sizeof salt);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in = velkor::fuzz::write_input(data, size, "input.enc");
    const std::string out = velkor::fuzz::scratch() + "/output.bin";
    bool ok = false;
    try {
        velkor::encryption::decrypt_file(in, out, kPassword);
        ok = true;
    } catch (const velkor::core::Error&) {
    }
    // Whatever was written came out of verified chunks: it is never more than the ciphertext,
    // and chunks carry a tag each, so at most size - header - (4 + 16) bytes.
    std::error_code ec;
    const auto written = std::filesystem::file_size(out, ec);
    const std::size_t overhead = velkor::encryption::HEADER_LEN + velkor::encryption::LEN_STRUCT.size +
                                 velkor::encryption::TAG_LEN;
    if (!ec && written > 0 && (size < overhead || written > size - overhead)) {
        std::fprintf(stderr, "decrypt_file_fuzz: %ju bytes written from %zu\n",
                     static_cast<std::uintmax_t>(written), size);
        std::abort();
    }
    if (ok && ec) std::abort();  // success without an output file
    if (!ok && !ec) {
        std::fprintf(stderr, "decrypt_file_fuzz: a failure left an output of %ju bytes\n",
                     static_cast<std::uintmax_t>(written));
        std::abort();
    }
    std::filesystem::remove(out, ec);
    return 0;
}
