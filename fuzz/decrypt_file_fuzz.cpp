// Any bytes as an encrypted file, decrypted with a fixed password: decrypt_file either succeeds
// or raises core::Error, never crashes, hangs or leaks, and writes no byte that did not come
// from a chunk whose tag verified (so a failure at the first chunk leaves the output empty).
//
// The key costs about 0.7 s of scrypt per salt. Two things keep the target fast without
// changing what decrypt_file does: scrypt's results are remembered per (password, salt, cost),
// so each salt is paid for once; and the mutator leaves the salt of its input in place, so new
// salts come only from the corpus (files made by the encryption program) and stay rare.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "core/errors.hpp"
#include "encryption/encryption.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr const char* kPassword = "fuzz password";

using ScryptFn = int (*)(const char*, std::size_t, const unsigned char*, std::size_t, std::uint64_t,
                         std::uint64_t, std::uint64_t, std::uint64_t, unsigned char*, std::size_t);

}  // namespace

// Stands in for the library's function in this program: the same results, each computed once.
extern "C" int EVP_PBE_scrypt(const char* pass, std::size_t passlen, const unsigned char* salt,
                              std::size_t saltlen, std::uint64_t n, std::uint64_t r,
                              std::uint64_t p, std::uint64_t maxmem, unsigned char* key,
                              std::size_t keylen) {
    static const auto real = reinterpret_cast<ScryptFn>(::dlsym(RTLD_NEXT, "EVP_PBE_scrypt"));
    if (real == nullptr) std::abort();
    // A call without output only checks the parameters.
    if (key == nullptr) return real(pass, passlen, salt, saltlen, n, r, p, maxmem, key, keylen);
    using Args = std::tuple<std::string, std::string, std::uint64_t, std::uint64_t, std::uint64_t,
                            std::uint64_t, std::size_t>;
    static std::mutex mutex;
    static std::map<Args, std::string> known;
    Args args{std::string(pass != nullptr ? pass : "", passlen),
              std::string(reinterpret_cast<const char*>(salt), saltlen), n, r, p, maxmem, keylen};
    std::lock_guard lock(mutex);
    if (const auto it = known.find(args); it != known.end()) {
        std::memcpy(key, it->second.data(), keylen);
        return 1;
    }
    const int ok = real(pass, passlen, salt, saltlen, n, r, p, maxmem, key, keylen);
    if (ok == 1) known.emplace(std::move(args), std::string(reinterpret_cast<char*>(key), keylen));
    return ok;
}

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
    std::filesystem::remove(out, ec);
    return 0;
}
