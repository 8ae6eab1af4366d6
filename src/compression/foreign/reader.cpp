// The bridge to libarchive: a reader over a file or a stream, the names of its entries as
// UTF-8, and recognising the archives of other programs by their content.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>

#include "compression/archive_internal.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "encryption/encryption.hpp"

namespace velkor::compression {

// The state libarchive hands back to each callback. A constructor sets either file or source, both
// held as plain pointers, so the input must outlive the reader. seek and skip use file without a
// test because open() registers them only when it is set.
struct ArchiveReader::Callbacks {
    core::File* file = nullptr;
    ByteSource* source = nullptr;
    // One buffer of 1 MiB (1 << 20 = 1048576 bytes) serves every read. The block passed to
    // libarchive points into it and is overwritten by the next read callback.
    std::vector<char> buffer = std::vector<char>(1 << 20);
    std::exception_ptr failure;

    // A C++ failure cannot cross libarchive's C frames: it is kept here and rethrown once
    // libarchive has reported the failure back.
    template <class Fn>
    auto guard(archive* a, Fn fn, decltype(fn()) failed) noexcept -> decltype(fn()) {
        try {
            return fn();
        } catch (...) {
            // The first failure is the cause; one that follows it must not replace it.
            if (!failure) failure = std::current_exception();
            archive_set_error(a, EIO, "read failed");
            // Each callback passes its own failure value: -1 from read, ARCHIVE_FATAL from seek,
            // and 0 from skip, which means that nothing was skipped.
            return failed;
        }
    }

    static la_ssize_t read(archive* a, void* data, const void** block) {
        auto* c = static_cast<Callbacks*>(data);
        *block = c->buffer.data();
        return c->guard(a, [&]() -> la_ssize_t {
            // A short read is fine here, but 0 tells libarchive that the input has ended.
            const std::size_t got = c->file != nullptr
                                        ? c->file->read_some(c->buffer.data(), c->buffer.size())
                                        : c->source->read(c->buffer.data(), c->buffer.size());
            return static_cast<la_ssize_t>(got);
        }, -1);
    }

    static la_int64_t seek(archive* a, void* data, la_int64_t offset, int whence) {
        auto* c = static_cast<Callbacks*>(data);
        return c->guard(a, [&]() -> la_int64_t {
            std::int64_t base = 0;
            // SEEK_SET leaves base at 0. With SEEK_END, an offset of -22 in a file of 1000 bytes
            // gives the target 978.
            if (whence == SEEK_CUR) base = static_cast<std::int64_t>(c->file->position());
            if (whence == SEEK_END) base = static_cast<std::int64_t>(c->file->size());
            const std::int64_t target = base + offset;
            // Tested before the cast to unsigned, which would turn a negative target into a huge
            // position.
            if (target < 0) return ARCHIVE_FATAL;
            c->file->seek(static_cast<std::uint64_t>(target));
            return target;
        }, ARCHIVE_FATAL);
    }

