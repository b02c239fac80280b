// The scan for local file headers: one forward pass that finds every usable
// header and, for streamed entries, the data descriptor that ends each.
// Internal to the engine; the tests include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zip_records.h"

namespace zip_repair::detail {

class Window;

// A header the scan found and left out of the directory, as much of it as
// the entry reports tell.
struct LeftOutHeader {
    std::uint64_t offset = 0;  // position of the header's signature
    // As the header records them, through its ZIP64 field where a marker
    // points there.
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    enum class Why : std::uint8_t {
        sizes_in_descriptor,  // not searched for
        descriptor_missing,   // searched for and not found
        into_missing_part,    // a set's part is missing or cut short inside the data
    };
    Why why = Why::sizes_in_descriptor;
    std::string name;  // raw bytes
};

// The reports of entries (in file order) left out for why, merged into
// left_out, which stays in file order.
void add_left_out(const std::vector<Entry>& entries, LeftOutHeader::Why why,
                  std::vector<LeftOutHeader>& left_out);

// Where the scan, searching between entries' data, met the signature of a
// central directory header or of an end record: the old directory's
// remains, a second witness where a local header is damaged. Ascending.
struct RecordSites {
    std::vector<std::uint64_t> central;
    std::vector<std::uint64_t> end;
};

struct LocalScan {
    std::vector<Entry> entries;    // in file order
    std::size_t skipped = 0;       // headers passed over for their data-descriptor flag
    bool signature_found = false;  // the local header signature occurs at all
    RecordSites sites;
};

// The fields of the local header at offset, which header holds whole (its
// name and extra field included); the sizes as its 32-bit fields hold them,
// the data right behind it.
Entry read_local_header(std::string_view header, std::uint64_t offset);

// One forward pass over the archive. With recover_descriptor_entries, a
// header with the data-descriptor flag whose descriptor is found becomes an
// entry too; with keep_missing_descriptors as well, so does a plain stored
// or deflated one whose descriptor is not found, its data taken up to the
// next whole local header or the end of the file (descriptor_missing).
// Never fails on any data; reads nothing but the data (a window's source may
// throw when it can no longer read).
LocalScan _find_local_entries(std::string_view data, bool recover_descriptor_entries = false,
                              bool keep_missing_descriptors = false);
// first_found, if given, is called once, as soon as the first entry is found.
// left_out, if given, receives the headers counted in skipped, in file order.
LocalScan _find_local_entries(Window& data, bool recover_descriptor_entries,
                              const std::function<void()>& first_found = {},
                              bool keep_missing_descriptors = false,
                              std::vector<LeftOutHeader>* left_out = nullptr);

}  // namespace zip_repair::detail
