// kestrune-zip-repair-cli: the repair engine from the command line, for
// scripts and machines without a display.
//
//   kestrune-zip-repair-cli [OPTIONS] -o DIR ARCHIVE|FOLDER...
//   kestrune-zip-repair-cli [OPTIONS] --dry-run ARCHIVE|FOLDER...
//
// Results go to standard output (engine log lines and one verdict line per
// archive, with --list followed by a line per entry, or with --json one JSON
// object per archive), diagnostics and the progress line to standard error.
// A dry run inspects each archive as the repair would and writes nothing.
// Exit status: 0 every archive repaired (and, with --check, intact); 1 at
// least one not repaired, holding damaged data (salvaged or not) or a set
// with parts missing; 2 a usage error, an output folder that cannot be made
// or an archive that raised an error; 130 stopped by Ctrl+C, which wins
// over the others; a dry run's is the repair's. Standard input is never read.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "archive_set.h"
#include "platform.h"
#include "printable.h"
#include "zip_repair.h"

namespace {

namespace fs = std::filesystem;
using cli::Stream;

const char PROGRAM[] = "kestrune-zip-repair-cli";

const std::string USAGE =
    std::string("Usage: ") + PROGRAM + " [OPTIONS] -o DIR ARCHIVE|FOLDER...\n";

// The usage line names the one required option, which CLI11's own leaves out.
class Formatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override { return USAGE; }
};

enum ExitStatus { ALL_REPAIRED = 0, NOT_ALL_REPAIRED = 1, TROUBLE = 2, INTERRUPTED = 130 };

struct Settings {
    std::string output_dir;
    std::vector<std::string> paths;
    zip_repair::RepairOptions options;
    bool json = false;
    bool quiet = false;
    bool list = false;
    bool dry_run = false;
};

fs::path path_of(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// Lines on either stream, and the progress line on standard error when that
// is a terminal: erased before any other line reaches the screen and drawn
// again after it, so that it always stays the last line there. Lines for
// people show a name's control characters as escapes; data lines (JSON)
// go out as they are.
class Console {
public:
    Console()
        : progress_(cli::is_terminal(Stream::err)),
          out_on_screen_(progress_ && cli::is_terminal(Stream::out)) {}

    void line(Stream stream, std::string_view text) { write(stream, zip_repair::printable(text)); }
    void data_line(std::string text) { write(Stream::out, std::move(text)); }

    void progress(std::string_view text) {
        if (!progress_) {
            return;
        }
        const std::lock_guard lock(mutex_);
        erase();
        status_ = zip_repair::printable(text);
        draw();
    }

    void end_progress() { progress(""); }
    bool shows_progress() const { return progress_; }

private:
    void write(Stream stream, std::string text) {
        const std::lock_guard lock(mutex_);
        const bool on_screen = stream == Stream::err || out_on_screen_;
        if (on_screen) {
            erase();
        }
        cli::write_text(stream, text + '\n');
        if (on_screen) {
            draw();
        }
    }

    // Columns counted as code points: enough to keep one line from
    // wrapping, which "\r" could not redraw.
    static std::size_t columns(std::string_view text) {
        std::size_t count = 0;
        for (const char c : text) {
            count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }
        return count;
    }

    void erase() {
        if (shown_ > 0) {
            cli::write_text(Stream::err, '\r' + std::string(shown_, ' ') + '\r');
            shown_ = 0;
        }
    }

    void draw() {
        if (status_.empty()) {
            return;
        }
        const std::size_t width = cli::terminal_columns();
        std::string text = status_;
        if (width > 1 && columns(text) >= width) {
            std::size_t end = 0;
            for (std::size_t kept = 0; end < text.size(); ++end) {
                if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && ++kept == width) {
                    break;
                }
            }
            text.resize(end);
        }
        cli::write_text(Stream::err, text);
        shown_ = columns(text);
    }

    std::mutex mutex_;
    const bool progress_;
    const bool out_on_screen_;
    std::string status_;
    std::size_t shown_ = 0;
};