    static la_int64_t skip(archive* a, void* data, la_int64_t request) {
        auto* c = static_cast<Callbacks*>(data);
        return c->guard(a, [&]() -> la_int64_t {
            const std::uint64_t at = c->file->position();
            const std::uint64_t size = c->file->size();
            // The step stops at the end of the file: at position 90 of 100 a request of 50 moves
            // by 10. The true step is returned, and libarchive covers the rest by reading.
            const std::uint64_t step =
                std::min<std::uint64_t>(static_cast<std::uint64_t>(request), size > at ? size - at : 0);
            c->file->seek(at + step);
            return static_cast<la_int64_t>(step);
        }, 0);
    }
};

ArchiveReader::ArchiveReader(core::File& file, ArchiveFormats formats,
                             const std::optional<std::string>& password)
    : callbacks_(std::make_unique<Callbacks>()) {
    callbacks_->file = &file;
    // The read callback goes on from the file's current position, so whatever the caller has read
    // before must be undone first.
    file.seek(0);
    open(formats, password);
}

ArchiveReader::ArchiveReader(ByteSource& source, ArchiveFormats formats,
                             const std::optional<std::string>& password)
    : callbacks_(std::make_unique<Callbacks>()) {
    // With no file set, open() registers neither seek nor skip, and libarchive has to read the
    // source from front to back.
    callbacks_->source = &source;
    open(formats, password);
}

ArchiveReader::ArchiveReader(ByteSource& source, Compression filter)
    : callbacks_(std::make_unique<Callbacks>()) {
    callbacks_->source = &source;
    // The filter alone decides here: with one given, open() takes its raw branch and never looks
    // at the formats.
    open(ArchiveFormats::Foreign, std::nullopt, filter);
}

ArchiveReader::~ArchiveReader() {
    // Done in the body, before the members are destroyed, so the callbacks and their buffer still
    // exist while libarchive closes the archive.
    if (archive_ != nullptr) archive_read_free(archive_);
}

namespace {

// Adds a filter of libarchive's that decodes in the library itself: one that would run an
// external program (libarchive's answer ARCHIVE_WARN) is not wanted.
bool support_filter(archive* a, Compression c) {
    switch (c) {
        case Compression::Gzip: return archive_read_support_filter_gzip(a) == ARCHIVE_OK;
        case Compression::Bzip2: return archive_read_support_filter_bzip2(a) == ARCHIVE_OK;
        case Compression::Xz: return archive_read_support_filter_xz(a) == ARCHIVE_OK;
        case Compression::Zstd: return archive_read_support_filter_zstd(a) == ARCHIVE_OK;
        case Compression::Compress: return archive_read_support_filter_compress(a) == ARCHIVE_OK;
        case Compression::Lz4: return archive_read_support_filter_lz4(a) == ARCHIVE_OK;
        case Compression::Lzip: return archive_read_support_filter_lzip(a) == ARCHIVE_OK;
        case Compression::Lzma: return archive_read_support_filter_lzma(a) == ARCHIVE_OK;
        case Compression::None: break;
    }
    // Reached by Compression::None. open() makes a false answer an error only when the caller
    // asked for that one filter; in the loop over all filters it is ignored.
    return false;
}

}  // namespace

void ArchiveReader::open(ArchiveFormats formats, const std::optional<std::string>& password,
                         Compression filter) {
    // Names in 7z, ISO (Joliet) and rar archives are converted by libarchive through the
    // current locale; under the C locale every name beyond ASCII would be lost.
    utf8_ = std::make_unique<core::Utf8TextScope>();
    archive_ = archive_read_new();
    if (archive_ == nullptr) throw core::ExtractionError("Cannot start reading the archive");
    // A constructor that throws runs no destructor: the handle goes here.
    struct FreeOnFailure {
        // A reference to archive_ itself, so that setting it to null reaches the member. fail()
        // has already copied libarchive's message into its exception when the unwinding frees the
        // handle here.
        archive*& a;
        bool done = false;
        ~FreeOnFailure() {
            if (!done) {
                archive_read_free(a);
                a = nullptr;
            }
        }
    } guard{archive_};
    if (filter != Compression::None) {
        // The raw format presents the whole decoded stream as a single entry, so a compressed file
        // is read through the same next() and read_block() as an archive.
        archive_read_support_format_raw(archive_);
        archive_read_support_format_empty(archive_);  // an empty file compressed
        if (!support_filter(archive_, filter)) {
            throw core::ExtractionError("libarchive cannot decode " +
                                        std::string(_compression_suffix(filter)) + " data here");
        }
    } else switch (formats) {
        case ArchiveFormats::Foreign:
            archive_read_support_format_tar(archive_);
            archive_read_support_format_cpio(archive_);
            archive_read_support_format_7zip(archive_);
            archive_read_support_format_rar(archive_);
            archive_read_support_format_rar5(archive_);
            archive_read_support_format_iso9660(archive_);
            archive_read_support_format_ar(archive_);
            archive_read_support_format_lha(archive_);
            archive_read_support_format_cab(archive_);
            archive_read_support_format_xar(archive_);
            archive_read_support_format_warc(archive_);
#ifdef _WIN32
            // tar and cpio headers hold names as bytes, which libarchive would read here in
            // the ANSI code page (or byte by byte); the systems that write them use UTF-8. A
            // pax header that says its names are binary keeps them as bytes.
            (void)archive_read_set_format_option(archive_, "tar", "hdrcharset", "UTF-8");
            (void)archive_read_set_format_option(archive_, "cpio", "hdrcharset", "UTF-8");
#endif
            // An RPM package is a cpio archive behind a header of its own, compressed with
            // whatever its maker chose: libarchive decodes that payload.
            archive_read_support_filter_rpm(archive_);
            for (const Compression c : {Compression::Gzip, Compression::Bzip2, Compression::Xz,
                                        Compression::Zstd, Compression::Compress, Compression::Lz4,
                                        Compression::Lzip, Compression::Lzma}) {
                (void)support_filter(archive_, c);
            }
            break;
        case ArchiveFormats::ZipStream:
            archive_read_support_format_zip_streamable(archive_);
            break;
        case ArchiveFormats::Zip:
            archive_read_support_format_zip_seekable(archive_);
            break;
    }
    // The passphrase, like the formats and filters above, has to be registered before the archive
    // is opened and read.
    if (password) archive_read_add_passphrase(archive_, password->c_str());
    // callbacks_ is on the heap, so this address stays the same for as long as libarchive keeps
    // it.
    archive_read_set_callback_data(archive_, callbacks_.get());
    archive_read_set_read_callback(archive_, &Callbacks::read);
    if (callbacks_->file != nullptr) {
        // Formats with their directory at the end, such as 7z and seekable ZIP, need to seek. skip
        // merely spares libarchive from reading data nobody wants.
        archive_read_set_seek_callback(archive_, &Callbacks::seek);
        archive_read_set_skip_callback(archive_, &Callbacks::skip);
    }
    if (archive_read_open1(archive_) != ARCHIVE_OK) fail("Cannot open the archive");
    // Set only once the open has succeeded; from here on the destructor of the reader frees the
    // handle.
    guard.done = true;
}

void ArchiveReader::fail(const std::string& what) {
    // A kept C++ exception goes first: it carries the real cause, where libarchive knows only
    // "read failed". The exchange empties the slot, so it is thrown once. Without one,
    // libarchive's own text is used, and what only if that text is null or empty. No path returns.
    if (callbacks_->failure) std::rethrow_exception(std::exchange(callbacks_->failure, nullptr));
    const char* text = archive_error_string(archive_);
    throw core::ExtractionError(text != nullptr && *text != '\0' ? std::string(text) : what);
}

archive_entry* ArchiveReader::next() {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(archive_, &entry);
    // Null is the normal end of the archive; errors leave through fail(). The entry belongs to
    // libarchive and is reused by the next call.
    if (status == ARCHIVE_EOF) return nullptr;
    // A warning (a name the locale cannot show, say) leaves a usable entry.
    if (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
        // A type of 0 means that the format recorded none; such an entry is treated as a regular
        // file.
        if (archive_entry_filetype(entry) == 0) archive_entry_set_filetype(entry, AE_IFREG);
        return entry;
    }
    fail("Cannot read the next entry");
}

bool ArchiveReader::read_block(const void*& data, std::size_t& size, std::int64_t& offset) {
    la_int64_t at = 0;
    // data is set to memory of libarchive's that lasts only until the next read, so the caller
    // must use or copy the block first.
    const int status = archive_read_data_block(archive_, &data, &size, &at);
    offset = at;
    if (status == ARCHIVE_EOF) return false;
    if (status == ARCHIVE_OK) return true;
    // libarchive tells a bad CRC of the data it has handed out (7z, say) as a warning: for the
    // data it is damage.
    fail("Cannot read the entry's data");
}

std::string ArchiveReader::format_name() {
    // Looked for before the format, because the payload of an RPM is a cpio archive and would be
    // named "cpio" below.
    for (int i = 0; i < archive_filter_count(archive_); ++i) {
        if (archive_filter_code(archive_, i) == ARCHIVE_FILTER_RPM) return "rpm";
    }
    // The mask drops the variant: ustar is 0x30001 and becomes 0x30000, plain tar. libarchive
    // settles the format while reading the first header, so next() has to come before this.
    switch (archive_format(archive_) & ARCHIVE_FORMAT_BASE_MASK) {
        case ARCHIVE_FORMAT_TAR: return "tar";
        case ARCHIVE_FORMAT_CPIO: return "cpio";
        case ARCHIVE_FORMAT_7ZIP: return "7z";
        case ARCHIVE_FORMAT_RAR: return "rar";
        case ARCHIVE_FORMAT_RAR_V5: return "rar5";
        case ARCHIVE_FORMAT_ISO9660: return "iso";
        case ARCHIVE_FORMAT_ZIP: return "zip";
        case ARCHIVE_FORMAT_AR: return "ar";
        case ARCHIVE_FORMAT_LHA: return "lha";
        case ARCHIVE_FORMAT_CAB: return "cab";
        case ARCHIVE_FORMAT_XAR: return "xar";
        case ARCHIVE_FORMAT_WARC: return "warc";
        case ARCHIVE_FORMAT_RAW: return "raw";
        default: break;
    }
    return "archive";
}

std::uint64_t ArchiveReader::position() const noexcept {
    try {
        // The position in the packed file, not in the entry. It runs ahead of the data handed out,
        // as each read fetches up to 1 MiB. A stream has no position and gives 0.
        return callbacks_->file != nullptr ? callbacks_->file->position() : 0;
    } catch (const core::Error&) {
        return 0;
    }
}

std::size_t EntrySource::read(void* buf, std::size_t n) {
    // A loop, because libarchive may hand out a block of no bytes, and returning 0 for it would
    // look like the end of the entry.
    while (left_ == 0) {
        if (end_) return 0;
        const void* data = nullptr;
        std::int64_t offset = 0;
        if (!reader_.read_block(data, left_, offset)) {
            // Remembered so that further reads answer 0 without asking libarchive again. left_ was
            // passed by reference and may have been written, so it is cleared.
            end_ = true;
            left_ = 0;
            return 0;
        }
        block_ = static_cast<const char*>(data);
    }
    // A block larger than the request is kept for later calls: with 10 bytes left and n = 4, 4 are
    // copied and 6 remain. block_ points into libarchive's memory, so an entry must be read before
    // the reader moves on.
    const std::size_t take = std::min(n, left_);
    std::memcpy(buf, block_, take);
    block_ += take;
    left_ -= take;
    return take;
}

void _read_encrypted_entry(ArchiveReader& reader, const std::string& name,
                           const std::function<void()>& read) {
    // Every ExtractionError from read gets the wording about encryption, so this is for entries
    // known to be encrypted. Exceptions of other types pass through unchanged.
    try {
        read();
    } catch (const core::ExtractionError&) {
        throw core::ExtractionError("Encrypted entries of " + reader.format_name() +
                                    " archives cannot be read (libarchive cannot decrypt them): '" +
                                    core::escape_controls(name) + "'");
    }
}

#ifdef _WIN32
namespace {

// UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of_wide(const wchar_t* w) {
    std::string out;
    // Appends one code point in one to four bytes. U+20AC takes three: 0xE0 | 2, 0x80 | 2 and 0x80
    // | 0x2C, that is E2 82 AC.
    auto put = [&out](char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (; *w != 0; ++w) {
        const char32_t c = static_cast<char16_t>(*w);
        // Looking at w[1] stays within the string even at its last unit: there it is the
        // terminating zero, which fails the range test.
        if (c >= 0xD800 && c < 0xDC00 && w[1] >= 0xDC00 && w[1] < 0xE000) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is
            // consumed here, the first by the loop.
            put(0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[1]) - 0xDC00));
            ++w;
        } else if (c >= 0xD800 && c < 0xE000) {
            put(0xFFFD);
        } else {
            put(c);
        }
    }
    return out;
}

}  // namespace
#endif

