/*
 * Shows a batch of repair results as a two-level tree for Qt views, with archives at the top and
 * their entries below. set_results stores the results and works out, for each archive, a cleaned
 * file name, a count per state and the positions of its problem entries; the stored results and
 * these summaries share one row number and have to be changed together. A model index carries only
 * its row, its column and an id naming the owning archive, from which parent() and data() find
 * their way back. The problems-only switch changes no stored data, just how an entry's row is
 * mapped to its position in the archive. Both setters wrap their changes in a model reset, since
 * they renumber rows.
 */
#include "results_model.h"

#include <QFont>
#include <QLocale>
#include <QStringList>
#include <utility>

#include "byte_sizes.h"
#include "printable_text.h"

namespace {

using zip_repair::EntryState;

// Has to equal the number of EntryState values, seven in the switches below. The details text
// loops over slots 0 to 6 and casts each back to a state, so a state numbered 7 would be missing
// from it.
constexpr std::size_t STATE_COUNT = 7;

// The enum's own number serves as the array index, so the states have to be numbered from 0
// without gaps.
std::size_t state_slot(EntryState state) { return static_cast<std::size_t>(state); }

// Archive rows have internal id 0; an entry's row carries its archive's
// position + 1, which is all parent() needs.
constexpr quintptr ARCHIVE_ID = 0;

// The locale is fixed, so 1234567 reads "1,234,567" whatever the system's language.
QString grouped(std::size_t count) {
    return QLocale(QLocale::English).toString(static_cast<qulonglong>(count));
}

// The numbers are the ZIP format's compression method codes; one without a name here is shown as
// its number, such as "method 12".
QString method_text(std::uint16_t method) {
    switch (method) {
        case 0:
            return QStringLiteral("stored");
        case 8:
            return QStringLiteral("deflated");
        default:
            return QStringLiteral("method %1").arg(method);
    }
}

}  // namespace

ResultsModel::ResultsModel(QObject* parent) : QAbstractItemModel(parent) {}

void ResultsModel::set_results(zip_repair::BatchResult results) {
    // Has to come before the first change to the stored results: views may not use old indexes or
    // row counts while the lists are being rebuilt.
    beginResetModel();
    // An archive that raised an error has no row: its ERROR line says it.
    _results.clear();
    // Keeps the batch's order and drops pairs without a result. Every stored outcome therefore has
    // one, which is why the other methods dereference it without a check.
    for (auto& pair : results) {
        if (pair.second.result) _results.push_back(std::move(pair));
    }
    _archives.clear();
    _archives.reserve(_results.size());
    // Runs once the list of results is final and adds one summary per result, so row n means the
    // same archive in both lists.
    for (const auto& [input_path, outcome] : _results) {
        const zip_repair::RepairResult& result = *outcome.result;
        Archive archive;
        archive.file_name = printable(QString::fromStdU16String(input_path.filename().u16string()));
        for (std::size_t k = 0; k < result.entries.size(); ++k) {
            const EntryState state = result.entries[k].state;
            ++archive.counts[state_slot(state)];
            // Positions are stored in ascending order: states intact, damaged, not_checked,
            // salvaged give {1, 3}.
            if (is_problem(state)) archive.problem_rows.push_back(static_cast<int>(k));
        }
        _archives.push_back(std::move(archive));
    }
    endResetModel();
}

void ResultsModel::set_problems_only(bool on) {
    // A reset makes views drop their selection and expanded rows, so setting the same value again
    // must not cause one.
    if (on == _problems_only) return;
    beginResetModel();
    _problems_only = on;
    endResetModel();
}

// Counts problems whether or not the filter is on. A row out of range throws std::out_of_range; a
// negative one does too, as the cast turns it into a huge number.
int ResultsModel::problem_count(int archive_row) const {
    return static_cast<int>(_archives.at(static_cast<std::size_t>(archive_row)).problem_rows.size());
}

// Null for an invalid index or an entry's row; any column of an archive's row will do. The pointer
// leads into the stored results and dangles after the next set_results.
const zip_repair::RepairResult* ResultsModel::archive_result(const QModelIndex& index) const {
    if (!index.isValid() || index.internalId() != ARCHIVE_ID) return nullptr;
    return &*_results[static_cast<std::size_t>(index.row())].second.result;
}

