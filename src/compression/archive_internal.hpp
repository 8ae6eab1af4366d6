// The inner operations of reading archives of every kind: byte streams that decode as they are
// read, the bridge to libarchive for the formats of other programs, and their extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compression/internal.hpp"
#include "core/file.hpp"
#include "core/fs.hpp"
#include "core/progress.hpp"

struct archive;
struct archive_entry;

namespace velkor::compression {

// ---- byte streams (foreign/sources.cpp) ----

/// Bytes read front to back. Decoding streams check their data as they go: damage is an
/// ExtractionError, a wrong password or altered encrypted data an AuthenticationError, and a
/// read failure the file system's error.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    /// Reads up to `n` bytes (n > 0); 0 only at the end.
    virtual std::size_t read(void* buf, std::size_t n) = 0;
    /// Reads until `n` bytes or the end; returns how many were read.
    std::size_t read_full(void* buf, std::size_t n);
    /// Reads and drops everything up to the end (so that trailing checks are made); returns
    /// the number of bytes dropped.
    std::uint64_t drain();
};

// A source read through a reference: the caller keeps the real one alive.
class Borrowed final : public ByteSource {
public:
    explicit Borrowed(ByteSource& inner) : inner_(inner) {}
    std::size_t read(void* buf, std::size_t n) override { return inner_.read(buf, n); }

private:
    ByteSource& inner_;
};

/// A source that can show its next bytes without consuming them.
class PeekSource final : public ByteSource {
public:
    explicit PeekSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)) {}
    /// Up to `n` of the next bytes (fewer only at the end), left to be read.
    std::string_view peek(std::size_t n);
    std::size_t read(void* buf, std::size_t n) override;

private:
    std::unique_ptr<ByteSource> inner_;
    std::string buffer_;
    std::size_t start_ = 0;
};

/// The file from its position on. Progress is the file's position; with `progress`, each read
/// reports it against the file's size.
class FileSource final : public ByteSource {
public:
    explicit FileSource(core::File& file, core::ProgressCB progress = {})
        : file_(file), progress_(std::move(progress)) {
        if (progress_) {
            position_ = file_.position();
            size_ = file_.size();
        }
    }
    std::size_t read(void* buf, std::size_t n) override {
        const std::size_t got = file_.read_some(buf, n);
        if (progress_) {
            position_ += got;
            core::report(progress_, static_cast<std::int64_t>(position_), static_cast<std::int64_t>(size_));
        }
        return got;
    }

private:
    core::File& file_;
    core::ProgressCB progress_;
    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
};

/// The bytes of `region` of `file` from `from` (inside the region) to the region's end; at the
/// end, the region's CRC-32 (over all its bytes, those before `from` too) must hold, else an
/// ExtractionError. Progress is the position within the region against its size.
std::unique_ptr<ByteSource> _region_source(core::File& file, const FileRegion& region,
                                           std::uint64_t from, core::ProgressCB progress = {});

/// The compressions of single streams. gzip, bzip2, xz and Zstandard are decoded by this
/// program itself, so that every check the format has (gzip's CRC and length, the checksums of
/// bzip2, xz and Zstandard) is made; Unix compress (".Z"), LZ4, lzip and LZMA (".lzma") are
/// decoded by libarchive's filters, which check what those formats check (the LZ4 content
/// checksum when the frame has one, lzip's CRC and sizes; ".Z" and ".lzma" carry none).
enum class Compression { None, Gzip, Bzip2, Xz, Zstd, Compress, Lz4, Lzip, Lzma };

/// The compression that `head` (the first bytes of a stream, 16 or more where the stream has
/// them) begins with. A Zstandard stream may begin with a skippable frame (as pzstd writes).
Compression _compression_of(std::string_view head) noexcept;

/// The usual name ending of a compression, without the dot: "gz", "bz2", "xz", "zst", "Z",
/// "lz4", "lz", "lzma" ("" for None).
std::string_view _compression_suffix(Compression c) noexcept;

/// The compression whose suffix is `suffix` (as _compression_suffix spells it), else None.
Compression _compression_named(std::string_view suffix) noexcept;

/// `inner` decoded (`inner` itself for None). Concatenated streams (several gzip members,
/// several frames) are read as one; data that end early or fail a check are an
/// ExtractionError. After the last gzip or bzip2 stream, data that are not another stream are
/// ignored with a warning on the console, as gunzip and bzip2 do; after an xz or Zstandard
/// stream anything but zero bytes is an ExtractionError.
std::unique_ptr<ByteSource> _decoder(Compression c, std::unique_ptr<ByteSource> inner);

