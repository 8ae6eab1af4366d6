// The building blocks: scrypt and AES-256-GCM against published vectors, the nonce and length
// field layouts, key wiping and the magic test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "encryption/encryption.hpp"
#include "encryption/internal.hpp"
#include "support.hpp"

namespace velkor::encryption {
namespace {

// Reads two digits per step, so "0a" gives the single byte 10. An empty string gives an empty
// vector, which the vector without plain text relies on.
std::vector<std::uint8_t> unhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const std::string byte(hex.substr(i, 2));
        out.push_back(static_cast<std::uint8_t>(std::stoi(byte, nullptr, 16)));
    }
    return out;
}

// Writes the high half of each byte first, in lower case, because the results are compared as text
// with lower-case vectors: 0xd9 becomes "d9".
std::string hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

// Copies nothing: the span points into the caller's text, which must outlive it. An empty text
// gives a span of length 0, as the first scrypt case needs for its salt.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 7914, section 12; the key is the first 32 bytes of the 64-byte outputs given there.
struct ScryptCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters and digits.
    const char* name;
    const char* password;
    const char* salt;
    // scrypt needs a power of two above 1 here. Memory grows with 128 * n * r bytes, so the
    // largest case, 16384 with r = 8, takes 16 MiB.
    std::uint64_t n;
    std::uint32_t r;
    std::uint32_t p;
    // 64 hex digits. scrypt ends in PBKDF2, where a shorter output is a prefix of a longer one, so
    // a 32-byte key can be checked against the start of a 64-byte vector.
    const char* key;
};

constexpr ScryptCase kScryptCases[] = {
    {"EmptyN16", "", "", 16, 1, 1,
     "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"},
    {"PasswordN1024", "password", "NaCl", 1024, 8, 16,
     "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"},
    {"PleaseletmeinN16384", "pleaseletmein", "SodiumChloride", 16384, 8, 1,
     "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"},
};

class ScryptVectorTest : public ::testing::TestWithParam<ScryptCase> {};

TEST_P(ScryptVectorTest, MatchesTheRfc) {
    const ScryptCase& c = GetParam();
    const Key key = derive_key(c.password, bytes_of(c.salt), c.n, c.r, c.p);
    EXPECT_EQ(hex(key.data(), key.size()), c.key);
}

