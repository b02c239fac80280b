#include "wrapped_sizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "salvage_crc.h"
#include "zip_builder.h"
#include "zip_repair.h"

namespace {

constexpr std::uint64_t WRAP = std::uint64_t{1} << 32;

// A file of size bytes that holds zeros except where pieces say: a sparse
// file's worth of bytes without the disk.
class SparseSource final : public zip_repair::detail::ByteSource {
public:
    SparseSource(std::uint64_t size, std::vector<std::pair<std::uint64_t, std::string>> pieces)
        : size_(size), pieces_(std::move(pieces)) {}
    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, char* into, std::size_t count) const override {
        std::memset(into, 0, count);
        for (const auto& [at, bytes] : pieces_) {
            const std::uint64_t from = std::max(at, offset);
            const std::uint64_t to = std::min(at + bytes.size(), offset + count);
            if (from < to) {
                std::memcpy(into + (from - offset), bytes.data() + (from - at), to - from);
            }
        }
    }

private:
    std::uint64_t size_;
    std::vector<std::pair<std::uint64_t, std::string>> pieces_;
};

// The CRC-32 of length zero bytes, joined a MiB at a time.
std::uint32_t crc_of_zeros(std::uint64_t length) {
    using zip_repair::detail::crc32_join;
    using zip_repair::detail::crc32_update;
    const std::string chunk(1 << 20, '\0');
    const std::uint32_t of_chunk = crc32_update(zip_repair::detail::crc32_start(), chunk);
    std::uint32_t crc = zip_repair::detail::crc32_start();  // of the zeros so far
    std::uint64_t done = 0;
    for (; done + chunk.size() <= length; done += chunk.size()) {
        crc = crc32_join(crc, of_chunk, chunk.size());
    }
    const std::string_view rest(chunk.data(), length - done);
    return crc32_join(crc, crc32_update(zip_repair::detail::crc32_start(), rest), rest.size());
}

TEST(WrappedSizes, StoredDataOver4GiBGetsTheSizesThatEndItAtTheNextHeader) {
    const std::uint64_t true_size = WRAP + 1000;
    std::string big = zip_test::local_entry({"big.bin", std::string(1000, '\0')});
    big.resize(big.size() - 1000);  // the header alone; its data is the zeros
    // The header's CRC-32 is that of all its data; its sizes hold 1,000.
    const std::uint32_t crc = crc_of_zeros(true_size);
    for (int k = 0; k < 4; ++k) {
        big[14 + k] = static_cast<char>(crc >> (8 * k));
    }
    const std::string after = zip_test::local_entry({"after.txt", "after"});
    const std::uint64_t after_at = big.size() + true_size;
    const SparseSource source(after_at + after.size(), {{0, big}, {after_at, after}});
    zip_repair::detail::Window window(source);
    zip_repair::detail::LocalScan scan = zip_repair::detail::_find_local_entries(window, false);
    ASSERT_EQ(scan.entries.size(), 2u);
    ASSERT_EQ(scan.entries[0].compressed_size, 1000u);

    EXPECT_TRUE(
        zip_repair::detail::widen_wrapped_sizes(source, scan.entries, scan.sites, false).empty())
        << "stored data is confirmed by its CRC-32 alone, which only the check compares";
    const std::vector<std::uint64_t> widened =
        zip_repair::detail::widen_wrapped_sizes(source, scan.entries, scan.sites, true);
    EXPECT_EQ(widened, std::vector<std::uint64_t>{0});
    EXPECT_EQ(scan.entries[0].compressed_size, true_size);
    EXPECT_EQ(scan.entries[0].uncompressed_size, true_size);
    EXPECT_EQ(scan.entries[1].compressed_size, 5u);

    // A CRC-32 that the longer data does not give leaves the sizes alone.
    std::string wrong = big;
    wrong[14] ^= 1;
    const SparseSource other(after_at + after.size(), {{0, wrong}, {after_at, after}});
    zip_repair::detail::Window other_window(other);
    zip_repair::detail::LocalScan kept =
        zip_repair::detail::_find_local_entries(other_window, false);
    EXPECT_TRUE(
        zip_repair::detail::widen_wrapped_sizes(other, kept.entries, kept.sites, true).empty());
    EXPECT_EQ(kept.entries[0].compressed_size, 1000u);
}

