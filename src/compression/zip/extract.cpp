// Safe extraction of ZIP archives: every member kept inside the destination, written through a
// temporary file that takes its name only when complete and checked, many members in parallel.
//
// Before anything is written, the archive's own central directory is read here as well as by
// libzip: the two must agree, the members' data must lie apart (the overlapping entries of a
// "ZIP bomb" are refused), no name may hold a NUL, and the declared sizes must fit the free
// space. Stored and deflated members are then read straight from the archive file at the
// offsets that were checked, and inflated on the workers; libzip serves the names, times and
// attributes, and the members of other methods. The records are read in zip/format.cpp, the
// encryptions in zip/crypto.cpp.
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "compression/archive_internal.hpp"
#include "compression/links.hpp"
#include "compression/internal.hpp"
#include "compression/zip/crypto.hpp"
#include "compression/zip/format.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace velkor::compression {

using namespace zip_format;

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

// A link text longer than this is no link a system can make.
constexpr std::uint64_t kLinkTextMax = 4096;

constexpr std::size_t kPkwareHeader = 12;

struct ArchiveDiscard {
    void operator()(zip_t* za) const noexcept { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;


// The methods whose data are one stream of a compression the archive readers decode
// themselves (bzip2, Zstandard, xz); None for the others.
Compression stream_method(std::uint16_t method) noexcept {
    switch (method) {
        case 12: return Compression::Bzip2;
        case 93: return Compression::Zstd;
        case 95: return Compression::Xz;
        default: return Compression::None;
    }
}

// Whether a member's data are read by libarchive: WinZip AES members of methods this file does
// not decode itself (libzip fails every AE-2 member with "CRC error"), and members of methods
// the libzip of this system lacks (LZMA, PPMd).
bool by_libarchive(bool raw, bool aes, std::uint16_t method) {
    return !raw && (aes || zip_compression_method_supported(method, 0) == 0);
}


// ---- the members as libzip and the central directory show them ----

struct Entry {
    ZipMember member;
    std::uint32_t mode = 0666;  // permission bits for a file member, before the umask
    std::optional<std::int64_t> mtime;
    std::uint64_t compressed = 0;
    std::uint64_t data_offset = 0;  // where the member's data begin in the archive file
    // Stored or deflated without encryption, with a known CRC: read and inflated here.
    bool raw = false;
    // How the member is encrypted. Stored and deflated members encrypted with PKWARE's scheme
    // or WinZip AES are decrypted here too (raw); WinZip AES members of other methods are
    // decrypted by libarchive: the libzip of this system fails every AE-2 member (whose CRC
    // field is zero by design) with "CRC error", even with the right password. libzip
    // decrypts the rest (Other, and PKWARE members of other methods).
    enum class Crypt { None, Pkware, Aes, Other } crypt = Crypt::None;
    bool crc_checked = true;        // false for AE-2, whose CRC field is zero
    std::uint16_t flags = 0;
    std::uint16_t dos_time = 0;
    std::uint8_t aes_strength = 0;
    std::string stored_name;        // the stored name's bytes as UTF-8 (libarchive's form)
    std::uint64_t local_offset = 0;
    zip_uint16_t method = ZIP_CM_STORE;
    std::uint32_t crc = 0;
    // Where it goes: a folder below the destination ("" for the top) and a name in it; for a
    // folder entry, `folder` is the folder itself and `name` is empty.
    std::string folder;
    std::string name;
    bool substitute = false;  // written as "_": nothing remained of its own name
    bool write = false;       // a file to write (the last of the members with its place)
    bool link = false;        // a symbolic link (Unix mode bits), its data the link text
};

bool by_libarchive(const Entry& e) { return by_libarchive(e.raw, e.crypt == Entry::Crypt::Aes, e.method); }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An open archive whose every check before writing has passed.
struct CheckedArchive {
    core::File file;
    Archive archive;
    std::vector<Entry> entries;
};

[[noreturn]] void inconsistent(const core::File& file) {
    unreadable(file, "Damaged ZIP archive (its central directory reads two ways)");
}

CheckedArchive open_checked(const std::string& zip_path, const std::string& name_encoding = {}) {
    CheckedArchive a;
    a.file = core::File::open_read(zip_path);
    a.archive = Archive(_zip_open_file(a.file, ZIP_RDONLY));
    const ZipCentralDirectory directory = _read_zip_central_directory(a.file);
    for (const ZipCentralEntry& c : directory.entries) {
        if (c.name.find('\0') != std::string::npos) {
            throw core::ExtractionError("Damaged archive: a member name holds a NUL byte: '" +
                                        core::escape_controls(c.name) + "'");
        }
    }
    const std::vector<std::uint64_t> data = _check_zip_layout(a.file, directory);

    std::vector<std::string_view> raw_names;
    for (const ZipCentralEntry& c : directory.entries) {
        if (decoded_here(c)) raw_names.push_back(c.name);
    }
    const std::string encoding = _zip_names_encoding(raw_names, name_encoding);

    zip_t* archive = a.archive.get();
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != directory.entries.size()) {
        inconsistent(a.file);
    }
    a.entries.reserve(directory.entries.size());
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
        const ZipCentralEntry& c = directory.entries[i];
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
            raw_name == nullptr) {
            unreadable(a.file, zip_strerror(archive));
        }
        // libzip reads the member where this file's own reading of the directory put it, under
        // the name of its Unicode Path field where that stands for the stored one.
        if (raw_name != unicode_path(c).value_or(c.name) || ((st.valid & ZIP_STAT_SIZE) != 0 && st.size != c.size) ||
            ((st.valid & ZIP_STAT_COMP_SIZE) != 0 && st.comp_size != c.compressed_size) ||
            ((st.valid & ZIP_STAT_CRC) != 0 && st.crc != c.crc)) {
            inconsistent(a.file);
        }
        Entry e;
        e.member.index = index;
        e.member.name = core::valid_utf8(st.name);
        if (decoded_here(c)) {
            if (const std::optional<std::string> name = _decode_zip_name(c.name, encoding)) {
                e.member.name = *name;
            }
        }
        e.member.path = _safe_member_path(e.member.name);
        e.member.size = c.size;
        e.compressed = c.compressed_size;
        e.data_offset = data[i];
        if ((st.valid & ZIP_STAT_MTIME) != 0) e.mtime = static_cast<std::int64_t>(st.mtime);
        e.method = c.method;
        e.crc = c.crc;
        e.flags = c.flags;
        e.dos_time = c.dos_time;
        const bool encrypted = (c.flags & 0x0001) != 0 ||
                               ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                                st.encryption_method != ZIP_EM_NONE);
        if (encrypted) {
            const bool aes = c.aes_version >= 1 && c.aes_version <= 2 && c.aes_strength >= 1 &&
                             c.aes_strength <= 3;
            const bool pkware = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                                st.encryption_method == ZIP_EM_TRAD_PKWARE;
            e.crypt = aes ? Entry::Crypt::Aes : pkware ? Entry::Crypt::Pkware : Entry::Crypt::Other;
            if (aes) {
                e.method = c.aes_method;
                e.aes_strength = c.aes_strength;
                e.crc_checked = c.aes_version == 1;
            }
        }
        e.raw = e.crypt != Entry::Crypt::Other &&
                (e.method == ZIP_CM_STORE || e.method == ZIP_CM_DEFLATE ||
                 stream_method(e.method) != Compression::None);
        e.stored_name = core::valid_utf8(c.name);
        e.local_offset = c.local_offset;
        const char last = e.member.name.empty() ? '\0' : e.member.name.back();
        e.member.is_folder = last == '/' || last == '\\';
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
            _dos_folder(opsys, attributes)) {
            e.member.is_folder = true;
        }
        if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            const std::uint32_t unix_mode = attributes >> 16;
            if ((unix_mode & kTypeMask) == kFolderType) e.member.is_folder = true;
            // Only a regular file keeps its bits, and its owner may always read it.
            if ((unix_mode & kTypeMask) == kRegularType) e.mode = (unix_mode & 0777) | 0400;
            e.link = (unix_mode & kTypeMask) == kLinkType && !e.member.is_folder;
        }
        a.entries.push_back(std::move(e));
    }
    return a;
}

// Drops `top` from the member paths when every member with a name lies under it.
void strip_top_folder(std::vector<Entry>& entries, const std::string& top) {
    if (top.empty()) return;
    const std::string prefix = top + "/";
    bool any = false;
    for (const Entry& e : entries) {
        const std::string& p = e.member.path;
        if (p.empty()) continue;
        any = true;
        if (!(p.starts_with(prefix) || (p == top && e.member.is_folder))) return;
    }
    if (!any) return;
    for (Entry& e : entries) {
        std::string& p = e.member.path;
        p = p.size() > prefix.size() ? p.substr(prefix.size()) : std::string();
    }
}

// ---- reading one member ----

[[noreturn]] void password_needed(const std::string& archive);

