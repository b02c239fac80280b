// Salvage of BZip2, XZ, LZMA, Zstandard and Deflate64 data; built where the
// engine has their libraries.
#include "method_salvage.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive_window.h"
#include "library_streams.h"
#include "method_decoders.h"
#include "salvage.h"
#include "zip_builder.h"

namespace {

namespace zr = zip_repair::detail;
using zip_test::bzip2;
using zip_test::xz;
using zip_test::xz_blocks;
using zip_test::zstandard;

std::string text(std::size_t size) {
    std::mt19937 random(5);
    std::string out;
    while (out.size() < size) out += "line " + std::to_string(random() % 100000) + " of the text\n";
    out.resize(size);
    return out;
}

struct Salvaged {
    zr::SalvagePlan plan;
    std::string bytes;
};

Salvaged salvage(std::uint16_t method, const std::string& packed, const std::string& original) {
    zr::Entry entry;
    entry.method = method;
    entry.crc32 = zip_test::crc32_of(original);
    entry.compressed_size = packed.size();
    entry.uncompressed_size = original.size();
    const zr::MemorySource source(packed);
    Salvaged out{zr::plan_salvage(source, entry, zr::DataState::crc_mismatch), {}};
    zr::write_salvage(source, entry, out.plan, [&](std::string_view bytes) { out.bytes += bytes; });
    return out;
}

// The bytes the plan counts recovered, where it puts them, against the
// original; the rest zeros.
void expect_recovered_right(const Salvaged& salvaged, const std::string& original) {
    ASSERT_EQ(salvaged.bytes.size(), salvaged.plan.size);
    EXPECT_EQ(zip_test::crc32_of(salvaged.bytes), salvaged.plan.crc32);
    EXPECT_EQ(
        salvaged.plan.bytes_recovered + salvaged.plan.bytes_unverified + salvaged.plan.bytes_lost,
        salvaged.plan.size);
    std::uint64_t in_ranges = 0;
    for (const zr::SalvageRange& range : salvaged.plan.recovered_ranges) {
        EXPECT_EQ(salvaged.bytes.substr(range.start, range.end - range.start),
                  original.substr(range.start, range.end - range.start));
        in_ranges += range.end - range.start;
    }
    EXPECT_EQ(in_ranges, salvaged.plan.bytes_recovered);
    for (const zr::SalvagePiece& piece : salvaged.plan.pieces) {
        const std::string got = salvaged.bytes.substr(piece.output_offset, piece.length);
        if (piece.kind == zr::SalvagePiece::Kind::zeros) {
            EXPECT_EQ(got, std::string(piece.length, '\0'));
        } else if (piece.decoded_as == zr::ByteKind::recovered) {
            EXPECT_EQ(got, original.substr(piece.output_offset, piece.length))
                << "piece at " << piece.output_offset;
        }
    }
}

TEST(MethodSalvage, Bzip2KeepsEveryBlockThatDecodesAtItsPlace) {
    const std::string original = text(450'000);
    const std::string packed = bzip2(original);
    std::string damaged = packed;
    damaged[packed.size() * 2 / 5] ^= 0x5A;  // inside the second of five blocks
    const Salvaged salvaged = salvage(zr::BZIP2_METHOD, damaged, original);
    expect_recovered_right(salvaged, original);
    // The stream ends whole: the recorded size places the blocks after the
    // damaged one exactly.
    EXPECT_EQ(salvaged.plan.size, original.size());
    EXPECT_GT(salvaged.plan.bytes_lost, 0u);
    EXPECT_LE(salvaged.plan.bytes_lost, 120'000u) << "about one block of 100 kB lost";
    EXPECT_EQ(salvaged.plan.pieces.size(), 5u);
    EXPECT_EQ(salvaged.plan.bytes_unverified, 0u) << "one gap: every block's place is known";
    EXPECT_FALSE(salvaged.plan.corrected);

    // Cut off inside the fourth block: the three before it, nothing after.
    const Salvaged cut =
        salvage(zr::BZIP2_METHOD, packed.substr(0, packed.size() * 7 / 10), original);
    expect_recovered_right(cut, original);
    EXPECT_EQ(cut.plan.bytes_lost, 0u);
    EXPECT_GE(cut.plan.size, 200'000u);
    EXPECT_LT(cut.plan.size, original.size());
}

// The other methods keep what decodes before the damage: at least the data
// before the damaged half, as the original has it.
TEST(MethodSalvage, OtherMethodsKeepWhatDecodesBeforeTheDamage) {
    const std::string original = text(300'000);
    struct Row {
        const char* label;
        std::uint16_t method;
        std::string packed;
    };
    const Row rows[] = {
        {"XZ", zr::XZ_METHOD, xz(original)},
        {"Zstandard", zr::ZSTANDARD_METHOD, zstandard(original)},
        {"Deflate64 as zlib's stored blocks read", zr::DEFLATE64_METHOD,
         zip_test::raw_deflate(original, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Salvaged cut =
            salvage(row.method, row.packed.substr(0, row.packed.size() / 2), original);
        ASSERT_EQ(cut.bytes.size(), cut.plan.size);
        EXPECT_GT(cut.plan.size, original.size() / 4);
        EXPECT_EQ(cut.bytes, original.substr(0, cut.bytes.size()));
        EXPECT_EQ(cut.plan.bytes_lost, 0u);
    }
}

}  // namespace

namespace {

// XZ blocks and Zstandard frames decode on their own: past a damaged one,
// salvage picks up at the next, placed exactly where the stream's index, a
// frame's content size or the recorded size pins it.
TEST(MethodSalvage, XzAndZstandardResumeAtTheNextBlockOrFrame) {
    const std::string original = text(300'000);
    constexpr std::size_t UNIT = 60'000;  // five units
    const std::string blocks = xz_blocks(original, UNIT);
    std::string no_index = blocks;
    no_index[no_index.size() - 14] ^= 0x5A;  // the index's CRC-32 fails
    struct Row {
        const char* label;
        std::uint16_t method;
        std::string packed;
        std::uint64_t unverified_at_most;  // what may not be pinned: one unit
    };
    const Row rows[] = {
        {"XZ, its index placing every block", zr::XZ_METHOD, blocks, UNIT},
        {"XZ without its index: the recorded size places the blocks after", zr::XZ_METHOD, no_index,
         UNIT},
        {"Zstandard, each frame's content size placing the next", zr::ZSTANDARD_METHOD,
         zip_test::zstandard_frames(original, UNIT, true), UNIT},
        {"Zstandard without content sizes: the recorded size places the frames after",
         zr::ZSTANDARD_METHOD, zip_test::zstandard_frames(original, UNIT, false), UNIT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::string damaged = row.packed;
        damaged[row.packed.size() * 3 / 10] ^= 0x5A;  // inside the second unit
        const Salvaged salvaged = salvage(row.method, damaged, original);
        expect_recovered_right(salvaged, original);
        EXPECT_EQ(salvaged.plan.size, original.size());
        EXPECT_GT(salvaged.plan.bytes_lost, 0u);
        EXPECT_LE(salvaged.plan.bytes_lost + salvaged.plan.bytes_unverified,
                  row.unverified_at_most);
        EXPECT_EQ(salvaged.bytes.substr(0, UNIT), original.substr(0, UNIT));
        EXPECT_EQ(salvaged.bytes.substr(2 * UNIT), original.substr(2 * UNIT));
        EXPECT_FALSE(salvaged.plan.corrected);
    }

    // Cut off inside the fourth block, the index gone with it: the blocks
    // before at their places, and what decodes of the fourth.
    const Salvaged cut = salvage(zr::XZ_METHOD, blocks.substr(0, blocks.size() * 7 / 10), original);
    expect_recovered_right(cut, original);
    EXPECT_EQ(cut.plan.bytes_lost + cut.plan.bytes_unverified, 0u);
    EXPECT_GE(cut.plan.size, 3 * UNIT);
}

}  // namespace
