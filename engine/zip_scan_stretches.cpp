// The scan over a set's parts: the stretches between breaks, one at a time.
#include <algorithm>
#include <utility>

#include "archive_window.h"
#include "zip_scan.h"

namespace zip_repair::detail {

InputScan scan_stretches(const ByteSource& bytes, const std::vector<std::uint64_t>& breaks,
                         const ScanSettings& settings, const std::function<void()>& first_found,
                         std::vector<LeftOutHeader>* left_out) {
    InputScan result;
    if (breaks.empty()) {
        Window window(bytes);
        result.scan = _find_local_entries(window, settings.recover_descriptor_entries, first_found,
                                          settings.keep_missing_descriptors, left_out);
        return result;
    }
    LocalScan& scan = result.scan;
    // An entry that runs into a break is known only once its stretch is
    // scanned; left out, it must not start a copy that a repair without any
    // other entry would wait for and throw away.
    bool found_any = false;
    std::uint64_t start = 0;
    for (std::size_t k = 0; k <= breaks.size(); ++k) {
        const bool last = k == breaks.size();
        const std::uint64_t end = last ? bytes.size() : breaks[k];
        const Stretch stretch(bytes, start, end - start);
        Window window(stretch);
        const std::size_t left_before = left_out ? left_out->size() : 0;
        LocalScan part = _find_local_entries(window, settings.recover_descriptor_entries, {},
                                             settings.keep_missing_descriptors, left_out);
        for (std::size_t h = left_before; left_out && h < left_out->size(); ++h) {
            (*left_out)[h].offset += start;
        }
        scan.text.take(std::move(part.text));
        scan.skipped += part.skipped;
        scan.signature_found = scan.signature_found || part.signature_found;
        for (const std::uint64_t at : part.sites.central) {
            scan.sites.central.push_back(at + start);
        }
        for (const std::uint64_t at : part.sites.end) {
            scan.sites.end.push_back(at + start);
        }
        for (Entry& entry : part.entries) {
            // Inside the stretch the data ends at data_offset + compressed_size
            // unless it runs past the stretch's end; compared without adding.
            const bool into_break =
                !last && entry.compressed_size > stretch.size() - entry.data_offset;
            entry.into_missing_part = into_break;
            entry.offset += start;
            entry.data_offset += start;
            (into_break ? result.into_breaks : scan.entries).push_back(std::move(entry));
        }
        if (!found_any &&
            (!scan.entries.empty() || (settings.breaks_taken_in && !result.into_breaks.empty()))) {
            found_any = true;
            if (first_found) {
                first_found();
            }
        }
        start = end;
    }
    return result;
}

std::vector<std::size_t> take_in_breaks(InputScan& scan) {
    std::vector<Entry>& entries = scan.scan.entries;
    const auto by_offset = [](const Entry& a, const Entry& b) { return a.offset < b.offset; };
    const std::size_t kept = entries.size();
    entries.insert(entries.end(), scan.into_breaks.begin(), scan.into_breaks.end());
    std::inplace_merge(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept),
                       entries.end(), by_offset);
    std::vector<std::size_t> places;
    for (const Entry& entry : scan.into_breaks) {
        places.push_back(static_cast<std::size_t>(
            std::lower_bound(entries.begin(), entries.end(), entry, by_offset) - entries.begin()));
    }
    return places;
}

}  // namespace zip_repair::detail
