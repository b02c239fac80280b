#include "wrapped_sizes.h"

#include <algorithm>

#include "data_fit.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint64_t WRAP = std::uint64_t{1} << 32;
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;

}  // namespace

std::vector<std::uint64_t> widen_wrapped_sizes(const ByteSource& source,
                                               std::vector<Entry>& entries,
                                               const RecordSites& sites, bool with_crc) {
    std::vector<std::uint64_t> widened;
    const std::uint64_t n = source.size();
    if (n <= WRAP) {
        return widened;  // no gap of 4 GiB fits: a smaller file holds no wrapped size
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        Entry& entry = entries[k];
        if (entry.from_descriptor || entry.descriptor_missing || entry.sizes_from_zip64 ||
            (entry.flags & ENCRYPTED_FLAG) != 0 || entry.compressed_size > n - entry.data_offset) {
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
        if (next < end || gap == 0 || gap % WRAP != 0) {
            continue;
        }
        const std::uint64_t size = entry.compressed_size + gap;
        if (entry.method == STORED && with_crc &&
            entry.compressed_size == entry.uncompressed_size) {
            const DataFit fit = fit_data(source, entry.data_offset, size, STORED, size);
            if (fit.crc32 == entry.crc32) {
                entry.compressed_size = entry.uncompressed_size = size;
                widened.push_back(entry.offset);
            }
        } else if (entry.method == DEFLATED) {
            const DataFit fit = fit_data(source, entry.data_offset, size, DEFLATED, UINT64_MAX - 1);
            if (fit.ended && fit.consumed == size &&
                fit.produced % WRAP == entry.uncompressed_size &&
                (!with_crc || fit.crc32 == entry.crc32)) {
                entry.compressed_size = size;
                entry.uncompressed_size = fit.produced;
                widened.push_back(entry.offset);
            }
        }
    }
    return widened;
}

}  // namespace zip_repair::detail
