/*
 * Checks the text helpers (white space, UTF-8, percentages, escaping of control characters) and
 * the mapping from system error codes to exception types. Inputs include malformed UTF-8, which
 * trimming must keep and the two escaping functions must turn into readable text. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"

namespace velkor::core {
namespace {

TEST(WhiteSpace, ExactlyTheTwentyNine) {
    int count = 0;
    for (char32_t c = 0; c < 0x110000; ++c) count += is_white_space(c) ? 1 : 0;
    EXPECT_EQ(count, 29);
    EXPECT_FALSE(is_white_space(0x200B));  // zero width space is not white space
    EXPECT_FALSE(is_white_space(0xFEFF));
}

// Trimming works on whole characters, not bytes: U+3000 and U+2029 take three bytes each and must
// go entirely.
TEST(WhiteSpace, TrimsBothEndsOfUtf8) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("\u3000\u00a0x\u2029"), "x");
    EXPECT_EQ(trim("\u200bx"), "\u200bx");
    EXPECT_EQ(trim(" \u00e9 "), "\u00e9");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("\xff "), "\xff");  // invalid byte kept
    EXPECT_EQ(trim(" \xc3"), "\xc3");  // truncated sequence kept
}

TEST(Utf8, ValidityAndLength) {
    EXPECT_TRUE(is_valid_utf8("Caf\u00e9 \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    // Counts code points, not bytes: these five characters take 3 + 2 + 4 = 9 bytes.
    EXPECT_EQ(utf8_length("Caf\u00e9\U0001F600"), 5u);
}

TEST(Utf8, BytesThatAreNotUtf8BecomePercentEscapes) {
    // A literal is split after a hex escape where the next character is itself a hex digit, or the
    // escape would swallow it.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", "caf%E9"},
        {"\xc3", "%C3"},               // a sequence cut short
        {"a\xed\xa0\x80" "b", "a%ED%A0%80b"},  // a surrogate is no character
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
}

TEST(Percent, TruncatesTheDoubleQuotient) {
    // As doubles, 29 / 100 * 100 gives 28.999999999999996, which truncates to 28; rounding would
    // give 29. A total of zero gives 0 instead of dividing.
    EXPECT_EQ(percent(29, 100), 28);
    EXPECT_EQ(percent(1, 3), 33);
    EXPECT_EQ(percent(5, 0), 0);
    EXPECT_EQ(percent(100, 100), 100);
    EXPECT_EQ(percent(0, 0), 0);
}

TEST(Errors, KindsFollowTheCode) {
    EXPECT_THROW(throw_file_error(std::make_error_code(std::errc::permission_denied), "/x"),
                 PermissionError);
    EXPECT_THROW(throw_file_error(std::make_error_code(std::errc::no_such_file_or_directory), "/x"),
                 NotFoundError);
    EXPECT_THROW(throw_file_error(std::make_error_code(std::errc::file_exists), "/x"),
                 AlreadyExistsError);
    EXPECT_THROW(throw_file_error(std::make_error_code(std::errc::is_a_directory), "/x"),
                 FileSystemError);
    try {
        // This code shares the kind and the wording of permission_denied, although the system has
        // a different text for it.
        throw_file_error(std::make_error_code(std::errc::operation_not_permitted), "/x");
    } catch (const PermissionError& e) {
        EXPECT_EQ(std::string(e.what()), "Permission denied: '/x'");
        EXPECT_TRUE(is_permission_failure(e));
    }
    EXPECT_THROW(throw_file_error(std::make_error_code(std::errc::no_space_on_device), "/x"),
                 NoSpaceError);
    // Only the kind counts: a damaged member named "Permission denied" is no permission failure.
    EXPECT_FALSE(is_permission_failure(std::runtime_error("boom: Permission denied")));
    EXPECT_FALSE(is_permission_failure(ExtractionError("CRC error: 'Permission denied'")));
    EXPECT_FALSE(is_permission_failure(ValueError("bad")));
}

TEST(EscapeControls, ShowsControlsAndBadBytesAsEscapes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"Café 😀", "Café 😀"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"tab\there", "tab\there"},
        {"line\nend\r", "line\\x0aend\\x0d"},
        {"\xc2\x9b" "31m", "\\u009b31m"},
        {"bad\xff", "bad\\xff"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velkor::core
