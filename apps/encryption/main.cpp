// encryption: encrypts or decrypts one file with a password, from the console.
#include <CLI/CLI.hpp>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "common/console_progress.hpp"
#include "encryption/encryption.hpp"

namespace {

using namespace velkor;
using Clock = std::chrono::steady_clock;

bool g_progress_shown = false;

// The console progress printer, remembering that the progress line is open.
void progress(std::int64_t processed, std::int64_t total) {
    g_progress_shown = true;
    apps::cb(processed, total);
}

void print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

struct Options {
    std::string action;
    std::string input;
    std::string output;
    std::string password;
};

int run(const Options& o) {
    const auto start = Clock::now();
    const std::string result =
        o.action == "enc" ? encryption::encrypt_file(o.input, o.output, o.password, progress)
                          : encryption::decrypt_file(o.input, o.output, o.password, progress);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    print(stdout, "\nDone: " + result + " Time: " + apps::shortest_seconds(seconds) + "\n");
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

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        print(stdout, app.help());
        return 0;
    } catch (const CLI::ParseError& e) {
        print(stderr, std::string(e.what()) + "\n" + app.help());
        return 2;
    }

    int status = 1;
    try {
        status = run(o);
    } catch (const std::exception& e) {
        // The message never holds the password: the engine does not put it in any text.
        if (g_progress_shown) print(stdout, "\n");
        print(stderr, std::string("Error: ") + e.what() + "\n");
    }
    OPENSSL_cleanse(o.password.data(), o.password.size());
    return status;
}
