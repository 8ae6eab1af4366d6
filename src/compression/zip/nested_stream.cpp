// The nested mode's outer ZIP, written around its Zstandard-mode member as the encoder
// produces it: one pass over the input, and no inner file anywhere. Restoring reads a stored
// member where it lies in the archive.
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compression/archive_internal.hpp"
#include "compression/internal.hpp"
#include "compression/zip/members.hpp"
#include "compression/zip/format.hpp"
#include "core/errors.hpp"
#include "core/file.hpp"
#include "core/text.hpp"

namespace velkor::compression {

using namespace zip_format;

namespace {

// This becomes the high half of the central header's external attributes, which is where a
// Unix-made archive keeps its mode; end() shifts it left by 16.
constexpr std::uint32_t kMode = kRegularFile | 0644;

}  // namespace

// Both lengths go into 16-bit fields of the headers, so a comment or name that cannot fit is
// refused here, before any byte reaches the output.
NestedZipWriter::NestedZipWriter(std::string name, std::time_t mtime, std::string comment,
                                 StoredZipLimits limits)
    : name_(std::move(name)), mtime_(mtime), comment_(std::move(comment)), limits_(limits) {
    if (comment_.size() > ZIP_COMMENT_MAX) {
        throw core::ValueError("ZIP comment of " + std::to_string(comment_.size()) +
                               " bytes exceeds the 65535 bytes the format allows");
    }
    if (name_.size() > 0xFFFF) throw core::ValueError("A member name is longer than a ZIP archive holds");
}

// The fields a local and a central header share, from "version needed" to the name's length.
static void common_fields(std::string& h, const std::string& name, const DosTime& t, bool zip64,
                          std::uint32_t crc, std::uint64_t size) {
    put16(h, zip64 ? kNeededZip64 : kNeeded);
    put16(h, name_flags(name));
    put16(h, 0);  // stored
    put16(h, t.time);
    put16(h, t.date);
    put32(h, crc);
    // 0xFFFFFFFF is the format's mark that the real value stands in the ZIP64 extra field.
    put32(h, zip64 ? 0xFFFFFFFF : size);
    put32(h, zip64 ? 0xFFFFFFFF : size);
    put16(h, name.size());
}

// Writes the local header at the output's current position, which need not be 0, and resets the
// CRC and the count. It has to run before write() and end(), since both build on start_, zip64_
// and the totals set here.
void NestedZipWriter::begin(core::File& out, std::uint64_t most) {
    start_ = out.position();
    // Decided from the upper bound, because the header's length cannot change once member bytes
    // follow it. With the default limits a `most` of 5,000,000,000 reserves the ZIP64 field, and
    // it stays even if the member ends up at 1,000 bytes.
    zip64_ = most >= limits_.zip64_from;
    crc_ = 0;
    size_ = 0;
    // The CRC and the sizes are zero until end() fills them in.
    std::string h;
    put32(h, kLocalSignature);
    common_fields(h, name_, dos_time(mtime_), zip64_, 0, 0);
    // The extra field takes 20 bytes: a 2-byte id, a 2-byte length and two 8-byte sizes.
    put16(h, zip64_ ? 20 : 0);
    h += name_;
    if (zip64_) {
        put16(h, 0x0001);
        put16(h, 16);
        put64(h, 0);
        put64(h, 0);
    }
    out.write_all(h.data(), h.size());
}

// Passes the bytes through unchanged while adding them to the running CRC-32 and size. The
// member's bytes must all come through here, directly after the header, because end() computes the
// central directory's position from size_ instead of asking the file.
void NestedZipWriter::write(core::File& out, const char* data, std::size_t n) {
    crc_ = static_cast<std::uint32_t>(
        crc32_z(crc_, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(n)));
    size_ += n;
    out.write_all(data, n);
}

void NestedZipWriter::end(core::File& out) {
    // Without the ZIP64 field there is no room for a size this large, so the archive is given up
    // before its central directory is written.
    if (!zip64_ && size_ >= limits_.zip64_from) {
        throw core::Error("The nested archive's member outgrew the room its header left");
    }
    const DosTime t = dos_time(mtime_);
    const std::uint64_t header = kLocalHeader + name_.size() + (zip64_ ? 20 : 0);
    // For example, a 5-byte name, a member of 100 bytes, start_ 0 and no ZIP64 field give 30 + 5 +
    // 100 = 135.
    const std::uint64_t central_offset = start_ + header + size_;
    const bool zip64_offset = start_ >= limits_.zip64_from;
    const std::size_t extra = (zip64_ ? 16 : 0) + (zip64_offset ? 8 : 0);

    std::string h;
    put32(h, kCentralSignature);
    put16(h, kMadeBy);
    common_fields(h, name_, t, zip64_ || zip64_offset, crc_, size_);
    put16(h, extra > 0 ? 4 + extra : 0);
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, static_cast<std::uint64_t>(kMode) << 16);
    put32(h, zip64_offset ? 0xFFFFFFFF : start_);
    h += name_;
    if (extra > 0) {
        put16(h, 0x0001);
        put16(h, extra);
        if (zip64_) {
            put64(h, size_);
            put64(h, size_);
        }
        if (zip64_offset) put64(h, start_);
    }
    // Taken before the end records are appended to the same buffer; later, h.size() would count
    // them too.
    const std::uint64_t central_size = h.size();
    // There is one member, so the count alone asks for ZIP64 records only when the limit is
    // lowered to 1 or less.
    const bool zip64_end = central_offset >= limits_.zip64_from || 1 >= limits_.zip64_count_from;
    if (zip64_end) {
        put32(h, kZip64EndSignature);
        // The record's own size leaves out its 4-byte signature and this 8-byte field.
        put64(h, kZip64EndRecord - 12);
        put16(h, kNeededZip64);
        put16(h, kNeededZip64);
        put32(h, 0);
        put32(h, 0);
        put64(h, 1);
        put64(h, 1);
        put64(h, central_size);
        put64(h, central_offset);
        put32(h, kZip64LocatorSignature);
        put32(h, 0);
        // The locator points at the ZIP64 end record, which starts right where the central
        // directory ends.
        put64(h, central_offset + central_size);
        put32(h, 1);
    }
    const bool many = 1 >= limits_.zip64_count_from;
    put32(h, kEndSignature);
    put16(h, 0);
    put16(h, 0);
    put16(h, many ? 0xFFFF : 1);
    put16(h, many ? 0xFFFF : 1);
    put32(h, central_size);
    put32(h, central_offset >= limits_.zip64_from ? 0xFFFFFFFF : central_offset);
    put16(h, comment_.size());
    h += comment_;
    out.write_all(h.data(), h.size());
    // Remembered because the patches below move the position back; the last seek returns here, so
    // the output is left positioned after the whole archive.
    const std::uint64_t end_of_archive = out.position();