// A deflate stream of count zeros (count >= 1) in one fixed-Huffman block: a
// literal zero, then copies of 258 bytes at distance 1 (13 bits each), then
// literals; 4 GiB takes 27 MB and no time to make.
std::string deflated_zeros(std::uint64_t count) {
    std::string out;
    std::uint64_t bits = 0;
    int held = 0;
    // Huffman codes go most significant bit first into a stream read from
    // each byte's least significant bit.
    const auto put = [&](std::uint32_t code, int length, bool huffman) {
        for (int k = 0; k < length; ++k) {
            const int bit = huffman ? length - 1 - k : k;
            bits |= static_cast<std::uint64_t>((code >> bit) & 1) << held;
            if (++held == 64) {
                out.append(reinterpret_cast<const char*>(&bits), 8);  // little-endian build
                bits = 0;
                held = 0;
            }
        }
    };
    put(1, 1, false);    // the final block
    put(1, 2, false);    // of fixed codes
    put(0x30, 8, true);  // literal 0
    const std::uint64_t copies = (count - 1) / 258;
    for (std::uint64_t k = 0; k < copies; ++k) {
        put(0xC5, 8, true);  // length 258
        put(0, 5, true);     // distance 1
    }
    for (std::uint64_t k = copies * 258 + 1; k < count; ++k) {
        put(0x30, 8, true);
    }
    put(0, 7, true);  // end of block
    for (; held > 0; held -= 8) {
        out.push_back(static_cast<char>(bits & 0xFF));
        bits >>= 8;
    }
    return out;
}

std::string local_header(const std::string& name, std::uint16_t method, std::uint32_t crc,
                         std::uint64_t compressed, std::uint64_t uncompressed) {
    std::string out("PK\x03\x04", 4);
    zip_test::put_u16(out, 20);
    zip_test::put_u16(out, 0);
    zip_test::put_u16(out, method);
    zip_test::put_u16(out, 0x6000);
    zip_test::put_u16(out, 0x5A21);
    zip_test::put_u32(out, crc);
    zip_test::put_u32(out, static_cast<std::uint32_t>(compressed));
    zip_test::put_u32(out, static_cast<std::uint32_t>(uncompressed));
    zip_test::put_u16(out, static_cast<std::uint32_t>(name.size()));
    zip_test::put_u16(out, 0);
    return out + name;
}

TEST(WrappedSizes, DeflatedDataOver4GiBGetsTheUncompressedSizeItsStreamGives) {
    zip_test::TempDir dir;
    const std::string after = zip_test::local_entry({"after.txt", "after"});
    struct Row {
        const char* label;
        std::uint64_t true_size;
        bool big_first;
        bool check;
        bool widened;
    };
    // The recorded remainder decides who finds the wrap: one smaller than
    // the data cannot be its size, which the scan sees; a larger one only
    // the check's decoding tells.
    const std::vector<Row> rows = {
        {"remainder under the data, first, without the check", WRAP + 1000, true, false, true},
        {"remainder over the data, second, with the check", WRAP + (64 << 20), false, true, true},
        {"remainder over the data, without the check", WRAP + (64 << 20), false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        static std::map<std::uint64_t, std::string> made;  // rows share their streams
        if (!made.contains(row.true_size)) {
            made[row.true_size] = deflated_zeros(row.true_size);
        }
        const std::string& data = made[row.true_size];
        const std::string big =
            local_header("big.bin", 8, crc_of_zeros(row.true_size), data.size(), row.true_size) +
            data;
        const std::string input = row.big_first ? big + after : after + big;
        zip_test::write_bytes(dir / "in.zip", input);
        zip_repair::RepairOptions options;
        options.check_data = row.check;
        const zip_repair::RepairResult result =
            zip_repair::repair_zip(dir / "in.zip", dir / "out.zip", {}, options);
        ASSERT_EQ(result.entries_found, 2u);
        const std::vector<std::string> named =
            row.widened ? std::vector<std::string>{"big.bin"} : std::vector<std::string>{};
        EXPECT_EQ(result.wrapped_sizes, named);
        if (row.check) {
            EXPECT_EQ(result.entries_intact, 2u);
        }
        const std::string out = zip_test::read_bytes(dir / "out.zip");
        ASSERT_EQ(out.substr(0, input.size()), input);
        // Written again behind the input, its header giving the true sizes
        // in its ZIP64 field.
        const std::size_t moved = out.find("PK\x03\x04", input.size());
        ASSERT_EQ(moved != std::string::npos, row.widened);
        if (row.widened) {
            std::string_view header(out.data() + moved, 30 + 7 + 20);
            std::uint64_t compressed = zip_test::get_u32(header, 18);
            std::uint64_t uncompressed = zip_test::get_u32(header, 22);
            // Both fields say "in the ZIP64 field", as that field holds both.
            EXPECT_EQ(compressed, 0xFFFFFFFFu);
            EXPECT_TRUE(
                zip_repair::detail::take_zip64_sizes(header.substr(37), compressed, uncompressed));
            EXPECT_EQ(uncompressed, row.true_size);
            EXPECT_EQ(compressed, data.size());
            EXPECT_EQ(out.compare(moved + header.size(), data.size(), data), 0);
        }
    }
}

}  // namespace