struct Reader {
    core::File& file;
    zip_t* archive;
    std::mutex mutex;  // libzip's handle takes one caller at a time
    const char* password = nullptr;
    std::string path;  // the archive's, for messages

    std::string_view password_text() const {
        if (password == nullptr) password_needed(path);
        return password;
    }
};

[[noreturn]] void wrong_password(const Entry& e, const std::string& archive) {
    throw core::AuthenticationError("Wrong password: the encrypted member '" +
                                    core::escape_controls(e.member.name) +
                                    "' cannot be decrypted with it: '" + archive + "'");
}

void password_needed(const std::string& archive) {
    throw core::ValueError("The archive holds encrypted members: a password is needed: '" +
                           archive + "'");
}

// Whether the password opens the PKWARE member: the last of its 12 header bytes, decrypted,
// is the CRC's high byte (or the time's, for a member with a data descriptor). Leaves
// `cipher` ready for the data.
bool pkware_check(Reader& reader, const Entry& e, PkwareCipher& cipher) {
    if (e.compressed < kPkwareHeader) {
        throw core::ExtractionError("The encryption header is cut short: '" +
                                    core::escape_controls(e.member.name) + "'");
    }
    std::string header = read_exactly(reader.file, e.data_offset, kPkwareHeader);
    if (header.size() != kPkwareHeader) {
        throw core::ExtractionError("The archive ends inside the member's data: '" +
                                    core::escape_controls(e.member.name) + "'");
    }
    cipher.decrypt(header.data(), header.size());
    const auto check = static_cast<unsigned char>(header[kPkwareHeader - 1]);
    return check == (e.crc >> 24) || ((e.flags & 0x0008) != 0 && check == (e.dos_time >> 8));
}

// Whether the password opens the WinZip AES member (its verifier); leaves `aes` ready.
bool aes_check(Reader& reader, const Entry& e, WinZipAes& aes) {
    const std::size_t head = WinZipAes::salt_size(e.aes_strength) + WinZipAes::kVerifier;
    const std::string salt = read_exactly(reader.file, e.data_offset, head);
    if (e.compressed < head + WinZipAes::kMac || salt.size() != head) {
        throw core::ExtractionError("The encryption header is cut short: '" +
                                    core::escape_controls(e.member.name) + "'");
    }
    return aes.start(reader.password_text(), e.aes_strength, salt);
}

// Opens the member through libzip, decrypting with the reader's password where it is
// encrypted; a refused password is told as such. The reader's mutex must be held.
zip_file_t* open_member(Reader& reader, const Entry& e) {
    const char* password = e.crypt != Entry::Crypt::None ? reader.password : nullptr;
    zip_file_t* in = zip_fopen_index_encrypted(reader.archive, e.member.index, 0, password);
    if (in != nullptr) return in;
    switch (zip_error_code_zip(zip_get_error(reader.archive))) {
        case ZIP_ER_WRONGPASSWD: wrong_password(e, reader.path);
        case ZIP_ER_NOPASSWD: password_needed(reader.path);
        default: break;
    }
    throw core::ExtractionError(std::string(zip_strerror(reader.archive)) + ": '" +
                                core::escape_controls(e.member.name) + "'");
}

struct Buffers {
    std::vector<char> in = std::vector<char>(kBufferSize);
    std::vector<char> out = std::vector<char>(kBufferSize);
};

[[noreturn]] void damaged(const Entry& e, const std::string& what) {
    throw core::ExtractionError(what + ": '" + core::escape_controls(e.member.name) + "'");
}

// Where a member's bytes go: a file, or nowhere when only their check counts.
using MemberSink = std::function<void(const char*, std::size_t)>;

// Writes the member's bytes to `out`, never more than its declared size, and checks its size
// and CRC. `source`, when given, holds the member's decoded data (a WinZip AES member read by
// libarchive, which checks its authentication code and, for AE-1, its CRC).
void stream_member(Reader& reader, const Entry& e, const MemberSink& out, Buffers& buffers,
                   ByteSource* source = nullptr) {
    const std::uint64_t declared = e.member.size;
    std::uint64_t written = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    auto put = [&](const char* data, std::size_t n) {
        if (n > declared - written) damaged(e, "Member data exceed their declared size");
        out(data, n);
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), n);
        written += n;
    };
    if (source != nullptr) {
        while (const std::size_t n = source->read(buffers.out.data(), buffers.out.size())) {
            put(buffers.out.data(), n);
        }
        if (written != declared) damaged(e, "Member data end before their declared size");
        return;
    }
    if (e.raw) {
        std::uint64_t offset = e.data_offset;
        std::uint64_t left = e.compressed;
        std::optional<PkwareCipher> pkware;
        std::optional<WinZipAes> aes;
        std::string mac;
        if (e.crypt == Entry::Crypt::Pkware) {
            pkware.emplace(reader.password_text());
            if (!pkware_check(reader, e, *pkware)) wrong_password(e, reader.path);
            offset += kPkwareHeader;
            left -= kPkwareHeader;
        } else if (e.crypt == Entry::Crypt::Aes) {
            aes.emplace();
            if (!aes_check(reader, e, *aes)) wrong_password(e, reader.path);
            const std::size_t head = WinZipAes::salt_size(e.aes_strength) + WinZipAes::kVerifier;
            mac = read_exactly(reader.file, offset + left - WinZipAes::kMac, WinZipAes::kMac);
            offset += head;
            left -= head + WinZipAes::kMac;
        }
        auto read_some = [&]() -> std::size_t {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffers.in.size()));
            if (want == 0) return 0;
            const std::size_t got = reader.file.read_at(buffers.in.data(), want, offset);
            if (got == 0) damaged(e, "The archive ends inside the member's data");
            offset += got;
            left -= got;
            if (pkware) pkware->decrypt(buffers.in.data(), got);
            if (aes) aes->decrypt(buffers.in.data(), got);
            return got;
        };
        if (e.method == ZIP_CM_STORE) {
            while (const std::size_t n = read_some()) put(buffers.in.data(), n);
        } else if (stream_method(e.method) != Compression::None) {
            // A whole bzip2, xz or Zstandard stream, checked by its decoder as it is read.
            class Packed final : public ByteSource {
            public:
                Packed(const std::function<std::size_t()>& more, Buffers& b) : more_(more), b_(b) {}
                std::size_t read(void* buf, std::size_t n) override {
                    if (at_ == size_) {
                        size_ = more_();
                        at_ = 0;
                        if (size_ == 0) return 0;
                    }
                    const std::size_t take = std::min(n, size_ - at_);
                    std::memcpy(buf, b_.in.data() + at_, take);
                    at_ += take;
                    return take;
                }

            private:
                const std::function<std::size_t()>& more_;
                Buffers& b_;
                std::size_t at_ = 0;
                std::size_t size_ = 0;
            };
            const std::function<std::size_t()> more = read_some;
            std::unique_ptr<ByteSource> decoded;
            try {
                decoded = _decoder(stream_method(e.method), std::make_unique<Packed>(more, buffers));
                while (const std::size_t n = decoded->read(buffers.out.data(), buffers.out.size())) {
                    put(buffers.out.data(), n);
                }
            } catch (const core::ExtractionError& error) {
                damaged(e, error.what());
            }
        } else {
            zip_format::inflate_member(
                [&] { return std::string_view(buffers.in.data(), read_some()); }, buffers.out, put,
                [&](zip_format::InflateFault fault, const std::string& text) {
                    switch (fault) {
                        case zip_format::InflateFault::Start: damaged(e, "Cannot start inflating");
                        case zip_format::InflateFault::EndsEarly: damaged(e, "Compressed data ends early");
                        case zip_format::InflateFault::Damaged:
                            damaged(e, "Compressed data are damaged (" + text + ")");
                    }
                });
        }
        if (aes) {
            // The code covers every encrypted byte, those after the end of the Deflate stream
            // too.
            while (read_some() > 0) {
            }
            if (!aes->authentic(mac)) {
                damaged(e, "The authentication code does not match the data (they are damaged)");
            }
        }
        if (written != declared || (e.crc_checked && crc != e.crc)) damaged(e, "CRC error");
        return;
    }
    // Other methods and encrypted members: libzip decodes (and checks the CRC at the end).
    zip_file_t* in = nullptr;
    {
        std::lock_guard lock(reader.mutex);
        in = open_member(reader, e);
    }
    struct Closer {
        Reader& reader;
        zip_file_t* file;
        ~Closer() {
            std::lock_guard lock(reader.mutex);
            zip_fclose(file);
        }
    } closer{reader, in};
    for (;;) {
        zip_int64_t got = 0;
        {
            std::lock_guard lock(reader.mutex);
            got = zip_fread(in, buffers.in.data(), buffers.in.size());
            if (got < 0) damaged(e, zip_file_strerror(in));
        }
        if (got == 0) break;
        put(buffers.in.data(), static_cast<std::size_t>(got));
    }
    if (written != declared) damaged(e, "CRC error");
}

