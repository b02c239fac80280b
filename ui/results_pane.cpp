#include "results_pane.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QScrollBar>
#include <QTreeView>
#include <QVBoxLayout>

#include "results_model.h"

ResultsPane::ResultsPane(QWidget* parent) : QWidget(parent) {
    problems_only_box = new QCheckBox(tr("Show only problems"));
    problems_only_box->setObjectName("problems_only_box");
    problems_only_box->setToolTip(
        tr("Hides the intact files and those that were not checked."));

    model = new ResultsModel(this);
    view = new QTreeView;
    view->setObjectName("results_view");
    view->setModel(model);
    // One height for every row: the view then lays out tens of thousands of
    // rows without asking for each one's size.
    view->setUniformRowHeights(true);
    // A double-click opens the archive's folder; the arrow still opens the row.
    view->setExpandsOnDoubleClick(false);
    view->setAllColumnsShowFocus(true);
    view->setTextElideMode(Qt::ElideRight);
    QHeaderView* header = view->header();
    header->setStretchLastSection(true);
    header->resizeSection(ResultsModel::name_column, 260);
    header->resizeSection(ResultsModel::size_column, 80);
    header->resizeSection(ResultsModel::state_column, 100);

    // However small the window, the view shows its header and a few rows
    // (and room for a horizontal scroll bar) below it.
    constexpr int ROWS_AT_LEAST = 3;
    const int row_height = view->fontMetrics().height() + 6;
    view->setMinimumHeight(header->sizeHint().height() + ROWS_AT_LEAST * row_height +
                           view->horizontalScrollBar()->sizeHint().height() +
                           2 * view->frameWidth());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(problems_only_box);
    layout->addWidget(view, 1);

    connect(problems_only_box, &QCheckBox::toggled, this, &ResultsPane::_set_problems_only);
    connect(view, &QTreeView::doubleClicked, this, &ResultsPane::_open_archive_folder);
}

void ResultsPane::show_results(const zip_repair::BatchResult& results) {
    model->set_results(results);
    QList<int> opened;
    for (int row = 0; row < model->rowCount(); ++row) {
        if (results.size() == 1 || model->problem_count(row) > 0) opened << row;
    }
    _expand_archives(opened);
}

void ResultsPane::_open_archive_folder(const QModelIndex& index) {
    const zip_repair::RepairResult* result = model->archive_result(index);
    if (!result || !result->output_path) return;
    const QFileInfo copy(QString::fromStdU16String(result->output_path->u16string()));
    emit open_folder_requested(copy.absolutePath());
}

void ResultsPane::_set_problems_only(bool on) {
    // A reset closes every row: the ones open before are opened again.
    QList<int> opened;
    for (int row = 0; row < model->rowCount(); ++row) {
        if (view->isExpanded(model->index(row, 0))) opened << row;
    }
    model->set_problems_only(on);
    _expand_archives(opened);
}

void ResultsPane::_expand_archives(const QList<int>& rows) {
    for (int row : rows) view->expand(model->index(row, 0));
}
