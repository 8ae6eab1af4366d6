// Runs a fuzz target's entry point on each stored input: its seeds and the inputs that once
// made it fail. The target's own checks abort on a fault; sanitizer builds add theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

// The definition comes from the fuzz target linked into this test. C linkage must match on both
// sides, or the symbol is not found at link time.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

struct Input {
    std::string name;  // test-name suffix
    std::string path;
};

// Splits VELKOR_FUZZ_INPUTS at its '|': the folder before it holds the seeds, the one after it the
// regressions. It runs while the tests are being registered.
std::vector<Input> stored_inputs() {
    std::vector<Input> inputs;
    const std::string dirs = VELKOR_FUZZ_INPUTS;
    std::size_t from = 0;
    for (const char* kind : {"seed", "regression"}) {
        // With "a|b" the first pass takes 0 to 1 and moves `from` to 2; the second finds no bar,
        // and min turns npos into the length, 3.
        const std::size_t to = std::min(dirs.find('|', from), dirs.size());
        const fs::path dir = dirs.substr(from, to - from);
        from = to + 1;
        // With an error code a folder that does not exist is skipped instead of throwing.
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        // Directory order is unspecified, and the number in a test's name comes from this order.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            // The running number keeps names unique when "a-b" and "ab" both shrink to "ab" below;
            // GoogleTest takes only letters, digits and underscores.
            std::string name = std::string(VELKOR_FUZZ_TARGET) + "_" + kind +
                               std::to_string(inputs.size());
            for (const char c : file.filename().string()) {
                if (std::isalnum(static_cast<unsigned char>(c))) name += c;
            }
            inputs.push_back({name, file.string()});
        }
    }
    return inputs;
}

void PrintTo(const Input& input, std::ostream* os) { *os << input.path; }

class ReplayTest : public ::testing::TestWithParam<Input> {};

TEST_P(ReplayTest, RunsCleanly) {
    std::ifstream f(GetParam().path, std::ios::binary);
    ASSERT_TRUE(f) << GetParam().path;
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size()),
              0);
}

INSTANTIATE_TEST_SUITE_P(Stored, ReplayTest, ::testing::ValuesIn(stored_inputs()),
                         [](const auto& info) { return info.param.name; });
// Without any stored input the suite has no instances, which GoogleTest would otherwise report as
// a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReplayTest);

}  // namespace