// ---- placing members ----

// The failures that belong to one member's place (a link or a file where a folder must go, a
// link or a folder at a file's name, a name the file system refuses) and so leave the other
// members to go on. Everything else (a full disk, a permission failure, damaged data) ends the
// extraction.
bool is_place_failure(const core::FileSystemError& e) {
    if (dynamic_cast<const core::NoSpaceError*>(&e) != nullptr ||
        dynamic_cast<const core::PermissionError*>(&e) != nullptr) {
        return false;
    }
    const std::error_code code = e.code();
    return code == std::errc::too_many_symbolic_link_levels || code == std::errc::not_a_directory ||
           code == std::errc::file_exists || code == std::errc::is_a_directory ||
           code == std::errc::filename_too_long;
}

[[noreturn]] void refuse_link(const std::string& path) {
    throw core::FileSystemError("Refusing to follow a link: '" + path + "'",
                                std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// The failures of members whose place was refused, by member.
class PlaceFailures {
public:
    explicit PlaceFailures(std::size_t members) : reasons_(members) {}
    void add(std::size_t index, const std::string& reason) {
        std::lock_guard lock(mutex_);
        if (!reasons_[index]) ++count_;
        reasons_[index] = reason;
    }
    // The ExtractionError naming the first failed member in archive order and how many failed;
    // with a salvage, each failed member is noted there instead.
    void throw_if_any(const std::vector<Entry>& entries, Salvage* salvage) const {
        if (count_ == 0) return;
        if (salvage != nullptr) {
            for (std::size_t i = 0; i < reasons_.size(); ++i) {
                if (reasons_[i]) salvage->add(entries[i].member.name, *reasons_[i]);
            }
            return;
        }
        for (std::size_t i = 0; i < reasons_.size(); ++i) {
            if (!reasons_[i]) continue;
            throw core::ExtractionError(
                "Could not extract " + std::to_string(count_) +
                (count_ == 1 ? " member" : " members") + " (the first: '" +
                core::escape_controls(entries[i].member.name) + "': " +
                core::escape_controls(*reasons_[i]) + ")");
        }
    }

    /// How many members failed (after the extraction, when no thread adds any more).
    std::size_t failed() const { return count_; }

private:
    std::mutex mutex_;
    std::vector<std::optional<std::string>> reasons_;
    std::size_t count_ = 0;
};

// The places of every member, settled before anything is written: the folder and name of
// each, the members that reduce to nothing written as "_", and of several members with one
// place the last one written.
void plan_places(std::vector<Entry>& entries, const std::string& single_file_name) {
    if (!single_file_name.empty() && entries.size() == 1 && !entries[0].member.is_folder) {
        const std::string& name = single_file_name;
        if (name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            throw core::ValueError("Invalid file name: '" + core::escape_controls(name) + "'");
        }
        entries[0].name = name;
        entries[0].write = true;
        return;
    }
    std::unordered_map<std::string, std::size_t> last_at;
    core::PortablePaths portable;  // names this system can hold (the paths themselves on POSIX)
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (!e.member.path.empty()) e.member.path = portable.map(e.member.path, e.member.is_folder);
        const std::string& path = e.member.path;
        if (path.empty()) {
            // The destination itself for a folder entry; a file (or a "folder" with data)
            // still needs a name of its own.
            if (!e.member.is_folder || e.member.size > 0) {
                e.member.is_folder = false;
                e.name = "_";
                e.substitute = true;
                e.write = true;
            }
            continue;
        }
        if (e.member.is_folder) {
            e.folder = path;
            continue;
        }
        const std::size_t slash = path.rfind('/');
        e.folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        e.name = slash == std::string::npos ? path : path.substr(slash + 1);
        last_at[path] = i;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (!e.member.is_folder && !e.substitute && !e.member.path.empty()) {
            e.write = last_at[e.member.path] == i;
        }
    }
}

// The nearest entry at or above `path` that exists.
std::string existing_ancestor(std::string path) {
    path = core::normalised_path(path);
    while (!core::path_exists(path)) {
        const std::string parent = core::parent_folder(path);
        if (parent == path) break;
        path = parent;
    }
    return path;
}

void check_free_space(const std::string& dest, std::uint64_t need) {
    const std::optional<std::uint64_t> free = core::free_space(existing_ancestor(dest));
    if (free && need > *free) {
        throw core::NoSpaceError("Not enough free space in '" + dest + "': " +
                                     std::to_string(need) + " bytes needed, " +
                                     std::to_string(*free) + " free",
                                 std::make_error_code(std::errc::no_space_on_device));
    }
}

// No member may land on the protected file (found by its file ID), whatever the policy: a
// result that would take the archive's own place is refused. Looks without creating anything;
// places that cannot be reached hold nothing yet.
void check_protected(const std::vector<Entry>& entries, const std::string& dest,
                     const std::string& protect) {
    if (protect.empty() || !core::is_folder(dest)) return;
    std::optional<core::FileInfo> target;
    try {
        target = core::file_info(protect);
    } catch (const core::Error&) {
    }
    if (!target || target->type != core::FileType::Regular) return;
    const core::Folder top = core::Folder::open(dest);
    if (top.info().id.device != target->id.device) return;
    std::map<std::string, std::optional<core::Folder>> folders;
    for (const Entry& e : entries) {
        if (!e.write) continue;
        auto [it, fresh] = folders.try_emplace(e.folder);
        if (fresh) {
            try {
                it->second = top.descend(e.folder, false);
            } catch (const core::Error&) {
            }
        }
        if (!it->second) continue;
        std::optional<core::FileInfo> there;
        try {
            there = it->second->info(e.name);
        } catch (const core::Error&) {
        }
        if (there && there->type == core::FileType::Regular && there->id == target->id) {
            throw core::ValueError("Refusing to overwrite the archive itself with member '" +
                                   core::escape_controls(e.member.name) + "': '" +
                                   core::escape_controls(it->second->path_of(e.name)) + "'");
        }
    }
}

// The reason a folder at or above `folder` was refused, or null.
const std::string* refused_above(const std::map<std::string, std::string>& refused,
                                 const std::string& folder) {
    if (refused.empty() || folder.empty()) return nullptr;
    for (std::size_t at = folder.size();;) {
        const auto it = refused.find(folder.substr(0, at));
        if (it != refused.end()) return &it->second;
        at = folder.rfind('/', at - 1);
        if (at == std::string::npos || at == 0) return nullptr;
    }
}

// Creates every folder the members need, each from its parent's handle. A folder whose place
// holds a link or a file fails the members below it; other failures end the extraction.
void create_folders(const core::Folder& top, const std::vector<Entry>& entries,
                    PlaceFailures& failures, std::map<std::string, std::string>& refused,
                    std::vector<std::string>* made = nullptr) {
    std::vector<std::string> folders;
    for (const Entry& e : entries) {
        if (e.member.is_folder && !e.folder.empty()) folders.push_back(e.folder);
        if (e.write && !e.folder.empty()) folders.push_back(e.folder);
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

    struct Open {
        std::string path;
        core::Folder folder;
    };
    std::vector<Open> stack;
    for (const std::string& folder : folders) {
        while (!stack.empty() && !folder.starts_with(stack.back().path + "/")) stack.pop_back();
        if (refused_above(refused, folder) != nullptr) continue;
        std::size_t at = stack.empty() ? 0 : stack.back().path.size() + 1;
        while (at <= folder.size()) {
            std::size_t end = folder.find('/', at);
            if (end == std::string::npos) end = folder.size();
            const std::string path = folder.substr(0, end);
            const core::Folder& parent = stack.empty() ? top : stack.back().folder;
            try {
                const std::string leaf = folder.substr(at, end - at);
                const bool missing = made != nullptr && !parent.info(leaf);
                stack.push_back({path, parent.child(leaf, true)});
                if (missing) made->push_back(path);
            } catch (const core::FileSystemError& e) {
                if (!is_place_failure(e)) throw;
                refused[path] = e.what();
                break;
            }
            at = end + 1;
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.folder.empty() || !(e.write || e.member.is_folder)) continue;
        if (const std::string* reason = refused_above(refused, e.folder)) failures.add(i, *reason);
    }
}

// One worker's share: some file members of one folder.
struct Job {
    std::string folder;
    std::vector<std::size_t> members;
    std::uint64_t bytes = 0;
};

std::vector<Job> make_jobs(const std::vector<Entry>& entries, const std::vector<bool>& failed) {
    constexpr std::size_t kMembersPerJob = 32;
    constexpr std::uint64_t kBytesPerJob = 4 << 20;
    std::map<std::string, std::vector<std::size_t>> by_folder;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.write && !e.link && !e.substitute && !failed[i] && !by_libarchive(e)) {
            by_folder[e.folder].push_back(i);
        }
    }
    std::vector<Job> jobs;
    for (auto& [folder, members] : by_folder) {
        Job job{folder, {}, 0};
        for (const std::size_t i : members) {
            job.members.push_back(i);
            job.bytes += entries[i].compressed + 1;
            if (job.members.size() == kMembersPerJob || job.bytes >= kBytesPerJob) {
                jobs.push_back(std::move(job));
                job = Job{folder, {}, 0};
            }
        }
        if (!job.members.empty()) jobs.push_back(std::move(job));
    }
    // Large jobs first, so that one of them does not end the run alone.
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.bytes > b.bytes; });
    return jobs;
}

