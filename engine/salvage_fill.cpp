/*
 * Zeroes the whole span whatever its offset, so planning and writing get identical answers.
 */
#include "salvage_fill.h"

#include <algorithm>

namespace zip_repair::detail {

ByteKind UnknownBytesFiller::fill(std::uint64_t /*output_offset*/, std::span<char> out) {
    std::fill(out.begin(), out.end(), '\0');
    return ByteKind::lost;
}

}  // namespace zip_repair::detail
