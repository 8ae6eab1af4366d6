// The fallback to a writable output folder: candidates, write probe, parent creation with
// retries and the guarded open for writing.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {

namespace {

constexpr const char* kFolderName = "VelkorCompression";

void create_folders(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) core::throw_file_error(ec, folder);
}

core::File open_in_mode(const std::string& path, const std::string& mode) {
    if (mode == "wb") return core::File::open_write(path, true, false);
    if (mode == "xb") return core::File::open_write(path, true, true);
    throw core::ValueError("Unsupported open mode: " + mode);
}

void refuse_overwriting(const std::string& path, const std::string& keep) {
    if (!keep.empty() && core::same_file(path, keep)) {
        throw core::ValueError("Refusing to overwrite the input file: '" + path + "'");
    }
}

}  // namespace

void _make_writable(const std::string& path) noexcept {
    // Only regular files: 0600 would lock a folder's contents away, and a device or a pipe is
    // shared with the rest of the system.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        (void)::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    }
}

std::vector<std::string> _alternative_candidates() {
    const std::string home = core::home_folder();
    return {core::join_path(core::join_path(home, "Documents"), kFolderName),
            core::join_path(core::join_path(home, "Desktop"), kFolderName),
            core::join_path(core::temp_folder(), kFolderName)};
}

std::string _get_safe_output_path(const std::string& original_path) {
    const std::vector<std::string> candidates = _alternative_candidates();
    const std::string name = core::final_component(original_path);
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
        try {
            create_folders(candidates[i]);
            _write_probe(candidates[i]);
            return core::join_path(candidates[i], name);
        } catch (const std::exception&) {
            // This candidate refuses writing; try the next one.
        }
    }
    create_folders(candidates.back());
    return core::join_path(candidates.back(), name);
}

void _write_probe(const std::string& folder) {
    // A name of its own, created exclusively: an existing "write_test.tmp" (or any other file)
    // is never opened, cut or deleted.
    std::string templ = core::join_path(folder, ".velkor-write-probe-XXXXXX");
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) core::throw_errno(folder);
    ::close(fd);
    if (::unlink(buf.data()) != 0) core::throw_errno(buf.data());
}

bool _safe_ensure_parent(const std::string& file_path, int max_retries) {
    const std::string parent = core::parent_folder(file_path);
    for (int attempt = 1; attempt <= max_retries; ++attempt) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (!ec) return true;
        if (!core::is_permission_code(ec)) return false;
        if (attempt < max_retries) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

OpenedForWrite _safe_open_for_write(const std::string& file_path, const std::string& mode,
                                    const std::string& keep) {
    refuse_overwriting(file_path, keep);
    _make_writable(file_path);
    try {
        core::File file = open_in_mode(file_path, mode);
        core::log_line("✅ Successfully opened for write: " + file_path);
        return {std::move(file), file_path};
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
    }
    const std::string alternative = _get_safe_output_path(file_path);
    core::log_line("❌ Permission denied for: " + file_path);
    core::log_line("🔄 Using alternative location: " + alternative);
    if (!_safe_ensure_parent(alternative)) {
        throw core::PermissionError("Cannot create directory for: " + alternative);
    }
    refuse_overwriting(alternative, keep);
    core::File file = open_in_mode(alternative, mode);
    core::log_line("✅ Successfully opened alternative location: " + alternative);
    return {std::move(file), alternative};
}

}  // namespace velkor::compression
