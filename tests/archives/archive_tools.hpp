// Archives made at test time by the tools users have (tar, bsdtar, 7zz, cpio, genisoimage, the
// single-stream compressors), the sample tree they are made of, and trees read back for
// comparison.
#pragma once

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"

namespace velkor::compression::tools {

namespace stdfs = std::filesystem;

/// True when `tool` can be run.
inline bool have(const std::string& tool) {
    return support::run_program({"/bin/sh", "-c", "command -v " + tool}).status == 0;
}

/// Runs a shell script in `cwd`; fails the test when it does not succeed.
inline void sh(const std::string& script, const std::string& cwd) {
    const support::ProcessResult r = support::run_program({"/bin/sh", "-c", script}, cwd);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
}

/// A path quoted for the shell.
inline std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// What is found at one place of a tree: a folder, a file with its content, or a symbolic link
/// with its text.
struct Node {
    bool folder = false;
    std::string content;
    bool link = false;
    bool operator==(const Node&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Node& n) {
    if (n.link) return os << "link(" << n.content << ")";
    return os << (n.folder ? "folder" : "file(" + std::to_string(n.content.size()) + " bytes)");
}

/// Every entry below `folder`, by its path relative to it. `links` counts the symbolic links
/// found.
inline std::map<std::string, Node> tree_of(const std::string& folder, int* links = nullptr) {
    std::map<std::string, Node> out;
    if (links != nullptr) *links = 0;
    for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) {
        // lexically: relative() would resolve a link to what it names
        const std::string rel = it->path().lexically_relative(folder).generic_string();
        Node n;
        if (it->is_symlink()) {
            if (links != nullptr) ++*links;
            n.link = true;
            n.content = stdfs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            n.folder = true;
        } else {
            n.content = support::read_file(it->path().string());
        }
        out[rel] = n;
    }
    return out;
}

/// The sample tree, made at `root`/tree: text and binary files (one large enough to be
/// streamed, one sparse), an empty file, names with spaces and beyond ASCII, an empty folder,
/// a symbolic link and a hard link.
inline void make_sample_tree(const std::string& root) {
    const std::string t = root + "/tree";
    support::write_file(t + "/a.txt", "alpha\n");
    support::write_file(t + "/empty.txt", "");
    support::write_file(t + "/with space.txt", "spaced out\n");
    support::write_file(t + "/caf\xc3\xa9/\xc3\xbcn\xc3\xaf.txt", "unicode\n");
    support::write_file(t + "/sub/deep/big.bin", support::make_bytes(3 << 19, support::Shape::Random, 7));
    support::write_file(t + "/sub/small.txt", support::make_bytes(200 << 10, support::Shape::Text, 3));
    support::write_file(t + "/run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((t + "/run.sh").c_str(), 0755);
    stdfs::create_directories(t + "/emptydir");
    stdfs::create_symlink("a.txt", t + "/link");
    stdfs::create_hard_link(t + "/sub/small.txt", t + "/hard.txt");
    // 4 MiB with data only in its middle: a tar made with -S stores its holes.
    {
        std::string sparse(4 << 20, '\0');
        const std::string middle = support::make_bytes(8192, support::Shape::Random, 9);
        sparse.replace(2 << 20, middle.size(), middle);
#ifdef _WIN32
        support::write_file(t + "/sparse.bin", sparse);  // the tools that make holes are Linux's
#else
        support::write_file(t + "/sparse.bin", "");
        const int fd = ::open((t + "/sparse.bin").c_str(), O_WRONLY);
        (void)!::pwrite(fd, middle.data(), middle.size(), 2 << 20);
        (void)!::ftruncate(fd, 4 << 20);
        ::close(fd);
#endif
    }
}

/// Flips one bit of the byte at `at` (from the end when negative).
inline void flip_byte(const std::string& path, long at) {
    std::string data = support::read_file(path);
    const std::size_t i = at >= 0 ? static_cast<std::size_t>(at) : data.size() - static_cast<std::size_t>(-at);
    data.at(i) = static_cast<char>(data.at(i) ^ 0x10);
    support::write_file(path, data);
}

/// Keeps the first `keep` parts in `of` of the file.
inline void cut_short(const std::string& path, std::size_t keep, std::size_t of) {
    std::string data = support::read_file(path);
    data.resize(data.size() * keep / of);
    support::write_file(path, data);
}

}  // namespace velkor::compression::tools
