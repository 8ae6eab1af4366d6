// The decompress dispatcher: settles the restored name and the target, then picks the
// container by the archive's name.
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "compression/archive_internal.hpp"
#include "compression/links.hpp"
#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/file.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"
#include "encryption/encryption.hpp"
#include "settings/settings.hpp"

namespace velkor::compression {

namespace {

enum class TargetCase { None, Folder, Path };

// What a restore is given beyond its archive, target and policy.
struct Extras {
    const std::optional<std::string>& password;
    const std::vector<std::string>& members;  // the members to restore; empty: all
    const core::Queries& queries;
    // The folder a result without a target goes to; empty: the archive's own folder (it
    // differs for the decrypted copy of an encrypted archive, and is the private folder
    // of a staged restore).
    std::string home;
    // The result is assembled in a private folder: it is shown once it has taken its place.
    bool staged = false;
    // The archive the user gave (the encrypted one, for its decrypted copy); empty: the one read.
    std::string user_archive;
    // The encoding of ZIP names without the UTF-8 flag ("": guessed).
    std::string zip_name_encoding = {};
    // Set when the sound members are restored and the damaged ones noted here.
    Salvage* salvage = nullptr;
};

std::string home_of(const Extras& extras, const std::string& archive) {
    return extras.home.empty() ? core::parent_folder(archive) : extras.home;
}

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
    const std::optional<core::FileInfo> info = core::file_info(archive);
    if (!info) core::throw_file_error(std::make_error_code(std::errc::no_such_file_or_directory), archive);
    if (info->type == core::FileType::Folder) {
        core::throw_file_error(std::make_error_code(std::errc::is_a_directory), archive);
    }
}

// A folder that does not exist yet is made when the result is written, so the folder that
// would hold it answers for it.
bool accepts_writing(std::string folder) {
    while (!core::path_exists(folder) && core::parent_folder(folder) != folder) {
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
    if (core::path_exists(folder) && !core::is_folder(folder)) {
        throw core::ValueError("Cannot extract into '" + folder + "': it is a file, not a folder");
    }
}

// The folders a restore is about to make for its result; those still empty are removed again
// when the restore fails, so that a file that is no archive leaves nothing behind.
class MadeFolders {
public:
    explicit MadeFolders(const std::string& folder) {
        for (std::string f = folder; !core::path_exists(f); f = core::parent_folder(f)) {
            missing_.push_back(f);
            if (core::parent_folder(f) == f) break;
        }
    }
    ~MadeFolders() {
        if (kept_) return;
        for (const std::string& f : missing_) {
            try {
                const core::Folder parent = core::Folder::open(core::parent_folder(f));
                const std::string name = core::final_component(f);
                const std::optional<core::FileInfo> info = parent.info(name);
                if (!info || info->type != core::FileType::Folder ||
                    !parent.descend(name, false).entries().empty()) {
                    break;
                }
                parent.remove(name);
            } catch (const core::Error&) {
                break;
            }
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

// Decodes the stream of `infile` from `offset` into `out`, reporting the position reached in
// `infile` against its size, as decompress_zstd_file does.
void decode_stream(const std::string& infile, std::uint64_t offset, core::File& out,
                   const core::ProgressCB& progress_callback, const FileRegion* region = nullptr) {
    core::File in = core::File::open_read(infile);
    const std::uint64_t size = region != nullptr ? region->size : in.size();
    _require_room_for_frame(in, offset, core::parent_folder(out.path()));
    in.seek(offset);
    // A stored member of a nested archive ends where its region does.
    const std::unique_ptr<ByteSource> source =
        region != nullptr ? _region_source(in, *region, offset) : std::make_unique<FileSource>(in);
    const std::uint64_t base = region != nullptr ? region->begin : 0;
    DCtx dctx = make_dctx();
    std::vector<char> inbuf(ZSTD_DStreamInSize());
    std::vector<char> outbuf(settings::CHUNK_SIZE);
    std::uint64_t position = offset;
    std::size_t last = 0;
    for (;;) {
        const std::size_t got = source->read(inbuf.data(), inbuf.size());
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
        core::report(progress_callback, static_cast<std::int64_t>(position - base),
                     static_cast<std::int64_t>(size));
    }
    if (last != 0) throw core::ExtractionError("Zstandard data cannot be decoded: truncated stream");
    core::report(progress_callback, static_cast<std::int64_t>(size),
                 static_cast<std::int64_t>(size));
}

// Shows the folder that holds `result` (the result itself when it is a folder) through the
// caller's opener, always as an absolute path: a name the archive chose must never reach an
// opener that could read it as an address. Without an opener the folder is only named.
void open_result(const std::string& result, const core::Queries& queries, bool staged = false) {
    if (staged) return;
    const bool is_file = !core::is_folder(result);
    const std::string folder = core::absolute_path(is_file ? core::parent_folder(result) : result);
    if (queries.open_result) {
        queries.open_result(folder);
    } else if (is_file) {
        core::log_line("📂 File location: " + folder);
    } else {
        core::log_line("📂 Folder location: " + folder);
    }
}

// A folder result named by the archive: under keep-both an existing entry of that name gets a
// free name beside it ("Photos (2)"); replace and skip work member by member inside it.
std::string settle_folder_result(const std::string& folder, core::OnExisting on_existing) {
    if (on_existing != core::OnExisting::KeepBoth || !core::path_exists(folder)) return folder;
    const std::string parent = core::parent_folder(folder);
    const std::string free = core::Folder::open(parent).free_name(core::final_component(folder));
    const std::string result = core::join_path(parent, free);
    core::log_line("📝 The name was taken; restoring as: " + free);
    return result;
}

void log_extracted(const ZipExtractResult& done) {
    core::log_line("✅ ZIP extraction complete: " + std::to_string(done.count) + " files extracted" +
                   links_text(done.links, done.links_skipped));
    if (done.skipped > 0) {
        core::log_line("⏭️ Skipped " + std::to_string(done.skipped) + " existing files");
    }
}

// Runs `body`; an error it throws that names `actual` (a private copy or folder of the
// restore) names `shown` instead, the archive or destination the user gave.
template <class Body>
auto naming_as(const std::string& actual, const std::string& shown, Body&& body) {
    auto fix = [&](const char* what) {
        std::string text = what;
        for (std::size_t at = text.find(actual); at != std::string::npos;
             at = text.find(actual, at + shown.size())) {
            text.replace(at, actual.size(), shown);
        }
        return text;
    };
    try {
        return body();
    } catch (const core::AuthenticationError& e) {
        throw core::AuthenticationError(fix(e.what()));
    } catch (const core::ExtractionError& e) {
        throw core::ExtractionError(fix(e.what()));
    } catch (const core::ValueError& e) {
        throw core::ValueError(fix(e.what()));
    }
}

// Extracts the members of the stream's ZIP into the new folder `folder` while the stream is
// decoded. Returns nullopt, having left nothing, when the ZIP needs the extraction of the
// whole file (which also tells damaged data in its own words) or the folder's place refuses
// writing.
std::optional<ZipExtractResult> stream_folder(const std::string& infile, std::uint64_t offset,
                                              const std::string& folder,
                                              const ZipExtractOptions& options,
                                              const core::ProgressCB& progress_callback,
                                              const FileRegion* region = nullptr) {
    MadeFolders made(core::parent_folder(folder));
    if (!_safe_ensure_parent(folder)) return std::nullopt;
    core::File in = core::File::open_read(infile);
    _require_room_for_frame(in, offset, core::parent_folder(folder));
    in.seek(offset);
    std::optional<ZipExtractResult> done;
    try {
        std::unique_ptr<ByteSource> zip = _read_ahead(_decoder(
            Compression::Zstd, region != nullptr ? _region_source(in, *region, offset, progress_callback)
                                                 : std::make_unique<FileSource>(in, progress_callback)));
        done = _extract_zip_stream(*zip, folder, options);
    } catch (const core::ExtractionError&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        return std::nullopt;
    }
    if (done) made.keep();
    return done;
}

// A folder stored as its intermediate ZIP: its members are unpacked into `folder`, the folder
// the restore would otherwise have written the ZIP's bytes to. Into a new folder they are
// extracted while the stream is decoded; otherwise the ZIP is staged beside the folder, on its
// file system, never in the system temporary folder.
std::string restore_folder(const std::string& infile, std::uint64_t offset,
                           const std::string& wanted, const core::ProgressCB& progress_callback,
                           const std::string& archive, core::OnExisting on_existing,
                           const Extras& extras, const FileRegion* region = nullptr) {
    core::log_line("🔄 Decompressing: " + infile);
    core::log_line("📁 Restoring folder: " + wanted);
    refuse_file_destination(wanted, archive);
    // The members begin with the folder's own name, whatever name the result gets.
    ZipExtractOptions options;
    options.strip_top_folder = core::final_component(wanted);
    options.protect = archive;
    options.policy = on_existing;
    options.members = extras.members;
    std::string folder = settle_folder_result(wanted, on_existing);
    if (extras.salvage != nullptr) {
        // What can be read of the folder's ZIP, member by member as the stream is decoded, up
        // to where the damage stops it.
        options.salvage = extras.salvage;
        MadeFolders made(folder);
        core::File in = core::File::open_read(infile);
        _require_room_for_frame(in, offset, core::parent_folder(folder));
        in.seek(offset);
        const std::unique_ptr<ByteSource> zip = _read_ahead(_decoder(
            Compression::Zstd, region != nullptr
                                   ? _region_source(in, *region, offset, progress_callback)
                                   : std::make_unique<FileSource>(in, progress_callback)));
        core::log_line("📦 Extracting the sound members to: " + folder);
        const ZipExtractResult done = _salvage_zip_stream(*zip, folder, options);
        extras.salvage->extracted(done.files.size());
        made.keep();
        log_extracted(done);
        open_result(folder, extras.queries, extras.staged);
        return folder;
    }
    if (!core::path_exists(folder)) {
        if (std::optional<ZipExtractResult> done =
                stream_folder(infile, offset, folder, options, progress_callback, region)) {
            core::log_line("📦 Extracting ZIP archive to: " + done->folder);
            log_extracted(*done);
            open_result(done->folder, extras.queries, extras.staged);
            return done->folder;
        }
    }
    std::optional<MadeFolders> made(std::in_place, folder);
    if (!_safe_ensure_parent(core::join_path(folder, "x"))) {
        options.policy = core::OnExisting::KeepBoth;
        folder = settle_folder_result(_get_safe_output_path(wanted), options.policy);
        core::log_line("📁 Using alternative extraction location: " + folder);
        made.emplace(folder);
    }
    ZipExtractResult done;
    try {
        core::ScratchFile zip = core::ScratchFile::create(core::parent_folder(folder), ".zip");
        decode_stream(infile, offset, zip.file(), _half_of(progress_callback, 0), region);
        zip.close();
        core::log_line("📦 Extracting ZIP archive to: " + folder);
        options.progress = _half_of(progress_callback, 1);
        done = naming_as(zip.path(), archive, [&] { return _extract_zip(zip.path(), folder, options); });
        made->keep();
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        made.reset();
        options.policy = core::OnExisting::KeepBoth;
        folder = settle_folder_result(_get_safe_output_path(wanted), options.policy);
        core::log_line("Permission error during zip extraction. Using: " + folder);
        MadeFolders made_alternative(folder);
        core::create_folders(folder);
        core::ScratchFile zip = core::ScratchFile::create(core::parent_folder(folder), ".zip");
        decode_stream(infile, offset, zip.file(), progress_callback, region);
        zip.close();
        done = naming_as(zip.path(), archive, [&] { return _extract_zip(zip.path(), folder, options); });
        made_alternative.keep();
    }
    log_extracted(done);
    open_result(folder, extras.queries, extras.staged);
    return folder;
}

// The name the listing gives the one member of a Zstandard-mode file: the recorded name as
// stored, else the archive's fallback name.
std::string listed_name(const Record& record, const std::string& archive_name) {
    if (record.is_object()) {
        const auto it = record.find("original_name");
        if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return core::valid_utf8(it->get<std::string>());
        }
    }
    return fallback_filename(archive_name);
}

// Restores a Zstandard-mode file whose header gave `record` and `offset`.
std::string restore_zstd(const std::string& infile, const Record& record, std::uint64_t offset,
                         const std::string& outfile, const core::ProgressCB& progress_callback,
                         const std::string& archive, core::OnExisting on_existing,
                         const Extras& extras) {
    const std::string target = zstd_target(record, outfile);
    if (record_is_folder(record) && stream_is_zip(infile, offset)) {
        return restore_folder(infile, offset, target, progress_callback, archive, on_existing,
                              extras);
    }
    if (!extras.members.empty()) {
        MemberSelection selection(extras.members);
        const std::string name = listed_name(record, core::final_component(archive));
        if (!selection.chosen(name) || !selection.unmatched().empty()) {
            const std::vector<std::string> missing = selection.unmatched();
            throw core::ValueError("No member named '" +
                                   core::escape_controls(missing.empty() ? name : missing.front()) +
                                   "' in '" + archive + "'");
        }
    }
    refuse_self(target, archive);
    return _decompress_zstd_file(infile, outfile, progress_callback, on_existing,
                                 extras.staged ? core::OpenResult([](const std::string&) {})
                                               : extras.queries.open_result);
}

// N5's name: the outer comment's, else the inner header's, else the archive's fallback name.
std::string nested_name(const Record& outer, const std::function<Record()>& inner_record,
                        const std::string& archive_name, bool announce) {
    if (const auto name = _recorded_name(outer)) {
        if (announce) core::log_line("📝 Using original filename from .tq.zip metadata: " + *name);
        return *name;
    }
    if (const auto name = _recorded_name(inner_record())) {
        if (announce) core::log_line("📝 Using original filename from inner .tq metadata: " + *name);
        return *name;
    }
    const std::string name = fallback_filename(archive_name);
    if (announce) core::log_line("🎯 Using fallback filename: " + name);
    return name;
}

std::string restore_inner(const std::string& inner, const std::string& outfile,
                          const core::ProgressCB& progress_callback, const std::string& archive,
                          core::OnExisting on_existing, const Extras& extras) {
    _check_metadata_header(inner);
    const auto [record, offset] = _extract_metadata_from_zstd(inner);
    return restore_zstd(inner, record, offset, outfile, progress_callback, archive, on_existing,
                        extras);
}

// The nested archive's inner file, staged in `folder` (created when missing). With a salvage,
// a damaged inner file is kept as far as it was read, its fault noted.
core::ScratchFile stage_inner(const std::string& archive, const std::string& folder,
                              Salvage* salvage = nullptr) {
    const std::vector<ZipMember> members = _list_zip_members(archive);
    if (members.empty()) throw core::ExtractionError("Empty .tq.zip archive");
    core::create_folders(folder);
    core::ScratchFile inner = core::ScratchFile::create(folder, ".tq");
    try {
        _extract_zip_member(archive, members.front().index, inner.file());
    } catch (const core::ExtractionError& e) {
        if (salvage == nullptr) throw;
        salvage->add(members.front().name, e.what());
    }
    inner.close();
    return inner;
}

std::function<Record()> header_of(const std::string& inner) {
    return [inner] { return _extract_metadata_from_zstd(inner).first; };
}

// A nested archive whose inner file is a stored member: restored from where it lies in the
// archive, nothing staged. nullopt, having done nothing, for any other.
std::optional<std::string> nested_in_place(const std::string& archive,
                                           const std::string& archive_name, const Target& target,
                                           const core::ProgressCB& progress_callback,
                                           core::OnExisting on_existing, const Extras& extras) {
    if (!extras.members.empty()) return std::nullopt;
    const std::optional<FileRegion> region = _stored_nested_member(archive);
    if (!region) return std::nullopt;
    core::File in = core::File::open_read(archive);
    const auto [record, offset] = _extract_metadata_from_zstd(in, region->begin, region->size);
    in.close();
    const bool folder = record_is_folder(record) && stream_is_zip(archive, region->begin + offset);
    const Record outer = _extract_metadata_from_zip(archive);
    const std::string out =
        target.kind == TargetCase::Path
            ? target.path
            : core::join_path(core::parent_folder(target.path),
                              nested_name(outer, [&r = record] { return r; }, archive_name, true));
    core::log_line("📦 Extracting from .tq.zip: " + archive + " -> " + out);
    if (folder) {
        return restore_folder(archive, region->begin + offset, zstd_target(record, out),
                              progress_callback, archive, on_existing, extras, &*region);
    }
    refuse_self(zstd_target(record, out), archive);
    return _decompress_zstd_region(archive, *region, out, progress_callback, on_existing,
                                   extras.queries.open_result);
}

std::string nested_branch(const std::string& archive, const std::string& archive_name,
                          const Target& target, const core::ProgressCB& progress_callback,
                          core::OnExisting on_existing, const Extras& extras) {
    std::optional<core::ScratchFile> inner;
    try {
        if (std::optional<std::string> done = nested_in_place(archive, archive_name, target,
                                                              progress_callback, on_existing, extras)) {
            return *done;
        }
        inner = stage_inner(archive, core::parent_folder(target.path), extras.salvage);
        const Record outer = _extract_metadata_from_zip(archive);
        const std::string out =
            target.kind == TargetCase::Path
                ? target.path
                : core::join_path(core::parent_folder(target.path),
                                  nested_name(outer, header_of(inner->path()), archive_name, true));
        core::log_line("📦 Extracting from .tq.zip: " + inner->path() + " -> " + out);
        return naming_as(inner->path(), archive, [&] {
            return restore_inner(inner->path(), out, progress_callback, archive, on_existing, extras);
        });
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
    }
    const std::string alternative = _get_safe_output_path(target.path);
    core::log_line("Permission error during tq.zip extraction. Using: " + alternative);
    if (!inner) inner = stage_inner(archive, core::parent_folder(alternative), extras.salvage);
    std::string out = alternative;
    if (target.kind != TargetCase::Path) {
        const Record outer = _extract_metadata_from_zip(archive);
        out = core::join_path(core::parent_folder(alternative),
                              nested_name(outer, header_of(inner->path()), archive_name, false));
    }
    return naming_as(inner->path(), archive, [&] {
        return restore_inner(inner->path(), out, progress_callback, archive,
                             core::OnExisting::KeepBoth, extras);
    });
}

// Z7: with one regular file in `folder`, that file takes the recorded name, never replacing
// anything of that name.
std::string single_file_result(const std::string& folder, const std::string& name,
                               const std::string& archive) {
    const core::Folder dest = core::Folder::open(folder);
    std::vector<std::string> files;
    for (const core::FolderEntry& entry : dest.entries()) {
        if (entry.type == core::FileType::Regular) files.push_back(entry.name);
    }
    if (files.size() != 1) return folder;
    const std::string only = dest.path_of(files.front());
    // The archive itself is never renamed.
    if (core::same_file(only, archive)) return folder;
    if (files.front() == name) return only;
    try {
        const std::string given = dest.move(files.front(), dest, name, core::OnExisting::KeepBoth);
        core::log_line("📝 Restored original filename: " + given);
        return dest.path_of(given);
    } catch (const core::Error& e) {
        core::log_line(std::string("⚠️ Could not restore original filename: ") + e.what());
        return only;
    }
}

std::string lift_single_folder(const std::string& folder, const std::string& name);

// _extract_zip; with a salvage, an archive whose central directory cannot be read (one cut
// short, say) gives the members its local headers still lead to.
ZipExtractResult salvage_or_extract(const std::string& archive, const std::string& dest,
                                    const ZipExtractOptions& options) {
    if (options.salvage == nullptr) return _extract_zip(archive, dest, options);
    try {
        return _extract_zip(archive, dest, options);
    } catch (const core::ExtractionError& e) {
        if (core::path_exists(dest) && !core::Folder::open(dest).entries().empty()) throw;
        core::log_line(std::string("⚠️ ") + e.what() + "; reading the members one by one");
    } catch (const core::ValueError& e) {
        if (core::path_exists(dest) && !core::Folder::open(dest).entries().empty()) throw;
        core::log_line(std::string("⚠️ ") + e.what() + "; reading the members one by one");
    }
    core::File file = core::File::open_read(archive);
    file.seek(_zip_start(file).value_or(0));
    FileSource source(file, options.progress);
    ZipExtractOptions walk = options;
    walk.strip_top_folder.clear();
    ZipExtractResult done = _salvage_zip_stream(source, dest, walk);
    if (!options.strip_top_folder.empty()) (void)lift_single_folder(dest, options.strip_top_folder);
    return done;
}

std::string zip_branch(const std::string& archive, const std::string& archive_name,
                       const Target& target, const core::ProgressCB& progress_callback,
                       core::OnExisting on_existing, const Extras& extras) {
    const Record record = _extract_metadata_from_zip(archive);
    const bool folder_flag = _folder_flag(record);
    const std::optional<std::string> name = _recorded_name(record);
    const std::string archive_folder = home_of(extras, archive);
    const std::string stem = core::name_stem(archive_name);

    std::string dest;
    // The members of a folder archive begin with the folder's name; when `dest` is that folder
    // itself, that first component is left out instead of nesting the folder in itself.
    bool dest_is_the_folder = false;
    // A folder the archive names (not one the user named) gets a free name when it is taken.
    bool named_by_archive = false;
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
                named_by_archive = true;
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
    // The members of a folder archive begin with the folder's own name, whatever name the
    // result gets; a fallback starts again from the name asked for.
    const std::string wanted = dest;
    if (named_by_archive) dest = settle_folder_result(dest, on_existing);
    core::log_line("📦 Extracting ZIP archive to: " + dest);
    refuse_file_destination(dest, archive);
    std::optional<MadeFolders> made(std::in_place, dest);
    if (!_safe_ensure_parent(core::join_path(dest, "x"))) {
        on_existing = core::OnExisting::KeepBoth;
        dest = _get_safe_output_path(wanted);
        if (named_by_archive) dest = settle_folder_result(dest, on_existing);
        core::log_line("Using alternative extraction location: " + dest);
        made.emplace(dest);
        (void)_safe_ensure_parent(core::join_path(dest, "x"));
    }

    const bool rename_single = target.kind == TargetCase::None && !folder_flag && name;
    ZipExtractOptions options;
    options.protect = archive;
    options.policy = on_existing;
    options.progress = progress_callback;
    options.password = extras.password;
    options.members = extras.members;
    options.name_encoding = extras.zip_name_encoding;
    options.salvage = extras.salvage;
    if (dest_is_the_folder) options.strip_top_folder = core::final_component(wanted);
    std::string result;
    try {
        const ZipExtractResult done = salvage_or_extract(archive, dest, options);
        if (extras.salvage != nullptr) extras.salvage->extracted(done.files.size());
        made->keep();
        log_extracted(done);
        result = rename_single ? single_file_result(dest, *name, archive) : dest;
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        made.reset();
        std::string alternative = _get_safe_output_path(wanted);
        if (named_by_archive) alternative = settle_folder_result(alternative, core::OnExisting::KeepBoth);
        core::log_line("Permission error during zip extraction. Using: " + alternative);
        MadeFolders made_alternative(alternative);
        options.policy = core::OnExisting::KeepBoth;
        _extract_zip(archive, alternative, options);
        made_alternative.keep();
        result = rename_single ? single_file_result(alternative, *name, archive) : alternative;
    }
    open_result(result, extras.queries, extras.staged);
    core::report(progress_callback, 1, 1);
    return result;
}

// Step 3: the target case of `out` and the place of the result, the write probe made and its
// fallback taken. `name_of` gives the restored name where the case needs one.
Target settle_target(const std::string& archive, const std::string& out,
                     const std::function<std::string()>& name_of, core::OnExisting& on_existing,
                     const Extras& extras) {
    Target target;
    if (out.empty()) {
        target.kind = TargetCase::None;
    } else if (core::is_folder(out)) {
        target.kind = TargetCase::Folder;
    } else {
        target.kind = TargetCase::Path;
    }
    if (target.kind == TargetCase::Path) {
        target.path = core::normalised_path(out);
        if (!accepts_writing(core::parent_folder(target.path))) {
            target.path = _get_safe_output_path(target.path);
            core::log_line("Cannot write to specified location. Using: " + target.path);
            on_existing = core::OnExisting::KeepBoth;
        }
        target.folder = core::parent_folder(target.path);
        return target;
    }
    const std::string name = name_of();
    target.folder = target.kind == TargetCase::None ? home_of(extras, archive)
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
        on_existing = core::OnExisting::KeepBoth;
    }
    target.path = core::join_path(target.folder, name);
    return target;
}

// The result's name taken: the caller is asked once how to meet it, for the whole result.
// (Chosen members are placed one by one, each taking a free name when its own is taken.)
void ask_taken(const Target& target, const Extras& extras, core::OnExisting& on_existing) {
    if (!extras.queries.on_taken || !extras.members.empty() || target.path.empty()) return;
    if (!core::file_info(target.path)) return;
    on_existing = extras.queries.on_taken(target.path);
}

// ---- archives of other programs ----

// A compressed tar or cpio archive ("photos.tar.gz") names its folder without the ".tar".
std::string foreign_folder_name(const std::string& archive_name) {
    std::string name = core::name_stem(archive_name);
    for (const std::string_view inner : {".tar", ".cpio"}) {
        if (name != archive_name && name.size() > inner.size() && lower(name).ends_with(inner)) {
            name.resize(name.size() - inner.size());
            break;
        }
    }
    if (name.empty() || name == "." || name == "..") return "restored";
    return name;
}

Compression single_compression(const std::string& format) {
    return format == "zst" ? Compression::None : _compression_named(format);
}

// When the fresh folder `folder` holds nothing but a folder named `name` (an archive whose
// members all lie below a folder of the name its own folder got), that folder's content takes
// its place, as the members of a folder archive are restored. Returns the folder's path.
std::string lift_single_folder(const std::string& folder, const std::string& name) {
    const core::Folder d = core::Folder::open(folder);
    const std::vector<core::FolderEntry> entries = d.entries();
    if (entries.size() != 1 || entries.front().name != name ||
        entries.front().type != core::FileType::Folder) {
        return folder;
    }
    const core::Folder parent = core::Folder::open(core::parent_folder(folder));
    const std::string own = core::final_component(folder);
    const std::string hidden = parent.free_name(std::string(core::TEMP_PREFIX) + own);
    d.move(name, parent, hidden, core::OnExisting::Skip);
    parent.remove(own);
    return parent.path_of(parent.move(hidden, parent, own, core::OnExisting::KeepBoth));
}

// Moves everything in `from` into `to` as `policy` says: what `to` lacks moves whole, folders
// present in both are merged, files meet what is there under the policy. Places that cannot
// take an entry (a file or link where a folder must go, a folder where a file must go under
// Replace) are noted in `failures` and left.
void merge_into(const core::Folder& from, const core::Folder& to, core::OnExisting policy,
                const std::string& prefix, std::vector<std::string>& failures) {
    for (const core::FolderEntry& entry : from.entries()) {
        const std::string shown = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        const std::optional<core::FileInfo> there = to.info(entry.name);
        if (!there) {
            (void)from.move(entry.name, to, entry.name, core::OnExisting::KeepBoth);
            continue;
        }
        const bool folder_here = entry.type == core::FileType::Folder;
        const bool folder_there = there->type == core::FileType::Folder;
        if (folder_here && folder_there) {
            merge_into(from.child(entry.name, false), to.child(entry.name, false), policy, shown,
                       failures);
        } else if (policy == core::OnExisting::KeepBoth) {
            (void)from.move(entry.name, to, entry.name, core::OnExisting::KeepBoth);
        } else if (policy == core::OnExisting::Skip) {
            continue;
        } else if (folder_here || folder_there) {
            failures.push_back(shown);
        } else {
            (void)from.move(entry.name, to, entry.name, core::OnExisting::Replace);
        }
    }
}

void log_foreign(const std::string& format, const ForeignExtractResult& done) {
    core::log_line("✅ " + format + " extraction complete: " + std::to_string(done.files) +
                   (done.files == 1 ? " file extracted" : " files extracted") +
                   links_text(done.links, done.links_skipped));
    if (done.skipped > 0) {
        core::log_line("⏭️ Skipped " + std::to_string(done.skipped) + " entries");
    }
}

// Extracts into the folder `dest`, lifting the content of a lone folder named `lift` (when not
// empty) into `dest`. A `dest` that exists already receives the members through a fresh folder
// beside it, so that the lifting works the same whatever `dest` holds; a failure leaves `dest`
// as it was.
std::string extract_foreign_into(const std::string& archive, const std::string& format,
                                 const std::string& dest, const std::string& lift,
                                 core::OnExisting on_existing, const core::ProgressCB& progress,
                                 const Extras& extras) {
    ForeignExtractOptions options;
    options.members = extras.members;
    options.salvage = extras.salvage;
    if (lift.empty() || !core::path_exists(dest)) {
        MadeFolders made(dest);
        const ForeignExtractResult done =
            _extract_foreign(archive, dest, on_existing, progress, extras.password, options);
        if (extras.salvage != nullptr) extras.salvage->extracted(done.files);
        made.keep();
        log_foreign(format, done);
        return lift.empty() ? dest : lift_single_folder(dest, lift);
    }
    const std::string parent = core::parent_folder(dest);
    const std::string staging =
        core::join_path(parent, core::Folder::open(parent).free_name(core::final_component(dest)));
    struct RemoveStaging {
        const std::string& path;
        ~RemoveStaging() { (void)core::remove_tree(path); }
    } remove_staging{staging};
    const ForeignExtractResult done = _extract_foreign(archive, staging, core::OnExisting::KeepBoth,
                                                       progress, extras.password, options);
    if (extras.salvage != nullptr) extras.salvage->extracted(done.files);
    const std::string lifted = lift_single_folder(staging, lift);
    std::vector<std::string> failures;
    merge_into(core::Folder::open(lifted), core::Folder::open(dest), on_existing, {}, failures);
    if (lifted != staging) (void)core::remove_tree(lifted);
    if (!failures.empty()) {
        throw core::ExtractionError(
            "Could not extract " + std::to_string(failures.size()) +
            (failures.size() == 1 ? " entry" : " entries") + " (the first: '" +
            core::escape_controls(failures.front()) +
            "': a file, link or folder of another kind is in its place)");
    }
    log_foreign(format, done);
    return dest;
}

// An archive of another program, recognised by its content: a single compressed file is
// restored under its name without the compression's suffix, any other archive into a folder
// as an ordinary ZIP archive is.
std::string foreign_branch(const std::string& archive, const std::string& archive_name,
                           const std::string& format, const std::string& out,
                           const core::ProgressCB& progress_callback, core::OnExisting on_existing,
                           const Extras& extras) {
    const Compression single = single_compression(format);
    const std::string name = single != Compression::None
                                 ? _single_file_name(archive_name, single)
                                 : foreign_folder_name(archive_name);
    core::log_line("📦 Archive format: " + format);
    const Target target = settle_target(archive, out, [&] { return name; }, on_existing, extras);
    ask_taken(target, extras, on_existing);

    if (single != Compression::None) {
        auto restore = [&](const std::string& file, core::OnExisting policy) {
            core::log_line("📦 Extracting " + format + " file to: " + file);
            refuse_self(file, archive);
            ForeignExtractOptions options;
            options.single_file_name = core::final_component(file);
            options.members = extras.members;
            MadeFolders made(core::parent_folder(file));
            const ForeignExtractResult done = _extract_foreign(
                archive, core::parent_folder(file), policy, progress_callback, extras.password,
                options);
            made.keep();
            if (done.top_level.empty()) {
                core::log_line("⏭️ Skipped, already exists: " + file);
                return std::string();
            }
            log_foreign(format, done);
            // The name the file got, in the form the caller gave the paths.
            return core::join_path(core::parent_folder(file),
                                   core::final_component(done.top_level.front()));
        };
        std::string result;
        try {
            result = restore(target.path, on_existing);
        } catch (const std::exception& e) {
            if (!core::is_permission_failure(e)) throw;
            const std::string alternative = _get_safe_output_path(target.path);
            core::log_line("Permission error during extraction. Using: " + alternative);
            result = restore(alternative, core::OnExisting::KeepBoth);
        }
        if (!result.empty()) open_result(result, extras.queries, extras.staged);
        return result;
    }

    // As for a ZIP archive without a record: the members go into the target folder as they
    // are, or into a folder named by the target path or after the archive, where a lone top
    // folder of that name is not repeated.
    std::string dest = target.kind == TargetCase::Folder ? target.folder : target.path;
    const std::string wanted = dest;
    const std::string lift = target.kind == TargetCase::Folder ? std::string()
                                                               : core::final_component(wanted);
    if (target.kind == TargetCase::None) dest = settle_folder_result(dest, on_existing);
    core::log_line("📦 Extracting " + format + " archive to: " + dest);
    refuse_file_destination(dest, archive);
    std::string result;
    try {
        result = extract_foreign_into(archive, format, dest, lift, on_existing, progress_callback,
                                      extras);
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        std::string alternative = _get_safe_output_path(wanted);
        if (target.kind != TargetCase::Folder) {
            alternative = settle_folder_result(alternative, core::OnExisting::KeepBoth);
        }
        core::log_line("Permission error during extraction. Using: " + alternative);
        result = extract_foreign_into(archive, format, alternative, lift, core::OnExisting::KeepBoth,
                                      progress_callback, extras);
    }
    open_result(result, extras.queries, extras.staged);
    return result;
}

bool is_zip_content(const std::string& path) {
    try {
        core::File file = core::File::open_read(path);
        char head[4];
        const std::string_view start(head, file.read_full(head, sizeof head));
        return start == std::string_view("PK\x03\x04", 4) || start == std::string_view("PK\x05\x06", 4) ||
               _is_zip_file(file);  // data in front of it
    } catch (const core::Error&) {
        return false;
    }
}

// Whether the file begins as the Zstandard restore reads it: the metadata header or a frame.
bool is_zstd_content(const std::string& path) {
    try {
        core::File file = core::File::open_read(path);
        char head[16];
        const std::string_view start(head, file.read_full(head, sizeof head));
        return start.starts_with(QK_METADATA_HEADER) || _compression_of(start) == Compression::Zstd;
    } catch (const core::Error&) {
        return true;  // the restore tells why it cannot be read
    }
}

}  // namespace

void Salvage::add(const std::string& name, const std::string& cause) {
    std::string text = cause;
    const std::string ending = ": '" + core::escape_controls(name) + "'";
    if (!name.empty() && text.size() > ending.size() && text.ends_with(ending)) {
        text.resize(text.size() - ending.size());
    }
    std::lock_guard lock(mutex_);
    damaged_.push_back({name, std::move(text)});
}

std::vector<DamagedMember> Salvage::damaged() const {
    std::lock_guard lock(mutex_);
    return damaged_;
}

bool Salvage::empty() const {
    std::lock_guard lock(mutex_);
    return damaged_.empty();
}

void Salvage::extracted(std::size_t files) {
    std::lock_guard lock(mutex_);
    sound_ += files;
}

std::size_t Salvage::sound() const {
    std::lock_guard lock(mutex_);
    return sound_;
}

namespace {

std::string salvage_text(const std::string& result, const std::vector<DamagedMember>& damaged) {
    constexpr std::size_t kListed = 20;
    std::string text = result.empty() ? std::string("No member was sound; nothing was extracted")
                                      : "The sound members were extracted to: " + result;
    text += "\n\n" + std::to_string(damaged.size()) +
            (damaged.size() == 1 ? " damaged member was left out:" : " damaged members were left out:");
    for (std::size_t i = 0; i < damaged.size() && i < kListed; ++i) {
        const DamagedMember& d = damaged[i];
        text += "\n  " + (d.name.empty() ? d.cause : core::escape_controls(d.name) + ": " + d.cause);
    }
    if (damaged.size() > kListed) {
        text += "\n  ... and " + std::to_string(damaged.size() - kListed) + " more";
    }
    return text;
}

}  // namespace

SalvagedError::SalvagedError(std::string result, std::vector<DamagedMember> damaged)
    : core::ExtractionError(salvage_text(result, damaged)),
      result_(std::move(result)),
      damaged_(std::move(damaged)) {}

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

namespace {

std::string restore(const std::string& in_path, const std::optional<std::string>& out_path,
                    const core::ProgressCB& progress_callback, core::OnExisting on_existing,
                    const Extras& extras) {
    const std::string archive = core::normalised_path(in_path);
    const std::string archive_name = core::final_component(archive);
    const std::string low = lower(archive_name);
    core::log_line("🔍 Analyzing compressed file: " + archive_name);
    require_archive(archive);
    // Archives of other programs are told by their content, whatever their name. A lone
    // Zstandard stream without this program's header stays with the Zstandard restore.
    if (const std::optional<std::string> format = _foreign_format(archive);
        format && *format != "zst") {
        return foreign_branch(archive, archive_name, *format, out_path.value_or(""),
                              progress_callback, on_existing, extras);
    }
    // A ZIP archive under another ending is read as the ZIP archive it is.
    const bool zip_content = !low.ends_with(".zip") && is_zip_content(archive);
    if (!low.ends_with(".zip") && !zip_content && !is_zstd_content(archive)) _not_readable(archive);

    Record record = Record::object();
    std::uint64_t offset = 0;
    if (low.ends_with(".zip") || zip_content) {
        record = _extract_metadata_from_zip(archive);
    } else {
        _check_metadata_header(archive);
        std::tie(record, offset) = _extract_metadata_from_zstd(archive);
    }
    const std::optional<std::string> recorded = _recorded_name(record);
    if (recorded) core::log_line("📝 Found original filename in metadata: " + *recorded);

    const std::string out = out_path.value_or("");
    const Target target = settle_target(archive, out, [&] {
        if (recorded) {
            core::log_line("🎯 Using original filename from metadata: " + *recorded);
            return *recorded;
        }
        std::string name = _get_original_filename_from_compressed(archive);
        core::log_line("🎯 Using fallback filename: " + name);
        return name;
    }, on_existing, extras);
    ask_taken(target, extras, on_existing);

    if (low.ends_with(".tq.zip")) {
        return nested_branch(archive, archive_name, target, progress_callback, on_existing, extras);
    }

    if (zip_content) {
        return zip_branch(archive, archive_name, target, progress_callback, on_existing, extras);
    }
    std::vector<std::string> extensions;
    for (const auto& [key, mode] : MODES) {
        if (mode.type == "zstd") extensions.push_back(mode.ext);
    }
    std::stable_sort(extensions.begin(), extensions.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& ext : extensions) {
        if (low.ends_with(lower(ext))) {
            core::log_line("🗜️ Decompressing zstd file: " + ext + " format");
            return restore_zstd(archive, record, offset, target.path, progress_callback, archive,
                                on_existing, extras);
        }
    }
    if (low.ends_with(".zip")) {
        return zip_branch(archive, archive_name, target, progress_callback, on_existing, extras);
    }
    core::log_line("🔄 Attempting fallback zstd decompression");
    return restore_zstd(archive, record, offset, target.path, progress_callback, archive,
                        on_existing, extras);
}

}  // namespace

namespace {

constexpr int kPasswordTries = PASSWORD_TRIES;

// Asks for password number `attempt`. Without a question to ask, the first try is a ValueError
// and a later one passes on the refusal; no answer is a cancel.
std::string ask_password(const core::Queries& queries, int attempt, const std::string& archive,
                         const std::exception_ptr& refused) {
    if (!queries.password) {
        if (refused) std::rethrow_exception(refused);
        throw core::ValueError("The archive is encrypted: give its password: '" + archive + "'");
    }
    std::optional<std::string> answer = queries.password(
        attempt, attempt == 1 ? core::PasswordReason::Needed : core::PasswordReason::Wrong);
    if (!answer) throw core::Cancelled();
    return std::move(*answer);
}

void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// The folder that receives the result of restoring `archive` to `out`.
std::string receiving_folder(const std::string& archive, const std::string& out) {
    if (out.empty()) return core::parent_folder(archive);
    if (core::is_folder(out)) return core::normalised_path(out);
    return core::parent_folder(core::normalised_path(out));
}

// A private folder for the decrypted copy: in the receiving folder, else beside the archive;
// never in the system temporary folder.
core::ScratchFolder decryption_stage(const std::string& folder, const std::string& archive) {
    try {
        if (core::is_folder(folder)) return core::ScratchFolder::create(core::Folder::open(folder));
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
    }
    return core::ScratchFolder::create(core::Folder::open(core::parent_folder(archive)));
}

// Decrypts `archive` into `copy` with the given password or the ones asked for, up to three.
void decrypt_asking(const std::string& archive, const std::string& copy,
                    const std::optional<std::string>& given, const core::Queries& queries,
                    const core::ProgressCB& progress) {
    if (!given && !queries.password) {
        throw core::ValueError("The archive is encrypted: give its password: '" + archive + "'");
    }
    encryption::decrypt_asking(archive, copy, given, queries.password, progress);
}

// ---- the staged restore ----

// Where a staged restore's result is committed, and how `out` is read.
enum class Commit { Beside, Into, Path };

// Type clashes a Replace would meet moving `from` into `to` (a folder where a file is, or the
// other way round, or a link where a folder must go), found before anything is moved.
void find_clashes(const core::Folder& from, const core::Folder& to, const std::string& prefix,
                  std::vector<std::string>& clashes) {
    for (const core::FolderEntry& entry : from.entries()) {
        const std::optional<core::FileInfo> there = to.info(entry.name);
        if (!there) continue;
        const std::string shown = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        const bool folder_here = entry.type == core::FileType::Folder;
        const bool folder_there = there->type == core::FileType::Folder;
        if (folder_here && folder_there) {
            find_clashes(from.child(entry.name, false), to.child(entry.name, false), shown, clashes);
        } else if (folder_here || folder_there) {
            clashes.push_back(shown);
        }
    }
}

[[noreturn]] void throw_clashes(const std::vector<std::string>& clashes) {
    throw core::ExtractionError(
        "Could not extract " + std::to_string(clashes.size()) +
        (clashes.size() == 1 ? " entry" : " entries") + " (the first: '" +
        core::escape_controls(clashes.front()) +
        "': a file, link or folder of another kind is in its place); nothing was changed");
}

// `inner`, a path below the private folder `stage`, as the committed result names it: the
// entry `from` of the stage took the name `to` in `dest`.
std::string committed_path(const std::string& inner, const std::string& stage,
                           const std::string& dest, const std::string& from, const std::string& to) {
    const std::string entry = core::join_path(stage, from);
    if (inner == entry) return core::join_path(dest, to);
    const std::string below = entry + "/";
    if (inner.starts_with(below)) {
        return core::join_path(core::join_path(dest, to), inner.substr(below.size()));
    }
    return inner;
}

// Restores `source` into a private folder beside the destination and, once everything is
// extracted and checked, gives each top-level entry of the result its place in `dest` as the
// policy says: Keep both names the whole entry ("Photos (2)"), Replace swaps a file in and
// merges a folder member by member only now, Skip leaves a taken name alone. A failure, a
// cancel or a signal before then leaves `dest` as it was.
std::string staged_restore(const std::string& source, const std::optional<std::string>& out_path,
                           const core::ProgressCB& progress, const RestoreOptions& options,
                           const Extras& extras) {
    const std::string out = out_path.value_or("");
    Commit commit = Commit::Beside;
    std::string dest;
    if (out.empty()) {
        dest = home_of(extras, source);
    } else if (core::is_folder(out)) {
        dest = core::normalised_path(out);
        if (options.place == ResultPlace::Into || !extras.members.empty()) commit = Commit::Into;
    } else {
        commit = Commit::Path;
        dest = core::parent_folder(core::normalised_path(out));
    }
    // A destination that cannot be written takes the alternative output folder as before,
    // where the restore itself finds it.
    if (!accepts_writing(dest)) {
        return restore(source, out_path, progress, options.on_existing, extras);
    }
    MadeFolders made(dest);
    std::optional<core::ScratchFolder> stage;
    try {
        stage.emplace(core::ScratchFolder::create(core::Folder::open_or_create(dest)));
    } catch (const std::exception& e) {
        if (!core::is_permission_failure(e)) throw;
        return restore(source, out_path, progress, options.on_existing, extras);
    }
    const std::string& inside = stage->path();
    // The last report is given again once the result has its place, so that it ends the run.
    std::optional<std::pair<std::int64_t, std::int64_t>> last;
    const core::ProgressCB last_report =
        progress ? core::ProgressCB([&](std::int64_t done, std::int64_t total) {
            last.emplace(done, total);
            progress(done, total);
        })
                 : core::ProgressCB();
    std::string inner_result;
    {
        const core::LogPathsAs shown(inside, dest);
        const core::Queries none;
        Extras inner{extras.password, extras.members, none, inside, true};
        inner.zip_name_encoding = extras.zip_name_encoding;
        inner.salvage = extras.salvage;
        std::optional<std::string> inner_out;
        if (commit == Commit::Into) inner_out = inside;
        if (commit == Commit::Path) inner_out = core::join_path(inside, core::final_component(out));
        if (commit == Commit::Beside) inner.home = inside;
        inner_result = naming_as(inside, dest, [&] {
            return restore(source, inner_out, last_report, core::OnExisting::KeepBoth, inner);
        });
    }
    // A salvage without a sound member has nothing to give: the failure stands (the caller
    // tells it).
    if (extras.salvage != nullptr && extras.salvage->sound() == 0) {
        throw core::ExtractionError("No member is sound");
    }
    const core::Folder& from = stage->folder();
    const core::Folder to = core::Folder::open(dest);
    std::vector<core::FolderEntry> entries;
    for (core::FolderEntry& entry : from.entries()) {
        if (!entry.name.starts_with(core::TEMP_PREFIX)) entries.push_back(std::move(entry));
    }
    // A result of several entries placed beside the archive stays together in a folder named
    // after the archive.
    if (commit == Commit::Beside && entries.size() > 1) {
        const std::string name = fallback_filename(core::final_component(source));
        const core::Folder wrap = from.child(from.free_name(name), true);
        for (const core::FolderEntry& entry : entries) {
            (void)from.move(entry.name, wrap, entry.name, core::OnExisting::KeepBoth);
        }
        const std::string wrapped = core::final_component(wrap.path());
        if (inner_result == inside) inner_result = wrap.path();
        else inner_result = core::join_path(wrap.path(), inner_result.substr(inside.size() + 1));
        entries = {core::FolderEntry{wrapped, core::FileType::Folder}};
    }

    // One entry placed beside the archive is the result, whatever the restore named.
    if (commit != Commit::Into && entries.size() == 1) {
        inner_result = core::join_path(inside, entries.front().name);
    }

    // The policy, asked once for the first taken name.
    std::optional<core::OnExisting> policy;
    std::vector<std::string> clashes;
    const std::string& user_archive = extras.user_archive.empty() ? source : extras.user_archive;
    for (const core::FolderEntry& entry : entries) {
        const std::optional<core::FileInfo> there = to.info(entry.name);
        if (!there) continue;
        const std::string taken = core::join_path(dest, entry.name);
        refuse_self(taken, user_archive);
        if (commit == Commit::Path && entry.type == core::FileType::Folder &&
            there->type != core::FileType::Folder) {
            throw core::ValueError("Cannot extract into '" + taken + "': it is a file, not a folder");
        }
        if (!policy) {
            policy = options.queries.on_taken ? options.queries.on_taken(taken) : options.on_existing;
        }
        if (*policy != core::OnExisting::Replace) continue;
        const bool folder_here = entry.type == core::FileType::Folder;
        const bool folder_there = there->type == core::FileType::Folder;
        if (folder_here && folder_there) {
            find_clashes(from.child(entry.name, false), to.child(entry.name, false), entry.name,
                         clashes);
        } else if (folder_here || folder_there) {
            clashes.push_back(entry.name);
        }
    }
    if (!clashes.empty()) throw_clashes(clashes);

    // Each entry moves in only now; a Replace changes what it replaces one by one.
    std::string result = inner_result == inside ? dest : std::string();
    bool placed = false;
    for (const core::FolderEntry& entry : entries) {
        std::string name = entry.name;
        const std::optional<core::FileInfo> there = to.info(entry.name);
        if (!there) {
            name = from.move(entry.name, to, entry.name, core::OnExisting::KeepBoth);
        } else if (*policy == core::OnExisting::Skip) {
            // A folder present in both takes the members it lacks; nothing there is changed.
            if (entry.type != core::FileType::Folder || there->type != core::FileType::Folder) {
                core::log_line("⏭️ Skipped, already exists: " + core::join_path(dest, entry.name));
                continue;
            }
            std::vector<std::string> failures;
            merge_into(from.child(entry.name, false), to.child(entry.name, false),
                       core::OnExisting::Skip, entry.name, failures);
        } else if (*policy == core::OnExisting::KeepBoth) {
            name = from.move(entry.name, to, entry.name, core::OnExisting::KeepBoth);
            core::log_line("📝 The name was taken; restored as: " + name);
        } else if (entry.type == core::FileType::Folder) {
            std::vector<std::string> failures;
            merge_into(from.child(entry.name, false), to.child(entry.name, false),
                       core::OnExisting::Replace, entry.name, failures);
            if (!failures.empty()) throw_clashes(failures);
        } else {
            name = from.move(entry.name, to, entry.name, core::OnExisting::Replace);
        }
        placed = true;
        const std::string mapped = committed_path(inner_result, inside, dest, entry.name, name);
        if (mapped != inner_result) result = mapped;
    }
    made.keep();
    // Every name taken and skipped: nothing was extracted.
    if (!placed && !entries.empty()) return {};
    if (result.empty()) result = dest;
    open_result(result, options.queries);
    if (last) progress(last->first, last->second);
    return result;
}

// Restores with the password given or the ones asked for, up to three, where the archive's
// members are encrypted; a refused password is told before anything is written.
std::string restore_asking(const std::string& source, const std::optional<std::string>& out_path,
                           const core::ProgressCB& progress, const RestoreOptions& options,
                           const std::vector<std::string>& members, const std::string& home,
                           const std::string& user_archive = {}) {
    auto run = [&](const std::optional<std::string>& password) {
        auto attempt = [&](Salvage* salvage) {
            Extras extras{password, members, options.queries, home, false, user_archive,
                          options.zip_name_encoding};
            extras.salvage = salvage;
            return staged_restore(source, out_path, progress, options, extras);
        };
        if (!options.keep_going) return attempt(nullptr);
        // A failure leaves nothing; then the sound members are restored on their own. Where
        // none can be told apart, the failure stands.
        std::exception_ptr failure;
        try {
            return attempt(nullptr);
        } catch (const core::ExtractionError& e) {
            core::log_line(std::string("⚠️ ") + e.what());
            failure = std::current_exception();
        } catch (const core::ValueError& e) {
            core::log_line(std::string("⚠️ ") + e.what());
            failure = std::current_exception();
        }
        core::log_line("🩹 Extracting the sound members");
        Salvage salvage;
        std::string result;
        try {
            result = attempt(&salvage);
        } catch (const core::ExtractionError&) {
            std::rethrow_exception(failure);
        } catch (const core::ValueError&) {
            std::rethrow_exception(failure);
        }
        if (salvage.empty()) return result;
        throw SalvagedError(result, salvage.damaged());
    };
    if (options.password || !options.queries.password ||
        password_need(source) != PasswordNeed::Content) {
        try {
            return run(options.password);
        } catch (const core::AuthenticationError&) {
            if (!options.queries.password || !options.password) throw;
        }
    }
    std::exception_ptr refused;
    for (int attempt = options.password ? 2 : 1; attempt <= kPasswordTries; ++attempt) {
        std::optional<std::string> typed = ask_password(options.queries, attempt, source, refused);
        try {
            std::string result = run(typed);
            wipe(*typed);
            return result;
        } catch (const core::AuthenticationError&) {
            refused = std::current_exception();
        } catch (...) {
            wipe(*typed);
            throw;
        }
        wipe(*typed);
    }
    std::rethrow_exception(refused);
}

std::string restore_any(const std::string& in_path, const std::optional<std::string>& out_path,
                        const core::ProgressCB& progress, const RestoreOptions& options,
                        const std::vector<std::string>& members) {
    const std::string archive = core::normalised_path(in_path);
    if (!encryption::is_encrypted_file(archive)) {
        return restore_asking(archive, out_path, progress, options, members, {});
    }
    require_archive(archive);
    core::log_line("🔐 The archive is encrypted; decrypting it first: " + archive);
    const std::string out = out_path.value_or("");
    core::ScratchFolder stage = decryption_stage(receiving_folder(archive, out), archive);
    // The decrypted copy keeps the archive's own name, so its ending still picks the container.
    const std::string copy = stage.hold(core::final_component(archive));
    decrypt_asking(archive, copy, options.password, options.queries, _half_of(progress, 0));
    RestoreOptions inner = options;
    inner.password.reset();
    const core::LogPathsAs shown(copy, archive);
    return naming_as(copy, archive, [&] {
        return restore_asking(copy, out_path, _half_of(progress, 1), inner, members,
                              out.empty() ? core::parent_folder(archive) : std::string(), archive);
    });
}

}  // namespace

std::string decompress(const std::string& in_path, const std::optional<std::string>& out_path,
                       const core::ProgressCB& progress_callback, const RestoreOptions& options) {
    return restore_any(in_path, out_path, progress_callback, options, {});
}

std::string decompress(const std::string& in_path, const std::optional<std::string>& out_path,
                       const core::ProgressCB& progress_callback, core::OnExisting on_existing,
                       const std::optional<std::string>& password) {
    RestoreOptions options;
    options.on_existing = on_existing;
    options.password = password;
    return decompress(in_path, out_path, progress_callback, options);
}

std::string extract_members(const std::string& in_path, const std::string& dest_folder,
                            const std::vector<std::string>& members,
                            const core::ProgressCB& progress_callback,
                            const RestoreOptions& options) {
    if (members.empty()) throw core::ValueError("No members were chosen to extract");
    const std::string dest = core::normalised_path(dest_folder);
    if (core::path_exists(dest) && !core::is_folder(dest)) {
        throw core::ValueError("Cannot extract into '" + dest + "': it is a file, not a folder");
    }
    MadeFolders made(dest);
    core::create_folders(dest);
    const std::string result = restore_any(in_path, dest, progress_callback, options, members);
    made.keep();
    return result;
}

std::string extract_members(const std::string& in_path, const std::string& dest_folder,
                            const std::vector<std::string>& members,
                            const core::ProgressCB& progress_callback,
                            core::OnExisting on_existing,
                            const std::optional<std::string>& password) {
    RestoreOptions options;
    options.on_existing = on_existing;
    options.password = password;
    return extract_members(in_path, dest_folder, members, progress_callback, options);
}

}  // namespace velkor::compression
