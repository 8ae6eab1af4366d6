// The decompress dispatcher: settles the restored name and the target, then picks the
// container by the archive's name.
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/file.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;

namespace velkor::compression {

namespace {

enum class TargetCase { None, Folder, Path };

// Where step 3 put the result: the receiving folder F (no target, target folder) and T.
struct Target {
    TargetCase kind = TargetCase::None;
    std::string folder;
    std::string path;
};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string fallback_filename(const std::string& archive_name) {
    const std::string low = lower(archive_name);
    std::string name = core::name_stem(archive_name);
    for (const std::string_view ending : {".tq.zip", ".tqh", ".tqm", ".tq"}) {
        if (low.ends_with(ending)) {
            if (archive_name.size() > ending.size()) {
                name = archive_name.substr(0, archive_name.size() - ending.size());
            }
            break;
        }
    }
    // "..tq" would otherwise name the archive's parent folder.
    if (name.empty() || name == "." || name == "..") return "restored";
    return name;
}

// A missing archive fails before anything is printed beyond the first line or created.
void require_archive(const std::string& archive) {
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) core::throw_errno(archive);
    if (S_ISDIR(st.st_mode)) {
        core::throw_file_error(std::make_error_code(std::errc::is_a_directory), archive);
    }
}

// A folder that does not exist yet is made when the result is written, so the folder that
// would hold it answers for it.
bool accepts_writing(std::string folder) {
    std::error_code ec;
    while (!fs::exists(folder, ec) && !ec && core::parent_folder(folder) != folder) {
        folder = core::parent_folder(folder);
    }
    try {
        _write_probe(folder);
        return true;
    } catch (const core::FileSystemError&) {
        return false;
    }
}

void refuse_self(const std::string& result, const std::string& archive) {
    if (core::same_file(result, archive)) {
        throw core::ValueError("Refusing to overwrite the archive itself: '" + result +
                               "'; choose another destination");
    }
}

// A folder result cannot replace a file; say so instead of falling back elsewhere.
void refuse_file_destination(const std::string& folder, const std::string& archive) {
    refuse_self(folder, archive);
    std::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) {
        throw core::ValueError("Cannot extract into '" + folder + "': it is a file, not a folder");
    }
}

// The folders a restore is about to make for its result; those still empty are removed again
// when the restore fails, so that a file that is no archive leaves nothing behind.
class MadeFolders {
public:
    explicit MadeFolders(const std::string& folder) {
        std::error_code ec;
        for (std::string f = folder; !fs::exists(fs::symlink_status(f, ec));
             f = core::parent_folder(f)) {
            missing_.push_back(f);
            if (core::parent_folder(f) == f) break;
        }
    }
    ~MadeFolders() {
        if (kept_) return;
        for (const std::string& f : missing_) {
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(f, ec)) || !fs::remove(f, ec)) break;
        }
    }
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    void keep() { kept_ = true; }

private:
    std::vector<std::string> missing_;  // deepest first
    bool kept_ = false;
};

bool record_is_folder(const Record& record) {
    if (!record.is_object()) return false;
    const auto it = record.find("is_folder");
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

// The file decompress_zstd_file writes for `outfile`: the recorded name in its folder.
std::string zstd_target(const Record& record, const std::string& outfile) {
    const std::optional<std::string> name = _recorded_name(record);
    if (name && *name != core::final_component(outfile)) {
        return core::join_path(core::parent_folder(outfile), *name);
    }
    return outfile;
}

using DCtx = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

DCtx make_dctx() {
    DCtx dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!dctx) throw core::ExtractionError("Cannot create a Zstandard decompression context");
    return dctx;
}