INSTANTIATE_TEST_SUITE_P(Rfc7914, ScryptVectorTest, ::testing::ValuesIn(kScryptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeriveKey, RefusesParametersScryptDoesNotAccept) {
    // Each entry breaks one rule and leaves the other two values valid: 0, 1, 3 and 1000 are not
    // powers of two above 1, and the last two entries set r or p to zero.
    struct Bad {
        std::uint64_t n;
        std::uint32_t r;
        std::uint32_t p;
    };
    for (const Bad& b : {Bad{0, 8, 1}, Bad{1, 8, 1}, Bad{3, 8, 1}, Bad{1000, 8, 1},
                         Bad{1024, 0, 1}, Bad{1024, 8, 0}}) {
        SCOPED_TRACE(testing::Message() << "N=" << b.n << " r=" << b.r << " p=" << b.p);
        // Caught by hand instead of with EXPECT_THROW because the error must also carry a message
        // that is not empty.
        try {
            derive_key("pw", bytes_of("salt"), b.n, b.r, b.p);
            ADD_FAILURE() << "no error";
        } catch (const core::Error& e) {
            EXPECT_STRNE(e.what(), "");
        }
    }
}

TEST(DeriveKey, MovingAKeyWipesTheSource) {
    Key a = derive_key("pw", bytes_of("salt"), 16, 1, 1);
    // Taken before the move, since afterwards the source no longer holds the key.
    const std::string before = hex(a.data(), a.size());
    Key b = std::move(a);
    EXPECT_EQ(hex(b.data(), b.size()), before);
    // Reads the moved-from key on purpose: its data() and size() must stay usable so that the
    // zeroed bytes can be seen.
    EXPECT_TRUE(std::all_of(a.data(), a.data() + a.size(), [](std::uint8_t x) { return x == 0; }));
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13 to 15 (256-bit key,
// 96-bit IV, no associated data).
struct GcmCase {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    // As long as the plain text, since GCM adds no padding; the tag is kept apart in its own
    // field.
    const char* cipher;
    const char* tag;
};

constexpr GcmCase kGcmCases[] = {
    {"Case13Empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"Case14OneBlock", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"Case15FourBlocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

class GcmVectorTest : public ::testing::TestWithParam<GcmCase> {};

TEST_P(GcmVectorTest, SealsAndOpensAsPublished) {
    const GcmCase& c = GetParam();
    Key key;
    const std::vector<std::uint8_t> key_bytes = unhex(c.key);
    // The copy runs for as many bytes as the hex text holds, so a key in the table must have
    // exactly 64 digits and an IV exactly 24.
    std::copy(key_bytes.begin(), key_bytes.end(), key.data());
    std::array<std::uint8_t, NONCE_LEN> nonce{};
    const std::vector<std::uint8_t> iv = unhex(c.iv);
    std::copy(iv.begin(), iv.end(), nonce.begin());

    std::vector<std::uint8_t> data = unhex(c.plain);
    std::uint8_t tag[TAG_LEN];
    // Works in place: data goes in as plain text and comes out as cipher text of the same length,
    // with the tag written separately.
    _seal_chunk(key, nonce, data, tag);
    EXPECT_EQ(hex(data.data(), data.size()), c.cipher);
    EXPECT_EQ(hex(tag, TAG_LEN), c.tag);

    // A failed open overwrites its buffer, so it gets a copy and the intact data stays for the
    // successful open below.
    std::vector<std::uint8_t> altered = data;
    std::uint8_t bad_tag[TAG_LEN];
    std::copy(tag, tag + TAG_LEN, bad_tag);
    // Flips a single bit in the last byte, so a comparison that covered only the front of the tag
    // would be noticed.
    bad_tag[TAG_LEN - 1] ^= 1;
    EXPECT_FALSE(_open_chunk(key, nonce, altered, bad_tag));
    // What failed to verify is not left readable.
    EXPECT_TRUE(std::all_of(altered.begin(), altered.end(), [](std::uint8_t x) { return x == 0; }));

    // Opening also works in place, so from here data holds plain text again. With empty data the
    // tag alone is verified.
    ASSERT_TRUE(_open_chunk(key, nonce, data, tag));
    EXPECT_EQ(hex(data.data(), data.size()), c.plain);
}

INSTANTIATE_TEST_SUITE_P(McGrewViega, GcmVectorTest, ::testing::ValuesIn(kGcmCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The 8 base bytes come first and the counter fills the last 4. The value 0x0A0B0C0D has four
// different bytes, so a wrong byte order would show.
TEST(Format, NonceIsBaseNonceThenBigEndianCounter) {
    const std::vector<std::uint8_t> base = unhex("0102030405060708");
    struct Case {
        std::uint64_t counter;
        const char* nonce;
    };
    for (const Case& c : {Case{0, "010203040506070800000000"}, Case{1, "010203040506070800000001"},
                          Case{0x0A0B0C0D, "01020304050607080a0b0c0d"},
                          Case{COUNTER_MAX, "0102030405060708ffffffff"}}) {
        const auto nonce = _make_nonce(base, c.counter);
        EXPECT_EQ(hex(nonce.data(), nonce.size()), c.nonce) << c.counter;
    }
    // The counter must stop and not wrap to 0: that would repeat the nonce of the first chunk
    // under the same key, which breaks GCM's protection.
    try {
        _make_nonce(base, COUNTER_MAX + 1);
        ADD_FAILURE() << "no overflow";
    } catch (const core::OverflowError& e) {
        EXPECT_STREQ(e.what(), "Chunk counter overflow");
    }
    // A base of seven bytes, one too few, must be refused and not padded.
    EXPECT_THROW(_make_nonce(unhex("01020304050607"), 0), core::ValueError);
}

TEST(Format, LengthFieldIsFourBytesBigEndian) {
    std::uint8_t field[LEN_STRUCT.size] = {};
    // 1048592 is a full chunk of 1048576 bytes plus its 16-byte tag, or 0x00100010.
    LEN_STRUCT.pack(1048592, field);
    EXPECT_EQ(hex(field, sizeof field), "00100010");
    EXPECT_EQ(LEN_STRUCT.unpack(field), 1048592u);
    LEN_STRUCT.pack(0xFFFFFFFFu, field);
    EXPECT_EQ(LEN_STRUCT.unpack(field), 0xFFFFFFFFu);
    // The 15 is made of 7 bytes of magic and 8 of base nonce; the salt lies between them.
    EXPECT_EQ(HEADER_LEN, 15 + settings::KDF_SALT_SIZE);
}

using MagicTest = support::TempDirTest;

TEST_F(MagicTest, RecognisesOnlyFilesThatBeginWithTheMagic) {
    struct Case {
        const char* name;
        // A std::string and not a C string, so that a zero byte can follow the magic without
        // ending the content.
        std::string content;
        bool encrypted;
    };
    const Case cases[] = {
        {"magic.bin", "VELENC1", true},
        {"longer.bin", std::string("VELENC1") + '\0' + "rest", true},
        {"short.bin", "VELENC", false},
        {"empty.bin", "", false},
        {"lower.bin", "velenc1 and more", false},
        {"later.bin", " VELENC1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_encrypted_file(support::write_file(path(c.name), c.content)), c.encrypted)
            << c.name;
    }
    // A folder, a missing file and an empty path are answered with false; an exception would fail
    // the test.
    EXPECT_FALSE(is_encrypted_file(root()));
    EXPECT_FALSE(is_encrypted_file(path("missing.bin")));
    EXPECT_FALSE(is_encrypted_file(""));
#ifndef _WIN32
    // A named pipe without a writer gives false at once instead of waiting for one (Windows
    // has no named pipes among files).
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    EXPECT_FALSE(is_encrypted_file(path("pipe")));
#endif
}

}  // namespace
}  // namespace velkor::encryption
