// The compress dispatcher: looks the mode up, settles the output path and hands the input to
// the writer of the mode's type.
#include <filesystem>
#include <string>
#include <vector>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"

namespace fs = std::filesystem;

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

bool _is_folder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::string compress(const std::string& in_path, const std::optional<std::string>& out_path,
                     const std::string& mode_key, const core::ProgressCB& progress_callback) {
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
        }
    }

    core::log_line("🎯 Storing original path for metadata: " + input);
    core::log_line("📝 Original filename: " + input_name);

    if (mode->type == "zstd") {
        if (!_is_folder(input)) {
            return compress_zstd_file(input, output, level, progress_callback, input);
        }
        const core::TempDir temp("velkor-compress-");
        const std::string src_zip = _compress_zip_excluding(
            input, core::join_path(temp.path(), input_name + ".src.zip"), progress_callback,
            {output}, ZipMethod::Store);
        return compress_zstd_file(src_zip, output, level, progress_callback, input);
    }
    if (mode->type == "zip") return compress_zip_single_or_folder(input, output, progress_callback);
    if (mode->type == "tqzip") return compress_tqzip(input, output, level, progress_callback);
    throw core::NotImplementedError("Mode type '" + mode->type + "' is not implemented.");
}

}  // namespace velkor::compression
