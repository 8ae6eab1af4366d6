// Linked into a program, stands in for the cryptographic library's EVP_PBE_scrypt: the same
// results, each computed once per process. A program that derives the same key again and
// again (a fuzz target, the truncation tests) then pays scrypt's cost once per salt.
// Where the library is linked statically (Windows), the linker's --wrap=EVP_PBE_scrypt sends
// the calls here instead, and the real function is __real_EVP_PBE_scrypt.
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

namespace {

using ScryptFn = int (*)(const char*, std::size_t, const unsigned char*, std::size_t, std::uint64_t,
                         std::uint64_t, std::uint64_t, std::uint64_t, unsigned char*, std::size_t);

}  // namespace

#ifdef _WIN32
extern "C" int __real_EVP_PBE_scrypt(const char*, std::size_t, const unsigned char*, std::size_t,
                                     std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                     unsigned char*, std::size_t);
#define VELKOR_SCRYPT_ENTRY __wrap_EVP_PBE_scrypt
#else
#define VELKOR_SCRYPT_ENTRY EVP_PBE_scrypt
#endif

extern "C" int VELKOR_SCRYPT_ENTRY(const char* pass, std::size_t passlen, const unsigned char* salt,
                                   std::size_t saltlen, std::uint64_t n, std::uint64_t r,
                                   std::uint64_t p, std::uint64_t maxmem, unsigned char* key,
                                   std::size_t keylen) {
#ifdef _WIN32
    static const ScryptFn real = &__real_EVP_PBE_scrypt;
#else
    static const auto real = reinterpret_cast<ScryptFn>(::dlsym(RTLD_NEXT, "EVP_PBE_scrypt"));
#endif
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
