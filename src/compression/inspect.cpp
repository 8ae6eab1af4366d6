// Listing and testing archives of every kind, streaming: nothing is written, nothing staged.
#include <archive.h>
#include <archive_entry.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "compression/archive_internal.hpp"
#include "compression/archives.hpp"
#include "compression/zip/format.hpp"
#include "compression/internal.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/platform.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/platform.hpp"
#include "encryption/encryption.hpp"

namespace velkor::compression {

namespace {

constexpr std::size_t kBlock = 256 * 1024;

enum class Mode { List, Test };

enum class Kind { Encrypted, Zstd, Zip, Foreign };

// A folder's ZIP that the restore would extract as a whole file, not as it is decoded: the
// test starts again and checks it that way.
struct AsWholeFile {};

std::unique_ptr<ByteSource> borrow(ByteSource& s) { return std::make_unique<Borrowed>(s); }

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

// ---- ZIP archives through libzip, read with pread so that threads may share the file ----

struct ZipFile {
    core::File* file = nullptr;
    std::uint64_t base = 0;  // where the archive begins (data in front of it)
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    zip_error_t error{};

    static zip_int64_t callback(void* data, void* buf, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* z = static_cast<ZipFile*>(data);
        try {
            switch (cmd) {
                case ZIP_SOURCE_OPEN:
                    z->pos = 0;
                    return 0;
                case ZIP_SOURCE_READ: {
                    const std::size_t got =
                        z->file->read_at(buf, static_cast<std::size_t>(len), z->base + z->pos);
                    z->pos += got;
                    return static_cast<zip_int64_t>(got);
                }
                case ZIP_SOURCE_CLOSE:
                case ZIP_SOURCE_FREE:
                    return 0;
                case ZIP_SOURCE_STAT: {
                    auto* st = static_cast<zip_stat_t*>(buf);
                    zip_stat_init(st);
                    st->size = z->size;
                    st->valid |= ZIP_STAT_SIZE;
                    return sizeof *st;
                }
                case ZIP_SOURCE_ERROR:
                    return zip_error_to_data(&z->error, buf, len);
                case ZIP_SOURCE_SEEK: {
                    const zip_int64_t to =
                        zip_source_seek_compute_offset(z->pos, z->size, buf, len, &z->error);
                    if (to < 0) return -1;
                    z->pos = static_cast<std::uint64_t>(to);
                    return 0;
                }
                case ZIP_SOURCE_TELL:
                    return static_cast<zip_int64_t>(z->pos);
                case ZIP_SOURCE_SUPPORTS:
                    return zip_source_make_command_bitmap(
                        ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                        ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                        ZIP_SOURCE_SUPPORTS, -1);
                default:
                    zip_error_set(&z->error, ZIP_ER_OPNOTSUPP, 0);
                    return -1;
            }
        } catch (const std::exception&) {
            zip_error_set(&z->error, ZIP_ER_READ, EIO);
            return -1;
        }
    }
};

std::string zip_code_text(int code) {
    switch (code) {
        case ZIP_ER_WRONGPASSWD: return "Wrong password";
        case ZIP_ER_NOPASSWD: return "The member is encrypted: a password is needed";
        case ZIP_ER_CRC: return "CRC error";
        default: break;
    }
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

class ZipArchive {
public:
    ZipArchive(core::File& file, const std::string& path, bool check) {
        source_.file = &file;
        source_.base = _zip_start(file).value_or(0);
        source_.size = file.size() - std::min(source_.base, file.size());
        zip_error_init(&source_.error);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* src = zip_source_function_create(&ZipFile::callback, &source_, &error);
        if (src == nullptr) throw core::ExtractionError("Cannot read the ZIP archive: '" + path + "'");
        archive_ = zip_open_from_source(src, ZIP_RDONLY | (check ? ZIP_CHECKCONS : 0), &error);
        if (archive_ == nullptr) {
            zip_source_free(src);
            const std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw core::ExtractionError(text + ": '" + path + "'");
        }
        zip_error_fini(&error);
    }
    ~ZipArchive() {
        if (archive_ != nullptr) zip_discard(archive_);
        zip_error_fini(&source_.error);
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    zip_t* get() const noexcept { return archive_; }

private:
    ZipFile source_;
    zip_t* archive_ = nullptr;
};

// A link member's text (its data) read by libzip, for methods not read here; "" when it cannot
// be read.
std::string zip_link_text(zip_t* za, zip_uint64_t index, std::uint64_t size) {
    zip_file_t* f = zip_fopen_index(za, index, 0);
    if (f == nullptr) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    const zip_int64_t got = zip_fread(f, text.data(), text.size());
    zip_fclose(f);
    if (got < 0) return {};
    text.resize(static_cast<std::size_t>(got));
    return core::valid_utf8(text);
}

// One member's data through libzip (decrypted and decompressed, its CRC checked at the end).
class ZipMemberSource final : public ByteSource {
public:
    ZipMemberSource(zip_t* za, zip_uint64_t index, const char* password) {
        file_ = zip_fopen_index_encrypted(za, index, 0, password);
        if (file_ == nullptr) throw core::ExtractionError(zip_code_text(zip_error_code_zip(zip_get_error(za))));
    }
    ~ZipMemberSource() override { zip_fclose(file_); }
    std::size_t read(void* buf, std::size_t n) override {
        const zip_int64_t got = zip_fread(file_, buf, n);
        if (got < 0) {
            throw core::ExtractionError(zip_code_text(zip_error_code_zip(zip_file_get_error(file_))));
        }
        return static_cast<std::size_t>(got);
    }

private:
    zip_file_t* file_ = nullptr;
};

// Progress at most about once per percent, always on the caller's thread.
class Progress {
public:
    Progress(const core::ProgressCB& cb, std::uint64_t total) : cb_(cb), total_(total) {}
    void at(std::uint64_t done) {
        if (!cb_) return;
        done = std::min(done, total_);
        const int pct = core::percent(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total_));
        if (pct == last_) return;
        last_ = pct;
        reported_end_ = done == total_;
        cb_(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total_));
    }
    void end() {
        if (last_ == 100 && reported_end_) return;
        core::report(cb_, static_cast<std::int64_t>(total_), static_cast<std::int64_t>(total_));
    }

private:
    const core::ProgressCB& cb_;
    std::uint64_t total_;
    int last_ = -1;
    bool reported_end_ = false;
};

// Whether the member is stored or deflated without encryption: read and checked here.
bool read_here(const ZipListedMember& e) {
    return !e.encrypted && (e.method == ZIP_CM_STORE || e.method == ZIP_CM_DEFLATE);
}

// Members of a ZIP archive checked together: [begin, end) in central-directory order, whose
// data lie in [from, to) of the file, read in one go when `whole` (otherwise one large member,
// read in blocks).
struct Batch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool whole = false;
};

// The members read here, in batches of neighbours: up to 64 members or 1 MiB of data, each
// lying after the one before with no more than a local header and a few KiB between them.
std::vector<Batch> zip_batches(const std::vector<ZipListedMember>& entries) {
    constexpr std::uint64_t kBatchBytes = 1 << 20;
    constexpr std::size_t kBatchMembers = 64;
    constexpr std::uint64_t kReadThrough = 16 << 10;
    std::vector<Batch> batches;
    for (std::size_t i = 0; i < entries.size();) {
        const ZipListedMember& first = entries[i];
        if (!read_here(first)) {
            ++i;
            continue;
        }
        Batch b{i, i + 1, first.data, first.data + first.packed, first.packed <= kBatchBytes};
        while (b.whole && b.end < entries.size() && b.end - b.begin < kBatchMembers) {
            const ZipListedMember& e = entries[b.end];
            if (!read_here(e) || e.data < b.to || e.data - b.to > kReadThrough ||
                e.packed > kBatchBytes || e.data + e.packed - b.from > kBatchBytes) {
                break;
            }
            b.to = e.data + e.packed;
            ++b.end;
        }
        batches.push_back(b);
        i = b.end;
    }
    return batches;
}

// Checks a member's data, handed out by `more` (an empty view at the end): inflated when
// deflated, their size and CRC held against the central directory's; the data go to `keep`
// as well when it is given.
template <typename More>
void check_zip_data(const ZipListedMember& e, More&& more, std::vector<char>& out,
                    std::string* keep = nullptr) {
    std::uint64_t size = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    if (e.method == ZIP_CM_STORE) {
        for (std::string_view in = more(); !in.empty(); in = more()) {
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(in.data()), in.size());
            size += in.size();
            if (keep != nullptr && size <= e.size) keep->append(in);
        }
    } else {
        zip_format::inflate_member(
            std::ref(more), out,
            [&](const char* data, std::size_t n) {
                crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), n);
                size += n;
                if (keep != nullptr && size <= e.size) keep->append(data, n);
            },
            [](zip_format::InflateFault fault, const std::string& text) {
                switch (fault) {
                    case zip_format::InflateFault::Start:
                        throw core::ExtractionError("Cannot start inflating");
                    case zip_format::InflateFault::EndsEarly:
                        throw core::ExtractionError("The compressed data end early");
                    case zip_format::InflateFault::Damaged:
                        throw core::ExtractionError("The compressed data are damaged (" + text + ")");
                }
            });
    }
    if (size != e.size) throw core::ExtractionError("The size differs from the header's");
    if (crc != e.crc) throw core::ExtractionError("CRC error");
}