    // The local header's CRC and sizes (in its ZIP64 field when it has one).
    std::string fields;
    put32(fields, crc_);
    if (!zip64_) {
        put32(fields, size_);
        put32(fields, size_);
    }
    // The CRC lies 14 bytes into the local header, after the signature (4) and five 2-byte fields;
    // the two 32-bit sizes follow it directly. With a ZIP64 field only the CRC is overwritten, and
    // the sizes keep their 0xFFFFFFFF marks.
    out.seek(start_ + 14);
    out.write_all(fields.data(), fields.size());
    if (zip64_) {
        std::string sizes;
        put64(sizes, size_);
        put64(sizes, size_);
        // The 4 bytes skipped are the extra field's id and length.
        out.seek(start_ + kLocalHeader + name_.size() + 4);
        out.write_all(sizes.data(), sizes.size());
    }
    out.seek(end_of_archive);
}

}  // namespace velkor::compression

namespace velkor::compression {

// Finds where the first member's data lies, so that it can be read in place. An empty result
// covers an unsuitable member as well as any standard exception from opening or parsing the
// archive.
std::optional<FileRegion> _stored_nested_member(const std::string& archive) {
    try {
        core::File file = core::File::open_read(archive);
        const ZipCentralDirectory directory = _read_zip_central_directory(file);
        if (directory.entries.empty()) return std::nullopt;
        const ZipCentralEntry& e = directory.entries.front();
        const bool encrypted = (e.flags & 0x0001) != 0 || e.aes_version != 0;
        // The region can stand for the member only if its bytes are there as they are: stored, not
        // encrypted, equal in both sizes, and not a folder.
        if (e.method != 0 || encrypted || e.compressed_size != e.size ||
            (!e.name.empty() && e.name.back() == '/')) {
            return std::nullopt;
        }
        const std::vector<std::uint64_t> data = _check_zip_layout(file, directory);
        return FileRegion{data.front(), e.size, e.crc};
    } catch (const std::exception&) {
        // The staged restore reads it and tells what is wrong in its own words.
        return std::nullopt;
    }
}

}  // namespace velkor::compression

