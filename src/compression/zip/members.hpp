// The members of the engine's own ZIP archives (zip/members.cpp) and the stored ZIP stream
// (zip/stored_stream.cpp): what the ZIP writers take in, from a folder walk or a list of inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "compression/internal.hpp"
#include "core/file.hpp"

namespace velkor::core {
class ThreadPool;
}

namespace velkor::compression {

/// The file type bits of a ZIP member's Unix attributes (a regular file).
inline constexpr std::uint32_t kRegularFile = 0100000;

/// One member to store: a file, where its bytes are read and the name it gets in the archive,
/// or a folder that holds no member (its name ending in "/", no bytes).
struct Entry {
    std::string source;
    std::string name;
    std::uint64_t size = 0;  ///< at walk time; the bytes actually read count in the end
    std::time_t mtime = 0;   ///< already inside the range of a DOS time (dos_time_range)
    std::uint32_t permissions = 0644;
    bool folder = false;
    /// A file whose bytes come from the stream's EntryFeed, not from the file `source` (which
    /// then only names it in messages); their CRC-32 is `crc`.
    bool fed = false;
    std::uint32_t crc = 0;
};

/// Where a stored ZIP stream reads the bytes of its fed entries (the members of an archive
/// being rebuilt, say), one entry after the other in the stream's order.
class EntryFeed {
public:
    virtual ~EntryFeed() = default;
    /// Back before the first fed entry (the stream begins again).
    virtual void restart() = 0;
    /// The bytes of entry `index` (of the stream's entries) follow.
    virtual void open(std::size_t index) = 0;
    /// Up to `n` bytes of the open entry; 0 at its end.
    virtual std::size_t read(char* out, std::size_t n) = 0;
};

/// The file type bits of a ZIP member's Unix attributes (a folder).
inline constexpr std::uint32_t kFolderEntry = 0040000;

/// The ZIP format counts local time from 1980 to 2107; a time outside becomes the nearest end
/// of that range.
std::time_t dos_time_range(std::time_t t);

/// The files below `folder`, in walk order: the files of a folder in listing order, then its
/// subfolders one after the other, each in the same way, every member name beginning with the
/// folder's own name. A folder that holds no member (`folder` itself too) is an entry of its
/// own, named with a "/" at its end, after everything the walk met inside it. Links to folders are not followed; a link to a file stands for the file;
/// a broken link stays in the list, so that reading it fails with its name. Other kinds of
/// file (pipes, sockets, devices), the system temporary folder and the program's own scratch
/// entries (".velkor-…") are left out, and so is every path in `exclude`. Subfolders are opened from their parent's handle, never through a
/// link. A file gone between listing and looking fails the walk with its name.
std::vector<Entry> walk_folder(const std::string& folder, const std::vector<std::string>& exclude);

/// The entry of one file (a link followed) under `name`. NotFoundError when it is gone.
Entry single_entry(const std::string& file_path, const std::string& name);

/// Whether an input is walked as a folder or stored as one file.
enum class Kind { Folder, File };

/// The members of one input: a folder's walk, or a file under its final component.
std::vector<Entry> entries_of(Kind kind, const std::string& input,
                              const std::vector<std::string>& exclude);

/// The members of several inputs in one archive: a file under its final component, a folder's
/// files below the folder's name, as the archive of each alone names them.
std::vector<Entry> entries_of_many(const std::vector<std::string>& inputs,
                                   const std::vector<std::string>& exclude);

/// The comment form of a record, or empty (after the warning line) when it does not fit.
std::string comment_for(const Record& record);

/// The record's "original_name", or "unknown".
std::string original_name_of(const Record& record);

/// Where a stored ZIP stream switches to its ZIP64 forms, and which files it reads whole.
/// Tests lower them to reach the ZIP64 forms and the two-pass copy with small files.
struct StoredZipLimits {
    /// Sizes and offsets from this value on are kept in the ZIP64 extra field.
    std::uint64_t zip64_from = 0xFFFFFFFF;
    /// From this number of members on, the ZIP64 end records hold the count.
    std::uint64_t zip64_count_from = 0xFFFF;
    /// Files up to this size are read once, whole, before their local header; larger ones
    /// are read twice: for their CRC, then for their bytes.
    std::uint64_t whole_up_to = 16 * 1024 * 1024;
};

/// A ZIP member's modification time as the format records it: local time, to two seconds.
struct DosTime {
    unsigned time = 0;
    unsigned date = (1 << 5) | 1;  ///< 1980-01-01, where the local time is unknown
};

/// The DOS time and date of `t` (clamped to the years 1980 to 2107).
DosTime dos_time(std::time_t t);

/// The nested mode's outer ZIP, written around its one stored member while the member's bytes
/// are produced: the local header goes first with room for the CRC-32 and the sizes, which are
/// filled in once the member is complete (the output is a file, so there is no data
/// descriptor), then the central directory and the end records with `comment`. The header's
/// fields are those the stored ZIP stream writes (made on Unix, mode 0644, `mtime`); the ZIP64
/// field is in the local header when the member may reach `limits.zip64_from` bytes, which
/// follows from the input's size alone, so the archive is the same on any machine.
class NestedZipWriter final : public FrameWrapper {
public:
    NestedZipWriter(std::string name, std::time_t mtime, std::string comment,
                    StoredZipLimits limits = {});
    void begin(core::File& out, std::uint64_t most) override;
    void write(core::File& out, const char* data, std::size_t n) override;
    void end(core::File& out) override;

private:
    std::string name_;
    std::time_t mtime_;
    std::string comment_;
    StoredZipLimits limits_;
    std::uint64_t start_ = 0;  // where the local header begins in the output
    bool zip64_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
};

/// A ZIP archive of `entries` whose members are stored (method 0), produced as a sequential
/// stream whose exact size is known before its first byte. Every local header carries the
/// member's CRC-32 and sizes (never a data descriptor), so a reader that walks the local
/// headers in order finds the end of each member's data from its header alone; names, times
/// and Unix modes are recorded as the libzip writer records them (the same bytes, within its
/// limits). A size from 0xFFFFFFFF on puts both sizes in the local header's ZIP64 field; an
/// offset from there on, and more than 65,534 members, take the central directory's ZIP64
/// field and the ZIP64 end records (a local header holds no offset). A file whose size differs
/// from what the walk saw, or that changes between the passes over it, fails the read with
/// core::Error "The file changed while it was being compressed: '{path}'": the stream never
/// gives other bytes than size() announced.
class StoredZip final : public SizedSource {
public:
    /// The archive of `entries` with `comment` (at most ZIP_COMMENT_MAX bytes: ValueError); the
    /// fed entries are read from `feed` in one pass, checked against their CRC-32.
    StoredZip(std::vector<Entry> entries, std::string comment, StoredZipLimits limits = {},
              EntryFeed* feed = nullptr);
    ~StoredZip() override;

