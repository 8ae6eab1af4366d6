// Where the console program gets a password: -p, --password-file, VELKOR_PASSWORD, or a prompt
// without echo on the terminal.
#pragma once

#include <optional>
#include <string>

#include "core/queries.hpp"
#include "velkor/commands.hpp"

namespace velkor::cli {

/// The password given without asking: -p, else the first line of --password-file, else
/// VELKOR_PASSWORD; nullopt when there is none. Throws for a password file that cannot be read.
std::optional<std::string> given_password(const PasswordOptions& options);

/// A password for a new encrypted file: the one given, else typed twice at the prompt (refused
/// when the two differ or it is empty). Throws ValueError when there is none and no terminal
/// to ask on.
std::string new_password(const PasswordOptions& options);

/// Asks at the prompt for the password of an existing file (nullopt without a terminal, or
/// when the input ends).
core::PasswordQuery password_prompt();

/// Overwrites a password's bytes.
void wipe(std::string& secret) noexcept;

}  // namespace velkor::cli