// What the workers share.
struct Run {
    Reader& reader;
    std::vector<Entry>& entries;
    core::OnExisting policy;
    PlaceFailures& failures;
    std::vector<std::string> written;  // by member
    std::atomic<std::size_t> skipped{0};
    // Progress over the members' declared bytes, told from every worker in turn.
    core::ProgressCB progress;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::mutex progress_mutex;
    Salvage* salvage = nullptr;  // where damaged members are noted, when they are left out
    std::atomic<std::size_t> left_out{0};  // damaged members a salvage left out
    std::vector<unsigned char> fresh;  // by member: its file was new, nothing was there before

    void member_done(std::uint64_t bytes) {
        if (!progress) return;
        std::lock_guard lock(progress_mutex);
        done += bytes;
        core::report(progress, static_cast<std::int64_t>(std::min(done, total)),
                     static_cast<std::int64_t>(total));
    }
};

// Tells the run's progress about a member's bytes as they are written, every few MiB, so that
// the bar moves and a cancel stops the extraction inside a large member too.
class MemberProgress {
public:
    MemberProgress(Run& run, std::uint64_t bytes) : run_(run), bytes_(bytes) {}
    void wrote(std::size_t n) {
        pending_ += n;
        if (pending_ < kStep || !run_.progress) return;
        told_ += pending_;
        const std::uint64_t now = pending_;
        pending_ = 0;
        run_.member_done(now);
    }
    // The rest of the member's share once it is complete.
    void done() { run_.member_done(bytes_ > told_ ? bytes_ - told_ : 0); }

private:
    static constexpr std::uint64_t kStep = 1u << 20;
    Run& run_;
    std::uint64_t bytes_;
    std::uint64_t told_ = 0;
    std::uint64_t pending_ = 0;
};

// Writes one file member into `folder` as the policy says (its data from `source` when given).
void write_member(Run& run, const core::Folder& folder, std::size_t index, Buffers& buffers,
                  ByteSource* source = nullptr) {
    const Entry& e = run.entries[index];
    try {
        // A link at the member's place is neither followed nor replaced nor numbered around.
        const auto there = folder.info(e.name);
        if (there && there->type == core::FileType::Link) refuse_link(folder.path_of(e.name));
        if (!run.fresh.empty()) run.fresh[index] = there ? 0 : 1;
        const core::OnExisting policy = e.substitute ? core::OnExisting::KeepBoth : run.policy;
        core::AtomicFile out = core::AtomicFile::create(folder, e.name, policy, e.mode);
        if (out.skipped()) {
            ++run.skipped;
            return;
        }
        // Members are not flushed one by one, even when they replace: at about 0.2 ms a flush,
        // an archive of 15,000 members would take ten times as long to restore.
        out.set_sync(false);
        MemberProgress progress(run, e.member.size + 1);
        stream_member(
            run.reader, e,
            [&](const char* data, std::size_t n) {
                out.file().write_all(data, n);
                progress.wrote(n);
            },
            buffers, source);
        if (e.mtime) out.set_mtime(*e.mtime);
        std::string path = out.commit();
        if (path.empty()) {
            ++run.skipped;
        } else {
            run.written[index] = std::move(path);
        }
        progress.done();
    } catch (const core::FileSystemError& error) {
        if (!is_place_failure(error)) throw;
        run.failures.add(index, error.what());
    } catch (const core::ExtractionError& error) {
        // Its file, half written, is gone with `out`.
        if (run.salvage == nullptr) throw;
        run.salvage->add(e.member.name, error.what());
        ++run.left_out;
    }
}

// Runs the jobs on up to `threads` threads (the caller's among them). The first failure that
// is not a member's own stops the others and is rethrown.
void run_jobs(Run& run, const core::Folder& top, const std::vector<Job>& jobs, unsigned threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            Buffers buffers;
            while (!stop.load()) {
                const std::size_t j = next.fetch_add(1);
                if (j >= jobs.size()) break;
                const Job& job = jobs[j];
                core::Folder folder;
                try {
                    folder = top.descend(job.folder, false);
                } catch (const core::FileSystemError& e) {
                    if (!is_place_failure(e)) throw;
                    for (const std::size_t i : job.members) run.failures.add(i, e.what());
                    continue;
                }
                for (const std::size_t i : job.members) {
                    if (stop.load()) break;
                    write_member(run, folder, i, buffers);
                }
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (unsigned t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones started, and this one, do the work
        }
    }
    work();
    for (std::thread& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

// The PKWARE members whose whole data are read to try a password, when no larger.
constexpr std::uint64_t kPkwareTrialMax = 64 * 1024 * 1024;

// The password is tried before anything is written: on the check byte of every PKWARE member
// (a 12-byte header each, read by libzip) and on the verifier of the first WinZip AES member
// (a key derivation each: the others are verified as they are read). A wrong password passes
// a PKWARE check byte once in 256 tries, so the smallest PKWARE member is also decrypted and
// checked whole, its bytes thrown away; when it fails, the password is told as wrong (or the
// member as damaged).
void check_password(Reader& reader, const std::vector<Entry>& entries) {
    bool aes_checked = false;
    const Entry* trial = nullptr;
    for (const Entry& e : entries) {
        if (!e.write || e.crypt == Entry::Crypt::None) continue;
        if (reader.password == nullptr) password_needed(reader.path);
        if (e.crypt == Entry::Crypt::Aes) {
            if (aes_checked) continue;
            aes_checked = true;
        }
        if (e.crypt == Entry::Crypt::Pkware && e.member.size <= kPkwareTrialMax &&
            (trial == nullptr || e.compressed < trial->compressed)) {
            trial = &e;
        }
        if (e.raw && e.crypt == Entry::Crypt::Pkware) {
            PkwareCipher cipher(reader.password_text());
            if (!pkware_check(reader, e, cipher)) wrong_password(e, reader.path);
        } else if (e.raw && e.crypt == Entry::Crypt::Aes) {
            WinZipAes aes;
            if (!aes_check(reader, e, aes)) wrong_password(e, reader.path);
        } else if (zip_compression_method_supported(e.method, 0) != 0) {
            std::lock_guard lock(reader.mutex);
            zip_fclose(open_member(reader, e));
        }
    }
    if (trial != nullptr) {
        Buffers buffers;
        try {
            stream_member(reader, *trial, [](const char*, std::size_t) {}, buffers);
        } catch (const core::ExtractionError&) {
            // Decrypted with a wrong key, the data fail as damaged data do: either may be so.
            throw core::AuthenticationError(
                "Wrong password, or the encrypted member '" +
                core::escape_controls(trial->member.name) + "' is damaged: '" + reader.path + "'");
        }
    }
}

// A member's data read by libarchive, whose failures are told with the member's name.
class NamedSource final : public ByteSource {
public:
    NamedSource(ByteSource& inner, const Entry& e) : inner_(inner), entry_(e) {}
    std::size_t read(void* buf, std::size_t n) override {
        try {
            return inner_.read(buf, n);
        } catch (const core::ExtractionError& error) {
            damaged(entry_, error.what());
        }
    }

private:
    ByteSource& inner_;
    const Entry& entry_;
};

// Writes the WinZip AES members, read in the archive's order by libarchive (which finds them
// by their local headers, in offset order; a name may come several times).
void write_aes_members(Run& run, const core::Folder& top, const std::string& zip_path,
                       const std::vector<bool>& failed) {
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < run.entries.size(); ++i) {
        const Entry& e = run.entries[i];
        if (e.write && !e.link && by_libarchive(e) && !failed[i]) waiting.push_back(i);
    }
    if (waiting.empty()) return;
    std::stable_sort(waiting.begin(), waiting.end(), [&](std::size_t a, std::size_t b) {
        return run.entries[a].local_offset < run.entries[b].local_offset;
    });
    std::map<std::string, std::deque<std::size_t>, std::less<>> by_name;
    for (const std::size_t i : waiting) by_name[run.entries[i].stored_name].push_back(i);

    core::File file = core::File::open_read(zip_path);
    const std::optional<std::string> password =
        run.reader.password != nullptr ? std::optional<std::string>(run.reader.password)
                                       : std::nullopt;
    ArchiveReader reader(file, ArchiveFormats::Zip, password);
    Buffers buffers;
    std::size_t left = waiting.size();
    while (left > 0) {
        archive_entry* entry = reader.next();
        if (entry == nullptr) break;
        const auto it = by_name.find(_entry_name(entry));
        if (it == by_name.end() || it->second.empty()) continue;
        const std::size_t i = it->second.front();
        it->second.pop_front();
        --left;
        const Entry& e = run.entries[i];
        core::Folder folder;
        try {
            folder = top.descend(e.folder, false);
        } catch (const core::FileSystemError& error) {
            if (!is_place_failure(error)) throw;
            run.failures.add(i, error.what());
            continue;
        }
        EntrySource entry_data(reader);
        NamedSource data(entry_data, e);
        try {
            write_member(run, folder, i, buffers, &data);
        } catch (const core::ExtractionError&) {
            // libarchive tells a refused password and damage alike; libzip's check of the
            // password verifier tells them apart.
            if (e.crypt == Entry::Crypt::Aes && zip_compression_method_supported(e.method, 0) != 0) {
                std::lock_guard lock(run.reader.mutex);
                zip_fclose(open_member(run.reader, e));
            }
            throw;
        }
    }
    for (const auto& [name, indices] : by_name) {
        for (const std::size_t i : indices) {
            run.failures.add(i, "no local header was found for the member");
        }
    }
}

unsigned thread_count(const std::vector<Entry>& entries, const std::vector<Job>& jobs) {
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    for (const Job& job : jobs) {
        files += job.members.size();
        for (const std::size_t i : job.members) bytes += entries[i].member.size;
    }
    const std::uint64_t by_work = std::max<std::uint64_t>(files / 8, bytes >> 23);
    const std::uint64_t n = std::min<std::uint64_t>(
        {core::hardware_threads(), jobs.size(), std::max<std::uint64_t>(by_work, 1)});
    return static_cast<unsigned>(std::max<std::uint64_t>(n, 1));
}

}  // namespace

