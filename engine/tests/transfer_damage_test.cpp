#include "transfer_damage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zip_builder.h"
#include "zip_repair.h"

namespace {

using zip_test::LocalFile;
using zip_test::read_bytes;
using zip_test::TempDir;
using zip_test::whole_archive;
using zip_test::write_bytes;

std::string with_crlf(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

std::vector<LocalFile> files_with_lf() {
    std::string noise;
    for (int k = 0; k < 4000; ++k) {
        noise += static_cast<char>((k * 7919) % 251);
    }
    return {
        {"lines.txt", "first line\nsecond line\n" + std::string(300, 'x') + "\n", 0, "", 8},
        {"noise.bin", noise},
        {"crlf.txt", "already\r\nwindows\r\n"},
    };
}

// Entries as a streaming writer leaves them: sizes in a descriptor after
// the data.
std::string streamed_entries(const std::vector<LocalFile>& files) {
    std::string out;
    for (const LocalFile& file : files) {
        out += zip_test::streamed(file.name, file.data, zip_test::DescriptorForm::signed32);
    }
    return out;
}

TEST(TransferDamage, UndoesEveryLfMadeCrLfAndOnlyThen) {
    TempDir dir;
    const std::string intact = whole_archive(files_with_lf()).bytes;
    const std::string streamed = streamed_entries(files_with_lf());
    zip_repair::RepairOptions plain;
    zip_repair::RepairOptions descriptors;
    descriptors.recover_descriptor_entries = true;
    zip_repair::RepairOptions salvage = descriptors;
    salvage.salvage_damaged = true;
    struct Row {
        const char* label;
        std::string input;
        zip_repair::RepairOptions options;
        bool undone;
        std::string before;  // the archive before the transfer, up to its directory
    };
    const std::string entries = intact.substr(0, intact.find("PK\x01\x02"));
    // Damaged otherwise, its every LF after a CR: the check's failure asks
    // for the test, and converting it gives nothing that agrees.
    std::string damaged =
        whole_archive({{"a.txt", "one\r\ntwo\r\nthree\r\n"}, {"b.txt", "x\r\n"}}).bytes;
    damaged[30 + 5] ^= 0x20;
    ASSERT_TRUE(zip_repair::detail::every_lf_after_cr(zip_repair::detail::MemorySource(damaged)));
    zip_repair::RepairOptions check;
    check.check_data = true;
    const std::vector<Row> rows = {
        {"LF made CR LF", with_crlf(intact), plain, true, entries},
        {"an intact archive holding CR LF", intact, plain, false, intact},
        {"LF made CR LF, directory cut", with_crlf(entries), plain, true, entries},
        // Whose descriptors are then not found: left out, or, with salvage,
        // taken up to the next header.
        {"streamed, LF made CR LF", with_crlf(streamed), descriptors, true, streamed},
        {"streamed, LF made CR LF, salvaged", with_crlf(streamed), salvage, true, streamed},
        {"damaged otherwise, holding CR LF", damaged, check, false, damaged},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        write_bytes(dir / "in.zip", row.input);
        const zip_repair::RepairResult result =
            zip_repair::repair_zip(dir / "in.zip", dir / "out.zip", {}, row.options);
        EXPECT_EQ(result.transfer_undone, row.undone);
        EXPECT_EQ(result.entries_found, row.input == damaged ? 2u : 3u);
        EXPECT_EQ(result.entries_salvaged, 0u);
        const std::string out = read_bytes(dir / "out.zip");
        // The bytes converted back, which are the archive's before the transfer.
        EXPECT_TRUE(out.compare(0, row.before.size(), row.before) == 0);
        zip_repair::RepairOptions recheck = descriptors;
        recheck.check_data = true;
        const zip_repair::RepairResult checked =
            zip_repair::inspect_zip(dir / "out.zip", {}, recheck);
        EXPECT_EQ(checked.entries_intact, checked.entries_found - (row.input == damaged));
    }
}

TEST(TransferDamage, TellsEveryLfAfterCr) {
    struct Row {
        std::string bytes;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"", false},
        {"no line feeds", false},
        {"a\r\nb\r\n", true},
        {"a\r\nb\n", false},
        {"\n", false},
        {std::string(1 << 20, 'x') + "\r" + "\n", true},  // the pair split across reads
    };
    for (const Row& row : rows) {
        const zip_repair::detail::MemorySource source(row.bytes);
        EXPECT_EQ(zip_repair::detail::every_lf_after_cr(source), row.expected) << row.bytes.size();
    }
}

TEST(TransferDamage, LeavesOutOnlyCrBeforeLf) {
    TempDir dir;
    const std::string bytes = "a\r\nb\rc\r\r\n" + std::string((1 << 20) - 10, 'y') + "\r" + "\nz\r";
    const zip_repair::detail::MemorySource source(bytes);
    zip_repair::detail::write_without_cr_before_lf(source, dir / "out");
    EXPECT_EQ(read_bytes(dir / "out"), "a\nb\rc\r\n" + std::string((1 << 20) - 10, 'y') + "\nz\r");
}

}  // namespace
