// Any bytes as a 7z archive: the layout reader gives a layout that agrees with itself, or
// nothing; the LZMA2 chunk scan gives pieces inside their folder, or none; an archive with a
// layout is then restored into a fresh folder (unless a coder names a dictionary larger than a
// fuzzer lets one allocation be), which either succeeds or raises core::Error.
// None of them crashes, hangs or leaks. The checks of the start header and of the header are
// set right before the bytes are written, so that changed headers are read and not only
// refused for their CRC.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compression/archive_internal.hpp"
#include "core/errors.hpp"
#include "core/file.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;
using namespace velkor::compression;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sevenzip_header_fuzz: %s\n", what);
    std::abort();
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The input with the CRC of its header (where the start header points inside the input) and
// the CRC of its start header set.
std::vector<std::uint8_t> with_checks(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out(data, data + size);
    if (size < 32 || std::memcmp(data, "7z\xBC\xAF\x27\x1C", 6) != 0) return out;
    const std::uint64_t offset = le(data + 12, 8);
    const std::uint64_t length = le(data + 20, 8);
    if (offset <= size - 32 && length <= size - 32 - offset) {
        put32(out.data() + 28, crc32(out.data() + 32 + offset, static_cast<std::size_t>(length)));
    }
    put32(out.data() + 8, crc32(out.data() + 12, 20));
    return out;
}

void check(const SevenZipLayout& layout) {
    for (const SevenZipLayout::File& f : layout.files) {
        if (f.folder < -1 || f.folder >= static_cast<std::int64_t>(layout.folders.size())) {
            fail("a file in no folder of the layout");
        }
        if (f.folder < 0) continue;
        const std::uint64_t unpacked = layout.folders[static_cast<std::size_t>(f.folder)].unpacked;
        if (f.offset > unpacked || f.size > unpacked - f.offset) fail("a file beyond its folder");
    }
    for (const SevenZipLayout::Folder& f : layout.folders) {
        if (f.dictionary > std::max<std::uint64_t>(f.unpacked, 4096)) fail("a dictionary beyond its folder");
    }
}

void check(const std::vector<SevenZipPiece>& pieces, const SevenZipLayout::Folder& folder) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].packed >= folder.pack_size || pieces[i].unpacked > folder.unpacked) {
            fail("a piece beyond its folder");
        }
        if (i > 0 && (pieces[i].packed <= pieces[i - 1].packed ||
                      pieces[i].unpacked < pieces[i - 1].unpacked)) {
            fail("pieces out of order");
        }
    }
    if (!pieces.empty() && (pieces[0].packed != 0 || pieces[0].unpacked != 0)) {
        fail("a first piece that is not the stream's start");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path box = fs::path(velkor::fuzz::scratch()) / "box";
    fs::remove_all(box);
    fs::create_directories(box);
    const std::vector<std::uint8_t> bytes = with_checks(data, size);
    const std::string archive = velkor::fuzz::write_bytes(box / "in.7z", bytes.data(), bytes.size());
    std::optional<SevenZipLayout> layout;
    {
        velkor::core::File file = velkor::core::File::open_read(archive);
        layout = _seven_zip_layout(file);
        if (!layout) return 0;
        check(*layout);
        for (const SevenZipLayout::Folder& f : layout->folders) {
            if (f.lzma2) check(_lzma2_pieces(file, f), f);
        }
    }
    // libarchive gives its decoders the dictionary a coder names, whatever the folder's size:
    // where that passes the fuzzer's limit on one allocation, the restore is left out.
    constexpr std::uint64_t kDictionaryMax = std::uint64_t{1} << 30;
    if (layout->header_dictionary > kDictionaryMax) return 0;
    for (const SevenZipLayout::Folder& f : layout->folders) {
        if (f.claimed_dictionary > kDictionaryMax) return 0;
    }
    try {
        (void)_extract_foreign(archive, (box / "out").string(), velkor::core::OnExisting::KeepBoth);
    } catch (const velkor::core::Error&) {
    }
    return 0;
}