class Inspector {
public:
    Inspector(Mode mode, const std::string& path, const std::optional<std::string>& password,
              const core::ProgressCB& progress, const std::string& zip_name_encoding = {})
        : mode_(mode), path_(path), password_(password), progress_cb_(progress),
          zip_name_encoding_(zip_name_encoding) {}

    // Opens the file and settles its kind; what fails here is no fault of the archive's data.
    void prepare() {
        file_ = core::File::open_read(path_);
        size_ = file_.size();
        progress_.emplace(progress_cb_, size_);
        char head[16];
        const std::size_t got = file_.read_full(head, sizeof head);
        file_.seek(0);
        const std::string_view start(head, got);
        const std::string name = core::final_component(path_);
        fallback_name_ = core::name_stem(name);
        for (const char* ending : {".tqh", ".tqm", ".tq"}) {
            if (ends_with_ci(name, ending) && name.size() > std::string_view(ending).size()) {
                fallback_name_ = name.substr(0, name.size() - std::string_view(ending).size());
                break;
            }
        }
        if (start.starts_with(encryption::MAGIC)) {
            if (!password_) {
                throw core::ValueError("The archive is encrypted: a password is needed: '" +
                                       path_ + "'");
            }
            kind_ = Kind::Encrypted;
        } else if (start.starts_with(QK_METADATA_HEADER)) {
            kind_ = Kind::Zstd;
        } else if (start.starts_with("PK\x03\x04") || start.starts_with("PK\x05\x06")) {
            kind_ = Kind::Zip;
        } else if ((format_ = _foreign_format(path_))) {
            kind_ = Kind::Foreign;
            compression_ = _compression_of(start);
        } else if (_is_zip_file(file_)) {
            kind_ = Kind::Zip;  // with data in front of it (a self-extracting archive)
        } else {
            _not_readable(path_);
        }
    }