namespace {

std::string_view selection_key(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    return name;
}

}  // namespace

MemberSelection::MemberSelection(const std::vector<std::string>& names) {
    for (const std::string& n : names) names_.emplace(selection_key(n));
}

bool MemberSelection::chosen(std::string_view name) {
    if (names_.empty()) return true;
    const std::string_view key = selection_key(name);
    bool found = false;
    auto take = [&](std::string_view k) {
        const auto it = names_.find(k);
        if (it == names_.end()) return;
        found = true;
        matched_.insert(*it);
    };
    take(key);
    for (std::size_t at = 0; at < key.size(); ++at) {
        if (key[at] == '/' || key[at] == '\\') take(key.substr(0, at));
    }
    return found;
}

std::vector<std::string> MemberSelection::unmatched() const {
    std::vector<std::string> out;
    for (const std::string& n : names_) {
        if (!matched_.contains(n)) out.push_back(n);
    }
    return out;
}

std::string _safe_member_path(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':' && is_drive_letter(name[0])) name.remove_prefix(2);
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        while (i < name.size() && (name[i] == '/' || name[i] == '\\')) ++i;
        std::size_t j = i;
        while (j < name.size() && name[j] != '/' && name[j] != '\\') ++j;
        const std::string_view part = name.substr(i, j - i);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        i = j;
    }
    return out;
}


std::vector<ZipMember> _list_zip_members(const std::string& zip_path,
                                         const std::string& name_encoding) {
    CheckedArchive a = open_checked(zip_path, name_encoding);
    std::vector<ZipMember> members;
    members.reserve(a.entries.size());
    for (Entry& e : a.entries) members.push_back(std::move(e.member));
    return members;
}

ZipExtractResult _extract_zip(const std::string& zip_path, const std::string& dest,
                              const ZipExtractOptions& options) {
    CheckedArchive a = open_checked(zip_path, options.name_encoding);
    std::vector<Entry>& entries = a.entries;
    const std::size_t members = entries.size();
    MemberSelection selection(options.members);
    if (!selection.all()) {
        std::erase_if(entries, [&](const Entry& e) { return !selection.chosen(e.member.name); });
        if (const std::vector<std::string> missing = selection.unmatched(); !missing.empty()) {
            throw core::ValueError("No member named '" + core::escape_controls(missing.front()) +
                                   "' in '" + zip_path + "'");
        }
    }
    strip_top_folder(entries, options.strip_top_folder);
    plan_places(entries, members == 1 ? options.single_file_name : std::string());
    check_protected(entries, dest, options.protect);
    Reader reader{a.file, a.archive.get(), {},
                  options.password ? options.password->c_str() : nullptr, zip_path};
    check_password(reader, entries);
    std::size_t links_skipped = 0;
    // Links are made once every file is written; their texts are read now.
    PendingLinks links;
    for (Entry& e : entries) {
        links.note(e.substitute ? std::string("_") : e.member.path, e.member.is_folder);
        if (!e.link || !e.write) continue;
        e.write = false;
        if (e.member.size > kLinkTextMax || e.substitute || by_libarchive(e)) {
            core::log_line("⚠️ Skipped a link that names no place: '" +
                           core::escape_controls(e.member.name) + "'");
            ++links_skipped;
            continue;
        }
        std::string text;
        Buffers buffers;
        stream_member(reader, e, [&](const char* data, std::size_t n) { text.append(data, n); },
                      buffers);
        links.add_symbolic(e.member.path, std::move(text), e.member.name);
    }
    std::uint64_t need = 0;
    for (const Entry& e : entries) {
        if (e.write) need += e.member.size;
    }
    check_free_space(dest, need);

    // Folders first, on this thread, so that the workers only create files.
    const core::Folder top = core::Folder::open_or_create(dest);
    PlaceFailures failures(entries.size());
    std::map<std::string, std::string> refused;
    std::vector<std::string> made_folders;
    create_folders(top, entries, failures, refused, &made_folders);
    std::vector<bool> failed(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        failed[i] = refused_above(refused, entries[i].folder) != nullptr;
    }

    Run run{reader, entries, options.policy, failures, std::vector<std::string>(entries.size())};
    run.progress = options.progress;
    run.salvage = options.salvage;
    run.fresh.assign(entries.size(), 0);
    for (const Entry& e : entries) run.total += e.write ? e.member.size + 1 : 0;
    try {
        const std::vector<Job> jobs = make_jobs(entries, failed);
        run_jobs(run, top, jobs, thread_count(entries, jobs));
        write_aes_members(run, top, zip_path, failed);
        // The members without a name of their own come last and in order, so that a member
        // really named "_" keeps that name and the others number themselves after it.
        Buffers buffers;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].substitute && entries[i].write && !by_libarchive(entries[i])) {
                write_member(run, top, i, buffers);
            }
        }
    } catch (...) {
        // What this run wrote goes, so that a repeated attempt (the permission fallback)
        // starts from a clean slate: the new files, then the folders it made, when empty.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (run.fresh[i] == 0 || run.written[i].empty()) continue;
            try {
                core::remove_file(run.written[i]);
            } catch (const core::Error&) {
            }
        }
        for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it) {
            try {
                if (top.descend(*it, false).entries().empty()) (void)core::remove_tree(top.path_of(*it));
            } catch (const core::Error&) {
            }
        }
        throw;
    }
    failures.throw_if_any(entries, options.salvage);
    const LinkCounts made = links.make(top, [](const std::string&) { return std::nullopt; });

    ZipExtractResult result;
    result.count = entries.size() - failures.failed() - run.left_out.load();
    result.skipped = run.skipped.load();
    result.links = made.made;
    result.links_skipped = made.skipped + links_skipped;
    for (std::string& path : run.written) {
        if (!path.empty()) result.files.push_back(std::move(path));
    }
    return result;
}

std::uint64_t _extract_zip_member(const std::string& zip_path, std::uint64_t index,
                                  core::File& out) {
    CheckedArchive a = open_checked(zip_path);
    if (index >= a.entries.size()) {
        throw core::ValueError("No member " + std::to_string(index) + " in '" + zip_path + "'");
    }
    const Entry& e = a.entries[index];
    if (e.member.is_folder) {
        throw core::ExtractionError("Member is a folder, not a file: '" +
                                    core::escape_controls(e.member.name) + "'");
    }
    check_free_space(out.path(), e.member.size);
    Reader reader{a.file, a.archive.get(), {}, nullptr, zip_path};
    Buffers buffers;
    stream_member(reader, e, [&](const char* data, std::size_t n) { out.write_all(data, n); },
                  buffers);
    return e.member.size;
}

