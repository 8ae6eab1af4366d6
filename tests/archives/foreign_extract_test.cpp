// Extraction of other programs' archives: the same tree as bsdtar gives, every entry kept
// inside the destination, no link followed or made, names already taken left alone, damage
// and missing space told before anything is half written.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "archive_tools.hpp"
#include "compression/archive_internal.hpp"
#include "compression/archives.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "support.hpp"

namespace velkor::compression {
namespace {

namespace stdfs = std::filesystem;
using core::OnExisting;
using support::exists;
using support::read_file;
using support::write_file;
using tools::Node;
using tools::q;
using tools::sh;
using tools::tree_of;

// Names of files left behind by a failed output (the temporaries of the file-system layer).
std::set<std::string> temporaries_below(const std::string& folder) {
    std::set<std::string> out;
    // The recursive iterator throws on a folder that does not exist, and an extraction that fails
    // early may not have made its destination, so a missing folder counts as holding no
    // temporaries.
    if (!stdfs::exists(folder)) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // Only the last path component is tested, so a temporary is found at whatever depth it was
        // left.
        if (name.starts_with(".velkor-")) out.insert(e.path().string());
    }
    return out;
}

// One row of the table below and the parameter of one test run. `name` becomes part of the test's
// name, so it must be unique and hold only characters GoogleTest accepts there.
struct MadeBy {
    const char* name;
    const char* tool;    // must be present, or the case is skipped
    const char* script;  // run in the test folder, which holds tree/; writes the archive to $A
    const char* format;  // what _foreign_format tells
};

// `A` is the archive's path; the names tell nothing of the format, content does.
constexpr MadeBy kMadeBy[] = {
    {"GnuTar", "tar", "tar -cf \"$A\" tree", "tar"},
    {"GnuTarSparse", "tar", "tar -S -cf \"$A\" tree", "tar"},
    {"GnuTarGzip", "tar", "tar -czf \"$A\" tree", "tar.gz"},
    {"GnuTarBzip2", "tar", "tar -cjf \"$A\" tree", "tar.bz2"},
    {"GnuTarXz", "tar", "tar -cJf \"$A\" tree", "tar.xz"},
    {"GnuTarZstd", "zstd", "tar --zstd -cf \"$A\" tree", "tar.zst"},
    {"BsdtarPax", "bsdtar", "bsdtar --format pax -cf \"$A\" tree", "tar"},
    {"BsdtarUstarXz", "bsdtar", "bsdtar --format ustar -cJf \"$A\" tree", "tar.xz"},
    {"BsdtarCpio", "bsdtar", "bsdtar --format newc -cf \"$A\" tree", "cpio"},
    {"BsdtarZstd", "bsdtar", "bsdtar --zstd -cf \"$A\" tree", "tar.zst"},
    {"SevenZip", "7zz", "7zz a -bd -snl \"$A.7z\" tree >/dev/null && mv \"$A.7z\" \"$A\"", "7z"},
    {"SevenZipHardLinks", "7zz", "7zz a -bd -snl -snh -mx=1 \"$A.7z\" tree >/dev/null && mv \"$A.7z\" \"$A\"", "7z"},
    {"GnuCpio", "cpio", "find tree | cpio -o -H newc --quiet > \"$A\"", "cpio"},
    {"GnuCpioGzip", "cpio", "find tree | cpio -o -H newc --quiet | gzip > \"$A\"", "cpio.gz"},
    {"Iso", "genisoimage", "genisoimage -quiet -R -J -o \"$A\" tree", "iso"},
};

// The temporary folder comes from one base and GetParam() from the other, so each row of kMadeBy
// runs in a fixture of its own.
class MadeByToolTest : public support::TempDirTest, public ::testing::WithParamInterface<MadeBy> {};

// Our tree and bsdtar's, entry by entry: files byte for byte, the same folders, the same links
// with the same texts.
void expect_same_as_bsdtar(const std::string& archive, const std::string& ours,
                           const std::string& theirs) {
    // bsdtar's -C needs a folder that is already there.
    stdfs::create_directories(theirs);
    // The script runs in the test process's own working directory, so a relative path would mean
    // the same to bsdtar as to tree_of() below.
    sh("bsdtar -xf " + q(archive) + " -C " + q(theirs), ".");
    const std::map<std::string, Node> got = tree_of(ours);
    const std::map<std::string, Node> want = tree_of(theirs);
    // An expectation, not an assertion: when the counts differ, the loops below still run and name
    // the paths at fault.
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [rel, node] : want) {
        const auto it = got.find(rel);
        if (it == got.end()) {
            // Going on to the next entry keeps `it`, which is end() here, from being dereferenced,
            // and lets one run report every missing path.
            ADD_FAILURE() << "missing: " << rel;
            continue;
        }
        // Node compares kind and content or link text. A hard link shows up as an ordinary file
        // with its bytes and a hole as zeros, so neither shared identity nor sparseness nor
        // permissions are compared here.
        EXPECT_EQ(it->second, node) << rel;
    }
    // The other direction: the loop above walks only bsdtar's entries and would not name something
    // that we alone made.
    for (const auto& [rel, node] : got) EXPECT_TRUE(want.count(rel)) << "extra: " << rel;
}

