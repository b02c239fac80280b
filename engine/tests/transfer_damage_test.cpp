/*
 * Tests the undoing of line-end conversion done to a ZIP archive as if it were text, both where LF
 * became CR LF and where CR LF became LF. Local helpers build the bytes a transfer would receive
 * and apply the conversion to all of them, headers included. Some tests then run the damaged
 * archive through repair in a temporary directory, while others call the detection and conversion
 * steps directly on bytes in memory. Expected results come from the bytes before the damage, so a
 * repair has to restore them exactly and not merely yield a readable archive.
 */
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

// Puts a CR before each LF, even one that already has a CR, so CR LF becomes CR CR LF. Undoing it
// must therefore take away one CR per LF, not all of them.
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

// The three files differ in how they hold line ends: bare LFs in text, LFs scattered through
// binary data, and CR LF pairs that belong to the file and must survive the round trip.
std::vector<LocalFile> files_with_lf() {
    std::string noise;
    for (int k = 0; k < 4000; ++k) {
        // 251 is prime and does not divide 7919, so the values 0 to 250 recur every 251 bytes and
        // LF turns up about 16 times. The byte before each LF is 123, so this data has bare LFs
        // and no CR LF of its own.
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
    // Cuts at the first central directory header signature, leaving just the local entries. Output
    // is compared only this far, so the test does not depend on how the directory is written.
    const std::string entries = intact.substr(0, intact.find("PK\x01\x02"));
    // Damaged otherwise, its every LF after a CR: the check's failure asks
    // for the test, and converting it gives nothing that agrees.
    std::string damaged =
        whole_archive({{"a.txt", "one\r\ntwo\r\nthree\r\n"}, {"b.txt", "x\r\n"}}).bytes;
    // The fixed part of a local header takes 30 bytes and the name a.txt takes 5, so this hits the
    // first data byte and turns 'o' into 'O'. No CR or LF changes, which leaves the line-end
    // pattern as it was.
    damaged[30 + 5] ^= 0x20;
    // Guards the last row: a bare LF anywhere, even in a header field, would let that row pass
    // without reaching the case it is there for.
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
        // The damaged archive was built from two files, the others from three.
        EXPECT_EQ(result.entries_found, row.input == damaged ? 2u : 3u);
        // Holds for the salvage row too: once the conversion is undone, the entries are whole and
        // nothing is left to salvage.
        EXPECT_EQ(result.entries_salvaged, 0u);
        const std::string out = read_bytes(dir / "out.zip");
        // The bytes converted back, which are the archive's before the transfer.
        EXPECT_TRUE(out.compare(0, row.before.size(), row.before) == 0);
        zip_repair::RepairOptions recheck = descriptors;
        recheck.check_data = true;
        const zip_repair::RepairResult checked =
            zip_repair::inspect_zip(dir / "out.zip", {}, recheck);
        // The comparison counts as 1 for the damaged archive, so one of its two entries must still
        // fail the data check. For the other rows the entries must all be intact.
        EXPECT_EQ(checked.entries_intact, checked.entries_found - (row.input == damaged));
    }
}

TEST(TransferDamage, TellsWhichWayTheLineEndsPoint) {
    struct Row {
        std::string bytes;
        bool every_lf_after_cr;
        bool lf_seldom_after_cr;
    };
    // One LF in 5000 follows a CR here, so the "seldom" answer has to tolerate a few pairs rather
    // than demand none. Input without any LF gives false for both questions, and an even mix does
    // as well.
    std::string lines_with_one_cr(5000, '\n');
    lines_with_one_cr.insert(2500, "\r");  // a CR CR LF such a transfer kept
    const std::vector<Row> rows = {
        {"", false, false},
        {"no line feeds", false, false},
        {"a\r\nb\r\n", true, false},
        {"a\r\nb\n", false, false},
        {"\n", false, true},
        {std::string(1 << 20, 'x') + "\r" + "\n", true, false},  // the pair split across reads
        {lines_with_one_cr, false, true},
    };
    for (const Row& row : rows) {
        const zip_repair::detail::MemorySource source(row.bytes);
        EXPECT_EQ(zip_repair::detail::every_lf_after_cr(source), row.every_lf_after_cr)
            << row.bytes.size();
        EXPECT_EQ(zip_repair::detail::lf_seldom_after_cr(source), row.lf_seldom_after_cr)
            << row.bytes.size();
    }
}

TEST(TransferDamage, LeavesOutOnlyCrBeforeLf) {
    TempDir dir;
    // The opening part is 9 bytes and the filler 1048566, so the last CR LF straddles the 1 MiB
    // mark: CR at offset 1048575, LF at 1048576. Code working in blocks of that size must remember
    // the CR. The lone CR after b and the one ending the input have no LF next and must stay.
    const std::string bytes = "a\r\nb\rc\r\r\n" + std::string((1 << 20) - 10, 'y') + "\r" + "\nz\r";
    const zip_repair::detail::MemorySource source(bytes);
    zip_repair::detail::write_without_cr_before_lf(source, dir / "out");
    EXPECT_EQ(read_bytes(dir / "out"), "a\nb\rc\r\n" + std::string((1 << 20) - 10, 'y') + "\nz\r");
}

