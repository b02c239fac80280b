/*
 * Works in two passes: the first fixes every header's and data's new place by arithmetic alone,
 * the second emits them in the same order, so the bytes written must match the lengths computed.
 */
#include "relocated_entries.h"

#include "salvage_rewrite.h"

namespace zip_repair::detail {

void relocate_entries(std::vector<Entry>& listed, const std::vector<std::size_t>& moved,
                      std::uint64_t start, std::uint64_t& end, RecordText& text) {
    // start is passed by value, so a caller may give one variable as both start and end.
    end = start;
    for (const std::size_t k : moved) {
        Entry& entry = listed[k];
        entry.offset = end;
        // The header now holds the sizes; the data keeps no descriptor.
        entry.flags = static_cast<std::uint16_t>(entry.flags & ~DATA_DESCRIPTOR_FLAG);
        entry.set_text(text, entry.name(), without_zip64_fields(well_formed_extra(entry.extra())));
        entry.sizes_from_zip64 = false;
        entry.from_descriptor = false;
        entry.descriptor_missing = false;
        const bool zip64 =
            entry.compressed_size >= ZIP64_MARKER || entry.uncompressed_size >= ZIP64_MARKER;
        // ZIP64 field: ID, length and both sizes.
        entry.data_offset =
            end + LOCAL_HEADER_SIZE + entry.name().size() + entry.extra().size() + (zip64 ? 20 : 0);
        // With start 1000, a 5-byte name, no extra field and 100 compressed bytes, data begins at
        // 1035 and the next header at 1135.
        end = entry.data_offset + entry.compressed_size;
    }
}

void write_relocated(const std::vector<Entry>& entries, const std::vector<Entry>& listed,
                     const std::vector<std::size_t>& moved,
                     const std::function<void(std::string_view)>& write_bytes,
                     const std::function<void(std::uint64_t, std::uint64_t)>& copy_bytes) {
    for (const std::size_t k : moved) {
        write_bytes(_build_local_header(listed[k]));
        // Read through entries, since data_offset in listed already names the new place.
        copy_bytes(entries[k].data_offset, entries[k].compressed_size);
    }
}

}  // namespace zip_repair::detail
