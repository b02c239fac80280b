// The old central directory as a second witness. It is never trusted on its
// own: a record stands in for a local header only where that header is
// missing, damaged or holds sizes that cannot be right, and only where the
// data then agrees with the record (or, under salvage, begins to decode).
// Internal to the engine; the tests include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive_input.h"
#include "archive_window.h"
#include "zip_records.h"
#include "zip_scan.h"

namespace zip_repair::detail {

// One central directory header as the input holds it.
struct OldRecord {
    std::uint64_t at = 0;  // its signature's position
    // Its fields, offset being where it says the local header is (moved by
    // as much as the archive was, where something was put before it) and
    // extra the directory's own extra field; data_offset stays 0.
    Entry entry;
};

struct OldDirectory {
    std::vector<OldRecord> records;           // ascending by at
    std::optional<std::string> comment;       // of the last whole end record
    std::uint64_t start = Window::NOT_FOUND;  // where the first record is
};

// The records at the sites the scan met, and those of the directory a whole
// end record points to, each once, their offsets moved by as much as the
// names they share with the headers found (entries, left_out) say the
// archive moved. In a set (parts not empty) each record's disk and offset
// are made a place in the stream, and a record on a part not present is
// dropped. The records' names and extra fields are kept in text. Reads
// nothing else; throws what the window's source throws.
OldDirectory read_old_directory(Window& data, const RecordSites& sites,
                                const std::vector<Entry>& entries, RecordText& text,
                                const std::vector<LeftOutHeader>& left_out = {},
                                const std::vector<PartPlace>& parts = {});

struct WitnessOptions {
    bool check = false;    // CRC-32s are compared (the check or salvage is on)
    bool salvage = false;  // damaged data is placed, for salvage to rewrite
};

// Weighs each record against the local header at its offset and amends
// entries (file order kept): a record builds the entry where that header is
// missing or damaged, corrects its sizes where they cannot be right, and
// names it where its name looks damaged. Returns the offsets of the entries
// so taken from the old directory, ascending. The names and extra fields of
// the entries it builds or renames are kept in text.
std::vector<std::uint64_t> weigh_old_directory(const ByteSource& source,
                                               std::vector<Entry>& entries,
                                               const OldDirectory& directory,
                                               const WitnessOptions& options, RecordText& text);

// Whether a name holds what no writer puts in one: control characters, or
// under flag bit 11 bytes that are not UTF-8.
bool name_looks_damaged(std::string_view name, std::uint16_t flags);

}  // namespace zip_repair::detail

namespace zip_repair::detail {

struct OldDirectoryFindings {
    std::vector<std::uint64_t> taken;    // as weigh_old_directory returns them
    // Without a directory: as weigh_neighbours returns them.
    std::vector<std::uint64_t> from_neighbours;
    // Entries whose sizes had wrapped at 4 GiB: as widen_wrapped_sizes
    // returns them.
    std::vector<std::uint64_t> wrapped;
    std::optional<std::string> comment;  // the surviving end record's
};

// The old directory read at the sites the scan met and weighed against its
// entries, which it amends; parts as read_old_directory takes them. Throws
// what the source throws.
OldDirectoryFindings consult_old_directory(const ByteSource& source, LocalScan& scan,
                                           const std::vector<LeftOutHeader>& left_out,
                                           const WitnessOptions& options,
                                           const std::vector<PartPlace>& parts = {});

}  // namespace zip_repair::detail
