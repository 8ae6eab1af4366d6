// The members of the ZIP writers: the walk of a folder and the entries of one or several
// inputs, shared by the libzip writer and the stored stream.
#include "compression/zip/members.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>
#include <ctime>
#include <optional>
#include <utility>

#include "compression/internal.hpp"
#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/time.hpp"

namespace velkor::compression {

namespace {

Entry make_entry(std::string source, std::string name, const core::FileInfo& info) {
    Entry e;
    e.source = std::move(source);
    e.name = std::move(name);
    e.size = info.size;
    e.mtime = dos_time_range(static_cast<std::time_t>(info.mtime));
    e.permissions = info.permissions;
    return e;
}

// A name inside a folder that the walk leaves out: the folder by its file ID, and the name.
struct Excluded {
    core::FileId folder;
    std::string name;
};

std::optional<Excluded> excluded_name(const std::string& path) {
    const std::string name = core::final_component(path);
    if (name.empty()) return std::nullopt;
    try {
        if (const auto folder = core::file_info(core::parent_folder(path))) {
            return Excluded{folder->id, name};
        }
    } catch (const core::Error&) {
        // A folder that cannot be looked at holds nothing the walk could meet.
    }
    return std::nullopt;
}

// The name a folder gives its members' first component: its own name, also when it was given
// as "." or "..", and none for the root.
std::string folder_prefix(const std::string& folder) {
    std::string name = core::final_component(folder);
    if (name.empty() || name == "." || name == "..") {
        name = core::final_component(core::canonical_path(folder));
    }
    return name;
}

[[noreturn]] void throw_gone(const std::string& path) {
    core::throw_file_error(std::make_error_code(std::errc::no_such_file_or_directory), path);
}

}  // namespace

std::time_t dos_time_range(std::time_t t) {
    const std::optional<std::tm> fields = core::local_time(t);
    if (!fields) return t;
    const std::tm& local = *fields;
    std::tm edge{};
    edge.tm_isdst = -1;
    if (local.tm_year < 80) {
        edge.tm_year = 80;
        edge.tm_mday = 1;
        return std::mktime(&edge);
    }
    if (local.tm_year > 207) {
        edge.tm_year = 207;
        edge.tm_mon = 11;
        edge.tm_mday = 31;
        edge.tm_hour = 23;
        edge.tm_min = 59;
        edge.tm_sec = 58;
        return std::mktime(&edge);
    }
    return t;
}

namespace {

// The most threads that walk a folder's subfolders side by side.
constexpr std::size_t kWalkThreads = 8;

// What the walk leaves out, the same for every folder of it.
struct WalkRules {
    std::vector<Excluded> names;
    std::optional<core::FileId> temp_id;
};

// The entries of `dir` and of everything below it, depth-first, each folder's files before its
// subfolders. With `subfolders` given, the folder's own files only: the names of its subfolders
// go there, to be walked by the caller.
std::vector<Entry> walk_tree(const WalkRules& rules, core::Folder dir, std::string member,
                             std::vector<std::string>* subfolders = nullptr) {
    const std::vector<Excluded>& names = rules.names;
    const std::optional<core::FileId>& temp_id = rules.temp_id;
    struct Level {
        core::Folder folder;
        std::string member;  // member name of the folder, without the trailing "/"
        std::vector<std::string> subfolders;
        std::size_t next = 0;
        std::size_t entries_before = 0;  // how many entries there were when it was entered
        core::FileInfo info;
    };
    std::vector<Entry> entries;
    std::vector<Level> stack;
    auto enter = [&](core::Folder dir, std::string member) {
        const core::FileInfo info = dir.info();
        const core::FileId id = info.id;
        Level level{std::move(dir), std::move(member), {}, 0, entries.size(), info};
        for (const core::FolderEntry& item : level.folder.entries()) {
            const std::string& name = item.name;
            // The program's own scratch entries (an output being written, a restore being
            // assembled) are never a user's file.
            const bool skip = name.starts_with(core::TEMP_PREFIX) ||
                              std::any_of(names.begin(), names.end(), [&](const Excluded& ex) {
                                  return ex.folder == id && ex.name == name;
                              });
            if (skip) continue;
            const std::string path = level.folder.path_of(name);
            const std::string member_name = level.member.empty() ? name : level.member + "/" + name;
            // A file gone between listing and looking fails the walk with its name, as one
            // gone before it is read does.
            switch (item.type) {
                case core::FileType::Folder: {
                    const auto info = level.folder.info(name);
                    if (!info) throw_gone(path);
                    if (info->type == core::FileType::Folder && !(temp_id && info->id == *temp_id)) {
                        level.subfolders.push_back(name);
                    }
                    break;
                }
                case core::FileType::Link: {
                    const auto target = core::file_info(path, true);
                    if (!target) {
                        const auto link = level.folder.info(name);
                        if (!link) throw_gone(path);
                        entries.push_back(make_entry(path, member_name, *link));  // fails when read
                    } else if (target->type == core::FileType::Regular) {
                        entries.push_back(make_entry(path, member_name, *target));
                    }
                    break;
                }
                case core::FileType::Regular: {
                    const auto info = level.folder.info(name);
                    if (!info) throw_gone(path);
                    if (info->type == core::FileType::Regular) {
                        entries.push_back(make_entry(path, member_name, *info));
                    }
                    break;
                }
                case core::FileType::Other:
                    break;
            }
        }
        stack.push_back(std::move(level));
    };
    enter(std::move(dir), std::move(member));
    if (subfolders != nullptr) {
        *subfolders = std::move(stack.back().subfolders);
        return entries;
    }
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.subfolders.size()) {
            // A folder that holds no member still comes back: an entry of its own.
            if (entries.size() == top.entries_before && !top.member.empty()) {
                Entry e = make_entry(top.folder.path(), top.member + "/", top.info);
                e.size = 0;
                e.folder = true;
                entries.push_back(std::move(e));
            }
            stack.pop_back();
            continue;
        }
        const std::string& name = top.subfolders[top.next++];
        std::string member = top.member.empty() ? name : top.member + "/" + name;
        enter(top.folder.child(name, false), std::move(member));
    }
    return entries;
}

}  // namespace

