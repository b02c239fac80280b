// CRC-32 arithmetic for salvage (reflected, polynomial 0xEDB88320, as ZIP
// uses): joining the CRC-32s of two runs of bytes, and finding the one
// flipped bit that explains a wrong CRC-32.
#pragma once

#include <cstdint>
#include <string_view>

namespace zip_repair::detail {

// The CRC-32 of no bytes, and of bytes after crc.
std::uint32_t crc32_start();
std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes);

// The CRC-32 of A followed by B from those of A and B, B being length bytes;
// 64-bit lengths everywhere (zlib's own takes a long, 32 bits on Windows).
std::uint32_t crc32_join(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length);

// The CRC-32 of B from those of A and of A followed by B, B being length
// bytes: what crc32_join undoes.
std::uint32_t crc32_of_rest(std::uint32_t crc_a, std::uint32_t crc_ab, std::uint64_t length);

// What changing some bytes does to a message's CRC-32, without reading the
// rest: for messages of one length, crc(a) ^ crc(b) depends only on a ^ b.
// A byte with n bytes after it weighs x^(8 * n), its factor; bytes that all
// change alike weigh the sum of their factors.
//
// x^(8 * bytes) modulo the polynomial.
std::uint32_t crc32_zero_bytes_factor(std::uint64_t bytes);
// factor * x^-8: the next byte's factor, walking a message forward.
std::uint32_t crc32_one_byte_less(std::uint32_t factor);
// What the CRC-32 changes by when the bytes whose factors sum to factors
// are all xored with change.
std::uint32_t crc32_change(std::uint8_t change, std::uint32_t factors);
// crc moved on over the zero bytes whose factor is factor: crc32_join's
// weighing of its first part, for a length whose factor is known.
std::uint32_t crc32_after_zeros(std::uint32_t crc, std::uint32_t factor);

// The bit whose flip in a message of length bytes changes its CRC-32 by
// syndrome (bit index = byte * 8 + bit within the byte, least significant
// first), or UINT64_MAX when no single bit does or more than one could.
// A discrete logarithm (baby-step giant-step over a table built once), so
// its time does not grow with length.
std::uint64_t single_bit_error(std::uint32_t syndrome, std::uint64_t length);

}  // namespace zip_repair::detail