// What a transfer that makes every CR LF an LF leaves of bytes (each pair
// once, left to right, as such converters do), and where in what it leaves
// the LFs are that lost their CR.
std::pair<std::string, std::vector<std::uint64_t>> without_crs(const std::string& bytes) {
    std::string out;
    std::vector<std::uint64_t> lost;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (bytes[k] == '\r' && k + 1 < bytes.size() && bytes[k + 1] == '\n') {
            // Taken before the LF is appended, so it is the LF's own index in the output.
            // "x\r\r\ny\r\n" becomes "x\r\ny\n" with 2 and 4 recorded.
            lost.push_back(out.size());
            out += '\n';
            ++k;
        } else {
            out += bytes[k];
        }
    }
    return {out, lost};
}

// The difference between original and stripped size tells how many CRs are missing, and the CRC-32
// tells which LFs they belong to. "a\nb\r\nc\nd\r\ne\n" keeps 5 LFs and lost 2 CRs, giving 10
// possible choices: a budget of 16 covers them, 9 does not.
TEST(TransferDamage, FindsTheCrsTheCrc32Confirms) {
    struct Row {
        const char* label;
        std::string original;
        std::uint64_t budget;
        std::uint32_t crc_change;
        bool found;
    };
    const std::string noise = zip_test::random_bytes(3000, 7);
    const std::vector<Row> rows = {
        {"every line", "one\r\ntwo\r\nthree\r\n", 16, 0, true},
        {"some LFs", "a\nb\r\nc\nd\r\ne\n", 16, 0, true},
        {"CR CR LF, which keeps one", "x\r\r\ny\r\n", 16, 0, true},
        {"in random bytes", noise + "\r\n" + noise + "\r\n" + noise, 1 << 16, 0, true},
        {"more choices than the budget", "a\nb\r\nc\nd\r\ne\n", 9, 0, false},
        {"a CRC-32 no choice gives", "a\nb\r\nc\nd\r\ne\n", 16, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto [stripped, lost] = without_crs(row.original);
        // The 6-byte prefix makes the data start at a nonzero offset, which shows that the
        // returned positions count from the start of the source, not of the data.
        const std::string bytes = "header" + stripped;
        const zip_repair::detail::MemorySource source(bytes);
        const auto crs = zip_repair::detail::crs_to_put_back(
            source, 6, stripped.size(), zip_test::crc32_of(row.original) ^ row.crc_change,
            row.original.size(), row.budget);
        // Must stop the test on a mismatch, since the optional is dereferenced below. Rows that
        // expect no answer end here.
        ASSERT_EQ(crs.has_value(), row.found);
        if (crs) {
            std::vector<std::uint64_t> expected;
            for (const std::uint64_t at : lost) {
                expected.push_back(at + 6);
            }
            EXPECT_EQ(*crs, expected);
        }
    }
}

TEST(TransferDamage, PutsBackTheCrsWhereTheFilesDataConfirmsThem) {
    TempDir dir;
    std::string lines;
    for (int k = 0; k < 200; ++k) {
        lines += "line " + std::to_string(k) + "\r\n";
    }
    const std::string noise = zip_test::random_bytes(2000, 3);
    // Random bytes whose deflate stream holds one CR LF: it loses one byte.
    std::string packed;
    // Tries seeds until the compressed stream, not the raw data, holds exactly one CR LF, because
    // the stream is what the transfer alters.
    for (unsigned seed = 1; packed.empty(); ++seed) {
        const std::string candidate = zip_test::random_bytes(3000, seed);
        const std::string stream = zip_test::raw_deflate(candidate);
        if (without_crs(stream).second.size() == 1) {
            packed = candidate;
        }
    }
    const std::vector<LocalFile> files = {
        {"lines.txt", lines},
        {"noise.bin", noise + "\r\n" + noise},
        {"unix.txt", "no\nCRs\nhere\n"},
        {"packed.bin", packed, 0, "", 8},
    };
    // Then one a streaming writer left, without a directory after it.
    const std::string entries =
        zip_test::local_entries(files) +
        zip_test::streamed("streamed.txt", lines, zip_test::DescriptorForm::signed32);
    // The conversion runs over the joined entries, so each later entry also shifts towards the
    // start by the number of CRs lost before it.
    write_bytes(dir / "in.zip", without_crs(entries).first);
    zip_repair::RepairOptions descriptors;
    descriptors.recover_descriptor_entries = true;
    const zip_repair::RepairResult result =
        zip_repair::repair_zip(dir / "in.zip", dir / "out.zip", {}, descriptors);
    // unix.txt has LFs but never had a CR, so it must not be listed. The names are expected in
    // archive order.
    EXPECT_EQ(result.crs_put_back,
              (std::vector<std::string>{"lines.txt", "noise.bin", "packed.bin", "streamed.txt"}));
    EXPECT_EQ(result.entries_found, 5u);
    // The archive's own bytes again.
    const std::string out = read_bytes(dir / "out.zip");
    EXPECT_TRUE(out.compare(0, entries.size(), entries) == 0);
    zip_repair::RepairOptions check = descriptors;
    check.check_data = true;
    EXPECT_EQ(zip_repair::inspect_zip(dir / "out.zip", {}, check).entries_intact, 5u);

    // An archive whose file holds no CR LF is left alone.
    const std::string unix_only = whole_archive({{"unix.txt", "no\nCRs\nhere\n"}}).bytes;
    write_bytes(dir / "in.zip", unix_only);
    const zip_repair::RepairResult intact = zip_repair::repair_zip(dir / "in.zip", dir / "out.zip");
    EXPECT_TRUE(intact.crs_put_back.empty());
    EXPECT_TRUE(read_bytes(dir / "out.zip").compare(0, unix_only.size(), unix_only) == 0);
}

}  // namespace