// The first `n` bytes the stream of `infile` decodes to (fewer when it is shorter or damaged).
std::string stream_head(const std::string& infile, std::uint64_t offset, std::size_t n) {
    std::string head;
    try {
        core::File in = core::File::open_read(infile);
        in.seek(offset);
        DCtx dctx = make_dctx();
        std::vector<char> inbuf(ZSTD_DStreamInSize());
        std::vector<char> outbuf(n);
        while (head.size() < n) {
            const std::size_t got = in.read_some(inbuf.data(), inbuf.size());
            if (got == 0) break;
            ZSTD_inBuffer input{inbuf.data(), got, 0};
            while (input.pos < input.size && head.size() < n) {
                ZSTD_outBuffer output{outbuf.data(), n - head.size(), 0};
                if (ZSTD_isError(ZSTD_decompressStream(dctx.get(), &output, &input))) return head;
                head.append(outbuf.data(), output.pos);
            }
        }
    } catch (const std::exception&) {
        // Whatever cannot be read here is reported by the restore that follows.
    }
    return head;
}

bool stream_is_zip(const std::string& infile, std::uint64_t offset) {
    const std::string head = stream_head(infile, offset, 4);
    return head == std::string_view("PK\x03\x04", 4) || head == std::string_view("PK\x05\x06", 4);
}

// Decodes the stream of `infile` from `offset` into `outfile`, reporting the position reached
// in `infile` against its size, as decompress_zstd_file does.
void decode_stream(const std::string& infile, std::uint64_t offset, const std::string& outfile,
                   const core::ProgressCB& progress_callback) {
    core::File in = core::File::open_read(infile);
    const std::uint64_t size = in.size();
    in.seek(offset);
    core::File out = core::File::open_write(outfile);
    DCtx dctx = make_dctx();
    std::vector<char> inbuf(ZSTD_DStreamInSize());
    std::vector<char> outbuf(settings::CHUNK_SIZE);
    std::uint64_t position = offset;
    std::size_t last = 0;
    for (;;) {
        const std::size_t got = in.read_some(inbuf.data(), inbuf.size());
        if (got == 0) break;
        position += got;
        ZSTD_inBuffer input{inbuf.data(), got, 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
            last = ZSTD_decompressStream(dctx.get(), &output, &input);
            if (ZSTD_isError(last)) {
                throw core::ExtractionError(std::string("Zstandard data cannot be decoded: ") +
                                            ZSTD_getErrorName(last));
            }
            out.write_all(outbuf.data(), output.pos);
        }
        core::report(progress_callback, static_cast<std::int64_t>(position),
                     static_cast<std::int64_t>(size));
    }
    if (last != 0) throw core::ExtractionError("Zstandard data cannot be decoded: truncated stream");
    out.close();
    core::report(progress_callback, static_cast<std::int64_t>(size),
                 static_cast<std::int64_t>(size));
}

// Opens the folder that holds `result` (the result itself when it is a folder).
void open_result(const std::string& result) {
    std::error_code ec;
    const bool is_file = !fs::is_directory(result, ec);
    const std::string folder = is_file ? core::parent_folder(result) : result;
    if (core::open_folder(folder)) {
        core::log_line("📂 Opened folder: " + folder);
    } else if (is_file) {
        core::log_line("📂 File location: " + folder);
    } else {
        core::log_line("📂 Folder location: " + result);
    }
}

// A folder stored as its intermediate ZIP: its members are unpacked into `folder`, the folder
// the restore would otherwise have written the ZIP's bytes to.
std::string restore_folder(const std::string& infile, std::uint64_t offset, std::string folder,
                           const core::ProgressCB& progress_callback, const std::string& archive) {
    core::log_line("🔄 Decompressing: " + infile);
    core::log_line("📁 Restoring folder: " + folder);
    refuse_file_destination(folder, archive);
    std::optional<MadeFolders> made(std::in_place, folder);
    if (!_safe_ensure_parent(core::join_path(folder, "x"))) {
        folder = _get_safe_output_path(folder);
        core::log_line("📁 Using alternative extraction location: " + folder);
        made.emplace(folder);
    }
    core::TempDir temp;
    const std::string zip = core::join_path(temp.path(), "folder.zip");
    decode_stream(infile, offset, zip, progress_callback);
    core::log_line("📦 Extracting ZIP archive to: " + folder);
    ZipExtractOptions options;
    options.strip_top_folder = core::final_component(folder);
    options.protect = archive;
    std::size_t count = 0;
    try {
        count = _extract_zip(zip, folder, options);
        made->keep();
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        folder = _get_safe_output_path(folder);
        core::log_line("Permission error during zip extraction. Using: " + folder);
        MadeFolders made_alternative(folder);
        options.make_writable = false;
        count = _extract_zip(zip, folder, options);
        made_alternative.keep();
    }
    core::log_line("✅ ZIP extraction complete: " + std::to_string(count) + " files extracted");
    open_result(folder);
    return folder;
}

