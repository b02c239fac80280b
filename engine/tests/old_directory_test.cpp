/*
 * Checks that central directory records left in an archive make up for damaged local headers. A
 * table of damage functions runs through one loop, which builds an archive, damages a copy,
 * repairs it and compares both the files read back whole and the names credited to the directory.
 * Separate tests cover salvage of partly lost data, an archive shifted by bytes put before it, the
 * archive comment, and the rule that tells damaged names.
 */
#include "old_directory.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zip_builder.h"
#include "zip_repair.h"

namespace {

using zip_test::get_u16;
using zip_test::get_u32;
using zip_test::LocalFile;
using zip_test::read_back;
using zip_test::read_bytes;
using zip_test::TempDir;
using zip_test::whole_archive;
using zip_test::write_bytes;

const std::vector<LocalFile>& files() {
    // Being static, the list is one object for all calls, which the search below relies on when it
    // takes begin() and end() from separate calls. b.bin's extra field is one block: id 0xCAFE,
    // length 2, data "zz".
    static const std::vector<LocalFile> kept = {
        {"a.txt", std::string(5000, 'a') + "the end", 0, "", 8},
        {"b.bin", zip_test::random_bytes(3000, 7), 0, std::string("\xfe\xca\x02\x00zz", 6)},
        {"c.txt", "c file's text, deflated: " + std::string(2000, 'c'), 0, "", 8},
    };
    return kept;
}

struct DamageCase {
    const char* label;
    // Changes or cuts the bytes in place; the offsets it is given are those of the undamaged
    // archive.
    std::function<void(std::string&, const zip_test::WholeArchive&)> damage;
    bool salvage;
    std::vector<std::string> expected;        // names read back whole
    std::vector<std::string> from_directory;  // of them, taken from the old directory
};

// The range must lie inside the string: past the end, replace would still write count zeros,
// lengthening the string and shifting nothing back.
void zero(std::string& bytes, std::size_t at, std::size_t count) {
    bytes.replace(at, count, count, '\0');
}

TEST(OldDirectory, StandsInForDamagedHeaders) {
    const std::vector<std::string> all = {"a.txt", "b.bin", "c.txt"};
    // In the sector row, a.txt deflates to so little that b.bin's header lies in the first 512
    // bytes too. Rounding down gives offset 0, so a.txt is wiped whole and b.bin loses the start
    // of its data, leaving only c.txt.
    const std::vector<DamageCase> rows = {
        {"nothing damaged", [](std::string&, const auto&) {}, false, all, {}},
        {"signature only",
         [](std::string& b, const auto& z) { b[z.offsets[1] + 2] = 'x'; },
         false,
         all,
         {"b.bin"}},
        {"the header zeroed",
         [](std::string& b, const auto& z) { zero(b, z.offsets[1], 30 + 5 + 6); },
         false,
         all,
         {"b.bin"}},
        {"the sector holding a header zeroed, no salvage",
         [](std::string& b, const auto& z) { zero(b, z.offsets[1] / 512 * 512, 512); },
         false,
         {"c.txt"},
         {}},
        {"garbled name and extra",
         [](std::string& b, const auto& z) {
             // Five bytes replace five, so the extra field stays at 30 + 5. Its block length then
             // reads 64 where 2 bytes are left.
             b.replace(z.offsets[1] + 30, 5, "b\x01\x02\x7f!");
             b[z.offsets[1] + 30 + 5 + 2] = '\x40';  // the block runs past the field
         },
         false,
         all,
         {"b.bin"}},
        {"sizes zero with bit 3 clear",
         [](std::string& b, const auto& z) { zero(b, z.offsets[2] + 14, 12); },
         false,
         all,
         {"c.txt"}},
        {"compressed size too large, running over the next header",
         [](std::string& b, const auto& z) { b[z.offsets[0] + 19] = '\x20'; },
         false,
         all,
         {"a.txt"}},
        {"compressed size too large, the directory cut",
         [](std::string& b, const auto& z) {
             b[z.offsets[1] + 19] = '\x40';
             // Searching from directory + 1 skips the first record's signature and finds the
             // second's. b.bin's record takes at most 46 + 5 + 6 = 57 bytes, so a cut at 60 keeps
             // it and loses the third record and the end record.
             b.resize(b.find("PK\x01\x02", z.directory + 1) + 60);
         },
         false,
         all,
         {"b.bin"}},
        {"signature gone, the end record gone and the directory cut after its record",
         [](std::string& b, const auto& z) {
             b[z.offsets[1]] = 'Q';
             // A record's name follows 46 fixed bytes, so stepping back 46 from the name gives the
             // record's start. Keeping 20 bytes of it leaves c.txt to its own intact header.
             const std::size_t third = b.find("c.txt", b.find("PK\x01\x02", z.directory + 1)) - 46;
             b.resize(third + 20);
         },
         false,
         all,
         {"b.bin"}},
    };
    TempDir dir;
    for (const DamageCase& row : rows) {
        SCOPED_TRACE(row.label);
        const zip_test::WholeArchive archive = whole_archive(files());
        std::string damaged = archive.bytes;
        row.damage(damaged, archive);
        write_bytes(dir / "in.zip", damaged);
        zip_repair::RepairOptions options;
        // Off in each row, so data that fails its check is not counted on to come back.
        options.salvage_damaged = row.salvage;
        const zip_repair::RepairResult result =
            zip_repair::repair_zip(dir / "in.zip", dir / "out.zip", {}, options);
        const std::string out = read_bytes(dir / "out.zip");
        EXPECT_EQ(out.substr(0, damaged.size()), damaged) << "the input's bytes come first";
        std::vector<std::string> names;
        for (const auto& [name, data] : read_back(out)) {
            const auto original = std::find_if(files().begin(), files().end(),
                                               [&](const LocalFile& f) { return f.name == name; });
            // A name counts only if its contents match the original byte for byte.
            if (original != files().end() && original->data == data) {
                names.push_back(name);
            }
        }
        EXPECT_EQ(names, row.expected);
        EXPECT_EQ(result.from_old_directory, row.from_directory);
    }
}

TEST(OldDirectory, SalvagesAnEntryWhoseHeaderAndDataStartAreGone) {
    TempDir dir;
    const zip_test::WholeArchive archive = whole_archive(files());
    std::string damaged = archive.bytes;
    // b's header and the first bytes of its data.
    zero(damaged, archive.offsets[1], 30 + 5 + 6 + 100);
    write_bytes(dir / "in.zip", damaged);
    zip_repair::RepairOptions options;
    options.salvage_damaged = true;
    const zip_repair::RepairResult result =
        zip_repair::repair_zip(dir / "in.zip", dir / "out.zip", {}, options);
    const auto back = read_back(read_bytes(dir / "out.zip"));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back.at("b.bin").size(), files()[1].data.size());
    // b.bin's first 100 bytes were zeroed and cannot be recovered; from byte 100 on, each must
    // stand at its old place.
    EXPECT_EQ(back.at("b.bin").substr(100), files()[1].data.substr(100));
    EXPECT_EQ(result.from_old_directory, std::vector<std::string>{"b.bin"});
    EXPECT_EQ(result.entries_salvaged, 1u);
}

