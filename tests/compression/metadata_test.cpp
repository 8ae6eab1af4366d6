/*
 * Checks the record that describes an archive's input, from its making to its reading back. A path
 * becomes a Record, the Record becomes JSON text, and that text is either framed as a binary
 * header at the front of a .tq file or prefixed to form a ZIP archive comment; the two readers
 * must then give back an equal Record. Where no usable record is found they give an empty one, and
 * the tests pin down which of those cases also warn on the console. Console lines add up across
 * calls, so a test that reads more than once clears them in between.
 */
#include <unistd.h>
#include <zip.h>

#include <filesystem>

#include "compression/internal.hpp"
#include "core/paths.hpp"
#include "support.hpp"

namespace velkor::compression {
namespace {

using support::read_file;
using support::write_file;

// The members are set in the order the serialised text must show them. Record keeps insertion
// order, so moving an assignment here changes the bytes that the exact comparisons see.
Record record_of(const std::string& name, const std::string& stem, const std::string& suffix,
                 bool is_folder, const std::string& full_path) {
    Record r = Record::object();
    r["original_name"] = name;
    r["original_stem"] = stem;
    r["original_suffix"] = suffix;
    r["is_folder"] = is_folder;
    r["qk_version"] = "1.1";
    r["full_path"] = full_path;
    return r;
}

// The record is the input and text the JSON expected for it; name serves to label a failure.
struct TextCase {
    const char* name;
    Record record;
    const char* text;
};

TEST(MetadataJsonText, IsByteExact) {
    const TextCase cases[] = {
        {"accented",
         record_of("Café.txt", "Café", ".txt", false, "/home/u/Café.txt"),
         R"({"original_name": "Caf\u00e9.txt", "original_stem": "Caf\u00e9", )"
         R"("original_suffix": ".txt", "is_folder": false, "qk_version": "1.1", )"
         R"("full_path": "/home/u/Caf\u00e9.txt"})"},
        {"windows path",
         record_of("a.txt", "a", ".txt", false, "C:\\Data\\a.txt"),
         R"({"original_name": "a.txt", "original_stem": "a", "original_suffix": ".txt", )"
         R"("is_folder": false, "qk_version": "1.1", "full_path": "C:\\Data\\a.txt"})"},
        {"above U+FFFF and a folder",
         record_of("\xF0\x9F\x98\x80 x", "\xF0\x9F\x98\x80 x", "", true, "/a/b"),
         R"({"original_name": "\ud83d\ude00 x", "original_stem": "\ud83d\ude00 x", )"
         R"("original_suffix": "", "is_folder": true, "qk_version": "1.1", "full_path": "/a/b"})"},
        {"controls, quotes and solidus",
         record_of("q\"\\/\b\f\n\r\t\x01\x7F\xC2\x85", "s", "", false, "/"),
         R"({"original_name": "q\"\\/\b\f\n\r\t\u0001\u007f\u0085", "original_stem": "s", )"
         R"("original_suffix": "", "is_folder": false, "qk_version": "1.1", "full_path": "/"})"},
        // A file name need not be UTF-8; its stray bytes become U+FFFD so the text parses back.
        {"invalid UTF-8",
         record_of("a\xFF.txt", "a\xFF", ".txt", false, "/a\xFF.txt"),
         R"({"original_name": "a\ufffd.txt", "original_stem": "a\ufffd", )"
         R"("original_suffix": ".txt", "is_folder": false, "qk_version": "1.1", )"
         R"("full_path": "/a\ufffd.txt"})"},
    };
    for (const TextCase& c : cases) {
        const std::string text = _metadata_json_text(c.record);
        EXPECT_EQ(text, c.text) << c.name;
        // Parsing back must find the six members again, which also shows that replacing stray
        // bytes leaves valid JSON.
        EXPECT_EQ(Record::parse(text).size(), 6u) << c.name;
        // The ZIP form is the marker and the text alone: the ZIP format stores the comment's
        // length itself, so neither a length nor an end marker is added.
        EXPECT_EQ(_metadata_comment(c.record), std::string("QK_META:") + c.text) << c.name;
    }
}

class MetadataTest : public support::TempDirTest {};

// The suffix starts at the last dot, so archive.tar.gz splits into archive.tar and .gz, for
// folders too. A dot that opens or ends the name starts no suffix. A trailing slash is dropped
// before the name is taken, a missing path counts as a file, and the root is a folder with an
// empty name.
TEST_F(MetadataTest, DictDescribesFilesFoldersAndMissingPaths) {
    write_file(path("report.final.pdf"), "x");
    std::filesystem::create_directories(path("my.photos"));
    struct Case {
        std::string path;
        std::string name, stem, suffix;
        bool is_folder;
    };
    const Case cases[] = {
        {path("report.final.pdf"), "report.final.pdf", "report.final", ".pdf", false},
        {path("my.photos"), "my.photos", "my", ".photos", true},
        {path("my.photos") + "/", "my.photos", "my", ".photos", true},
        {path("missing/archive.tar.gz"), "archive.tar.gz", "archive.tar", ".gz", false},
        {path(".profile"), ".profile", ".profile", "", false},
        {path("notes."), "notes.", "notes.", "", false},
        {"/", "", "", "", true},
    };
    for (const Case& c : cases) {
        const Record r = _create_metadata_dict(c.path);
        // Gathered into a vector, not a set, because the order of the keys is part of what is
        // checked: it decides the serialised text.
        std::vector<std::string> keys;
        for (const auto& item : r.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"original_name", "original_stem",
                                                  "original_suffix", "is_folder", "qk_version",
                                                  "full_path"}));
        EXPECT_EQ(r["original_name"], c.name) << c.path;
        EXPECT_EQ(r["original_stem"], c.stem) << c.path;
        EXPECT_EQ(r["original_suffix"], c.suffix) << c.path;
        EXPECT_EQ(r["is_folder"], c.is_folder) << c.path;
        EXPECT_EQ(r["qk_version"], "1.1");
        EXPECT_EQ(r["full_path"], c.name) << c.path;
    }
}

