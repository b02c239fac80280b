/*
 * Turns the counts, enum values and names that callers pass in into the English text of notes and
 * log lines. The functions keep no state between calls, so none depends on another having run
 * first. Those that return a Note pair the text with a NoteKind, while those whose names end in
 * _line return bare text. Notes that name entries go through listed_names, which asks a callback
 * for one item at a time and cuts a long list short; damaged_item, unchecked_item and
 * salvage_share make text that fits such a callback. Numbers meant for people pass through
 * group_thousands, and paths through utf8.
 */
#include "wording.h"

#include <algorithm>
#include <cmath>

#include "method_decoders.h"
#include "platform_io.h"

namespace zip_repair::detail {

namespace {

// What the note calls a file of another format.
const char* format_name(FileKind kind) {
    // The text is set into "The file is ..., not a ZIP archive", so each one carries its own
    // article. A kind that neither this switch nor file_kind_text names would leave a hole in that
    // sentence, so a new kind needs a case in one of the two.
    switch (kind) {
        case FileKind::seven_zip:
            return "a 7z archive";
        case FileKind::rar:
            return "a RAR archive";
        case FileKind::gzip:
            return "a gzip-compressed file";
        case FileKind::bzip2:
            return "a bzip2-compressed file";
        case FileKind::xz:
            return "an xz-compressed file";
        case FileKind::zstd:
            return "a zstd-compressed file";
        case FileKind::tar:
            return "a tar archive";
        case FileKind::cab:
            return "a CAB archive";
        default:
            return "";
    }
}

// Kinds that deserve advice of their own get a full sentence here, and the rest share the default
// sentence around format_name. The size matters for a file of zeros alone.
std::string file_kind_text(FileKind kind, std::uint64_t size) {
    switch (kind) {
        case FileKind::unknown:
            // file_kind_note would still wrap this empty text in a note, so a caller has to leave
            // unknown kinds out itself.
            return "";
        case FileKind::empty:
            return "The file is empty: it holds no bytes at all.";
        case FileKind::zeros:
            return "The file holds nothing but zero bytes, all " + group_thousands(size) +
                   " of them: what a crash or an unplugged drive often leaves where data was "
                   "never written.";
        case FileKind::html_page:
        case FileKind::xml_document:
            // The std::string comes first because two character pointers cannot be added;
            // everything after it is appended to that string.
            return std::string("The file is ") +
                   (kind == FileKind::html_page ? "an HTML page" : "an XML document") +
                   ", not an archive: most likely a failed download saved under the archive's "
                   "name. Download the archive again.";
        case FileKind::git_lfs_pointer:
            return "The file is a Git LFS pointer, not the archive itself: the real file was "
                   "never fetched. Run `git lfs pull` in its repository to get it.";
        default:
            return std::string("The file is ") + format_name(kind) +
                   ", not a ZIP archive: it needs a tool for its own format, not a ZIP repair.";
    }
}

std::string comma_joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        // The separator depends on the text so far and not on a position, so the first name gets
        // none. Unlike listed_names this sets no limit: every missing part is named, as the user
        // has to find each of them.
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

}  // namespace

// The first note is about the set as a whole, either joined or missing parts and never both. The
// cut parts follow independently, so a set with no part missing can say "Joined 3 parts" and then
// that one of them is too short.
std::vector<Note> part_notes(const PartFindings& parts) {
    std::vector<Note> notes;
    if (parts.missing.empty()) {
        notes.push_back({NoteKind::parts_joined,
                         "Joined " + group_thousands(parts.present) + " parts into one archive."});
    } else {
        notes.push_back(
            {NoteKind::parts_missing, "Missing " + group_thousands(parts.missing.size()) +
                                          " part(s) of the set: " + comma_joined(parts.missing) +
                                          "; what they held cannot be recovered."});
    }
    for (const ArchiveInput::CutPart& part : parts.cut) {
        notes.push_back({NoteKind::part_cut, "Part " + part.name + " is shorter than the others (" +
                                                 group_thousands(part.size) + " of " +
                                                 group_thousands(part.full_size) +
                                                 " bytes); the rest of it is missing."});
    }
    return notes;
}

// The same skipped count means two things, depending on the option. With it off, 12 entries and 3
// skipped give "Found 12 recoverable file(s), skipped 3 using a data descriptor this technique
// can't handle." With it on, a skipped header is one whose descriptor is not there because the
// file ends first.
std::string found_line(const ScanFindings& scan) {
    std::string line = "Found " + group_thousands(scan.entries) + " recoverable file(s)";
    if (!scan.recover_descriptor_entries) {
        if (scan.skipped > 0) {
            line += ", skipped " + group_thousands(scan.skipped) +
                    " using a data descriptor this technique can't handle";
        }
        return line + ".";
    }
    if (scan.from_descriptors > 0) {
        line +=
            ", " + group_thousands(scan.from_descriptors) + " of them through a data descriptor";
    }
    if (scan.skipped > 0) {
        line += ", left out " + group_thousands(scan.skipped) +
                " whose data descriptor is missing (the file ends first)";
    }
    return line + ".";
}

// How to recover the headers left out for their data descriptors, in the
// window's words and the command line's.
constexpr const char* DESCRIPTOR_OPTION =
    "tick 'Also recover files written with a data descriptor' (`-d` on the command line) to "
    "recover them.";

// Whatever the reason, the note is a summary, so a repair that found nothing still has a verdict
// to show.
Note nothing_found_note(NothingFound why) {
    switch (why) {
        case NothingFound::only_descriptors:
            // This is the one reason here that the user can act on, so it alone ends with the
            // option to turn on. DESCRIPTOR_OPTION brings its own full stop.
            return {NoteKind::summary,
                    std::string("Found local file header(s), but none with a usable recorded "
                                "size -- they all use a trailing \"data descriptor\" instead "
                                "(common for streamed/piped ZIP writers); ") +
                        DESCRIPTOR_OPTION};
        case NothingFound::only_cut_off_descriptors:
            return {NoteKind::summary,
                    "Found local file header(s), but none that can be recovered -- they all use "
                    "a trailing \"data descriptor\", and the file ends before any of their "
                    "descriptors, so their data is cut off."};
        case NothingFound::only_into_gaps:
            return {NoteKind::summary,
                    "Found local file header(s), but the data of every one runs into a missing "
                    "or cut-off part of the set, so none can be recovered."};
        case NothingFound::no_complete_header:
            return {NoteKind::summary,
                    "Found the local file header signature (\"PK\\x03\\x04\"), but no complete "
                    "local file header -- the file ends inside every header found, so there is "
                    "nothing whose size and name can be read."};
        // Both values leave the switch for the general text below. That return stands outside the
        // switch so that the function gives a note for any value.
        case NothingFound::no_signature:
        case NothingFound::none:
            break;
    }
    // The doubled backslashes make the message show the signature as readable text, with \x03
    // spelled out, instead of putting control bytes into it.
    return {NoteKind::summary,
            "No local file headers (\"PK\\x03\\x04\") found anywhere in this file -- it may not "
            "be a ZIP file at all, or the actual file content, not just the index to it, is "
            "missing or unrecognizable."};
}

std::vector<Note> rebuilt_notes(const ScanFindings& scan) {
    std::string summary = "Rebuilt the central directory from " + group_thousands(scan.entries) +
                          " file(s) found in the archive";
    // Headers left out that the descriptor option would recover: the
    // verdict itself says how.
    if (scan.skipped > 0 && !scan.recover_descriptor_entries) {
        // No full stop is added on this branch because DESCRIPTOR_OPTION ends with one; the other
        // branch adds its own.
        summary += "; " + group_thousands(scan.skipped) + " more use a data descriptor: ";
        summary += DESCRIPTOR_OPTION;
    } else {
        summary += ".";
    }
    std::vector<Note> notes{{NoteKind::summary, std::move(summary)}};
    // With the option off, the skipped headers appear twice on purpose of the two notes: the
    // summary says how to get them, this one says why they were left out. With the option on, only
    // this note mentions them, as no setting would bring them back.
    if (scan.skipped > 0) {
        notes.push_back(
            {NoteKind::left_out,
             group_thousands(scan.skipped) +
                 (scan.recover_descriptor_entries
                      ? " additional file(s) used a \"data descriptor\" and couldn't be included "
                        "-- the file ends before their descriptor, so their data is cut off."
                      : " additional file(s) used a \"data descriptor\" and couldn't be included "
                        "-- their size couldn't be determined directly from their own header.")});
    }
    if (scan.from_descriptors > 0) {
        notes.push_back({NoteKind::from_descriptors,
                         group_thousands(scan.from_descriptors) +
                             " of them used a \"data descriptor\"; their CRC-32 and sizes were "
                             "taken from it."});
    }
    return notes;
}

Note file_kind_note(FileKind kind, std::uint64_t size) {
    return {NoteKind::file_kind, file_kind_text(kind, size)};
}

// Both outcomes share one NoteKind, so only the text tells a caller whether the files were
// rewritten or left out.
Note into_gaps_note(std::size_t count, const ListItem& name, bool rewritten) {
    return {NoteKind::into_gaps, (rewritten ? "Rewrote " : "Left out ") + group_thousands(count) +
                                     " file(s) whose data runs into a missing or cut-off part" +
                                     (rewritten ? " from what could be read: " : ": ") +
                                     listed_names(count, name) + "."};
}

Note from_old_directory_note(std::size_t count, const ListItem& name) {
    return {NoteKind::from_old_directory,
            "Took " + group_thousands(count) +
                " file(s) from the old central directory, where their own headers are damaged "
                "or their sizes cannot be right: " +
                listed_names(count, name) + "."};
}

Note from_neighbours_note(std::size_t count, const ListItem& name) {
    return {NoteKind::from_neighbours,
            "Recovered " + group_thousands(count) +
                " file(s) whose headers are damaged or whose sizes ran over the next header, from "
                "the data and the headers around them: " +
                listed_names(count, name) + "."};
}

Note wrapped_sizes_note(std::size_t count, const ListItem& name) {
    return {NoteKind::wrapped_sizes,
            "Gave " + group_thousands(count) +
                " file(s) over 4 GiB the sizes their writer had wrapped at 4 GiB, written again "
                "after the input with ZIP64 sizes: " +
                listed_names(count, name) + "."};
}

Note transfer_undone_note() {
    return {NoteKind::transfer_undone,
            "The file had been through a transfer that made every LF a CR LF (an FTP transfer in "
            "ASCII mode, for one): converted back before the repair, so the copy holds the "
            "converted bytes, not the input's."};
}

// Both counts have the same type, so swapping them would compile. With retried 5 and count 3 the
// note says "3 of 5 file(s)" and asks for three names; the two whose data confirmed nothing are
// counted but not named.
Note crs_put_back_note(std::size_t retried, std::size_t count, const ListItem& name) {
    return {NoteKind::crs_put_back,
            "The file had been through a transfer that made every CR LF an LF: put back the CRs "
            "in " +
                group_thousands(count) + " of " + group_thousands(retried) +
                " file(s) whose data ended short, where their data confirms them, so the "
                "copy holds those files with their CRs, not the input's bytes: " +
                listed_names(count, name) + "."};
}

std::string crs_put_back_line() {
    return "No LF in the file follows a CR, as a text-mode transfer that took the CRs leaves it; "
           "repairing it with the CRs put back.";
}

std::string transfer_undone_line() {
    return "Every LF in the file follows a CR, as a text-mode transfer leaves it; repairing it "
           "converted back.";
}

Note damaged_note(std::size_t count, const ListItem& item) {
    return {NoteKind::damaged, "Damaged data in " + group_thousands(count) +
                                   " file(s): " + listed_names(count, item) + "."};
}

// The four counts are printed as given and nothing here adds them up, so their order in the call
// is what keeps the line right.
std::string checked_line(std::size_t checked, std::size_t intact, std::size_t damaged,
                         std::size_t unchecked) {
    return "Checked " + group_thousands(checked) + " file(s): " + group_thousands(intact) +
           " intact, " + group_thousands(damaged) + " damaged, " + group_thousands(unchecked) +
           " not checked.";
}

// The reason is appended as a C string, so it must not be null.
std::string damaged_item(const std::string& name, const char* reason) {
    return name + " (" + reason + ")";
}

Note unchecked_note(std::size_t count, const ListItem& item) {
    return {NoteKind::unchecked, group_thousands(count) + " file(s) could not be checked: " +
                                     listed_names(count, item) + "."};
}

std::string unchecked_item(const std::string& name, const Entry& entry) {
    // Encryption is tested before the method, so an encrypted entry is reported as such even when
    // its method has a name.
    if ((entry.flags & ENCRYPTED_FLAG) != 0) {
        return name + ", encrypted";
    }
    const std::string method = method_name(entry.method);
    // The number is always printed and the name only if method_name knows one, so an unfamiliar
    // method still reads as "method" and its number, without empty brackets.
    return name + ", method " + std::to_string(entry.method) +
           (method.empty() ? "" : " (" + method + ")");
}

// The causes are tried from the most specific to the most general: what is known of the entry's
// place in the file comes before the decoder's state, which would otherwise blame the data for
// bytes that are not there.
const char* damage_reason(const Entry& entry, DataState state) {
    // Salvage keeps a streamed entry whose descriptor is not there, and one
    // that runs into a gap in a set; the file need not end inside their data.
    if (entry.into_missing_part) {
        return left_out_reason(LeftOutHeader::Why::into_missing_part);
    }
    if (entry.descriptor_missing) {
        return "its data descriptor is missing";
    }
    // Despite its name, this state is also met with other compression methods, so the method
    // decides which format the text names.
    if (state == DataState::bad_deflate) {
        switch (entry.method) {
            case DEFLATE64_METHOD:
                return "not valid Deflate64 data";
            case BZIP2_METHOD:
                return "not valid BZip2 data";
            case LZMA_METHOD:
                return "not valid LZMA data";
            case XZ_METHOD:
                return "not valid XZ data";
            case ZSTANDARD_METHOD:
                return "not valid Zstandard data";
            default:
                // Any other method leaves the switch and takes the general text for the state.
                break;
        }
    }
    // This calls the overload that takes only a state, so it is not a recursion.
    return damage_reason(state);
}

const char* left_out_reason(LeftOutHeader::Why why) {
    switch (why) {
        case LeftOutHeader::Why::sizes_in_descriptor:
            return "sizes in a data descriptor";
        case LeftOutHeader::Why::descriptor_missing:
            return "data descriptor missing: the file ends first";
        case LeftOutHeader::Why::into_missing_part:
            break;
    }
    // Standing after the switch, this serves into_missing_part and also gives any unlisted value a
    // valid string.
    return "data runs into a missing part";
}

namespace {

// Rounded down, so that only a file recovered whole says 100%, and only
// none at all says 0%.
std::string percent_of(std::uint64_t part, std::uint64_t whole) {
    // Counts in tenths of a percent: 1 of 3 gives 333, printed as "33.3%". The whole must not be
    // 0, which salvage_share rules out before it calls.
    auto tenths = static_cast<std::uint64_t>(
        std::floor(1000.0 * static_cast<double>(part) / static_cast<double>(whole)));
    // A double holds 53 bits, so a part just short of a very large whole can come out as exactly
    // 1000. The cap keeps such a file at "99.9%".
    if (part < whole) {
        tenths = std::min<std::uint64_t>(tenths, 999);
    }
    if (tenths == 1000) {
        return "100%";
    }
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

}  // namespace

// The cases run from the strongest statement to the weakest. An entry corrected exactly needs no
// counts; next come entries whose recorded size cannot serve as a whole, which get byte counts;
// the rest get percentages.
std::string salvage_share(const SalvagedBytes& bytes) {
    if (bytes.corrected) {
        return "corrected exactly";
    }
    const std::uint64_t recorded = bytes.recorded_size;
    // Guessed and lost bytes are not part of this sum, which covers only what decoding gave.
    const std::uint64_t decoded = bytes.recovered + bytes.unverified;
    const bool none_verified = bytes.recovered == 0 && bytes.unverified > 0;
    // With no recorded size, or more bytes decoded than it allows, a percentage would divide by
    // zero or pass 100%.
    if (recorded == 0 || decoded > recorded) {
        if (none_verified) {
            return "damage not located: " + group_thousands(bytes.unverified) +
                   " byte(s) decoded, none verified";
        }
        return group_thousands(bytes.recovered) + " byte(s) recovered";
    }
    if (none_verified) {
        // Nothing was recovered here, so decoded equals the unverified count. With 400 of 1000
        // bytes it reads "damage not located: 40.0% decoded, none verified".
        return "damage not located: " + percent_of(decoded, recorded) + " decoded, none verified";
    }
    // The recovered share is always given and the others only where they are not zero. Of 2000
    // recorded bytes, 1500 recovered, 100 guessed and 400 lost give "75.0% recovered, 5.0%
    // guessed, 20.0% lost". Each share is rounded down on its own, so they may add up to a little
    // under 100%.
    std::string share = percent_of(bytes.recovered, recorded) + " recovered";
    const auto add = [&](std::uint64_t count, const char* kind) {
        if (count > 0) {
            share += ", " + percent_of(count, recorded) + " " + kind;
        }
    };
    add(bytes.guessed, "guessed");
    add(bytes.unverified, "unverified");
    add(bytes.lost, "lost");
    return share;
}

Note salvaged_note(std::size_t count, const ListItem& item) {
    return {NoteKind::salvaged, "Salvaged " + group_thousands(count) +
                                    " damaged file(s): " + listed_names(count, item) + "."};
}

std::string salvaged_line(const RepairResult& result) {
    // Kinds of which there are none are left out.
    std::string kinds;
    const auto add = [&](std::uint64_t count, const char* words) {
        if (count > 0) {
            kinds += (kinds.empty() ? "" : ", ") + group_thousands(count) + words;
        }
    };
    // This first count is of files, while the four after it are of bytes. Each text starts with a
    // space because add puts it straight after the number.
    add(result.entries_corrected, " corrected exactly");
    add(result.bytes_recovered, " byte(s) recovered");
    add(result.bytes_guessed, " guessed");
    add(result.bytes_unverified, " unverified");
    add(result.bytes_lost, " lost");
    // If every count is zero the line still needs something after the colon, hence the fallback.
    // One file corrected, 500 bytes recovered and 20 lost, over 3 files, give "Salvaged 3 damaged
    // file(s): 1 corrected exactly, 500 byte(s) recovered, 20 lost."
    return "Salvaged " + group_thousands(result.entries_salvaged) +
           " damaged file(s): " + (kinds.empty() ? "0 byte(s) recovered" : kinds) + ".";
}

std::string repairing_line(const std::filesystem::path& input) {
    // Only the last component of the path is logged, not its folder.
    return "Repairing " + utf8(input.filename()) + "...";
}

std::string skipping_line(const std::filesystem::path& input,
                          const std::filesystem::path& given_before) {
    return "Skipping " + utf8(input.filename()) + ": a part of the set " +
           utf8(given_before.filename()) + " was given before.";
}

std::string saving_as_line(const std::filesystem::path& name,
                           const std::filesystem::path& saved_as) {
    // Both paths are printed whole, unlike in the two lines above, so the caller should pass bare
    // file names if no folder is to show.
    return "The output folder holds " + utf8(name) +
           ", an archive being repaired; saving the repaired copy as " + utf8(saved_as) + ".";
}

}  // namespace zip_repair::detail

namespace zip_repair {

std::string salvage_share(const EntryReport& entry) {
    // The values are matched to the fields of SalvagedBytes by position. The counts are all plain
    // numbers, so reordering that struct's fields without changing this call would mix them up
    // silently.
    return detail::salvage_share({entry.state == EntryState::corrected, entry.uncompressed_size,
                                  entry.bytes_recovered, entry.bytes_guessed,
                                  entry.bytes_unverified, entry.bytes_lost});
}

std::string listed_names(std::size_t count, const std::function<std::string(std::size_t)>& item,
                         std::string_view separator) {
    std::string listed;
    // The item callback is called in rising order, once for each k below both the count and
    // LISTED_NAMES, so names beyond the limit are never built. A count of 0 gives an empty string.
    for (std::size_t k = 0; k < count && k < LISTED_NAMES; ++k) {
        if (k > 0) {
            listed += separator;
        }
        listed += item(k);
    }
    // The test also keeps the unsigned subtraction from wrapping. A count equal to the limit gets
    // no tail, and one that is 2 above it ends in "and 2 more".
    if (count > LISTED_NAMES) {
        listed += separator;
        listed += "and " + detail::group_thousands(count - LISTED_NAMES) + " more";
    }
    return listed;
}

}  // namespace zip_repair