TEST(OldDirectory, MovesRecordsByAsMuchAsTheArchiveMoved) {
    TempDir dir;
    const zip_test::WholeArchive archive = whole_archive(files());
    std::string damaged = std::string(333, '#') + archive.bytes;
    // The directory's offsets are now 333 too small, so c.txt's record leads to its header only
    // after that shift is added.
    damaged[333 + archive.offsets[2] + 1] = 'k';
    write_bytes(dir / "in.zip", damaged);
    const zip_repair::RepairResult result = zip_repair::repair_zip(dir / "in.zip", dir / "out.zip");
    EXPECT_EQ(read_back(read_bytes(dir / "out.zip")).size(), 3u);
    EXPECT_EQ(result.from_old_directory, std::vector<std::string>{"c.txt"});
}

TEST(OldDirectory, KeepsTheSurvivingArchiveComment) {
    TempDir dir;
    const std::string comment = "made for the test";
    write_bytes(dir / "in.zip", whole_archive(files(), comment).bytes);
    zip_repair::repair_zip(dir / "in.zip", dir / "out.zip");
    const std::string out = read_bytes(dir / "out.zip");
    // The end record closes with a two-byte little-endian length, here 17, and the comment. The
    // explicit 2 keeps the zero byte in the string.
    EXPECT_EQ(out.substr(out.size() - comment.size() - 2), std::string("\x11\0", 2) + comment);
}

TEST(OldDirectory, TellsDamagedNames) {
    EXPECT_FALSE(zip_repair::detail::name_looks_damaged("dir/file.txt", 0));
    // The literal is split because "\x9fe" would be read as one escape. Flag 0x800 marks the name
    // as UTF-8, which this is.
    EXPECT_FALSE(
        zip_repair::detail::name_looks_damaged("gr\xc3\xbc\xc3\x9f"
                                               "e",
                                               0x800));
    EXPECT_FALSE(zip_repair::detail::name_looks_damaged("\x81\x94", 0));  // CP437
    EXPECT_TRUE(zip_repair::detail::name_looks_damaged("a\x01", 0));
    EXPECT_TRUE(zip_repair::detail::name_looks_damaged("a\x7f", 0));
    // The same bytes pass without the flag, but 0x81 cannot begin a UTF-8 character.
    EXPECT_TRUE(zip_repair::detail::name_looks_damaged("\x81\x94", 0x800));
}

}  // namespace
