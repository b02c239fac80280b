#include "neighbours.h"

#include <algorithm>

#include "data_fit.h"
#include "old_directory.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
// Longer names and extra fields than writers put down are no header's.
constexpr std::size_t MAX_NAME = 1024;
constexpr std::size_t MAX_EXTRA = 1024;

bool plausible_fields(const Entry& entry) {
    const std::uint16_t version = entry.version_needed;
    return (version & 0xFF00) == 0 && version >= 10 && version <= 63 &&
           (entry.flags & 0xF000) == 0 &&
           (entry.flags & (DATA_DESCRIPTOR_FLAG | ENCRYPTED_FLAG)) == 0 &&
           (entry.method == STORED || entry.method == DEFLATED) && !entry.name().empty() &&
           !name_looks_damaged(entry.name(), entry.flags);
}

// Where the entry's data ends, if it runs past limit (the end of the file,
// or the next header) and decodes to its own end before the first whole
// header found in it.
std::optional<Entry> cut_back(const ByteSource& source, const Entry& entry, std::uint64_t limit) {
    const std::uint64_t n = source.size();
    const std::uint64_t data_end = std::min(limit, n);
    if (entry.data_offset >= data_end) {
        return std::nullopt;
    }
    const Stretch inside(source, entry.data_offset, data_end - entry.data_offset);
    Window window(inside);
    const LocalScan found = _find_local_entries(window, false);
    if (found.entries.empty()) {
        return std::nullopt;
    }
    const std::uint64_t header = found.entries.front().offset;  // within the data
    const DataFit fit =
        fit_data(source, entry.data_offset, header, entry.method, header * 1032 + 1);
    Entry cut = entry;
    if (entry.method == DEFLATED && fit.ended && fit.crc32 == entry.crc32) {
        cut.compressed_size = fit.consumed;
        cut.uncompressed_size = fit.produced;
        return cut;
    }
    if (entry.method == STORED && fit.crc32 == entry.crc32) {
        cut.compressed_size = cut.uncompressed_size = header;
        return cut;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Entry> unsigned_header_at(const ByteSource& source, std::uint64_t offset,
                                        std::uint64_t limit, RecordText& text) {
    limit = std::min(limit, source.size());
    if (offset > limit || limit - offset < LOCAL_HEADER_SIZE) {
        return std::nullopt;
    }
    Window window(source);
    const std::string_view fixed = window.view(offset, LOCAL_HEADER_SIZE);
    const std::size_t name_length = load_u16(fixed, 26);
    const std::size_t extra_length = load_u16(fixed, 28);
    if (name_length > MAX_NAME || extra_length > MAX_EXTRA ||
        name_length + extra_length > limit - offset - LOCAL_HEADER_SIZE) {
        return std::nullopt;
    }
    Entry entry = read_local_header(
        window.view(offset, LOCAL_HEADER_SIZE + name_length + extra_length), offset, text);
    if (!plausible_fields(entry) || entry.compressed_size > limit - entry.data_offset ||
        (entry.method == STORED && entry.compressed_size != entry.uncompressed_size)) {
        return std::nullopt;
    }
    if (!data_agrees(source, entry, true)) {
        return std::nullopt;
    }
    return entry;
}

std::vector<std::uint64_t> weigh_neighbours(const ByteSource& source, std::vector<Entry>& entries,
                                            const RecordSites& sites, RecordText& text) {
    std::vector<std::uint64_t> changed;
    const std::uint64_t n = source.size();
    // Where the directory's remains start, the data of no entry goes on.
    std::uint64_t records = n;
    for (const std::vector<std::uint64_t>* found : {&sites.central, &sites.end}) {
        if (!found->empty()) {
            records = std::min(records, found->front());
        }
    }
    for (std::size_t k = 0; k <= entries.size(); ++k) {
        const std::uint64_t next = k < entries.size() ? entries[k].offset : records;
        std::uint64_t end = 0;
        if (k > 0) {
            Entry& before = entries[k - 1];
            if (before.from_descriptor || before.descriptor_missing) {
                continue;
            }
            const bool past = before.compressed_size > n - before.data_offset ||
                              before.data_offset + before.compressed_size > next;
            // A gap behind it too may hide a header its size swallowed.
            const bool gap = !past && before.data_offset + before.compressed_size < next;
            if (past || gap) {
                if (std::optional<Entry> cut =
                        cut_back(source, before, before.data_offset + before.compressed_size)) {
                    before = std::move(*cut);
                    changed.push_back(before.offset);
                }
            }
            if (before.compressed_size > n - before.data_offset) {
                continue;
            }
            end = before.data_offset + before.compressed_size;
        }
        if (end >= next) {
            continue;
        }
        // Behind a cut-back entry the headers it swallowed are whole ones.
        std::vector<Entry> found;
        if (!changed.empty() && k > 0 && changed.back() == entries[k - 1].offset) {
            const Stretch gap(source, end, next - end);
            Window window(gap);
            LocalScan swallowed = _find_local_entries(window, false);
            text.take(std::move(swallowed.text));
            found = std::move(swallowed.entries);
            for (Entry& entry : found) {
                entry.offset += end;
                entry.data_offset += end;
            }
        }
        if (found.empty() || found.front().offset != end) {
            if (std::optional<Entry> unsigned_header = unsigned_header_at(source, end, next, text)) {
                changed.push_back(unsigned_header->offset);
                found.insert(found.begin(), std::move(*unsigned_header));
            }
        }
        if (!found.empty()) {
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(k),
                           std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
            // The entries found are weighed in their turn.
        }
    }
    std::sort(changed.begin(), changed.end());
    return changed;
}

}  // namespace zip_repair::detail