    void read() {
        switch (kind_) {
            case Kind::Encrypted: {
                encrypted_ = true;
                std::unique_ptr<ByteSource> plain =
                    _read_ahead(_decrypting_source(file_, *password_));
                stream(std::move(plain), true, std::nullopt);
                break;
            }
            case Kind::Zstd:
                stream(std::make_unique<FileSource>(file_), false, size_);
                break;
            case Kind::Zip:
                zip();
                break;
            case Kind::Foreign:
                foreign();
                break;
        }
        current_.clear();
        progress_->end();
    }

    /// Where each member listed goes, in the archive's order; nothing is kept here (a test
    /// lists none).
    std::function<void(ArchiveMember&&)> each;
    TestResult result;
    /// A folder's ZIP in the Zstandard modes is tested as the restore extracts it as a whole.
    bool whole_file = false;
    const std::string& current() const { return current_; }

private:
    bool testing() const { return mode_ == Mode::Test; }

    void emit(ArchiveMember&& m) {
        if (!testing() && each) each(std::move(m));
    }

    void tick() {
        if (!progress_cb_) return;
        std::uint64_t at = 0;
        try {
            at = file_.position();
        } catch (const core::Error&) {
            return;  // a position the system cannot tell now is reported with a later member
        }
        progress_->at(at);  // a cancel from the callback ends the reading
    }

