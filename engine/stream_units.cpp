/*
 * Dispatches on the entry's method number to the XZ or Zstandard code, first to find the units,
 * then to decode one again from the start found for it.
 */
#include "stream_units.h"

#include "decoder_parts.h"

namespace zip_repair::detail {

StreamUnits find_stream_units(const ByteSource& source, std::uint16_t method, std::uint64_t size,
                              std::uint64_t room) {
    switch (method) {
        case XZ_METHOD:
            return find_xz_units(source, size, room);
        case ZSTANDARD_METHOD:
            return find_zstandard_units(source, size, room);
        default:
            return {};
    }
}

void decode_stream_unit(const ByteSource& source, std::uint16_t method, std::uint64_t size,
                        std::uint64_t start, const TakeBytes& take) {
    // With any other method neither branch runs: take gets no bytes and the caller no error.
    if (method == XZ_METHOD) {
        decode_xz_unit(source, size, start, take);
    } else if (method == ZSTANDARD_METHOD) {
        decode_zstandard_unit(source, size, start, take);
    }
}

}  // namespace zip_repair::detail
