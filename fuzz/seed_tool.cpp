// Seed maker for the decrypt_file target: encrypts a file with the unit's own encrypt_file in
// chunks smaller than the console program's, so that a seed of a few hundred bytes holds
// several chunks. Usage: fuzz_seed_tool IN OUT PASSWORD CHUNK_SIZE
#include <cstdio>
#include <exception>
#include <string>

#include "encryption/encryption.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s IN OUT PASSWORD CHUNK_SIZE\n", argv[0]);
        return 2;
    }
    try {
        velkor::encryption::encrypt_file(argv[1], argv[2], argv[3], {}, std::stoll(argv[4]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
