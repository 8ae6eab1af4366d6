// The links an extraction meets (ZIP, tar, cpio, 7z, ISO …): made only once every other member
// is in place, so that no member is ever written through one, and only where they stay inside
// the result.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"

namespace velkor::compression {

/// What became of the links of one extraction.
struct LinkCounts {
    std::size_t made = 0;     ///< symbolic and hard links made (a hard link's copy counted too)
    std::size_t skipped = 0;  ///< links left out, each with its warning line
};

/// The links of one extraction, kept until its other members are written, then made below the
/// extraction's folder:
/// - a symbolic link where its target, read from the link's folder, stays inside the result
///   (core::link_stays_inside; the result is the extraction's folder, or the one folder every
///   member lies below);
/// - a hard link to a file this extraction wrote (a copy where the file system holds no hard
///   links).
/// Any other link is skipped with a warning, and so is one whose place is taken or cannot be
/// reached without following a link.
class PendingLinks {
public:
    /// Makes `name` in `in` a hard link of `from_name` in `from`, as core::Folder::make_hard_link
    /// does (NotImplementedError where the file system holds none).
    using HardLinkMaker = std::function<bool(const core::Folder& in, std::string_view name,
                                             const core::Folder& from, std::string_view from_name)>;

    /// Hard links made by `make_hard` (by default, the file system's own).
    explicit PendingLinks(HardLinkMaker make_hard = {});

    /// Notes a member placed at `rel` ('/'-separated below the extraction's folder), so that
    /// the result's one top folder is known.
    void note(std::string_view rel, bool folder);
    /// The symbolic link `rel` holding `target`; `shown` names it in messages.
    void add_symbolic(std::string rel, std::string target, std::string shown);
    /// `rel` a hard link to the member `target` (its path below the extraction's folder).
    /// With `replace`, what this extraction wrote at `rel` gives way (the data of a group of
    /// hard links came with a later member).
    void add_hard(std::string rel, std::string target, std::string shown, bool replace = false);
    bool empty() const noexcept { return links_.empty(); }

    /// Where the file member at `rel` was written (its path below the folder), nullopt when this
    /// extraction wrote none there.
    using WrittenFile = std::function<std::optional<std::string>(const std::string& rel)>;

    /// Makes the links below `top`, in the order they came, folders created where missing.
    /// `written` tells the files this extraction wrote; `made` (when given) receives the path
    /// of each link made, below `top`. Throws what the file system reports beyond a place's own
    /// failures (a full disk, a permission failure).
    LinkCounts make(const core::Folder& top, const WrittenFile& written,
                    std::vector<std::string>* made = nullptr);

private:
    struct Link {
        std::string rel;
        std::string target;
        std::string shown;
        bool hard = false;
        bool replace = false;
    };
    HardLinkMaker make_hard_;
    std::vector<Link> links_;
    std::optional<std::string> top_;  // the first component every member shares, so far
    bool one_top_ = true;
    bool any_member_ = false;
};

/// What an extraction's closing line adds for its links: ", 2 links made" and ", 1 link
/// skipped" where there are any, else "".
std::string links_text(std::size_t made, std::size_t skipped);

}  // namespace velkor::compression
