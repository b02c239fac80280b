// Salvage of damaged entries: what can still be read of a stored or deflated
// entry's data, rebuilt as plain bytes. Planned first (the bytes' CRC-32 and
// size, which its new local header needs before the data); a deflated
// entry's bytes are written to a scratch file as planning produces them, and
// the copy takes them from there, a stored entry's straight from the input;
// otherwise they are produced again from the plan while the copy is written.
// No entry's data is ever held in memory whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_window.h"
#include "data_check.h"
#include "file_io.h"
#include "zip_records.h"
#include "zip_repair.h"

namespace zip_repair::detail {

// What each byte of a salvaged entry is counted as.
enum class ByteKind {
    recovered,   // decoded from the data, at an offset the stream pins, with a known history
    guessed,     // filled in from what the entry's own readable bytes make likely
    unverified,  // decoded, but nothing located the damage or pins the offset
    lost,        // written as zeros
};

// One run of the salvaged bytes and where it comes from. Private to the
// salvage module; callers only pass plans on.
struct SalvagePiece {
    // decoded: another method's data, from input_bit to input_end_bit
    // (method_salvage.h).
    enum class Kind { copy, inflate, zeros, decoded };
    Kind kind = Kind::zeros;
    std::uint64_t output_offset = 0;  // within the salvaged bytes
    std::uint64_t length = 0;         // salvaged bytes it gives
    std::uint64_t input_bit = 0;  // copy: first byte * 8; inflate: where decoding starts, in bits
                                  // from the data's start
    std::uint64_t input_end_bit = 0;        // inflate: its input stops at byte input_end_bit / 8
    std::uint64_t header_bit = UINT64_MAX;  // inflate: decoding starts inside the block whose
                                            // header is here
    bool known_history = false;  // inflate from a later block: the bytes before it are its history
    // inflate after lost bytes, with a known history: what it copies of
    // them may be filled in (false where bytes of a piece before it copy
    // lost ones too).
    bool fill_copies = true;
    std::uint64_t flip_bit = UINT64_MAX;         // inflate: an input bit read inverted
    std::uint64_t flip_output_bit = UINT64_MAX;  // an output bit written inverted
    // What its bytes count as where they come from the data: recovered
    // only where the damage is located and the offset pinned.
    ByteKind decoded_as = ByteKind::recovered;
};

// A run [start, end) of offsets in the salvaged bytes.
using SalvageRange = ByteRange;

// What salvage makes of one damaged entry.
struct SalvagePlan {
    bool rewritten =
        false;  // false: encrypted or a method other than stored and deflate, left as it is
    bool corrected = false;   // restored exactly: the bytes give the recorded CRC-32 and size
    std::uint32_t crc32 = 0;  // of the salvaged bytes
    std::uint64_t size = 0;   // how many bytes write_salvage produces
    // Of size, by kind; they add up to it.
    std::uint64_t bytes_recovered = 0;
    std::uint64_t bytes_guessed = 0;
    std::uint64_t bytes_unverified = 0;
    std::uint64_t bytes_lost = 0;
    std::vector<SalvageRange> recovered_ranges;  // the recovered bytes, in order
    std::vector<SalvagePiece> pieces;            // in output order
    // Values chosen for lost bytes that the last piece copies: for the 32
    // KiB of output before fill_end, where fill_chosen is nonzero, the
    // value in fill_values. Empty where nothing was filled in.
    std::uint64_t fill_end = 0;
    std::string fill_values;
    std::string fill_chosen;
    // Where planning wrote the salvaged bytes: the first size of scratch,
    // or where rest is set, its first rest_at and then the rest of them
    // from rest's start; null where they are to be produced again.
    std::shared_ptr<ScratchFile> scratch;
    std::shared_ptr<ScratchFile> rest;
    std::uint64_t rest_at = 0;
    // Deflate data with a stretch written twice: the repeat_length bytes
    // from repeat_from (in the entry's data) are left out of it, the pieces
    // placed in what remains. Zero: nothing left out.
    std::uint64_t repeat_from = 0;
    std::uint64_t repeat_length = 0;
};

// What planning may use beyond the entry's data.
struct PlanAids {
    // The CRC-32 of a stored entry's data, as the check read it whole.
    std::optional<std::uint32_t> data_crc;
    // Where a scratch file for the salvaged bytes may be made (beside this
    // path); null: the bytes are produced again when written.
    const std::filesystem::path* scratch_beside = nullptr;
};

// Receives the salvaged bytes in order, a piece at a time.
using SalvageSink = std::function<void(std::string_view bytes)>;

// Plans the salvage of an entry the check found damaged (state). Reads only
// the entry's data, which may run past the end of the source (cut off); its
// time is bounded by a fixed multiple of the data's size, its memory by a
// few windows and buffers. Deflate data: what decodes before each damaged
// region is kept; decoding is picked up again after it inside the damaged
// block with its own code tables, or at the next block header found at any
// bit offset; the last piece ends at the recorded size, the others share the
// gaps in proportion to the compressed bits lost before each; bytes that
// copy from lost ones are filled in where the entry's own bytes make their
// values likely (every copy of one lost byte alike), counted guessed (the
// entry corrected exactly where its CRC-32 then matches), and are zeros
// where they do not. A single flipped bit is corrected where it
// can be found, and a stretch of deflate data written twice in a row is
// left out where that restores the entry exactly. Uses one more thread for
// a while. Throws what the source throws.
SalvagePlan plan_salvage(const ByteSource& source, const Entry& entry, DataState state,
                         const PlanAids& aids = {});

// Produces exactly plan.size bytes, those whose CRC-32 is plan.crc32.
void write_salvage(const ByteSource& source, const Entry& entry, const SalvagePlan& plan,
                   const SalvageSink& sink);

}  // namespace zip_repair::detail
