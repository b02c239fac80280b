// Joining two CRC-32s, the same whatever computed them: the arithmetic is
// the polynomial's, with 64-bit lengths everywhere (zlib's own crc32_combine
// takes a long, 32 bits on Windows).
#include "inflate_backend.h"

namespace zip_repair::detail {

namespace {

// Multiplication modulo the CRC-32's polynomial, bits reflected.
std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1) != 0 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

}  // namespace

std::uint32_t crc32_join(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length) {
    // x^(8 * length) mod P by squaring: power holds x^(2^k), starting at x^8.
    std::uint32_t power = 1u << 23;  // x^8
    std::uint32_t shift = 1u << 31;  // x^0
    for (; length != 0; length >>= 1) {
        if ((length & 1) != 0) {
            shift = multiply_mod(power, shift);
        }
        power = multiply_mod(power, power);
    }
    return multiply_mod(shift, crc_a) ^ crc_b;
}

}  // namespace zip_repair::detail
