// encryption: encrypts or decrypts one file with a password, from the console.
#include <openssl/crypto.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "common/command_line.hpp"
#include "common/console_progress.hpp"
#include "encryption/encryption.hpp"

namespace {

using namespace velkor;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string action;
    std::string input;
    std::string output;
    std::string password;
};

// Does the work and prints the result; errors are left to main, which must still wipe the password
// after them.
int run(const Options& o) {
    const auto start = Clock::now();
    // Any action but enc decrypts, which holds because main lets only enc and dec through.
    const std::string result =
        o.action == "enc" ? encryption::encrypt_file(o.input, o.output, o.password, apps::cb)
                          : encryption::decrypt_file(o.input, o.output, o.password, apps::cb);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    apps::print(stdout, "\nDone: " + result + " Time: " + apps::shortest_seconds(seconds) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Encrypt/Decrypt files (Velkor Compression)", "encryption"};
    Options o;
    app.add_option("action", o.action, "enc or dec")
        ->required()
        ->check(CLI::IsMember({"enc", "dec"}));
    app.add_option("input", o.input, "input file")->required();
    app.add_option("output", o.output, "output file")->required();
    app.add_option("-p,--password", o.password, "password")->required();

    if (const std::optional<int> status = apps::parse_command_line(app, argc, argv)) {
        return *status;
    }

    // Keeps the status instead of returning from the try block, so that success and both kinds of
    // failure reach the wipe below.
    int status = 1;
    try {
        status = run(o);
    } catch (const std::exception& e) {
        // The message never holds the password: the engine does not put it in any text.
        status = apps::report_failure(e);
    } catch (const core::Cancelled& c) {
        status = apps::report_failure(c);
    }
    // Overwrites the characters in place before o is destroyed. A plain memset could be dropped by
    // the compiler, since the memory is not read again; OPENSSL_cleanse is made to stay. An empty
    // password gives length 0.
    OPENSSL_cleanse(o.password.data(), o.password.size());
    return status;
}
