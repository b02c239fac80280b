// A run's results as a two-level tree: one row per archive (its verdict and
// counts), under it one row per local header found (name, size, state,
// reason).
//
// The model keeps the batch as it came and builds nothing per row but, for
// each archive, the positions of its problem entries, so tens of thousands
// of entries cost one copy and one pass, and the problems-only filter a
// switch between two lists. Rows hold no items of their own: the view asks
// for the few it shows.
#pragma once

#include <QAbstractItemModel>
#include <QColor>
#include <QString>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "zip_repair.h"

class ResultsModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Column { name_column, size_column, state_column, details_column, column_count };

    explicit ResultsModel(QObject* parent = nullptr);

    // Replaces what the model shows; an empty batch clears it.
    void set_results(zip_repair::BatchResult results);
    // Shows only the entries whose state is a problem (is_problem), or all.
    void set_problems_only(bool on);
    bool problems_only() const { return _problems_only; }

    // How many of an archive's entries are problems, filter or not.
    int problem_count(int archive_row) const;
    // The result of the archive a row stands for, or null for an entry's row.
    const zip_repair::RepairResult* archive_result(const QModelIndex& index) const;

    // Damaged, salvaged, corrected, unchecked and left out: the states a
    // user has to look at. Intact and not checked are not.
    static bool is_problem(zip_repair::EntryState state);
    // The state in words, as the State column shows it.
    static QString state_text(zip_repair::EntryState state);
    // The state's text colour, chosen for the dark theme's base colour.
    static QColor state_colour(zip_repair::EntryState state);
    // The first of the result's notes that tells what kind says (what a file
    // without a single header is, a set's missing parts, ...), or null.
    static const std::string* note_of_kind(const zip_repair::RepairResult& result,
                                           zip_repair::NoteKind kind);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct Archive {
        QString file_name;
        std::vector<int> problem_rows;  // positions in entries, in file order
        std::array<std::size_t, 7> counts{};  // per EntryState
    };

    const zip_repair::EntryReport& _entry(const QModelIndex& index) const;
    QVariant _archive_data(std::size_t archive, int column, int role) const;
    QVariant _entry_data(const zip_repair::EntryReport& entry, int column, int role) const;

    zip_repair::BatchResult _results;
    std::vector<Archive> _archives;  // parallel to _results
    bool _problems_only = false;
};
