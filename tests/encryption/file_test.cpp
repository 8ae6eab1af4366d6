// Encrypting and decrypting files: the layout written, the progress reports, and every kind
// of bad input, each of which must get its error and lose nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "encryption/encryption.hpp"
#include "encryption/internal.hpp"
#include "support.hpp"

namespace velkor::encryption {
namespace {

namespace fs = std::filesystem;
using support::make_bytes;
using support::read_file;
using support::Shape;
using support::write_file;

using Report = std::pair<std::int64_t, std::int64_t>;

// Keeps the progress reports in the order they arrive. The callback from cb() holds a pointer to
// this object, so the Recorder must stay in place and outlive the call it is passed to.
struct Recorder {
    std::vector<Report> calls;
    core::ProgressCB cb() {
        return [this](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
    }
};

// Reads the length field at the given offset without a bounds check, so the caller must make sure
// that a whole field lies there.
std::uint32_t length_at(const std::string& file, std::size_t offset) {
    return LEN_STRUCT.unpack(reinterpret_cast<const std::uint8_t*>(file.data() + offset));
}

// Where each chunk (length field included) lies in an encrypted file.
struct Span {
    std::size_t offset;
    std::size_t size;
};

// Walks from the header by jumping over each length field and the bytes it promises, and stops
// when less than a whole field is left. Plain chunks of 100, 100, 100 and 50 bytes give sizes 120,
// 120, 120 and 70 at offsets 31, 151, 271 and 391. A header alone gives an empty list.
std::vector<Span> chunks_of(const std::string& file) {
    std::vector<Span> spans;
    for (std::size_t at = HEADER_LEN; at + LEN_STRUCT.size <= file.size();) {
        const std::size_t size = LEN_STRUCT.size + length_at(file, at);
        spans.push_back({at, size});
        at += size;
    }
    return spans;
}

// The piece includes its length field, so pieces can be joined behind a header to build a
// well-framed file in another order. An index past the last chunk throws from at().
std::string chunk(const std::string& file, std::size_t i) {
    const Span s = chunks_of(file).at(i);
    return file.substr(s.offset, s.size);
}

// The inverse of length_at(), for forging a length that the encryptor would not write.
std::string length_field(std::uint32_t value) {
    std::string out(LEN_STRUCT.size, '\0');
    LEN_STRUCT.pack(value, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

struct RoundTripCase {
    const char* name;
    std::size_t size;
    std::int64_t chunk_size;
    const char* password;
    std::uint64_t encrypted_size;  // 15 + 16 + size + 20 per chunk
};

// The sizes sit around the chunk boundary. An exact multiple must not gain an empty extra chunk:
// 31 + 1048576 + 20 = 1048627. One byte more costs a second chunk: 31 + 1048577 + 40 = 1048648.
// The row with 2000 chunks takes the chunk counter past what one byte can hold.
const RoundTripCase kRoundTrips[] = {
    {"Empty", 0, 1048576, "secret", 31},
    {"OneByteUnicodePassword", 1, 1048576, "p\xC3\xA4ss w\xC3\xB6rd \xF0\x9F\x94\x91", 52},
    {"ExactlyOneChunk", 1048576, 1048576, "secret", 1048627},
    {"OneChunkAndOneByte", 1048577, 1048576, "secret", 1048648},
    {"TwoAndAHalfChunks", 2621440, 1048576, "secret", 2621531},
    {"ManySmallChunksEmptyPassword", 200000, 100, "", 31 + 200000 + 20 * 2000},
    {"LargestChunkSize", 3000, MAX_CHUNK_SIZE, "secret", 3051},
};

class RoundTripTest : public support::TempDirTest,
                      public ::testing::WithParamInterface<RoundTripCase> {};

// Encrypts, checks the sealed file's framing and the reports against values computed here, then
// decrypts and compares. The expected lists are built in one pass over the chunks, because both
// directions report once per chunk and then once more at the end.
TEST_P(RoundTripTest, WritesTheLayoutAndRestoresTheBytes) {
    const RoundTripCase& c = GetParam();
    const std::string plain = make_bytes(c.size, Shape::Random);
    const std::string input = write_file(path("in.bin"), plain);
    // Missing folders are created and the very text passed comes back.
    const std::string sealed_path = root() + "/new//deeper/./in.enc";

    Recorder enc;
    EXPECT_EQ(encrypt_file(input, sealed_path, c.password, enc.cb(), c.chunk_size), sealed_path);
    const std::string sealed = read_file(sealed_path);
    // A wrong size ends the test here, before the offsets computed from this file are relied on.
    ASSERT_EQ(sealed.size(), c.encrypted_size);
    EXPECT_EQ(sealed.substr(0, MAGIC.size()), MAGIC);

    // Every chunk but the last holds chunk_size plain bytes; reports follow each chunk.
    const std::vector<Span> spans = chunks_of(sealed);
    const auto chunk_size = static_cast<std::uint64_t>(c.chunk_size);
    // Division rounded up: 1048577 bytes in chunks of 1048576 give 2, and an empty input gives 0
    // chunks.
    ASSERT_EQ(spans.size(), (c.size + chunk_size - 1) / chunk_size);
    std::vector<Report> enc_expected;
    std::vector<Report> dec_expected;
    std::uint64_t plain_done = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // The last chunk takes whatever is left, which may be a full chunk.
        const std::uint64_t len = std::min<std::uint64_t>(chunk_size, c.size - plain_done);
        EXPECT_EQ(length_at(sealed, spans[i].offset), len + TAG_LEN) << "chunk " << i;
        plain_done += len;
        // The two directions count different things. Encryption reports plain bytes done out of
        // the plain size; decryption reports the offset reached in the sealed file out of its full
        // size, header included. For 1048577 bytes the first reports are (1048576, 1048577) and
        // (1048627, 1048648).
        enc_expected.emplace_back(plain_done, c.size);
        dec_expected.emplace_back(spans[i].offset + spans[i].size, sealed.size());
    }
    // A closing report repeats the total after the last chunk's own report, so the final pair
    // appears twice when there are chunks. An empty input has no chunks and gets just the closing
    // one: (0, 0) when encrypting and (31, 31) when decrypting.
    enc_expected.emplace_back(c.size, c.size);
    dec_expected.emplace_back(sealed.size(), sealed.size());
    if (c.size == 0) enc_expected = {{0, 0}};
    EXPECT_EQ(enc.calls, enc_expected);

    Recorder dec;
    const std::string restored = path("out/in.bin");
    EXPECT_EQ(decrypt_file(sealed_path, restored, c.password, dec.cb()), restored);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, and
    // they can be megabytes long.
    EXPECT_TRUE(read_file(restored) == plain);
    EXPECT_EQ(dec.calls, dec_expected);
    EXPECT_TRUE(read_file(input) == plain);
    EXPECT_TRUE(console->lines().empty());
}

// The name field becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Inputs, RoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

using EncryptTest = support::TempDirTest;

// Opens the chunks by hand, with the key derived from the stored salt and nonces built here,
// so that a rule applied the same wrong way in both directions cannot pass unseen.
TEST_F(EncryptTest, ChunksAreSealedUnderTheirOwnCounter) {
    const std::string plain = make_bytes(2500, Shape::Text);
    // 2500 bytes in chunks of 1000 give three chunks, of 1000, 1000 and 500 bytes.
    encrypt_file(write_file(path("in.txt"), plain), path("in.enc"), "secret", {}, 1000);
    const std::string sealed = read_file(path("in.enc"));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(sealed.data());
    const Key key = derive_key("secret", std::span(bytes + MAGIC.size(), settings::KDF_SALT_SIZE));

    std::string opened;
    const std::vector<Span> spans = chunks_of(sealed);
    ASSERT_EQ(spans.size(), 3u);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // The nonce is the base nonce from the end of the header, followed by the chunk's index
        // with its lowest byte last. The bytes between stay zero, so setting one byte is enough
        // for indexes up to 255.
        std::array<std::uint8_t, NONCE_LEN> nonce{};
        std::copy(bytes + HEADER_LEN - BASE_NONCE_LEN, bytes + HEADER_LEN, nonce.begin());
        nonce[NONCE_LEN - 1] = static_cast<std::uint8_t>(i);
        const std::uint8_t* tag = bytes + spans[i].offset + spans[i].size - TAG_LEN;
        // The body lies between the length field and the tag. It is opened in place: after the
        // call the same vector holds the plain bytes.
        std::vector<std::uint8_t> body(bytes + spans[i].offset + LEN_STRUCT.size, tag);
        ASSERT_TRUE(_open_chunk(key, nonce, body, tag)) << "chunk " << i;
        opened.append(body.begin(), body.end());
    }
    EXPECT_EQ(opened, plain);
}

// The same input and password are sealed twice, and salt, base nonce and chunks must all differ.
// Both files must still open, since each carries its own salt and nonce in the header.
TEST_F(EncryptTest, EachFileGetsItsOwnSaltAndBaseNonce) {
    const std::string plain = make_bytes(3000, Shape::Text);
    const std::string input = write_file(path("in.txt"), plain);
    const std::string a = read_file(encrypt_file(input, path("a.enc"), "secret"));
    const std::string b = read_file(encrypt_file(input, path("b.enc"), "secret"));
    const std::size_t salt_at = MAGIC.size();
    const std::size_t nonce_at = MAGIC.size() + settings::KDF_SALT_SIZE;
    EXPECT_NE(a.substr(salt_at, settings::KDF_SALT_SIZE),
              b.substr(salt_at, settings::KDF_SALT_SIZE));
    EXPECT_NE(a.substr(nonce_at, BASE_NONCE_LEN), b.substr(nonce_at, BASE_NONCE_LEN));
    EXPECT_NE(a.substr(HEADER_LEN), b.substr(HEADER_LEN));
    EXPECT_EQ(read_file(decrypt_file(path("a.enc"), path("a.txt"), "secret")), plain);
    EXPECT_EQ(read_file(decrypt_file(path("b.enc"), path("b.txt"), "secret")), plain);
}

TEST_F(EncryptTest, RefusesChunkSizesOutsideTheRangeBeforeCreatingAnything) {
    const std::string input = write_file(path("in.txt"), "data");
    // The size is a signed number, so zero and negative values reach the check as they are. The
    // range is tested at both edges: 0 is just too small and MAX_CHUNK_SIZE + 1 just too large.
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, MAX_CHUNK_SIZE + 1,
                                    std::numeric_limits<std::int64_t>::min()}) {
        EXPECT_THROW(encrypt_file(input, path("new/out.enc"), "pw", {}, size), core::ValueError)
            << size;
    }
    // The output's missing folder must not appear either, so the size has to be checked before
    // folders are made.
    EXPECT_FALSE(support::exists(path("new")));
}

// An output that is the input under another name would be emptied before it is read.
TEST_F(EncryptTest, RefusesAnOutputThatIsTheInput) {
    const std::string plain = "precious content";
    const std::string input = write_file(path("dir/data.bin"), plain);
    ASSERT_TRUE(support::make_hard_link(input, path("hard.bin")));
    // Where no link can be made (Windows without the right, Wine) the other spellings remain.
    const bool soft = support::make_link(input, path("soft.bin"));
    // The first three are spellings of one path, which normalising can settle. The hard link has
    // an unrelated name, so only a comparison of the files themselves finds it.
    std::vector<std::string> spellings{input, path("dir/../dir/./data.bin"), path("dir//data.bin"),
                                       path("hard.bin")};
    if (soft) spellings.push_back(path("soft.bin"));
#ifdef _WIN32
    spellings.push_back(path("DIR/Data.BIN"));  // names differ by more than case
#endif
    for (const std::string& out : spellings) {
        SCOPED_TRACE(out);
        EXPECT_THROW(encrypt_file(input, out, "pw"), core::ValueError);
        EXPECT_THROW(decrypt_file(input, out, "pw"), core::ValueError);
        // Here the other spelling is the input, so the check must hold in both directions.
        EXPECT_THROW(decrypt_file(out, input, "pw"), core::ValueError);
        EXPECT_EQ(read_file(input), plain);
    }
}

TEST_F(EncryptTest, AMissingInputLeavesNoOutputFile) {
    for (const bool encrypting : {true, false}) {
        SCOPED_TRACE(encrypting ? "encrypt" : "decrypt");
        const std::string out = path(encrypting ? "e/out.enc" : "d/out.bin");
        EXPECT_THROW(encrypting ? encrypt_file(path("missing"), out, "pw")
                                : decrypt_file(path("missing"), out, "pw"),
                     core::NotFoundError);
        // The output's folder is made before the input is found missing, so it stays behind; the
        // output file must not.
        EXPECT_TRUE(fs::is_directory(core::parent_folder(out)));
        EXPECT_FALSE(support::exists(out));
    }
}

TEST_F(EncryptTest, AnOutputThatCannotBeCreatedGivesThePlatformError) {
    // This input is itself too short to decrypt and would give a ValueError. Getting the file
    // system error therefore shows that the taken name is noticed before the header is judged.
    write_file(path("in.enc"), "VELENC1");
    fs::create_directories(path("taken"));
    EXPECT_THROW(decrypt_file(path("in.enc"), path("taken"), "pw"), core::FileSystemError);
    EXPECT_TRUE(fs::is_directory(path("taken")));
}

TEST_F(EncryptTest, AnUnreadableInputGivesAPermissionError) {
    REQUIRE_UNPRIVILEGED();
    const std::string input = write_file(path("in.enc"), "VELENC1");
    support::give_to_unprivileged(root());
    // Mode 0 does not stop root from reading, which is why the calls below run as an unprivileged
    // user.
    ASSERT_EQ(::chmod(input.c_str(), 0), 0);
    // The returned number tells which expectation failed: 10 for an unreadable file taken as
    // encrypted, 11 for no error at all, 12 for an error with another text, 13 for an output left
    // behind. An empty status also differs from 0 and fails the test.
    const std::optional<int> status = support::run_unprivileged([&] {
        if (is_encrypted_file(input)) return 10;
        try {
            decrypt_file(input, path("out.bin"), "pw");
            return 11;
        } catch (const core::PermissionError& e) {
            if (std::string(e.what()).find("Permission denied") == std::string::npos) return 12;
        }
        return support::exists(path("out.bin")) ? 13 : 0;
    });
    EXPECT_EQ(status, 0);
}

// Every bad input gets its error, and the output's name keeps what it held (or stays absent):
// nothing of a file that fails part-way reaches it, not even the chunks before the bad spot.
// The input stays as it was, and no temporary file is left.
TEST_F(EncryptTest, BadInputGetsItsErrorAndLosesNothing) {
    const std::string plain = make_bytes(350, Shape::Random, 7);  // chunks of 100, 100, 100, 50
    const std::string good = read_file(
        encrypt_file(write_file(path("plain.bin"), plain), path("good.enc"), "secret", {}, 100));
    // Same password, size and chunk size but different content, salt and nonce, so a chunk taken
    // from here fits the framing of the good file and must be refused by its tag.
    const std::string other = read_file(encrypt_file(
        write_file(path("other.bin"), make_bytes(350, Shape::Random, 8)), path("other.enc"),
        "secret", {}, 100));
    ASSERT_EQ(chunks_of(good).size(), 4u);
    const std::string header = good.substr(0, HEADER_LEN);
    const std::string c0 = chunk(good, 0), c1 = chunk(good, 1), c2 = chunk(good, 2),
                      c3 = chunk(good, 3);
    std::string altered = good;
    // Flips one bit in the last chunk, 6 bytes past its 4-byte length field. The three chunks
    // before it are intact, so the failure comes after 300 plain bytes have already been opened.
    altered[chunks_of(good)[3].offset + 10] ^= 0x40;
    std::string too_long = good;
    // The second chunk now claims 4294967295 bytes, far more than the file holds.
    too_long.replace(chunks_of(good)[1].offset, 4, length_field(0xFFFFFFFFu));

    enum class Kind { None, Value, Authentication };
    // The text is compared for value errors only, and kept is used only when the case is expected
    // to succeed.
    struct Case {
        const char* name;
        std::string file;
        const char* password;
        Kind kind;
        const char* text;  // for value errors
        std::size_t kept;  // plain bytes in the output after a success
    };
    const char* const not_ours =
        "File is not a Velkor Compression encrypted file (invalid magic header).";
    // Framing is judged before the tag. Two stray bytes cannot hold a 4-byte length, and a last
    // chunk cut by 10 bytes has 56 of its promised 66, so both are value errors. Five bytes that
    // are really there pass the length check but cannot hold a 16-byte tag, so they fail
    // authentication. The exchanged chunks have equal lengths; only their place in the sequence is
    // wrong.
    const Case cases[] = {
        {"plain text", "just some text, not encrypted", "secret", Kind::Value, not_ours, 0},
        {"empty file", "", "secret", Kind::Value, not_ours, 0},
        {"magic alone", "VELENC1", "secret", Kind::Value, "Truncated header (salt).", 0},
        {"salt cut short", good.substr(0, 7 + 15), "secret", Kind::Value,
         "Truncated header (salt).", 0},
        {"nonce cut short", good.substr(0, HEADER_LEN - 1), "secret", Kind::Value,
         "Truncated header (nonce).", 0},
        // The format: a header without chunks has no tag to verify.
        {"header alone, any password", header, "whatever", Kind::None, "", 0},
        {"ends after a whole chunk", header + c0 + c1 + c2, "secret", Kind::None, "", 300},
        {"stray bytes after the end", good + "\x01\x02", "secret", Kind::Value,
         "Truncated chunk length.", 0},
        {"length beyond the end", too_long, "secret", Kind::Value,
         "Truncated ciphertext chunk.", 0},
        {"body cut short", good.substr(0, good.size() - 10), "secret", Kind::Value,
         "Truncated ciphertext chunk.", 0},
        {"body shorter than a tag", good + length_field(5) + "12345", "secret",
         Kind::Authentication, "", 0},
        {"chunks exchanged", header + c0 + c2 + c1 + c3, "secret", Kind::Authentication, "", 0},
        {"chunk from another file", header + c0 + c1 + chunk(other, 2) + c3, "secret",
         Kind::Authentication, "", 0},
        {"altered byte", altered, "secret", Kind::Authentication, "", 0},
        {"empty password is a wrong one", good, "", Kind::Authentication, "", 0},
        {"wrong password", good, "Secret", Kind::Authentication, "", 0},
    };
    const std::string stale = "an older file that must survive a failure";
    for (const Case& c : cases) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", over an existing output" : ""));
            const std::string input = write_file(path("case/in.enc"), c.file);
            const std::string output = path("case/out.bin");
            // Clears what the previous round left, so that the round without an existing output
            // really starts without one. Removing a missing file is no error.
            fs::remove(output);
            if (existing) write_file(output, stale);
            Recorder progress;
            try {
                EXPECT_EQ(decrypt_file(input, output, c.password, progress.cb()), output);
                EXPECT_EQ(c.kind, Kind::None) << "no error";
                // Must end the test when the list is empty, because back() on an empty vector is
                // undefined.
                ASSERT_FALSE(progress.calls.empty());
                EXPECT_EQ(progress.calls.back(), Report(c.file.size(), c.file.size()));
            } catch (const core::ValueError& e) {
                EXPECT_EQ(c.kind, Kind::Value);
                EXPECT_STREQ(e.what(), c.text);
            } catch (const core::AuthenticationError& e) {
                // A wrong password and altered data share one message, since a tag that does not
                // match cannot tell them apart. An exception of another type passes both handlers
                // and fails the test.
                EXPECT_EQ(c.kind, Kind::Authentication);
                EXPECT_STREQ(e.what(),
                             "Authentication failed: the password is wrong, or the file has been "
                             "altered or damaged.");
            }
            if (c.kind == Kind::None) {
                EXPECT_TRUE(read_file(output) == plain.substr(0, c.kept))
                    << "output holds " << read_file(output).size() << " bytes";
            } else if (existing) {
                EXPECT_EQ(read_file(output), stale);
            } else {
                EXPECT_FALSE(support::exists(output));
            }
            EXPECT_TRUE(read_file(input) == c.file);
            // Looks for leftovers by their prefix, in the output's own folder. If the prefix of
            // temporary names changes, this check must follow or it will find nothing to object
            // to.
            for (const auto& entry : fs::directory_iterator(path("case"))) {
                EXPECT_FALSE(entry.path().filename().string().starts_with(".velkor-"))
                    << entry.path();
            }
        }
    }
}