// The record travels with the archive: it names the input, never the folder the input came
// from (the sender's user name and folder layout). Relative and absolute inputs alike.
TEST_F(MetadataTest, FullPathHoldsTheInputsOwnNameOnly) {
    write_file(path("Private/taxes-2026.txt"), "x");
    const std::string cwd = std::filesystem::current_path().string();
    // The working directory belongs to the whole process, so it is put back as soon as the
    // relative path has been resolved, before the checks.
    ASSERT_EQ(::chdir(path("Private").c_str()), 0);
    const Record relative = _create_metadata_dict("../Private/./taxes-2026.txt");
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    const char* expected =
        R"({"original_name": "taxes-2026.txt", "original_stem": "taxes-2026", )"
        R"("original_suffix": ".txt", "is_folder": false, "qk_version": "1.1", )"
        R"("full_path": "taxes-2026.txt"})";
    EXPECT_EQ(_metadata_json_text(relative), expected);
    EXPECT_EQ(_metadata_json_text(_create_metadata_dict(path("Private/taxes-2026.txt"))), expected);
}

// The header is an 8-byte marker, a 4-byte length with the lowest byte first, the text and a
// 7-byte end marker, hence 19 bytes more than the text.
TEST_F(MetadataTest, HeaderRoundTripsThroughTheReader) {
    write_file(path("Café.txt"), "x");
    std::filesystem::create_directories(path("Photos"));
    for (const std::string& subject : {path("Café.txt"), path("Photos")}) {
        const Record record = _create_metadata_dict(subject);
        const std::string header = _metadata_header(record);
        const std::string text = _metadata_json_text(record);
        // Fatal on failure, since the fixed offsets below would otherwise read past a header that
        // is too short.
        ASSERT_EQ(header.size(), 19 + text.size());
        EXPECT_EQ(header.substr(0, 8), "QK_META:");
        // Read as unsigned bytes, because a plain char may be signed. The text for Café.txt is 162
        // bytes long, so its first length byte is 0xA2, which would turn negative and spoil the
        // sum.
        const auto* len = reinterpret_cast<const unsigned char*>(header.data() + 8);
        EXPECT_EQ(len[0] | (len[1] << 8) | (len[2] << 16) | (len[3] << 24),
                  static_cast<int>(text.size()));
        EXPECT_EQ(header.substr(12 + text.size()), ":QK_END");
        for (const char c : text) {
            EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << int(c);
        }

        // What follows the header is no real compressed stream: the reader has to stop at the
        // header and report where the stream begins.
        write_file(path("a.tq"), header + "stream bytes");
        console->clear();
        const auto [read_back, offset] = _extract_metadata_from_zstd(path("a.tq"));
        EXPECT_EQ(read_back, record);
        EXPECT_EQ(offset, header.size());
        const bool folder = subject == path("Photos");
        EXPECT_EQ(console->lines(),
                  (std::vector<std::string>{
                      "📝 Found embedded metadata: " + core::final_component(subject),
                      std::string("📝 Metadata details: folder=") + (folder ? "True" : "False") +
                          ", version=1.1"}));
    }
}

