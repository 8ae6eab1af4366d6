// Operation log files: the exact text written and what is read back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "support.hpp"
#include "utils/utils.hpp"

namespace velkor::utils {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using support::read_file;
using support::write_file;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class CompressionLog : public support::TempDirTest {
protected:
    // Returns the exact bytes on disk. Each call reuses the same name, so a later log replaces the
    // earlier one.
    std::string saved(const ordered_json& value) {
        const std::string file = path("log.json");
        EXPECT_TRUE(save_compression_log(value, file));
        return read_file(file);
    }
    // The text goes to disk unchanged, so a test can feed in malformed input. An empty result
    // means that it was refused.
    std::optional<ordered_json> loaded(const std::string& text) {
        return load_compression_log(write_file(path("in.json"), text));
    }
};

TEST_F(CompressionLog, WritesTheIndentedLayout) {
    ordered_json log = ordered_json::object();
    // "zeta" goes in before "alpha" so that sorted output would differ from insertion order.
    log["zeta"] = 1;
    log["alpha"] = ordered_json::array({1, 2.5, ordered_json::object(), ordered_json::array()});
    log["empty"] = ordered_json::object();
    log["nested"] = {{"x", nullptr}, {"y", true}, {"z", false}};
    log["list"] = ordered_json::array({ordered_json::array({"a"})});
    // Empty containers stay on one line, and no newline follows the last bracket.
    EXPECT_EQ(saved(log),
              "{\n"
              "  \"zeta\": 1,\n"
              "  \"alpha\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    {},\n"
              "    []\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"nested\": {\n"
              "    \"x\": null,\n"
              "    \"y\": true,\n"
              "    \"z\": false\n"
              "  },\n"
              "  \"list\": [\n"
              "    [\n"
              "      \"a\"\n"
              "    ]\n"
              "  ]\n"
              "}");
    EXPECT_EQ(saved(ordered_json::object()), "{}");
    EXPECT_EQ(saved(ordered_json::array()), "[]");
    EXPECT_EQ(saved(7), "7");
}

TEST_F(CompressionLog, WritesScalars) {
    const struct {
        // Numbers switch to an exponent between 1e15 and 1e16 and below 0.0001, with at least two
        // exponent digits. 1234567890123456.7 is held as ...456.75, the nearest double, and its
        // shortest form ends in .8. In strings, control characters below 0x20 are escaped, while
        // 0x7f, '/' and non-ASCII text stay as they are.
        ordered_json value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1234567890123456.7, "1234567890123456.8"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {2.5e-5, "2.5e-05"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {56179.236492, "56179.236492"},  // the shortest form, not the 17 digits of %.17g
        {kNaN, "NaN"},
        {kInf, "Infinity"},
        {-kInf, "-Infinity"},
        {-7, "-7"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"caf\u00e9 \u2713 \U0001F600", "\"caf\u00e9 \u2713 \U0001F600\""},
        {"q\"b\\s/ \n\t\r\b\f\x01\x1f\x7f", "\"q\\\"b\\\\s/ \\n\\t\\r\\b\\f\\u0001\\u001f\x7f\""},
    };
    for (const auto& c : cases) EXPECT_EQ(saved(c.value), c.text) << c.text;
    // Keys are escaped by the same rules as values.
    EXPECT_EQ(saved({{"k\u00e9y\n", 1}}), "{\n  \"k\u00e9y\\n\": 1\n}");
}

TEST_F(CompressionLog, RoundTrips) {
    ordered_json log = ordered_json::object();
    log["b"] = "\u00c5ngstr\u00f6m";
    // The final "NaN" is a string and must not come back as the number next to it.
    log["a"] = ordered_json::array({kNaN, kInf, -kInf, 0.1, 1e300, -3, nullptr, "NaN"});
    log["c"] = {{"d", ordered_json::object()}};
    const std::string file = path("logs/deeper/run.json");  // the folders do not exist yet
    ASSERT_TRUE(save_compression_log(log, file));
    const auto back = load_compression_log(file);
    ASSERT_TRUE(back);
    // The texts are compared because NaN is unequal to itself, which would make a comparison of
    // the values fail. Since the dump shows NaN and infinities alike as null, those elements are
    // checked one by one below.
    EXPECT_EQ(back->dump(), log.dump());  // member order kept; dump writes NaN and infinities as null
    const auto& a = (*back)["a"];
    EXPECT_TRUE(std::isnan(a[0].get<double>()));
    EXPECT_EQ(a[1].get<double>(), kInf);
    EXPECT_EQ(a[2].get<double>(), -kInf);
    EXPECT_TRUE(a[6].is_null());
    EXPECT_EQ(a[7], "NaN");
    EXPECT_EQ(read_file(file).find("\\u"), std::string::npos);  // stored as UTF-8, not escaped
}

TEST_F(CompressionLog, SaveFailures) {
    write_file(path("plain"), "x");
    EXPECT_FALSE(save_compression_log({{"a", 1}}, path("plain/log.json")));
    fs::create_directories(path("folder"));
    EXPECT_FALSE(save_compression_log({{"a", 1}}, path("folder")));
    // Text that is not UTF-8 cannot be stored: nothing of it appears under the log's name, and
    // a log already there stays as it was.
    ordered_json bad = ordered_json::array({"good", std::string("\xff")});
    EXPECT_FALSE(save_compression_log(bad, path("bad.json")));
    EXPECT_FALSE(support::exists(path("bad.json")));
    write_file(path("kept.json"), "{\"old\": 1}");
    // The first value fails only at its second element, after a good one, and the second has no
    // JSON form at all.
    for (const ordered_json& unwritable : {bad, ordered_json::binary({1, 2})}) {
        EXPECT_FALSE(save_compression_log(unwritable, path("kept.json")));
        EXPECT_EQ(read_file(path("kept.json")), "{\"old\": 1}");
    }
    EXPECT_FALSE(save_compression_log(ordered_json::binary({1, 2}), path("binary.json")));
    EXPECT_FALSE(support::exists(path("binary.json")));
    // The failed saves must not leave working files behind in the folder either.
    for (const auto& entry : fs::directory_iterator(root())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".velkor-")) << entry.path();
    }
}