// The two similar names fall on different sides: unchecked is a problem, not_checked is not.
bool ResultsModel::is_problem(EntryState state) {
    return state != EntryState::intact && state != EntryState::not_checked;
}

QString ResultsModel::state_text(EntryState state) {
    switch (state) {
        case EntryState::intact:
            return tr("intact");
        case EntryState::damaged:
            return tr("damaged");
        case EntryState::salvaged:
            return tr("salvaged");
        case EntryState::corrected:
            return tr("corrected");
        case EntryState::unchecked:
            return tr("unchecked");
        case EntryState::not_checked:
            return tr("not checked");
        case EntryState::left_out:
            return tr("left out");
    }
    // Reached only by a value that is none of the named states. With no default case, a compiler
    // can warn when a new state is not handled.
    return {};
}

QColor ResultsModel::state_colour(EntryState state) {
    // Each at least 6:1 against the dark theme's base colour #0e2340 (4.5:1
    // is needed for text), and of a hue of its own.
    switch (state) {
        case EntryState::intact:
            return QColor(0x81, 0xc9, 0x95);  // green
        case EntryState::damaged:
            return QColor(0xff, 0x7b, 0x72);  // red
        case EntryState::salvaged:
            return QColor(0xfd, 0xd6, 0x63);  // yellow
        case EntryState::corrected:
            return QColor(0x78, 0xd9, 0xec);  // cyan
        case EntryState::unchecked:
            return QColor(0xc5, 0x8a, 0xf9);  // violet
        case EntryState::not_checked:
            return QColor(0xaa, 0xb4, 0xc8);  // grey
        case EntryState::left_out:
            return QColor(0xff, 0xa6, 0x57);  // orange
    }
    return {};
}

// Notes and kinds are matched by position, and the search ends with the shorter list. The first
// match wins; the pointer lives as long as the result does.
const std::string* ResultsModel::note_of_kind(const zip_repair::RepairResult& result,
                                              zip_repair::NoteKind kind) {
    for (std::size_t k = 0; k < result.notes.size() && k < result.note_kinds.size(); ++k) {
        if (result.note_kinds[k] == kind) return &result.notes[k];
    }
    return nullptr;
}

QModelIndex ResultsModel::index(int row, int column, const QModelIndex& parent) const {
    // rowCount is 0 for an entry and for an archive's later columns, so asking for children there
    // gives an invalid index.
    if (row < 0 || column < 0 || column >= column_count || row >= rowCount(parent)) return {};
    if (!parent.isValid()) return createIndex(row, column, ARCHIVE_ID);
    // Entries of the archive in row 2 get id 3. Without the + 1, those of row 0 would get id 0 and
    // pass for archives.
    return createIndex(row, column, static_cast<quintptr>(parent.row()) + 1);
}

QModelIndex ResultsModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == ARCHIVE_ID) return {};
    // Undoes the + 1 of index(): id 3 leads to row 2. The column is 0 because only that one has
    // children.
    return createIndex(static_cast<int>(child.internalId() - 1), 0, ARCHIVE_ID);
}

int ResultsModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return static_cast<int>(_results.size());
    // Only an archive's first column has children, as views expect.
    if (parent.internalId() != ARCHIVE_ID || parent.column() != 0) return 0;
    const auto archive = static_cast<std::size_t>(parent.row());
    return static_cast<int>(_problems_only ? _archives[archive].problem_rows.size()
                                           : _results[archive].second.result->entries.size());
}

int ResultsModel::columnCount(const QModelIndex& /*parent*/) const { return column_count; }

// Takes only an entry's valid index, since an archive's id 0 would wrap around in the subtraction.
// With the filter on and problem rows {1, 3}, view row 1 is entry 3.
const zip_repair::EntryReport& ResultsModel::_entry(const QModelIndex& index) const {
    const auto archive = static_cast<std::size_t>(index.internalId() - 1);
    const auto row = static_cast<std::size_t>(index.row());
    const std::size_t position =
        _problems_only ? static_cast<std::size_t>(_archives[archive].problem_rows[row]) : row;
    return _results[archive].second.result->entries[position];
}

