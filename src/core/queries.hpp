// What an engine asks its caller while it works: how to meet a taken name, a password, and
// where to show a finished result. The window answers with its dialogs, the console programs
// with their options and prompts, tests with scripts. An empty function is never called: the
// operation then takes its documented default.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/fs.hpp"

namespace velkor::core {

/// Asked once for each output whose name is taken; `name` is the taken path as the user knows
/// it. Returns how to meet it (keep both, replace, skip); throws Cancelled to stop the whole
/// operation. An answer "for all" is kept by the caller, which then answers without asking.
using OnTaken = std::function<OnExisting(const std::string& name)>;

/// Why a password is asked for.
enum class PasswordReason {
    Needed,  ///< the archive needs one and none was given
    Wrong,   ///< the last one given was refused
};

/// How many passwords an operation tries, the one given included, before a wrong one ends it.
inline constexpr int PASSWORD_TRIES = 3;

/// Asked when a password is needed (`attempt` 1) or the last one was wrong (2, 3, ...).
/// Returns the password, or nothing to cancel: the engine then throws Cancelled.
using PasswordQuery =
    std::function<std::optional<std::string>(int attempt, PasswordReason reason)>;

/// Called with a finished result's folder where the product shows its result: the driver
/// programs pass the platform's file manager, the window its own choice, the console program
/// and the tests nothing.
using OpenResult = std::function<void(const std::string& folder)>;

/// The questions one operation may ask; any of them may be empty.
struct Queries {
    OnTaken on_taken;
    PasswordQuery password;
    OpenResult open_result;
};

}  // namespace velkor::core
