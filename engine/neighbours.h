// Where no old directory survives, the neighbours of a damaged local header
// are its witnesses: the header before it ends where it starts, and the one
// after it bounds its data. Internal to the engine; the tests include it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "archive_window.h"
#include "zip_records.h"
#include "zip_scan.h"

namespace zip_repair::detail {

// A local header at offset whose signature may be damaged but whose other
// fields are plausible (a version, flags and method (stored or deflated,
// sizes in the header) a writer puts there, a name without control
// characters) and whose data behind the name decodes exactly to its sizes
// and CRC-32, before limit. The stricter second pattern of the scan. Its
// name and extra field are kept in text.
std::optional<Entry> unsigned_header_at(const ByteSource& source, std::uint64_t offset,
                                        std::uint64_t limit, RecordText& text);

// Amends entries (file order kept): where an entry's data ends short of the
// next header, the directory or the end of the file, a header with a
// damaged signature is looked for there by the second pattern; where it
// runs past the next whole header inside it or past the end of the file,
// it is cut back at that header if it decodes to its end before it, and the
// headers behind are scanned. Returns the offsets of the entries found or
// cut back, ascending; the names and extra fields of those found kept in
// text. Throws what the source throws.
std::vector<std::uint64_t> weigh_neighbours(const ByteSource& source, std::vector<Entry>& entries,
                                            const RecordSites& sites, RecordText& text);

}  // namespace zip_repair::detail