    void counted(std::uint64_t bytes) {
        ++result.members;
        result.bytes += bytes;
    }

    // Reads a member's data to the end, with progress on the way.
    std::uint64_t drain_member(ByteSource& data) {
        std::vector<char> buf(kBlock);
        std::uint64_t total = 0;
        std::uint64_t since = 0;
        while (const std::size_t got = data.read(buf.data(), buf.size())) {
            total += got;
            since += got;
            if (since >= (1u << 20)) {  // a cancel is seen within a MiB
                since = 0;
                tick();
            }
        }
        return total;
    }

    // A stream holding one of the program's own kinds (or, decrypted, anything at all).
    void stream(std::unique_ptr<ByteSource> source, bool allow_nested,
                std::optional<std::uint64_t> packed) {
        PeekSource peek(std::move(source));
        const std::string_view head = peek.peek(8);
        if (head.starts_with(QK_METADATA_HEADER)) {
            zstd_mode(peek, packed);
        } else if (head.starts_with("PK\x03\x04") || head.starts_with("PK\x05\x06")) {
            zip_stream(peek, allow_nested);
        } else {
            // Content of no kind this program writes: one member, its bytes checked as read.
            ArchiveMember m;
            m.name = fallback_name_;
            m.encrypted = encrypted_;
            current_ = m.name;
            m.size = drain_member(peek);
            if (testing()) counted(m.size);
            emit(std::move(m));
        }
    }

    // A Zstandard-mode stream: the metadata header, then the frame of a file or of a folder's
    // ZIP archive.
    void zstd_mode(ByteSource& s, std::optional<std::uint64_t> packed) {
        const StreamHeader header = _read_stream_header(s);
        const Record& record = header.record;
        std::string name = fallback_name_;
        if (auto it = record.find("original_name");
            it != record.end() && it->is_string() && !it->get<std::string>().empty()) {
            name = core::valid_utf8(it->get<std::string>());
        }
        const auto folder = record.find("is_folder");
        const bool is_folder = folder != record.end() && folder->is_boolean() && folder->get<bool>();

        PeekSource body(borrow(s));
        const std::string_view frame = body.peek(18);  // the largest frame header
        const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
        const bool known = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;

        if (is_folder) {
            std::unique_ptr<ByteSource> decoded =
                _read_ahead(_decoder(Compression::Zstd, borrow(body)));
            if (!testing()) {
                zip_stream(*decoded, false);
                return;
            }
            // The checks of the restore: those of the ZIP as it is decoded, or, where the
            // restore extracts it as a whole file, those of a ZIP archive.
            if (!whole_file) {
                const std::optional<std::vector<ZipMember>> checked =
                    _check_zip_stream(*decoded, path_, [this] { tick(); });
                if (!checked) throw AsWholeFile{};
                for (const ZipMember& z : *checked) counted(z.size);
            } else {
                test_as_zip_file(*decoded);
            }
            // The frame's checksum follows the ZIP.
            current_.clear();
            (void)decoded->drain();
            return;
        }
        ArchiveMember m;
        m.name = name;
        m.encrypted = encrypted_;
        if (packed && *packed >= header.length) m.packed = *packed - header.length;
        current_ = name;
        if (testing() || !known) {
            std::unique_ptr<ByteSource> decoded =
                _read_ahead(_decoder(Compression::Zstd, borrow(body)));
            m.size = drain_member(*decoded);
            if (known && m.size != declared) {
                throw core::ExtractionError("The content's size differs from the frame's");
            }
            if (testing()) counted(m.size);
        } else {
            m.size = declared;
        }
        emit(std::move(m));
    }