// Builds the sample tree, has the row's tool pack it, checks that the format is recognised,
// extracts it with our code and compares the result with what bsdtar makes of the same archive.
TEST_P(MadeByToolTest, GivesTheTreeBsdtarGives) {
    const MadeBy& c = GetParam();
    // bsdtar is needed in each case, even where another tool makes the archive, because it
    // supplies the tree to compare with.
    if (!tools::have(c.tool) || !tools::have("bsdtar")) GTEST_SKIP() << c.tool << " or bsdtar missing";
    tools::make_sample_tree(root());
    const std::string archive = path("archive.bin");
    // The assignment ends with a semicolon so that it is a command of its own. Written as a prefix
    // of the tool's command, "$A" would be expanded before the assignment took effect.
    sh(std::string("A=") + q(archive) + "; " + c.script, root());
    // Stops here when the format is not recognised, since the comparison of trees would then say
    // nothing useful. The archive is called archive.bin in each case, so the name gives no hint.
    ASSERT_EQ(_foreign_format(archive), std::optional<std::string>(c.format));

    // The destination does not exist yet, so KeepBoth finds no name taken and cannot add a
    // numbered copy that bsdtar's tree lacks.
    const ForeignExtractResult r = _extract_foreign(archive, path("ours"), OnExisting::KeepBoth);
    EXPECT_EQ(r.format, c.format);
    // The sample tree has nine regular file paths, two of them hard links to one file. The loose
    // bound leaves room for formats that count that pair differently.
    EXPECT_GT(r.files, 5u);
    EXPECT_FALSE(r.top_level.empty());
    expect_same_as_bsdtar(archive, path("ours"), path("theirs"));
    EXPECT_TRUE(temporaries_below(path("ours")).empty());
}

