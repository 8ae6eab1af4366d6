// Linked into a program, stands in for the cryptographic library's EVP_PBE_scrypt: the same
// results, each computed once per process. A program that derives the same key again and
// again (a fuzz target, the truncation tests) then pays scrypt's cost once per salt.
#include <dlfcn.h>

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
