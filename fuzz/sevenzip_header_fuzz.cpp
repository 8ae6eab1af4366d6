// Any bytes as a 7z archive: the layout reader gives a layout that agrees with itself, or
// nothing; the LZMA2 chunk scan gives pieces inside their folder, or none; an archive with a
// layout is then restored into a fresh folder, which either succeeds or raises core::Error.
// None of them crashes, hangs or leaks.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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
    const std::string archive = velkor::fuzz::write_bytes(box / "in.7z", data, size);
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
    try {
        (void)_extract_foreign(archive, (box / "out").string(), velkor::core::OnExisting::KeepBoth);
    } catch (const velkor::core::Error&) {
    }
    return 0;
}
