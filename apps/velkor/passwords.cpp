/*
 * Turns the password options into a password, or asks for one on the terminal. new_password()
 * takes what given_password() finds and prompts only when it finds nothing, while
 * password_prompt() returns a query to be called later, for existing files. No state is kept
 * between calls.
 */
#include "velkor/passwords.hpp"

#include <openssl/crypto.h>

#include "core/errors.hpp"
#include "core/file.hpp"
#include "core/fs.hpp"

namespace velkor::cli {

namespace {

std::string first_line(const std::string& path) {
    core::File file = core::File::open_read(path);
    std::string text;
    char buf[4096];
    // A password is one line: a file of more than 64 KiB is not a password file.
    while (text.size() < (64u << 10)) {
        const std::size_t n = file.read_some(buf, sizeof buf);
        if (n == 0) break;
        text.append(buf, n);
        if (text.find('\n') != std::string::npos) break;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    // Without a newline `end` is npos and substr() takes the whole text. "abc\r\n" gives "abc\r"
    // here and "abc" once the carriage return is dropped below.
    const std::size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    wipe(text);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

// Overwrites before clear(), which sets the size to 0 and would leave nothing to cover.
// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void wipe(std::string& secret) noexcept {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::optional<std::string> given_password(const PasswordOptions& options) {
    if (options.given) return options.given;
    if (options.file) return first_line(*options.file);
    return core::environment_variable("VELKOR_PASSWORD");
}

std::string new_password(const PasswordOptions& options) {
    if (std::optional<std::string> given = given_password(options)) return std::move(*given);
    if (!core::stdin_is_terminal()) {
        throw core::ValueError("a password is needed and there is no terminal to ask on: give "
                               "it with --password-file or in VELKOR_PASSWORD");
    }
    std::optional<std::string> first = core::read_hidden_line("Password: ");
    if (!first || first->empty()) throw core::ValueError("no password was typed");
    std::optional<std::string> again = core::read_hidden_line("Password (again): ");
    // Input that ends at the second prompt counts as a difference. The comparison has to come
    // before `again` is wiped.
    const bool same = again && *again == *first;
    if (again) wipe(*again);
    if (!same) {
        wipe(*first);
        throw core::ValueError("the two passwords differ");
    }
    return std::move(*first);
}

core::PasswordQuery password_prompt() {
    return [](int attempt, core::PasswordReason reason) -> std::optional<std::string> {
        if (!core::stdin_is_terminal()) return std::nullopt;
        // `attempt` shows only after a refusal: attempt 2 with three tries reads "(2 of 3)".
        const std::string prompt = reason == core::PasswordReason::Wrong
                                       ? "Wrong password; try again (" + std::to_string(attempt) +
                                             " of " + std::to_string(core::PASSWORD_TRIES) + "): "
                                       : "Password: ";
        return core::read_hidden_line(prompt);
    };
}

}  // namespace velkor::cli