namespace velkor::compression {

namespace {

// The bytes of a region from `from` on; at the region's end its CRC-32, which covers the bytes
// before `from` too, must hold.
class RegionSource final : public ByteSource {
public:
    // `from` is an offset in the file, not in the region, and must lie within the region, as the
    // unsigned subtractions here and in read() rely on it. The bytes before it are read into
    // memory at once to start the CRC, so a late start costs that much memory.
    RegionSource(core::File& file, const FileRegion& region, std::uint64_t from,
                 core::ProgressCB progress)
        : file_(file), region_(region), position_(from), progress_(std::move(progress)) {
        std::string head(static_cast<std::size_t>(from - region.begin), '\0');
        if (file_.read_at(head.data(), head.size(), region.begin) != head.size()) fail();
        crc_ = crc_of(0, head.data(), head.size());
    }

    std::size_t read(void* buf, std::size_t n) override {
        const std::uint64_t end = region_.begin + region_.size;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, end - position_));
        // A `want` of 0 is taken as the region's end, so callers must ask for at least one byte.
        // The CRC is checked only on this last call; a reader that stops earlier has not verified
        // the data.
        if (want == 0) {
            if (crc_ != region_.crc) fail();
            return 0;
        }
        const std::size_t got = file_.read_at(buf, want, position_);
        // Bytes of the region are still due here, so the file is shorter than the region says.
        if (got == 0) fail();
        crc_ = crc_of(crc_, static_cast<const char*>(buf), got);
        position_ += got;
        // Progress counts from the region's start, so a read resumed at byte 400 of 1,000 that
        // gets 100 bytes reports 500 of 1,000.
        core::report(progress_, static_cast<std::int64_t>(position_ - region_.begin),
                     static_cast<std::int64_t>(region_.size));
        return got;
    }

private:
    static std::uint32_t crc_of(std::uint32_t crc, const char* data, std::size_t n) {
        return static_cast<std::uint32_t>(
            crc32_z(crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(n)));
    }
    [[noreturn]] void fail() const {
        throw core::ExtractionError("Damaged archive: the member fails its CRC check: '" +
                                    file_.path() + "'");
    }

    core::File& file_;
    FileRegion region_;
    std::uint64_t position_;
    core::ProgressCB progress_;
    std::uint32_t crc_ = 0;
};

}  // namespace

// The source keeps a reference to `file`, which must outlive it, but its own copy of `region`.
// Creating it can already throw, when the bytes before `from` cannot be read in full.
std::unique_ptr<ByteSource> _region_source(core::File& file, const FileRegion& region,
                                           std::uint64_t from, core::ProgressCB progress) {
    return std::make_unique<RegionSource>(file, region, from, std::move(progress));
}

}  // namespace velkor::compression