void _check_zip_members(const std::string& zip_path, const std::vector<std::uint64_t>& indices,
                        const std::optional<std::string>& password,
                        const std::function<void(std::uint64_t, std::uint64_t)>& each) {
    CheckedArchive a = open_checked(zip_path);
    Reader reader{a.file, a.archive.get(), {}, password ? password->c_str() : nullptr, zip_path};
    Buffers buffers;
    // libarchive's reader, opened when a member needs it, and moved on to that member (its
    // order is the archive's; from the start again when a member lies behind it).
    std::optional<core::File> file;
    std::optional<ArchiveReader> libarchive;
    auto seek_to = [&](const Entry& e) {
        for (int pass = 0; pass < 2; ++pass) {
            if (!libarchive || pass == 1) {
                libarchive.reset();
                file.emplace(core::File::open_read(zip_path));
                libarchive.emplace(*file, ArchiveFormats::Zip, password);
            }
            while (archive_entry* entry = libarchive->next()) {
                if (_entry_name(entry) == e.stored_name) return;
            }
        }
        damaged(e, "no local header was found for the member");
    };
    for (const std::uint64_t index : indices) {
        if (index >= a.entries.size()) {
            throw core::ValueError("No member " + std::to_string(index) + " in '" + zip_path + "'");
        }
        const Entry& e = a.entries[index];
        std::uint64_t bytes = 0;
        const MemberSink count = [&](const char*, std::size_t n) { bytes += n; };
        if (e.member.is_folder) {
        } else if (by_libarchive(e)) {
            if (e.crypt != Entry::Crypt::None && reader.password == nullptr) password_needed(zip_path);
            seek_to(e);
            EntrySource entry_data(*libarchive);
            NamedSource data(entry_data, e);
            stream_member(reader, e, count, buffers, &data);
        } else if (e.crypt == Entry::Crypt::Pkware) {
            // A wrong password passes a PKWARE check byte once in 256 tries, and its data then
            // fail as damaged data do: the restore tells either, and so does the test.
            try {
                stream_member(reader, e, count, buffers);
            } catch (const core::ExtractionError&) {
                throw core::AuthenticationError("Wrong password, or the encrypted member '" +
                                                core::escape_controls(e.member.name) +
                                                "' is damaged: '" + zip_path + "'");
            }
        } else {
            stream_member(reader, e, count, buffers);
        }
        each(index, bytes);
    }
}

// ---- extracting while the archive is read front to back ----

namespace {

// The archive read front to back holds something that only the extraction of the whole file
// handles (or handles with its own message): the caller starts over that way.
struct NotStreamable {};

constexpr std::uint64_t kSmallMember = 1 << 20;     // handed to the workers whole
constexpr std::uint64_t kInFlight = 64 << 20;       // bytes of small members queued at most
constexpr std::size_t kBatchMembers = 32;
constexpr std::size_t kDirectoryLimit = 256 << 20;  // a larger central directory is not held

// Whether `extra` holds nothing but ZIP64 fields (which only carry sizes and offsets).
bool only_zip64_extra(std::string_view extra) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        if (get16(extra, at) != kZip64Extra) return false;
        at += 4 + get16(extra, at + 2);
    }
    return at == extra.size();
}

// A byte source read front to back through a buffer, with the position reached.
class Sequential {
public:
    explicit Sequential(ByteSource& source) : source_(source), buffer_(1 << 18) {}

    // Makes `n` bytes (at most the buffer's size) available at data(); false when the source
    // ends first.
    bool fill(std::size_t n) {
        if (end_ - at_ >= n) return true;
        std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
        while (end_ < n) {
            const std::size_t got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
            if (got == 0) return false;
            end_ += got;
        }
        return true;
    }
    const char* data() const noexcept { return buffer_.data() + at_; }
    void consume(std::size_t n) noexcept {
        at_ += n;
        position_ += n;
    }
    std::uint64_t position() const noexcept { return position_; }

    // Hands the next `n` bytes to `take` in pieces; false when the source ends first.
    template <typename Take>
    bool copy(std::uint64_t n, Take&& take) {
        while (n > 0) {
            if (at_ == end_ && !fill(1)) return false;
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - at_));
            take(data(), piece);
            consume(piece);
            n -= piece;
        }
        return true;
    }

    // Everything left, at most `limit` bytes (NotStreamable beyond).
    std::string rest(std::size_t limit) {
        std::string out(data(), end_ - at_);
        consume(end_ - at_);
        for (;;) {
            const std::size_t got = source_.read(buffer_.data(), buffer_.size());
            if (got == 0) return out;
            if (out.size() + got > limit) throw NotStreamable{};
            out.append(buffer_.data(), got);
            position_ += got;
        }
    }

private:
    ByteSource& source_;
    std::vector<char> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::uint64_t position_ = 0;
};

// A member as its local header tells it, and the place it is written to.
struct LocalMember {
    std::uint64_t offset = 0;
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    bool is_folder = false;
    std::string folder;  // below the destination, "" for its top
    std::string leaf;    // the file's name in it
};

// Writes one member's data, given piece by piece, into a new file; the size and the CRC must
// be the local header's.
class MemberWriter {
public:
    MemberWriter(const core::Folder& folder, const LocalMember& m) : MemberWriter(m) {
        // The folder is private until the end, so each file is written under its own name.
        std::optional<core::File> out = folder.create_new(m.leaf, kCreated);
        if (!out) throw NotStreamable{};  // a name the archive holds twice
        out_ = std::move(*out);
    }
    // Only checks the data, writing them nowhere.
    explicit MemberWriter(const LocalMember& m) : m_(m) {
        if (m.method == ZIP_CM_DEFLATE) {
            if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw NotStreamable{};
            inflating_ = true;
            buffer_.resize(kBufferSize);
        }
    }
    ~MemberWriter() {
        if (inflating_) inflateEnd(&z_);
    }
    MemberWriter(const MemberWriter&) = delete;
    MemberWriter& operator=(const MemberWriter&) = delete;

    void put(const char* data, std::size_t n) {
        if (!inflating_) {
            emit(data, n);
            return;
        }
        if (ended_) {
            if (n > 0) throw NotStreamable{};
            return;
        }
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(n);
        while (z_.avail_in > 0 && !ended_) {
            z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
            z_.avail_out = static_cast<uInt>(buffer_.size());
            const int status = inflate(&z_, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) throw NotStreamable{};
            emit(buffer_.data(), buffer_.size() - z_.avail_out);
            ended_ = status == Z_STREAM_END;
        }
        if (z_.avail_in > 0) throw NotStreamable{};  // bytes after the end of the stream
    }

    void finish() {
        if ((inflating_ && !ended_) || written_ != m_.size || crc_ != m_.crc) throw NotStreamable{};
        if (!out_.is_open()) return;
        out_.set_mtime(dos_to_unix(m_.dos_time, m_.dos_date));
        out_.close();
    }

    // The permission bits the files get when made; the central directory may ask for others.
    static constexpr std::uint32_t kCreated = 0644;

private:
    void emit(const char* data, std::size_t n) {
        if (n > m_.size - written_) throw NotStreamable{};
        if (out_.is_open()) out_.write_all(data, n);
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n);
        written_ += n;
    }

    const LocalMember& m_;
    core::File out_;
    z_stream z_{};
    bool inflating_ = false;
    bool ended_ = false;
    std::vector<char> buffer_;
    std::uint64_t written_ = 0;
    uLong crc_ = crc32(0L, Z_NULL, 0);
};

// Small members of one folder, with their data.
struct Batch {
    std::string folder;
    std::vector<std::pair<const LocalMember*, std::string>> members;
    std::uint64_t bytes = 0;
};

// The batches between the reading thread and the workers, with a bound on the bytes queued.
// The first failure of a worker is kept for the reading thread and stops everyone.
class BatchQueue {
public:
    void push(Batch batch) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return failure_ || queued_ < kInFlight; });
        rethrow_locked();
        queued_ += batch.bytes;
        batches_.push_back(std::move(batch));
        ready_.notify_one();
    }
    std::optional<Batch> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return failure_ || closed_ || !batches_.empty(); });
        if (failure_ || batches_.empty()) return std::nullopt;
        Batch batch = std::move(batches_.front());
        batches_.pop_front();
        return batch;
    }
    void done(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        queued_ -= bytes;
        room_.notify_all();
    }
    void fail(std::exception_ptr e) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::move(e);
        ready_.notify_all();
        room_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    void rethrow() {
        std::lock_guard lock(mutex_);
        rethrow_locked();
    }

private:
    void rethrow_locked() {
        if (failure_) std::rethrow_exception(failure_);
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<Batch> batches_;
    std::uint64_t queued_ = 0;
    bool closed_ = false;
    std::exception_ptr failure_;
};