// An output path that is taken is met as the caller says; the replaced file keeps its
// permission bits, and a link at the output's name is replaced, never written through.
TEST_F(EncryptTest, ATakenOutputNameIsMetAsTheCallerSays) {
    const std::string plain = make_bytes(2500, Shape::Text);
    const std::string input = write_file(path("in.txt"), plain);
    const std::string sealed = encrypt_file(input, path("in.enc"), "pw", {}, 1000);
    const std::string target = write_file(path("elsewhere.txt"), "not to be written through");
    // The field written is the name expected under "o/"; an empty one means that the call must
    // return an empty path.
    struct Case {
        const char* name;
        bool encrypting;
        core::OnExisting policy;
        const char* written;  // "" when skipped
    };
    const Case cases[] = {
        {"encrypt, replace", true, core::OnExisting::Replace, "out"},
        {"encrypt, keep both", true, core::OnExisting::KeepBoth, "out (2)"},
        {"encrypt, skip", true, core::OnExisting::Skip, ""},
        {"decrypt, replace", false, core::OnExisting::Replace, "out"},
        {"decrypt, keep both", false, core::OnExisting::KeepBoth, "out (2)"},
        {"decrypt, skip", false, core::OnExisting::Skip, ""},
    };
    for (const Case& c : cases) {
        for (const bool link : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (link ? ", a link at the name" : ""));
            support::remove_all(path("o"));  // a read-only file too
            fs::create_directories(path("o"));
            const std::string out = path("o/out");
            if (link) {
                // Where no link can be made (Windows without the right, Wine) only files are met.
                if (!support::make_link(target, out)) continue;
            } else {
                write_file(out, "old");
#ifdef _WIN32
                support::set_writable(out, false);  // the attribute that stands for the bits
#else
                // With the common umask of 022 a new file gets 0644, so finding 0640 afterwards
                // shows that the bits were carried over from the replaced file.
                ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
#endif
            }
            const std::string result =
                c.encrypting ? encrypt_file(input, out, "pw", {}, 1000, c.policy)
                             : decrypt_file(sealed, out, "pw", {}, c.policy);
            EXPECT_EQ(result, *c.written ? path("o/") + c.written : "");
            if (*c.written) {
                const std::string got = read_file(result);
                if (c.encrypting) {
                    EXPECT_EQ(got.substr(0, MAGIC.size()), MAGIC);
                    // 2500 bytes in chunks of 1000 make three chunks, each adding a 4-byte length
                    // and a 16-byte tag: 31 + 2500 + 60 = 2591.
                    EXPECT_EQ(got.size(), HEADER_LEN + plain.size() + 3 * (4 + TAG_LEN));
                } else {
                    EXPECT_EQ(got, plain);
                }
            }
            const bool replaced = c.policy == core::OnExisting::Replace;
            // Replacing puts a regular file where the link was; keeping both or skipping leaves
            // the link alone.
            EXPECT_EQ(fs::is_symlink(out), link && !replaced);
            if (!link && !replaced) {
                EXPECT_EQ(read_file(out), "old");
            }
            if (!link && replaced) {
#ifdef _WIN32
                EXPECT_FALSE(support::is_writable(out)) << "the read-only attribute lives on";
#else
                struct stat st {};
                ASSERT_EQ(::stat(out.c_str(), &st), 0);
                // The mask drops the file type, which st_mode holds in its higher bits.
                EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
            }
            // The link's target must keep its content under all three policies.
            EXPECT_EQ(read_file(target), "not to be written through");
        }
    }
}

