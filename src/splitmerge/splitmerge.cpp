#include "splitmerge/splitmerge.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/file.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"

namespace velkor::splitmerge {

namespace {

// What happens to an output whose name is taken: the caller's policy, or the error that the
// plain `overwrite` flag asks for when it is off.
enum class Taken { Refuse, Replace, KeepBoth, Skip };

Taken taken_rule(bool overwrite, const std::optional<core::OnExisting>& on_existing) {
    if (!on_existing) return overwrite ? Taken::Replace : Taken::Refuse;
    switch (*on_existing) {
        case core::OnExisting::Replace: return Taken::Replace;
        case core::OnExisting::KeepBoth: return Taken::KeepBoth;
        case core::OnExisting::Skip: break;
    }
    return Taken::Skip;
}

// How the finished output is moved onto its name. Refuse and Skip never replace what is there
// by then (the caller tells the two apart when commit() gives "").
core::OnExisting commit_policy(Taken rule) {
    switch (rule) {
        case Taken::Replace: return core::OnExisting::Replace;
        case Taken::KeepBoth: return core::OnExisting::KeepBoth;
        case Taken::Refuse:
        case Taken::Skip: break;
    }
    return core::OnExisting::Skip;
}

// The identity of what `path` names, links followed; nullopt when nothing is there.
std::optional<core::FileId> id_at(const std::string& path) {
    try {
        if (const auto info = core::file_info(path)) return info->id;
    } catch (const core::FileSystemError&) {
    }
    return std::nullopt;
}

// True when the file has at least one byte left at its current position.
bool has_more(core::File& in) {
    char probe;
    return in.read_at(&probe, 1, in.position()) == 1;
}

// Copies from the current position of one file to that of another, in the kernel where the
// platform allows it (File::copy_to) and through a buffer otherwise.
class Copier {
public:
    // Copies up to `length` bytes; fewer only when the input ends first.
    std::uint64_t copy(core::File& in, core::File& out, std::uint64_t length) {
        std::uint64_t done = 0;
        while (done < length) {
            done += in.copy_to(out, length - done);
            if (done == length) break;
            // The copy stopped short: at the end of the input, or where a file system's
            // in-kernel copy reports an end that is none. A plain read tells for sure.
            if (!has_more(in)) break;
            if (buffer_.empty()) buffer_.resize(settings::CHUNK_SIZE);
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(length - done, buffer_.size()));
            const std::size_t got = in.read_some(buffer_.data(), n);
            if (got == 0) break;
            out.write_all(buffer_.data(), got);
            done += got;
        }
        return done;
    }

private:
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

// The path of `part` without ".part{digits}", when its final component is a part's name.
std::optional<std::string> part_base(const std::string& part) {
    const std::string name = core::final_component(part);
    const std::size_t mark = name.rfind(".part");
    if (mark == std::string::npos || mark == 0) return std::nullopt;
    const std::optional<std::string_view> digits = part_digits(name);
    if (!digits) return std::nullopt;
    return part.substr(0, part.size() - digits->size() - 5);
}

constexpr std::uint64_t kJoinStep = 16 * settings::CHUNK_SIZE;

std::size_t part_width(std::int64_t count) {
    return std::max<std::size_t>(3, std::to_string(count).size());
}

// True when a part of the set of `count` parts named after `base` is taken in `folder` (which
// need not exist).
bool any_part_taken(const std::string& folder, const std::string& base, std::int64_t count) {
    for (std::int64_t index = 1; index <= count; ++index) {
        if (core::path_exists(core::join_path(folder, part_name(base, index, count)))) return true;
    }
    return false;
}

// The base of a set of `count` parts that KeepBoth takes: `wanted`, else "wanted (2)", ...
std::string free_base(const std::string& folder, const std::string& wanted, std::int64_t count) {
    std::string base = wanted;
    for (unsigned n = 2; any_part_taken(folder, base, count); ++n) {
        if (n >= 100000) {
            throw core::AlreadyExistsError("Part already exists: " +
                                           core::join_path(folder, part_name(wanted, 1, count)));
        }
        base = core::numbered_name(wanted, n);
    }
    return base;
}

// Removes the parts of an earlier split of `base` that follow part `count`, as long as they
// are regular files numbered one after the other.
void remove_stale_parts(const core::Folder& folder, const std::string& base, std::int64_t count) {
    const std::size_t width = part_width(count);
    for (std::int64_t index = count + 1;; ++index) {
        const std::string name = base + ".part" + padded(index, width);
        const std::optional<core::FileInfo> info = folder.info(name);
        if (!info || info->type != core::FileType::Regular) break;
        folder.remove(name);
    }
}

}  // namespace

std::string part_name(const std::string& base, std::int64_t index, std::int64_t count) {
    return base + ".part" + padded(index, part_width(count));
}

SplitPlan plan_split(const std::string& input_path, std::int64_t part_size_bytes,
                     const std::optional<std::string>& out_dir,
                     const std::optional<std::string>& prefix,
                     const std::optional<core::OnExisting>& on_existing) {
    SplitPlan plan;
    plan.folder = core::normalised_path(out_dir && !out_dir->empty() ? *out_dir
                                                                     : core::parent_folder(input_path));
    plan.base = prefix && !prefix->empty() ? *prefix : core::final_component(input_path);
    std::optional<core::FileInfo> info;
    try {
        info = core::file_info(input_path);
    } catch (const core::FileSystemError&) {
    }
    if (!info || info->type != core::FileType::Regular || part_size_bytes <= 0) return plan;
    const std::int64_t count =
        estimate_part_count(static_cast<std::int64_t>(info->size), part_size_bytes);
    if (on_existing == core::OnExisting::KeepBoth) plan.base = free_base(plan.folder, plan.base, count);
    for (std::int64_t index = 1; index <= count; ++index) {
        plan.parts.push_back(core::join_path(plan.folder, part_name(plan.base, index, count)));
        if (core::path_exists(plan.parts.back())) plan.taken.push_back(plan.parts.back());
    }
    return plan;
}

std::int64_t estimate_part_count(std::int64_t file_size, std::int64_t part_size_bytes) {
    if (part_size_bytes <= 0) throw core::ValueError("part_size_bytes must be > 0");
    if (file_size <= 0) return 0;
    return (file_size - 1) / part_size_bytes + 1;
}

std::vector<std::string> split_file(const std::string& input_path, std::int64_t part_size_bytes,
                                    const std::optional<std::string>& out_dir,
                                    const std::optional<std::string>& prefix, bool overwrite,
                                    const core::ProgressCB& progress_callback,
                                    const std::optional<core::OnExisting>& on_existing) {
    const std::string not_found = "Input file not found: " + input_path;
    std::optional<core::FileInfo> input_info;
    try {
        input_info = core::file_info(input_path);
    } catch (const core::FileSystemError&) {
    }
    if (!input_info || input_info->type != core::FileType::Regular) {
        throw core::NotFoundError(not_found);
    }
    const auto input_size = static_cast<std::int64_t>(input_info->size);

    const core::Folder folder = core::Folder::open_or_create(
        out_dir && !out_dir->empty() ? *out_dir : core::parent_folder(input_path));

    const std::int64_t count = estimate_part_count(input_size, part_size_bytes);
    std::string base = prefix && !prefix->empty() ? *prefix : core::final_component(input_path);
    const auto part_name = [&](std::int64_t index) { return splitmerge::part_name(base, index, count); };

    const Taken rule = taken_rule(overwrite, on_existing);
    if (rule == Taken::Skip && any_part_taken(folder.path(), base, count)) {
        // Half a set of parts is of no use: what is there stays, and nothing is written.
        core::report(progress_callback, input_size, input_size);
        return {};
    }
    if (rule == Taken::KeepBoth) {
        // One base for the whole set: "data (2).bin.part001" ... when a part of "data.bin" is
        // taken, so that the parts are found and joined as the parts of "data (2).bin".
        base = free_base(folder.path(), base, count);
    }

    core::File input;
    try {
        input = core::File::open_read(input_path);
    } catch (const core::NotFoundError&) {
        throw core::NotFoundError(not_found);
    }
    const core::FileId input_id = input.info().id;
    // Replacing a part must never replace the input: test every part before the first one is
    // touched, and each again just before its turn.
    const auto refuse_input = [&](std::int64_t index) {
        if (rule != Taken::Replace) return;
        const std::string part = folder.path_of(part_name(index));
        if (folder.info(part_name(index)) && id_at(part) == input_id) {
            throw core::ValueError("Part would overwrite the input file: " + part);
        }
    };
    for (std::int64_t index = 1; index <= count; ++index) refuse_input(index);

    std::vector<std::string> parts;
    Copier copier;
    std::int64_t written = 0;
    for (std::int64_t index = 1; has_more(input); ++index) {
        const std::string name = part_name(index);
        const std::string part = folder.path_of(name);
        const std::string exists_text = "Part already exists: " + part;
        if (rule == Taken::Refuse && folder.info(name)) throw core::AlreadyExistsError(exists_text);
        refuse_input(index);
        core::AtomicFile out = core::AtomicFile::create(folder, name, commit_policy(rule));
        std::uint64_t length = 0;
        if (!out.skipped()) {
            length = copier.copy(input, out.file(), static_cast<std::uint64_t>(part_size_bytes));
        }
        const std::string path = out.commit();
        if (path.empty()) {
            // The name was taken since the test above (Skip leaves that part out).
            if (rule == Taken::Refuse) throw core::AlreadyExistsError(exists_text);
            if (out.skipped()) {
                input.seek(input.position() + static_cast<std::uint64_t>(part_size_bytes));
            }
        } else {
            parts.push_back(path);
        }
        written += static_cast<std::int64_t>(length);
        core::report(progress_callback, written, input_size);
    }
    input.close();
    // Parts of an earlier, longer split beyond the new last one would join into a wrong file.
    if (rule == Taken::Replace) remove_stale_parts(folder, base, count);
    core::report(progress_callback, input_size, input_size);
    return parts;
}

namespace {

[[noreturn]] void refuse_as_output(const std::string& out_path) {
    throw core::ValueError("Output file is one of the parts: " + core::normalised_path(out_path));
}

void refuse_part_as_output(const std::vector<std::string>& parts_list, const std::string& out_path) {
    for (const std::string& part : parts_list) {
        if (core::same_file(out_path, part)) refuse_as_output(out_path);
    }
}

}  // namespace

JoinPlan plan_join(const std::vector<std::string>& parts_list, const std::string& out_path) {
    refuse_part_as_output(parts_list, out_path);
    return {core::normalised_path(out_path), core::path_exists(out_path)};
}

std::string join_parts(const std::vector<std::string>& parts_list, const std::string& out_path,
                       bool overwrite, const core::ProgressCB& progress_callback,
                       const std::optional<core::OnExisting>& on_existing) {
    if (parts_list.empty()) throw core::ValueError("parts_list is empty");

    std::int64_t total = 0;
    for (const std::string& part : parts_list) {
        std::optional<core::FileInfo> info;
        try {
            info = core::file_info(part);
        } catch (const core::FileSystemError&) {
        }
        if (!info || info->type != core::FileType::Regular) {
            throw core::NotFoundError("Part not found: " + core::normalised_path(part));
        }
        total += static_cast<std::int64_t>(info->size);
    }

    const std::string out = core::normalised_path(out_path);
    core::create_folders(core::parent_folder(out_path));
    const std::string exists_text = "Output file exists: " + out;
    const Taken rule = taken_rule(overwrite, on_existing);
    if (core::path_exists(out_path)) {
        if (rule == Taken::Refuse) throw core::AlreadyExistsError(exists_text);
        if (rule == Taken::Skip) {
            core::report(progress_callback, total, total);
            return {};
        }
    }
    if (rule == Taken::Replace) refuse_part_as_output(parts_list, out_path);

    core::AtomicFile output = core::AtomicFile::create(out_path, commit_policy(rule));
    if (output.skipped()) {
        if (rule == Taken::Refuse) throw core::AlreadyExistsError(exists_text);
        core::report(progress_callback, total, total);
        return {};
    }
    const core::FileId output_id = output.file().info().id;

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
        if (input.info().id == output_id) refuse_as_output(out_path);
        // Progress counts blocks of CHUNK_SIZE from the start of each part; the copy itself
        // goes in larger steps, since every in-kernel call has a cost of its own.
        const std::int64_t part_start = written;
        std::uint64_t copied = 0;
        std::uint64_t reported = 0;
        for (;;) {
            const std::uint64_t got = copier.copy(input, output.file(), kJoinStep);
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
    const std::string path = output.commit();
    if (path.empty() && rule == Taken::Refuse) throw core::AlreadyExistsError(exists_text);
    core::report(progress_callback, total, total);
    return path == output.requested_path() ? out : path;
}

std::vector<std::string> parts_of_list(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        pieces.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string part = core::trim(pieces[i]);
        if (part.empty()) continue;
        if (!core::is_regular_file(part)) {
            // The piece and those after it, as they stood in the text.
            const char* const begin = pieces[i].data();
            for (std::size_t j = i + 1; j < pieces.size(); ++j) {
                const std::string_view run(begin, std::size_t(pieces[j].data() + pieces[j].size() - begin));
                std::string candidate = core::trim(run);
                if (core::is_regular_file(candidate)) {
                    part = std::move(candidate);
                    i = j;
                    break;
                }
            }
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

std::vector<std::string> ordered_parts(const std::vector<std::string>& parts) {
    struct Numbered {
        std::uint64_t number;
        std::string path;
    };
    std::vector<Numbered> numbered;
    std::string stem;  // the path up to and including ".part"
    std::size_t width = 0;
    for (const std::string& p : parts) {
        const std::string name = core::final_component(p);
        const std::size_t mark = name.rfind(".part");
        if (mark == std::string::npos || mark == 0) return parts;
        const std::optional<std::string_view> digits = part_digits(name);
        if (!digits) return parts;
        const std::string key = part_key(*digits);
        // Part numbers begin at 1; a number of no decimal digits, or too long to count, is none.
        if (key.empty() || key.size() > 18) return parts;
        const std::string here = p.substr(0, p.size() - digits->size());
        if (!numbered.empty() && here != stem) return parts;
        stem = here;
        std::size_t length = 0;
        for (std::size_t pos = 0; pos < digits->size(); ++length) {
            char32_t c = 0;
            pos += core::decode_utf8(*digits, pos, c);
        }
        width = std::max(width, length);
        numbered.push_back({std::stoull(key), p});
    }
    if (numbered.empty()) return parts;
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const Numbered& a, const Numbered& b) { return a.number < b.number; });
    auto name_of = [&](std::uint64_t number) {
        std::string digits = std::to_string(number);
        if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
        return stem + digits;
    };
    const auto missing = [&](std::uint64_t number) {
        throw core::NotFoundError("Missing part: " + name_of(number));
    };
    std::vector<std::string> ordered;
    std::uint64_t expected = 1;
    for (const Numbered& n : numbered) {
        if (n.number < expected) continue;  // listed twice
        if (n.number != expected) missing(expected);
        ordered.push_back(n.path);
        ++expected;
    }
    if (core::path_exists(name_of(expected))) missing(expected);
    return ordered;
}

std::string joined_name(const std::string& first_part) {
    return part_base(first_part).value_or(first_part);
}

std::vector<std::string> part_set(const std::vector<std::string>& named) {
    for (const std::string& name : named) {
        if (!part_base(core::normalised_path(name))) {
            throw core::ValueError("'" + name + "' is no part file (NAME.part001, NAME.part002 ...)");
        }
    }
    std::vector<std::string> list = named;
    // One part named stands for its whole set.
    if (named.size() == 1) {
        const std::string base = *part_base(core::normalised_path(named.front()));
        std::vector<std::string> found = find_parts_for_file(base).first;
        if (!found.empty()) list = std::move(found);
    }
    // Ordered, a gap, a missing first part and a next part beside the last one are refused; a
    // list of parts of different files stays as given and is refused below.
    const std::vector<std::string> parts = ordered_parts(list);
    const std::string base = *part_base(core::normalised_path(parts.front()));
    std::uint64_t first_size = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (*part_base(core::normalised_path(parts[i])) != base) {
            throw core::ValueError("'" + parts[i] + "' is a part of another file than '" + base + "'");
        }
        // A split gives every part the same size but the last, which is not larger: anything
        // else means a part was cut short, replaced or taken from another set.
        const std::uint64_t size = core::file_size(parts[i]);
        if (i == 0) first_size = size;
        const bool last = i + 1 == parts.size();
        if ((!last && size != first_size) || (last && size > first_size) ||
            (last && size == 0 && parts.size() > 1)) {
            throw core::ValueError("the part sizes do not add up: '" + parts[i] + "' has " +
                                   std::to_string(size) + " bytes where the first part has " +
                                   std::to_string(first_size));
        }
    }
    return parts;
}

std::pair<std::vector<std::string>, std::string> find_parts_for_file(
    const std::string& input_path, const std::optional<std::string>& out_dir) {
    const std::string base = core::final_component(input_path);
    const core::Folder folder = core::Folder::open(
        out_dir && !out_dir->empty() ? *out_dir : core::parent_folder(input_path));
    const std::string lead = base + ".part";

    struct Candidate {
        std::string key;
        std::string path;
    };
    std::vector<Candidate> found;
    for (const core::FolderEntry& entry : folder.entries()) {
        const std::string& name = entry.name;
        if (name.compare(0, lead.size(), lead) != 0) continue;
        const auto digits = part_digits(name);
        if (!digits) continue;
        const std::string path = folder.path_of(name);
        // A link to a regular file counts.
        const bool regular = entry.type == core::FileType::Regular ||
                             (entry.type == core::FileType::Link && core::is_regular_file(path));
        if (!regular) continue;
        found.push_back({part_key(*digits), path});
    }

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
