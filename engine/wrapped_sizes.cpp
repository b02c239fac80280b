#include "wrapped_sizes.h"

#include <algorithm>
#include <memory>

#include "data_fit.h"
#include "inflate_backend.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint64_t WRAP = std::uint64_t{1} << 32;
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
// Deflate gives at most 258 bytes for a length and distance pair of two
// bits: no stream decodes to more than this many bytes per byte.
constexpr std::uint64_t MOST_DEFLATE_GIVES_PER_BYTE = 1032;

bool sizes_may_have_wrapped(const Entry& entry, std::uint64_t file_size) {
    return !entry.from_descriptor && !entry.descriptor_missing && !entry.sizes_from_zip64 &&
           (entry.flags & ENCRYPTED_FLAG) == 0 &&
           entry.compressed_size <= file_size - entry.data_offset;
}

// Whether the deflated data of size bytes could hold the recorded
// uncompressed size plus 4 GiB.
bool could_hold_wrapped(const Entry& entry, std::uint64_t size) {
    return entry.uncompressed_size < WRAP &&
           size >= (entry.uncompressed_size + WRAP) / MOST_DEFLATE_GIVES_PER_BYTE;
}

// Whether the deflated data is larger than any writer makes of its recorded
// uncompressed size: stored blocks add 5 bytes to each 64 KiB at most, and
// a writer flushing often a little more.
bool larger_than_deflate_makes(const Entry& entry) {
    return entry.compressed_size > entry.uncompressed_size + entry.uncompressed_size / 64 + 4096;
}

// Whether data whose decoding gave decoded.output bytes, with at most
// decoded.input_left bytes of it left, can still give the recorded size plus
// 4 GiB; the inflater may hold up to a MiB it made but did not hand on.
bool could_give_wrapped(const Entry& entry, const DecodedBefore& decoded) {
    constexpr std::uint64_t HELD_BACK = std::uint64_t{1} << 20;
    const std::uint64_t left = std::min(decoded.input_left, WRAP);
    return decoded.output + left * MOST_DEFLATE_GIVES_PER_BYTE + HELD_BACK >=
           entry.uncompressed_size + WRAP;
}

constexpr std::size_t CHUNK = 256 * 1024;

// What the deflate stream at start gives, reading at most limit bytes: as
// fit_data, through the fastest inflater the build has, as entries over
// 4 GiB take their time.
DataFit fit_deflated(const ByteSource& source, std::uint64_t start, std::uint64_t limit) {
    DataFit fit;
    RawInflater inflater;
    const auto input = std::make_unique<unsigned char[]>(CHUNK);
    const auto output = std::make_unique<unsigned char[]>(CHUNK);
    const unsigned char* in = input.get();
    std::size_t in_size = 0;
    for (std::uint64_t at = start, left = limit;;) {
        if (in_size == 0 && left > 0) {
            in_size = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
            source.read(at, reinterpret_cast<char*>(input.get()), in_size);
            in = input.get();
            at += in_size;
            left -= in_size;
        }
        unsigned char* out = output.get();
        std::size_t out_size = CHUNK;
        const std::size_t had = in_size;
        const RawInflater::Status status = inflater.inflate(in, in_size, out, out_size);
        const std::size_t made = CHUNK - out_size;
        fit.consumed += had - in_size;
        fit.crc32 = crc32_update(fit.crc32, output.get(), made);
        fit.produced += made;
        if (status == RawInflater::Status::stream_end) {
            fit.ended = true;
            return fit;
        }
        if (status == RawInflater::Status::invalid || (had == in_size && made == 0)) {
            return fit;  // not deflate, or it needs more than limit bytes
        }
    }
}

