// Where the input's bytes go in the repaired copy. As they are, except for
// a split set whose first part starts with the split marker: the stream
// leaves the marker out, since a reader that streams the copy looks for a
// local header at its first byte, and that puts every later byte 4 bytes
// before its place in its part. A kernel copy whose source and destination
// offsets differ modulo the page size costs about 1.4 x an aligned one, so
// the copy is realigned instead by giving the first local header a 4-byte
// empty extra block (header ID 0, size 0; readers skip blocks they do not
// know, APPNOTE 4.5.1): everything after it lands at its offset in its part
// modulo 4 KiB again, as long as the parts before have the usual split
// sizes. Internal to the engine; the tests include it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive_input.h"
#include "file_io.h"
#include "zip_records.h"

namespace zip_repair::detail {

class CopyLayout {
public:
    // The input's bytes as they are.
    CopyLayout() = default;
    // Realigned where the input leaves a split marker out and starts with a
    // whole local header whose extra field has room for the block; else as
    // they are. Reads that header.
    static CopyLayout for_input(const ArchiveInput& input);

    // Bytes the copy holds beyond the input's: 0 or 4.
    std::uint64_t inserted() const { return inserted_; }
    // The copy's position of the input's byte at offset.
    std::uint64_t place(std::uint64_t offset) const {
        return offset >= inserted_at_ ? offset + inserted_ : offset;
    }
    // Whether the directory can point at every entry in the copy: none
    // starts inside the rewritten header, where its bytes would not stay.
    bool holds(const std::vector<Entry>& entries) const;
    // The entries as the copy holds them, their headers at their places.
    std::vector<Entry> placed(std::vector<Entry> entries) const;
    // The copy's head: the input's bytes, the first header rewritten.
    std::vector<FileSpan> spans(const ArchiveInput& input) const;

private:
    std::uint64_t inserted_at_ = UINT64_MAX;  // the first header's end: its data
    std::uint64_t inserted_ = 0;
    std::string header_;  // the rewritten header, block included
};

}  // namespace zip_repair::detail
