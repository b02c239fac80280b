// What a repair reads: one file, or every part of a set as one stream.
// Internal to the engine; the tests include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_set.h"
#include "archive_window.h"
#include "data_check.h"
#include "file_io.h"
#include "salvage.h"
#include "zip_scan.h"
#include "zip_repair.h"

namespace zip_repair::detail {

// What a file's name says about it as a part of a set.
struct PartName {
    enum class Kind {
        none,        // no part: not an archive of this program
        split_last,  // STEM.zip (any letter case): a plain archive, or a split set's last part
        split_part,  // STEM.zNN
        slice,       // STEM.zip.NNN
    };
    Kind kind = Kind::none;
    std::u8string stem;
    std::u8string spelling;   // the name's ".zip", ".z" or ".zip." as written
    std::size_t number = 0;   // NN or NNN; 0 for STEM.zip
    std::size_t digits = 0;   // how many digits NN or NNN has
};
PartName parse_part_name(std::u8string_view name);

// Which of a folder's names a user adding the folder means, in code point
// order: every plain archive, ZIP-based document (.docx, .odt, .epub, .jar,
// ...) and lone part, and each set once, by its STEM.zip where it has one,
// else by its first part present.
std::vector<std::size_t> archives_among(const std::vector<std::u8string>& names);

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

    // Every part's bytes in the stream, for the copy.
    std::vector<FileSpan> spans() const;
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
};

// repair_zip, for a caller that has looked for the path's set already.
RepairResult repair_in_set(const std::filesystem::path& input_path,
                           const std::optional<ArchiveSet>& set,
                           const std::filesystem::path& output_path, const LogCallback& log,
                           const RepairOptions& options,
                           const ArchiveProgressCallback& archive_progress);

// The scan for local headers over an input, each stretch between breaks on
// its own: an entry there never takes bytes from beyond a break, and the
// scan goes on after one. An entry whose data runs into a break is kept
// apart; one that runs into the end of the stream is today's cut-off last
// entry. Over one file, exactly _find_local_entries.
struct InputScan {
    LocalScan scan;                 // the entries for the directory
    std::vector<Entry> into_breaks;  // in stream order
};
// first_found, if given, is called once, as soon as an entry is found that
// the copy will hold: one for the directory, or, with breaks_taken_in (as
// salvage takes them in), one running into a break; with breaks, once the
// stretch that holds it is scanned. left_out, if given, receives the headers
// the scan leaves out, in stream order; read_through, if given, is the
// source the scan reads instead of input, with the same bytes (one that
// counts them).
InputScan scan_input(const ArchiveInput& input, bool recover_descriptor_entries,
                     const std::function<void()>& first_found = {},
                     bool keep_missing_descriptors = false,
                     std::vector<LeftOutHeader>* left_out = nullptr,
                     const ByteSource* read_through = nullptr, bool breaks_taken_in = false);

// For salvage: puts the entries kept apart back among the others, in stream
// order (into_breaks stays as it was, for the note); returns their places.
std::vector<std::size_t> take_in_breaks(InputScan& scan);

// plan_salvages, except that each entry at a place in into_breaks is planned
// as cut off where its break is, from the bytes before it alone.
std::vector<SalvagePlan> plan_salvages_in_parts(const ArchiveInput& input,
                                                const std::vector<Entry>& entries,
                                                const std::vector<DataState>& states,
                                                const std::vector<std::size_t>& into_breaks);

}  // namespace zip_repair::detail
