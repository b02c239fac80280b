// The repair panel: a list of damaged archives, an output folder, Repair and
// Stop, a progress bar that moves with the running archive's work and a line
// above it naming that archive, and, under the buttons, a log with one
// verdict line per archive beside a results tab listing every file found.
//
// Each run hands a ZipRepairWorker copies of the list and the folder, so the
// list and the folder field stay editable while it runs. The panel owns the
// latest run's worker until the next run replaces it; destroying the panel
// during a run stops the batch after the running archive and waits for it.
//
// Archives and folders dropped onto the list are added as by "Add file(s)..."
// and "Add folder..."; the Delete key removes the selected items. Paths are
// shown in the platform's native form. Three check boxes turn on the
// engine's descriptor recovery, data check and salvage for the next run;
// salvage implies the check, whose box then stays checked. With the check
// on, the run ends with a list of the damaged files of each archive, and
// with salvage, of the salvaged ones with the share of each recovered.
// "Open output folder" opens the folder of the latest run once that run has
// written a copy.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

// Also declares the batch result's metatype, which must be seen before any
// code (moc's, for _on_done) names the type in a signal or slot.
#include "zip_repair_worker.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTextEdit;
class ResultsPane;

class ZipRepairPanel : public QWidget {
    Q_OBJECT

public:
    explicit ZipRepairPanel(QWidget* parent = nullptr);
    ~ZipRepairPanel() override;

    // Adds what each path names, as a drop does: a folder's archives, a file
    // as it is. Relative paths are taken from the working directory; paths
    // that name nothing are left out. For the paths a program is opened with.
    void add_paths(const QStringList& paths);
    // The list's paths in their order, as a run would take them.
    QStringList listed_paths() const;

protected:
    // The dialogs, kept apart so that tests can answer them without a modal
    // loop. An empty answer means the user cancelled.
    virtual QStringList choose_files();
    virtual QString choose_folder(const QString& title);
    virtual void warn(const QString& title, const QString& text);
    // Starts a run's thread once the worker is connected; tests hold it back
    // to see the panel before the first archive.
    virtual void start_worker(ZipRepairWorker& run);
    // Shows a folder in the platform's file manager; false where the
    // system has nothing to show it with.
    virtual bool open_folder(const QString& folder);

    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void _add_files();
    void _add_folder();
    void _remove_selected();
    void _clear_list();
    void _browse_output_dir();
    void _start_repair();
    void _stop_repair();
    void _on_progress(int done, int total);
    void _on_archive_progress(qint64 done, qint64 total);
    void _open_output_folder();
    void _show_folder(const QString& folder);
    void _on_done(const zip_repair::BatchResult& results);
    void _on_failed(const QString& message);
    void _on_salvage_toggled(bool on);

private:
    void _add_to_list(const QStringList& paths);
    void _add_dropped(const QString& path);
    void _add_archives_of(const QString& folder);
    void _append_damage_summary(const zip_repair::BatchResult& results);
    void _append_log(const QString& line);
    void _set_running(bool running);

    QListWidget* file_list;
    QLineEdit* out_path_input;
    QCheckBox* descriptor_box;
    QCheckBox* check_box;
    QCheckBox* salvage_box;
    // What check_box was before salvage forced it on, given back after.
    bool check_chosen = false;
    QPushButton* repair_btn;
    QPushButton* stop_btn;
    QPushButton* open_output_btn;
    QLabel* progress_label;
    QProgressBar* progress_bar;
    QTabWidget* results_tabs;
    QTextEdit* log;
    ResultsPane* results_pane;
    // Of the latest run: the archives finished; the next is the running one.
    int archives_done = 0;
    // The latest run's worker; replaced, never cleared, by the next run.
    std::unique_ptr<ZipRepairWorker> worker;
};
