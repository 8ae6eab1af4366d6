#include "compression/links.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/console.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace velkor::compression {

namespace {

std::pair<std::string, std::string> split_last(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return {std::string(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The failures that belong to a link's own place (a link or a file where a folder must go, a
// name the file system refuses): the link is skipped. Anything else ends the extraction.
bool is_place_failure(const core::FileSystemError& e) {
    const int code = e.code().category() == std::generic_category() ? e.code().value() : 0;
    return code == ELOOP || code == ENOTDIR || code == EEXIST || code == EISDIR ||
           code == ENAMETOOLONG || code == EINVAL;
}

// Whether `target`, read from the folder `parent` (below `top`), names a folder there: a link
// on the way counts as no folder.
bool names_folder(const core::Folder& top, const std::string& parent, const std::string& target) {
    std::vector<std::string> parts;
    for (std::size_t begin = 0, end = 0; end != std::string::npos; begin = end + 1) {
        end = parent.find('/', begin);
        std::string part = parent.substr(begin, end == std::string::npos ? end : end - begin);
        if (!part.empty()) parts.push_back(std::move(part));
    }
    for (std::size_t begin = 0, end = 0; end != std::string::npos; begin = end + 1) {
        end = target.find_first_of("/\\", begin);
        const std::string part = target.substr(begin, end == std::string::npos ? end : end - begin);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    if (parts.empty()) return true;
    try {
        std::string above;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) above += (i ? "/" : "") + parts[i];
        const std::optional<core::FileInfo> there = top.descend(above, false).info(parts.back());
        return there && there->type == core::FileType::Folder;
    } catch (const core::Error&) {
        return false;
    }
}

void warn(const std::string& what, const std::string& shown) {
    core::log_line("⚠️ Skipped " + what + ": '" + core::escape_controls(shown) + "'");
}

}  // namespace

PendingLinks::PendingLinks(HardLinkMaker make_hard) : make_hard_(std::move(make_hard)) {
    if (!make_hard_) {
        make_hard_ = [](const core::Folder& in, std::string_view name, const core::Folder& from,
                        std::string_view from_name) { return in.make_hard_link(name, from, from_name); };
    }
}

void PendingLinks::note(std::string_view rel, bool folder) {
    if (rel.empty()) return;
    any_member_ = true;
    const std::size_t slash = rel.find('/');
    if (slash == std::string_view::npos && !folder) one_top_ = false;
    const std::string_view first = rel.substr(0, slash);
    if (!top_) {
        top_ = std::string(first);
    } else if (*top_ != first) {
        one_top_ = false;
    }
}

void PendingLinks::add_symbolic(std::string rel, std::string target, std::string shown) {
    note(rel, false);
    links_.push_back({std::move(rel), std::move(target), std::move(shown), false, false});
}

void PendingLinks::add_hard(std::string rel, std::string target, std::string shown, bool replace) {
    note(rel, false);
    links_.push_back({std::move(rel), std::move(target), std::move(shown), true, replace});
}

LinkCounts PendingLinks::make(const core::Folder& top, const WrittenFile& written,
                              std::vector<std::string>* made) {
    LinkCounts counts;
    // The result is the one folder every member lies below, where there is one: a link that
    // climbs out of it would point beside the result once it has its place.
    const std::string root = one_top_ && top_ && any_member_ ? *top_ + "/" : std::string();
    for (const Link& link : links_) {
        const auto [parent, leaf] = split_last(link.rel);
        const std::string shown = link.shown + " -> " + link.target;
        std::optional<std::string> source;
        if (link.hard) {
            source = written(link.target);
            if (!source || *source == link.rel) {
                warn("a hard link to a file the archive does not hold", shown);
                ++counts.skipped;
                continue;
            }
        } else {
            const std::string inside =
                !root.empty() && link.rel.starts_with(root) ? link.rel.substr(root.size()) : link.rel;
            if (!core::link_stays_inside(inside, link.target)) {
                warn("a link that leads outside the result", shown);
                ++counts.skipped;
                continue;
            }
        }
        std::optional<core::Folder> folder;
        try {
            folder.emplace(top.descend(parent, true));
            if (link.replace) folder->remove(leaf);
        } catch (const core::FileSystemError& e) {
            if (!is_place_failure(e)) throw;
        } catch (const core::ValueError&) {
        }
        if (!folder) {
            warn("a link whose place cannot be reached", shown);
            ++counts.skipped;
            continue;
        }
        bool placed = false;
        try {
            if (link.hard) {
                const auto [from_parent, from_leaf] = split_last(*source);
                const core::Folder from = top.descend(from_parent, false);
                try {
                    placed = make_hard_(*folder, leaf, from, from_leaf);
                } catch (const core::NotImplementedError&) {
                    // No hard links here (FAT, say): a copy of the file.
                    core::File in = from.open_read(from_leaf);
                    const core::FileInfo info = in.info();
                    core::AtomicFile out = core::AtomicFile::create(
                        *folder, leaf, core::OnExisting::Skip, info.permissions | 0400);
                    if (!out.skipped()) {
                        in.copy_to(out.file(), info.size);
                        out.set_mtime(info.mtime);
                        placed = !out.commit().empty();
                    }
                }
            } else {
                placed = folder->make_link(leaf, link.target,
                                           names_folder(top, parent, link.target));
            }
        } catch (const core::NotImplementedError&) {
            warn("a link, since links cannot be made here", shown);
            ++counts.skipped;
            continue;
        } catch (const core::FileSystemError& e) {
            if (!is_place_failure(e)) throw;
        } catch (const core::ValueError&) {
        }
        if (!placed) {
            warn("a link, since something else is in its place", shown);
            ++counts.skipped;
            continue;
        }
        ++counts.made;
        if (made != nullptr) made->push_back(link.rel);
    }
    return counts;
}

std::string links_text(std::size_t made, std::size_t skipped) {
    std::string text;
    if (made > 0) text += ", " + std::to_string(made) + (made == 1 ? " link made" : " links made");
    if (skipped > 0) {
        text += ", " + std::to_string(skipped) + (skipped == 1 ? " link skipped" : " links skipped");
    }
    return text;
}

}  // namespace velkor::compression
