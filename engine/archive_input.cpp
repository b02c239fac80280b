/*
 * Presents a lone file or the parts of an archive set as one continuous run of bytes. The
 * constructor opens the files and lays them end to end as pieces, each knowing its start in that
 * run, the bytes skipped at the front of its file and its length. Reads and spans translate run
 * offsets into file offsets through these pieces. For the opposite direction, part_places
 * describes the pieces by disk and offset, and stream_place searches that list.
 */
#include "archive_input.h"

#include <algorithm>
#include <utility>

#include "zip_records.h"
#include "zip_repair.h"

namespace zip_repair::detail {

ArchiveInput::ArchiveInput(const std::filesystem::path& path,
                           const std::optional<ArchiveSet>* known) {
    // An unreadable lone file fails as it always has, before its folder is
    // listed.
    auto first = std::make_unique<InputFile>(path);
    // A null pointer means the set must be looked up; a pointer to an empty optional means the
    // caller already knows the file stands alone.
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
        // Only part number 1 can carry the marker. If the first piece present is part 2, its
        // leading bytes are data and stay.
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
        // Skipped bytes are not counted: a first file of 1000 bytes with a marker adds 996, so the
        // next piece starts at 996.
        size_ += piece.length;
        pieces_.push_back(std::move(piece));
    }

    // Every part but the set's last has one size, the split size, unless it
    // was cut short.
    std::uint64_t full = 0;
    // Whole file sizes are compared, marker included, so a first part with a marker still measures
    // the same as its neighbours.
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
        if (set.numbers[k] != set.count) {
            full = std::max(full, pieces_[k].file->size());
        }
    }
    part_size_ = full;
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
        const std::uint64_t size = pieces_[k].file->size();
        // With four parts of 1000, 700, 1000 and 300 bytes, only the second is cut; the last may
        // be short.
        const bool cut = set.numbers[k] != set.count && size < full;
        if (cut) {
            cut_parts_.push_back({utf8(set.parts[k].filename()), size, full});
        }
        const std::uint64_t end = pieces_[k].start + pieces_[k].length;
        const bool gap_after = k + 1 < pieces_.size() && set.numbers[k + 1] != set.numbers[k] + 1;
        // A break marks where bytes are missing between two pieces. Ends at 0 or at the end of the
        // run are left out, and the comparison with the last break keeps the list strictly
        // ascending when an empty part ends where its predecessor did.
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
    // The first piece starts at 0, so the search never returns begin() and stepping back is valid.
    // The loop ends only when count reaches 0, so the range must lie within the run. With pieces
    // of 996 and 1000 bytes, 10 bytes at 990 come as 6 and then 4.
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

std::vector<PartPlace> ArchiveInput::part_places() const {
    std::vector<PartPlace> places;
    if (!set_) {
        return places;
    }
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
        const Piece& piece = pieces_[k];
        const std::uint64_t number = set_->numbers[k] - 1;
        // A split set's part is a disk of its own, its offsets counted from
        // its first byte, the split marker too; a byte slice is a piece of
        // one archive on one disk.
        if (set_->kind == ArchiveSet::Kind::split) {
            places.push_back(
                {static_cast<std::uint32_t>(number), piece.skip, piece.start, piece.length});
        } else {
            // The place follows from the part's number, not from the pieces present: with a part
            // size of 1000, part 3 begins at 2000 even if part 2 is absent.
            places.push_back({0, number * part_size_, piece.start, piece.length});
        }
    }
    return places;
}

std::optional<std::uint64_t> stream_place(const std::vector<PartPlace>& parts, std::uint32_t disk,
                                          std::uint64_t offset) {
    for (const PartPlace& part : parts) {
        // Testing offset >= part.first beforehand keeps the unsigned subtraction from wrapping. An
        // offset in an absent part, or past the end of a cut one, matches nothing and yields
        // nullopt.
        if (part.disk == disk && offset >= part.first && offset - part.first < part.length) {
            return part.start + (offset - part.first);
        }
    }
    return std::nullopt;
}

void ArchiveInput::ensure_unchanged() const {
    for (const Piece& piece : pieces_) {
        piece.file->ensure_unchanged();
    }
}

std::vector<FileSpan> ArchiveInput::spans(std::uint64_t from, std::uint64_t length) const {
    std::vector<FileSpan> spans;
    for (const Piece& piece : pieces_) {
        const std::uint64_t end = piece.start + piece.length;
        if (end <= from) {
            continue;
        }
        if (length == 0) {
            break;
        }
        const std::uint64_t within = from > piece.start ? from - piece.start : 0;
        const std::uint64_t taken = std::min(length, piece.length - within);
        // The file pointer is borrowed and valid only while this object keeps the piece. With a
        // 4-byte skip and pieces of 996 and 1000 bytes, 10 bytes from 990 give 6 at file offset
        // 994, then 4 at offset 0 of the next file.
        spans.push_back({piece.file.get(), piece.skip + within, taken});
        length -= taken;
    }
    return spans;
}

}  // namespace zip_repair::detail
