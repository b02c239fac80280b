// The engine's words: every note and log line a repair or a batch gives is
// made here from what the stages found, so that callers read facts and
// never sentences. Internal to the engine; the tests include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive_input.h"
#include "data_check.h"
#include "zip_records.h"
#include "zip_repair.h"
#include "zip_scan.h"

namespace zip_repair::detail {

// A note and what it tells.
struct Note {
    NoteKind kind = NoteKind::summary;
    std::string text;
};

using zip_repair::NothingFound;

// What the scan found, as its log line and notes tell it.
struct ScanFindings {
    std::size_t entries = 0;           // placed in the directory
    std::size_t from_descriptors = 0;  // of entries: CRC-32 and sizes from a data descriptor
    std::size_t skipped = 0;           // headers left out for their data descriptors
    bool recover_descriptor_entries = false;
};

// A set's parts, as the notes on them tell them.
struct PartFindings {
    std::size_t present = 0;
    std::vector<std::string> missing;  // names
    std::vector<ArchiveInput::CutPart> cut;
};

// Gives the text of the k-th item of a list, from 0.
using ListItem = std::function<std::string(std::size_t k)>;

// A set's notes, which are logged too: joined or missing parts, then each
// part cut short.
std::vector<Note> part_notes(const PartFindings& parts);
// The scan's log line: "Found N recoverable file(s)...".
std::string found_line(const ScanFindings& scan);
// The summary of a repair without a single entry.
Note nothing_found_note(NothingFound why);
// The summary of a rebuilt directory and the notes on descriptors after it.
std::vector<Note> rebuilt_notes(const ScanFindings& scan);
// What a file without any header is, for every kind but unknown; size is
// the file's.
Note file_kind_note(FileKind kind, std::uint64_t size);
// The entries whose data runs into a missing or cut-off part: left out, or
// rewritten by salvage; name(k) the k-th one's name.
Note into_gaps_note(std::size_t count, const ListItem& name, bool rewritten);
// The entries the old central directory stood in for; name(k) the k-th
// one's name.
Note from_old_directory_note(std::size_t count, const ListItem& name);
// Without a directory: the entries found or cut back by the headers around
// them; name(k) the k-th one's name.
Note from_neighbours_note(std::size_t count, const ListItem& name);
// The entries over 4 GiB whose sizes had wrapped; name(k) the k-th one's name.
Note wrapped_sizes_note(std::size_t count, const ListItem& name);
// The file had been through a text-mode transfer and was converted back.
Note transfer_undone_note();
// The log line before the repair of a file converted back.
std::string transfer_undone_line();
// Of retried entries whose data ended short, count were given back
// the CRs a transfer took; name(k) the k-th one's name.
Note crs_put_back_note(std::size_t retried, std::size_t count, const ListItem& name);
// The log line before the repair of a file given back its CRs.
std::string crs_put_back_line();
// The check's damaged entries; item(k) the k-th one's name and reason.
Note damaged_note(std::size_t count, const ListItem& item);
// The check's log line.
std::string checked_line(std::size_t checked, std::size_t intact, std::size_t damaged,
                         std::size_t unchecked);
// "name (reason)", as the damaged note lists an entry.
std::string damaged_item(const std::string& name, const char* reason);
// "N file(s) could not be checked: a, method 98 (PPMd); b, encrypted."
Note unchecked_note(std::size_t count, const ListItem& item);
// An entry the check could not decode, after its name: "encrypted", or its
// method by number and name.
std::string unchecked_item(const std::string& name, const Entry& entry);

// Why a placed entry is damaged, and why a header was left out, in the
// words of the notes and the entry reports.
const char* damage_reason(const Entry& entry, DataState state);
const char* left_out_reason(LeftOutHeader::Why why);

// The bytes written for one salvaged entry, by kind, and its recorded size.
struct SalvagedBytes {
    bool corrected = false;
    std::uint64_t recorded_size = 0;
    std::uint64_t recovered = 0;
    std::uint64_t guessed = 0;
    std::uint64_t unverified = 0;
    std::uint64_t lost = 0;
};
// What a note says of one salvaged entry (see zip_repair::salvage_share).
std::string salvage_share(const SalvagedBytes& bytes);
// The salvaged entries; item(k) the k-th one's name and share.
Note salvaged_note(std::size_t count, const ListItem& item);
// Salvage's log line: the kinds of bytes there are, over the archive.
std::string salvaged_line(const RepairResult& result);

// The batch's log lines.
std::string repairing_line(const std::filesystem::path& input);
std::string skipping_line(const std::filesystem::path& input,
                          const std::filesystem::path& given_before);
std::string saving_as_line(const std::filesystem::path& name,
                           const std::filesystem::path& saved_as);

}  // namespace zip_repair::detail
