#include "splitmerge/splitmerge.hpp"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <fcntl.h>
#endif

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/errors.hpp"
#include "core/file.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"

namespace velkor::splitmerge {

namespace fs = std::filesystem;

namespace {

// Identity of an open or named file, to tell when an output would be one of the inputs.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

FileId id_of(const core::File& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) core::throw_errno(file.path());
    return id_of(st);
}

bool is_regular_file(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Anything at the path, a dangling link included: writing through one would create a file
// somewhere else.
bool entry_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void make_folders(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) core::throw_file_error(ec, folder);
}

// Opens an output, emptying it only after it is known not to be one of `inputs`; the check
// on the open descriptor closes the gap between an earlier test by name and the open.
// Without `overwrite` the file must be new.
template <typename Refuse>
core::File open_output(const std::string& path, bool overwrite, const std::vector<FileId>& inputs,
                       Refuse&& refuse, const std::string& exists_text) {
    core::File out;
    try {
        out = core::File::open_write(path, /*truncate=*/false, /*exclusive=*/!overwrite);
    } catch (const core::AlreadyExistsError&) {
        if (overwrite) throw;
        throw core::AlreadyExistsError(exists_text);
    }
    if (std::find(inputs.begin(), inputs.end(), id_of(out)) != inputs.end()) refuse();
    if (overwrite && ::ftruncate(out.fd(), 0) != 0) core::throw_errno(path);
    return out;
}

// True when the file has at least one byte left at its current position.
bool has_more(const core::File& in) {
    const off_t pos = ::lseek(in.fd(), 0, SEEK_CUR);
    if (pos < 0) core::throw_errno(in.path());
    char probe;
    for (;;) {
        const ssize_t got = ::pread(in.fd(), &probe, 1, pos);
        if (got >= 0) return got > 0;
        if (errno != EINTR) core::throw_errno(in.path());
    }
}

// Copies from the current position of one file to that of another, in the kernel where the
// platform allows it and through a buffer otherwise.
class Copier {
public:
    // Copies up to `length` bytes; fewer only when the input ends first.
    std::uint64_t copy(core::File& in, core::File& out, std::uint64_t length) {
        std::uint64_t done = 0;
        while (done < length) {
            const std::uint64_t want = length - done;
            std::uint64_t got = 0;
            if (in_kernel_) {
                got = copy_in_kernel(in, out, want);
                // Some file systems report 0 from the in-kernel copy before the end; a plain
                // read tells the end of the file for sure.
                if (got == 0 && has_more(in)) got = copy_buffered(in, out, want);
            } else {
                got = copy_buffered(in, out, want);
            }
            if (got == 0) break;
            done += got;
        }
        return done;
    }

private:
    std::uint64_t copy_in_kernel(core::File& in, core::File& out, std::uint64_t want) {
#ifdef __linux__
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, kKernelStep));
        for (;;) {
            const ssize_t got = ::copy_file_range(in.fd(), nullptr, out.fd(), nullptr, n, 0);
            if (got >= 0) return static_cast<std::uint64_t>(got);
            if (errno == EINTR) continue;
            // Any failure (no support, another file system, or a real read or write error):
            // the buffered copy either works or reports the failure with the right path.
            in_kernel_ = false;
            return copy_buffered(in, out, want);
        }
#else
        in_kernel_ = false;
        return copy_buffered(in, out, want);
#endif
    }

    std::uint64_t copy_buffered(core::File& in, core::File& out, std::uint64_t want) {
        if (buffer_.empty()) buffer_.resize(settings::CHUNK_SIZE);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, buffer_.size()));
        const std::size_t got = in.read_some(buffer_.data(), n);
        out.write_all(buffer_.data(), got);
        return got;
    }

    static constexpr std::uint64_t kKernelStep = std::uint64_t{1} << 30;
    bool in_kernel_ = true;
    std::vector<char> buffer_;
};

