// The compression program's "list" and "test": what an archive holds, and whether it reads
// back sound.
#pragma once

#include <optional>
#include <string>

#include "core/queries.hpp"

namespace velkor::apps {

/// What a run reads an archive for, which settles when it needs a password.
enum class PasswordFor {
    Listing,     ///< names only: an encrypted file needs one, a ZIP's encrypted members not
    Reading,     ///< every member's data (test): both need one
    Extracting,  ///< decompress: the encrypted members of a ZIP archive need one
};

/// The password the run needs: the one given, else one typed on the terminal (without echo)
/// when reading `archive` for `use` needs one and standard input is a terminal; nullopt when
/// none is needed. Throws ValueError when one is needed and cannot be had.
std::optional<std::string> settle_password(const std::string& archive,
                                           std::optional<std::string> password, PasswordFor use);

/// The question for a password a restore of `archive` asks: typed on the terminal without echo.
/// When standard input is no terminal there is none, and an archive that needs a password
/// without a `given` one is a ValueError saying that -p gives it.
core::PasswordQuery password_prompt(const std::string& archive,
                                    const std::optional<std::string>& given);

/// Prints one line per member of `archive` (size, packed size or "-", modification time or
/// "-", a kind mark "d" folder, "*" encrypted, "-" file, and the name as stored, its control
/// characters escaped) and a total line. Returns the exit status: 0, or 1 after printing
/// "\n❌ Error: {message}".
int list_command(const std::string& archive, std::optional<std::string> password,
                 const std::string& zip_names = {});

/// Reads every member of `archive` to its end without writing anything, printing progress and
/// then either "\n✅ Test passed: {n} members, {bytes} bytes checked" or the first fault
/// ("\n❌ Test failed: '{member}': {error}"). Returns 0 when sound, 1 otherwise.
int test_command(const std::string& archive, std::optional<std::string> password,
                 const std::string& zip_names = {});

}  // namespace velkor::apps