// Restores a Zstandard-mode file whose header gave `record` and `offset`.
std::string restore_zstd(const std::string& infile, const Record& record, std::uint64_t offset,
                         const std::string& outfile, const core::ProgressCB& progress_callback,
                         const std::string& archive) {
    const std::string target = zstd_target(record, outfile);
    if (record_is_folder(record) && stream_is_zip(infile, offset)) {
        return restore_folder(infile, offset, target, progress_callback, archive);
    }
    refuse_self(target, archive);
    return decompress_zstd_file(infile, outfile, progress_callback);
}

// N5's name: the outer comment's, else the inner header's, else the archive's fallback name.
std::string nested_name(const Record& outer, const std::string& inner,
                        const std::string& archive_name, bool announce) {
    if (const auto name = _recorded_name(outer)) {
        if (announce) core::log_line("📝 Using original filename from .tq.zip metadata: " + *name);
        return *name;
    }
    if (const auto name = _recorded_name(_extract_metadata_from_zstd(inner).first)) {
        if (announce) core::log_line("📝 Using original filename from inner .tq metadata: " + *name);
        return *name;
    }
    const std::string name = fallback_filename(archive_name);
    if (announce) core::log_line("🎯 Using fallback filename: " + name);
    return name;
}

std::string restore_inner(const std::string& inner, const std::string& outfile,
                          const core::ProgressCB& progress_callback, const std::string& archive) {
    const auto [record, offset] = _extract_metadata_from_zstd(inner);
    return restore_zstd(inner, record, offset, outfile, progress_callback, archive);
}

std::string nested_branch(const std::string& archive, const std::string& archive_name,
                          const Target& target, const core::ProgressCB& progress_callback) {
    core::TempDir temp;
    std::string inner;
    try {
        const std::vector<ZipMember> members = _list_zip_members(archive);
        if (members.empty()) throw core::ExtractionError("Empty .tq.zip archive");
        inner = _extract_zip_member(archive, members.front().index, temp.path());
        const Record outer = _extract_metadata_from_zip(archive);
        const std::string out =
            target.kind == TargetCase::Path
                ? target.path
                : core::join_path(core::parent_folder(target.path),
                                  nested_name(outer, inner, archive_name, true));
        core::log_line("📦 Extracting from .tq.zip: " + inner + " -> " + out);
        return restore_inner(inner, out, progress_callback, archive);
    } catch (const std::exception& e) {
        if (inner.empty() || !core::is_permission_failure(e)) throw;
    }
    const std::string alternative = _get_safe_output_path(target.path);
    core::log_line("Permission error during tq.zip extraction. Using: " + alternative);
    std::string out = alternative;
    if (target.kind != TargetCase::Path) {
        const Record outer = _extract_metadata_from_zip(archive);
        out = core::join_path(core::parent_folder(alternative),
                              nested_name(outer, inner, archive_name, false));
    }
    return restore_inner(inner, out, progress_callback, archive);
}

