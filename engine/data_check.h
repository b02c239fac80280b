// The check of each recovered entry's data: decompressed where the build
// decodes the method, and compared with its recorded CRC-32 and size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "archive_window.h"
#include "zip_records.h"

namespace zip_repair::detail {

enum class DataState {
    intact,
    unchecked,  // encrypted, or a method this build does not decode
    crc_mismatch,
    size_mismatch,
    bad_deflate,  // not a stream of its method that ends within the entry's data
    cut_off,      // the file ends inside the entry's data or before its data
                  // descriptor, or the data runs into a gap in a set
};

// The text a note gives for a damaged state.
const char* damage_reason(DataState state);

// How far the check decoded data that gave the wrong size: the bytes it
// gave, and at most how many bytes of the data were left undecoded when it
// stopped (none where the stream ended).
struct DecodedBefore {
    std::uint64_t output = 0;
    std::uint64_t input_left = 0;
};

// One state per entry, in list order. Entries are checked on up to
// max_threads threads (0: as many as the hardware runs), each with one small
// buffer, so memory never grows with an entry's size. data_crcs, if given,
// receives per entry the CRC-32 of a stored entry's data where it was read
// whole, so that salvage need not read it again; decoded, if given, per
// deflated entry of the wrong size how far its decoding went. checked, if
// given, is called with each entry's place and state once the rest of what
// is learnt of it is in, on the thread that checked it. Throws what the source throws.
std::vector<DataState> check_entries(
    const ByteSource& source, const std::vector<Entry>& entries, unsigned max_threads = 0,
    std::vector<std::optional<std::uint32_t>>* data_crcs = nullptr,
    std::vector<std::optional<DecodedBefore>>* decoded = nullptr,
    const std::function<void(std::size_t, DataState)>& checked = {});

}  // namespace zip_repair::detail
