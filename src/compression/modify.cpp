// Changing an existing archive: adding files and folders, removing members. A ZIP archive is
// written anew with what stays copied as stored and the additions deflated; a folder archive of
// the Zstandard modes or the nested mode is restored into a private folder beside it, changed
// there and compressed again. The new archive is tested before it replaces the old one.
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "compression/archives.hpp"
#include "compression/compression.hpp"
#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace velkor::compression {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

enum class Kind { Zip, Nested, Zstd };

struct Target {
    Kind kind = Kind::Zip;
    std::string mode;  // the mode of a Zstandard-mode or nested archive
};

Target kind_of(const std::string& archive) {
    const std::string low = lower(core::final_component(archive));
    if (low.ends_with(".tq.zip")) return {Kind::Nested, "tqzip"};
    if (low.ends_with(".zip")) return {Kind::Zip, "zip"};
    for (const char* mode : {"tqh", "tqm", "tq"}) {
        if (low.ends_with(std::string(".") + mode)) return {Kind::Zstd, mode};
    }
    throw core::ValueError("Only ZIP archives and folder archives of the Zstandard and nested "
                           "modes can be changed: '" + archive + "'");
}

void refuse_encrypted(const std::string& archive) {
    core::File in = core::File::open_read(archive);
    char magic[7] = {};
    if (in.read_full(magic, sizeof magic) == sizeof magic && std::string_view(magic, 7) == "VELENC1") {
        throw core::ValueError("An encrypted archive cannot be changed; extract it first: '" +
                               archive + "'");
    }
}

// Throws SingleFileArchiveError when the archive's record says it holds one file.
void refuse_single_file(const std::string& archive, const Target& target) {
    Record record;
    if (target.kind == Kind::Zstd) {
        record = _extract_metadata_from_zstd(archive).first;
        // A Zstandard-mode file without a record is one file too.
        if (record.empty() || !_folder_flag(record)) record["is_folder"] = false;
    } else {
        record = _extract_metadata_from_zip(archive);
    }
    if (record.is_object() && !_folder_flag(record)) {
        const std::string name = record.value("original_name", std::string());
        throw SingleFileArchiveError(
            "The archive holds one file" + (name.empty() ? std::string() : " (" + name + ")") +
            " and cannot take more: '" + archive + "'");
    }
}

// Whether `member` is `name` or lies below the folder `name`.
bool chooses(const std::string& name, const std::string& member) {
    if (member == name) return true;
    std::string folder = name;
    if (!folder.ends_with('/')) folder += '/';
    return member.starts_with(folder) || member + "/" == folder;
}

// Adds "/" to a folder's name, "" stays "".
std::string as_folder(std::string name) {
    if (!name.empty() && !name.ends_with('/')) name += '/';
    return name;
}

// ---- ZIP archives ----

struct ZipCloser {
    void operator()(zip_t* za) const noexcept { zip_discard(za); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

[[noreturn]] void zip_failure(zip_t* za, const std::string& path) {
    throw core::ValueError(std::string(zip_strerror(za)) + ": '" + path + "'");
}

std::vector<std::string> member_names(zip_t* za, const std::string& path) {
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0) zip_failure(za, path);
    std::vector<std::string> out;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (name == nullptr) zip_failure(za, path);
        out.emplace_back(name);
    }
    return out;
}

// Copies member `index` of `from` into `to` as stored, under `name`.
void copy_member(zip_t* from, const std::string& from_path, zip_uint64_t index, zip_t* to,
                 const std::string& to_path, const std::string& name) {
    _copy_member_raw(from, from_path, index, to, to_path, name, zip_failure);
}

// The end record alone, with the comment: an archive without members.
void write_empty(core::File& out, const std::string& comment) {
    std::string eocd = "PK\x05\x06";
    eocd.append(16, '\0');
    eocd += static_cast<char>(comment.size() & 0xFF);
    eocd += static_cast<char>((comment.size() >> 8) & 0xFF);
    eocd += comment;
    out.truncate(0);
    out.seek(0);
    out.write_all(eocd.data(), eocd.size());
}