// The generator uses the row's name unchanged, giving names such as GnuTarSparse, so that a
// failure tells which tool's archive caused it.
INSTANTIATE_TEST_SUITE_P(Archives, MadeByToolTest, ::testing::ValuesIn(kMadeBy),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameter is the bare file name of a ready-made archive. These come from the fixtures folder
// and are not made at test time, so bsdtar is the only tool needed.
class RarFixtureTest : public support::TempDirTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(RarFixtureTest, GivesTheTreeBsdtarGives) {
    if (!tools::have("bsdtar")) GTEST_SKIP() << "bsdtar missing";
    const std::string archive = std::string(VELKOR_RAR_FIXTURES) + "/" + GetParam();
    const ForeignExtractResult r = _extract_foreign(archive, path("ours"), OnExisting::KeepBoth);
    // The fixtures cover both generations of the format, so either answer is accepted here and the
    // tree comparison does the rest.
    EXPECT_TRUE(r.format == "rar" || r.format == "rar5") << r.format;
    EXPECT_GT(r.files, 0u);
    expect_same_as_bsdtar(archive, path("ours"), path("theirs"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RarFixtureTest,
                         ::testing::Values("test_read_format_rar.rar",
                                           "test_read_format_rar_compress_normal.rar",
                                           "test_read_format_rar5_multiple_files.rar",
                                           "test_read_format_rar5_solid.rar"),
                         [](const auto& info) {
                             // Turns a file name into a valid test name:
                             // "test_read_format_rar5_solid.rar" loses its 17-character prefix,
                             // then everything from the first dot, then its underscores, which
                             // leaves "rar5solid".
                             std::string n = info.param;
                             n = n.substr(std::string("test_read_format_").size());
                             n = n.substr(0, n.find('.'));
                             std::erase(n, '_');
                             return n;
                         });

// Fixture for cases that ordinary tools would not produce or that need a destination prepared by
// hand.
class ForeignExtractTest : public support::TempDirTest {
protected:
    // A tar archive written by python's tarfile: names and links as given, nothing cleaned.
    std::string crafted_tar(const std::string& name, const std::string& entries_code,
                            const std::string& mode = "w") {
        // The script opens the archive, defines add() and pastes in `entries_code`, whose lines
        // must each end with a newline because t.close() follows directly. The shell quoting of
        // q() also reads as a Python string as long as the path holds no quote or backslash. Data
        // go only with regular files; links and pipes are written as a header alone.
        const std::string archive = path(name);
        const std::string script = "import io, tarfile\n"
                                   "t = tarfile.open(" + q(archive) + ", '" + mode + "')\n"
                                   "def add(name, data=b'', kind=tarfile.REGTYPE, link='', size=None):\n"
                                   "    i = tarfile.TarInfo(name)\n"
                                   "    i.type = kind\n"
                                   "    i.linkname = link\n"
                                   "    i.size = len(data) if size is None else size\n"
                                   "    i.mtime = 1700000000\n"
                                   "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n" +
                                   entries_code + "t.close()\n";
        // Each call overwrites the same make.py, which stays in the test folder beside the
        // archive.
        write_file(path("make.py"), script);
        sh("python3 make.py", root());
        return archive;
    }
};

TEST_F(ForeignExtractTest, KeepsEveryEntryInsideAndFollowsNoLink) {
    if (!tools::have("python3")) GTEST_SKIP() << "python3 missing";
    // This file lies beside the destination and is what a followed link would reach. Its content
    // must be the same after the extraction.
    write_file(path("outside/secret.txt"), "secret");
    const std::string outside = path("outside");
    // Order matters: 'tolink' comes before 'tolink/secret.txt', so code that made links as it met
    // them would write the second entry through the first and into the outside folder.
    const std::string archive = crafted_tar(
        "evil.tar",
        "add('../../escape.txt', b'1')\n"
        "add('/abs/x.txt', b'2')\n"
        "add('tolink', kind=tarfile.SYMTYPE, link=" + q(outside) + ")\n"
        "add('tolink/secret.txt', b'overwritten')\n"
        "add('hardout', kind=tarfile.LNKTYPE, link=" + q(outside + "/secret.txt") + ")\n"
        "add('fifo', kind=tarfile.FIFOTYPE)\n"
        "add('..', b'3')\n");
    support::ConsoleCapture log;
    // Replace is the harshest policy for this test: with KeepBoth or Skip the existing secret
    // could survive even if a link had been followed.
    const ForeignExtractResult r = _extract_foreign(archive, path("dest"), OnExisting::Replace);
    EXPECT_EQ(read_file(path("outside/secret.txt")), "secret");
    EXPECT_FALSE(exists(path("escape.txt")));
    EXPECT_FALSE(exists("/abs/x.txt"));
    // Entries with climbing or absolute names are not dropped. They lose their '..' parts or
    // leading slash and land below the destination.
    EXPECT_EQ(read_file(path("dest/escape.txt")), "1");
    EXPECT_EQ(read_file(path("dest/abs/x.txt")), "2");
    // Links come last: the member below the link's name made a real folder, and the link, which
    // leads outside anyway, is skipped; the hard link names nothing this archive wrote.
    EXPECT_FALSE(stdfs::is_symlink(path("dest/tolink")));
    EXPECT_EQ(read_file(path("dest/tolink/secret.txt")), "overwritten");
    EXPECT_FALSE(exists(path("dest/hardout")));
    EXPECT_TRUE(log.contains("Skipped a link that leads outside the result: 'tolink -> "));
    EXPECT_TRUE(log.contains("Skipped a hard link to a file the archive does not hold: 'hardout"));
    // Each of the seven add() calls counts as a member, also when nothing is made of it: three
    // files, two entries skipped and two links skipped.
    EXPECT_EQ(r.members, 7u);
    EXPECT_EQ(r.skipped, 2u);  // the pipe, and the name that leaves nothing
    EXPECT_EQ(r.links, 0u);
    EXPECT_EQ(r.links_skipped, 2u);
}

// The safe-links rule over a tar's links: sound relative links are made, every other is skipped
// with a warning, whatever order they come in.
TEST_F(ForeignExtractTest, LinksThatStayInsideAreMadeAndOthersSkipped) {
    if (!tools::have("python3")) GTEST_SKIP() << "python3 missing";
    // The limit is the top-level entry 'sys', not the destination: '../other' would be dest/other,
    // still inside dest, and yet is refused. 'a/here/..' reads as sys/a when taken as text, but
    // 'here' leads to sys, so following it ends in dest, outside 'sys'.
    const std::string archive = crafted_tar(
        "links.tar",
        "add('sys/lib64', kind=tarfile.SYMTYPE, link='lib')\n"  // before its target
        "add('sys/lib/libc.so', b'elf')\n"
        "add('sys/bin/sh', kind=tarfile.SYMTYPE, link='../lib/libc.so')\n"
        "add('sys/etc', kind=tarfile.SYMTYPE, link='/etc')\n"
        "add('sys/up', kind=tarfile.SYMTYPE, link='../../..')\n"
        "add('sys/a/here', kind=tarfile.SYMTYPE, link='..')\n"
        "add('sys/chain', kind=tarfile.SYMTYPE, link='a/here/..')\n"
        "add('sys/beside', kind=tarfile.SYMTYPE, link='../other')\n");
    support::ConsoleCapture log;
    const ForeignExtractResult r = _extract_foreign(archive, path("dest"), OnExisting::KeepBoth);
    // Some systems let an ordinary user make no symbolic link. With none made, the counts below
    // would say nothing about the rule.
    if (r.links == 0) GTEST_SKIP() << "this system makes no link here";
    // Made are lib64, bin/sh and a/here; skipped are etc, up, chain and beside.
    EXPECT_EQ(r.links, 3u);
    EXPECT_EQ(r.links_skipped, 4u);
    // Reads through the link, which shows that it works as a folder although its entry came before
    // anything in 'lib'.
    EXPECT_EQ(read_file(path("dest/sys/lib64/libc.so")), "elf");
    EXPECT_EQ(read_file(path("dest/sys/bin/sh")), "elf");
    // The link's text is kept as the archive has it and not rewritten to a resolved path.
    EXPECT_EQ(stdfs::read_symlink(path("dest/sys/a/here")), "..");
    for (const char* gone : {"etc", "up", "chain", "beside"}) {
        EXPECT_FALSE(stdfs::is_symlink(path(std::string("dest/sys/") + gone))) << gone;
        // The quote is left open on purpose, because the message goes on with the link's target
        // after the name.
        EXPECT_TRUE(log.contains("leads outside the result: 'sys/" + std::string(gone))) << gone;
    }
}

TEST_F(ForeignExtractTest, NamesAlreadyTakenFollowThePolicy) {
    if (!tools::have("tar")) GTEST_SKIP() << "tar missing";
    write_file(path("src/pack/a.txt"), "new a");
    write_file(path("src/pack/b.txt"), "new b");
    // With -C the members are called pack/..., so they meet the dest/pack folder prepared below.
    sh("tar -czf pack.tgz -C src pack", root());
    // For each policy, the exact content of dest/pack afterwards and the number of files the
    // extraction reports. Only a.txt is taken beforehand, so Skip writes just b.txt and the other
    // two write both.
    struct Case {
        OnExisting policy;
        std::map<std::string, std::string> files;  // in dest/pack afterwards
        std::size_t written;
    } cases[] = {
        {OnExisting::KeepBoth, {{"a.txt", "old a"}, {"a (2).txt", "new a"}, {"b.txt", "new b"}}, 2},
        {OnExisting::Skip, {{"a.txt", "old a"}, {"b.txt", "new b"}}, 1},
        {OnExisting::Replace, {{"a.txt", "new a"}, {"b.txt", "new b"}}, 2},
    };
    for (const Case& c : cases) {
        // Clears what the previous policy left, so each one starts from a folder that holds only
        // the old a.txt.
        stdfs::remove_all(path("dest"));
        write_file(path("dest/pack/a.txt"), "old a");
        const ForeignExtractResult r = _extract_foreign(path("pack.tgz"), path("dest"), c.policy);
        EXPECT_EQ(r.files, c.written);
        std::map<std::string, std::string> got;
        for (const auto& e : stdfs::directory_iterator(path("dest/pack"))) {
            got[e.path().filename().string()] = read_file(e.path().string());
        }
        // Comparing whole maps also catches a file too many, such as a numbered copy under Skip or
        // Replace.
        EXPECT_EQ(got, c.files);
        // The folder existed before and is still reported under its own name: a taken folder is
        // merged into, and KeepBoth numbers only the file that clashes.
        EXPECT_EQ(r.top_level, std::vector<std::string>{path("dest/pack")});
    }
}

TEST_F(ForeignExtractTest, LaterEntriesOfTheSameNameWinAndHardLinksAreLinks) {
    if (!tools::have("python3")) GTEST_SKIP() << "python3 missing";
    // The user's file takes the name first, so the archive's x.txt has to go to "x (2).txt".
    write_file(path("dest/x.txt"), "the user's own");
    const std::string archive = crafted_tar("dup.tar",
                                            "add('early.txt', kind=tarfile.LNKTYPE, link='late.txt')\n"
                                            "add('x.txt', b'first')\n"
                                            "add('x.txt', b'second')\n"
                                            "add('copy.txt', kind=tarfile.LNKTYPE, link='x.txt')\n"
                                            "add('late.txt', b'comes after its link')\n"
                                            "add('self.txt', kind=tarfile.LNKTYPE, link='self.txt')\n");
    const ForeignExtractResult r = _extract_foreign(archive, path("dest"), OnExisting::KeepBoth);
    EXPECT_EQ(read_file(path("dest/x.txt")), "the user's own");
    // The second x.txt replaces the first one from the same archive instead of being treated as
    // another clash, which would have made "x (3).txt".
    EXPECT_EQ(read_file(path("dest/x (2).txt")), "second");
    EXPECT_FALSE(exists(path("dest/x (3).txt")));
    // A hard link to an earlier member and one to a later member: the same file each.
    const auto id = [&](const char* name) { return core::file_info(path(name))->id; };
    EXPECT_EQ(read_file(path("dest/copy.txt")), "second");
    // The link names x.txt, yet must lead to where this archive's x.txt was written. Equal ids
    // show one file under two names; joined to dest/x.txt instead, it would have shared the user's
    // own file.
    EXPECT_EQ(id("dest/copy.txt"), id("dest/x (2).txt"));
    EXPECT_EQ(read_file(path("dest/early.txt")), "comes after its link");
    EXPECT_EQ(id("dest/early.txt"), id("dest/late.txt"));
    EXPECT_FALSE(exists(path("dest/self.txt")));
    // Both x.txt entries count as files although the second took the place of the first, and
    // late.txt is the third. The links are copy.txt and early.txt; self.txt, which names only
    // itself, is skipped.
    EXPECT_EQ(r.files, 3u);
    EXPECT_EQ(r.links, 2u);
    EXPECT_EQ(r.links_skipped, 1u);
}

TEST_F(ForeignExtractTest, NeverReplacesTheArchiveItself) {
    if (!tools::have("python3")) GTEST_SKIP() << "python3 missing";
    // The member has the archive's own name and is extracted into the archive's own folder, so its
    // target is the very file being read.
    const std::string archive = crafted_tar("self.tar", "add('self.tar', b'not the archive')\n");
    const std::string before = read_file(archive);
    // Replace would otherwise permit the overwrite, so the refusal has to come before the policy
    // is applied.
    EXPECT_THROW(_extract_foreign(archive, root(), OnExisting::Replace), core::ValueError);
    EXPECT_EQ(read_file(archive), before);
}

TEST_F(ForeignExtractTest, SingleCompressedFilesTakeTheirNameWithoutTheSuffix) {
    // The suffix is matched without regard to case and the rest of the name keeps its case. A name
    // without a known suffix gets ".out", so the result differs from the archive's own name.
    const struct {
        const char* tool;
        const char* name;
        const char* restored;
    } cases[] = {
        {"gzip", "notes.txt.gz", "notes.txt"},  {"bzip2", "notes.txt.bz2", "notes.txt"},
        {"xz", "notes.txt.xz", "notes.txt"},    {"zstd", "notes.txt.zst", "notes.txt"},
        {"gzip", "NOTES.TXT.GZ", "NOTES.TXT"},  {"gzip", "unnamed", "unnamed.out"},
    };
    const std::string content = support::make_bytes(300000, support::Shape::Text);
    write_file(path("notes.txt"), content);
    for (const auto& c : cases) {
        // Goes on with the other compressors instead of skipping the whole test for one that is
        // missing.
        if (!tools::have(c.tool)) continue;
        stdfs::remove_all(path("dest"));
        // With -c the tool writes to standard output and leaves notes.txt for the next case. gzip
        // records the input's name in its header, so the last two gzip rows also show that the
        // result is named after the archive file and not after that record.
        sh(std::string(c.tool) + " -c notes.txt > " + q(c.name), root());
        const ForeignExtractResult r = _extract_foreign(path(c.name), path("dest"), OnExisting::KeepBoth);
        EXPECT_EQ(r.top_level, std::vector<std::string>{path(std::string("dest/") + c.restored)}) << c.name;
        EXPECT_EQ(read_file(path(std::string("dest/") + c.restored)), content) << c.name;
    }
}

TEST_F(ForeignExtractTest, DamagedDataFailAndLeaveNoHalfWrittenFile) {
    if (!tools::have("tar")) GTEST_SKIP() << "tar missing";
    write_file(path("src/d/first.txt"), "first");
    // Random bytes do not compress, so big.bin makes up nearly all of each archive. A cut at two
    // thirds and a flip at the middle therefore both land in it, whichever file was packed first.
    write_file(path("src/d/big.bin"), support::make_bytes(3 << 20, support::Shape::Random, 5));
    // A check over the whole stream (gzip's CRC, the Zstandard checksum) fails only at its
    // end, after the members before it were written; a cut, or a check of the member itself
    // (7z), fails while the member is read, and nothing of it is left.
    const struct {
        const char* name;
        const char* make;
        bool cut;  // cut short; otherwise a flipped byte in the data
        bool member_checked;
    } cases[] = {
        {"gzip-cut", "tar -czf a -C src d", true, true},
        {"gzip-flip", "tar -czf a -C src d", false, false},
        {"xz-cut", "tar -cJf a -C src d", true, true},
        {"zstd-flip", "tar --zstd -cf a -C src d", false, false},
        {"7z-flip", "7zz a -bd -mx=1 a.7z ./src/d >/dev/null && mv a.7z a", false, true},
        {"tar-cut", "tar -cf a -C src d", true, true},
    };
    for (const auto& c : cases) {
        stdfs::remove_all(path("dest"));
        // The archive of the previous case is damaged, so each case builds a new one.
        stdfs::remove(path("a"));
        if (std::string(c.make).starts_with("7zz") && !tools::have("7zz")) continue;
        sh(c.make, root());
        if (c.cut) {
            tools::cut_short(path("a"), 2, 3);
        } else {
            tools::flip_byte(path("a"), static_cast<long>(stdfs::file_size(path("a")) / 2));
        }
        // The cases fail in different ways, so anything derived from the common error type is
        // accepted.
        EXPECT_THROW(_extract_foreign(path("a"), path("dest"), OnExisting::KeepBoth), core::Error)
            << c.name;
        EXPECT_TRUE(temporaries_below(path("dest")).empty()) << c.name;
        // For the two whole-stream checks nothing is said about big.bin, which may already be
        // complete on disk when the checksum at the end fails.
        if (c.member_checked) {
            EXPECT_FALSE(exists(path("dest/d/big.bin"))) << c.name;
        }
    }
}

TEST_F(ForeignExtractTest, DeclaredSizesBeyondTheFreeSpaceStopBeforeAnyWrite) {
    if (!tools::have("python3")) GTEST_SKIP() << "python3 missing";
    // The header claims a petabyte and the data end at once: the claim is checked first.
    const std::string script_entries = "add('small.txt', b'ok')\n"
                                       "i = tarfile.TarInfo('huge.bin'); i.size = 1 << 50\n"
                                       "t.fileobj.write(i.tobuf(tarfile.GNU_FORMAT))\n";
    // The header is written straight to the file, because addfile() would try to copy the data it
    // claims. The GNU format is needed since 1 << 50 does not fit the eleven octal digits of a
    // plain size field, which end just below 8 GiB.
    const std::string plain = crafted_tar("huge.tar", script_entries);
    EXPECT_THROW(_extract_foreign(plain, path("dest"), OnExisting::KeepBoth), core::NoSpaceError);
    EXPECT_FALSE(exists(path("dest/small.txt")));  // the whole was checked before anything

    // -k keeps huge.tar and puts huge.tar.gz beside it.
    sh("gzip -k huge.tar", root());
    EXPECT_THROW(_extract_foreign(path("huge.tar.gz"), path("dest2"), OnExisting::KeepBoth),
                 core::NoSpaceError);
    // Only the huge file is checked here. In a compressed tar its header is reached by
    // decompressing past small.txt, so this case promises nothing about that one.
    EXPECT_FALSE(exists(path("dest2/huge.bin")));
}

TEST_F(ForeignExtractTest, EncryptedEntriesThatLibarchiveCannotDecryptFailClearly) {
    if (!tools::have("7zz")) GTEST_SKIP() << "7zz missing";
    write_file(path("src/secret.txt"), "secret");
    // Plain -p encrypts the data but leaves the names readable, so the archive opens and the
    // failure comes with the entry.
    sh("7zz a -bd -pPassw0rd enc.7z ./src/secret.txt >/dev/null", root());
    const std::vector<std::string> archives = {
        path("enc.7z"), std::string(VELKOR_RAR_FIXTURES) + "/test_read_format_rar_encryption_data.rar"};
    for (const std::string& a : archives) {
        // Each archive is tried without a password and with one. For enc.7z it is the right one,
        // and the error must still speak of decryption.
        for (const std::optional<std::string>& password :
             {std::optional<std::string>(), std::optional<std::string>("Passw0rd")}) {
            // Caught by hand and not with EXPECT_THROW because the message matters too. An
            // exception of another type leaves the loop and fails the test.
            try {
                (void)_extract_foreign(a, path("dest"), OnExisting::KeepBoth, {}, password);
                ADD_FAILURE() << a << " extracted";
            } catch (const core::ExtractionError& e) {
                EXPECT_NE(std::string(e.what()).find("cannot decrypt"), std::string::npos) << e.what();
            }
        }
    }
    // The four attempts share one destination, so a single look at the end covers them all.
    EXPECT_TRUE(temporaries_below(path("dest")).empty());
}

TEST_F(ForeignExtractTest, RefusesWhatIsNoForeignArchive) {
    write_file(path("plain.txt"), "just text");
    EXPECT_THROW(_extract_foreign(path("plain.txt"), path("dest"), OnExisting::KeepBoth),
                 core::ValueError);
}

// A ustar archive of regular files, written byte by byte: names as the bytes given, as tar on
// Linux writes them (UTF-8), with no header saying so.
std::string ustar(const std::vector<std::pair<std::string, std::string>>& files) {
    // Each file becomes a 512-byte header, its data and padding to the next block. Names must fit
    // the 100 bytes of the name field, because the prefix field is not used.
    std::string out;
    for (const auto& [name, data] : files) {
        std::string h(512, '\0');
        h.replace(0, name.size(), name);
        // Writes width - 1 digits with leading zeros and leaves the last byte of the field as the
        // NUL already there: octal(100, 8, 0644) gives "0000644" and a NUL.
        auto octal = [&h](std::size_t at, std::size_t width, unsigned long long v) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
            h.replace(at, width - 1, buf);
        };
        octal(100, 8, 0644);
        octal(108, 8, 0);
        octal(116, 8, 0);
        octal(124, 12, data.size());
        octal(136, 12, 1700000000);
        h[156] = '0';
        // The length is given because a string built from the bare literal would stop at the NUL.
        // Five characters would then replace six and shift the rest of the header.
        h.replace(257, 6, std::string("ustar\0", 6));
        h.replace(263, 2, "00");
        // The checksum is defined over the header with its own field read as eight spaces, so
        // these must be in place before the sum is taken.
        h.replace(148, 8, "        ");
        unsigned sum = 0;
        // The bytes are added as unsigned; with a signed char the UTF-8 names would contribute
        // negative values.
        for (unsigned char c : h) sum += c;
        char chk[8];
        std::snprintf(chk, sizeof chk, "%06o", sum);
        // Six digits are enough, as 512 bytes of 255 add up to 130560, or 377000 in octal. A NUL
        // follows, and the eighth byte stays a space from the fill above.
        h.replace(148, 7, std::string(chk, 6) + '\0');
        // The outer modulo handles data that already end on a block: 12 bytes get 500 of padding,
        // 512 bytes get none.
        out += h + data + std::string((512 - data.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of a tar archive.
    return out + std::string(1024, '\0');
}

// Names from Linux: UTF-8 without a header that says so, and names Windows refuses, which take
// the substitutes a ZIP archive's members get there instead of stopping the restore.
TEST_F(ForeignExtractTest, NamesFromLinuxAreUtf8AndThoseWindowsRefusesGetSubstitutes) {
    const struct {
        std::string stored;
        std::string restored;
    } names[] = {
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"},
        {"\xc3\x84pfel/\xf0\x9f\x98\x80.txt", "\xc3\x84pfel/\xf0\x9f\x98\x80.txt"},
#ifdef _WIN32
        {"trail.", "trail_"},
        {"a<b>.txt", "a_b_.txt"},
        {"CON", "_CON"},
#else
        {"trail.", "trail."},
        {"a<b>.txt", "a<b>.txt"},
#endif
    };
    std::vector<std::pair<std::string, std::string>> files;
    // The content repeats the stored name, so a file restored under another entry's name would be
    // noticed.
    for (const auto& n : names) files.emplace_back(n.stored, "data of " + n.stored);
    write_file(path("linux.tar"), ustar(files));

    std::set<std::string> listed;
    for (const ArchiveMember& m : list_archive(path("linux.tar"))) listed.insert(m.name);
    // Listing gives the names as stored on each system; substitutes belong to extraction alone.
    for (const auto& n : names) EXPECT_EQ(listed.count(n.stored), 1u) << n.stored;

    _extract_foreign(path("linux.tar"), path("dest"), OnExisting::KeepBoth);
    for (const auto& n : names) {
        EXPECT_EQ(read_file(path("dest/" + n.restored)), "data of " + n.stored) << n.restored;
    }
}

}  // namespace
}  // namespace velkor::compression