/// While it lives, the decoders of this thread warn of nothing: a format is being found, and
/// the file is read again for real.
class QuietDecoders {
public:
    QuietDecoders();
    ~QuietDecoders();
    QuietDecoders(const QuietDecoders&) = delete;
    QuietDecoders& operator=(const QuietDecoders&) = delete;

private:
    bool before_;
};

/// Why the content that begins with `head` is not read, when it is a kind this program knows
/// of and refuses ("lzop", "lrzip", "mtree", ...), else nullopt. The text names the kind and
/// the reason, to be shown in the message of _not_readable.
std::optional<std::string> _refused_kind(std::string_view head);

/// The one error for an input that no surface reads: ValueError
/// "'{path}' is not an archive this program reads ({what})".
[[noreturn]] void _not_readable(const std::string& path, const std::string& what);

/// _not_readable for the file at `path`, naming the refused kind its content is (see
/// _refused_kind), else "unknown format".
[[noreturn]] void _not_readable(const std::string& path);

/// The plain content of an encrypted file (the encryption unit's format), read from `file`'s
/// position (its start): every chunk's tag is verified before any of its bytes are handed out.
/// Throws ValueError for a damaged header or chunk framing (the encryption unit's texts) and
/// AuthenticationError for a wrong password or altered data. Chunks are opened on several
/// threads ahead of the reader, with a bounded number in flight.
std::unique_ptr<ByteSource> _decrypting_source(core::File& file, const std::string& password);

/// `inner` read on a thread of its own, a few blocks ahead of the caller, so that decoding
/// overlaps with the work on its output. Without a thread to spare, `inner` itself is read.
std::unique_ptr<ByteSource> _read_ahead(std::unique_ptr<ByteSource> inner);

/// A metadata header read from a stream: the record and the header's length.
struct StreamHeader {
    Record record;
    std::uint64_t length = 0;
};

/// Reads the metadata header at the start of `source` (which begins with "QK_META:"). Throws
/// ExtractionError when it is cut short, its end marker is missing or its text is no JSON
/// object.
StreamHeader _read_stream_header(ByteSource& source);

// ---- libarchive (foreign/reader.cpp) ----

/// The sets of formats the reader is opened with.
enum class ArchiveFormats {
    /// tar, cpio, 7z, rar (v4, v5), ISO 9660, ar (and so .deb), LHA, CAB, XAR, WARC, RPM (its
    /// payload decompressed by libarchive); no ZIP. Compressions are decoded before (see
    /// _decoder) except inside an RPM.
    Foreign,
    ZipStream,  ///< ZIP read front to back from its local headers (no central directory)
    Zip,        ///< ZIP read by its central directory (a file only); WinZip AES decrypted
};

/// A libarchive reader over a file (seekable) or a stream. C++ errors of the callbacks are
/// carried through libarchive and rethrown here; libarchive's own failures become
/// ExtractionError with its text. Names are converted as UTF-8 whatever the process's locale.
/// The data of an archive's entry, block by block.
class EntryBlocks {
public:
    virtual ~EntryBlocks() = default;
    /// The next block of the current entry's data: false at its end. `offset` is where the
    /// block belongs (sparse files leave holes).
    virtual bool read_block(const void*& data, std::size_t& size, std::int64_t& offset) = 0;
};

class ArchiveReader final : public EntryBlocks {
public:
    /// Reads the open `file` from its start, seeking where the format needs it.
    ArchiveReader(core::File& file, ArchiveFormats formats,
                  const std::optional<std::string>& password = {});
    /// Reads `source` front to back.
    ArchiveReader(ByteSource& source, ArchiveFormats formats,
                  const std::optional<std::string>& password = {});
    /// Reads `source` as one stream compressed with `filter` (Compress, Lz4, Lzip or Lzma):
    /// one entry whose data are the decoded stream.
    ArchiveReader(ByteSource& source, Compression filter);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    /// The next entry, or nullptr at the end of the archive. An entry whose mode has no type
    /// bits (a cpio member of mode 0644, many rar entries) is a regular file, as libarchive's
    /// own tools take it.
    archive_entry* next();
    /// The next block of the current entry's data: false at its end. `offset` is where the
    /// block belongs (sparse files leave holes).
    bool read_block(const void*& data, std::size_t& size, std::int64_t& offset) override;
    /// The name of the format found ("tar", "cpio", "7z", "rar", "rar5", "iso", "ar", "lha",
    /// "cab", "xar", "warc", "rpm", "zip", "raw"), known after the first next().
    std::string format_name();
    /// Bytes of the file consumed so far (file readers only).
    std::uint64_t position() const noexcept;
    /// libarchive's handle.
    archive* handle() noexcept { return archive_; }