std::string padded(std::int64_t index, std::size_t width) {
    std::string digits = std::to_string(index);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

bool is_digit_character(char32_t c) {
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

// The part number of a candidate as its decimal digits without leading zeros, so that numbers
// of any length compare by length first and then digit by digit; "" (that is 0) when the text
// holds a digit that is not a decimal one.
std::string part_key(std::string_view digits) {
    std::string key;
    std::size_t pos = 0;
    while (pos < digits.size()) {
        char32_t c = 0;
        pos += core::decode_utf8(digits, pos, c);
        if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_DECIMAL) {
            return "";
        }
        const int value = u_charDigitValue(static_cast<UChar32>(c));
        if (key.empty() && value == 0) continue;
        key += static_cast<char>('0' + value);
    }
    return key;
}

// The text after the last ".part" when it is a non-empty run of digit characters.
std::optional<std::string_view> part_digits(std::string_view name) {
    const std::size_t mark = name.rfind(".part");
    const std::string_view digits = name.substr(mark + 5);
    if (digits.empty()) return std::nullopt;
    std::size_t pos = 0;
    while (pos < digits.size()) {
        char32_t c = 0;
        const std::size_t len = core::decode_utf8(digits, pos, c);
        if (len == 0 || !is_digit_character(c)) return std::nullopt;
        pos += len;
    }
    return digits;
}

constexpr std::uint64_t kJoinStep = 16 * settings::CHUNK_SIZE;

}  // namespace

std::int64_t estimate_part_count(std::int64_t file_size, std::int64_t part_size_bytes) {
    if (part_size_bytes <= 0) throw core::ValueError("part_size_bytes must be > 0");
    if (file_size <= 0) return 0;
    return (file_size - 1) / part_size_bytes + 1;
}

std::vector<std::string> split_file(const std::string& input_path, std::int64_t part_size_bytes,
                                    const std::optional<std::string>& out_dir,
                                    const std::optional<std::string>& prefix, bool overwrite,
                                    const core::ProgressCB& progress_callback) {
    const std::string not_found = "Input file not found: " + input_path;
    struct stat input_stat {};
    if (!is_regular_file(input_path, input_stat)) throw core::NotFoundError(not_found);
    const auto input_size = static_cast<std::int64_t>(input_stat.st_size);

    const std::string folder =
        out_dir && !out_dir->empty() ? *out_dir : core::parent_folder(input_path);
    make_folders(folder);

    const std::int64_t count = estimate_part_count(input_size, part_size_bytes);
    const std::size_t width = std::max<std::size_t>(3, std::to_string(count).size());
    const std::string base =
        prefix && !prefix->empty() ? *prefix : core::final_component(input_path);
    const auto part_path = [&](std::int64_t index) {
        return core::join_path(folder, base + ".part" + padded(index, width));
    };
    const auto refuse_input = [](const std::string& part) {
        throw core::ValueError("Part would overwrite the input file: " + part);
    };

    // Overwriting may empty existing parts: make sure none of them is the input before the
    // first one is touched.
    if (overwrite) {
        for (std::int64_t index = 1; index <= count; ++index) {
            const std::string part = part_path(index);
            if (entry_exists(part) && core::same_file(part, input_path)) refuse_input(part);
        }
    }

    core::File input;
    try {
        input = core::File::open_read(input_path);
    } catch (const core::NotFoundError&) {
        throw core::NotFoundError(not_found);
    }
    const std::vector<FileId> inputs{id_of(input)};

    std::vector<std::string> parts;
    Copier copier;
    std::int64_t written = 0;
    for (std::int64_t index = 1; has_more(input); ++index) {
        const std::string part = part_path(index);
        if (!overwrite && entry_exists(part)) {
            throw core::AlreadyExistsError("Part already exists: " + part);
        }
        core::File out = open_output(
            part, overwrite, inputs, [&] { refuse_input(part); }, "Part already exists: " + part);
        const std::uint64_t length =
            copier.copy(input, out, static_cast<std::uint64_t>(part_size_bytes));
        out.close();
        parts.push_back(part);
        written += static_cast<std::int64_t>(length);
        core::report(progress_callback, written, input_size);
    }
    input.close();
    core::report(progress_callback, input_size, input_size);
    return parts;
}

