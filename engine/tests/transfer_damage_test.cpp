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

TEST(TransferDamage, UndoesEveryLfMadeCrLfAndOnlyThen) {
    TempDir dir;
    const std::string intact = whole_archive(files_with_lf()).bytes;
    struct Row {
        const char* label;
        std::string input;
        bool undone;
    };
    const std::vector<Row> rows = {
        {"LF made CR LF", with_crlf(intact), true},
        {"an intact archive holding CR LF", intact, false},
        {"LF made CR LF, directory cut", with_crlf(intact.substr(0, intact.find("PK\x01\x02"))),
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        write_bytes(dir / "in.zip", row.input);
        const zip_repair::RepairResult result =
            zip_repair::repair_zip(dir / "in.zip", dir / "out.zip");
        EXPECT_EQ(result.transfer_undone, row.undone);
        EXPECT_EQ(result.entries_found, 3u);
        const std::string out = read_bytes(dir / "out.zip");
        if (row.undone) {
            // The bytes converted back, which are the archive's before the transfer.
            const std::string back = intact.substr(0, intact.find("PK\x01\x02"));
            EXPECT_EQ(out.substr(0, back.size()), back);
        } else {
            EXPECT_EQ(out.substr(0, row.input.size()), row.input);
        }
        zip_repair::RepairOptions check;
        check.check_data = true;
        const zip_repair::RepairResult checked =
            zip_repair::inspect_zip(dir / "out.zip", {}, check);
        EXPECT_EQ(checked.entries_intact, checked.entries_found);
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
