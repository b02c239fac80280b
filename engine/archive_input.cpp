#include "archive_input.h"

#include <algorithm>
#include <utility>

#include "salvage_rewrite.h"
#include "zip_repair.h"

namespace zip_repair::detail {

namespace {

// The bytes [start, start + length) of a source, from 0.

}  // namespace

ArchiveInput::ArchiveInput(const std::filesystem::path& path,
                           const std::optional<ArchiveSet>* known) {
    // An unreadable lone file fails as it always has, before its folder is
    // listed.
    auto first = std::make_unique<InputFile>(path);
    if (known) {
        set_ = *known;
    } else {
        try {
            set_ = find_archive_set(path);
        } catch (const ZipRepairError&) {
            // A folder that cannot be listed: its file is read as it was given.
        }
    }
    if (!set_) {
        size_ = first->size();
        pieces_.push_back({std::move(first), 0, 0, size_});
        return;
    }
    first.reset();
    const ArchiveSet& set = *set_;
    for (const std::filesystem::path& part : set.parts) {
        Piece piece;
        piece.file = std::make_unique<InputFile>(part);
        piece.start = size_;
        piece.length = piece.file->size();
        if (pieces_.empty() && set.kind == ArchiveSet::Kind::split && set.numbers.front() == 1) {
            char marker[4] = {};
            if (piece.length >= 4) {
                piece.file->read(0, marker, 4);
            }
            if (std::string_view(marker, 4) == DESCRIPTOR_SIG) {
                piece.skip = 4;
                piece.length -= 4;
            }
        }
        size_ += piece.length;
        pieces_.push_back(std::move(piece));
    }

    // Every part but the set's last has one size, the split size, unless it
    // was cut short.
    std::uint64_t full = 0;
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
        if (set.numbers[k] != set.count) {
            full = std::max(full, pieces_[k].file->size());
        }
    }
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
        const std::uint64_t size = pieces_[k].file->size();
        const bool cut = set.numbers[k] != set.count && size < full;
        if (cut) {
            cut_parts_.push_back({utf8(set.parts[k].filename()), size, full});
        }
        const std::uint64_t end = pieces_[k].start + pieces_[k].length;
        const bool gap_after = k + 1 < pieces_.size() && set.numbers[k + 1] != set.numbers[k] + 1;
        if ((cut || gap_after) && end > 0 && end < size_ &&
            (breaks_.empty() || breaks_.back() < end)) {
            breaks_.push_back(end);
        }
    }
}

void ArchiveInput::read(std::uint64_t offset, char* into, std::size_t count) const {
    if (pieces_.size() == 1) {
        pieces_.front().file->read(pieces_.front().skip + offset, into, count);
        return;
    }
    // The last piece that starts at or before offset.
    auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                  [](std::uint64_t at, const Piece& p) { return at < p.start; });
    for (--piece; count > 0; ++piece) {
        const std::uint64_t within = offset - piece->start;
        if (within >= piece->length) {
            continue;  // an empty part
        }
        const std::size_t here =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, piece->length - within));
        piece->file->read(piece->skip + within, into, here);
        offset += here;
        into += here;
        count -= here;
    }
}

void ArchiveInput::ensure_unchanged() const {
    for (const Piece& piece : pieces_) {
        piece.file->ensure_unchanged();
    }
}

std::vector<FileSpan> ArchiveInput::spans() const {
    std::vector<FileSpan> spans;
    for (const Piece& piece : pieces_) {
        spans.push_back({piece.file.get(), piece.skip, piece.length});
    }
    return spans;
}

InputScan scan_input(const ArchiveInput& input, bool recover_descriptor_entries,
                     const std::function<void()>& first_found, bool keep_missing_descriptors,
                     std::vector<LeftOutHeader>* left_out, const ByteSource* read_through,
                     bool breaks_taken_in) {
    const ByteSource& bytes = read_through ? *read_through : input;
    InputScan result;
    if (input.breaks().empty()) {
        Window window(bytes);
        result.scan = _find_local_entries(window, recover_descriptor_entries, first_found,
                                          keep_missing_descriptors, left_out);
        return result;
    }
    LocalScan& scan = result.scan;
    // An entry that runs into a break is known only once its stretch is
    // scanned; left out, it must not start a copy that a repair without any
    // other entry would wait for and throw away.
    bool found_any = false;
    std::uint64_t start = 0;
    for (std::size_t k = 0; k <= input.breaks().size(); ++k) {
        const bool last = k == input.breaks().size();
        const std::uint64_t end = last ? input.size() : input.breaks()[k];
        const Stretch stretch(bytes, start, end - start);
        Window window(stretch);
        const std::size_t left_before = left_out ? left_out->size() : 0;
        LocalScan part = _find_local_entries(window, recover_descriptor_entries, {},
                                             keep_missing_descriptors, left_out);
        for (std::size_t k = left_before; left_out && k < left_out->size(); ++k) {
            (*left_out)[k].offset += start;
        }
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
            (!scan.entries.empty() || (breaks_taken_in && !result.into_breaks.empty()))) {
            found_any = true;
            if (first_found) {
                first_found();
            }
        }
        start = end;
    }
    return result;
}

}  // namespace zip_repair::detail

namespace zip_repair::detail {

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

std::vector<SalvagePlan> plan_salvages_in_parts(const ArchiveInput& input,
                                                const std::vector<Entry>& entries,
                                                const std::vector<DataState>& states,
                                                const std::vector<std::size_t>& into_breaks) {
    std::vector<DataState> others = states;
    for (const std::size_t k : into_breaks) {
        others[k] = DataState::intact;  // planned below
    }
    std::vector<SalvagePlan> plans = plan_salvages(input, entries, others);
    for (const std::size_t k : into_breaks) {
        const std::vector<std::uint64_t>& breaks = input.breaks();
        const std::uint64_t end = *std::upper_bound(breaks.begin(), breaks.end(), entries[k].offset);
        plans[k] = plan_salvage(Stretch(input, 0, end), entries[k], DataState::cut_off);
    }
    return plans;
}

}  // namespace zip_repair::detail