QVariant ResultsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (index.internalId() == ARCHIVE_ID) {
        return _archive_data(static_cast<std::size_t>(index.row()), index.column(), role);
    }
    return _entry_data(_entry(index), index.column(), role);
}

// The size column has no case here, so it stays blank for archives.
QVariant ResultsModel::_archive_data(std::size_t archive, int column, int role) const {
    const auto& [input_path, outcome] = _results[archive];
    const zip_repair::RepairResult& result = *outcome.result;
    const Archive& counted = _archives[archive];
    switch (role) {
        case Qt::DisplayRole:
            switch (column) {
                case name_column:
                    return counted.file_name;
                case state_column:
                    if (!result.repaired) return tr("not repaired");
                    // A copy, but what missing or cut-off parts held is not in it.
                    return result.verdict == zip_repair::Verdict::parts_missing
                               ? tr("repaired, incomplete")
                               : tr("repaired");
                case details_column: {
                    // No header at all: what the file is where that can
                    // be told, else why it was not repaired.
                    if (result.entries.empty()) {
                        if (const std::string* kind =
                                note_of_kind(result, zip_repair::NoteKind::file_kind)) {
                            return printable(*kind);
                        }
                        return result.notes.empty() ? QString()
                                                    : printable(result.notes.front());
                    }
                    QStringList parts;
                    // States that do not occur are skipped. Counts of 1,200 and 3 give "1,203
                    // file(s): " and two parts, in the order of the enum's numbers; entries hidden
                    // by the filter are counted too.
                    for (std::size_t s = 0; s < STATE_COUNT; ++s) {
                        if (counted.counts[s] == 0) continue;
                        parts << grouped(counted.counts[s]) + ' ' +
                                     state_text(static_cast<EntryState>(s));
                    }
                    return tr("%1 file(s): %2").arg(grouped(result.entries.size()), parts.join(", "));
                }
                default:
                    return {};
            }
        case Qt::ForegroundRole:
            if (column != state_column) return {};
            // Borrows two of the entry colours: green for a full repair, red both for no repair
            // and for an incomplete one.
            return state_colour(result.repaired &&
                                        result.verdict != zip_repair::Verdict::parts_missing
                                    ? EntryState::intact
                                    : EntryState::damaged);
        // Applies to every column, setting archive rows apart from their entries.
        case Qt::FontRole: {
            QFont font;
            font.setBold(true);
            return font;
        }
        case Qt::ToolTipRole: {
            // The full path, where the name column has just the file name.
            QStringList lines{printable(QString::fromStdU16String(input_path.u16string()))};
            if (result.output_path) {
                lines << tr("Repaired copy: %1")
                             .arg(printable(QString::fromStdU16String(result.output_path->u16string())));
            }
            for (const std::string& note : result.notes) lines << printable(note);
            return lines.join('\n');
        }
        default:
            return {};
    }
}

QVariant ResultsModel::_entry_data(const zip_repair::EntryReport& entry, int column,
                                   int role) const {
    switch (role) {
        case Qt::DisplayRole:
            switch (column) {
                case name_column:
                    return printable(entry.name);
                case size_column:
                    return format_size(entry.uncompressed_size);
                case state_column:
                    return state_text(entry.state);
                case details_column:
                    return printable(entry.reason);
                default:
                    return {};
            }
        case Qt::ForegroundRole:
            if (column != state_column) return {};
            return state_colour(entry.state);
        case Qt::TextAlignmentRole:
            if (column != size_column) return {};
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        case Qt::ToolTipRole: {
            // Gives the exact byte counts that the size column rounds: 1,536 bytes appear there as
            // "1.5 KB".
            QString tip = tr("%1 bytes, %2 compressed, %3, local header at offset %4")
                              .arg(grouped(entry.uncompressed_size), grouped(entry.compressed_size),
                                   method_text(entry.method), grouped(entry.header_offset));
            if (entry.encrypted) tip += tr(", encrypted");
            if (entry.from_descriptor) tip += tr(", sizes from its data descriptor");
            return tip;
        }
        default:
            return {};
    }
}

// Sections are the same column numbers that the data methods switch on, so a new column needs a
// case in each.
QVariant ResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case name_column:
            return tr("Name");
        case size_column:
            return tr("Size");
        case state_column:
            return tr("State");
        case details_column:
            return tr("Details");
        default:
            return {};
    }
}
