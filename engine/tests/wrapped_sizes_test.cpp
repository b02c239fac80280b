#include "wrapped_sizes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zip_builder.h"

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

// The CRC-32 of length zero bytes, by doubling.
std::uint32_t crc_of_zeros(std::uint64_t length) {
    const std::string chunk(1 << 20, '\0');
    const auto of_chunk =
        static_cast<uLong>(crc32_z(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size()));
    uLong crc = 0;  // of the zeros so far
    std::uint64_t done = 0;
    for (; done + chunk.size() <= length; done += chunk.size()) {
        // Pieces of 1 MiB: z_off_t is 32 bits wide on Windows.
        crc = crc32_combine(crc, of_chunk, static_cast<z_off_t>(chunk.size()));
    }
    crc =
        crc32_combine(crc, crc32_z(0, reinterpret_cast<const Bytef*>(chunk.data()), length - done),
                      static_cast<z_off_t>(length - done));
    return static_cast<std::uint32_t>(crc);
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

}  // namespace