// Z7: with one regular file in `folder`, that file takes the recorded name.
std::string single_file_result(const std::string& folder, const std::string& name,
                               const std::string& archive) {
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        if (fs::is_regular_file(entry.symlink_status(ec))) {
            files.push_back(core::normalised_path(entry.path().string()));
        }
    }
    if (files.size() != 1) return folder;
    const std::string& only = files.front();
    // The archive itself is never renamed.
    if (core::same_file(only, archive)) return folder;
    const std::string wanted = core::join_path(folder, name);
    if (only == wanted) return only;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(wanted, ec))) {
        ec = std::make_error_code(std::errc::file_exists);
    } else {
        fs::rename(only, wanted, ec);
    }
    if (ec) {
        core::log_line(std::string("⚠️ Could not restore original filename: ") +
                       core::FileSystemError(ec, wanted).what());
        return only;
    }
    core::log_line("📝 Restored original filename: " + name);
    return wanted;
}

std::string zip_branch(const std::string& archive, const std::string& archive_name,
                       const Target& target, const core::ProgressCB& progress_callback) {
    const Record record = _extract_metadata_from_zip(archive);
    const bool folder_flag = _folder_flag(record);
    const std::optional<std::string> name = _recorded_name(record);
    const std::string archive_folder = core::parent_folder(archive);
    const std::string stem = core::name_stem(archive_name);

    std::string dest;
    // The members of a folder archive begin with the folder's name; when `dest` is that folder
    // itself, that first component is left out instead of nesting the folder in itself.
    bool dest_is_the_folder = false;
    switch (target.kind) {
        case TargetCase::Folder:
            dest = target.folder;
            break;
        case TargetCase::Path:
            dest = folder_flag ? target.path : core::parent_folder(target.path);
            dest_is_the_folder = folder_flag;
            break;
        case TargetCase::None:
            if (folder_flag) {
                if (name) {
                    dest = core::join_path(archive_folder, *name);
                    core::log_line("📝 Using original folder name from metadata: " + *name);
                } else {
                    dest = core::join_path(archive_folder, stem);
                    core::log_line("🎯 Using fallback folder name: " + stem);
                }
                dest_is_the_folder = true;
            } else {
                dest = archive_folder;
                if (name) {
                    core::log_line("📝 Using original filename from metadata: " + *name);
                } else {
                    core::log_line("🎯 Using fallback filename: " + stem);
                }
            }
            break;
    }
    core::log_line("📦 Extracting ZIP archive to: " + dest);
    refuse_file_destination(dest, archive);
    std::optional<MadeFolders> made(std::in_place, dest);
    if (!_safe_ensure_parent(core::join_path(dest, "x"))) {
        dest = _get_safe_output_path(dest);
        core::log_line("Using alternative extraction location: " + dest);
        made.emplace(dest);
        (void)_safe_ensure_parent(core::join_path(dest, "x"));
    }

    const bool rename_single = target.kind == TargetCase::None && !folder_flag && name;
    ZipExtractOptions options;
    options.protect = archive;
    if (dest_is_the_folder) options.strip_top_folder = core::final_component(dest);
    std::string result;
    try {
        const std::size_t count = _extract_zip(archive, dest, options);
        made->keep();
        core::log_line("✅ ZIP extraction complete: " + std::to_string(count) + " files extracted");
        result = rename_single ? single_file_result(dest, *name, archive) : dest;
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        const std::string alternative = _get_safe_output_path(dest);
        core::log_line("Permission error during zip extraction. Using: " + alternative);
        MadeFolders made_alternative(alternative);
        options.make_writable = false;
        _extract_zip(archive, alternative, options);
        made_alternative.keep();
        result = rename_single ? single_file_result(alternative, *name, archive) : alternative;
    }
    open_result(result);
    core::report(progress_callback, 1, 1);
    return result;
}

}  // namespace