void check_written(const std::string& written, const std::optional<std::string>& password,
                   const std::string& archive) {
    const TestResult result = test_archive(written, password);
    if (!result.ok) {
        throw core::ExtractionError("The changed archive did not pass its test (" + result.error +
                                    "); '" + archive + "' is as it was");
    }
}

// What one added input becomes: its top-level name in the archive (below `inside`).
struct Addition {
    std::string top;       // the input's name as the additions archive holds it
    std::string name;      // the name it takes (another after "keep both")
    bool skip = false;
};

std::string change_zip(const std::string& archive, const std::vector<std::string>& inputs,
                       const std::string& inside, const std::vector<std::string>& deleted,
                       const core::ProgressCB& progress, const core::OnTaken& on_taken,
                       const std::optional<std::string>& password) {
    const std::string folder = core::parent_folder(archive);
    core::File in_file = core::File::open_read(archive);
    Zip in(_zip_open_file(in_file, ZIP_RDONLY));
    const std::vector<std::string> names = member_names(in.get(), archive);
    std::vector<bool> keep(names.size(), true);
    for (const std::string& d : deleted) {
        bool found = false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (chooses(d, names[i])) keep[i] = false, found = true;
        }
        if (!found) throw core::ValueError("No member named '" + d + "' in '" + archive + "'");
    }
    if (!inside.empty()) {
        const bool there = std::any_of(names.begin(), names.end(),
                                       [&](const std::string& n) { return n.starts_with(inside); });
        if (!there) throw core::ValueError("No folder named '" + inside + "' in '" + archive + "'");
    }

    // The additions are deflated into a scratch archive first, and copied from there as stored.
    std::optional<core::ScratchFile> added_zip;
    Zip added;
    std::optional<core::File> added_file;
    std::vector<std::string> added_names;
    std::vector<Addition> additions;
    if (!inputs.empty()) {
        for (const std::string& input : inputs) {
            if (!core::path_exists(input)) throw core::NotFoundError("No such file or folder: '" + input + "'");
        }
        added_zip.emplace(core::ScratchFile::create(folder, ".zip"));
        added_zip->close();
        const std::string written = _zip_many(inputs, added_zip->path(), _create_folder_metadata("added"),
                                              progress, core::OnExisting::Replace);
        if (written != added_zip->path()) {
            core::remove_file(written);
            throw core::PermissionError("Permission denied: '" + folder + "'");
        }
        added_file.emplace(core::File::open_read(added_zip->path()));
        added.reset(_zip_open_file(*added_file, ZIP_RDONLY));
        added_names = member_names(added.get(), added_zip->path());
        std::set<std::string> tops;
        for (const std::string& n : added_names) tops.insert(n.substr(0, n.find('/')));
        for (const std::string& top : tops) {
            Addition a{top, top};
            auto taken = [&](const std::string& candidate) {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    if (keep[i] && chooses(inside + candidate, names[i])) return true;
                }
                return false;
            };
            if (taken(top)) {
                const core::OnExisting answer = on_taken ? on_taken(inside + top) : core::OnExisting::KeepBoth;
                if (answer == core::OnExisting::Skip) {
                    a.skip = true;
                } else if (answer == core::OnExisting::Replace) {
                    for (std::size_t i = 0; i < names.size(); ++i) {
                        if (chooses(inside + top, names[i])) keep[i] = false;
                    }
                } else {
                    for (unsigned n = 2; taken(a.name); ++n) a.name = core::numbered_name(top, n);
                }
            }
            additions.push_back(a);
        }
    }

    std::size_t kept = 0;
    for (bool k : keep) kept += k ? 1 : 0;
    int comment_length = 0;
    const char* comment_raw = zip_get_archive_comment(in.get(), &comment_length, ZIP_FL_ENC_RAW);
    const std::string comment = comment_raw != nullptr ? std::string(comment_raw, static_cast<std::size_t>(comment_length)) : std::string();

    core::AtomicFile out = core::AtomicFile::create(archive, core::OnExisting::Replace);
    std::size_t adding = 0;
    for (const std::string& n : added_names) {
        const std::string top = n.substr(0, n.find('/'));
        for (const Addition& a : additions) {
            if (a.top == top && !a.skip) ++adding;
        }
    }
    if (kept + adding == 0) {
        write_empty(out.file(), comment);
    } else {
        Zip w(_zip_open_file(out.file(), ZIP_CREATE | ZIP_TRUNCATE));
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (keep[i]) copy_member(in.get(), archive, i, w.get(), archive, names[i]);
        }
        for (std::size_t j = 0; j < added_names.size(); ++j) {
            const std::string& n = added_names[j];
            const std::string top = n.substr(0, n.find('/'));
            for (const Addition& a : additions) {
                if (a.top != top || a.skip) continue;
                copy_member(added.get(), added_zip->path(), j, w.get(), archive,
                            inside + a.name + n.substr(top.size()));
            }
        }
        if (zip_set_archive_comment(w.get(), comment.data(), static_cast<zip_uint16_t>(comment.size())) != 0) {
            zip_failure(w.get(), archive);
        }
        if (zip_close(w.get()) != 0) zip_failure(w.get(), archive);
        (void)w.release();
    }
    in.reset();
    in_file.close();  // Windows replaces no file that is still open
    added.reset();
    if (added_file) added_file->close();
    check_written(out.file().path(), password, archive);
    return out.commit();
}