std::string join_parts(const std::vector<std::string>& parts_list, const std::string& out_path,
                       bool overwrite, const core::ProgressCB& progress_callback) {
    if (parts_list.empty()) throw core::ValueError("parts_list is empty");

    std::int64_t total = 0;
    for (const std::string& part : parts_list) {
        struct stat st {};
        if (!is_regular_file(part, st)) {
            throw core::NotFoundError("Part not found: " + core::normalised_path(part));
        }
        total += static_cast<std::int64_t>(st.st_size);
    }

    const std::string out = core::normalised_path(out_path);
    make_folders(core::parent_folder(out_path));
    const std::string exists_text = "Output file exists: " + out;
    if (!overwrite && entry_exists(out_path)) throw core::AlreadyExistsError(exists_text);
    const auto refuse = [&] { throw core::ValueError("Output file is one of the parts: " + out); };
    for (const std::string& part : parts_list) {
        if (core::same_file(out_path, part)) refuse();
    }

    // The parts as they are now, so the open output can be compared with them as well.
    std::vector<FileId> inputs;
    for (const std::string& part : parts_list) {
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) inputs.push_back(id_of(st));
    }
    core::File output = open_output(out_path, overwrite, inputs, refuse, exists_text);
    const FileId output_id = id_of(output);

    Copier copier;
    std::int64_t written = 0;
    for (const std::string& part : parts_list) {
        const std::string shown = core::normalised_path(part);
        core::File input;
        try {
            input = core::File::open_read(part);
        } catch (const core::NotFoundError&) {
            throw core::NotFoundError("Part not found: " + shown);
        }
        // A part swapped for the output since the checks would be read while it grows.
        if (id_of(input) == output_id) refuse();
        // Progress counts blocks of CHUNK_SIZE from the start of each part; the copy itself
        // goes in larger steps, since every in-kernel call has a cost of its own.
        const std::int64_t part_start = written;
        std::uint64_t copied = 0;
        std::uint64_t reported = 0;
        for (;;) {
            const std::uint64_t got = copier.copy(input, output, kJoinStep);
            copied += got;
            while (reported + settings::CHUNK_SIZE <= copied) {
                reported += settings::CHUNK_SIZE;
                core::report(progress_callback, part_start + static_cast<std::int64_t>(reported),
                             total);
            }
            if (got < kJoinStep) break;
        }
        if (reported < copied) {
            core::report(progress_callback, part_start + static_cast<std::int64_t>(copied), total);
        }
        written = part_start + static_cast<std::int64_t>(copied);
        input.close();
    }
    output.close();
    core::report(progress_callback, total, total);
    return out;
}

std::pair<std::vector<std::string>, std::string> find_parts_for_file(
    const std::string& input_path, const std::optional<std::string>& out_dir) {
    const std::string base = core::final_component(input_path);
    const std::string folder =
        out_dir && !out_dir->empty() ? *out_dir : core::parent_folder(input_path);
    const std::string lead = base + ".part";

    struct Candidate {
        std::string key;
        std::string path;
    };
    std::vector<Candidate> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) core::throw_file_error(ec, folder);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, lead.size(), lead) != 0) continue;
        const auto digits = part_digits(name);
        if (!digits) continue;
        const std::string path = core::join_path(folder, name);
        struct stat st {};
        if (!is_regular_file(path, st)) continue;
        found.push_back({part_key(*digits), path});
    }
    if (ec) core::throw_file_error(ec, folder);

    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
        return a.key < b.key;
    });
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (Candidate& c : found) paths.push_back(std::move(c.path));
    return {std::move(paths), base};
}

}  // namespace velkor::splitmerge