// The uncompressed size the deflated entry's data gives where the stream
// ends after exactly size bytes and gives the recorded uncompressed size
// plus k * 2^32 (k >= 1 where the compressed size is the recorded one), and
// with_crc its CRC-32; 0 where it does not.
std::uint64_t wrapped_output(const ByteSource& source, const Entry& entry, std::uint64_t size,
                             bool with_crc) {
    const DataFit fit = fit_deflated(source, entry.data_offset, size);
    const bool wrapped = fit.ended && fit.consumed == size &&
                         fit.produced % WRAP == entry.uncompressed_size &&
                         (size != entry.compressed_size || fit.produced >= WRAP) &&
                         (!with_crc || fit.crc32 == entry.crc32);
    return wrapped ? fit.produced : 0;
}

}  // namespace

std::vector<std::uint64_t> widen_wrapped_sizes(const ByteSource& source,
                                               std::vector<Entry>& entries,
                                               const RecordSites& sites, bool with_crc) {
    std::vector<std::uint64_t> widened;
    const std::uint64_t n = source.size();
    for (std::size_t k = 0; k < entries.size(); ++k) {
        Entry& entry = entries[k];
        if (!sizes_may_have_wrapped(entry, n)) {
            continue;
        }
        const std::uint64_t end = entry.data_offset + entry.compressed_size;
        // What follows: the next header, else the directory's remains behind
        // the data, else the end of the file.
        std::uint64_t next = k + 1 < entries.size() ? entries[k + 1].offset : n;
        for (const std::vector<std::uint64_t>* found : {&sites.central, &sites.end}) {
            const auto site = std::lower_bound(found->begin(), found->end(), end);
            if (site != found->end()) {
                next = std::min(next, *site);
            }
        }
        const std::uint64_t gap = next - end;
        if (next < end || gap % WRAP != 0) {
            continue;
        }
        const std::uint64_t size = entry.compressed_size + gap;
        if (gap == 0) {
            if (entry.method == DEFLATED && larger_than_deflate_makes(entry) &&
                could_hold_wrapped(entry, size)) {
                if (const std::uint64_t output = wrapped_output(source, entry, size, with_crc)) {
                    entry.uncompressed_size = output;
                    widened.push_back(entry.offset);
                }
            }
        } else if (entry.method == STORED && with_crc &&
                   entry.compressed_size == entry.uncompressed_size) {
            const DataFit fit = fit_data(source, entry.data_offset, size, STORED, size);
            if (fit.crc32 == entry.crc32) {
                entry.compressed_size = entry.uncompressed_size = size;
                widened.push_back(entry.offset);
            }
        } else if (entry.method == DEFLATED) {
            if (const std::uint64_t output = wrapped_output(source, entry, size, with_crc)) {
                entry.compressed_size = size;
                entry.uncompressed_size = output;
                widened.push_back(entry.offset);
            }
        }
    }
    return widened;
}

bool may_widen_uncompressed(const Entry& entry, DataState state,
                            const std::optional<DecodedBefore>& decoded, std::uint64_t file_size) {
    return state == DataState::size_mismatch && entry.method == DEFLATED &&
           sizes_may_have_wrapped(entry, file_size) &&
           could_hold_wrapped(entry, entry.compressed_size) &&
           (!decoded || could_give_wrapped(entry, *decoded));
}

std::vector<std::uint64_t> widen_wrapped_uncompressed(
    const ByteSource& source, std::vector<Entry>& entries, std::vector<DataState>& states,
    const std::vector<std::optional<DecodedBefore>>* decoded) {
    std::vector<std::uint64_t> widened;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        Entry& entry = entries[k];
        if (!may_widen_uncompressed(entry, states[k],
                                    decoded != nullptr ? (*decoded)[k] : std::nullopt,
                                    source.size())) {
            continue;
        }
        if (const std::uint64_t output =
                wrapped_output(source, entry, entry.compressed_size, true)) {
            entry.uncompressed_size = output;
            states[k] = DataState::intact;
            widened.push_back(entry.offset);
        }
    }
    return widened;
}

}  // namespace zip_repair::detail