// ---- folder archives of the Zstandard and nested modes ----

// Copies the file or folder `from` to the new path `to` (links are left out).
void copy_tree(const std::string& from, const std::string& to) {
    const std::optional<core::FileInfo> info = core::file_info(from, false);
    if (!info) throw core::NotFoundError("No such file or folder: '" + from + "'");
    if (info->type == core::FileType::Folder) {
        core::create_folders(to);
        const core::Folder source = core::Folder::open(from);
        for (const core::FolderEntry& e : source.entries()) {
            if (e.type == core::FileType::Folder || e.type == core::FileType::Regular) {
                copy_tree(core::join_path(from, e.name), core::join_path(to, e.name));
            }
        }
        return;
    }
    if (info->type != core::FileType::Regular) return;
    core::File in = core::File::open_read(from);
    core::AtomicFile out = core::AtomicFile::create(to, core::OnExisting::Skip);
    if (out.skipped()) throw core::AlreadyExistsError("File exists: '" + to + "'");
    in.copy_to(out.file(), info->size);
    out.set_mtime(info->mtime);
    out.commit();
}

std::string rebuild(const std::string& archive, const Target& target,
                    const std::vector<std::string>& inputs, const std::string& inside,
                    const std::vector<std::string>& deleted, const core::ProgressCB& progress,
                    const core::OnTaken& on_taken, const std::optional<std::string>& password) {
    const std::string folder = core::parent_folder(archive);
    const std::string file_name = core::final_component(archive);
    const std::vector<ArchiveMember> members = list_archive(archive, password);
    for (const std::string& d : deleted) {
        const bool found = std::any_of(members.begin(), members.end(),
                                       [&](const ArchiveMember& m) { return chooses(d, m.name); });
        if (!found) throw core::ValueError("No member named '" + d + "' in '" + archive + "'");
    }
    for (const std::string& input : inputs) {
        if (!core::path_exists(input)) throw core::NotFoundError("No such file or folder: '" + input + "'");
    }
    // The restored folder, changed in a private folder beside the archive.
    core::ScratchFolder stage = core::ScratchFolder::create(core::Folder::open(folder));
    RestoreOptions options;
    options.password = password;
    options.on_existing = core::OnExisting::Replace;
    const std::string restored = decompress(archive, stage.path(), {}, options);
    if (!core::is_folder(restored)) {
        throw SingleFileArchiveError("The archive holds one file and cannot take more: '" + archive + "'");
    }
    const std::string top = core::final_component(restored);
    // Members are named below the archive's folder ("Photos/trip/a.jpg").
    auto place = [&](const std::string& member) {
        std::string m = member;
        while (m.ends_with('/')) m.pop_back();
        return core::join_path(stage.path(), m);
    };
    for (const std::string& d : deleted) {
        const std::string p = place(d);
        if (core::is_folder(p)) {
            if (!core::remove_tree(p)) throw core::FileSystemError("Cannot remove '" + p + "'");
        } else {
            core::remove_file(p);
        }
    }
    const std::string into = inside.empty() ? restored : place(inside);
    if (!core::is_folder(into)) throw core::ValueError("No folder named '" + inside + "' in '" + archive + "'");
    if (!into.starts_with(restored)) {
        throw core::ValueError("Added files go inside the archive's folder '" + top + "/'");
    }
    for (const std::string& input : inputs) {
        std::string name = core::final_component(input);
        std::string to = core::join_path(into, name);
        if (core::path_exists(to)) {
            const std::string shown = into == restored ? top + "/" + name : inside + name;
            const core::OnExisting answer = on_taken ? on_taken(shown) : core::OnExisting::KeepBoth;
            if (answer == core::OnExisting::Skip) continue;
            if (answer == core::OnExisting::Replace) {
                if (core::is_folder(to)) {
                    if (!core::remove_tree(to)) throw core::FileSystemError("Cannot remove '" + to + "'");
                } else {
                    core::remove_file(to);
                }
            } else {
                to = core::join_path(into, core::Folder::open(into).free_name(name));
            }
        }
        copy_tree(input, to);
    }
    core::ScratchFolder made = core::ScratchFolder::create(core::Folder::open(folder));
    const std::string written = compress(restored, core::join_path(made.path(), file_name), target.mode,
                                         progress, core::OnExisting::Replace);
    if (core::parent_folder(written) != made.path()) {
        core::remove_file(written);
        throw core::PermissionError("Permission denied: '" + folder + "'");
    }
    check_written(written, std::nullopt, archive);
    const std::string placed =
        made.folder().move(file_name, core::Folder::open(folder), file_name, core::OnExisting::Replace);
    return core::join_path(folder, placed);
}