// The defaults appear in the console lines only; the returned record stays empty. The offset is 19
// bytes of framing plus 2 for the text {}.
TEST_F(MetadataTest, MissingMembersAreShownWithTheirDefaults) {
    write_file(path("a.tq"), _metadata_header(Record::object()));
    const auto [record, offset] = _extract_metadata_from_zstd(path("a.tq"));
    EXPECT_EQ(record, Record::object());
    EXPECT_EQ(offset, 21u);
    EXPECT_EQ(console->lines(), (std::vector<std::string>{
                                    "📝 Found embedded metadata: unknown",
                                    "📝 Metadata details: folder=False, version=1.0"}));
}

// Frames arbitrary text, which _metadata_header can't do as it takes a Record. The length goes out
// lowest byte first, so {} gives the bytes 02 00 00 00.
std::string header_around(const std::string& text) {
    std::string h = "QK_META:";
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int s = 0; s < 32; s += 8) h += static_cast<char>((n >> s) & 0xFF);
    return h + text + ":QK_END";
}

// A header that is absent, cut short or wrongly framed passes in silence, as a plain file may look
// like that. Once the framing holds but the text is not a JSON object in UTF-8, the reader warns.
// Both give offset 0.
TEST_F(MetadataTest, FilesWithoutAUsableHeaderGiveNoRecord) {
    struct Case {
        const char* name;
        std::string content;
        bool warns;
    };
    std::string claims_more = "QK_META:";
    // Lowest byte first this is 0x7FFFFFFF, about 2 GiB, in a file of 21 bytes. The claimed length
    // has to be held against the file's size.
    claims_more += std::string("\xFF\xFF\xFF\x7F", 4);
    claims_more += "{}:QK_END";
    // The zstd case passes its size because its bytes include zeros; the case cut inside the
    // length is a plain literal, so it ends at its zero and holds just one length byte. For the
    // wrong end marker, 14 bytes keep marker, length and {}, and the replacement differs from the
    // real ending in its last byte only.
    const Case cases[] = {
        {"empty", "", false},
        {"shorter than 8 bytes", "QK_MET", false},
        {"plain zstd data", std::string("\x28\xB5\x2F\xFD\x00\x00\x01\x00\x00", 9), false},
        {"cut inside the length", "QK_META:\x02\x00", false},
        {"length claims more than the file holds", claims_more, false},
        {"wrong end marker", header_around("{}").substr(0, 14) + ":QK_EN!", false},
        {"text that is not JSON", header_around("{not json") + "data", true},
        {"JSON that is not an object", header_around("[1, 2]") + "data", true},
        {"text that is not UTF-8", header_around("{\"a\": \"\xFF\"}"), true},
    };
    for (const Case& c : cases) {
        write_file(path("f.bin"), c.content);
        console->clear();
        const auto [record, offset] = _extract_metadata_from_zstd(path("f.bin"));
        EXPECT_EQ(record, Record::object()) << c.name;
        EXPECT_EQ(offset, 0u) << c.name;
        if (c.warns) {
            // Must stop the test on failure, since the next check indexes the first line.
            ASSERT_EQ(console->lines().size(), 1u) << c.name;
            EXPECT_TRUE(console->lines()[0].starts_with("⚠️ Could not read embedded metadata: "))
                << c.name;
        } else {
            // The message is evaluated only when the check fails, and then there is a first line
            // to show.
            EXPECT_TRUE(console->lines().empty()) << c.name << ": " << console->lines()[0];
        }
    }
    // A file that can't be opened does warn, unlike an empty one, and the system's reason is part
    // of the message.
    console->clear();
    EXPECT_EQ(_extract_metadata_from_zstd(path("missing.tq")).second, 0u);
    EXPECT_TRUE(console->contains("⚠️ Could not read embedded metadata: No such file"));
}

// Writes a ZIP archive with one member and, when given, an archive comment.
void make_zip(const std::string& file, const std::optional<std::string>& comment) {
    int err = 0;
    // Truncating starts from an empty archive, so a comment from an earlier case under the same
    // name can't linger.
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    static const char data[] = "member";
    // libzip doesn't copy this buffer and reads it only in zip_close, so the data must live until
    // then; being static it does, and the final 0 tells libzip not to free it. The size leaves out
    // the terminating zero.
    zip_source_t* src = zip_source_buffer(za, data, sizeof data - 1, 0);
    // Once added, the source belongs to the archive and must not be freed here.
    ASSERT_GE(zip_file_add(za, "m.txt", src, ZIP_FL_ENC_UTF_8), 0);
    if (comment) {
        ASSERT_EQ(zip_set_archive_comment(za, comment->data(),
                                          static_cast<zip_uint16_t>(comment->size())),
                  0);
    }
    // The file is written only at this point; until then the member and the comment are just
    // pending changes.
    ASSERT_EQ(zip_close(za), 0);
}