std::string _entry_name(archive_entry* entry) {
#ifdef _WIN32
    // libarchive keeps names UTF-16 here; its UTF-8 form of such a name is missing.
    if (const wchar_t* wide = archive_entry_pathname_w(entry)) return utf8_of_wide(wide);
#endif
    // The converted form comes first; the raw bytes serve only when libarchive cannot convert the
    // name. An entry with neither gives an empty string.
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return core::valid_utf8(utf8);
    if (const char* raw = archive_entry_pathname(entry)) return core::valid_utf8(raw);
    return {};
}

std::string _entry_link(archive_entry* entry, bool hard) {
#ifdef _WIN32
    if (const wchar_t* wide = hard ? archive_entry_hardlink_w(entry) : archive_entry_symlink_w(entry)) {
        return utf8_of_wide(wide);
    }
#endif
    // hard picks which of the two link fields is asked for. An empty result means that the entry
    // has no link of that kind.
    const char* utf8 = hard ? archive_entry_hardlink_utf8(entry) : archive_entry_symlink_utf8(entry);
    if (utf8 != nullptr) return core::valid_utf8(utf8);
    const char* raw = hard ? archive_entry_hardlink(entry) : archive_entry_symlink(entry);
    return raw != nullptr ? core::valid_utf8(raw) : std::string();
}

