// The byte streams under every reader: the decoders check what their format checks, the
// decrypting stream hands out only verified chunks, reading ahead keeps data and faults in
// order, and archives are recognised by their content.
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "archive_fixtures.hpp"
#include "archive_tools.hpp"
#include "compression/archive_internal.hpp"
#include "core/errors.hpp"
#include "encryption/encryption.hpp"
#include "support.hpp"

namespace velkor::compression {
namespace {

namespace stdfs = std::filesystem;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;
using tools::q;
using tools::sh;

// Reads in pieces of up to 64 KiB until read() returns 0, the end of the stream. A fault leaves as
// an exception and the text decoded so far is dropped with it, so callers see either the whole
// content or an error.
std::string decode(const std::string& path, Compression c) {
    core::File file = core::File::open_read(path);
    std::unique_ptr<ByteSource> s = _decoder(c, std::make_unique<FileSource>(file));
    std::string out;
    char buf[65536];
    while (const std::size_t n = s->read(buf, sizeof buf)) out.append(buf, n);
    return out;
}

// What a stream followed by other data gives.
enum class Junk { Damage, Ignored, Decoded };

// One row describes a format to the tests: how to make a sample with the real tool, and which
// behaviour to expect of the decoder. The tests branch on the three last fields and not on the
// format's name, apart from the warning that gzip and bzip2 give.
struct Codec {
    const char* name;
    const char* tool;
    const char* command;  // packs the file named after it to standard output
    Compression compression;
    bool checked;         // the format has a check that sees a flipped byte and a cut
    bool concatenates;    // streams written one after the other read as one
    Junk junk;
};

// Compress and Lzma are unchecked because neither format stores a checksum, so a flipped byte may
// decode to other data without an error. The damage cases are left out for them.
constexpr Codec kCodecs[] = {
    {"Gzip", "gzip", "gzip -c", Compression::Gzip, true, true, Junk::Ignored},
    {"Bzip2", "bzip2", "bzip2 -c", Compression::Bzip2, true, true, Junk::Ignored},
    {"Xz", "xz", "xz -c", Compression::Xz, true, true, Junk::Damage},
    {"Zstd", "zstd", "zstd -q -c", Compression::Zstd, true, true, Junk::Damage},
    // pzstd begins with a skippable frame.
    {"Pzstd", "pzstd", "pzstd -q -c", Compression::Zstd, true, true, Junk::Damage},
    // Without an end marker, what follows is decoded as more codes.
    {"Compress", "compress", "compress -c -f", Compression::Compress, false, false, Junk::Decoded},
    {"Lz4", "lz4", "lz4 -q -c", Compression::Lz4, true, true, Junk::Ignored},
    {"Lzip", "lzip", "lzip -c", Compression::Lzip, true, true, Junk::Ignored},
    {"Lzma", "xz", "xz --format=lzma -c", Compression::Lzma, false, false, Junk::Ignored},
};

class DecoderTest : public support::TempDirTest, public ::testing::WithParamInterface<Codec> {
protected:
    void SetUp() override {
        support::TempDirTest::SetUp();
        // A skip in SetUp keeps the test body from running, so the tests themselves need not look
        // for the tool.
        if (!tools::have(GetParam().tool)) GTEST_SKIP() << GetParam().tool << " missing";
    }
    // The tool's output for `content`, as the file "name".
    std::string packed(const std::string& name, const std::string& content) {
        write_file(path(name + ".in"), content);
        // The command runs in root() with bare file names, so the input written above and the
        // output returned below are in the same directory.
        sh(std::string(GetParam().command) + " " + q(name + ".in") + " > " + q(name), root());
        return path(name);
    }
};

TEST_P(DecoderTest, GivesWhatTheToolPackedAndReadsConcatenatedStreamsAsOne) {
    const Codec& c = GetParam();
    // One MiB is sixteen times the buffer in decode(), so the content can only come out whole if
    // the decoder keeps its state from one read to the next.
    const std::string first = make_bytes(1 << 20, Shape::Text, 1);
    const std::string second = make_bytes(100000, Shape::Random, 2);
    const std::string a = packed("a", first);
    const std::string b = packed("b", second);
    // Sixteen bytes from the start must be enough to recognise the compression.
    EXPECT_EQ(_compression_of(read_file(a).substr(0, 16)), c.compression);
    EXPECT_EQ(decode(a, c.compression), first);
    if (c.concatenates) {
        // The two streams are joined with nothing in between, and the output must be both contents
        // in order, without stopping at the end of the first.
        write_file(path("ab"), read_file(a) + read_file(b));
        EXPECT_EQ(decode(path("ab"), c.compression), first + second);
    }
    // An empty input packs into a stream too.
    EXPECT_EQ(decode(packed("e", ""), c.compression), "");
}

TEST_P(DecoderTest, DataCutShortFlippedOrFollowedByJunkAreDamage) {
    const Codec& c = GetParam();
    // Incompressible data make every stored byte part of the content, so only the format's own
    // check can see a flipped one.
    const std::string content = make_bytes(1 << 20, Shape::Random, 4);
    const std::string original = packed("x", content);
    const std::string data = read_file(original);
    if (c.checked) {
        const struct {
            const char* what;
            std::string bytes;
        } damaged[] = {
            {"cut", data.substr(0, data.size() * 2 / 3)},
            {"cut before the trailer", data.substr(0, data.size() - 2)},
            {"flipped", [&] {
                 std::string d = data;
                 // The middle of the stream is far from the header and the trailer, so the flipped
                 // bit lands in packed content.
                 d[d.size() / 2] ^= 0x10;
                 return d;
             }()},
        };
        for (const auto& d : damaged) {
            write_file(path("bad"), d.bytes);
            EXPECT_THROW(decode(path("bad"), c.compression), core::ExtractionError) << d.what;
        }
    }
    write_file(path("junk"), data + "junk!");
    if (c.junk == Junk::Damage) {
        EXPECT_THROW(decode(path("junk"), c.compression), core::ExtractionError);
    } else if (c.junk == Junk::Decoded) {
        // The extra bytes may form valid codes, which add output after the content, or invalid
        // ones, which raise ExtractionError. Both are accepted, but output that does not begin
        // with the content is not.
        try {
            EXPECT_TRUE(decode(path("junk"), c.compression).starts_with(content));
        } catch (const core::ExtractionError&) {
        }
    } else {
        // As gunzip and bzip2 do: the content, and for those two a warning.
        EXPECT_EQ(decode(path("junk"), c.compression), content);
        // The other formats that ignore trailing data are checked for their content only, not for
        // a message.
        if (c.compression == Compression::Gzip || c.compression == Compression::Bzip2) {
            EXPECT_TRUE(console->contains("⚠️ Ignored the data that follow the end of the "));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecoderTest, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

// A separate fixture without parameters, so the padding test runs once and not for each codec.
class GzipDecoderTest : public support::TempDirTest {};

TEST_F(GzipDecoderTest, TakesZeroPaddingAfterTheLastMember) {
    if (!tools::have("gzip")) GTEST_SKIP() << "gzip missing";
    write_file(path("t"), "padded tape\n");
    // Tar pads archives with zeros to a full record of 10240 bytes, so such a tail is common on
    // gzipped tapes. It must neither add output nor count as a broken further member.
    sh("gzip -c t > t.gz && head -c 10240 /dev/zero >> t.gz", root());
    EXPECT_EQ(decode(path("t.gz"), Compression::Gzip), "padded tape\n");
}

// A source that gives `bytes` and then fails.
class FailingSource final : public ByteSource {
public:
    explicit FailingSource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::size_t read(void* buf, std::size_t n) override {
        // The end is reported by an exception and never by a return of 0, so a consumer cannot
        // mistake it for a normal end of stream. With empty bytes the very first read throws.
        if (at_ == bytes_.size()) throw core::ExtractionError("broken at the end");
        // The last piece may be shorter than asked for: ten bytes read four at a time come as 4, 4
        // and 2, and the next call throws.
        const std::size_t take = std::min(n, bytes_.size() - at_);
        std::memcpy(buf, bytes_.data() + at_, take);
        at_ += take;
        return take;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

TEST(ReadAhead, HandsOverEveryByteBeforeTheFault) {
    const std::string bytes = make_bytes(5 << 20, Shape::Random, 8);
    std::unique_ptr<ByteSource> ahead = _read_ahead(std::make_unique<FailingSource>(bytes));
    std::string got(bytes.size(), '\0');
    // The source may already have failed while these 5 MiB are still being handed over; the fault
    // must not cut them short.
    EXPECT_EQ(ahead->read_full(got.data(), got.size()), bytes.size());
    EXPECT_EQ(got, bytes);
    char more;
    // Only the read after the last good byte may show the fault, and with the type the source
    // threw.
    EXPECT_THROW(ahead->read(&more, 1), core::ExtractionError);
}

TEST(ReadAhead, StopsWhenTheReaderGoesAwayEarly) {
    // A reader that stops after a few bytes must not wait for the whole stream.
    auto endless = std::make_unique<FailingSource>(make_bytes(64 << 20, Shape::Zeros));
    std::unique_ptr<ByteSource> ahead = _read_ahead(std::move(endless));
    char buf[16];
    EXPECT_EQ(ahead->read(buf, sizeof buf), sizeof buf);
    // The check is that this call returns while most of the source is unread. Nothing is asserted
    // after it, so a reader that waits for ever would show as a hanging test.
    ahead.reset();
}

class DecryptingSourceTest : public support::TempDirTest {};

TEST_F(DecryptingSourceTest, GivesThePlainContentAndStopsAtTheFirstBadChunk) {
    // The size is two full chunks of 1048576 bytes and a last one of 524288, which covers both
    // full and partial chunks.
    const std::string plain = make_bytes(2621440, Shape::Random, 11);  // three chunks
    write_file(path("p"), plain);
    encryption::encrypt_file(path("p"), path("e"), "right");
    {
        core::File file = core::File::open_read(path("e"));
        std::unique_ptr<ByteSource> s = _decrypting_source(file, "right");
        EXPECT_EQ(s->drain(), plain.size());
    }
    {
        core::File file = core::File::open_read(path("e"));
        // Creating the source and draining it are one expression, so the test accepts the error
        // from either step.
        EXPECT_THROW(_decrypting_source(file, "wrong")->drain(), core::AuthenticationError);
    }
    // Altered in the second chunk: the first chunk's bytes come, then the fault.
    tools::flip_byte(path("e"), encryption::HEADER_LEN + 4 + 1048576 + 16 + 4 + 100);
    core::File file = core::File::open_read(path("e"));
    std::unique_ptr<ByteSource> s = _decrypting_source(file, "right");
    std::string first(1048576, '\0');
    // Asking for exactly one chunk keeps this read away from the altered one, so all of it must
    // arrive.
    EXPECT_EQ(s->read_full(first.data(), first.size()), first.size());
    EXPECT_EQ(first, plain.substr(0, first.size()));
    char more;
    // The next byte would come from the second chunk, so the error must come before any of that
    // chunk is handed out.
    EXPECT_THROW(s->read(&more, 1), core::AuthenticationError);

    // The file was altered above, but the cut leaves only 100 bytes after the header, well before
    // the flipped byte. What is tested is the missing data, which gives a ValueError and not an
    // AuthenticationError.
    write_file(path("cut"), read_file(path("e")).substr(0, encryption::HEADER_LEN + 100));
    core::File cut = core::File::open_read(path("cut"));
    EXPECT_THROW(_decrypting_source(cut, "right")->drain(), core::ValueError);
}

TEST(StreamHeader, ReadsTheRecordAndRefusesABrokenHeader) {
    const Record record = fixtures::record_of("report.pdf", false);
    const std::string header = _metadata_header(record);
    struct Bytes final : ByteSource {
        explicit Bytes(std::string b) : b_(std::move(b)) {}
        std::size_t read(void* buf, std::size_t n) override {
            // At the end take is 0, which reads as a normal end of stream, so a header that is cut
            // short reaches the parser as missing data and not as a fault of the source.
            const std::size_t take = std::min(n, b_.size() - at_);
            std::memcpy(buf, b_.data() + at_, take);
            at_ += take;
            return take;
        }
        std::string b_;
        std::size_t at_ = 0;
    };
    // The bytes after the header stand for the packed data. The length must leave them out, since
    // it tells where that data begins.
    Bytes good(header + "frame");
    const StreamHeader h = _read_stream_header(good);
    EXPECT_EQ(h.record, record);
    EXPECT_EQ(h.length, header.size());
    // A header is "QK_META:", a length of four bytes with the lowest first, the JSON text and
    // ":QK_END". Ten characters therefore end inside the length, and taking off 7 removes the
    // whole end marker. The huge length is 0x7fffffff, or 2147483647, followed by only two bytes.
    // The last case needs its explicit size of 21 (8 + 4 + 2 + 7) because the string contains zero
    // bytes.
    const std::string broken[] = {
        header.substr(0, 10),                                  // cut in the length
        header.substr(0, header.size() - 3),                   // cut in the end marker
        header.substr(0, header.size() - 7) + ":QK_EXX",       // wrong end marker
        std::string("QK_META:") + std::string("\xff\xff\xff\x7f", 4) + "{}",  // a huge length
        std::string("QK_META:\x02\0\0\0[]:QK_END", 21),        // no object
    };
    for (const std::string& b : broken) {
        Bytes s(b);
        // The length of the broken header goes into the message to show which case failed.
        EXPECT_THROW(_read_stream_header(s), core::ExtractionError) << b.size();
    }
}

class ForeignFormatTest : public support::TempDirTest {};

TEST_F(ForeignFormatTest, TellsFormatsByContentAndLeavesTheEngineItsOwn) {
    write_file(path("tree/a.txt"), make_bytes(5000, Shape::Text));
    // Each script writes a file called "x" with no extension, so only the content can give the
    // answer. Where the outer layer is a compression, the expected name also depends on what is
    // inside: the same gzip gives "tar.gz" around a tar and "gz" around a plain file.
    const struct {
        const char* tool;
        const char* script;  // writes the file "x"
        std::optional<std::string> format;
    } cases[] = {
        {"tar", "tar -cf x tree", "tar"},
        {"tar", "tar -czf x tree", "tar.gz"},
        {"tar", "tar -cjf x tree", "tar.bz2"},
        {"tar", "tar -cJf x tree", "tar.xz"},
        {"zstd", "tar --zstd -cf x tree", "tar.zst"},
        {"cpio", "find tree | cpio -o --quiet > x", "cpio"},
        {"7zz", "7zz a -bd x.7z tree >/dev/null && mv x.7z x", "7z"},
        {"genisoimage", "genisoimage -quiet -o x tree", "iso"},
        {"gzip", "gzip -c tree/a.txt > x", "gz"},
        {"bzip2", "bzip2 -c tree/a.txt > x", "bz2"},
        {"xz", "xz -c tree/a.txt > x", "xz"},
        {"zstd", "zstd -q -c tree/a.txt > x", "zst"},
        {"pzstd", "tar -cf - tree | pzstd -q -c > x", "tar.zst"},
        {"compress", "tar -cf - tree | compress -c > x", "tar.Z"},
        {"lz4", "tar -cf - tree | lz4 -q -c > x", "tar.lz4"},
        {"lzip", "tar -cf - tree | lzip -c > x", "tar.lz"},
        {"xz", "tar -cf - tree | xz --format=lzma -c > x", "tar.lzma"},
        {"compress", "compress -c tree/a.txt > x", "Z"},
        {"lz4", "lz4 -q -c tree/a.txt > x", "lz4"},
        {"lzip", "lzip -c tree/a.txt > x", "lz"},
        {"xz", "xz --format=lzma -c tree/a.txt > x", "lzma"},
        {"ar", "ar rc x tree/a.txt", "ar"},
        {"bsdtar", "bsdtar --format xar -cf x tree", "xar"},
        {"bsdtar", "bsdtar --format warc -cf x tree", "warc"},
        // Read only through programs this one never starts, or describing files of this
        // machine instead of holding them.
        {"lzop", "tar -cf - tree | lzop -c > x", std::nullopt},
        {"bsdtar", "bsdtar --format mtree -cf x tree", std::nullopt},
        {"zip", "zip -q -r x.zip tree && mv x.zip x", std::nullopt},
        {"sh", "printf 'QK_META:' > x && cat tree/a.txt >> x", std::nullopt},
        {"sh", "printf 'VELENC1' > x && cat tree/a.txt >> x", std::nullopt},
        {"sh", "cat tree/a.txt > x", std::nullopt},
        {"sh", "head -c 70000 /dev/urandom > x", std::nullopt},
        {"sh", ": > x", std::nullopt},
    };
    for (const auto& c : cases) {
        // A missing tool drops only its own rows; a skip here would end the whole test.
        if (!tools::have(c.tool)) continue;
        // Without this a row could work on the file of the row before it; "ar rc", for one, adds
        // to an archive that exists.
        stdfs::remove(path("x"));
        sh(c.script, root());
        EXPECT_EQ(_foreign_format(path("x")), c.format) << c.script;
    }
    for (const char* rar : {"test_read_format_rar.rar", "test_read_format_rar5_solid.rar"}) {
        const auto f = _foreign_format(std::string(VELKOR_RAR_FIXTURES) + "/" + rar);
        // Either name is accepted for either fixture, so this shows that RAR is recognised but not
        // which of the two versions is reported.
        EXPECT_TRUE(f == "rar" || f == "rar5") << rar;
    }
    // A missing path and a directory give no format, just like an unknown file, and must not
    // throw.
    EXPECT_EQ(_foreign_format(path("missing")), std::nullopt);
    EXPECT_EQ(_foreign_format(path("tree")), std::nullopt);
}

}  // namespace
}  // namespace velkor::compression
