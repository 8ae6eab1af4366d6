// The fallback to a writable output folder: candidates, write probe, parent creation with
// retries and the guarded open for writing.
#include <chrono>
#include <thread>
#include <vector>

#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"

namespace velkor::compression {

namespace {

constexpr const char* kFolderName = "VelkorCompression";

// The alternative output folder: created owner-only when missing, and used only when it is a
// real folder of this user (not a link, not another account's), since a folder that others
// control could redirect what is written there.
void prepare_private_folder(const std::string& folder) {
    core::create_folders(core::parent_folder(folder));
    const core::Folder parent = core::Folder::open(core::parent_folder(folder));
    const std::string name = core::final_component(folder);
    if (!parent.info(name)) (void)parent.child(name, true, 0700);
    const std::optional<core::FileInfo> info = parent.info(name);
    if (!info || info->type != core::FileType::Folder || !info->owned_by_user) {
        throw core::PermissionError("The alternative output folder is not a private folder of "
                                    "this user: '" + folder + "'");
    }
}

void refuse_overwriting(const std::string& path, const std::string& keep) {
    if (!keep.empty() && core::same_file(path, keep)) {
        throw core::ValueError("Refusing to overwrite the input file: '" + path + "'");
    }
}

}  // namespace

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
            prepare_private_folder(candidates[i]);
            _write_probe(candidates[i]);
            return core::join_path(candidates[i], name);
        } catch (const std::exception&) {
            // This candidate refuses writing; try the next one.
        }
    }
    prepare_private_folder(candidates.back());
    return core::join_path(candidates.back(), name);
}

void _write_probe(const std::string& folder) {
    // A hidden name of its own, created exclusively: an existing "write_test.tmp" (or any other
    // file) is never opened, cut or deleted.
    core::ScratchFile probe = core::ScratchFile::create(folder, ".probe");
    probe.close();
}

bool _safe_ensure_parent(const std::string& file_path, int max_retries) {
    const std::string parent = core::parent_folder(file_path);
    for (int attempt = 1; attempt <= max_retries; ++attempt) {
        try {
            core::create_folders(parent);
            return true;
        } catch (const core::Error& e) {
            if (!core::is_permission_failure(e)) return false;
        }
        if (attempt < max_retries) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

OpenedForWrite _safe_open_for_write(const std::string& file_path, core::OnExisting on_existing,
                                    const std::string& keep) {
    refuse_overwriting(file_path, keep);
    try {
        core::AtomicFile file = core::AtomicFile::create(file_path, on_existing);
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
    // One run's result never replaces another's in the alternative output folder.
    core::AtomicFile file = core::AtomicFile::create(alternative, core::OnExisting::KeepBoth);
    core::log_line("✅ Successfully opened alternative location: " + alternative);
    return {std::move(file), alternative};
}

}  // namespace velkor::compression