    struct Callbacks;

private:
    void open(ArchiveFormats formats, const std::optional<std::string>& password,
              Compression filter = Compression::None);
    [[noreturn]] void fail(const std::string& what);

    archive* archive_ = nullptr;
    std::unique_ptr<Callbacks> callbacks_;
    std::unique_ptr<core::Utf8TextScope> utf8_;
};

/// The data of the reader's current entry as a stream.
class EntrySource final : public ByteSource {
public:
    explicit EntrySource(ArchiveReader& reader) : reader_(reader) {}
    std::size_t read(void* buf, std::size_t n) override;

private:
    ArchiveReader& reader_;
    const char* block_ = nullptr;
    std::size_t left_ = 0;
    bool end_ = false;
};

/// A name of an entry as UTF-8 text: libarchive's UTF-8 form, else its stored bytes with every
/// byte that is not UTF-8 shown as "%XX".
std::string _entry_name(archive_entry* entry);

/// The link text of a symbolic or hard link entry, in the same form ("" for other entries).
std::string _entry_link(archive_entry* entry, bool hard);

/// Runs `read` (which reads the data of the reader's current entry, an encrypted one) and turns
/// a failure of libarchive into the clear statement that it cannot decrypt the entry, naming
/// it. (libarchive decrypts no 7z or rar data, and tells only "currently not supported".)
void _read_encrypted_entry(ArchiveReader& reader, const std::string& name,
                           const std::function<void()>& read);

/// The format of an archive of another program, recognised by its content: "tar", "tar.gz",
/// "tar.bz2", "tar.xz", "tar.zst" (and tar with the other compressions: "tar.Z", "tar.lz4",
/// "tar.lz", "tar.lzma"), "cpio" (with the same compressions), "7z", "rar", "rar5", "iso",
/// "ar", "lha", "cab", "xar", "warc", "rpm", or for a single compressed file "gz", "bz2",
/// "xz", "zst", "Z", "lz4", "lz", "lzma". nullopt for ZIP
/// archives, for this program's Zstandard modes (a stream that begins with the metadata
/// header), for encrypted files and for anything unknown. Never throws for content; a file
/// that cannot be opened is nullopt as well.
std::optional<std::string> _foreign_format(const std::string& path);

// ---- the layout of a 7z archive (foreign/sevenzip.cpp) ----

/// Where the data of a 7z archive's files lie, as its header says.
struct SevenZipLayout {
    struct Folder {
        std::uint64_t unpacked = 0;    ///< the decoded size of the folder (a solid block)
        std::uint64_t dictionary = 0;  ///< the largest LZMA or LZMA2 dictionary of its coders (at most its size)
        std::uint64_t claimed_dictionary = 0;  ///< that dictionary as the coders name it, unbounded
        bool encrypted = false;
        std::uint64_t pack_offset = 0;  ///< where its (first) packed stream begins in the file
        std::uint64_t pack_size = 0;    ///< that stream's size
        /// For a folder of one LZMA2 coder alone: its property byte.
        std::optional<std::uint8_t> lzma2;
    };
    struct File {
        std::int64_t folder = -1;  ///< the folder holding the data; -1 for none (folders, empty files)
        std::uint64_t offset = 0;  ///< where the data begin in the folder's decoded stream
        std::uint64_t size = 0;
        bool crc_defined = false;
        std::uint32_t crc = 0;     ///< the CRC-32 of the data, where defined
        bool link = false;         ///< marked as a symbolic link (its text is its data)
    };
    std::vector<Folder> folders;
    std::vector<File> files;  ///< in the order of the archive's entries
    /// The largest dictionary the coders of a compressed header name (0 for a plain header).
    std::uint64_t header_dictionary = 0;
};

/// The layout of the 7z archive `file`; nullopt when it is no 7z archive, or one whose header
/// is encrypted, damaged or holds what this reader does not know. Never throws.
std::optional<SevenZipLayout> _seven_zip_layout(core::File& file);