// The workers writing the queued batches into folders below `top`; joined when it goes.
class BatchWorkers {
public:
    BatchWorkers(const core::Folder& top, unsigned n) : top_(top) {
        for (unsigned t = 0; t < n; ++t) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~BatchWorkers() {
        queue_.fail(std::make_exception_ptr(NotStreamable{}));
        for (std::thread& t : threads_) t.join();
    }
    BatchWorkers(const BatchWorkers&) = delete;
    BatchWorkers& operator=(const BatchWorkers&) = delete;

    // Queues the batch, or writes it here when there is no worker.
    void push(Batch batch) {
        if (threads_.empty()) {
            write(batch);
        } else {
            queue_.push(std::move(batch));
        }
    }
    void rethrow() { queue_.rethrow(); }
    // Waits for every queued batch to be written; rethrows a worker's failure.
    void finish() {
        queue_.close();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        queue_.rethrow();
    }

private:
    void write(const Batch& batch) {
        const core::Folder folder = top_.descend(batch.folder, false);
        for (const auto& [member, data] : batch.members) {
            MemberWriter out(folder, *member);
            out.put(data.data(), data.size());
            out.finish();
        }
    }
    void work() {
        try {
            while (std::optional<Batch> batch = queue_.pop()) {
                write(*batch);
                queue_.done(batch->bytes);
            }
        } catch (...) {
            queue_.fail(std::current_exception());
        }
    }

    const core::Folder& top_;
    BatchQueue queue_;
    std::vector<std::thread> threads_;
};

// The folders below the top made so far, with the open handles of the last one's chain.
class FolderMaker {
public:
    explicit FolderMaker(const core::Folder& top) : top_(top) {}
    // Makes `folder` ("" is the top) and the folders above it.
    void make(const std::string& folder) {
        if (folder.empty() || made_.contains(folder)) return;
        while (!stack_.empty() && !folder.starts_with(stack_.back().path + "/")) stack_.pop_back();
        std::size_t at = stack_.empty() ? 0 : stack_.back().path.size() + 1;
        while (at <= folder.size()) {
            std::size_t end = folder.find('/', at);
            if (end == std::string::npos) end = folder.size();
            const core::Folder& parent = stack_.empty() ? top_ : stack_.back().folder;
            try {
                stack_.push_back({folder.substr(0, end), parent.child(folder.substr(at, end - at), true)});
            } catch (const core::FileSystemError& e) {
                if (is_place_failure(e)) throw NotStreamable{};  // a file of the archive is there
                throw;
            }
            made_.insert(stack_.back().path);
            at = end + 1;
        }
    }

private:
    struct Open {
        std::string path;
        core::Folder folder;
    };
    const core::Folder& top_;
    std::vector<Open> stack_;
    std::unordered_set<std::string> made_;
};

// The place of the member as the extraction of the whole file would settle it, for archives
// whose every member lies below `top` (the others are not streamed).
void settle_place(LocalMember& m, const std::string& top, core::PortablePaths& portable) {
    if (m.name.find('\0') != std::string::npos || !core::is_valid_utf8(m.name)) throw NotStreamable{};
    const char last = m.name.empty() ? '\0' : m.name.back();
    m.is_folder = last == '/' || last == '\\';
    std::string path = _safe_member_path(m.name);
    if (!top.empty()) {
        const std::string prefix = top + "/";
        if (path.starts_with(prefix)) {
            path = path.substr(prefix.size());
        } else if (path == top && m.is_folder) {
            path.clear();
        } else {
            throw NotStreamable{};
        }
    }
    if (path.empty()) {
        if (!m.is_folder || m.size > 0) throw NotStreamable{};  // one written as "_"
        return;
    }
    path = portable.map(path, m.is_folder);
    if (m.is_folder) {
        m.folder = path;
        return;
    }
    const std::size_t slash = path.rfind('/');
    m.folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    m.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the local header at the source's position into `m`; false at the central directory.
// Extra fields other than ZIP64's are refused unless `any_extra` (they would have to agree
// with the central directory's).
bool read_local_header(Sequential& in, LocalMember& m, bool any_extra = false) {
    if (!in.fill(4)) throw NotStreamable{};
    const std::uint32_t signature = get32(std::string_view(in.data(), 4), 0);
    if (signature == kCentralSignature || signature == kEndSignature) return false;
    if (signature != kLocalSignature || !in.fill(kLocalHeader)) throw NotStreamable{};
    const std::string_view h(in.data(), kLocalHeader);
    m.offset = in.position();
    m.flags = get16(h, 6);
    m.method = get16(h, 8);
    m.dos_time = get16(h, 10);
    m.dos_date = get16(h, 12);
    m.crc = get32(h, 14);
    const std::uint32_t compressed = get32(h, 18);
    const std::uint32_t size = get32(h, 22);
    const std::size_t name_len = get16(h, 26);
    const std::size_t extra_len = get16(h, 28);
    // Encrypted members, members whose sizes follow their data, and methods other than
    // storing and Deflate are left to the extraction of the whole file.
    if ((m.flags & 0x0049) != 0 || (m.method != ZIP_CM_STORE && m.method != ZIP_CM_DEFLATE)) {
        throw NotStreamable{};
    }
    if (!in.fill(kLocalHeader + name_len + extra_len)) throw NotStreamable{};
    m.name.assign(in.data() + kLocalHeader, name_len);
    const std::string_view extra(in.data() + kLocalHeader + name_len, extra_len);
    if (!any_extra && !only_zip64_extra(extra)) throw NotStreamable{};
    ZipCentralEntry sizes;
    sizes.compressed_size = compressed;
    sizes.size = size;
    constexpr std::uint32_t kFull = 0xFFFFFFFF;
    if (compressed == kFull || size == kFull) {
        try {
            apply_zip64_extra(extra, sizes, size == kFull, compressed == kFull, false);
        } catch (const core::ValueError&) {
            throw NotStreamable{};
        }
    }
    m.compressed = sizes.compressed_size;
    m.size = sizes.size;
    if (m.method == ZIP_CM_STORE && m.compressed != m.size) throw NotStreamable{};
    in.consume(kLocalHeader + name_len + extra_len);
    return true;
}

// The central directory and end records read into `tail` (which begins at `offset` of the
// archive), checked against the members read before them: the same members in the same order,
// with the same names, methods, sizes, CRCs and times, and no extra field but ZIP64.
std::vector<ZipCentralEntry> check_directory(const std::string& tail, std::uint64_t offset,
                                             const std::deque<LocalMember>& members,
                                             const std::string& path) {
    if (tail.size() < kEndRecord) throw NotStreamable{};
    std::optional<std::size_t> end_at;
    for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
        if (get32(tail, at) == kEndSignature &&
            at + kEndRecord + get16(tail, at + 20) == tail.size()) {
            end_at = at;
            break;
        }
    }
    if (!end_at) throw NotStreamable{};
    std::uint64_t count = get16(tail, *end_at + 10);
    std::uint64_t directory_size = get32(tail, *end_at + 12);
    std::uint64_t directory_offset = get32(tail, *end_at + 16);
    std::uint64_t limit = *end_at;
    if (*end_at >= kZip64Locator &&
        get32(tail, *end_at - kZip64Locator) == kZip64LocatorSignature) {
        const std::uint64_t record_at = get64(tail, *end_at - kZip64Locator + 8);
        if (record_at < offset || record_at - offset + kZip64EndRecord > *end_at - kZip64Locator ||
            get32(tail, static_cast<std::size_t>(record_at - offset)) != kZip64EndSignature) {
            throw NotStreamable{};
        }
        const auto record = static_cast<std::size_t>(record_at - offset);
        count = get64(tail, record + 32);
        directory_size = get64(tail, record + 40);
        directory_offset = get64(tail, record + 48);
        limit = record;
    }
    if (directory_offset != offset || directory_size != limit || count != members.size()) {
        throw NotStreamable{};
    }
    std::vector<ZipCentralEntry> entries;
    try {
        entries = parse_central_entries(std::string_view(tail).substr(0, static_cast<std::size_t>(limit)),
                                        count, path);
    } catch (const core::ValueError&) {
        throw NotStreamable{};
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipCentralEntry& c = entries[i];
        const LocalMember& m = members[i];
        if (c.local_offset != m.offset || c.name != m.name || c.flags != m.flags ||
            c.method != m.method || c.crc != m.crc || c.compressed_size != m.compressed ||
            c.size != m.size || c.dos_time != m.dos_time || c.dos_date != m.dos_date ||
            c.aes_version != 0 || !only_zip64_extra(c.extra)) {
            throw NotStreamable{};
        }
    }
    return entries;
}

}  // namespace