    // The folder's ZIP decoded into a scratch file, as the restore stages it, and tested as a
    // ZIP archive; its faults name the archive.
    void test_as_zip_file(ByteSource& zip) {
        core::ScratchFile scratch = core::ScratchFile::create(core::temp_folder(), ".zip");
        std::vector<char> buf(kBlock);
        while (const std::size_t got = zip.read(buf.data(), buf.size())) {
            scratch.file().write_all(buf.data(), got);
            tick();
        }
        scratch.close();
        Inspector inner(Mode::Test, scratch.path(), std::nullopt, {}, zip_name_encoding_);
        try {
            inner.prepare();
            inner.read();
        } catch (const std::exception& e) {
            current_ = inner.current();
            std::string text = e.what();
            for (std::size_t at = text.find(scratch.path()); at != std::string::npos;
                 at = text.find(scratch.path(), at + path_.size())) {
                text.replace(at, scratch.path().size(), path_);
            }
            throw core::ExtractionError(text);
        }
        result.members += inner.result.members;
        result.bytes += inner.result.bytes;
    }

    // A ZIP archive read front to back (the inner ZIP of a folder, a decrypted ZIP).
    void zip_stream(ByteSource& s, bool allow_nested) {
        ArchiveReader reader(s, ArchiveFormats::ZipStream);
        bool first = true;
        while (archive_entry* e = reader.next()) {
            const std::string name = _entry_name(e);
            const bool folder = archive_entry_filetype(e) == AE_IFDIR ||
                                (!name.empty() && name.back() == '/');
            EntrySource data(reader);
            PeekSource peek(borrow(data));
            if (first && allow_nested && !folder && name.find('/') == std::string::npos &&
                ends_with_ci(name, ".tq") && peek.peek(8).starts_with(QK_METADATA_HEADER)) {
                // The one member of a nested archive: what it holds is listed.
                zstd_mode(peek, std::nullopt);
                current_ = name;
                if (testing()) (void)peek.drain();
                first = false;
                continue;
            }
            first = false;
            member(reader, e, name, folder, peek);
            tick();
        }
    }

    // One member read by libarchive.
    void member(ArchiveReader& reader, archive_entry* e, const std::string& name, bool folder,
                ByteSource& data) {
        ArchiveMember m;
        m.name = name;
        m.is_folder = folder;
        m.encrypted = encrypted_ || archive_entry_is_encrypted(e);
        if (archive_entry_hardlink(e) != nullptr) {
            m.link = LinkKind::Hard;
            m.link_target = _entry_link(e, true);
        } else if (archive_entry_filetype(e) == AE_IFLNK) {
            m.link = LinkKind::Symbolic;
            m.link_target = _entry_link(e, false);
        }
        const bool declared = archive_entry_size_is_set(e) != 0;
        if (declared) m.size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
        if (archive_entry_mtime_is_set(e)) m.mtime = archive_entry_mtime(e);
        if (folder) m.size = 0;  // a folder's own record (an ISO extent) is no content
        if (testing()) {
            current_ = name;
            std::uint64_t got = 0;
            const bool sparse = archive_entry_sparse_count(e) > 0;
            if (folder) {
                // A folder's own record holds no content (libarchive refuses to read one of
                // rar5's); the restore reads none either.
            } else if (archive_entry_is_data_encrypted(e) && reader.format_name() != "zip") {
                _read_encrypted_entry(reader, name, [&] { got = data_end(reader, data, sparse); });
            } else {
                got = data_end(reader, data, sparse);
            }
            // A sparse file may end in a hole: the restore gives it its declared size.
            if (sparse && declared && got < m.size) got = m.size;
            const bool regular = archive_entry_filetype(e) == AE_IFREG;
            if (declared && regular && got != m.size) {
                throw core::ExtractionError(got > m.size
                                                ? "The data exceed the declared size"
                                                : "The data end before the declared size");
            }
            counted(got);
        } else if (!declared && !folder) {
            m.size = drain_member(data);
        }
        emit(std::move(m));
    }