namespace {

std::uint32_t get32(std::string_view b, std::size_t at) {
    // Little-endian: 50 4B 05 06 gives 0x06054B50. The cast to unsigned char keeps a byte from
    // 0x80 up from spreading its sign over the higher bits. The caller sees to it that four bytes
    // exist at this place.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint64_t get64(std::string_view b, std::size_t at) {
    return get32(b, at) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
}

bool signature_at(core::File& file, std::uint64_t at, std::string_view signature) {
    char got[4];
    // Fewer than four bytes read count as no match, and so does a signature of any other length.
    return file.read_at(got, sizeof got, at) == sizeof got &&
           std::string_view(got, sizeof got) == signature;
}

}  // namespace

std::optional<std::uint64_t> _zip_start(core::File& file) {
    // The end record has 22 fixed bytes, then a comment whose length is a 16-bit number. The
    // record therefore begins within the last 22 + 65535 bytes. The result is the number of bytes
    // lying before the archive, 0 for a plain one.
    constexpr std::size_t kEnd = 22;
    const std::uint64_t size = file.size();
    if (size < kEnd) return std::nullopt;
    const std::uint64_t span = std::min<std::uint64_t>(size, kEnd + 65535);
    std::string tail(static_cast<std::size_t>(span), '\0');
    tail.resize(file.read_at(tail.data(), tail.size(), size - span));
    std::optional<std::size_t> end;
    // Searches backwards from the last place where a record fits. at-- runs before the body, hence
    // the + 1: a tail of 25 bytes starts at 4 and looks at 3 first. A tail under 22 bytes skips
    // the loop.
    for (std::size_t at = tail.size() >= kEnd ? tail.size() - kEnd + 1 : 0; at-- > 0;) {
        // The signature may also occur by chance in data or in the comment, so the comment length
        // must lead exactly to the end of the file: at 0 in a tail of 25 bytes it has to be 3.
        if (tail.compare(at, 4, "PK\x05\x06") == 0 &&
            at + kEnd + (static_cast<unsigned char>(tail[at + 20]) |
                         static_cast<unsigned char>(tail[at + 21]) << 8) == tail.size()) {
            end = at;
            break;
        }
    }
    if (!end) return std::nullopt;
    const std::uint64_t end_at = size - span + *end;
    const std::uint64_t count = static_cast<unsigned char>(tail[*end + 10]) |
                                static_cast<unsigned char>(tail[*end + 11]) << 8;
    const std::uint64_t directory_size = get32(tail, *end + 12);
    const std::uint64_t directory_offset = get32(tail, *end + 16);
    // A ZIP64 archive: its own end record, where the locator says and where it lies.
    if (end_at >= 20 + 56 && signature_at(file, end_at - 20, "PK\x06\x07")) {
        std::string locator(20, '\0');
        if (file.read_at(locator.data(), locator.size(), end_at - 20) != locator.size()) return std::nullopt;
        const std::uint64_t recorded = get64(locator, 8);
        if (recorded <= end_at && signature_at(file, recorded, "PK\x06\x06")) return 0;
        // The recorded offset missed, so the record is looked for directly before the locator.
        // Recorded at 1000 but found at 1500, it shows 500 bytes in front of the archive.
        const std::uint64_t actual = end_at - 20 - 56;
        if (actual >= recorded && signature_at(file, actual, "PK\x06\x06")) return actual - recorded;
        return std::nullopt;
    }
    // An empty archive has no directory entry whose signature could be checked. Its end record
    // lies where the directory would start, so the distance to the recorded offset is the prefix.
    if (count == 0 && directory_size == 0) return end_at >= directory_offset ? end_at - directory_offset : 0;
    if (directory_offset <= end_at && signature_at(file, directory_offset, "PK\x01\x02")) return 0;
    // Keeps both subtractions below from wrapping.
    if (directory_size > end_at || end_at - directory_size < directory_offset) return std::nullopt;
    // The directory ends where the end record begins. With end_at 5000, a size of 300 and a
    // recorded offset of 4200, it really starts at 4700, and the prefix is 500.
    const std::uint64_t prefix = end_at - directory_size - directory_offset;
    if (signature_at(file, directory_offset + prefix, "PK\x01\x02")) return prefix;
    return std::nullopt;
}

