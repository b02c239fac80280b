// The results of a run: a "Show only problems" box above a tree of the
// archives and their entries (ResultsModel).
//
// Archives with a problem entry, or the only archive of a run, are shown
// opened. Double-clicking an archive that has a repaired copy asks for the
// folder of that copy to be opened; the pane opens nothing itself.
#pragma once

#include <QString>
#include <QWidget>

#include "zip_repair.h"

class QCheckBox;
class QModelIndex;
class QTreeView;
class ResultsModel;

class ResultsPane : public QWidget {
    Q_OBJECT

public:
    explicit ResultsPane(QWidget* parent = nullptr);

    // Shows a run's results in place of what was shown; an empty batch clears.
    void show_results(const zip_repair::BatchResult& results);

signals:
    // An archive's row was double-clicked: the folder its copy was written to.
    void open_folder_requested(const QString& folder);

private:
    void _open_archive_folder(const QModelIndex& index);
    void _set_problems_only(bool on);
    void _expand_archives(const QList<int>& rows);

    QCheckBox* problems_only_box;
    QTreeView* view;
    ResultsModel* model;
};