std::string change(const std::string& archive, const std::vector<std::string>& inputs,
                   const std::string& inside, const std::vector<std::string>& deleted,
                   const core::ProgressCB& progress, const core::OnTaken& on_taken,
                   const std::optional<std::string>& password) {
    if (!core::is_regular_file(archive)) throw core::NotFoundError("No such file: '" + archive + "'");
    const Target target = kind_of(archive);
    refuse_encrypted(archive);
    refuse_single_file(archive, target);
    std::string result = target.kind == Kind::Zip
                             ? change_zip(archive, inputs, as_folder(inside), deleted, progress, on_taken, password)
                             : rebuild(archive, target, inputs, as_folder(inside), deleted, progress, on_taken, password);
    core::report(progress, 1, 1);
    return result;
}

}  // namespace

std::string add_to_archive(const std::string& archive, const std::vector<std::string>& inputs,
                           const std::string& inside, const core::ProgressCB& progress_callback,
                           const core::OnTaken& on_taken, const std::optional<std::string>& password) {
    if (inputs.empty()) throw core::ValueError("Nothing to add");
    const std::string result = change(archive, inputs, inside, {}, progress_callback, on_taken, password);
    core::log_line("✅ Added " + std::to_string(inputs.size()) + " item(s) to " + result);
    return result;
}

std::string delete_from_archive(const std::string& archive, const std::vector<std::string>& members,
                                const core::ProgressCB& progress_callback,
                                const std::optional<std::string>& password) {
    if (members.empty()) throw core::ValueError("No member to delete");
    const std::string result = change(archive, {}, {}, members, progress_callback, {}, password);
    core::log_line("✅ Deleted " + std::to_string(members.size()) + " member(s) from " + result);
    return result;
}

}  // namespace velkor::compression
