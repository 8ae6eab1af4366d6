// Looking into archives without extracting them: listing their members and testing that every
// member reads back sound. Nothing is written, and no archive (an inner ZIP, a decrypted copy)
// is staged on disk: everything streams through a bounded buffer.
//
// Kinds read: the five modes of this program (a Zstandard-mode folder lists the members of its
// inner ZIP, a file the one name its record holds; a nested ".tq.zip" lists what its inner
// file holds), its encrypted files, ZIP archives of any program (members encrypted with
// PKWARE's traditional scheme or WinZip AES included), and through libarchive tar (plain,
// gzip, bzip2, xz, Zstandard), cpio, 7z, rar (v4, v5), ISO 9660 and single compressed files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/progress.hpp"

namespace velkor::compression {

/// What kind of link a member is.
enum class LinkKind : std::uint8_t {
    None,
    Symbolic,  ///< a symbolic link: `link_target` is its text
    Hard,      ///< a second name of another member: `link_target` is that member's name
};

/// One member of an archive, as the archive records it.
struct ArchiveMember {
    std::string name;                     ///< as stored, as UTF-8 (bytes that are not: "%XX")
    std::uint64_t size = 0;               ///< the content's size
    std::optional<std::uint64_t> packed;  ///< what it takes in the archive, where known
    std::optional<std::int64_t> mtime;    ///< modification time in seconds since 1970 (UTC)
    bool is_folder = false;
    bool encrypted = false;
    LinkKind link = LinkKind::None;
    std::string link_target;              ///< as stored, as UTF-8; "" when no link
};

/// The outcome of testing an archive.
struct TestResult {
    bool ok = true;
    std::string member;         ///< the member being read at the first fault; "" for the whole
    std::string error;          ///< the first fault's text
    std::uint64_t members = 0;  ///< members read to their end
    std::uint64_t bytes = 0;    ///< content bytes read
};

/// What a password is needed for when the archive at `path` is read.
enum class PasswordNeed {
    None,
    Content,  ///< some members are encrypted (a ZIP archive): listing works without it
    Listing,  ///< the whole file is encrypted: nothing can be read without it
};

/// What reading the archive at `path` needs a password for. Never throws (a file that cannot
/// be read needs none).
PasswordNeed password_need(const std::string& path) noexcept;

/// The members of the archive at `path`, in the archive's order. Throws NotFoundError and the
/// other FileSystemErrors for a file that cannot be read, ValueError for a file of no known
/// kind or an encrypted file without `password`, AuthenticationError for a wrong password, and
/// ExtractionError for an archive too damaged to list.
/// `zip_name_encoding` is the encoding of ZIP names without the UTF-8 flag, as for
/// RestoreOptions ("": guessed); an encoding that ICU does not know is a ValueError.
std::vector<ArchiveMember> list_archive(const std::string& path,
                                        const std::optional<std::string>& password = {},
                                        const std::string& zip_name_encoding = {});

/// list_archive() handing each member to `each` as it is read, in the archive's order, keeping
/// none: a listing of a million members holds little beyond what `each` keeps. Throws as
/// list_archive() does (members handed over before a failure stay handed over).
void for_each_member(const std::string& path, const std::function<void(ArchiveMember&&)>& each,
                     const std::optional<std::string>& password = {},
                     const std::string& zip_name_encoding = {});

/// The encodings this build decodes ZIP names without the UTF-8 flag in, for a chooser: the
/// common code pages of DOS and Windows in Western, Cyrillic and East Asian locales that this
/// build's converters know ("cp437" alone where it has none). Never throws.
std::vector<std::string> zip_name_encodings();

/// Reads every member of the archive at `path` to its end and checks what the format checks
/// (every CRC, the Zstandard checksums, every encryption tag, the sizes the headers declare),
/// writing nothing. The first fault ends the test and is given with the member being read.
/// Throws only for a file that cannot be opened (FileSystemError), is of no known kind or is
/// encrypted and `password` is absent (ValueError); everything met while reading, a wrong
/// password included, is a fault of the result. Calls `progress` with (bytes of the archive
/// read, its size), at most about once per percent, and (size, size) at the end.
TestResult test_archive(const std::string& path, const std::optional<std::string>& password = {},
                        const core::ProgressCB& progress = {},
                        const std::string& zip_name_encoding = {});

}  // namespace velkor::compression
