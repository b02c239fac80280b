// What a repair reads: one file, or every part of a set as one stream.
// Internal to the engine; the tests include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive_set.h"
#include "archive_window.h"
#include "file_io.h"

namespace zip_repair::detail {

// Where one part's bytes lie in the stream, as a central directory record
// names them: by the disk number it starts on and its offset from that
// disk's start (APPNOTE 4.4.13, 4.4.16).
struct PartPlace {
    std::uint32_t disk = 0;
    std::uint64_t first = 0;  // the offset a record gives the part's first byte in the stream
    std::uint64_t start = 0;  // that byte's place in the stream
    std::uint64_t length = 0;
};

// The place in the stream of the byte at offset of disk, where a part
// present holds it.
std::optional<std::uint64_t> stream_place(const std::vector<PartPlace>& parts, std::uint32_t disk,
                                          std::uint64_t offset);

// The one file at a path, or, where it is a part of a set, the set's parts
// present in order as one stream: the split marker that starts a split
// set's first part left out, a missing part simply absent. Every part is
// opened at once and read only in pieces, like one InputFile.
class ArchiveInput final : public ByteSource {
public:
    // Throws ZipRepairError when a file cannot be opened. known, if given,
    // is the set of the path as find_archive_set gave it, or none.
    explicit ArchiveInput(const std::filesystem::path& path,
                          const std::optional<ArchiveSet>* known = nullptr);

    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, char* into, std::size_t count) const override;
    // Throws ZipRepairError if any part changed since it was opened.
    void ensure_unchanged() const;

    // Every part's bytes in the stream from position from on, for the copy:
    // at most length of them.
    std::vector<FileSpan> spans(std::uint64_t from = 0, std::uint64_t length = UINT64_MAX) const;
    // Whether the stream leaves out the split marker that starts the set's
    // first part, so that every byte after it lies 4 bytes before its place
    // in its part.
    bool marker_left_out() const { return !pieces_.empty() && pieces_.front().skip > 0; }
    // The set, if the path is a part of one.
    const std::optional<ArchiveSet>& set() const { return set_; }
    // Stream positions where bytes are missing between what comes before
    // and what comes after: a missing part, or the end of a part cut short.
    // Ascending, each inside the stream.
    const std::vector<std::uint64_t>& breaks() const { return breaks_; }
    // A part present but shorter than the others, the set's last aside.
    struct CutPart {
        std::string name;  // its file name, UTF-8
        std::uint64_t size = 0;
        std::uint64_t full_size = 0;  // the others' size
    };
    // The parts cut short, in the set's order; none for one file.
    const std::vector<CutPart>& cut_parts() const { return cut_parts_; }
    // Where the parts present lie, for a set; none for one file, whose
    // records' offsets are its own.
    std::vector<PartPlace> part_places() const;

private:
    struct Piece {
        std::unique_ptr<InputFile> file;
        std::uint64_t skip = 0;   // bytes of the file left out at its start
        std::uint64_t start = 0;  // its first byte's place in the stream
        std::uint64_t length = 0;
    };

    std::optional<ArchiveSet> set_;
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
    std::vector<std::uint64_t> breaks_;
    std::vector<CutPart> cut_parts_;
    std::uint64_t part_size_ = 0;  // the size every part but the last has
};

}  // namespace zip_repair::detail