    // Reads an entry's data to the end; returns where its data end (holes of sparse entries
    // counted).
    std::uint64_t data_end(ArchiveReader& reader, ByteSource& data, bool sparse) {
        if (!sparse) return drain_member(data);
        std::uint64_t end = 0;
        const void* block = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        while (reader.read_block(block, size, offset)) {
            end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0)) + size);
        }
        return end;
    }

    void foreign() {
        const bool single = format_->find('.') == std::string::npos &&
                            compression_ != Compression::None;
        if (single) {
            ArchiveMember m;
            m.name = _single_file_name(core::final_component(path_), compression_);
            m.packed = size_;
            current_ = m.name;
            std::unique_ptr<ByteSource> decoded =
                _read_ahead(_decoder(compression_, std::make_unique<FileSource>(file_)));
            m.size = drain_member(*decoded);
            if (testing()) counted(m.size);
            emit(std::move(m));
            return;
        }
        if (compression_ == Compression::None) {
            ArchiveReader reader(file_, ArchiveFormats::Foreign, password_);
            walk(reader);
            return;
        }
        std::unique_ptr<ByteSource> decoded =
            _read_ahead(_decoder(compression_, std::make_unique<FileSource>(file_)));
        ArchiveReader reader(*decoded, ArchiveFormats::Foreign, password_);
        walk(reader);
        if (testing()) {
            // What follows the archive's end (padding, the compression's own checks) is read
            // too.
            current_.clear();
            (void)decoded->drain();
        }
    }

    void walk(ArchiveReader& reader) {
        while (archive_entry* e = reader.next()) {
            const std::string name = _entry_name(e);
            const bool folder = archive_entry_filetype(e) == AE_IFDIR;
            EntrySource data(reader);
            member(reader, e, name, folder, data);
            tick();
        }
    }

    void zip() {
        // The checks of the directory and the layout that a restore makes (libzip's own
        // consistency check refuses sound archives that unzip and bsdtar read), the names and
        // kinds as the restore reads them (the encoding of names without the UTF-8 flag,
        // folders marked only by their attributes).
        std::vector<ZipListedMember> listed = _read_zip_listing(file_, zip_name_encoding_);
        if (listed.size() == 1 && ends_with_ci(core::final_component(path_), ".tq.zip")) {
            const ZipListedMember& e = listed.front();
            if (!e.is_folder && ends_with_ci(e.name, ".tq")) {
                ZipArchive za(file_, path_, false);
                ZipMemberSource data(za.get(), 0, e.encrypted && password_ ? password_->c_str() : nullptr);
                PeekSource peek(borrow(data));
                if (peek.peek(8).starts_with(QK_METADATA_HEADER)) {
                    current_ = e.name;
                    zstd_mode(peek, e.packed);
                    current_ = e.name;
                    if (testing()) (void)peek.drain();
                    return;
                }
            }
        }
        if (testing()) {
            test_zip_members(listed);
            return;
        }
        std::optional<ZipArchive> za;  // for the text of a link of a method not read here
        std::vector<char> out(kBlock);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            ZipListedMember& e = listed[i];
            ArchiveMember m;
            m.size = e.size;
            m.packed = e.packed;
            m.mtime = e.mtime;
            m.is_folder = e.is_folder;
            m.encrypted = e.encrypted;
            if (e.symlink && !e.is_folder) {
                m.link = LinkKind::Symbolic;
                // Read when it is not encrypted and no longer than a link can be.
                if (!e.encrypted && e.size <= 4096) {
                    if (read_here(e)) {
                        m.link_target = link_text(e, out);
                    } else {
                        if (!za) za.emplace(file_, path_, false);
                        m.link_target = zip_link_text(za->get(), i, e.size);
                    }
                }
            }
            m.name = std::move(e.name);
            emit(std::move(m));
        }
    }

    // The text of a stored or deflated link member; "" when its data cannot be read.
    std::string link_text(const ZipListedMember& e, std::vector<char>& out) {
        if (e.packed > kBlock) return {};
        try {
            std::string packed(static_cast<std::size_t>(e.packed), '\0');
            packed.resize(file_.read_at(packed.data(), packed.size(), e.data));
            std::string_view in(packed);
            std::string text;
            check_zip_data(e, [&in] { return std::exchange(in, {}); }, out, &text);
            return core::valid_utf8(text);
        } catch (const std::exception&) {
            return {};
        }
    }

    // Every member read to its end and checked, on several threads. Members that are stored
    // or deflated without encryption are read straight from the file, where the layout check
    // found their data, and go to the threads in batches of neighbours that one read fetches.
    // The others are read afterwards as the restore reads them (WinZip AES members among them:
    // the libzip of this system fails every AE-2 member, whose CRC field is zero by design,
    // with "CRC error", even with the right password).
    void test_zip_members(const std::vector<ZipListedMember>& entries) {
        const std::vector<Batch> batches = zip_batches(entries);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> cancelled{false};
        std::atomic<std::size_t> first_fault{SIZE_MAX};
        std::atomic<std::uint64_t> packed_done{0};
        std::atomic<std::uint64_t> bytes_done{0};
        std::atomic<std::uint64_t> members_done{0};
        std::mutex fault_mutex;
        std::optional<std::size_t> fault_at;
        std::string fault_text;
        std::exception_ptr interrupted;  // a cancel from the progress callback

        auto note_fault = [&](std::size_t i, const char* what) {
            std::lock_guard lock(fault_mutex);
            if (!fault_at || i < *fault_at) {
                fault_at = i;
                fault_text = what;
                first_fault = i;
            }
        };

        // The batches are taken in order and each is read to its end unless a fault lies
        // before: every member before the first fault is checked, whatever the threads do.
        auto work = [&](bool reporting) {
            std::vector<char> block;
            std::vector<char> in(kBlock);
            std::vector<char> out(kBlock);
            while (!cancelled.load()) {
                // Reported before each batch, so that the first report comes before any work
                // however fast the other threads are, and a cancel is seen at once.
                if (reporting) {
                    try {
                        progress_->at(packed_done.load());
                    } catch (...) {
                        // A cancel: the other workers stop too, and it goes on once they
                        // have been joined.
                        interrupted = std::current_exception();
                        cancelled = true;
                        break;
                    }
                }
                const std::size_t k = next.fetch_add(1);
                if (k >= batches.size()) break;
                const Batch& b = batches[k];
                if (b.begin > first_fault.load()) break;
                std::string_view span;
                if (b.whole) {
                    block.resize(static_cast<std::size_t>(b.to - b.from));
                    try {
                        span = {block.data(), file_.read_at(block.data(), block.size(), b.from)};
                    } catch (const std::exception& x) {
                        note_fault(b.begin, x.what());
                        continue;
                    }
                }
                for (std::size_t i = b.begin; i < b.end && i <= first_fault.load(); ++i) {
                    const ZipListedMember& e = entries[i];
                    try {
                        if (b.whole) {
                            const std::uint64_t at = e.data - b.from;
                            std::string_view packed =
                                at < span.size()
                                    ? span.substr(static_cast<std::size_t>(at),
                                                  static_cast<std::size_t>(std::min<std::uint64_t>(e.packed, span.size() - at)))
                                    : std::string_view();
                            check_zip_data(e, [&packed] { return std::exchange(packed, {}); }, out);
                        } else {
                            std::uint64_t offset = e.data;
                            std::uint64_t left = e.packed;
                            check_zip_data(e, [&]() -> std::string_view {
                                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
                                const std::size_t got = want == 0 ? 0 : file_.read_at(in.data(), want, offset);
                                offset += got;
                                left = got == 0 ? 0 : left - got;
                                return {in.data(), got};
                            }, out);
                        }
                        packed_done += e.packed;
                        bytes_done += e.size;
                        ++members_done;
                    } catch (const std::exception& x) {
                        note_fault(i, x.what());
                        break;
                    }
                }
            }
        };

        std::uint64_t total = 0;
        for (const ZipListedMember& e : entries) total += e.size;
        const std::uint64_t by_work = std::max<std::uint64_t>(entries.size() / 8, total >> 23);
        const std::size_t threads = static_cast<std::size_t>(std::max<std::uint64_t>(
            1, std::min<std::uint64_t>({core::hardware_threads(), batches.size(), std::max<std::uint64_t>(by_work, 1)})));
        std::vector<std::thread> workers;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                workers.emplace_back(work, false);
            } catch (const std::system_error&) {
                break;  // the threads started so far, and this one, do the work
            }
        }
        work(true);
        for (std::thread& w : workers) w.join();
        if (interrupted) std::rethrow_exception(interrupted);
        if (fault_at) {
            // What lies before the first fault was all read (members after it may have been
            // too, by other threads: they are not counted).
            for (std::size_t i = 0; i < *fault_at; ++i) {
                if (read_here(entries[i])) counted(entries[i].size);
            }
        } else {
            result.members += members_done.load();
            result.bytes += bytes_done.load();
        }
        test_other_members(entries, fault_at, fault_text);
        if (fault_at) {
            current_ = entries[*fault_at].name;
            throw core::ExtractionError(fault_text);
        }
    }

    // The members before the first fault found so far that are not stored or deflated without
    // encryption, read as the restore reads them (decrypted, decoded and checked as there).
    void test_other_members(const std::vector<ZipListedMember>& entries,
                            std::optional<std::size_t>& fault_at, std::string& fault_text) {
        std::vector<std::uint64_t> indices;
        for (std::size_t i = 0; i < entries.size() && (!fault_at || i < *fault_at); ++i) {
            if (!read_here(entries[i])) indices.push_back(i);
        }
        if (indices.empty()) return;
        std::size_t at = 0;
        try {
            _check_zip_members(path_, indices, password_, [&](std::uint64_t, std::uint64_t bytes) {
                counted(bytes);
                ++at;
                tick();
            });
        } catch (const std::exception& x) {
            const auto i = static_cast<std::size_t>(indices[std::min(at, indices.size() - 1)]);
            if (!fault_at || i < *fault_at) {
                fault_at = i;
                fault_text = x.what();
            }
        }
    }

    Mode mode_;
    const std::string& path_;
    const std::optional<std::string>& password_;
    core::ProgressCB progress_cb_;
    std::string zip_name_encoding_;
    std::optional<Progress> progress_;
    core::File file_;
    std::uint64_t size_ = 0;
    Kind kind_ = Kind::Foreign;
    std::optional<std::string> format_;
    Compression compression_ = Compression::None;
    std::string fallback_name_;
    bool encrypted_ = false;
    std::string current_;
};

}  // namespace

