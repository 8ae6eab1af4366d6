#include "compression/links.hpp"

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "support.hpp"

namespace velkor::compression {
namespace {

using support::exists;
using support::read_file;
using support::write_file;

class LinksTest : public support::TempDirTest {};

// A hard link to a member becomes a second name of the file, or, where the file system holds
// no hard links, a copy of it with its time and permissions; either way a file already at the
// link's place is never replaced.
TEST_F(LinksTest, AHardLinkIsASecondNameOrACopyWhereTheFileSystemHoldsNone) {
    const struct {
        bool refused;  // the file system holds no hard links
        bool taken;    // a file is already at the link's place
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.refused ? "no hard links" : "hard links")
                                        << (c.taken ? ", place taken" : ""));
        const std::string top_path = path(std::string("out") + (c.refused ? "-refused" : "") +
                                          (c.taken ? "-taken" : ""));
        write_file(top_path + "/a.txt", "the member's data");
        support::set_mtime(top_path + "/a.txt", 1500000000);
        const core::Folder top = core::Folder::open(top_path);
        top.set_permissions("a.txt", 0640);
        if (c.taken) write_file(top_path + "/sub/b.txt", "already here");

        PendingLinks links(c.refused ? PendingLinks::HardLinkMaker(
                                           [](const core::Folder&, std::string_view, const core::Folder&,
                                              std::string_view) -> bool {
                                               throw core::NotImplementedError("no hard links here");
                                           })
                                     : PendingLinks::HardLinkMaker());
        links.note("a.txt", false);
        links.add_hard("sub/b.txt", "a.txt", "sub/b.txt");
        std::vector<std::string> made;
        const LinkCounts counts = links.make(
            top, [](const std::string& rel) { return std::optional<std::string>(rel); }, &made);

        const std::string b = top_path + "/sub/b.txt";
        if (c.taken) {
            EXPECT_EQ(read_file(b), "already here");
            EXPECT_EQ(counts.made, 0u);
            EXPECT_EQ(counts.skipped, 1u);
            EXPECT_TRUE(made.empty());
            continue;
        }
        EXPECT_EQ(read_file(b), "the member's data");
        EXPECT_EQ(counts.made, 1u);
        EXPECT_EQ(counts.skipped, 0u);
        EXPECT_EQ(made, std::vector<std::string>{"sub/b.txt"});
        const auto a_info = core::file_info(top_path + "/a.txt");
        const auto b_info = core::file_info(b);
        ASSERT_TRUE(a_info && b_info);
        EXPECT_EQ(a_info->id == b_info->id, !c.refused);
        EXPECT_EQ(b_info->mtime, 1500000000);
#ifndef _WIN32
        EXPECT_EQ(b_info->permissions, 0640u);
#endif
        // No scratch file of the copy is left beside it.
        EXPECT_EQ(core::Folder::open(top_path + "/sub").entries().size(), 1u);
    }
}

}  // namespace
}  // namespace velkor::compression