std::optional<ZipExtractResult> _extract_zip_stream(ByteSource& zip, const std::string& dest,
                                                    const ZipExtractOptions& options) {
    if (!options.members.empty() || options.password || !options.single_file_name.empty()) {
        return std::nullopt;
    }
    const core::Folder parent = core::Folder::open(core::parent_folder(dest));
    const std::string name = core::final_component(dest);
    // The members go into a folder of their own inside a private scratch folder, which takes
    // the destination's place only once everything is written and checked.
    core::ScratchFolder scratch = core::ScratchFolder::create(parent);
    const core::Folder top = scratch.folder().child(name, true);
    std::deque<LocalMember> members;  // in archive order; the workers hold pointers to them
    std::string tail;
    std::uint64_t directory_offset = 0;
    try {
        Sequential in(zip);
        core::PortablePaths portable;
        FolderMaker folders(top);
        const unsigned threads = core::hardware_threads();
        // One thread decodes, this one reads the members, the others write them.
        BatchWorkers workers(top, threads > 2 ? threads - 2 : 0);
        Batch batch;
        auto send = [&] {
            if (batch.members.empty()) return;
            workers.push(std::move(batch));
            batch = Batch{};
        };
        for (;;) {
            LocalMember m;
            if (!read_local_header(in, m)) break;
            settle_place(m, options.strip_top_folder, portable);
            folders.make(m.folder);
            members.push_back(std::move(m));
            const LocalMember& member = members.back();
            if (member.is_folder) {
                if (member.compressed > 0) throw NotStreamable{};
                continue;
            }
            if (member.compressed <= kSmallMember) {
                if (batch.folder != member.folder || batch.members.size() == kBatchMembers) send();
                batch.folder = member.folder;
                std::string data(static_cast<std::size_t>(member.compressed), '\0');
                std::size_t filled = 0;
                if (!in.copy(member.compressed, [&](const char* p, std::size_t n) {
                        std::memcpy(data.data() + filled, p, n);
                        filled += n;
                    })) {
                    throw NotStreamable{};
                }
                batch.bytes += member.compressed;
                batch.members.emplace_back(&member, std::move(data));
                continue;
            }
            send();
            workers.rethrow();
            MemberWriter out(top.descend(member.folder, false), member);
            if (!in.copy(member.compressed, [&](const char* p, std::size_t n) { out.put(p, n); })) {
                throw NotStreamable{};
            }
            out.finish();
        }
        send();
        directory_offset = in.position();
        tail = in.rest(kDirectoryLimit);
        workers.finish();
    } catch (const NotStreamable&) {
        return std::nullopt;
    }

    std::vector<Entry> entries;
    try {
        const std::vector<ZipCentralEntry> central = check_directory(tail, directory_offset, members, dest);
        entries.reserve(central.size());
        for (const ZipCentralEntry& c : central) {
            Entry e;
            e.member.name = c.name;
            e.member.path = _safe_member_path(c.name);
            e.member.size = c.size;
            const char last = c.name.empty() ? '\0' : c.name.back();
            e.member.is_folder = last == '/' || last == '\\';
            if (const std::optional<std::uint32_t> mode = unix_mode(c)) {
                if ((*mode & kTypeMask) == kFolderType) e.member.is_folder = true;
                if ((*mode & kTypeMask) == kRegularType) e.mode = (*mode & 0777) | 0400;
                // Links are made after every file, by the extraction of the whole file.
                if ((*mode & kTypeMask) == kLinkType) throw NotStreamable{};
            }
            entries.push_back(std::move(e));
        }
        strip_top_folder(entries, options.strip_top_folder);
        plan_places(entries, {});
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            const LocalMember& m = members[i];
            if (e.member.is_folder != m.is_folder || e.substitute || e.folder != m.folder ||
                (!m.is_folder && (!e.write || e.name != m.leaf))) {
                throw NotStreamable{};
            }
        }
    } catch (const NotStreamable&) {
        return std::nullopt;
    }

    // The permission bits the files were not made with.
    std::map<std::string, std::vector<std::size_t>> by_folder;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].member.is_folder && entries[i].mode != MemberWriter::kCreated) {
            by_folder[entries[i].folder].push_back(i);
        }
    }
    for (const auto& [folder, indices] : by_folder) {
        const core::Folder f = top.descend(folder, false);
        for (const std::size_t i : indices) f.set_permissions(entries[i].name, entries[i].mode);
    }

    const std::string placed = scratch.folder().move(name, parent, name, core::OnExisting::KeepBoth);
    const std::string result_path = parent.path_of(placed);
    ZipExtractResult result;
    result.count = entries.size();
    result.folder = result_path;
    for (const Entry& e : entries) {
        if (e.member.is_folder) continue;
        const std::string folder = e.folder.empty() ? result_path : core::join_path(result_path, e.folder);
        result.files.push_back(core::join_path(folder, e.name));
    }
    return result;
}

std::optional<std::vector<ZipMember>> _check_zip_stream(ByteSource& zip, const std::string& path,
                                                        const std::function<void()>& tick) {
    std::deque<LocalMember> members;
    std::uint64_t since_tick = 0;
    try {
        Sequential in(zip);
        for (;;) {
            LocalMember m;
            if (!read_local_header(in, m)) break;
            if (m.name.find('\0') != std::string::npos || !core::is_valid_utf8(m.name)) {
                throw NotStreamable{};
            }
            const char last = m.name.empty() ? '\0' : m.name.back();
            m.is_folder = last == '/' || last == '\\';
            members.push_back(std::move(m));
            const LocalMember& member = members.back();
            if (member.is_folder) {
                if (member.compressed > 0) throw NotStreamable{};
                continue;
            }
            MemberWriter check(member);
            if (!in.copy(member.compressed, [&](const char* p, std::size_t n) {
                    check.put(p, n);
                    since_tick += n;
                    if (tick && since_tick >= (1u << 20)) {
                        since_tick = 0;
                        tick();
                    }
                })) {
                throw NotStreamable{};
            }
            check.finish();
            if (tick) tick();
        }
        const std::uint64_t directory_offset = in.position();
        const std::string tail = in.rest(kDirectoryLimit);
        (void)check_directory(tail, directory_offset, members, path);
    } catch (const NotStreamable&) {
        return std::nullopt;
    }
    std::vector<ZipMember> out;
    out.reserve(members.size());
    for (const LocalMember& m : members) {
        ZipMember z;
        z.index = out.size();
        z.name = m.name;
        z.size = m.size;
        z.is_folder = m.is_folder;
        out.push_back(std::move(z));
    }
    return out;
}

namespace {

// A member's file left half written by a salvage goes.
void drop(std::optional<MemberWriter>& out, const std::optional<core::Folder>& folder,
          const std::string& leaf) {
    if (!out) return;
    out.reset();
    try {
        folder->remove(leaf);
    } catch (const core::Error&) {
        // gone already
    }
}

}  // namespace

ZipExtractResult _salvage_zip_stream(ByteSource& zip, const std::string& dest,
                                     const ZipExtractOptions& options) {
    Salvage& salvage = *options.salvage;
    const core::Folder parent = core::Folder::open(core::parent_folder(dest));
    const core::Folder top = parent.child(core::final_component(dest), true);
    ZipExtractResult result;
    result.folder = dest;
    Sequential in(zip);
    core::PortablePaths portable;
    FolderMaker folders(top);
    std::unordered_set<std::string> written;
    std::string last;  // the name of the last member read whole
    auto rest = [&](const std::string& cause) {
        salvage.add({}, (last.empty() ? std::string("the archive")
                                      : "the rest of the archive after '" + last + "'") +
                            ": " + cause);
    };
    for (;;) {
        LocalMember m;
        try {
            if (!read_local_header(in, m, true)) break;  // the central directory: all read
        } catch (const NotStreamable&) {
            rest("no further member can be told apart");
            break;
        } catch (const core::ExtractionError& e) {
            rest(e.what());
            break;
        }
        const std::string name = core::valid_utf8(m.name);
        std::string refused;
        try {
            settle_place(m, options.strip_top_folder, portable);
            folders.make(m.folder);
        } catch (const NotStreamable&) {
            refused = "its name gives no place inside the destination";
        }
        const std::string path = m.folder.empty() ? m.leaf : m.folder + "/" + m.leaf;
        if (refused.empty() && !m.is_folder && !written.insert(path).second) {
            refused = "another member of that name came before it";
        }
        std::optional<core::Folder> folder;
        std::optional<MemberWriter> out;
        if (refused.empty() && !m.is_folder) {
            // The data never exceed the declared size, which must fit.
            check_free_space(dest, m.size);
            folder.emplace(top.descend(m.folder, false));
            out.emplace(*folder, m);
        }
        bool sound = true;
        bool whole = false;
        try {
            whole = in.copy(m.compressed, [&](const char* p, std::size_t n) {
                if (!out || !sound) return;
                try {
                    out->put(p, n);
                } catch (const NotStreamable&) {
                    sound = false;
                }
            });
            if (whole && out && sound) {
                try {
                    out->finish();
                } catch (const NotStreamable&) {
                    sound = false;
                }
            }
        } catch (const core::ExtractionError& e) {
            drop(out, folder, m.leaf);
            salvage.add(name, e.what());
            last = name;
            rest(e.what());
            break;
        }
        if (!whole) {
            drop(out, folder, m.leaf);
            salvage.add(name, "The archive ends inside the member's data");
            break;
        }
        last = name;
        if (!refused.empty()) {
            salvage.add(name, refused);
        } else if (!sound) {
            drop(out, folder, m.leaf);
            salvage.add(name, "Its data do not match its size and CRC (they are damaged)");
        } else {
            ++result.count;
            if (!m.is_folder) result.files.push_back(folder->path_of(m.leaf));
        }
    }
    return result;
}

}  // namespace velkor::compression