std::vector<Entry> walk_folder(const std::string& folder, const std::vector<std::string>& exclude) {
    WalkRules rules;
    for (const std::string& path : exclude) {
        if (std::optional<Excluded> ex = excluded_name(path)) rules.names.push_back(std::move(*ex));
    }
    try {
        if (const auto temp = core::file_info(core::temp_folder())) rules.temp_id = temp->id;
    } catch (const core::Error&) {
    }
    core::Folder root = core::Folder::open(folder);
    const std::string member = folder_prefix(folder);
    std::vector<std::string> subfolders;
    const core::FileInfo root_info = root.info();
    std::vector<Entry> entries = walk_tree(rules, root.descend("", false), member, &subfolders);

    // The subfolders' trees are walked side by side (most of a walk is looking at each file)
    // and joined in their order, so that the entries, and a failure, are those of one walk.
    const std::size_t count = subfolders.size();
    std::vector<std::vector<Entry>> trees(count);
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                const std::string& name = subfolders[i];
                trees[i] = walk_tree(rules, root.child(name, false),
                                     member.empty() ? name : member + "/" + name);
            } catch (...) {
                errors[i] = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t threads = std::min<std::size_t>({core::hardware_threads(), count, kWalkThreads});
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the calling thread walks what no helper takes
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
    for (std::size_t i = 0; i < count; ++i) {
        if (errors[i]) std::rethrow_exception(errors[i]);
        if (trees[i].empty()) continue;
        if (entries.empty()) {
            entries = std::move(trees[i]);
        } else {
            entries.insert(entries.end(), std::make_move_iterator(trees[i].begin()),
                           std::make_move_iterator(trees[i].end()));
        }
    }
    // A folder that holds no member still comes back: an entry of its own.
    if (entries.empty() && !member.empty()) {
        Entry e = make_entry(root.path(), member + "/", root_info);
        e.size = 0;
        e.folder = true;
        entries.push_back(std::move(e));
    }
    return entries;
}

Entry single_entry(const std::string& file_path, const std::string& name) {
    const auto info = core::file_info(file_path, true);
    if (!info) throw_gone(file_path);
    return make_entry(file_path, name, *info);
}

std::vector<Entry> entries_of(Kind kind, const std::string& input,
                              const std::vector<std::string>& exclude) {
    std::vector<Entry> entries;
    if (kind == Kind::Folder) {
        entries = walk_folder(input, exclude);
    } else {
        entries.push_back(single_entry(input, core::final_component(input)));
    }
    return entries;
}

std::vector<Entry> entries_of_many(const std::vector<std::string>& inputs,
                                   const std::vector<std::string>& exclude) {
    std::vector<Entry> entries;
    for (const std::string& input : inputs) {
        std::vector<Entry> part = entries_of(_is_folder(input) ? Kind::Folder : Kind::File, input, exclude);
        entries.insert(entries.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
    }
    return entries;
}

std::string comment_for(const Record& record) {
    std::string comment = _metadata_comment(record);
    if (comment.size() > ZIP_COMMENT_MAX) {
        core::log_line("⚠️ Could not add metadata to ZIP: record of " +
                       std::to_string(comment.size()) +
                       " bytes exceeds the 65535 bytes of a ZIP comment");
        return {};
    }
    return comment;
}

std::string original_name_of(const Record& record) {
    if (record.is_object()) {
        const auto it = record.find("original_name");
        if (it != record.end() && it->is_string()) return it->get<std::string>();
    }
    return "unknown";
}

}  // namespace velkor::compression