PasswordNeed password_need(const std::string& path) noexcept {
    try {
        core::File file = core::File::open_read(path);
        char head[8];
        const std::size_t got = file.read_full(head, sizeof head);
        const std::string_view start(head, got);
        if (start.starts_with(encryption::MAGIC)) return PasswordNeed::Listing;
        if (!start.starts_with("PK\x03\x04") && (_foreign_format(path) || !_is_zip_file(file))) {
            return PasswordNeed::None;
        }
        bool encrypted = false;
        (void)_for_each_zip_central_entry(file, [&](ZipCentralEntry& c) {
            encrypted = encrypted || (c.flags & 0x0001) != 0;
        });
        if (encrypted) return PasswordNeed::Content;
    } catch (const std::exception&) {
    }
    return PasswordNeed::None;
}

void for_each_member(const std::string& path, const std::function<void(ArchiveMember&&)>& each,
                     const std::optional<std::string>& password,
                     const std::string& zip_name_encoding) {
    Inspector inspector(Mode::List, path, password, {}, zip_name_encoding);
    inspector.each = each;
    inspector.prepare();
    inspector.read();
}

std::vector<ArchiveMember> list_archive(const std::string& path,
                                        const std::optional<std::string>& password,
                                        const std::string& zip_name_encoding) {
    std::vector<ArchiveMember> members;
    for_each_member(path, [&](ArchiveMember&& m) { members.push_back(std::move(m)); }, password,
                    zip_name_encoding);
    return members;
}

TestResult test_archive(const std::string& path, const std::optional<std::string>& password,
                        const core::ProgressCB& progress, const std::string& zip_name_encoding) {
    auto run = [&](bool whole_file) {
        Inspector inspector(Mode::Test, path, password, progress, zip_name_encoding);
        inspector.whole_file = whole_file;
        inspector.prepare();
        try {
            inspector.read();
        } catch (const std::exception& e) {
            inspector.result.ok = false;
            inspector.result.member = inspector.current();
            inspector.result.error = e.what();
        }
        return std::move(inspector.result);
    };
    try {
        return run(false);
    } catch (const AsWholeFile&) {
        return run(true);
    }
}

}  // namespace velkor::compression
