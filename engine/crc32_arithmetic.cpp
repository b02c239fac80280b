#include "crc32_arithmetic.h"

#include <zlib.h>

#include <array>

namespace zip_repair::detail {

namespace {

constexpr std::uint32_t POLYNOMIAL = 0xEDB88320u;
constexpr std::uint32_t ONE = 1u << 31;  // x^0, reflected

std::uint32_t table_entry(unsigned byte) {
    return static_cast<std::uint32_t>(get_crc_table()[byte]);
}

// Which table entry has each top byte: the top bytes of the 256 entries are
// all different, which is what lets a zero byte be taken back off.
const std::array<std::uint8_t, 256>& entry_by_top_byte() {
    static const std::array<std::uint8_t, 256> index = [] {
        std::array<std::uint8_t, 256> out{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            out[table_entry(byte) >> 24] = static_cast<std::uint8_t>(byte);
        }
        return out;
    }();
    return index;
}

}  // namespace

std::uint32_t crc32_multiply(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = ONE; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1) != 0 ? (b >> 1) ^ POLYNOMIAL : b >> 1;
    }
    return product;
}

std::uint32_t crc32_zero_bytes_factor(std::uint64_t bytes) {
    // By squaring: power holds x^(8 * 2^k), starting at x^8.
    std::uint32_t power = 1u << 23;
    std::uint32_t factor = ONE;
    for (; bytes != 0; bytes >>= 1) {
        if ((bytes & 1) != 0) {
            factor = crc32_multiply(power, factor);
        }
        power = crc32_multiply(power, power);
    }
    return factor;
}

std::uint32_t crc32_join(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length) {
    return crc32_multiply(crc32_zero_bytes_factor(length), crc_a) ^ crc_b;
}

std::uint32_t crc32_one_byte_less(std::uint32_t factor) {
    // A zero byte appended: r' = table[r & 0xFF] ^ (r >> 8), whose top byte
    // is the table entry's alone.
    const std::uint8_t low = entry_by_top_byte()[factor >> 24];
    return ((factor ^ table_entry(low)) << 8) | low;
}

std::uint32_t crc32_change(std::uint8_t change, std::uint32_t factors) {
    // A byte c followed by no more bytes changes the register by table[c].
    return crc32_multiply(table_entry(change), factors);
}

}  // namespace zip_repair::detail