bool _folder_flag(const Record& record) {
    if (!record.is_object()) return true;
    const auto it = record.find("is_folder");
    if (it == record.end()) return true;
    const Record& v = *it;
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

std::string _get_original_filename_from_compressed(const std::string& compressed_path) {
    const std::string archive_name = core::final_component(compressed_path);
    core::log_line("🔍 Attempting to get original filename from: " + archive_name);
    if (lower(archive_name).ends_with(".zip")) {
        if (const auto name = _recorded_name(_extract_metadata_from_zip(compressed_path))) {
            core::log_line("📝 Found original name in ZIP metadata: " + *name);
            return *name;
        }
    } else if (const auto name =
                   _recorded_name(_extract_metadata_from_zstd(compressed_path).first)) {
        core::log_line("📝 Found original name in ZSTD metadata: " + *name);
        return *name;
    }
    core::log_line("⚠️ No metadata found, using fallback extension-based detection");
    return fallback_filename(archive_name);
}

std::string decompress(const std::string& in_path, const std::optional<std::string>& out_path,
                       const core::ProgressCB& progress_callback) {
    const std::string archive = core::normalised_path(in_path);
    const std::string archive_name = core::final_component(archive);
    const std::string low = lower(archive_name);
    core::log_line("🔍 Analyzing compressed file: " + archive_name);
    require_archive(archive);

    Record record = Record::object();
    std::uint64_t offset = 0;
    if (low.ends_with(".zip")) {
        record = _extract_metadata_from_zip(archive);
    } else {
        std::tie(record, offset) = _extract_metadata_from_zstd(archive);
    }
    const std::optional<std::string> recorded = _recorded_name(record);
    if (recorded) core::log_line("📝 Found original filename in metadata: " + *recorded);

    Target target;
    const std::string out = out_path.value_or("");
    std::error_code ec;
    if (out.empty()) {
        target.kind = TargetCase::None;
    } else if (fs::is_directory(out, ec)) {
        target.kind = TargetCase::Folder;
    } else {
        target.kind = TargetCase::Path;
    }
    if (target.kind == TargetCase::Path) {
        target.path = core::normalised_path(out);
        if (!accepts_writing(core::parent_folder(target.path))) {
            target.path = _get_safe_output_path(target.path);
            core::log_line("Cannot write to specified location. Using: " + target.path);
        }
        target.folder = core::parent_folder(target.path);
    } else {
        std::string name;
        if (recorded) {
            name = *recorded;
            core::log_line("🎯 Using original filename from metadata: " + name);
        } else {
            name = _get_original_filename_from_compressed(archive);
            core::log_line("🎯 Using fallback filename: " + name);
        }
        target.folder = target.kind == TargetCase::None ? core::parent_folder(archive)
                                                        : core::normalised_path(out);
        if (!accepts_writing(target.folder)) {
            if (target.kind == TargetCase::None) {
                target.folder =
                    core::parent_folder(_get_safe_output_path(core::join_path(target.folder, name)));
                target.path = core::join_path(target.folder, name);
                core::log_line("Cannot write to current directory. Using: " + target.path);
            } else {
                target.folder = _get_safe_output_path(target.folder);
                core::log_line("Cannot write to specified location. Using: " + target.folder);
            }
        }
        target.path = core::join_path(target.folder, name);
    }

    if (low.ends_with(".tq.zip")) return nested_branch(archive, archive_name, target, progress_callback);

    std::vector<std::string> extensions;
    for (const auto& [key, mode] : MODES) {
        if (mode.type == "zstd") extensions.push_back(mode.ext);
    }
    std::stable_sort(extensions.begin(), extensions.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& ext : extensions) {
        if (low.ends_with(lower(ext))) {
            core::log_line("🗜️ Decompressing zstd file: " + ext + " format");
            return restore_zstd(archive, record, offset, target.path, progress_callback, archive);
        }
    }
    if (low.ends_with(".zip")) return zip_branch(archive, archive_name, target, progress_callback);
    core::log_line("🔄 Attempting fallback zstd decompression");
    return restore_zstd(archive, record, offset, target.path, progress_callback, archive);
}

}  // namespace velkor::compression
