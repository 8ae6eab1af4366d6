// The compress dispatcher: looks the mode up, settles the output path and hands the input to
// the writer of the mode's type.
#include <algorithm>
#include <string>
#include <vector>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"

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

}  // namespace

bool _is_folder(const std::string& path) { return core::is_folder(path); }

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
                     core::OnExisting on_existing) {
    const settings::Mode* mode = MODES.find(mode_key);
    if (mode == nullptr) throw core::ValueError(unknown_mode_text(mode_key));
    const std::string ext = mode->ext;
    const int level = mode->level.value_or(6);

    const std::string input = core::normalised_path(in_path);
    const std::string input_name = core::final_component(input);

    std::string output;
    if (out_path && !out_path->empty()) {
        output = core::normalised_path(*out_path);
        // Writing there would cut the input while it is read.
        if (core::same_file(output, input)) {
            throw core::ValueError("The output path names the input itself: '" + output + "'");
        }
    } else {
        if (input_name.empty()) {
            throw core::ValueError("No output name can be derived from '" + input +
                                   "': it has no final name component; give an output path");
        }
        output = core::join_path(core::parent_folder(input), input_name + ext);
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
    if (mode->type == "zstd") {
        if (!_is_folder(input)) {
            return compress_zstd_file(input, output, level, progress_callback, input, on_existing);
        }
        // The folder's stored ZIP goes straight into the encoder: nothing is staged.
        return _compress_zstd_folder(input, output, level, progress_callback, on_existing);
    }
    if (mode->type == "zip") {
        return compress_zip_single_or_folder(input, output, progress_callback, on_existing);
    }
    if (mode->type == "tqzip") {
        return compress_tqzip(input, output, level, progress_callback, on_existing);
    }
    throw core::NotImplementedError("Mode type '" + mode->type + "' is not implemented.");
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
                          const core::ProgressCB& progress_callback, core::OnExisting on_existing) {
    const settings::Mode* mode = MODES.find(mode_key);
    if (mode == nullptr) throw core::ValueError(unknown_mode_text(mode_key));
    if (in_paths.empty()) throw core::ValueError("No input to compress");
    if (in_paths.size() == 1) {
        return compress(in_paths.front(), out_path, mode_key, progress_callback, on_existing);
    }
    if (!out_path || out_path->empty()) {
        throw core::ValueError("Several inputs go into one archive: give the archive's path");
    }
    const std::string output = core::normalised_path(*out_path);
    const int level = mode->level.value_or(6);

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
    if (mode->type == "zstd") {
        return _compress_zstd_many(inputs, record, output, level, progress_callback, on_existing);
    }
    if (mode->type == "zip") {
        return _zip_many(inputs, output, record, progress_callback, on_existing);
    }
    if (mode->type == "tqzip") {
        return _compress_tqzip_many(inputs, record, output, level, progress_callback, on_existing);
    }
    throw core::NotImplementedError("Mode type '" + mode->type + "' is not implemented.");
}

}  // namespace velkor::compression
