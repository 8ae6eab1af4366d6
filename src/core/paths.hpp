// Path texts: the normalised form and the name rules (final component, suffix, stem).
#pragma once

#include <string>
#include <string_view>

namespace velkor::core {

/// The platform's preferred separator ('/' here, '\\' on Windows).
char preferred_separator() noexcept;

/// True for a character that separates components ('/', and '\\' as well on Windows).
bool is_separator(char c) noexcept;

/// Separators in the preferred form, runs of them shortened to one, "." components and a
/// trailing separator removed, ".." kept; "" and "." give ".". A root stays as it is. On
/// Windows a path relative to a drive's current folder ("C:notes.txt") starts from that folder.
std::string normalised_path(std::string_view path);

/// The normalised form of `folder`, a separator and `name`.
std::string join_path(std::string_view folder, std::string_view name);

/// The last component of the normalised path; "" for a root, for "" and for ".".
std::string final_component(std::string_view path);

/// The last suffix of a name: from its last dot, when that dot is neither its first nor its
/// last character; otherwise "".
std::string name_suffix(std::string_view name);

/// The name without its last suffix.
std::string name_stem(std::string_view name);

/// The folder part of the normalised path: "." for a bare name, the root for a root entry.
std::string parent_folder(std::string_view path);

/// `path` made absolute by putting the current working folder in front of a relative one,
/// without resolving links or "..".
std::string absolute_path(std::string_view path);

/// True when `a` and `b` name the same file: the same inode when both exist (so links and
/// other spellings count), else the same absolute normalised text.
bool same_file(const std::string& a, const std::string& b) noexcept;

}  // namespace velkor::core
