/*
 * Answers the list and test commands for an archive. Both settle the password first, then hand the
 * archive to the compression library and turn the outcome into printed text and an exit status, so
 * no std::exception or Cancelled leaves them. password_prompt serves a restore instead: it gives
 * back a question to be asked later, or finds at once that nobody can be asked. Member names and
 * error messages pass through escape_controls before they are printed.
 */
#include "inspect.hpp"

#include <cstdio>
#include <ctime>
#include <exception>
#include <vector>

#include "common/console_progress.hpp"
#include "compression/archives.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace velkor::apps {

namespace {

using compression::PasswordNeed;

std::string right(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string time_text(const std::optional<std::int64_t>& mtime) {
    // A missing time, one that cannot be converted and one that strftime cannot write all give a
    // dash padded to 19, the width of a time in the format below, so the later columns stay
    // aligned.
    if (!mtime) return right("-", 19);
    // localtime_r reads the zone once; std::localtime looks at the zone file at every call.
    const std::optional<std::tm> local = core::local_time(static_cast<std::time_t>(*mtime));
    char buf[32];
    if (!local || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &*local) == 0) {
        return right("-", 19);
    }
    return buf;
}

int failed(const char* what) {
    print(stdout, "\n❌ Error: " + core::escape_controls(what) + "\n");
    return 1;
}

}  // namespace

std::optional<std::string> settle_password(const std::string& archive,
                                           std::optional<std::string> password, PasswordFor use) {
    if (password) return password;
    const PasswordNeed need = compression::password_need(archive);
    // A need of Listing holds up list and test but not extracting; a need of Content holds up test
    // and extracting but not list. So listing an archive whose need is Content goes on without
    // asking.
    const bool needed = (need == PasswordNeed::Listing && use != PasswordFor::Extracting) ||
                        (need == PasswordNeed::Content && use != PasswordFor::Listing);
    if (!needed) return {};
    if (!core::stdin_is_terminal()) {
        throw core::ValueError("The archive is encrypted: give its password with -p: '" +
                               archive + "'");
    }
    password = core::read_hidden_line("Password: ");
    if (!password) throw core::ValueError("No password was typed");
    return password;
}

core::PasswordQuery password_prompt(const std::string& archive,
                                    const std::optional<std::string>& given) {
    // Without a terminal the only password is the given one, so an archive that needs one fails
    // here, before the restore starts. When one was given, the need is not looked up.
    if (!core::stdin_is_terminal()) {
        if (!given && compression::password_need(archive) != PasswordNeed::None) {
            throw core::ValueError("The archive is encrypted: give its password with -p: '" +
                                   archive + "'");
        }
        return {};
    }
    // The query may be asked again: the reason Wrong changes the prompt. A read that yields no
    // line throws instead of passing nullopt on.
    return [](int, core::PasswordReason reason) -> std::optional<std::string> {
        std::optional<std::string> typed = core::read_hidden_line(
            reason == core::PasswordReason::Wrong ? "Wrong password; try again: " : "Password: ");
        if (!typed) throw core::ValueError("No password was typed");
        return typed;
    };
}

int list_command(const std::string& archive, std::optional<std::string> password,
                 const std::string& zip_names) {
    try {
        password = settle_password(archive, std::move(password), PasswordFor::Listing);
        // Each member is written as it is read, a block of lines at a time: nothing is kept.
        std::string out;
        std::uint64_t size = 0;
        std::uint64_t packed = 0;
        std::uint64_t count = 0;
        bool packed_known = true;
        auto each = [&](compression::ArchiveMember&& m) {
            size += m.size;
            ++count;
            if (m.packed) {
                packed += *m.packed;
            } else {
                // One member without a packed size makes the total unknown: 10 and "-" add up to
                // "-", as 10 would pass for the whole.
                packed_known = false;
            }
            // The first match wins: an encrypted folder shows d, an encrypted symbolic link l.
            const char kind = m.is_folder                               ? 'd'
                              : m.link == compression::LinkKind::Symbolic ? 'l'
                              : m.link == compression::LinkKind::Hard     ? 'h'
                              : m.encrypted                               ? '*'
                                                                          : '-';
            std::string name = core::escape_controls(m.name);
            if (m.link != compression::LinkKind::None) {
                name += " -> " + core::escape_controls(m.link_target);
            }
            out += right(std::to_string(m.size), 14) + "  " +
                   right(m.packed ? std::to_string(*m.packed) : "-", 14) + "  " +
                   time_text(m.mtime) + "  " + kind + "  " + name + "\n";
            // Written out once 65536 bytes have gathered, so the text held does not grow with the
            // number of members.
            if (out.size() >= (64u << 10)) {
                print(stdout, out);
                out.clear();
            }
        };
        try {
            compression::for_each_member(archive, each, password, zip_names);
        } catch (...) {
            // Lines still waiting in out are printed before the error, so the listing shows the
            // members read up to the failure.
            print(stdout, out);
            throw;
        }
        out += right(std::to_string(size), 14) + "  " +
               right(packed_known && count > 0 ? std::to_string(packed) : "-", 14) + "  " +
               std::to_string(count) + (count == 1 ? " member" : " members") + "\n";
        print(stdout, out);
        return 0;
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (const core::Cancelled& c) {
        return failed(c.what());
    }
}

int test_command(const std::string& archive, std::optional<std::string> password,
                 const std::string& zip_names) {
    try {
        password = settle_password(archive, std::move(password), PasswordFor::Reading);
        const compression::TestResult r = compression::test_archive(archive, password, cb, zip_names);
        // A fault found by the test comes back as a result, not as an exception; a password that
        // cannot be had goes to the handlers below. Both give status 1.
        if (!r.ok) {
            const std::string where =
                r.member.empty() ? std::string() : "'" + core::escape_controls(r.member) + "': ";
            print(stdout, "\n❌ Test failed: " + where + core::escape_controls(r.error) + "\n");
            return 1;
        }
        print(stdout, "\n✅ Test passed: " + std::to_string(r.members) + " members, " +
                          std::to_string(r.bytes) + " bytes checked\n");
        return 0;
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (const core::Cancelled& c) {
        return failed(c.what());
    }
}

}  // namespace velkor::apps