// What a second Ctrl+C removes: the running archive's temporary copy. The
// engine writes a copy as ".{name}.{16 hex digits}.tmp" beside it and renames
// it once complete; {name} is the archive's own (a set's STEM.zip) or, when
// that would replace an input, "{stem}_repaired{extension}" with the suffix
// repeated as needed.
class RunningArchive {
public:
    void set(const fs::path& output_dir, const fs::path& input) {
        const std::lock_guard lock(mutex_);
        output_dir_ = output_dir;
        stem_ = input.filename().stem().u8string();
        extension_ = input.filename().extension().u8string();
    }

    void remove_temporary_copy() {
        const std::lock_guard lock(mutex_);
        if (output_dir_.empty()) {
            return;
        }
        std::error_code error;
        for (fs::directory_iterator entry(output_dir_, error), end; !error && entry != end;
             entry.increment(error)) {
            if (_is_temporary_copy(entry->path().filename().u8string())) {
                fs::remove(entry->path(), error);
            }
        }
    }

private:
    bool _is_temporary_copy(std::u8string_view name) const {
        constexpr std::u8string_view TAIL = u8".tmp";
        constexpr std::size_t SUFFIX = 1 + 16;  // ".0123456789abcdef"
        if (name.size() < 1 + SUFFIX + TAIL.size() || name.front() != u8'.' ||
            !name.ends_with(TAIL)) {
            return false;
        }
        name.remove_prefix(1);
        name.remove_suffix(TAIL.size());
        const std::u8string_view suffix = name.substr(name.size() - SUFFIX);
        if (suffix.front() != u8'.' ||
            suffix.substr(1).find_first_not_of(u8"0123456789abcdef") != std::u8string_view::npos) {
            return false;
        }
        name.remove_suffix(SUFFIX);
        if (!name.starts_with(stem_) || !name.substr(stem_.size()).ends_with(extension_)) {
            return false;
        }
        name = name.substr(stem_.size(), name.size() - stem_.size() - extension_.size());
        for (constexpr std::u8string_view RENAMED = u8"_repaired"; name.starts_with(RENAMED);) {
            name.remove_prefix(RENAMED.size());
        }
        return name.empty();
    }

    std::mutex mutex_;
    fs::path output_dir_;
    std::u8string stem_;
    std::u8string extension_;
};

// One archive of the run, in input order: a path as given on the command
// line or found in a folder given there, or a folder that could not be listed.
struct Archive {
    std::string shown;  // UTF-8, as given
    fs::path path;
    std::optional<std::string> error;
    std::optional<zip_repair::ArchiveSet> set;  // the set the path is a part of
};

std::optional<zip_repair::ArchiveSet> set_of(const fs::path& path) {
    try {
        return zip_repair::find_archive_set(path);
    } catch (const zip_repair::ZipRepairError&) {
        return std::nullopt;  // its folder cannot be listed: the file alone, as the engine does
    }
}

