#include "core/paths.hpp"

#include "core/fs.hpp"
#include "core/fs_internal.hpp"

namespace velkor::core {

char preferred_separator() noexcept {
#ifdef _WIN32
    return '\\';
#else
    return '/';
#endif
}

bool is_separator(char c) noexcept {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

namespace {

#ifdef _WIN32
bool is_drive(std::string_view path, std::size_t at) {
    // The size test comes first, so an `at` equal to the length gives false instead of a read past
    // the end.
    return path.size() >= at + 2 && path[at + 1] == ':' &&
           ((path[at] >= 'A' && path[at] <= 'Z') || (path[at] >= 'a' && path[at] <= 'z'));
}

// The end of the component that starts at `at`, and of the separator after it.
std::size_t past_component(std::string_view path, std::size_t at) {
    while (at < path.size() && !is_separator(path[at])) ++at;
    if (at < path.size()) ++at;
    return at;
}
#endif

// The root part of a path: a leading separator (and on Windows a drive designator, a UNC
// share "\\server\share\", or the prefixes "\\?\" and "\\.\" with what they lead to).
std::size_t root_length(std::string_view path) {
    std::size_t n = 0;
#ifdef _WIN32
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3])) {
            // A drive takes characters 4 and 5, so the root is 7 long with a separator behind it
            // and 6 without.
            if (is_drive(path, 4)) return path.size() > 6 && is_separator(path[6]) ? 7 : 6;
            const std::string_view kind = path.substr(4, 4);
            if (kind.size() == 4 && (kind[0] == 'U' || kind[0] == 'u') && (kind[1] == 'N' || kind[1] == 'n') &&
                (kind[2] == 'C' || kind[2] == 'c') && is_separator(kind[3])) {
                // Server and share both belong to the root: in "\\?\UNC\srv\shr\x" the inner call
                // gives 12, the outer 16, and only "x" is left.
                return past_component(path, past_component(path, 8));
            }
            return past_component(path, 4);  // a device: \\.\pipe\ ...
        }
        return past_component(path, past_component(path, 2));
    }
    if (is_drive(path, 0)) n = 2;
#endif
    if (n < path.size() && is_separator(path[n])) ++n;
    return n;
}

}  // namespace

std::string normalised_path(std::string_view path) {
#ifdef _WIN32
    // "C:notes.txt" is notes.txt in drive C's current folder, which only the system knows; as
    // text, "C:" and a separator would make it the drive's root.
    if (is_drive(path, 0) && (path.size() == 2 || !is_separator(path[2]))) {
        const std::string folder = drive_current_folder(path.substr(0, 2));
        if (folder.size() > 2 && is_drive(folder, 0) && is_separator(folder[2])) {
            return normalised_path(folder + preferred_separator() + std::string(path.substr(2)));
        }
    }
#endif
    const std::size_t root_len = root_length(path);
    std::string out(path.substr(0, root_len));
    for (char& c : out) {
        if (is_separator(c)) c = preferred_separator();
    }
    const std::string root = out;
    std::size_t i = root_len;
    while (i < path.size()) {
        while (i < path.size() && is_separator(path[i])) ++i;
        std::size_t j = i;
        while (j < path.size() && !is_separator(path[j])) ++j;
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (out.size() > root.size()) out += preferred_separator();
            out += part;
        }
        i = j;
    }
    if (out.empty()) return ".";
    return out;
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string text(folder);
    // Not a second separator after a root "/": on Windows two would begin a UNC path.
    bool separate = text.empty() || !is_separator(text.back());
#ifdef _WIN32
    // Nor one after "C:", which would make its current folder the drive's root.
    if (text.size() == 2 && is_drive(text, 0)) separate = false;
#endif
    if (separate) text += preferred_separator();
    text += name;
    return normalised_path(text);
}

std::string final_component(std::string_view path) {
    const std::string norm = normalised_path(path);
    if (norm == ".") return "";
    const std::size_t root_len = root_length(norm);
    if (root_len == norm.size()) return "";
    // Walks back to the last separator but not into the root, so on Windows "C:x" gives "x".
    std::size_t pos = norm.size();
    while (pos > root_len && !is_separator(norm[pos - 1])) --pos;
    return norm.substr(pos);
}

std::string name_suffix(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
    return std::string(name.substr(dot));
}

std::string name_stem(std::string_view name) {
    const std::string suffix = name_suffix(name);
    // Without a suffix nothing is taken off: ".profile" and "a." come back whole, while "a.tar.gz"
    // gives "a.tar".
    return std::string(name.substr(0, name.size() - suffix.size()));
}

std::string parent_folder(std::string_view path) {
    const std::string norm = normalised_path(path);
    const std::size_t root_len = root_length(norm);
    // A root is its own parent, so a loop that climbs must stop when the result no longer changes.
    if (root_len == norm.size()) return norm;
    std::size_t pos = norm.size();
    while (pos > root_len && !is_separator(norm[pos - 1])) --pos;
    // "a" gives "."; "/a" stops at the root and keeps its separator, giving "/"; "/a/b" loses the
    // separator before "b", giving "/a".
    if (pos == 0) return ".";
    if (pos == root_len) return norm.substr(0, root_len);
    return norm.substr(0, pos - 1);
}

std::string absolute_path(std::string_view path) {
    if (!path.empty() && is_separator(path[0])) return std::string(path);
#ifdef _WIN32
    if (path.size() >= 3 && path[1] == ':' && is_separator(path[2])) return std::string(path);
    if (is_drive(path, 0)) return normalised_path(path);
#endif
    std::string cwd = current_folder();
    if (path.empty()) return cwd;
    if (!cwd.empty() && !is_separator(cwd.back())) cwd += preferred_separator();
    return cwd + std::string(path);
}

}  // namespace velkor::core
