#include "core/platform.hpp"

#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"

namespace velkor::core {

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() { (void)remove_tree(path_); }

namespace {

std::mutex& open_mutex() {
    static std::mutex m;
    return m;
}

OpenFolderFn& open_fn() {
    static OpenFolderFn fn;
    return fn;
}

}  // namespace

bool open_folder(const std::string& folder) {
    OpenFolderFn fn;
    {
        std::lock_guard lock(open_mutex());
        fn = open_fn();
    }
    return fn ? fn(folder) : _start_file_manager(folder);
}

OpenFolderFn set_open_folder(OpenFolderFn fn) {
    std::lock_guard lock(open_mutex());
    OpenFolderFn previous = std::move(open_fn());
    open_fn() = std::move(fn);
    return previous;
}

std::string numbered_name(std::string_view name, unsigned n) {
    const std::string suffix = name_suffix(name);
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    return std::string(stem) + " (" + std::to_string(n) + ")" + suffix;
}

}  // namespace velkor::core