// Whether an earlier archive of the run belongs to the same set: a set is
// repaired once, from the first of its parts given.
// Only parts of the same name, in any letter case, are asked of the file
// system: two calls per earlier set would make a folder of a thousand sets
// take seconds before the first archive.
bool given_before(const std::vector<Archive>& archives, const zip_repair::ArchiveSet& set) {
    const auto folded = [](const fs::path& part) {
        std::string name = utf8(part.filename());
        std::transform(name.begin(), name.end(), name.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        return name;
    };
    const std::string name = folded(set.parts.front());
    return std::any_of(archives.begin(), archives.end(), [&](const Archive& earlier) {
        std::error_code error;
        return earlier.set && folded(earlier.set->parts.front()) == name &&
               fs::equivalent(earlier.set->parts.front(), set.parts.front(), error);
    });
}

std::vector<Archive> archives_of(const std::vector<std::string>& arguments) {
    std::vector<Archive> archives;
    for (const std::string& argument : arguments) {
        const fs::path path = path_of(argument);
        std::error_code error;
        const auto add = [&archives](std::string shown, fs::path file,
                                     std::optional<zip_repair::ArchiveSet> set) {
            if (!set || !given_before(archives, *set)) {
                archives.push_back({std::move(shown), std::move(file), {}, std::move(set)});
            }
        };
        if (!fs::is_directory(path, error)) {
            add(argument, path, set_of(path));  // a missing one fails in its turn
            continue;
        }
        try {
            std::vector<fs::path> listed = zip_repair::list_archives(path);
            // The folder listed once for all its sets.
            std::vector<std::optional<zip_repair::ArchiveSet>> sets =
                zip_repair::find_archive_sets(listed);
            for (std::size_t k = 0; k < listed.size(); ++k) {
                std::string shown = utf8(listed[k]);
                add(std::move(shown), std::move(listed[k]), std::move(sets[k]));
            }
        } catch (const zip_repair::ZipRepairError& listing) {
            archives.push_back({argument, path, listing.what(), {}});
        }
    }
    return archives;
}

// The name a verdict line shows: the file's own, or the path as given when
// it has none ("folder/", "/").
std::string name_of(const Archive& archive) {
    const fs::path name = archive.path.filename();
    return name.empty() ? archive.shown : utf8(name);
}

std::string json_line(const nlohmann::ordered_json& object) {
    // A path on Linux may hold bytes that are not UTF-8.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json json_of(const Archive& archive, const zip_repair::RepairResult& result,
                               bool salvage) {
    nlohmann::ordered_json object;
    object["input"] = archive.shown;
    object["output"] = result.output_path ? nlohmann::ordered_json(utf8(*result.output_path))
                                          : nlohmann::ordered_json(nullptr);
    object["repaired"] = result.repaired;
    object["entries_found"] = result.entries_found;
    object["entries_skipped"] = result.entries_skipped;
    object["entries_from_descriptors"] = result.entries_from_descriptors;
    object["entries_intact"] = result.entries_intact;
    object["entries_unchecked"] = result.entries_unchecked;
    object["damaged"] = result.damaged_names;
    // Only with salvage, so that the objects of other runs keep their keys.
    if (salvage) {
        object["entries_salvaged"] = result.entries_salvaged;
        object["entries_corrected"] = result.entries_corrected;
        object["bytes_recovered"] = result.bytes_recovered;
        object["bytes_lost"] = result.bytes_lost;
        object["bytes_guessed"] = result.bytes_guessed;
        object["bytes_unverified"] = result.bytes_unverified;
    }
    object["notes"] = result.notes;
    // Only an archive in several files has parts: a plain one's object stays
    // as it always was.
    if (!result.parts.empty()) {
        nlohmann::ordered_json parts = nlohmann::ordered_json::array();
        for (const fs::path& part : result.parts) {
            parts.push_back(utf8(part));
        }
        object["parts"] = std::move(parts);
        object["missing_parts"] = result.missing_parts;
    }
    return object;
}

nlohmann::ordered_json json_of(const zip_repair::EntryReport& entry) {
    nlohmann::ordered_json object = {{"name", entry.name},
                                      {"header_offset", entry.header_offset},
                                      {"compressed_size", entry.compressed_size},
                                      {"uncompressed_size", entry.uncompressed_size},
                                      {"method", entry.method},
                                      {"encrypted", entry.encrypted},
                                      {"from_descriptor", entry.from_descriptor},
                                      {"state", zip_repair::entry_state_name(entry.state)},
                                      {"reason", entry.reason}};
    // Only a salvaged entry says what its bytes are, so that the objects of
    // other entries keep their keys.
    if (entry.state == zip_repair::EntryState::salvaged ||
        entry.state == zip_repair::EntryState::corrected) {
        object["bytes_recovered"] = entry.bytes_recovered;
        object["bytes_guessed"] = entry.bytes_guessed;
        object["bytes_unverified"] = entry.bytes_unverified;
        object["bytes_lost"] = entry.bytes_lost;
        nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
        for (const zip_repair::ByteRange& range : entry.recovered_ranges) {
            ranges.push_back({range.start, range.end});
        }
        object["recovered_ranges"] = std::move(ranges);
    }
    return object;
}

// --list: a line per entry, "    STATE  SIZE  NAME -- REASON", the sizes
// (uncompressed, in bytes) aligned within the archive.
std::vector<std::string> entry_lines(const std::vector<zip_repair::EntryReport>& entries) {
    std::size_t width = 1;
    for (const zip_repair::EntryReport& entry : entries) {
        width = std::max(width, std::to_string(entry.uncompressed_size).size());
    }
    std::vector<std::string> shown;
    shown.reserve(entries.size());
    for (const zip_repair::EntryReport& entry : entries) {
        std::string state = zip_repair::entry_state_name(entry.state);
        state.resize(std::string_view("not_checked").size(), ' ');
        const std::string size = std::to_string(entry.uncompressed_size);
        std::string line = "    " + state + "  " + std::string(width - size.size(), ' ') + size +
                           "  " + entry.name;
        if (!entry.reason.empty()) {
            line += " -- " + entry.reason;
        }
        shown.push_back(std::move(line));
    }
    return shown;
}

// "2.1 of 5.3 GB": the running archive's share of its own size, in the
// unit of its size.
std::string share_text(std::uint64_t done, std::uint64_t total, std::uint64_t size) {
    static constexpr const char* UNITS[] = {"kB", "MB", "GB", "TB"};
    double scale = 1000;
    std::size_t unit = 0;
    while (unit + 1 < std::size(UNITS) && size >= scale * 1000) {
        scale *= 1000;
        ++unit;
    }
    const double part = static_cast<double>(done) / static_cast<double>(total);
    char text[96];
    std::snprintf(text, sizeof text, "%d %% (%.1f of %.1f %s)", static_cast<int>(part * 100),
                  part * static_cast<double>(size) / scale, static_cast<double>(size) / scale,
                  UNITS[unit]);
    return text;
}

// Where the run stands: what its lines have told so far, for the summary
// and the exit status.
struct Tally {
    std::size_t repaired = 0;
    bool any_error = false;
    bool any_short = false;  // not repaired, parts missing, or damaged data inside
};

// The notes a verdict line is followed by, picked by what they tell: what a
// file without any header is, the set's missing and cut parts and the files
// they took, the damaged, unchecked and salvaged files.
bool follows_the_verdict(zip_repair::NoteKind kind) {
    using zip_repair::NoteKind;
    switch (kind) {
        case NoteKind::file_kind:
        case NoteKind::parts_missing:
        case NoteKind::part_cut:
        case NoteKind::into_gaps:
        case NoteKind::damaged:
        case NoteKind::unchecked:
        case NoteKind::salvaged:
        case NoteKind::from_old_directory:
        case NoteKind::from_neighbours:
        case NoteKind::wrapped_sizes:
        case NoteKind::transfer_undone:
        case NoteKind::crs_put_back:
            return true;
        default:
            return false;
    }
}

// The lines and the JSON object of one archive of the run.
class Reporter {
public:
    Reporter(const Settings& settings, Console& console)
        : settings_(settings),
          console_(console),
          human_(settings.json ? Stream::err : Stream::out),
          prefix_(settings.dry_run ? "(dry run) " : "") {}

    Stream human() const { return human_; }
    const Tally& tally() const { return tally_; }

    void result(const Archive& archive, const zip_repair::RepairResult& result) {
        const std::string name = name_of(archive);
        const bool has_note = !result.notes.empty();
        if (result.repaired) {
            ++tally_.repaired;
            console_.line(human_, prefix_ + "OK  " + name + " -- " +
                                      (has_note ? result.notes.front() : "repaired"));
        } else {
            console_.line(human_, prefix_ + "FAIL " + name + " -- " +
                                      (has_note ? result.notes.front() : "could not be repaired"));
        }
        for (std::size_t k = 1; k < result.notes.size() && k < result.note_kinds.size(); ++k) {
            if (follows_the_verdict(result.note_kinds[k])) {
                console_.line(human_, "     " + result.notes[k]);
            }
        }
        if (settings_.list) {
            for (const std::string& line : entry_lines(result.entries)) {
                console_.line(human_, line);
            }
        }
        tally_.any_short = tally_.any_short || result.verdict != zip_repair::Verdict::repaired;
        if (settings_.json) {
            nlohmann::ordered_json object =
                json_of(archive, result, settings_.options.salvage_damaged);
            if (settings_.list) {
                nlohmann::ordered_json entries = nlohmann::ordered_json::array();
                for (const zip_repair::EntryReport& entry : result.entries) {
                    entries.push_back(json_of(entry));
                }
                object["entries"] = std::move(entries);
            }
            console_.data_line(json_line(object));
        }
    }

    void error(const Archive& archive, const std::string& text) {
        tally_.any_error = true;
        console_.line(human_, prefix_ + "ERROR: " + name_of(archive) + " -- " + text);
        if (settings_.json) {
            console_.data_line(json_line({{"input", archive.shown}, {"error", text}}));
        }
    }

    // After the last archive: those a Ctrl+C left out, then the summary.
    void summary(const std::vector<Archive>& archives, std::size_t started) {
        if (settings_.quiet) {
            return;
        }
        console_.line(human_, "");
        if (started < archives.size()) {
            console_.line(human_,
                          "Stopped: " + std::to_string(archives.size() - started) +
                              " archive(s) not repaired: " +
                              zip_repair::listed_names(archives.size() - started,
                                                       [&](std::size_t k) {
                                                           return name_of(archives[started + k]);
                                                       }));
        }
        console_.line(human_, "Done. " + std::to_string(tally_.repaired) + " of " +
                                  std::to_string(archives.size()) + " file(s) " +
                                  (settings_.dry_run ? "would be repaired." : "repaired."));
    }

private:
    const Settings& settings_;
    Console& console_;
    const Stream human_;
    const std::string prefix_;
    Tally tally_;
};

// The running archive's status line on a terminal, "Archive 2 of 5: big.zip",
// with its share of the work for a large one.
class StatusLine {
public:
    StatusLine(Console& console, const Settings& settings, std::size_t total)
        : console_(console),
          total_(total),
          // The archive progress counts its size once for the scan, once for
          // the copy and once for the check (which salvage runs too).
          shares_(1 + (settings.dry_run ? 0 : 1) +
                  (settings.options.check_data || settings.options.salvage_damaged ? 1 : 0)) {}

    void start(std::size_t index, const std::string& name) {
        status_ = "Archive " + std::to_string(index + 1) + " of " + std::to_string(total_) + ": " +
                  name;
        shown_.clear();
        console_.progress(status_);
    }

    zip_repair::ArchiveProgressCallback share() {
        if (!console_.shows_progress()) {
            return {};
        }
        return [this](std::uint64_t done, std::uint64_t total) {
            // The archive's size, a set's parts together. An archive this
            // large shows its own share; a smaller one is done before such
            // a line could be read.
            constexpr std::uint64_t SHOWN_SHARE_FROM = std::uint64_t{32} << 20;
            const std::uint64_t size = total / shares_;
            if (size < SHOWN_SHARE_FROM) {
                return;
            }
            std::string text = status_ + " " + share_text(done, total, size);
            if (text != shown_) {
                shown_ = text;
                console_.progress(std::move(text));
            }
        };
    }

private:
    Console& console_;
    const std::size_t total_;
    const std::uint64_t shares_;
    std::string status_;
    std::string shown_;
};

// Runs the whole list as one batch, which goes on after an archive that
// raises an error, reporting each archive as it ends; a dry run inspects
// them one at a time. A folder that could not be listed is reported in its
// place among them.
int repair_all(const Settings& settings, std::vector<Archive> archives) {
    // Never destroyed: the interrupt handlers may use them until the process ends.
    Console& console = *new Console;
    RunningArchive& running = *new RunningArchive;
    cli::watch_interrupts(
        [&console] {
            console.line(Stream::err,
                         "Stopping after the running archive; press Ctrl+C again "
                         "to stop at once.");
        },
        [&running] { running.remove_temporary_copy(); });

    Reporter reporter(settings, console);
    const fs::path output_dir = path_of(settings.output_dir);
    if (!settings.dry_run) {
        try {
            zip_repair::prepare_output_dir(output_dir);
        } catch (const zip_repair::ZipRepairError& error) {
            console.line(Stream::err, std::string("ERROR: ") + error.what());
            return TROUBLE;
        }
    }
    const zip_repair::LogCallback log = [&](const std::string& line) {
        if (!settings.quiet) {
            console.line(reporter.human(), line);
        }
    };
    StatusLine status(console, settings, archives.size());

    // The archives up to the next one the batch repairs: folders that could
    // not be listed are reported in their turn.
    std::size_t next = 0;
    const auto report_unlisted = [&] {
        for (; next < archives.size() && archives[next].error; ++next) {
            status.start(next, name_of(archives[next]));
            reporter.error(archives[next], *archives[next].error);
        }
    };
    const auto start = [&](std::size_t k) {
        status.start(k, name_of(archives[k]));
        if (!settings.dry_run) {
            const Archive& archive = archives[k];
            running.set(output_dir,
                        archive.set ? output_dir / archive.set->output_name : archive.path);
        }
    };

    if (settings.dry_run) {
        for (report_unlisted(); next < archives.size() && !cli::interrupt_requested();
             report_unlisted()) {
            const Archive& archive = archives[next];
            start(next);
            log("Inspecting " + name_of(archive) + "...");
            try {
                reporter.result(archive, zip_repair::inspect_zip(archive.path, log,
                                                                 settings.options, status.share()));
            } catch (const zip_repair::ZipRepairError& raised) {
                reporter.error(archive, raised.what());
            }
            ++next;
        }
    } else {
        std::vector<fs::path> batch;
        std::vector<std::optional<zip_repair::ArchiveSet>> sets;
        std::vector<std::size_t> place;  // in archives, of each in batch
        for (std::size_t k = 0; k < archives.size(); ++k) {
            if (!archives[k].error) {
                batch.push_back(archives[k].path);
                sets.push_back(archives[k].set);
                place.push_back(k);
            }
        }
        report_unlisted();
        if (!batch.empty() && !cli::interrupt_requested()) {
            start(next);
        }
        zip_repair::batch_repair(
            batch, sets, output_dir,
            [&](std::size_t done, std::size_t total) {
                next = place[done - 1] + 1;
                if (!cli::interrupt_requested()) {
                    report_unlisted();
                    if (done < total) {
                        start(next);
                    }
                }
            },
            [] { return cli::interrupt_requested(); }, log, settings.options, status.share(),
            [&](std::size_t index, const fs::path&, const zip_repair::BatchOutcome& outcome) {
                const Archive& archive = archives[place[index]];
                if (outcome.result) {
                    reporter.result(archive, *outcome.result);
                } else {
                    reporter.error(archive, outcome.error);
                }
            });
    }
    console.end_progress();
    reporter.summary(archives, next);
    if (cli::interrupt_requested()) {
        return INTERRUPTED;
    }
    const Tally& tally = reporter.tally();
    return tally.any_error ? TROUBLE : tally.any_short ? NOT_ALL_REPAIRED : ALL_REPAIRED;
}

}  // namespace

