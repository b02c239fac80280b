#include "salvage_crc.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "inflate_backend.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint32_t POLYNOMIAL = 0xEDB88320u;
// In the reflected form the top bit is x^0 and bit 0 is x^31.
constexpr std::uint32_t X_TO_0 = 1u << 31;
constexpr std::uint32_t X_TO_1 = 1u << 30;
// x generates the whole multiplicative group modulo the CRC-32 polynomial:
// its order is 2^32 - 1.
constexpr std::uint64_t ORDER = 0xFFFFFFFFu;
constexpr std::uint64_t BABY_STEPS = 1u << 16;  // at least the square root of ORDER

std::uint32_t multiply_mod(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = X_TO_0; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1) != 0 ? (b >> 1) ^ POLYNOMIAL : b >> 1;
    }
    return product;
}

// x^exponent modulo the polynomial, by squaring.
std::uint32_t x_to_the(std::uint64_t exponent) {
    std::uint32_t power = X_TO_1;
    std::uint32_t result = X_TO_0;
    for (; exponent != 0; exponent >>= 1) {
        if ((exponent & 1) != 0) {
            result = multiply_mod(power, result);
        }
        power = multiply_mod(power, power);
    }
    return result;
}

// x^j for j below BABY_STEPS, by value: the baby steps.
const std::unordered_map<std::uint32_t, std::uint32_t>& baby_steps() {
    static const std::unordered_map<std::uint32_t, std::uint32_t> table = [] {
        std::unordered_map<std::uint32_t, std::uint32_t> steps;
        steps.reserve(BABY_STEPS);
        std::uint32_t power = X_TO_0;
        for (std::uint32_t j = 0; j < BABY_STEPS; ++j) {
            steps.emplace(power, j);
            power = multiply_mod(power, X_TO_1);
        }
        return steps;
    }();
    return table;
}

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

// The e in [0, ORDER) with x^e == value; value is never 0.
std::uint64_t discrete_log(std::uint32_t value) {
    const auto& steps = baby_steps();
    // x^-BABY_STEPS, as x^(ORDER - BABY_STEPS).
    static const std::uint32_t giant = x_to_the(ORDER - BABY_STEPS);
    std::uint32_t at = value;
    for (std::uint64_t i = 0; i * BABY_STEPS < ORDER + BABY_STEPS; ++i) {
        if (const auto found = steps.find(at); found != steps.end()) {
            return (i * BABY_STEPS + found->second) % ORDER;
        }
        at = multiply_mod(at, giant);
    }
    return ORDER;  // not reached: x generates every nonzero value
}

}  // namespace

std::uint32_t crc32_start() { return 0; }

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
    return crc32_update(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::uint32_t crc32_join(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length) {
    return multiply_mod(x_to_the(8 * length), crc_a) ^ crc_b;
}

std::uint32_t crc32_of_rest(std::uint32_t crc_a, std::uint32_t crc_ab, std::uint64_t length) {
    return multiply_mod(x_to_the(8 * length), crc_a) ^ crc_ab;
}

std::uint32_t crc32_zero_bytes_factor(std::uint64_t bytes) { return x_to_the(8 * bytes); }

std::uint32_t crc32_after_zeros(std::uint32_t crc, std::uint32_t factor) {
    return multiply_mod(factor, crc);
}

std::uint32_t crc32_one_byte_less(std::uint32_t factor) {
    // A zero byte appended: r' = table[r & 0xFF] ^ (r >> 8), whose top byte
    // is the table entry's alone.
    const std::uint8_t low = entry_by_top_byte()[factor >> 24];
    return ((factor ^ table_entry(low)) << 8) | low;
}

std::uint32_t crc32_change(std::uint8_t change, std::uint32_t factors) {
    // A byte c followed by no more bytes changes the register by table[c].
    return multiply_mod(table_entry(change), factors);
}

std::uint64_t single_bit_error(std::uint32_t syndrome, std::uint64_t length) {
    if (syndrome == 0 || length == 0) {
        return UINT64_MAX;
    }
    // A flip of bit j of byte i changes the register by x^31 shifted through
    // the 8 * (length - i) - j bits after it: syndrome = x^(31 + steps).
    const std::uint64_t steps = (discrete_log(syndrome) + ORDER - 31) % ORDER;
    // Another bit steps + ORDER from the end would give the same syndrome.
    if (steps == 0 || steps > 8 * length || 8 * length >= steps + ORDER) {
        return UINT64_MAX;
    }
    const std::uint64_t bytes_from_end = (steps + 7) / 8;
    const std::uint64_t bit = bytes_from_end * 8 - steps;
    return (length - bytes_from_end) * 8 + bit;
}

}  // namespace zip_repair::detail
