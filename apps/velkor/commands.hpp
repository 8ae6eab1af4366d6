// The subcommands of the console program: each takes its parsed options, calls the engines
// and returns the exit status (0 success, 1 when some file failed). Messages go to standard
// error; standard output carries only what was asked for (a listing, data with -c).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::cli {

/// Where a password may come from, besides the prompt.
struct PasswordOptions {
    std::optional<std::string> given;  ///< -p (visible to other local users)
    std::optional<std::string> file;   ///< --password-file: its first line
};

struct CompressOptions {
    std::vector<std::string> inputs;
    std::optional<std::string> mode;    ///< -m; else from -o's ending, else "tq"
    std::optional<std::string> output;  ///< -o: one archive of all inputs
    std::optional<int> level;           ///< --level for the Zstandard modes
    std::optional<std::string> name;    ///< --name: the name standard input is recorded under
    bool to_stdout = false;             ///< -c
    bool force = false;                 ///< -f
    bool encrypt = false;               ///< -e (also implied by a password option)
    PasswordOptions password;
};

struct ExtractOptions {
    std::vector<std::string> archives;
    std::vector<std::string> members;  ///< -i: only these members
    std::optional<std::string> folder; ///< -C
    bool to_stdout = false;
    bool force = false;
    bool skip = false;
    bool keep_going = false;  ///< a damaged archive gives its sound members, the others listed
    PasswordOptions password;
};

struct InspectOptions {
    std::vector<std::string> archives;
    bool json = false;
    PasswordOptions password;
};

struct AddOptions {
    std::string archive;
    std::vector<std::string> inputs;
    std::string into;  ///< --into: the archive's folder the inputs go below ("" the top)
    bool force = false;  ///< -f: an added name already there replaces the member
    bool skip = false;   ///< --skip: ... or the input is left out
    PasswordOptions password;
};

struct DeleteOptions {
    std::string archive;
    std::vector<std::string> members;
    PasswordOptions password;
};

struct CryptOptions {
    std::string input;
    std::optional<std::string> output;
    bool to_stdout = false;
    bool force = false;
    PasswordOptions password;
};

struct SplitOptions {
    std::string input;
    std::int64_t part_size = 100LL << 20;
    std::optional<std::string> out_dir;
    std::optional<std::string> prefix;
    bool force = false;
};

struct JoinOptions {
    std::vector<std::string> parts;
    std::optional<std::string> output;
    bool to_stdout = false;
    bool force = false;
};

int run_compress(const CompressOptions& o);
int run_extract(const ExtractOptions& o);
int run_list(const InspectOptions& o);
int run_test(const InspectOptions& o);
int run_add(const AddOptions& o);
int run_delete(const DeleteOptions& o);
int run_encrypt(const CryptOptions& o);
int run_decrypt(const CryptOptions& o);
int run_split(const SplitOptions& o);
int run_join(const JoinOptions& o);

/// The mode a compression takes: `mode` when given, else the one whose extension ends
/// `output` (the longest: ".tq.zip" before ".zip"), else "tq".
std::string settle_mode(const std::optional<std::string>& mode,
                        const std::optional<std::string>& output);

/// A size such as "100M", "1.5G", "4096", "64KiB" in bytes (binary units); nullopt when the
/// text is no size above 0.
std::optional<std::int64_t> parse_size(const std::string& text);

}  // namespace velkor::cli