int main(int argc, char** argv) {
    cli::prepare_standard_streams();
    Settings settings;
    CLI::App app("", PROGRAM);
    app.footer(
        "Repairs ZIP archives whose central directory or end record is missing, cut off or\n"
        "wrong, writing a repaired copy of each into DIR. The inputs are only read.\n\n"
        "With --salvage, each damaged stored or deflated file is rewritten after the\n"
        "input's bytes from what can be read of it, unreadable bytes as zeros; the copy's\n"
        "directory points at the rewritten file. Encrypted files and other methods stay\n"
        "as they are.\n\n"
        "Exit status: 0 every archive repaired (with --check: and intact), 1 at least one\n"
        "not repaired, holding damaged data (salvaged or not) or a set with parts missing,\n"
        "2 a usage error, an output folder that cannot be made, or an archive that raised\n"
        "an error, 130 stopped by Ctrl+C.");
    // A path such as /tmp/a.zip is never an option, on Windows either.
    app.allow_windows_style_options(false);
    app.add_option("-o,--output", settings.output_dir,
                   "Folder for the repaired copies, created when missing; required unless "
                   "--dry-run")
        ->type_name("DIR");
    app.add_flag("-d,--descriptors", settings.options.recover_descriptor_entries,
                 "Also recover files written with a data descriptor");
    app.add_flag("-c,--check", settings.options.check_data,
                 "Check each file's data after repair (slower)");
    app.add_flag("-s,--salvage", settings.options.salvage_damaged,
                 "Rewrite each damaged file from what can be read of it (implies --check)");
    app.add_flag("--json", settings.json,
                 "One JSON object per archive on standard output; the other lines go to "
                 "standard error");
    app.add_flag("-q,--quiet", settings.quiet, "Only the verdict and error lines");
    app.add_flag("-l,--list", settings.list,
                 "After each verdict, a line per file found: state, size, name and reason; "
                 "with --json, each object's \"entries\"");
    app.add_flag("-n,--dry-run", settings.dry_run,
                 "Inspect each archive as the repair would, and write nothing");
    app.set_version_flag("--version", std::string(PROGRAM) + " " + ZIP_REPAIR_VERSION);
    app.add_option("ARCHIVE|FOLDER", settings.paths,
                   "Archives to repair, any part of a set for the set; a folder adds its own "
                   "archives (names ending in .zip, .zNN or .zip.NNN, and ZIP-based documents "
                   "such as .docx, .odt, .epub or .jar), each set once")
        ->required()
        ->type_name("");
    app.formatter(std::make_shared<Formatter>());
    // What was wrong, the usage line and a pointer to --help.
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return std::string(PROGRAM) + ": " + error.what() + "\n" + USAGE +
               "Run with --help for more information.\n";
    });

    const std::vector<std::string> arguments = cli::utf8_arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) {
        pointers.push_back(argument.c_str());
    }
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
        if (!settings.dry_run && app.count("--output") == 0) {
            throw CLI::RequiredError("--output");
        }
    } catch (const CLI::ParseError& error) {
        std::ostringstream out;
        std::ostringstream err;
        const int status = app.exit(error, out, err);
        cli::write_text(Stream::out, out.str());
        cli::write_text(Stream::err, err.str());
        return status == 0 ? ALL_REPAIRED : TROUBLE;
    }

    // The engine checks the data whenever it salvages; the exit status and
    // the JSON object's fields follow what it does.
    settings.options.check_data = settings.options.check_data || settings.options.salvage_damaged;
    // Only --list shows the entries; a large archive's reports cost time and memory.
    settings.options.omit_entry_reports = !settings.list;
    std::vector<Archive> archives = archives_of(settings.paths);
    if (archives.empty()) {
        cli::write_text(Stream::err, std::string(PROGRAM) +
                                         ": no archives to repair: the folders given hold no "
                                         "file whose name ends in .zip, .zNN or .zip.NNN, or in the "
                                         "extension of a ZIP-based document or package\n");
        return TROUBLE;
    }
    return repair_all(settings, std::move(archives));
}
