// Listing and testing ZIP archives from one reading of the central directory: the names,
// kinds and times the restore's reading gives, the layout checks with the local headers read
// in blocks, and the members checked in batches on several threads.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "compression/archives.hpp"
#include "compression/internal.hpp"
#include "compression/zip/format.hpp"
#include "core/errors.hpp"
#include "core/file.hpp"
#include "support.hpp"
#include "zip_test_support.hpp"

namespace velkor::compression {
namespace {

using support::read_file;
using support::write_file;
using ziptest::raw_zip;
using ziptest::RawMember;

// ---- times ----

// The zone of the process while the object lives.
class Zone {
public:
    // The old value of TZ is read in the initialiser list, before the body sets the new one.
    // Swapping the two would make the destructor restore the test's own zone.
    explicit Zone(const std::string& tz) : old_(support::get_env("TZ")) { support::set_time_zone(tz); }
    ~Zone() { support::set_time_zone(old_); }
    // A copy would restore the zone a second time, perhaps in the middle of another object's life.
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;

private:
    std::optional<std::string> old_;
};

// The year counts from 1980 in the top seven bits, then come four bits of month and five of day:
// 2021-03-14 gives 41 << 9 | 3 << 5 | 14 = 21102. Nothing is checked, so month 0 and day 0 pass
// through as the clock test needs.
std::uint16_t dos_date(int year, int month, int day) {
    return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}

// Seconds are kept in steps of two, so an odd second is rounded down. 2:30:00 gives 2 << 11 | 30
// << 5 = 5056.
std::uint16_t dos_time(int hour, int minute, int second) {
    return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}

// The reference for the clock: it unpacks the fields and leaves the carrying to mktime, in the
// zone set at the moment of the call. Month 0 becomes tm_mon -1, which is December of the year
// before.
std::int64_t by_mktime(std::uint16_t time, std::uint16_t date) {
    std::tm tm{};
    // A negative value lets mktime decide whether summer time holds; 0 or 1 would shift results by
    // the change in part of the year.
    tm.tm_isdst = -1;
    tm.tm_year = ((date >> 9) & 127) + 1980 - 1900;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = (time >> 11) & 31;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time << 1) & 62;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

TEST(DosClockTest, GivesWhatMktimeGivesInEveryZoneAndAtEveryChange) {
    // Summer time in the north and the south, a change of half an hour, a day left out (Samoa,
    // December 2011), and fields out of their range (month 0, day 0, hour 24 and beyond),
    // which mktime carries over.
#ifdef _WIN32
    const char* zones[] = {"UTC0", "EST5EDT", "CET-1CEST"};
#else
    const char* zones[] = {"UTC0", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                           "Pacific/Apia", "CET-1CEST,M3.5.0,M10.5.0/3"};
#endif
    // Times just before, in and after the usual hours of a change. The last row sets every bit of
    // the field and carries to 8:04:02 on the next day.
    const int hours[][3] = {{0, 0, 0}, {1, 59, 58}, {2, 0, 0}, {2, 30, 0}, {3, 0, 0},
                            {12, 0, 0}, {23, 58, 58}, {24, 0, 0}, {31, 63, 62}};
    for (const char* tz : zones) {
        // The zone is set before the clock is made and outlives it. A failed assertion returns
        // from the test, and the destructor still puts the old zone back.
        Zone zone(tz);
        // One clock serves all dates of a zone, so anything it keeps from one call to the next is
        // tested across years and changes too.
        zip_format::DosClock clock;
        // 1980 and 2107 are the ends of what seven bits of year can hold.
        for (const int year : {1980, 2011, 2021, 2107}) {
            for (int month = 0; month <= 12; ++month) {
                for (int day = 0; day <= 31; ++day) {
                    for (const auto& h : hours) {
                        const std::uint16_t date = dos_date(year, month, day);
                        const std::uint16_t time = dos_time(h[0], h[1], h[2]);
                        ASSERT_EQ(clock.unix_time(time, date), by_mktime(time, date))
                            << tz << " " << year << "-" << month << "-" << day << " " << h[0]
                            << ":" << h[1] << ":" << h[2];
                        // A value seen before gives the same.
                        ASSERT_EQ(clock.unix_time(time, date), by_mktime(time, date)) << tz;
                    }
                }
            }
        }
    }
}

// ---- names and kinds ----

class ZipListingTest : public support::TempDirTest {};

// No expected names are written down: the restore's reading is the reference, and the listing must
// agree with it in names, kinds, and the text of an error.
TEST_F(ZipListingTest, NamesAndKindsAreThoseOfTheRestore) {
    struct Case {
        const char* name;
        RawMember member;
    };
    // The literal is split because a hex escape takes every hex digit that follows, and the "e"
    // would be read as part of it.
    RawMember flagged_utf8{"Gr\xC3\xBC\xC3\x9F" "e.txt", "f"};
    // Bit 11 of the flags declares the name to be UTF-8.
    flagged_utf8.flags = 0x0800;
    RawMember flagged_not_utf8{"\xFF\xFE.txt", "n"};
    flagged_not_utf8.flags = 0x0800;
    RawMember path_same{"Gr\xC3\xBC.txt", "s"};
    path_same.central_extra = ziptest::unicode_path_field(path_same.name, path_same.name);
    RawMember path_other{"Gr\x81.txt", "o"};
    path_other.central_extra = ziptest::unicode_path_field(path_other.name, "Gr\xC3\xBC.txt");
    RawMember path_not_standing{"Gr\x81.txt", "w"};
    // A Unicode path field carries a CRC-32 of the stored name it belongs to, which is how a
    // reader can tell that it was made for another name.
    path_not_standing.central_extra = ziptest::unicode_path_field(path_not_standing.name, "Gr\xC3\xBC.txt", "other");
    RawMember bare_folder{"bare", "", false};
    // The name has no slash at its end, so the directory bit in the mode is the only sign of a
    // folder.
    bare_folder.unix_mode = 040755;
    const Case cases[] = {
        {"Ascii", {"notes/read me.txt", "a"}},
        {"TabAndDelete", {"a\tb\x7F.txt", "t"}},
        {"Utf8WithoutTheFlag", {"Gr\xC3\xBC\xC3\x9F" "e.txt", "u"}},
        {"Utf8Flagged", flagged_utf8},
        {"Cp866", {"\x8F\xE0\xA8\xA2\xA5\xE2.txt", "c"}},
        {"ControlCharacter", {"a\x01" "b.txt", "x"}},
        {"FlaggedButNotUtf8", flagged_not_utf8},
        {"UnicodePathAsStored", path_same},
        {"UnicodePathOtherThanStored", path_other},
        {"UnicodePathForAnotherName", path_not_standing},
        {"FolderByItsMode", bare_folder},
    };
    for (const Case& c : cases) {
        RawMember folder{"dir/", "", false};
        folder.unix_mode = 040755;
        const std::string archive = path(std::string(c.name) + ".zip");
        write_file(archive, raw_zip({{"plain.txt", "p"}, folder, c.member}));
        // Stays empty if the reading throws, which keeps a refusal apart from an empty list.
        std::optional<std::vector<ZipMember>> restored;
        std::string restore_error;
        try {
            restored = _list_zip_members(archive);
        } catch (const core::Error& e) {
            restore_error = e.what();
        }
        std::optional<std::vector<ArchiveMember>> listed;
        std::string list_error;
        try {
            listed = list_archive(archive);
        } catch (const core::Error& e) {
            list_error = e.what();
        }
        // Either both readings succeed or both refuse. If both refuse, the texts are compared
        // below and there are no members left to look at.
        ASSERT_EQ(listed.has_value(), restored.has_value()) << c.name << ": " << list_error << restore_error;
        EXPECT_EQ(list_error, restore_error) << c.name;
        if (!listed) continue;
        ASSERT_EQ(listed->size(), restored->size()) << c.name;
        for (std::size_t i = 0; i < listed->size(); ++i) {
            EXPECT_EQ((*listed)[i].name, (*restored)[i].name) << c.name << " " << i;
            EXPECT_EQ((*listed)[i].is_folder, (*restored)[i].is_folder) << c.name << " " << i;
        }
    }
}

// ---- layout ----

// Members of every size from 0 to about 2 KiB around one of 3 MiB: headers close together and
// far apart.
std::vector<RawMember> small_members(std::size_t count, bool deflate) {
    std::vector<RawMember> members;
    for (std::size_t i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "m%03zu", i);
        // Whole phrases are added until the target is reached, so a size may pass it by part of a
        // phrase. Member 3 has the target 111 and gets 12 phrases of 10 bytes, 120 in all; member
        // 0 stays empty.
        std::string content;
        while (content.size() < (i * 37) % 2100) content += "member " + std::to_string(i) + "; ";
        // Random bytes hardly shrink, so this member keeps its neighbours' headers far apart even
        // when deflated.
        if (i == count / 2) content = support::make_bytes(3 << 20, support::Shape::Random, 7);
        members.push_back({name, content, deflate});
    }
    return members;
}

TEST_F(ZipListingTest, FindsEveryMembersDataAndRefusesABrokenLocalHeader) {
    // Stored, not deflated, because the packed sizes and bytes are compared directly with the
    // contents below.
    const std::vector<RawMember> members = small_members(500, false);
    const std::string bytes = raw_zip(members);
    write_file(path("dense.zip"), bytes);
    core::File file = core::File::open_read(path("dense.zip"));
    const std::vector<ZipListedMember> listed = _read_zip_listing(file);
    ASSERT_EQ(listed.size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(listed[i].name, members[i].name);
        ASSERT_EQ(listed[i].packed, members[i].content.size()) << i;
        EXPECT_EQ(bytes.compare(static_cast<std::size_t>(listed[i].data), members[i].content.size(),
                                members[i].content), 0) << i;
    }

    // The signature of a local header in the middle of a run read in one block.
    std::string broken = bytes;
    // A local header is 30 fixed bytes and then the name, with no extra field here, so the header
    // of "m300" starts 34 bytes before its data. The next assertion confirms this.
    const std::size_t header = static_cast<std::size_t>(listed[300].data) - 30 - members[300].name.size();
    ASSERT_EQ(broken.compare(header, 4, "PK\x03\x04"), 0);
    // The length and the central directory stay as they were, so only the reading of the local
    // header can notice the change.
    broken[header + 3] = '\x05';
    write_file(path("broken.zip"), broken);
    core::File damaged = core::File::open_read(path("broken.zip"));
    try {
        (void)_read_zip_listing(damaged);
        FAIL() << "no error";
    } catch (const core::ExtractionError& e) {
        EXPECT_NE(std::string(e.what()).find("'m300'"), std::string::npos) << e.what();
    }
}

// ---- testing ----

TEST_F(ZipListingTest, TheFirstDamagedMemberIsToldWhateverTheThreadsDo) {
    for (const bool deflate : {false, true}) {
        const std::vector<RawMember> members = small_members(400, deflate);
        std::string bytes = raw_zip(members);
        write_file(path("sound.zip"), bytes);
        const TestResult sound = test_archive(path("sound.zip"));
        EXPECT_TRUE(sound.ok) << sound.error;
        EXPECT_EQ(sound.members, members.size());
        std::uint64_t total = 0;
        for (const RawMember& m : members) total += m.content.size();
        EXPECT_EQ(sound.bytes, total);

        // Members 120 and 121 (in one batch) and 350 damaged: 120 is told, after 120 members.
        core::File file = core::File::open_read(path("sound.zip"));
        const std::vector<ZipListedMember> listed = _read_zip_listing(file);
        for (const std::size_t i : {350, 121, 120}) {
            // The XOR always changes the byte. The three members are not empty (member 120 holds
            // 240 bytes), so the middle lies inside their own data and not in the next header.
            bytes[static_cast<std::size_t>(listed[i].data + listed[i].packed / 2)] ^= 0x55;
        }
        write_file(path("damaged.zip"), bytes);
        const TestResult r = test_archive(path("damaged.zip"));
        EXPECT_FALSE(r.ok);
        // Another thread may meet the damage in 350 first, yet the answer must follow the order of
        // the archive. The count is that of members 0 to 119, whatever later ones were already
        // checked.
        EXPECT_EQ(r.member, "m120") << r.error << (deflate ? " deflated" : " stored");
        EXPECT_EQ(r.members, 120u);
    }
}

}  // namespace
}  // namespace velkor::compression
