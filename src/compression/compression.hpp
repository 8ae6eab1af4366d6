// The compression engine's public interface: archives in the five modes and their restoring.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/progress.hpp"
#include "core/queries.hpp"
#include "settings/settings.hpp"

namespace velkor::compression {

/// The mode table, as the settings unit holds it.
inline settings::ModeTable& MODES = settings::MODES;

/// The name of an archive of mode `mode_key` made from `base`: `base` followed by the mode's
/// extension ("notes.txt" in mode "tq" gives "notes.txt.tq", "Photos" in "tqzip"
/// "Photos.tq.zip"). Throws ValueError "Unknown mode '{key}'. Available: [...]" for a key the
/// mode table lacks.
std::string archive_name(const std::string& base, const std::string& mode_key);

/// The archive compress() writes for `in_path` without an output path, while the input's folder
/// takes writing: archive_name() of the input's name beside it ("notes.txt" in mode "tq" gives
/// "notes.txt.tq"). Throws ValueError for an unknown mode or an input without a name.
std::string archive_beside(const std::string& in_path, const std::string& mode_key);

/// The archives of one archive for each of `inputs`, all in the folder `out_folder`, in the
/// inputs' order: each named after its input (a folder's name, a file's stem) followed by the
/// mode's extension ("report.final.txt" in mode "tqh" gives "report.final.tqh", the folder
/// "Photos" "Photos.tqh"). A name that an earlier of these archives or another of the inputs
/// holds gets " (2)", " (3)", ... before the extension ("Photos (2).tqh"), so that no archive
/// replaces another of the same run or an input before it is read; a name that anything else
/// holds is the caller's to meet. Each path is `out_folder` as spelt, a separator (unless it
/// ends in one) and the name. Throws ValueError "Unknown mode ..." as archive_name() does.
std::vector<std::string> archive_paths(const std::vector<std::string>& inputs,
                                       const std::string& out_folder, const std::string& mode_key);

/// The archive of all of `inputs` in the folder `out_folder`, as compress_many() names it when
/// it is given no path: the name of the deepest folder that holds every input ("Archive" when
/// that is the root of a file system, or nothing holds them all) followed by the mode's
/// extension, numbered as archive_paths() numbers a name when it is one of the inputs. Throws
/// ValueError for no input or an unknown mode.
std::string one_archive_path(const std::vector<std::string>& inputs, const std::string& out_folder,
                             const std::string& mode_key);

/// Compresses a file or folder in mode `mode_key` and returns the path of the archive actually
/// written (it may lie in the alternative output folder). An empty or absent `out_path` means
/// archive_name() of the input's name beside the input. Throws ValueError for an unknown
/// mode (text "Unknown mode '{key}'. Available: [...]"), NotFoundError for a missing input and
/// passes on every error of the writers. An archive already at the output path is met as
/// `on_existing` says (replaced atomically by default; KeepBoth takes the first free name,
/// settled before anything is written, also when the name asked for is the input itself); ""
/// when it was skipped. Nothing partial is ever left under the output's name.
///
/// A `password` (not empty) encrypts the archive with encryption::encrypt_file:
/// the output's name then shows the encrypted archive or nothing new, never the plain one,
/// which exists only as a hidden scratch file beside it. The archive takes the first half of
/// the progress, its encryption the second. `zstd_level` takes the place of the mode's level for
/// a mode of type "zstd" (other types keep their own); the mode table itself is never changed.
std::string compress(const std::string& in_path, const std::optional<std::string>& out_path,
                     const std::string& mode_key, const core::ProgressCB& progress_callback = {},
                     core::OnExisting on_existing = core::OnExisting::Replace,
                     const std::optional<std::string>& password = std::nullopt,
                     std::optional<int> zstd_level = std::nullopt);

/// Compresses several files and folders into one archive of mode `mode_key` at `out_path`
/// and returns the path actually written. Their names become the archive's top-level members
/// (a folder's files below its name, as a folder archive names them), and the record names the
/// archive's own name without the mode's extension as a folder ("bundle.tq" gives the folder
/// "bundle"), so that restoring gives one folder holding the inputs. One input is compress()
/// itself. An empty or absent `out_path` means one_archive_path() in the deepest folder that
/// holds every input, which moves to the alternative output folder as compress() moves its
/// default. Throws ValueError for no input, no `out_path` with inputs that no folder holds
/// together (on different drives), two inputs with one name
/// (letter case aside: they would meet in the restored folder) or an input without a name,
/// NotFoundError for a missing input, and passes on every error of the writers. `password` and
/// `zstd_level` are as for compress().
std::string compress_many(const std::vector<std::string>& in_paths,
                          const std::optional<std::string>& out_path, const std::string& mode_key,
                          const core::ProgressCB& progress_callback = {},
                          core::OnExisting on_existing = core::OnExisting::Replace,
                          const std::optional<std::string>& password = std::nullopt,
                          std::optional<int> zstd_level = std::nullopt);

/// Restores an archive and returns the path of what was produced: the five modes (".tq.zip",
/// ".tqh", ".tqm", ".tq", ".zip", or anything tried as Zstandard), ZIP archives of any program,
/// and, recognised by their content whatever their name, the archives of other programs (tar
/// plain or compressed, cpio, 7z, rar, ISO 9660) and single compressed files (.gz, .bz2, .xz,
/// restored under their name without the suffix). `out_path` absent or empty: beside the
/// archive (an archive of another program into a folder named after it, as a ZIP archive
/// without a record); an existing folder: into it; anything else: the result's own path. The
/// result is assembled in a private folder (".velkor-…") beside its destination and takes its
/// place only when everything is extracted and checked: a failure, a cancel or a signal leaves
/// the destination as it was. What exists under a name the result takes is never replaced
/// unless `on_existing` says so: by default the whole result takes the first free name
/// ("notes (2).txt", "Photos (2)"); Replace swaps a file in and merges a folder member by
/// member, only at that last step; Skip leaves a taken file alone and adds to a taken folder
/// only the members it lacks. Returns "" when nothing was extracted because of taken names.
///
/// `password` decrypts the encrypted members of a ZIP archive (traditional PKWARE encryption,
/// WinZip AES-128/192/256) or an archive this program encrypted. Without it such an archive is
/// a ValueError, and a password that the members refuse an AuthenticationError, both before
/// anything is written; damaged data are an ExtractionError. A failed restore of another
/// program's archive leaves nothing of its own. The folder holding the result is only named on
/// the console (the overload with RestoreOptions can be given an opener).
std::string decompress(const std::string& in_path,
                       const std::optional<std::string>& out_path = std::nullopt,
                       const core::ProgressCB& progress_callback = {},
                       core::OnExisting on_existing = core::OnExisting::KeepBoth,
                       const std::optional<std::string>& password = std::nullopt);

/// What `out_path` means to a restore.
enum class ResultPlace {
    /// A folder to fill (the console's `--out DIR`): the members go into it as the archive
    /// names them.
    Into,
    /// A place to put the result (the window's destination): the result is one new entry in
    /// it, the archive's recorded name, its one top-level folder, else a new folder named after
    /// the archive.
    Beside,
};

/// How many passwords a restore asks for (the `password` query) before a wrong one ends it.
inline constexpr int PASSWORD_TRIES = core::PASSWORD_TRIES;

/// A member a salvage left out, and why.
struct DamagedMember {
    std::string name;   ///< as the archive names it; "" for what could not be told apart
    std::string cause;  ///< the fault found in it
};

/// A restore with RestoreOptions::keep_going that met damaged members: the sound ones have
/// been restored, staged and committed as a whole restore is (`result`, "" when none was
/// sound), and `damaged()` lists the others. The message says both.
class SalvagedError : public core::ExtractionError {
public:
    SalvagedError(std::string result, std::vector<DamagedMember> damaged);
    const std::string& result() const noexcept { return result_; }
    const std::vector<DamagedMember>& damaged() const noexcept { return damaged_; }

private:
    std::string result_;
    std::vector<DamagedMember> damaged_;
};

/// How a restore meets what it finds, and what it may ask.
struct RestoreOptions {
    /// What happens to a taken name, unless `queries.on_taken` answers for it.
    core::OnExisting on_existing = core::OnExisting::KeepBoth;
    /// The password to try first: of an encrypted file of this program, or of a ZIP archive's
    /// encrypted members.
    std::optional<std::string> password;
    /// `on_taken` is asked once for the result's taken name; `password` when the archive needs
    /// one and none was given, or the last one was wrong (three tries in all); `open_result`
    /// with the folder that holds the finished result (no opener: the folder is only named on
    /// the console).
    core::Queries queries;
    ResultPlace place = ResultPlace::Into;
    /// After a failure, restore the sound members anyway: ZIP members, the members of another
    /// program's archive, and those of a folder in the Zstandard and nested modes, up to where
    /// the damage makes the rest unreadable. They are committed as a whole restore is; then
    /// SalvagedError lists the others. An archive whose damage leaves no member to tell apart
    /// (a single file, an unreadable directory) fails as without it.
    bool keep_going = false;
    /// The encoding of ZIP member names stored without the UTF-8 flag: an ICU converter name
    /// ("cp866", "cp932", "koi8-r", "gbk", "cp437", ...), or "" (or "auto") to guess it from
    /// the names.
    std::string zip_name_encoding;
};

/// decompress() with everything it may be told in one value. An archive encrypted by this
/// program (a ".tq*" or ".zip" file) is decrypted first, into a private copy beside the
/// destination that is removed again, and then restored.
std::string decompress(const std::string& in_path, const std::optional<std::string>& out_path,
                       const core::ProgressCB& progress_callback, const RestoreOptions& options);

/// Restores only the chosen members of an archive into the folder `dest_folder` (created when
/// missing), placed as decompress() places them in a target folder. `members` are names as
/// list_archive() gives them; a folder's name chooses everything below it. Returns what
/// decompress() returns. Throws ValueError for no names, or a name that chooses no member
/// (before anything is written where the archive lists its members first: ZIP, the five modes;
/// afterwards, with what was written removed again, for the streams of other formats).
std::string extract_members(const std::string& in_path, const std::string& dest_folder,
                            const std::vector<std::string>& members,
                            const core::ProgressCB& progress_callback = {},
                            core::OnExisting on_existing = core::OnExisting::KeepBoth,
                            const std::optional<std::string>& password = std::nullopt);

/// extract_members() with everything it may be told in one value (see RestoreOptions).
std::string extract_members(const std::string& in_path, const std::string& dest_folder,
                            const std::vector<std::string>& members,
                            const core::ProgressCB& progress_callback,
                            const RestoreOptions& options);

/// The platform's file manager as a result opener (RestoreOptions::queries.open_result), saying
/// on the console what it did: what the console programs pass.
core::OpenResult file_manager_opener();

/// Writes `infile` as the metadata header describing `original_path` (or `infile` when it is
/// empty) followed by one Zstandard frame at `level`. Returns the path actually written.
std::string compress_zstd_file(const std::string& infile, const std::string& outfile,
                               int level = 22, const core::ProgressCB& progress_callback = {},
                               const std::string& original_path = {},
                               core::OnExisting on_existing = core::OnExisting::Replace);

/// Restores a Zstandard-mode file (with or without a metadata header), preferring the recorded
/// name inside the folder of `outfile`, and returns the path of the restored file ("" when
/// skipped). Fails before writing when the frame declares more bytes than the folder has free.
std::string decompress_zstd_file(const std::string& infile, const std::string& outfile,
                                 const core::ProgressCB& progress_callback = {},
                                 core::OnExisting on_existing = core::OnExisting::KeepBoth);

/// Writes a ZIP archive of a file or a folder with the record of `path` in its comment and
/// returns the path actually written. Reports (1, 1) at the end.
std::string compress_zip_single_or_folder(const std::string& path, const std::string& outfile,
                                          const core::ProgressCB& progress_callback = {},
                                          core::OnExisting on_existing = core::OnExisting::Replace);

/// Writes the nested archive (".tq.zip") of a file or a folder and returns the path actually
/// written. Reports (100, 100) at the end.
std::string compress_tqzip(const std::string& in_path, const std::string& out_path,
                           int zstd_level = 6, const core::ProgressCB& progress_callback = {},
                           core::OnExisting on_existing = core::OnExisting::Replace);

// ---- changing an archive (modify.cpp) ----

/// An archive that holds one file (its record says so): it takes no more members.
class SingleFileArchiveError : public core::ValueError {
public:
    using core::ValueError::ValueError;
};

/// Adds the files and folders `inputs` to the existing archive at `archive`, below the folder
/// `inside` of it ("" the top, else a member folder's name ending in "/"), and returns the
/// archive's path. ZIP archives of any program are changed member by member (what stays is
/// copied as stored); folder archives of the Zstandard modes and the nested mode are rebuilt.
/// Either way the new archive is written beside the old one and tested before it takes the
/// old one's place: a failure, a cancel or a kill leaves the old archive whole. An added name
/// already in the archive is met as `on_taken` answers (keep both by default: the added one
/// takes the first free name). Throws SingleFileArchiveError for an archive of one file, and
/// ValueError for an encrypted file, a kind that cannot be changed, or a missing `inside`.
std::string add_to_archive(const std::string& archive, const std::vector<std::string>& inputs,
                           const std::string& inside = {},
                           const core::ProgressCB& progress_callback = {},
                           const core::OnTaken& on_taken = {},
                           const std::optional<std::string>& password = std::nullopt);

/// Removes the members `members` (names as list_archive() gives them; a folder's name removes
/// everything below it) from the archive at `archive`, as add_to_archive() changes it. Throws
/// ValueError for a name that chooses no member, before anything is written.
std::string delete_from_archive(const std::string& archive, const std::vector<std::string>& members,
                                const core::ProgressCB& progress_callback = {},
                                const std::optional<std::string>& password = std::nullopt);

}  // namespace velkor::compression