/// A piece of an LZMA2 stream that decodes on its own: it begins at a chunk that resets the
/// dictionary and sets the properties.
struct SevenZipPiece {
    std::uint64_t packed = 0;    ///< where it begins in the folder's packed stream
    std::uint64_t unpacked = 0;  ///< where its output begins in the folder's decoded stream
};

/// The pieces of the LZMA2 folder `folder` (its `lzma2` set), read from its chunk headers;
/// empty where those headers are not sound (the sizes disagree with the folder's, say).
std::vector<SevenZipPiece> _lzma2_pieces(core::File& file, const SevenZipLayout::Folder& folder);

// ---- extraction of other formats (foreign/extract.cpp) ----

/// What an extraction of another program's archive did.
struct ForeignExtractResult {
    std::string format;          ///< as _foreign_format names it
    std::size_t members = 0;     ///< entries of the archive, folders and links included
    std::size_t files = 0;       ///< files written
    std::size_t links = 0;       ///< symbolic and hard links made (or a hard link's copy)
    std::size_t links_skipped = 0;  ///< links left out (leading outside the result, say)
    std::size_t skipped = 0;     ///< entries not written: names taken (Skip), special files,
                                 ///< names that reduce to nothing
    /// The paths written or entered directly inside the destination, in order of appearance
    /// (one path for a single compressed file).
    std::vector<std::string> top_level;
};

/// What an extraction of another program's archive is told beyond its archive and folder.
struct ForeignExtractOptions {
    /// The name a single compressed file is restored under, instead of _single_file_name's.
    std::string single_file_name;
    /// The members to extract, by the names the listing gives them (every member when empty;
    /// a folder's name chooses what it holds). A name that chooses nothing is a ValueError.
    std::vector<std::string> members;
    /// When set, an entry whose data are damaged is noted here and left out and the others go
    /// on; damage that stops the reading notes the rest of the archive and ends the run as a
    /// success.
    Salvage* salvage = nullptr;
};

/// Extracts the archive of another program at `archive` into the folder `dest` (created when
/// missing). Every entry is kept inside `dest` (its name reduced as _safe_member_path does);
/// folders are entered or created one component at a time without following any link; files
/// are written through AtomicFile under `policy`, so nothing that exists is replaced unless
/// the policy says so, and a file that fails is never left half written. An entry that comes
/// again later in the same archive replaces the file this extraction wrote for it. Links are
/// made once every other entry is written (PendingLinks): a symbolic link where it stays
/// inside the result, a hard link to a file this extraction wrote, whichever comes first in
/// the archive (a copy where the file system holds no hard links); any other link is skipped
/// with a warning. Devices, pipes and sockets are skipped. A single compressed file is restored under
/// the archive's name without its compression suffix ("notes.txt.gz" gives "notes.txt").
///
/// Limits come from the data: an entry whose data exceed its declared size, or end before it,
/// is an ExtractionError; before a file is written its declared size is checked against the
/// free space (NoSpaceError), and for formats whose headers can be read without decoding the
/// data (tar, cpio and ISO files that are not compressed) the total is checked before
/// anything is written. Encrypted 7z and rar entries take `password` where libarchive can
/// decrypt them and fail with a clear ExtractionError where it cannot. Reports (bytes of the
/// archive read, its size). Throws ValueError for a file that is not such an archive,
/// ExtractionError for damaged data, and the file system's errors.
///
/// A failed extraction leaves nothing of its own: the files it had written (those that
/// replaced a file under Replace too) and the folders it had made are removed again. So a
/// check that fails only at the end of a stream (gzip's CRC, the Zstandard checksum over a
/// whole tar), after earlier entries were written, leaves no file that the damage may have
/// touched.
ForeignExtractResult _extract_foreign(const std::string& archive, const std::string& dest,
                                      core::OnExisting policy,
                                      const core::ProgressCB& progress = {},
                                      const std::optional<std::string>& password = {},
                                      const ForeignExtractOptions& options = {});

/// The name a single compressed file is restored under: its name without the compression's
/// suffix (".gz" or ".z", ".bz2" or ".bz", ".xz", ".zst" or ".zstd", in any letter case), or
/// the name with ".out" added when it ends in none of them.
std::string _single_file_name(const std::string& archive_name, Compression c);

}  // namespace velkor::compression