    std::uint64_t size() const override { return size_; }
    void start() override;
    std::size_t read(char* out, std::size_t n) override;
    void close() override;

private:
    struct Layout {
        std::uint64_t offset = 0;  // of the local header
        bool zip64_sizes = false;
        bool zip64_offset = false;
    };

public:
    struct Loaded;

private:
    static void load(const std::shared_ptr<Loaded>& slot, const std::string& source,
                     std::size_t size, std::size_t header);
    std::size_t header_size(std::size_t index) const;
    void read_ahead();
    void drop_read_ahead();
    void next_member();
    std::size_t copy(char* out, std::size_t n);
    void finish_copy();
    void append_common_fields(std::string& out, std::size_t index, std::uint32_t crc) const;
    void append_local_header(std::string& out, std::size_t index, std::uint32_t crc) const;
    void append_central_header(std::size_t index, std::uint32_t crc);
    void append_end();
    [[noreturn]] void changed(std::size_t index) const;

    std::vector<Entry> entries_;
    std::string comment_;
    StoredZipLimits limits_;
    std::vector<Layout> layout_;
    std::uint64_t central_offset_ = 0;
    std::uint64_t central_size_ = 0;
    std::uint64_t size_ = 0;

    // reading state
    std::size_t next_ = 0;          // the member whose header comes next
    std::string pending_;           // bytes ready to hand out (a header, a small file)
    std::size_t pending_at_ = 0;
    std::string central_;           // the central directory, built as members pass
    core::File file_;               // a large file in its copy pass
    std::uint64_t copy_left_ = 0;
    std::uint32_t copy_crc_ = 0;    // its CRC from the first pass
    std::uint32_t running_crc_ = 0;
    std::size_t copying_ = 0;
    bool feeding_ = false;          // the member copied comes from feed_
    EntryFeed* feed_ = nullptr;
    bool ended_ = false;            // the end records are queued

    // Small files are read (and their CRCs computed) ahead of the stream on a few threads, in
    // order, within a bound of files and bytes; a large file is read when its turn comes.
    std::unique_ptr<core::ThreadPool> readers_;
    std::deque<std::shared_ptr<Loaded>> ahead_;  // for the members from next_ on
    std::size_t scheduled_ = 0;                  // the first member not in ahead_
    std::uint64_t ahead_bytes_ = 0;
};

}  // namespace velkor::compression
