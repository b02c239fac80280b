// The pieces of XZ and Zstandard data that decode on their own, so that
// salvage can go on after damage: an XZ block (from its block header, which
// carries its own CRC-32, to its check) and a Zstandard frame (from its
// magic number). Within a Zstandard frame nothing resumes: each block reads
// the window, the repeated offsets and the entropy tables that the blocks
// before it left. Internal to the engine; built with liblzma and libzstd,
// and without them (the Windows build) no unit is found.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "archive_window.h"
#include "method_decoders.h"

namespace zip_repair::detail {

struct StreamUnit {
    std::uint64_t start = 0;   // its first byte, from the data's start
    std::uint64_t end = 0;     // past the last byte it was decoded from
    std::uint64_t length = 0;  // what it decoded to (before failing, if it did)
    std::uint32_t crc32 = 0;   // of those bytes
    bool whole = false;        // decoded to its end without error
    bool checked = false;      // whole, and a check the stream carries held
    bool cut = false;          // the data ended inside it
    // Nothing lies between it and the unit before but that unit's own
    // bytes: it was reached from that unit's end, or past that unit's
    // damage with no other unit's mark passed over.
    bool direct = false;
    // Where the stream's own records place its bytes in the output: the XZ
    // index, or the stream's start for the unit that opens it.
    std::optional<std::uint64_t> placed_at;
    // How many bytes it holds in all, where a record says so: the XZ index,
    // a Zstandard frame's content size.
    std::optional<std::uint64_t> full_length;
};

struct StreamUnits {
    std::vector<StreamUnit> units;  // in the data's order, none overlapping
    // The stream ends properly after the last unit (the XZ index, the end of
    // the last Zstandard frame at the data's end): the recorded size is
    // where its bytes end.
    bool ends_whole = false;
};

// The units of the XZ or Zstandard data [0, size) of source, walked from
// the start and, past a unit that fails, found again by their own marks.
// Decodes at most room bytes in all. Nothing for another method, or where
// the build lacks the library.
StreamUnits find_stream_units(const ByteSource& source, std::uint16_t method, std::uint64_t size,
                              std::uint64_t room);

// Decodes the unit that starts at start again, its bytes to take.
void decode_stream_unit(const ByteSource& source, std::uint16_t method, std::uint64_t size,
                        std::uint64_t start, const TakeBytes& take);

}  // namespace zip_repair::detail
