// The compress dispatcher: looks the mode up, settles the output path and hands the input to
// the writer of the mode's type.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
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

// `output`, a default path beside the input, when its folder takes writing; else its place in
// the alternative output folder, where a taken name is kept both.
std::string writable_default(std::string output, core::OnExisting& on_existing) {
    try {
        _write_probe(core::parent_folder(output));
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        output = _get_safe_output_path(output);
        core::log_line("Cannot write to current directory. Using: " + output);
        on_existing = core::OnExisting::KeepBoth;
    }
    return output;
}

std::string path_key(const std::string& path) {
    return core::normalised_path(core::absolute_path(path));
}

// `name` in `folder` as the folder is spelt: a separator goes between unless it ends in one.
std::string in_folder(const std::string& folder, const std::string& name) {
    if (!folder.empty() && core::is_separator(folder.back())) return folder + name;
    return folder + core::preferred_separator() + name;
}

// The archive of `base` in `folder`, or of "base (2)", "base (3)" ... when `in_use` holds it.
template <class InUse>
std::string numbered_archive(const std::string& folder, const std::string& base,
                             const std::string& mode_key, InUse&& in_use) {
    std::string output = in_folder(folder, archive_name(base, mode_key));
    for (int n = 2; in_use(output); ++n) {
        output = in_folder(folder, archive_name(base + " (" + std::to_string(n) + ")", mode_key));
    }
    return output;
}

// The deepest folder that holds every one of `inputs` (absolute, normalised), and the name an
// archive of them all takes after it: "Archive" for the root of a file system, and without a
// folder when nothing holds them all.
struct Holder {
    std::optional<std::string> folder;
    std::string name = "Archive";
};

Holder holder_of(const std::vector<std::string>& inputs) {
    auto below = [](const std::string& path, const std::string& folder) {
        if (path.size() <= folder.size() || !path.starts_with(folder)) return false;
        return core::is_separator(folder.back()) || core::is_separator(path[folder.size()]);
    };
    std::string common = core::parent_folder(path_key(inputs.front()));
    for (const std::string& input : inputs) {
        const std::string key = path_key(input);
        while (!below(key, common)) {
            const std::string up = core::parent_folder(common);
            if (up == common) return {};
            common = up;
        }
    }
    Holder holder{common};
    const std::string name = core::final_component(common);
    if (!name.empty() && name != "." && name != ".." && core::parent_folder(common) != common) {
        holder.name = name;
    }
    return holder;
}

bool is_input(const std::vector<std::string>& inputs, const std::string& path) {
    return std::any_of(inputs.begin(), inputs.end(),
                       [&](const std::string& in) { return core::same_file(in, path); });
}

}  // namespace

std::string archive_beside(const std::string& in_path, const std::string& mode_key) {
    const std::string input = core::normalised_path(in_path);
    const std::string name = core::final_component(input);
    if (name.empty()) {
        throw core::ValueError("No output name can be derived from '" + input +
                               "': it has no final name component; give an output path");
    }
    return core::join_path(core::parent_folder(input), archive_name(name, mode_key));
}

std::vector<std::string> archive_paths(const std::vector<std::string>& inputs,
                                       const std::string& out_folder, const std::string& mode_key) {
    std::vector<std::string> outputs;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string name = core::final_component(inputs[i]);
        const std::string base = core::is_folder(inputs[i]) ? name : core::name_stem(name);
        const std::string output = numbered_archive(out_folder, base, mode_key, [&](const std::string& out) {
            if (taken.count(path_key(out)) != 0) return true;
            for (std::size_t j = 0; j < inputs.size(); ++j) {
                if (j != i && core::same_file(inputs[j], out)) return true;
            }
            return false;
        });
        taken.insert(path_key(output));
        outputs.push_back(output);
    }
    return outputs;
}

std::string one_archive_path(const std::vector<std::string>& inputs, const std::string& out_folder,
                             const std::string& mode_key) {
    if (inputs.empty()) throw core::ValueError("No input to compress");
    return numbered_archive(out_folder, holder_of(inputs).name, mode_key,
                            [&](const std::string& out) { return is_input(inputs, out); });
}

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
        output = writable_default(archive_beside(input, mode_key), on_existing);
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
    std::string output;
    if (out_path && !out_path->empty()) {
        output = settled_output(core::normalised_path(*out_path), on_existing);
    } else {
        const std::optional<std::string> folder = holder_of(in_paths).folder;
        if (!folder) {
            throw core::ValueError("No folder holds all the inputs, to put their archive in: "
                                   "give the archive's path");
        }
        output = writable_default(core::normalised_path(one_archive_path(in_paths, *folder, mode_key)),
                                  on_existing);
        output = settled_output(output, on_existing);
    }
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
