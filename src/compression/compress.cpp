// The compress dispatcher: looks the mode up, settles the output path and hands the input to
// the writer of the mode's type.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/file.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "encryption/encryption.hpp"

namespace velkor::compression {

namespace {

std::string unknown_mode_text(const std::string& mode_key) {
    std::string keys;
    for (const std::string& key : MODES.keys()) {
        if (!keys.empty()) keys += ", ";
        keys += "'" + key + "'";
    }
    return "Unknown mode '" + mode_key + "'. Available: [" + keys + "]";
}

// The Zstandard level a compression in `mode` uses: the one given for a mode of type "zstd",
// else the mode's own.
int level_of(const settings::Mode& mode, std::optional<int> zstd_level) {
    if (zstd_level && mode.type == "zstd") return *zstd_level;
    return mode.level.value_or(6);
}

// `output` as `on_existing` meets it: kept both, a taken name gives way to the first free one
// before anything is written, so that the output is never an input under that name.
std::string settled_output(const std::string& output, core::OnExisting on_existing) {
    if (on_existing != core::OnExisting::KeepBoth || !core::path_exists(output)) return output;
    const std::string folder = core::parent_folder(output);
    return core::join_path(folder, core::Folder::open(folder).free_name(core::final_component(output)));
}

// Writes an archive at the path given, meeting a file there as told; the path written.
using ArchiveWriter = std::function<std::string(const std::string& out, core::OnExisting)>;

// Writes the archive through `write` and encrypts it with `password`, so that `output` shows
// the encrypted archive or nothing new, never the plain one: the plain archive is a hidden
// scratch file in the output's folder, encrypted into a scratch folder beside it, and the
// encrypted file is moved onto the output's name as `on_existing` says. When the folder
// refuses writing, the writer's alternative output folder takes the encrypted file too. The
// archive is the first half of the progress, its encryption the second.
std::string write_encrypted(const ArchiveWriter& write, const std::string& output,
                            const std::string& ext, const std::string& password,
                            core::OnExisting on_existing, const core::ProgressCB& progress) {
    const std::string out_folder = core::parent_folder(output);
    std::string name = core::final_component(output);
    std::optional<core::ScratchFile> plain;
    try {
        core::create_folders(out_folder);  // as the writers make it
        plain.emplace(core::ScratchFile::create(out_folder, ext));
    } catch (const std::exception& e) {
        // A folder that refuses writing: the writer finds the alternative output folder.
        if (!core::is_permission_failure(e)) throw;
    }
    if (plain && on_existing == core::OnExisting::KeepBoth && core::path_exists(output)) {
        name = core::Folder::open(out_folder).free_name(name);
    }
    const std::string archive = plain ? write(plain->path(), core::OnExisting::Replace)
                                      : write(core::join_path(out_folder, name), on_existing);
    if (archive.empty()) return {};
    // When the writer had to go elsewhere, the encrypted file goes there too, and what the
    // writer put there is this call's own: it goes once it is no longer needed.
    const bool elsewhere = !plain || !core::same_file(core::parent_folder(archive), out_folder);
    struct Own {
        std::string path;
        ~Own() {
            if (path.empty()) return;
            try {
                core::remove_file(path);
            } catch (const core::Error&) {
                // A scratch copy that cannot go now is only a hidden file left behind.
            }
        }
    } own{elsewhere ? archive : std::string()};
    const core::Folder target = core::Folder::open(elsewhere ? core::parent_folder(archive) : out_folder);
    core::ScratchFolder stage = core::ScratchFolder::create(target);
    const std::string encrypted = stage.hold(name);
    encryption::encrypt_file(archive, encrypted, password, _half_of(progress, 1));
    std::string final_name;
    if (!plain) {
        // The plain archive the writer left in the alternative folder is replaced in place.
        final_name = stage.folder().move(name, target, core::final_component(archive),
                                         core::OnExisting::Replace);
        own.path.clear();
    } else {
        final_name = stage.folder().move(name, target, name,
                                         elsewhere ? core::OnExisting::KeepBoth : on_existing);
    }
    if (final_name.empty()) return {};
    return target.path_of(final_name);
}

// The writer for `write`, or the encrypting one when a password is given.
std::string write_archive(const ArchiveWriter& write, const std::string& output,
                          core::OnExisting on_existing, const settings::Mode& mode,
                          const std::optional<std::string>& password,
                          const core::ProgressCB& progress) {
    if (!password || password->empty()) return write(output, on_existing);
    return write_encrypted(write, output, mode.ext, *password, on_existing, progress);
}

}  // namespace

bool _is_folder(const std::string& path) { return core::is_folder(path); }

std::string archive_name(const std::string& base, const std::string& mode_key) {
    const settings::Mode* mode = MODES.find(mode_key);
    if (mode == nullptr) throw core::ValueError(unknown_mode_text(mode_key));
    return base + mode->ext;
}

core::ProgressCB _half_of(const core::ProgressCB& progress_callback, int half) {
    if (!progress_callback) return {};
    constexpr std::int64_t kScale = 1'000'000;
    return [progress_callback, half](std::int64_t done, std::int64_t total) {
        const double part = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
        const auto scaled = static_cast<std::int64_t>((half + std::min(part, 1.0)) * (kScale / 2));
        progress_callback(scaled, kScale);
    };
}

std::string compress(const std::string& in_path, const std::optional<std::string>& out_path,
                     const std::string& mode_key, const core::ProgressCB& progress_callback,
                     core::OnExisting on_existing, const std::optional<std::string>& password,
                     std::optional<int> zstd_level) {
    const settings::Mode* mode = MODES.find(mode_key);
    if (mode == nullptr) throw core::ValueError(unknown_mode_text(mode_key));
    const std::string ext = mode->ext;
    const int level = level_of(*mode, zstd_level);

    const std::string input = core::normalised_path(in_path);
    const std::string input_name = core::final_component(input);

    std::string output;
    if (out_path && !out_path->empty()) {
        output = settled_output(core::normalised_path(*out_path), on_existing);
        // Writing there would cut the input while it is read.
        if (core::same_file(output, input)) {
            throw core::ValueError("The output path names the input itself: '" + output + "'");
        }
    } else {
        if (input_name.empty()) {
            throw core::ValueError("No output name can be derived from '" + input +
                                   "': it has no final name component; give an output path");
        }
        output = core::join_path(core::parent_folder(input), archive_name(input_name, mode_key));
        try {
            _write_probe(core::parent_folder(input));
        } catch (const std::exception& e) {
            if (!core::is_permission_failure(e)) throw;
            output = _get_safe_output_path(output);
            core::log_line("Cannot write to current directory. Using: " + output);
            on_existing = core::OnExisting::KeepBoth;
        }
    }

    core::log_line("🎯 Storing original path for metadata: " + input);
    core::log_line("📝 Original filename: " + input_name);

    if (on_existing == core::OnExisting::Skip && core::path_exists(output)) {
        core::log_line("⏭️ Skipped, already exists: " + output);
        return {};
    }
    const bool encrypting = password && !password->empty();
    const core::ProgressCB progress = encrypting ? _half_of(progress_callback, 0) : progress_callback;
    const ArchiveWriter write = [&](const std::string& out, core::OnExisting policy) -> std::string {
        if (mode->type == "zstd") {
            if (!_is_folder(input)) {
                return compress_zstd_file(input, out, level, progress, input, policy);
            }
            // The folder's stored ZIP goes straight into the encoder: nothing is staged.
            return _compress_zstd_folder(input, out, level, progress, policy);
        }
        if (mode->type == "zip") return compress_zip_single_or_folder(input, out, progress, policy);
        if (mode->type == "tqzip") return compress_tqzip(input, out, level, progress, policy);
        throw core::NotImplementedError("Mode type '" + mode->type + "' is not implemented.");
    };
    return write_archive(write, output, on_existing, *mode, password, progress_callback);
}

namespace {

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// The name an input has in the archive: its final component (also of "." or "..").
std::string input_name(const std::string& input) {
    std::string name = core::final_component(input);
    if (name.empty() || name == "." || name == "..") {
        name = core::final_component(core::canonical_path(input));
    }
    return name;
}

// The folder several inputs are restored into: the archive's name without the mode's
// extension ("bundle.tq.zip" gives "bundle"), else without its last suffix.
std::string bundle_name(const std::string& output, const std::string& ext) {
    const std::string name = core::final_component(output);
    if (name.size() > ext.size() && ascii_lower(name).ends_with(ascii_lower(ext))) {
        return name.substr(0, name.size() - ext.size());
    }
    return core::name_stem(name);
}

}  // namespace

std::string compress_many(const std::vector<std::string>& in_paths,
                          const std::optional<std::string>& out_path, const std::string& mode_key,
                          const core::ProgressCB& progress_callback, core::OnExisting on_existing,
                          const std::optional<std::string>& password, std::optional<int> zstd_level) {
    const settings::Mode* mode = MODES.find(mode_key);
    if (mode == nullptr) throw core::ValueError(unknown_mode_text(mode_key));
    if (in_paths.empty()) throw core::ValueError("No input to compress");
    if (in_paths.size() == 1) {
        return compress(in_paths.front(), out_path, mode_key, progress_callback, on_existing,
                        password, zstd_level);
    }
    if (!out_path || out_path->empty()) {
        throw core::ValueError("Several inputs go into one archive: give the archive's path");
    }
    const std::string output = settled_output(core::normalised_path(*out_path), on_existing);
    const int level = level_of(*mode, zstd_level);

    std::vector<std::string> inputs;
    std::vector<std::string> names;
    for (const std::string& in : in_paths) {
        const std::string input = core::normalised_path(in);
        if (!core::path_exists(input)) {
            core::throw_file_error(std::make_error_code(std::errc::no_such_file_or_directory), input);
        }
        if (core::same_file(output, input)) {
            throw core::ValueError("The output path names an input itself: '" + output + "'");
        }
        const std::string name = input_name(input);
        if (name.empty()) {
            throw core::ValueError("An input without a name cannot be a member of an archive: '" +
                                   input + "'");
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Restored into one folder, the two would meet (on Windows and macOS also when
            // only their letter case differs).
            if (ascii_lower(names[i]) == ascii_lower(name)) {
                throw core::ValueError("Two inputs have the same name, which one archive cannot "
                                       "hold at its top: '" + inputs[i] + "' and '" + input + "'");
            }
        }
        inputs.push_back(input);
        names.push_back(name);
    }

    const std::string bundle = bundle_name(output, mode->ext);
    const Record record = _create_folder_metadata(core::join_path(core::parent_folder(output), bundle));
    core::log_line("🎯 Storing " + std::to_string(inputs.size()) +
                   " inputs in one archive, restored as the folder: " + bundle);
    for (const std::string& input : inputs) core::log_line("📝 Input: " + input);

    if (on_existing == core::OnExisting::Skip && core::path_exists(output)) {
        core::log_line("⏭️ Skipped, already exists: " + output);
        return {};
    }
    const bool encrypting = password && !password->empty();
    const core::ProgressCB progress = encrypting ? _half_of(progress_callback, 0) : progress_callback;
    const ArchiveWriter write = [&](const std::string& out, core::OnExisting policy) -> std::string {
        if (mode->type == "zstd") return _compress_zstd_many(inputs, record, out, level, progress, policy);
        if (mode->type == "zip") return _zip_many(inputs, out, record, progress, policy);
        if (mode->type == "tqzip") {
            return _compress_tqzip_many(inputs, record, out, level, progress, policy);
        }
        throw core::NotImplementedError("Mode type '" + mode->type + "' is not implemented.");
    };
    return write_archive(write, output, on_existing, *mode, password, progress_callback);
}

}  // namespace velkor::compression
