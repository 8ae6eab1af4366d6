// The compression engine's inner operations, shared between its source files and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "compression/compression.hpp"
#include "core/file.hpp"
#include "core/fs.hpp"
#include "core/progress.hpp"
#include "core/queries.hpp"

// libzip's archive handle (zip_t), for the ZIP helpers below.
struct zip;

namespace velkor::compression {

/// A metadata record: an ordered JSON object. The readers give an empty object for "no record".
using Record = nlohmann::ordered_json;

// ---- the metadata record (metadata.cpp) ----

inline constexpr std::string_view QK_METADATA_HEADER = "QK_META:";
inline constexpr std::string_view QK_METADATA_END = ":QK_END";

/// The record of `original_path`: original_name, original_stem, original_suffix, is_folder,
/// qk_version "1.1", full_path (the final component again, never the folder it lies in). Never
/// throws for want of the path.
Record _create_metadata_dict(const std::string& original_path);

/// The record of a folder at `folder_path`, which need not exist: the name, stem and suffix
/// of its final component, is_folder true (the record of several inputs in one archive).
Record _create_folder_metadata(const std::string& folder_path);

/// The record's exact JSON text: one line, ", " and ": ", ASCII only with lower-case \u escapes
/// and surrogate pairs.
std::string _metadata_json_text(const Record& record);

/// The metadata header: "QK_META:", the 4-byte little-endian length, the JSON text, ":QK_END".
std::string _metadata_header(const Record& record);

/// The comment form: "QK_META:" followed by the JSON text.
std::string _metadata_comment(const Record& record);

/// Reads the metadata header of a Zstandard-mode file: (record, data offset), or (empty, 0).
/// Never throws.
std::pair<Record, std::uint64_t> _extract_metadata_from_zstd(const std::string& file_path);

/// The same for a Zstandard-mode file that lies in `file` from `begin` on, `size` bytes long
/// (the stored member of a nested archive); the offset is counted from `begin`.
std::pair<Record, std::uint64_t> _extract_metadata_from_zstd(core::File& file, std::uint64_t begin,
                                                             std::uint64_t size);

/// Reads the record in a ZIP archive's comment, or an empty record. Never throws.
Record _extract_metadata_from_zip(const std::string& zip_path);

/// The recorded name of a record reduced to its last component (after the last '/' or '\\',
/// without a leading drive designator); nullopt when absent, not text, empty, "." or "..".
/// A name holding a NUL is damaged: ValueError "Damaged archive header: …".
std::optional<std::string> _recorded_name(const Record& record);

/// The same reduction applied to any name text.
std::optional<std::string> _reduce_name(std::string_view name);

// ---- the output-location fallback (output_fallback.cpp) ----

/// The three candidate folders of the alternative output folder, in order
/// (home/Documents/VelkorCompression, home/Desktop/VelkorCompression, temp/VelkorCompression).
std::vector<std::string> _alternative_candidates();

/// The alternative path of `original_path`: the chosen alternative output folder joined with
/// its final component. The folder exists afterwards. Throws when even the temporary-folder
/// candidate cannot be created.
std::string _get_safe_output_path(const std::string& original_path);

/// Creates and deletes a probe file in `folder`; a failure reaches the caller with its kind.
/// Never touches an existing file of any name.
void _write_probe(const std::string& folder);

/// True when the parent folder of `file_path` exists afterwards; up to `max_retries` attempts,
/// 0.5 s apart after permission failures. Never throws.
bool _safe_ensure_parent(const std::string& file_path, int max_retries = 3);

/// An output started for writing and the path asked for (the final name may differ after a
/// keep-both commit).
struct OpenedForWrite {
    core::AtomicFile file;
    std::string path;
};

/// Starts the output `file_path` (an atomic file: nothing appears under the name until it is
/// committed), or the alternative path after a permission failure, printing the lines of each
/// step. `on_existing` says how a file already there is met; at the alternative path the result
/// always keeps both. When `keep` is given, a path that names the same file as `keep` (the
/// operation's input) is refused with ValueError before anything is created.
OpenedForWrite _safe_open_for_write(const std::string& file_path,
                                    core::OnExisting on_existing = core::OnExisting::Replace,
                                    const std::string& keep = {});

/// Throws NoSpaceError when `needed` bytes exceed what the file system of `folder` has free.
void _require_free_space(const std::string& folder, std::uint64_t needed);

/// _require_free_space for the content size the Zstandard frame at `offset` of `in` declares
/// (nothing is checked for a frame without one).
void _require_room_for_frame(core::File& in, std::uint64_t offset, const std::string& folder);

/// The most bytes a metadata record's JSON text may take; a header that claims more is damaged.
inline constexpr std::uint32_t METADATA_TEXT_MAX = 64 * 1024;

/// Throws ValueError "Damaged archive header: '{path}'" when `path` begins with the metadata
/// header's marker but the header is not whole (a length beyond METADATA_TEXT_MAX or the file,
/// or no end marker).
void _check_metadata_header(const std::string& path);

// ---- Zstandard file streams (zstd/stream.cpp) ----

/// How a compression at one level is cut into jobs and spread over threads. Everything but
/// `workers` shapes the frame; the worker count does not change a byte of it.
struct CompressionPlan {
    int workers = 0;                   ///< threads running the jobs; 0 compresses on the calling thread
    std::uint64_t job_size = 0;        ///< ZSTD_c_jobSize; 0 leaves the library's choice
    int overlap_log = 0;               ///< ZSTD_c_overlapLog; 0 leaves the library's choice
    int window_log = 0;                ///< ZSTD_c_windowLog; 0 leaves the level's
    int chain_log = 0;                 ///< ZSTD_c_chainLog; 0 leaves the level's
    int hash_log = 0;                  ///< ZSTD_c_hashLog; 0 leaves the level's
    int target_length = 0;             ///< ZSTD_c_targetLength; 0 leaves the level's
    std::uint64_t memory_estimate = 0; ///< the estimated peak of the library's buffers
};

/// The memory compression may use: a quarter of the machine's memory (or of the process's
/// cgroup limit), never above 4 GiB.
std::uint64_t _compression_memory_budget();

/// The plan for `size` input bytes at `level` on `cores` cores. The jobs and the frame's
/// parameters follow from `level` and `size` alone, so the output is the same on any machine;
/// the worker count is as many as the cores, the jobs and `budget` allow (at least one). The
/// plan depends on the input's size only up to a bound, so memory does not grow with the input.
CompressionPlan _plan_compression(int level, std::uint64_t size, unsigned cores,
                                  std::uint64_t budget);

/// Bytes read in order from the first, of a size known before the first: the input of a
/// Zstandard frame that is not one file (the stored ZIP stream of a folder, say).
class SizedSource {
public:
    virtual ~SizedSource() = default;
    /// The exact number of bytes read() gives from start() to its end.
    virtual std::uint64_t size() const = 0;
    /// Begins at the first byte; called again, begins again.
    virtual void start() = 0;
    /// Up to `n` bytes into `out`, 0 only at the end. Throws when the bytes promised cannot be
    /// given.
    virtual std::size_t read(char* out, std::size_t n) = 0;
    /// Lets go of what reading holds (open files); start() begins again afterwards.
    virtual void close() = 0;
};

/// A container written around a Zstandard-mode file as the file is produced (the nested
/// mode's outer ZIP), so that the file is never staged. The writers call begin() before the
/// first byte, write() with every byte of the file in order, and end() after the last; each
/// writes into the output file at its position.
class FrameWrapper {
public:
    virtual ~FrameWrapper() = default;
    /// At most `most` bytes of the file will follow.
    virtual void begin(core::File& out, std::uint64_t most) = 0;
    virtual void write(core::File& out, const char* data, std::size_t n) = 0;
    /// After the file's last byte; the container is complete when it returns.
    virtual void end(core::File& out) = 0;
};

/// compress_zstd_file of the bytes of `source` under `record`: the same output, fallback,
/// policy, logs and progress (in bytes of the source). With a `wrapper`, the file goes through
/// it into an output created at `outfile` itself, and a permission failure reaches the caller.
std::string _compress_zstd_stream(SizedSource& source, const std::string& outfile, int level,
                                  const core::ProgressCB& progress_callback, const Record& record,
                                  core::OnExisting on_existing = core::OnExisting::Replace,
                                  FrameWrapper* wrapper = nullptr);

/// compress_zstd_file whose file goes through `wrapper` into an output created at `outfile`
/// itself; a permission failure reaches the caller.
std::string _compress_zstd_file_wrapped(const std::string& infile, const std::string& outfile,
                                        int level, const core::ProgressCB& progress_callback,
                                        const std::string& original_path,
                                        core::OnExisting on_existing, FrameWrapper& wrapper);

// ---- stored ZIP streams into Zstandard (zip/stored_stream.cpp) ----

/// The Zstandard-mode archive of a folder: the stored ZIP of its files (the folder's record in
/// its comment) streamed into the frame, nothing staged. The walk leaves out `outfile` and the
/// paths in `exclude`. Returns the path written ("" when skipped), as compress_zstd_file.
std::string _compress_zstd_folder(const std::string& folder, const std::string& outfile,
                                  int level, const core::ProgressCB& progress_callback,
                                  core::OnExisting on_existing,
                                  const std::vector<std::string>& exclude = {},
                                  FrameWrapper* wrapper = nullptr);

/// The same for several inputs in one archive, as the folder `record` names.
std::string _compress_zstd_many(const std::vector<std::string>& inputs, const Record& record,
                                const std::string& outfile, int level,
                                const core::ProgressCB& progress_callback,
                                core::OnExisting on_existing,
                                const std::vector<std::string>& exclude = {},
                                FrameWrapper* wrapper = nullptr);

// ---- ZIP containers (zip/write.cpp) ----

/// Writes a ZIP archive of a folder; returns the path actually written.
std::string _zip_folder(const std::string& folder_path, const std::string& out_zip);

/// Writes a ZIP archive of one file; returns the path actually written.
std::string _zip_single_file(const std::string& file_path, const std::string& out_zip);

/// Sets the record's comment form as the comment of an existing archive, by writing the
/// annotated archive anew beside it and replacing the old one (whose permission bits the new
/// one keeps); prints a warning and returns normally on any failure, the archive unchanged.
void _add_metadata_to_zip_comment(const std::string& zip_path, const Record& metadata);

/// The most bytes a ZIP archive comment holds.
inline constexpr std::size_t ZIP_COMMENT_MAX = 65535;

/// How a ZIP writer stores its members' bytes.
enum class ZipMethod {
    Deflate,  ///< Deflate at level 9, the archives a user asks for
    Store,    ///< the bytes as they are (method 0), for archives that a compressor reads next
};

/// What a ZIP writer is told beyond its input and its requested path.
struct ZipWriteOptions {
    /// The archive comment, written together with the members; empty for none.
    std::string comment;
    /// Whether a permission failure repeats the work once at the alternative path.
    bool retry = true;
    /// Outputs still to be written, left out of a folder walk like the archive itself.
    std::vector<std::string> exclude;
    /// What happens to an existing file at the requested path: an explicit output replaces
    /// it (atomically, keeping its permission bits). With Skip and the name taken, nothing is
    /// written and the writers return "".
    core::OnExisting policy = core::OnExisting::Replace;
    /// Told (bytes of the members written, bytes of all members) after each member.
    core::ProgressCB progress;
    /// How every member is stored.
    ZipMethod method = ZipMethod::Deflate;
};

/// _zip_folder with options: members deflated in parallel (or stored), the comment written
/// with them.
std::string _zip_folder(const std::string& folder_path, const std::string& out_zip,
                        const ZipWriteOptions& options);

/// _zip_single_file with options.
std::string _zip_single_file(const std::string& file_path, const std::string& out_zip,
                             const ZipWriteOptions& options);

/// compress_zip_single_or_folder whose folder walk also leaves out the paths in `exclude`, and
/// whose output meets an existing file as `policy` says.
std::string _compress_zip_excluding(const std::string& path, const std::string& outfile,
                                    const core::ProgressCB& progress_callback,
                                    const std::vector<std::string>& exclude,
                                    core::OnExisting policy = core::OnExisting::Replace,
                                    ZipMethod method = ZipMethod::Deflate);

/// Opens the ZIP archive held in `file` with libzip, which then reads and writes through
/// `file` alone: no path is opened again and libzip makes no temporary file of its own.
/// `flags` are zip_open's: ZIP_RDONLY to read an archive; ZIP_CREATE | ZIP_TRUNCATE to write a
/// new one, which zip_close() writes into `file` (from its start, cutting what was there).
/// `file` must outlive the archive (zip_close or zip_discard). Throws ValueError naming the
/// file when it holds no readable ZIP archive, and the file's own errors with their kinds.
zip* _zip_open_file(core::File& file, int flags);

/// Copies member `index` of the archive `from` into the archive being written `to` as stored
/// (nothing is inflated again), under `name`, with its time and attributes. The name carries
/// the UTF-8 flag where it is the member's own and read the same strictly and raw (ASCII, or
/// flagged), or, renamed, where it is UTF-8; other names stay raw bytes. A libzip failure goes
/// to `fail` with the archive and its path, which throws the caller's error.
void _copy_member_raw(zip* from, const std::string& from_path, std::uint64_t index, zip* to,
                      const std::string& to_path, const std::string& name,
                      const std::function<void(zip*, const std::string&)>& fail);

/// The "zip" mode for several inputs: one archive holding each file under its final component
/// and each folder's files below the folder's name, `record` in its comment; the alternative
/// location after a permission failure, as for one input. Reports (1, 1) at the end.
std::string _zip_many(const std::vector<std::string>& inputs, const std::string& outfile,
                      const Record& record, const core::ProgressCB& progress_callback,
                      core::OnExisting policy = core::OnExisting::Replace);

/// The nested archive (".tq.zip") of several inputs, as of the folder `record` names (its
/// "original_name"): the inner member is named after that folder.
std::string _compress_tqzip_many(const std::vector<std::string>& inputs, const Record& record,
                                 const std::string& out_path, int zstd_level,
                                 const core::ProgressCB& progress_callback,
                                 core::OnExisting on_existing = core::OnExisting::Replace);

// ---- dispatchers (compress.cpp, decompress.cpp) ----

/// True when `path` names an existing folder (links followed).
bool _is_folder(const std::string& path);

/// The progress of one of two passes over about the same bytes (a folder's ZIP pass and its
/// Zstandard pass, say) as its half (0 or 1) of one steady scale.
core::ProgressCB _half_of(const core::ProgressCB& progress_callback, int half);

/// The recorded name of the archive's own metadata, or its fallback name from the file name.
std::string _get_original_filename_from_compressed(const std::string& compressed_path);

// ---- safe ZIP extraction (zip/extract.cpp, zip/format.cpp, zip/crypto.cpp) ----

/// PBKDF2 with HMAC-SHA1 (RFC 8018): `size` bytes of key from `password` and `salt` into `out`.
/// The key derivation of WinZip AES members.
void _pbkdf2_hmac_sha1(std::string_view password, std::string_view salt, unsigned iterations,
                       unsigned char* out, std::size_t size);

/// A member name as a relative path that stays inside any folder: a leading drive designator
/// and leading separators removed, '/' and '\\' both taken as separators, empty, "." and ".."
/// components dropped, the rest joined with '/'. Empty when nothing remains.
std::string _safe_member_path(std::string_view name);

/// A choice of members by the names the listing gives them: a member is chosen when its name
/// is one of `names` or lies below one of them (a folder's name chooses everything it holds).
/// A trailing separator and a leading "./" are ignored on both sides. No names: every member.
class MemberSelection {
public:
    MemberSelection() = default;
    explicit MemberSelection(const std::vector<std::string>& names);
    /// True when no names were given: every member is chosen.
    bool all() const noexcept { return names_.empty(); }
    /// Whether the member `name` is chosen; notes the names that chose it.
    bool chosen(std::string_view name);
    /// The names that chose no member so far, in order.
    std::vector<std::string> unmatched() const;

private:
    std::set<std::string, std::less<>> names_;
    std::set<std::string, std::less<>> matched_;
};

/// What the central directory of a ZIP archive says of one entry, as stored.
struct ZipCentralEntry {
    std::string name;                  ///< the name's bytes as stored (a NUL among them too)
    std::uint16_t flags = 0;           ///< the general purpose bits
    std::uint16_t method = 0;          ///< the compression method
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;            ///< the declared uncompressed size
    std::uint64_t local_offset = 0;    ///< where the entry's local header begins
    std::uint16_t dos_time = 0;        ///< the modification time field, as stored
    std::uint16_t dos_date = 0;        ///< the modification date field, as stored
    std::uint16_t made_by = 0;         ///< "version made by": the system in its high byte
    std::uint32_t external = 0;        ///< the external attributes
    std::string extra;                 ///< the extra fields' bytes
    /// WinZip AES (the 0x9901 extra field): 1 or 2 for AE-1 and AE-2, 0 for none; the key
    /// strength (1, 2, 3: 128, 192, 256 bits) and the compression method behind the encryption.
    std::uint16_t aes_version = 0;
    std::uint8_t aes_strength = 0;
    std::uint16_t aes_method = 0;
};

/// The central directory of a ZIP archive.
struct ZipCentralDirectory {
    std::uint64_t offset = 0;  ///< where the central directory begins
    std::vector<ZipCentralEntry> entries;
};

/// Reads the end of central directory record (and the ZIP64 locator and record, where the
/// archive has them) and every central file header, sizes and offsets taken from the ZIP64
/// extra field where the classic fields are full. Throws ValueError naming the file when they
/// cannot be read.
ZipCentralDirectory _read_zip_central_directory(core::File& file);

/// The same reading, one central file header at a time: the directory is read in blocks and
/// `each` is called with every entry in order (the value is reused between calls, so that
/// nothing of the directory is held as a whole); `count`, when given, is told first how many
/// entries the end record declares. Returns where the central directory begins.
std::uint64_t _for_each_zip_central_entry(core::File& file,
                                          const std::function<void(ZipCentralEntry&)>& each,
                                          const std::function<void(std::uint64_t)>& count = {});

/// Checks that the data of the entries lie apart: each entry's span, from its local header to
/// the end of its compressed data, neither overlaps another's nor reaches past the start of the
/// central directory. Returns where each entry's data begin, in central-directory order.
/// Throws ExtractionError ("a possible ZIP bomb") when spans overlap or reach too far, and
/// ExtractionError for a local header that is not one.
std::vector<std::uint64_t> _check_zip_layout(core::File& file,
                                             const ZipCentralDirectory& directory);

/// _check_zip_layout of `n` entries of a central directory that begins at `directory_offset`,
/// each told by `span_of` (where its local header begins, its compressed size) and named by
/// `name_of` in errors.
std::vector<std::uint64_t> _check_zip_layout(
    core::File& file, std::uint64_t directory_offset, std::size_t n,
    const std::function<std::pair<std::uint64_t, std::uint64_t>(std::size_t)>& span_of,
    const std::function<std::string(std::size_t)>& name_of);

/// One member of a ZIP archive, in central-directory order.
struct ZipMember {
    std::uint64_t index = 0;
    std::string name;        // the stored name as UTF-8 (bytes that are not UTF-8 shown as %XX)
    std::string path;        // _safe_member_path(name)
    bool is_folder = false;  // a folder entry
    std::uint64_t size = 0;  // uncompressed size, as declared
};

// (foreign/reader.cpp)

/// Whether a ZIP member's external attributes, written on the system `opsys` (the high byte of
/// "version made by"), mark a folder by the MS-DOS folder attribute: archives made on MS-DOS,
/// OS/2, Windows (NTFS, VFAT) carry no Unix mode and some of their tools no "/" after a
/// folder's name.
bool _dos_folder(std::uint8_t opsys, std::uint32_t attributes) noexcept;

/// Where the ZIP archive in `file` begins: 0 for an ordinary archive, the length of what comes
/// before its first local header for one whose offsets count from there (a self-extracting
/// program or other data put in front without the offsets adjusted), told by the end record
/// and a central directory found where it says, the prefix added. nullopt when the file holds
/// no end record whose comment ends with the file (or no central directory at either place).
std::optional<std::uint64_t> _zip_start(core::File& file);

/// Whether `file` holds a ZIP archive: it begins with a ZIP signature, or _zip_start finds one
/// (data in front of it). Never throws.
bool _is_zip_file(core::File& file) noexcept;

// (zip/names.cpp)

/// The encoding to decode the names of one ZIP archive with that carry no UTF-8 flag:
/// `requested` when it names one (an ICU converter name: "cp866", "cp932", "koi8-r", ...),
/// else ("" or "auto") the guess of ICU's charset detector over `raw_names` (those of the
/// archive's names that are not valid UTF-8), mapped to the code page the zip tools of that
/// system write; "cp437", the format's default, where the detector is unsure or the names do
/// not all decode under its guess.
std::string _zip_names_encoding(const std::vector<std::string_view>& raw_names,
                                const std::string& requested);

/// A whole stored name decoded as UTF-8 text: itself when it is valid UTF-8, else converted
/// from `encoding`; nullopt when the bytes are no text of that encoding (or this build has no
/// converters: the caller keeps libzip's cp437 reading).
std::optional<std::string> _decode_zip_name(std::string_view raw, const std::string& encoding);

/// The members of the archive at `zip_path`. Throws NotFoundError or PermissionError when the
/// file cannot be opened, ValueError when it is not a readable ZIP archive, ExtractionError
/// when it is damaged (a NUL in a name) or a possible ZIP bomb.
/// Names without the UTF-8 flag are decoded as _zip_names_encoding settles for
/// `name_encoding`.
std::vector<ZipMember> _list_zip_members(const std::string& zip_path,
                                         const std::string& name_encoding = {});

/// Where a restore that salvages what it can (RestoreOptions::keep_going) notes the members
/// it leaves out; shared by the extracting threads.
class Salvage {
public:
    /// `cause` may end in ": '{name}'", as the readers' messages do: that ending is dropped.
    void add(const std::string& name, const std::string& cause);
    std::vector<DamagedMember> damaged() const;
    bool empty() const;
    /// Counts files extracted sound.
    void extracted(std::size_t files);
    std::size_t sound() const;

private:
    mutable std::mutex mutex_;
    std::vector<DamagedMember> damaged_;
    std::size_t sound_ = 0;
};

/// One member of a ZIP archive as listing and testing read it.
struct ZipListedMember {
    std::string name;             ///< as _list_zip_members names it
    std::uint64_t size = 0;       ///< uncompressed size, as declared
    std::uint64_t packed = 0;     ///< compressed size, as declared
    std::uint64_t data = 0;       ///< where its data begin in the file (the layout checked)
    std::int64_t mtime = 0;       ///< the DOS time as libzip gives it
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    bool encrypted = false;       ///< the encryption flag
    bool is_folder = false;       ///< as _list_zip_members tells folders
    bool symlink = false;         ///< Unix attributes of a symbolic link
};

/// The members of the ZIP archive in `file`, in central-directory order, named and told apart
/// as _list_zip_members does, with the same checks (a NUL in a name, the layout), the central
/// directory and the local headers read once in large blocks. libzip reads the directory again
/// only where a name needs its own reading (a Unicode Path field, control characters, a name
/// flagged UTF-8 that is not, or one no converter of this build decodes). Throws as
/// _list_zip_members does.
std::vector<ZipListedMember> _read_zip_listing(core::File& file,
                                               const std::string& name_encoding = {});

/// How _extract_zip places members.
struct ZipExtractOptions {
    /// When every member lies under one top folder of this name, that folder is left out of
    /// the member paths (a folder archive restored into a folder of the folder's own name).
    std::string strip_top_folder;
    /// A file no member may replace (the archive being read), told apart by its file ID: a
    /// member whose place holds it is a ValueError before anything is written, whatever the
    /// policy.
    std::string protect;
    /// What a file member meets at its place: KeepBoth writes "notes (2).txt" beside an
    /// existing "notes.txt", Replace replaces it atomically, Skip leaves it and counts the
    /// member as skipped. Existing folders are entered and merged.
    core::OnExisting policy = core::OnExisting::KeepBoth;
    /// When the archive holds exactly one member and it is a file, it is written at the top of
    /// the destination under this name (a single component) instead of its own.
    std::string single_file_name;
    /// Told (declared bytes of the members written, of all members to write) after each member,
    /// from the extracting threads one at a time; what it throws (a cancel) stops the run.
    core::ProgressCB progress;
    /// The password of encrypted members (traditional PKWARE encryption or WinZip AES).
    std::optional<std::string> password;
    /// The encoding of names without the UTF-8 flag ("" or "auto": guessed; see
    /// _zip_names_encoding).
    std::string name_encoding;
    /// The members to extract (every member when it chooses all). A name that chooses no
    /// member is a ValueError before anything is written.
    std::vector<std::string> members;
    /// When set, a member whose data are damaged, or whose place is refused, is noted here and
    /// left out, and the others go on.
    Salvage* salvage = nullptr;
};

/// What _extract_zip did.
struct ZipExtractResult {
    std::size_t count = 0;           ///< the members handled, folder entries included
    std::size_t skipped = 0;         ///< file members left out by OnExisting::Skip
    std::size_t links = 0;           ///< symbolic links made
    std::size_t links_skipped = 0;   ///< links left out (leading outside the result, say)
    std::vector<std::string> files;  ///< the paths written, in central-directory order
    std::string folder;              ///< where the members went (_extract_zip_stream only)
};

/// Extracts what can be read of the ZIP archive read front to back from `zip` (cut short or
/// damaged) into the new folder `dest`: every member whose local header is followed by its
/// complete data with the size and CRC it declares, up to the central directory or to where
/// the data can no longer be read. Each member that fails is noted in `options.salvage` (which
/// must be set), and so is the rest of the archive when a failure leaves no way to the next
/// member. Places members as _extract_zip_stream does; permissions are the defaults.
class ByteSource;

/// Reads the ZIP archive front to back from `zip` with the checks of _extract_zip_stream (the
/// members' sizes and CRCs, the central directory against the local headers), writing nothing.
/// Gives the members, or nullopt where that restore would leave the archive to the extraction
/// of the whole file (which then makes its own checks). `path` names the archive in messages;
/// `tick` is called after each member and each MiB of data (what it throws ends the reading).
std::optional<std::vector<ZipMember>> _check_zip_stream(ByteSource& zip, const std::string& path,
                                                        const std::function<void()>& tick = {});

ZipExtractResult _salvage_zip_stream(ByteSource& zip, const std::string& dest,
                                     const ZipExtractOptions& options);

/// Extracts the ZIP archive read front to back from `zip` into the new folder `dest` (its
/// parent exists, `dest` does not), while it is read: the members are written as their local
/// headers come into a private scratch folder beside `dest`, which takes the name `dest` (or
/// the first free name after it) once the central directory has been read and found to agree
/// with them. Returns nullopt, having written nothing, when the archive holds what only
/// _extract_zip handles (encrypted members, methods other than storing and Deflate, sizes after
/// the data, names that are not UTF-8, members outside `options.strip_top_folder`, a name held
/// twice, extra fields other than ZIP64, damaged data or a directory that disagrees), and for
/// member selections, passwords and single-file names; `zip` must then be read anew.
class ByteSource;
std::optional<ZipExtractResult> _extract_zip_stream(ByteSource& zip, const std::string& dest,
                                                    const ZipExtractOptions& options);

/// Extracts every member of `zip_path` into `dest` (created when missing), each kept inside
/// `dest` and written through a temporary file renamed onto its name when complete and
/// checked; folders are created and files placed relative to open folder handles, no link
/// followed. Members stream to their files in parallel. A member whose name reduces to
/// nothing is written as "_" (a free name beside an existing one); of several members with one
/// place the last one is written. A symbolic link member (Unix mode bits in its external
/// attributes, as Info-ZIP's `zip -y` writes it) is made once every file is written, where its
/// text, read from the link's folder, stays inside the result (PendingLinks); any other is
/// skipped with a warning.
/// Before anything is written: the archive's layout is checked (_check_zip_layout), a NUL in a
/// member name is an ExtractionError, and the declared sizes of the files to write are held
/// against the free space of `dest` (NoSpaceError when they do not fit). A member that inflates
/// beyond its declared size, or fails its size or CRC check, is an ExtractionError and leaves
/// nothing. These errors, and the file system's (PermissionError, NoSpaceError among them),
/// end the extraction at once; members already written stay.
/// A link or a file where a folder of the result must go, a link at a file member's place, or
/// a folder there under Replace, fails that member alone: the others go on, and at the end an
/// ExtractionError names the first failed member and how many failed.
/// Encrypted members need `options.password`: without it the extraction is a ValueError, and
/// a password that the members' check bytes (PKWARE) or password verifier (WinZip AES) refuse
/// an AuthenticationError, both before anything is written. Data that fail their check after
/// the password was accepted (a CRC, AES's authentication code) are damage: ExtractionError.
/// Also throws the errors of _list_zip_members.
ZipExtractResult _extract_zip(const std::string& zip_path, const std::string& dest,
                              const ZipExtractOptions& options = {});

/// Writes the bytes of the member at `index` to `out` (at its position), with the checks of
/// _extract_zip: the archive's layout, its names, the free space of the file system holding
/// `out`, the declared size and the CRC. Returns the number of bytes written. Throws
/// ValueError when there is no such member, ExtractionError when it is a folder or its data
/// are damaged; `out` may then hold part of the member.
std::uint64_t _extract_zip_member(const std::string& zip_path, std::uint64_t index,
                                  core::File& out);

/// Reads the data of the members `indices` (central-directory order) of the ZIP archive at
/// `zip_path` exactly as _extract_zip reads them, with every check it makes (the archive's
/// layout, sizes, CRCs, password verifiers and authentication codes), writing nothing: members
/// of methods this system's libzip lacks (LZMA, PPMd) and WinZip AES members of other methods
/// than it decodes itself go through libarchive, as in the restore. Calls `each` with the index
/// and the bytes read after each member. The first fault ends the reading and is thrown:
/// ExtractionError naming the member for damage, AuthenticationError for a wrong password,
/// ValueError for a missing one, and the errors of _list_zip_members.
void _check_zip_members(const std::string& zip_path, const std::vector<std::uint64_t>& indices,
                        const std::optional<std::string>& password,
                        const std::function<void(std::uint64_t, std::uint64_t)>& each);

// ---- the decompress dispatcher (decompress.cpp) ----

/// The truth value of a ZIP comment record's "is_folder" (false, null, 0, "", [] and {} are
/// false); true when the key or the whole record is missing.
bool _folder_flag(const Record& record);

/// A Zstandard-mode file that lies inside another file, as the stored member of a nested
/// archive does: `size` bytes from `begin`, whose CRC-32 is `crc`.
struct FileRegion {
    std::uint64_t begin = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

/// _decompress_zstd_file() of the Zstandard-mode file in `region` of `infile`: the same target,
/// fallback, logs and checks, the region's sizes and positions in place of the file's, and its
/// CRC-32 checked before the result is put in place. Nothing is staged.
std::string _decompress_zstd_region(const std::string& infile, const FileRegion& region,
                                    const std::string& outfile,
                                    const core::ProgressCB& progress_callback,
                                    core::OnExisting on_existing,
                                    const core::OpenResult& open_result);

/// The stored, unencrypted first member of the nested archive `archive`, where it lies; nullopt
/// for any other first member (deflated, encrypted), for an archive without members and for one
/// that does not read as a sound ZIP archive. Never throws for the content.
std::optional<FileRegion> _stored_nested_member(const std::string& archive);

/// decompress_zstd_file() showing its result through `open_result` (none: only named).
std::string _decompress_zstd_file(const std::string& infile, const std::string& outfile,
                                  const core::ProgressCB& progress_callback,
                                  core::OnExisting on_existing,
                                  const core::OpenResult& open_result);

}  // namespace velkor::compression
