/*
 * Checks that an archive with no central directory still gives back all three files when one local
 * header is damaged. Each case builds the archive, cuts it where the directory starts, changes one
 * header byte, repairs it, then compares the reported names and the contents read back. A second
 * test calls the header search directly, at each offset of data that holds no header.
 */
#include "neighbours.h"

#include <gtest/gtest.h>

#include <random>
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

const std::vector<LocalFile>& files() {
    // Row::victim is an index into this list, so a new order would move the damage to another
    // file.
    static const std::vector<LocalFile> kept = {
        {"a.txt", std::string(5000, 'a') + "the end", 0, "", 8},
        {"b.bin", zip_test::random_bytes(3000, 1)},
        {"c.txt", "c file's text, deflated: " + std::string(2000, 'c'), 0, "", 8},
    };
    return kept;
}

TEST(Neighbours, FindWhatTheirHeadersNoLongerTell) {
    struct Row {
        const char* label;
        std::size_t victim;
        std::size_t at;  // within its header
        char byte;
        std::vector<std::string> from_neighbours;
    };
    // The compressed size is the little-endian field at bytes 18 to 21. Byte 19 set to 0x0b claims
    // at least 2,816 bytes, which reaches past b.bin's header; byte 20 set to 1 claims at least
    // 65,536, more than the archive holds.
    const std::vector<Row> rows = {
        {"a signature damaged", 1, 0, 'Q', {"b.bin"}},
        {"the first header's signature damaged", 0, 3, '\x07', {"a.txt"}},
        {"a compressed size swallowing the next header", 0, 19, '\x0b', {"a.txt"}},
        {"a compressed size running past the end", 0, 20, '\x01', {"a.txt"}},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const zip_test::WholeArchive archive = whole_archive(files());
        // With the directory gone, only the local headers and the data between them are left to
        // repair from.
        std::string damaged = archive.bytes.substr(0, archive.directory);
        damaged[archive.offsets[row.victim] + row.at] = row.byte;
        write_bytes(dir / "in.zip", damaged);
        const zip_repair::RepairResult result =
            zip_repair::repair_zip(dir / "in.zip", dir / "out.zip");
        EXPECT_EQ(result.entries_found, 3u);
        EXPECT_EQ(result.from_neighbours, row.from_neighbours);
        const auto back = zip_test::read_back(read_bytes(dir / "out.zip"));
        ASSERT_EQ(back.size(), 3u);
        for (const LocalFile& file : files()) {
            EXPECT_EQ(back.at(file.name), file.data) << file.name;
        }
    }
}

// The second pattern takes no header signature on trust, so nothing but a
// header whose data decodes to its CRC-32 passes it: never random bytes or
// compressed data, at any offset.
TEST(Neighbours, SecondPatternFindsNothingInRandomOrCompressedData) {
    std::string text;
    for (int k = 0; k < 20000; ++k) {
        text += "line " + std::to_string(k * 7) + " of words\n";
    }
    for (const std::string& bytes : {zip_test::random_bytes(1 << 18, 2), zip_test::raw_deflate(text)}) {
        const zip_repair::detail::MemorySource source(bytes);
        std::size_t hits = 0;
        zip_repair::detail::RecordText kept;
        for (std::uint64_t at = 0; at < bytes.size(); ++at) {
            hits += zip_repair::detail::unsigned_header_at(source, at, bytes.size(), kept).has_value();
        }
        EXPECT_EQ(hits, 0u);
    }
}

}  // namespace
