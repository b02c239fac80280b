// CRC-32 (the ZIP format's, reflected, polynomial 0xEDB88320) as arithmetic
// on polynomials over GF(2): the CRC-32 of two runs joined, and what a
// change to some bytes does to a message's CRC-32 without reading the rest.
// A register value r stands for a polynomial of degree < 32; appending a
// zero byte multiplies it by x^8. The CRC-32 is linear: for messages of one
// length, crc(a) ^ crc(b) depends only on a ^ b.
#pragma once

#include <cstdint>

namespace zip_repair::detail {

// a * b modulo the polynomial.
std::uint32_t crc32_multiply(std::uint32_t a, std::uint32_t b);

// x^(8 * bytes) modulo the polynomial: what count zero bytes appended do to
// a register, as a factor. 64-bit lengths (zlib's combine takes a long,
// 32 bits on Windows).
std::uint32_t crc32_zero_bytes_factor(std::uint64_t bytes);

// The CRC-32 of A followed by B from those of A and B, B being length bytes.
std::uint32_t crc32_join(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length);

// factor * x^-8: the factor for one zero byte fewer. Walking a message
// forward, x^(8 * (bytes after here)) is kept up to date by this step.
std::uint32_t crc32_one_byte_less(std::uint32_t factor);

// What the CRC-32 of a message changes by when the bytes at the offsets
// whose factors x^(8 * bytes after it) sum to factors are all xored with
// change.
std::uint32_t crc32_change(std::uint8_t change, std::uint32_t factors);

}  // namespace zip_repair::detail
