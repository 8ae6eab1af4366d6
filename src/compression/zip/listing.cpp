// The members of a ZIP archive for listing and testing, from one reading of its central
// directory: no libzip handle, one conversion per distinct modification time. libzip's naming
// is followed exactly; where a name would need libzip's own reading, the archive is listed
// the restore's way instead.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compression/internal.hpp"
#include "compression/zip/format.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace velkor::compression {

using namespace zip_format;

namespace {

// Whether libzip takes `name` for text: printable ASCII, tabs and line ends, and bytes beyond
// ASCII (their UTF-8 form checked apart); other control characters make it cp437.
bool libzip_text(std::string_view name, bool& beyond_ascii) {
    beyond_ascii = false;
    for (const char ch : name) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80) {
            beyond_ascii = true;
        } else if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
            return false;
        }
    }
    return true;
}

// The name libzip gives the entry (a Unicode Path field that stands for it, valid UTF-8 and
// ASCII names as they are) or, for one that is decoded here, the decoded name; nullopt where
// libzip's own reading decides: a Unicode Path field that does not stand or holds control
// characters, control characters in the name (libzip then reads it as cp437), a name flagged
// UTF-8 that is not, a name no converter decodes.
std::optional<std::string> own_name(const ZipCentralEntry& c, const std::string& encoding) {
    bool beyond_ascii = false;
    if ((c.flags & kUtf8Flag) != 0 && (!libzip_text(c.name, beyond_ascii) || !core::is_valid_utf8(c.name))) {
        return std::nullopt;  // libzip refuses the archive, or reads the name its own way
    }
    if (has_unicode_path(c.extra)) {
        std::optional<std::string> name = unicode_path(c);
        if (!name || !libzip_text(*name, beyond_ascii)) return std::nullopt;
        return name;
    }
    if (!libzip_text(c.name, beyond_ascii)) return std::nullopt;
    if (!beyond_ascii || core::is_valid_utf8(c.name)) return c.name;
    return _decode_zip_name(c.name, encoding);
}

}  // namespace

std::vector<ZipListedMember> _read_zip_listing(core::File& file, const std::string& name_encoding) {
    // The directory is read in blocks, one entry at a time, and only the members are kept: an
    // archive of a million members holds some 80 bytes of each beside its name. The names that
    // are decoded here (no UTF-8 flag, not UTF-8) settle their encoding together, so they are
    // named in a second reading, which only archives that have such names make.
    std::vector<ZipListedMember> members;
    std::vector<std::string> raw_names;
    DosClock clock;
    bool named = true;
    const auto opsys_of = [](const ZipCentralEntry& c) { return static_cast<std::uint8_t>(c.made_by >> 8); };
    const std::uint64_t directory_offset = _for_each_zip_central_entry(
        file,
        [&](ZipCentralEntry& c) {
            if (c.name.find('\0') != std::string::npos) {
                throw core::ExtractionError("Damaged archive: a member name holds a NUL byte: '" +
                                            core::escape_controls(c.name) + "'");
            }
            ZipListedMember& m = members.emplace_back();
            if (decoded_here(c)) {
                raw_names.push_back(c.name);
            } else if (named) {
                if (std::optional<std::string> name = own_name(c, {})) {
                    m.name = std::move(*name);
                } else {
                    named = false;
                }
            }
            m.size = c.size;
            m.packed = c.compressed_size;
            m.data = c.local_offset;  // until the layout check finds where the data begin
            m.mtime = clock.unix_time(c.dos_time, c.dos_date);
            m.crc = c.crc;
            m.method = c.method;
            m.encrypted = (c.flags & 0x0001) != 0;
            const std::optional<std::uint32_t> mode = unix_mode(c);
            const std::uint32_t type = mode ? *mode & kTypeMask : 0;
            m.is_folder = _dos_folder(opsys_of(c), c.external) || type == kFolderType;
            m.symlink = type == kLinkType;
        },
        [&](std::uint64_t count) { members.reserve(static_cast<std::size_t>(count)); });
    const std::vector<std::uint64_t> data = _check_zip_layout(
        file, directory_offset, members.size(),
        [&](std::size_t i) { return std::make_pair(members[i].data, members[i].packed); },
        [&](std::size_t i) { return members[i].name; });
    for (std::size_t i = 0; i < members.size(); ++i) members[i].data = data[i];

    if (!raw_names.empty() && named) {
        std::vector<std::string_view> views(raw_names.begin(), raw_names.end());
        const std::string encoding = _zip_names_encoding(views, name_encoding);
        std::size_t i = 0;
        (void)_for_each_zip_central_entry(file, [&](ZipCentralEntry& c) {
            ZipListedMember& m = members[i++];
            if (!named || !decoded_here(c)) return;
            if (std::optional<std::string> name = own_name(c, encoding)) {
                m.name = std::move(*name);
            } else {
                named = false;
            }
        });
    }
    for (ZipListedMember& m : members) {
        const char last = m.name.empty() ? '\0' : m.name.back();
        if (last == '/' || last == '\\') m.is_folder = true;
        if (m.is_folder) m.symlink = false;
    }
    if (!named) {
        const std::vector<ZipMember> listed = _list_zip_members(file.path(), name_encoding);
        if (listed.size() != members.size()) {
            unreadable(file, "Damaged ZIP archive (its central directory reads two ways)");
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            members[i].name = listed[i].name;
            members[i].is_folder = listed[i].is_folder;
        }
    }
    return members;
}

}  // namespace velkor::compression
