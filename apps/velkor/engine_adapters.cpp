/*
 * Puts password handling and input checks between the command line and the compression, encryption
 * and part-joining engines. Restoring goes through one retry loop for passwords: an encrypted file
 * is first decrypted into a scratch folder, and the copy then takes the same path as an archive
 * that was plain from the start. Compressing with a password runs the other way, building the
 * archive in a scratch folder and encrypting it to the target. Those scratch folders must live
 * until the last engine call that reads from them. For joining, the part names are turned into a
 * checked, ordered list before any data is joined.
 */
#include "velkor/engine_adapters.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "encryption/encryption.hpp"
#include "splitmerge/splitmerge.hpp"

namespace velkor::cli {

namespace {

// Counts passwords tried, not prompts: one supplied in the request uses up the first try, which
// leaves two prompts after it.
constexpr int kPasswordTries = 3;

// Runs `body` with a password, asking again while it is refused.
template <class Body>
std::string with_password(const RestoreRequest& request, bool needed, const Body& body) {
    std::optional<std::string> password = request.password;
    // Without `needed` the body runs with no password at all, and a prompt comes only if it throws
    // AuthenticationError.
    if (!password && needed) {
        if (request.ask) password = request.ask(1, core::PasswordReason::Needed);
        if (!password) {
            throw core::ValueError("a password is needed: give it at the prompt, with "
                                   "--password-file or in VELKOR_PASSWORD");
        }
    }
    for (int attempt = 1;; ++attempt) {
        try {
            return body(password);
        } catch (const core::AuthenticationError&) {
            // A bare `throw` passes on the engine's own error, so the caller sees the refusal
            // itself when the tries run out, nobody can be asked, or the prompt gives nothing.
            // Other exceptions leave the loop at once.
            if (attempt >= kPasswordTries || !request.ask) throw;
            password = request.ask(attempt + 1, core::PasswordReason::Wrong);
            if (!password) throw;
        }
    }
}

std::string restore_plain(const std::string& archive, const std::optional<std::string>& out,
                          const std::vector<std::string>& members,
                          const core::ProgressCB& progress, const RestoreRequest& request,
                          const std::optional<std::string>& password) {
    RestoreRequest inner = request;
    // A password passed as argument wins over the one in the request; without one the request's
    // stays in force.
    if (password) inner.password = password;
    const bool needed = compression::password_need(archive) != compression::PasswordNeed::None;
    return with_password(inner, needed, [&](const std::optional<std::string>& pw) {
        if (members.empty()) {
            return compression::decompress(archive, out, progress, request.on_existing, pw);
        }
        return compression::extract_members(archive, out.value_or(core::parent_folder(archive)),
                                            members, progress, request.on_existing, pw);
    });
}

// The part number of `name` ("x.part007" gives 7) and its base ("x"), when it is a part.
std::optional<std::pair<std::string, std::uint64_t>> part_of(const std::string& path) {
    const std::size_t at = path.rfind(".part");
    if (at == std::string::npos) return std::nullopt;
    const std::string digits = path.substr(at + 5);
    // Eighteen digits stay below 10^18, which fits 64 bits, so std::stoull cannot overflow.
    // Leading zeros don't count: "x.part7" and "x.part007" are both part 7.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(path.substr(0, at), std::stoull(digits));
}

}  // namespace

std::string restore(const std::string& archive, const std::optional<std::string>& out,
                    const std::vector<std::string>& members, const core::ProgressCB& progress,
                    const RestoreRequest& request) {
    if (!encryption::is_encrypted_file(archive)) {
        return restore_plain(archive, out, members, progress, request, request.password);
    }
    // The decrypted copy keeps the archive's name, whose ending picks the container, in a
    // private folder on the destination's file system, removed again however this ends.
    const std::string place = out ? (core::is_folder(*out) ? *out : core::parent_folder(*out))
                                  : core::parent_folder(archive);
    core::ScratchFolder stage = core::ScratchFolder::create(core::Folder::open(place));
    const std::string copy = stage.hold(core::final_component(archive));
    // `needed` is true, so with_password throws rather than call the body without a password, and
    // `*password` is valid. Replace lets a second try write over whatever a refused one left under
    // the same name.
    with_password(request, true, [&](const std::optional<std::string>& password) {
        return encryption::decrypt_file(archive, copy, *password, progress,
                                        core::OnExisting::Replace);
    });
    RestoreRequest inner = request;
    // The password that opened the outer file is not tried on the archive inside; if that one
    // needs a password too, it is asked for separately with a new count of tries.
    inner.password.reset();
    // The destination is spelled out because the copy's own parent is the scratch folder, which
    // goes away when `stage` is destroyed.
    return restore_plain(copy, out.value_or(core::parent_folder(archive)), members, progress,
                         inner, std::nullopt);
}

std::string compress_archive(const std::vector<std::string>& inputs,
                             const std::optional<std::string>& out, const std::string& mode,
                             const core::ProgressCB& progress, core::OnExisting on_existing,
                             const std::optional<std::string>& password) {
    const auto make = [&](const std::optional<std::string>& where, core::OnExisting policy) {
        return inputs.size() == 1
                   ? compression::compress(inputs.front(), where, mode, progress, policy)
                   : compression::compress_many(inputs, where, mode, progress, policy);
    };
    if (!password) return make(out, on_existing);

    const settings::Mode* m = compression::MODES.find(mode);
    if (m == nullptr) return make(out, on_existing);  // the engine names the unknown mode
    const std::string input = core::normalised_path(inputs.front());
    // The extension is appended, not swapped: "a.txt" with ".zip" becomes "a.txt.zip". An empty
    // `out` counts as none.
    const std::string target =
        out && !out->empty()
            ? core::normalised_path(*out)
            : core::join_path(core::parent_folder(input), core::final_component(input) + m->ext);
    // Checked before the costly work; the empty string returned tells that nothing was written.
    if (on_existing == core::OnExisting::Skip && core::path_exists(target)) return {};
    core::ScratchFolder stage =
        core::ScratchFolder::create(core::Folder::open(core::parent_folder(target)));
    // The plain archive has the output's own name, which a bundle's record is made from.
    const std::string plain = stage.hold(core::final_component(target));
    // Replace concerns only the scratch copy. The caller's policy is applied to the real target by
    // encrypt_file, which runs once the plain archive is complete.
    const std::string made = make(plain, core::OnExisting::Replace);
    return encryption::encrypt_file(made, target, *password, progress,
                                    static_cast<std::int64_t>(settings::CHUNK_SIZE), on_existing);
}

std::string joined_name(const std::string& first_part) {
    // A name without a part ending comes back unchanged; "dir/x.part001" gives "dir/x", folder
    // included.
    const auto part = part_of(first_part);
    return part ? part->first : first_part;
}

std::vector<std::string> settle_parts(const std::vector<std::string>& named) {
    std::map<std::uint64_t, std::string> given;
    std::string base;
    for (const std::string& name : named) {
        const auto part = part_of(core::normalised_path(name));
        if (!part) {
            throw core::ValueError("'" + name + "' is no part file (NAME.part001, NAME.part002 ...)");
        }
        if (base.empty()) base = part->first;
        if (part->first != base) {
            throw core::ValueError("'" + name + "' is a part of another file than '" + base + "'");
        }
        // The key is the number, so two spellings of one part, such as ".part1" and ".part001",
        // are refused as well.
        if (!given.emplace(part->second, core::normalised_path(name)).second) {
            throw core::ValueError("part " + std::to_string(part->second) + " is named twice");
        }
    }
    if (given.empty()) throw core::ValueError("no part to join");

    // Everything of the set that lies beside the parts.
    std::map<std::uint64_t, std::string> found;
    for (const std::string& p : splitmerge::find_parts_for_file(base).first) {
        if (const auto part = part_of(p); part && part->first == base) found.emplace(part->second, p);
    }
    std::map<std::uint64_t, std::string> parts = given;
    // A single named part stands for the whole set found beside it: naming x.part001 next to parts
    // 2 and 3 joins all three. If the search did not turn up the named part itself, the next line
    // goes back to it alone. Two or more names are taken exactly as given.
    if (given.size() == 1) parts = found.empty() ? given : found;
    if (given.size() == 1 && !found.empty() && !found.count(given.begin()->first)) parts = given;

    const std::string shown = core::final_component(base);
    if (parts.begin()->first != 1) {
        throw core::ValueError("the first part (" + shown + ".part001) is missing");
    }
    std::uint64_t expected = 1;
    // The map runs in ascending order, so the first mismatch is the lowest gap: with parts 1, 2
    // and 4, part 3 is reported missing and 4 as the next one found.
    for (const auto& [number, path] : parts) {
        if (number != expected) {
            throw core::ValueError("part " + std::to_string(expected) + " of " + shown +
                                   " is missing (the next one found is part " +
                                   std::to_string(number) + ")");
        }
        ++expected;
    }
    // Naming parts 1 and 2 while 3 lies beside them would give a cut-off file without any error,
    // so it is refused.
    if (const auto next = found.upper_bound(parts.rbegin()->first); next != found.end()) {
        throw core::ValueError("'" + next->second + "' follows the parts given: name them all, "
                               "or only the first");
    }
    std::vector<std::string> ordered;
    std::uint64_t first_size = 0;
    for (const auto& [number, path] : parts) {
        const std::uint64_t size = core::file_size(path);
        if (number == 1) first_size = size;
        const bool last = number == parts.rbegin()->first;
        // Parts before the last must equal the first in size, and the last may be smaller but not
        // empty: 100, 100, 40 passes, while 100, 90, 40 and 100, 100, 120 fail. A lone part may be
        // empty, which stands for an empty file. Part 1 comes first in the map, so `first_size` is
        // set before it is compared.
        if ((!last && size != first_size) || (last && size > first_size) ||
            (last && size == 0 && parts.size() > 1)) {
            throw core::ValueError("the part sizes do not add up: '" + path + "' has " +
                                   std::to_string(size) + " bytes where the first part has " +
                                   std::to_string(first_size));
        }
        ordered.push_back(path);
    }
    return ordered;
}

}  // namespace velkor::cli