// The tries of a decryption: the given password first, then the answers asked for, three in
// all; a password with white space around it is tried trimmed too.
TEST_F(EncryptTest, DecryptionAsksAgainAfterAWrongPasswordThreeTimesInAll) {
    const std::string plain = write_file(path("plain.txt"), "secret text");
    const std::string sealed = path("sealed.enc");
    encrypt_file(plain, sealed, "right", {}, 16);
    struct Asked {
        int attempt;
        core::PasswordReason reason;
    };
    std::vector<Asked> asked;
    // Builds a query that hands out the answers in order and logs each question. It owns a copy of
    // the answers, hence mutable, but writes to the shared log, which is cleared when the query is
    // built, so the checks after a call see that call's questions. The list must not run out:
    // front() on an empty vector is undefined, so the lists for the limit hold one answer more
    // than should be used.
    auto answering = [&](std::vector<std::optional<std::string>> answers) {
        asked.clear();
        return core::PasswordQuery([&asked, answers](int attempt, core::PasswordReason reason) mutable {
            asked.push_back({attempt, reason});
            std::optional<std::string> a = answers.front();
            answers.erase(answers.begin());
            return a;
        });
    };
    const std::string out = path("out.txt");

    // The given password counts as the first try, so the first question is already attempt 2 and
    // its reason is Wrong.
    EXPECT_EQ(decrypt_asking(sealed, out, std::string("wrong"), answering({"right"})), out);
    EXPECT_EQ(read_file(out), "secret text");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].attempt, 2);
    EXPECT_EQ(asked[0].reason, core::PasswordReason::Wrong);

    fs::remove(out);
    // Without a given password the first question is attempt 1 with the reason Needed. The answer
    // opens the file only once the space and the tab around it are trimmed.
    EXPECT_EQ(decrypt_asking(sealed, out, std::nullopt, answering({" right\t"})), out);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].attempt, 1);
    EXPECT_EQ(asked[0].reason, core::PasswordReason::Needed);

    fs::remove(out);
    // Three wrong answers use up the tries, and "d" is never asked for. With a password given, as
    // in the next call, two questions remain.
    EXPECT_THROW(decrypt_asking(sealed, out, std::nullopt, answering({"a", "b", "c", "d"})),
                 core::AuthenticationError);
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_THROW(decrypt_asking(sealed, out, std::string("a"), answering({"b", "c", "d"})),
                 core::AuthenticationError);
    EXPECT_EQ(asked.size(), 2u);
    // An empty optional as the answer means that the user gave up, which is reported as Cancelled
    // and not as a wrong password.
    EXPECT_THROW(decrypt_asking(sealed, out, std::string("a"), answering({std::nullopt})),
                 core::Cancelled);
    // With no query to ask, a wrong password is final at once, and a missing one is a ValueError
    // because there is nothing to try.
    EXPECT_THROW(decrypt_asking(sealed, out, std::string("a"), {}), core::AuthenticationError);
    EXPECT_THROW(decrypt_asking(sealed, out, std::nullopt, {}), core::ValueError);
    // The output was removed before the failing calls, so its absence shows that none of them
    // created it.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace velkor::encryption