bool _dos_folder(std::uint8_t opsys, std::uint32_t attributes) noexcept {
    // 0 MS-DOS (and FAT), 6 OS/2 HPFS, 10 Windows NTFS, 14 VFAT.
    const bool dos = opsys == 0 || opsys == 6 || opsys == 10 || opsys == 14;
    // 0x10 is the directory bit of DOS attributes. For other systems (Unix is 3) it is not
    // consulted.
    return dos && (attributes & 0x10) != 0;
}

bool _is_zip_file(core::File& file) noexcept {
    try {
        char head[4];
        const std::string_view start(head, file.read_at(head, sizeof head, 0));
        if (start == std::string_view("PK\x03\x04", 4) || start == std::string_view("PK\x05\x06", 4)) {
            return true;
        }
        // An archive behind other data, such as a self-extracting program, does not start with a
        // ZIP signature and is found from its end. Any failure to read counts as no ZIP.
        return _zip_start(file).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> _foreign_format(const std::string& path) {
    try {
        core::File file = core::File::open_read(path);
        char head[16];
        const std::size_t got = file.read_full(head, sizeof head);
        const std::string_view start(head, got);
        // The program's own kinds, and ZIP archives, are read by the engine itself.
        if (start.starts_with(QK_METADATA_HEADER) || start.starts_with(encryption::MAGIC) ||
            start.starts_with("PK\x03\x04") || start.starts_with("PK\x05\x06") ||
            start.starts_with("PK\x07\x08")) {
            return std::nullopt;
        }
        const Compression compression = _compression_of(start);
        // The head has been read, so the position has moved. The reader on a file rewinds by
        // itself; the FileSource path below does no seek of its own here.
        file.seek(0);
        const QuietDecoders quiet;
        // A format recognised counts even when its first entry cannot be read (encrypted
        // names, damage): reading it later tells why.
        auto recognised = [](ArchiveReader& reader) -> std::optional<std::string> {
            try {
                // A tar holds at least one valid header: a stream that begins with zeros (a
                // disk image) reads as the end of an empty tar, and is no archive.
                if (reader.next() == nullptr && reader.format_name() == "tar") return std::nullopt;
            } catch (const core::Error&) {
                // A format code of 0 means that libarchive had settled on no format when the error
                // came; any other code is a recognised archive that fails further on.
                if (archive_format(reader.handle()) == 0) return std::nullopt;
            }
            return reader.format_name();
        };
        if (compression == Compression::None) {
            try {
                ArchiveReader reader(file, ArchiveFormats::Foreign);
                return recognised(reader);
            } catch (const core::Error&) {
                return std::nullopt;
            }
        }
        const std::string suffix(_compression_suffix(compression));
        try {
            std::unique_ptr<ByteSource> decoded =
                _decoder(compression, std::make_unique<FileSource>(file));
            // The reader keeps a pointer to *decoded. Declared after it, the reader is destroyed
            // first, while its source still exists.
            ArchiveReader reader(*decoded, ArchiveFormats::Foreign);
            if (const std::optional<std::string> name = recognised(reader)) {
                // Both layers are named, the inner first: a tar inside gives "tar." followed by
                // the suffix of the compression.
                return *name + "." + suffix;
            }
        } catch (const core::Error&) {
        }
        // Decoded data that hold no archive are a single compressed file (damaged data too:
        // reading it tells).
        return suffix;
    } catch (const core::Error&) {
        return std::nullopt;
    }
}

}  // namespace velkor::compression