// The path is never created, as the record needs only its name. The second archive shows that a
// partial record comes back without its gaps filled; just the console line falls back to unknown.
TEST_F(MetadataTest, ZipCommentRecordIsRead) {
    const Record record = _create_metadata_dict(path("Café"));
    make_zip(path("a.zip"), _metadata_comment(record));
    EXPECT_EQ(_extract_metadata_from_zip(path("a.zip")), record);
    EXPECT_EQ(console->lines(), std::vector<std::string>{"📝 Found ZIP metadata: Café"});

    console->clear();
    make_zip(path("b.zip"), std::string("QK_META:{\"is_folder\": true}"));
    EXPECT_EQ(_extract_metadata_from_zip(path("b.zip")), Record::parse("{\"is_folder\": true}"));
    EXPECT_EQ(console->lines(), std::vector<std::string>{"📝 Found ZIP metadata: unknown"});
}

TEST_F(MetadataTest, ZipWithoutAUsableRecordGivesNone) {
    struct Case {
        const char* name;
        bool zip;
        std::optional<std::string> comment;
        bool warns;
    };
    const Case cases[] = {
        {"no comment", true, std::nullopt, false},
        {"another program's comment", true, "made by another tool", false},
        {"not JSON", true, "QK_META:{oops", true},
        {"not an object", true, "QK_META:\"text\"", true},
        {"not UTF-8", true, "QK_META:{\"a\": \"#\"}", true},
        {"not a ZIP archive", false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        if (c.zip) {
            make_zip(path("c.zip"), c.comment);
            if (c.comment && c.comment->find('#') != std::string::npos) {
                // libzip refuses to write a comment that is not UTF-8: patch one in.
                std::string bytes = read_file(path("c.zip"));
                // One byte replaces another, so the comment length stored in the archive stays
                // right. 0xC3 opens a two-byte UTF-8 sequence, but a quote follows it, which makes
                // the text invalid. The comment lies at the end of the file, so the search runs
                // backwards.
                bytes[bytes.rfind('#')] = '\xC3';
                write_file(path("c.zip"), bytes);
            }
        } else {
            write_file(path("c.zip"), "this is not an archive at all, just text");
        }
        console->clear();
        EXPECT_EQ(_extract_metadata_from_zip(path("c.zip")), Record::object()) << c.name;
        if (c.warns) {
            ASSERT_EQ(console->lines().size(), 1u) << c.name;
            EXPECT_TRUE(console->lines()[0].starts_with("⚠️ Could not read ZIP metadata: "))
                << c.name;
        } else {
            EXPECT_TRUE(console->lines().empty()) << c.name;
        }
    }
    // Reads the file left by the last case, the one that is no archive, so that case has to stay
    // last for this check to mean the same.
    console->clear();
    (void)_extract_metadata_from_zip(path("c.zip"));
    EXPECT_TRUE(console->contains(path("c.zip"))) << "the warning names the archive";
}

TEST(RecordedName, IsTheLastComponentOfANonEmptyName) {
    struct Case {
        Record record;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {Record::parse(R"({"original_name": "report.pdf"})"), "report.pdf"},
        {Record::parse(R"({"original_name": "../../etc/passwd"})"), "passwd"},
        {Record::parse(R"({"original_name": "C:\\Users\\x\\a.txt"})"), "a.txt"},
        {Record::parse(R"({"original_name": "C:evil.txt"})"), "evil.txt"},
        {Record::parse(R"({"original_name": "dir/"})"), std::nullopt},
        {Record::parse(R"({"original_name": ".."})"), std::nullopt},
        {Record::parse(R"({"original_name": "a/."})"), std::nullopt},
        {Record::parse(R"({"original_name": ""})"), std::nullopt},
        {Record::parse(R"({"original_name": 7})"), std::nullopt},
        {Record::parse(R"({"is_folder": true})"), std::nullopt},
        {Record::object(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(_recorded_name(c.record), c.name) << c.record.dump();
}

}  // namespace
}  // namespace velkor::compression
