// The compression program's "list" and "test": what an archive holds, and whether it reads
// back sound.
#pragma once

#include <optional>
#include <string>

namespace velkor::apps {

/// Prints one line per member of `archive` (size, packed size or "-", modification time or
/// "-", a kind mark "d" folder, "*" encrypted, "-" file, and the name as stored, its control
/// characters escaped) and a total line. Returns the exit status: 0, or 1 after printing
/// "\n❌ Error: {message}".
int list_command(const std::string& archive, std::optional<std::string> password);

/// Reads every member of `archive` to its end without writing anything, printing progress and
/// then either "\n✅ Test passed: {n} members, {bytes} bytes checked" or the first fault
/// ("\n❌ Test failed: '{member}': {error}"). Returns 0 when sound, 1 otherwise.
int test_command(const std::string& archive, std::optional<std::string> password);

}  // namespace velkor::apps
