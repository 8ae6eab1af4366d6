#include "core/paths.hpp"

#include "core/fs.hpp"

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

// The root part of a path: a leading separator (and on Windows a drive designator).
std::size_t root_length(std::string_view path) {
    std::size_t n = 0;
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        n = 2;
    }
#endif
    if (n < path.size() && is_separator(path[n])) ++n;
    return n;
}

}  // namespace

std::string normalised_path(std::string_view path) {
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
    text += preferred_separator();
    text += name;
    return normalised_path(text);
}

std::string final_component(std::string_view path) {
    const std::string norm = normalised_path(path);
    if (norm == ".") return "";
    const std::size_t root_len = root_length(norm);
    if (root_len == norm.size()) return "";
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
    return std::string(name.substr(0, name.size() - suffix.size()));
}

std::string parent_folder(std::string_view path) {
    const std::string norm = normalised_path(path);
    const std::size_t root_len = root_length(norm);
    if (root_len == norm.size()) return norm;
    std::size_t pos = norm.size();
    while (pos > root_len && !is_separator(norm[pos - 1])) --pos;
    if (pos == 0) return ".";
    if (pos == root_len) return norm.substr(0, root_len);
    return norm.substr(0, pos - 1);
}

std::string absolute_path(std::string_view path) {
    if (!path.empty() && is_separator(path[0])) return std::string(path);
#ifdef _WIN32
    if (path.size() >= 3 && path[1] == ':' && is_separator(path[2])) return std::string(path);
#endif
    std::string cwd = current_folder();
    if (path.empty()) return cwd;
    if (!cwd.empty() && !is_separator(cwd.back())) cwd += preferred_separator();
    return cwd + std::string(path);
}

}  // namespace velkor::core