// A log saved over an older one replaces it whole and keeps its permission bits.
TEST_F(CompressionLog, ReplacesAnOlderLogKeepingItsPermissions) {
    // The old content is far longer than the new text, so a remainder would show if the file were
    // overwritten in place without being cut.
    const std::string file = write_file(path("log.json"), std::string(1000, 'x'));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(save_compression_log({{"a", 1}}, file));
    EXPECT_EQ(read_file(file), "{\n  \"a\": 1\n}");
    EXPECT_TRUE(support::has_permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read));
}

TEST_F(CompressionLog, ReadsAnyJsonValue) {
    const struct {
        const char* text;
        // A repeated key keeps its first position but takes the last value, so a, b, a gives a = 3
        // and then b = 2. The words NaN and Infinity inside strings stay text, even after an
        // escaped quote, and a surrogate pair joins into one character.
        const char* dump;  // as nlohmann writes it (NaN and infinities as null)
    } cases[] = {
        {"[1, 2]", "[1,2]"},
        {" \t\r\n{\"b\": 1, \"a\": {}}\n", "{\"b\":1,\"a\":{}}"},
        {"null", "null"},
        {"\"text\"", "\"text\""},
        {"{\"a\": 1, \"b\": 2, \"a\": 3}", "{\"a\":3,\"b\":2}"},
        {"[\"NaN\", \"x\\\"NaN\", null, \"Infinity\"]", "[\"NaN\",\"x\\\"NaN\",null,\"Infinity\"]"},
        {"{\"caf\u00e9\": \"\\u00e9\\ud83d\\ude00\"}", "{\"caf\u00e9\":\"\u00e9\U0001F600\"}"},
    };
    for (const auto& c : cases) {
        const auto value = loaded(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(value->dump(), c.dump) << c.text;
    }
}

TEST_F(CompressionLog, ReadsTheWordsForNaNAndInfinity) {
    const auto value = loaded("[NaN, Infinity, -Infinity, null, 1e400, -1e400, 1e-400, 2]");
    ASSERT_TRUE(value);
    const auto& v = *value;
    // Stops here on a wrong count, because the lines below index up to 7.
    ASSERT_EQ(v.size(), 8u);
    EXPECT_TRUE(std::isnan(v[0].get<double>()));
    EXPECT_EQ(v[1].get<double>(), kInf);
    EXPECT_EQ(v[2].get<double>(), -kInf);
    EXPECT_TRUE(v[3].is_null());
    EXPECT_EQ(v[4].get<double>(), kInf);
    EXPECT_EQ(v[5].get<double>(), -kInf);
    EXPECT_EQ(v[6].get<double>(), 0.0);
    EXPECT_EQ(v[7], 2);
    // Out of a double's range: too large is an infinity of its sign, too small a zero.
    const struct {
        // The exponent alone does not settle the range: "-123.45e307" is -1.2345e309 and
        // overflows, although 1e307 would fit. "-1234e-330" is about -1.2e-327, below the smallest
        // double, and becomes -0.0.
        const char* text;
        double value;
    } ranges[] = {
        {"0.5e310", kInf},
        {"-123.45e307", -kInf},
        {"1e99999999999999999999", kInf},
        {"0.000123e-330", 0.0},
        {"-1234e-330", -0.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9e-324", 4.9e-324},
    };
    for (const auto& r : ranges) {
        const auto number = loaded(r.text);
        ASSERT_TRUE(number) << r.text;
        EXPECT_EQ(number->get<double>(), r.value) << r.text;
        // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(number->get<double>()), std::signbit(r.value)) << r.text;
    }
    // The words are accepted as the whole document and as a member's value, not only inside
    // arrays.
    const auto top = loaded("-Infinity");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->get<double>(), -kInf);
    const auto member = loaded("{\"ratio\": NaN}");
    ASSERT_TRUE(member);
    EXPECT_TRUE(std::isnan((*member)["ratio"].get<double>()));
}

TEST_F(CompressionLog, RefusesWhatIsNotOneJsonValue) {
    // The special words must match exactly: no other case, no trailing characters, no space after
    // the minus and no sign on NaN. They cannot be keys either. The later rows cover broken
    // escapes, a lone surrogate, a raw tab, a byte order mark and bytes that are not UTF-8.
    const char* cases[] = {
        "",       "{",       "[1,]",      "{} {}",         "[1] x",      "nan",
        "NaNa",   "-NaN",    "- Infinity", "Infinity1",    "[01]",       "{NaN: 1}",
        "'a'",    "\"a\\u00\"", "\"\\ud800\"", "\"tab\there\"", "\xEF\xBB\xBF{}",
        "\"\xff\"", "\"\xc3\"", "{\"a\": \xed\xa0\x80}",
    };
    for (const char* text : cases) EXPECT_FALSE(loaded(text)) << text;
    // A missing file and a folder give an empty result too, not an exception.
    EXPECT_FALSE(load_compression_log(path("missing.json")));
    EXPECT_FALSE(load_compression_log(root()));
}

TEST_F(CompressionLog, DeepNestingNeitherCrashesNorThrows) {
    // A reader or writer with one call per level could exhaust the stack here. Loading must
    // succeed, while saving reports false.
    const std::size_t depth = 200000;
    const auto deep = loaded(std::string(depth, '[') + std::string(depth, ']'));
    ASSERT_TRUE(deep);
    EXPECT_FALSE(save_compression_log(*deep, path("deep.json")));

    ordered_json nested = ordered_json::array();
    // Each pass wraps the previous value, giving 2001 arrays with the empty one innermost. Moving
    // avoids copying the whole nest each time.
    for (int i = 0; i < 2000; ++i) nested = ordered_json::array({std::move(nested)});
    ASSERT_TRUE(save_compression_log(nested, path("nested.json")));
    const auto back = load_compression_log(path("nested.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, nested);
    const std::string text = read_file(path("nested.json"));
    EXPECT_EQ(text.substr(0, 6), "[\n  [\n");
    // The last seven characters are the third array's bracket, whose own indent lies before the
    // cut, then the second at two spaces and the outermost at none.
    EXPECT_EQ(text.substr(text.size() - 7), "]\n  ]\n]");
}

}  // namespace
}  // namespace velkor::utils
