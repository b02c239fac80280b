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

class ByteSource;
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
    RecordText text;  // the entries' names and extra fields
};

// The fields of the local header at offset, which header holds whole (its
// name and extra field included); the sizes as its 32-bit fields hold them,
// the data right behind it; its name and extra field kept in text.
Entry read_local_header(std::string_view header, std::uint64_t offset, RecordText& text);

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

// The scan over a source in which bytes are missing at breaks (a set's
// missing or cut-off parts), each stretch between breaks on its own: an
// entry there never takes bytes from beyond a break, and the scan goes on
// after one. An entry whose data runs into a break is kept apart; one that
// runs into the source's end is a cut-off last entry, as in one file.
// Without breaks, exactly _find_local_entries.
struct InputScan {
    LocalScan scan;                  // the entries for the directory
    std::vector<Entry> into_breaks;  // in stream order
};
struct ScanSettings {
    bool recover_descriptor_entries = false;
    bool keep_missing_descriptors = false;  // as _find_local_entries takes it
    // Salvage takes entries running into a break in: finding one starts the
    // copy as an entry for the directory does.
    bool breaks_taken_in = false;
};
// breaks: ascending positions inside bytes. first_found, if given, is called
// once, as soon as an entry is found that the copy will hold; with breaks,
// once the stretch that holds it is scanned. left_out, if given, receives
// the headers the scan leaves out, in stream order.
InputScan scan_stretches(const ByteSource& bytes, const std::vector<std::uint64_t>& breaks,
                         const ScanSettings& settings,
                         const std::function<void()>& first_found = {},
                         std::vector<LeftOutHeader>* left_out = nullptr);

// For salvage: puts the entries kept apart back among the others, in stream
// order (into_breaks stays as it was, for the note); returns their places.
std::vector<std::size_t> take_in_breaks(InputScan& scan);

}  // namespace zip_repair::detail
