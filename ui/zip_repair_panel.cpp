#include "zip_repair_panel.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QTime>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_set.h"

#include "byte_sizes.h"
#include "printable_text.h"
#include "results_model.h"
#include "results_pane.h"
#include "wrapped_label.h"
#include "wrapping_row.h"

namespace {

const char INFO_TEXT[] =
    "Fixes ZIP archives that won't open because their central directory (the index of files, "
    "near the end of the archive) is missing, truncated, or corrupted -- while the actual file "
    "contents are usually still intact. Rebuilds the index from scratch by scanning the whole "
    "archive for real files. No reference file needed. Files written using a \"data "
    "descriptor\" (common for streamed ZIP writers) are recovered too with the option below."
    "<br><b>Can't fix:</b> file data that is itself missing or corrupted -- e.g. a download that "
    "was cut off mid-file. What was lost stays lost: the data check below names the files it "
    "hit, and the salvage keeps what can still be read of them.";

// The bar counts thousandths of archives, so it moves within a large one.
constexpr int STEPS_PER_ARCHIVE = 1000;

// An archive's file name for the progress line: a long one is cut in the
// middle, so the figures after it stay in sight and its extension too.
QString running_name(const QString& path) {
    constexpr qsizetype LONGEST = 60;
    const QString name = printable(QFileInfo(path).fileName());
    if (name.size() <= LONGEST) return name;
    return name.left(LONGEST / 2 - 1) + QChar(0x2026) + name.right(LONGEST / 2);
}

// The progress line: "Archive 2 of 5: big.zip", and how far through its
// own size the work is once it reports: "...: 1.5 of 3.0 GB".
QString progress_text(const QStringList& inputs, qsizetype running, const QString& amount = {}) {
    QString text = QObject::tr("Archive %1 of %2: %3")
                       .arg(running + 1)
                       .arg(inputs.size())
                       .arg(running_name(inputs[running]));
    if (!amount.isEmpty()) text += QStringLiteral(": ") + amount;
    return text;
}

// What listed_names makes, for the window.
QString listed(std::size_t count, const std::function<std::string(std::size_t)>& item,
               std::string_view separator) {
    return QString::fromStdString(zip_repair::listed_names(count, item, separator));
}

QPushButton* make_button(const QString& text, const char* object_name) {
    auto* button = new QPushButton(text);
    button->setObjectName(object_name);
    return button;
}

// What a list item holds beside its text: the path a run takes, and for a
// set the absolute path of its first part present, which tells the set.
constexpr int PATH_ROLE = Qt::UserRole;
constexpr int SET_ROLE = Qt::UserRole + 1;

// Local paths among the dropped URLs, in their order; nothing else can be repaired.
QStringList local_paths(const QMimeData* mime) {
    QStringList paths;
    if (!mime) return paths;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
    }
    return paths;
}

}  // namespace

ZipRepairPanel::ZipRepairPanel(QWidget* parent) : QWidget(parent) {
    auto* add_files_btn = make_button(tr("Add file(s)..."), "add_files_btn");
    auto* add_folder_btn = make_button(tr("Add folder..."), "add_folder_btn");
    auto* remove_btn = make_button(tr("Remove selected"), "remove_btn");
    auto* clear_btn = make_button(tr("Clear"), "clear_btn");
    auto* input_row = new QHBoxLayout;
    input_row->addWidget(new QLabel(tr("Corrupted ZIP(s):")));
    input_row->addWidget(add_files_btn);
    input_row->addWidget(add_folder_btn);
    input_row->addWidget(remove_btn);
    input_row->addWidget(clear_btn);
    input_row->addStretch(1);

    // As narrow as the row of buttons under it, and no narrower.
    auto* info = new WrappedLabel(tr(INFO_TEXT), input_row);
    info->setObjectName("info_label");
    info->setTextFormat(Qt::RichText);

    file_list = new QListWidget;
    file_list->setObjectName("file_list");
    file_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Three rows at the least, so that a small window keeps room for the log.
    file_list->setMinimumHeight(3 * (file_list->fontMetrics().height() + 2) +
                                2 * file_list->frameWidth());
    // Drops land on the viewport; the filter takes them before the view's own
    // item drag and drop sees them.
    file_list->viewport()->setAcceptDrops(true);
    file_list->viewport()->installEventFilter(this);
    file_list->installEventFilter(this);

    out_path_input = new QLineEdit;
    out_path_input->setObjectName("out_path_input");
    out_path_input->setPlaceholderText(tr("Select an output folder for the repaired copies..."));
    auto* browse_btn = make_button(tr("Browse..."), "browse_btn");
    auto* output_row = new QHBoxLayout;
    output_row->addWidget(new QLabel(tr("Save to:")));
    output_row->addWidget(out_path_input);
    output_row->addWidget(browse_btn);

    descriptor_box = new QCheckBox(tr("Also recover files written with a data descriptor"));
    descriptor_box->setObjectName("descriptor_box");
    descriptor_box->setToolTip(
        tr("Streaming ZIP writers store each file's sizes after its data; this finds them there."));
    check_box = new QCheckBox(tr("Check each file's data after repair (slower)"));
    check_box->setObjectName("check_box");
    check_box->setToolTip(
        tr("Decompresses each recovered file to compare it with its CRC-32, and lists the "
           "damaged ones."));
    salvage_box = new QCheckBox(tr("Salvage what can be read of damaged files"));
    salvage_box->setObjectName("salvage_box");
    salvage_box->setToolTip(
        tr("Rewrites each damaged file from what can still be read of it, unreadable bytes as "
           "zeros, and checks every file's data to find them."));
    // Three long texts: where they do not fit the window side by side, the
    // last goes on in a second line rather than widening the window.
    auto* options_row = new WrappingRow;
    options_row->addWidget(descriptor_box);
    options_row->addWidget(check_box);
    options_row->addWidget(salvage_box);
    options_row->addStretch();

    repair_btn = make_button(tr("Repair"), "repair_btn");
    stop_btn = make_button(tr("Stop"), "stop_btn");
    stop_btn->setEnabled(false);
    open_output_btn = make_button(tr("Open output folder"), "open_output_button");
    open_output_btn->setEnabled(false);
    auto* command_row = new QHBoxLayout;
    command_row->addWidget(repair_btn);
    command_row->addWidget(stop_btn);
    command_row->addWidget(open_output_btn);

    progress_label = new QLabel;
    progress_label->setObjectName("progress_label");
    // Whatever the name, the line never makes the window wider.
    progress_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    progress_label->hide();
    progress_bar = new QProgressBar;
    progress_bar->setObjectName("progress_bar");
    progress_bar->hide();

    log = new QTextEdit;
    log->setObjectName("log");
    log->setReadOnly(true);
    results_pane = new ResultsPane;
    results_tabs = new QTabWidget;
    results_tabs->setObjectName("results_tabs");
    results_tabs->addTab(log, tr("Log"));
    results_tabs->addTab(results_pane, tr("Results"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(info);
    layout->addLayout(input_row);
    layout->addWidget(file_list, 1);
    layout->addLayout(output_row);
    layout->addLayout(options_row);
    layout->addLayout(command_row);
    layout->addWidget(progress_label);
    layout->addWidget(progress_bar);
    layout->addWidget(results_tabs, 2);

    connect(add_files_btn, &QPushButton::clicked, this, &ZipRepairPanel::_add_files);
    connect(add_folder_btn, &QPushButton::clicked, this, &ZipRepairPanel::_add_folder);
    connect(remove_btn, &QPushButton::clicked, this, &ZipRepairPanel::_remove_selected);
    connect(clear_btn, &QPushButton::clicked, this, &ZipRepairPanel::_clear_list);
    connect(browse_btn, &QPushButton::clicked, this, &ZipRepairPanel::_browse_output_dir);
    connect(repair_btn, &QPushButton::clicked, this, &ZipRepairPanel::_start_repair);
    connect(stop_btn, &QPushButton::clicked, this, &ZipRepairPanel::_stop_repair);
    connect(open_output_btn, &QPushButton::clicked, this, &ZipRepairPanel::_open_output_folder);
    connect(results_pane, &ResultsPane::open_folder_requested, this, &ZipRepairPanel::_show_folder);
    connect(salvage_box, &QCheckBox::toggled, this, &ZipRepairPanel::_on_salvage_toggled);
}

ZipRepairPanel::~ZipRepairPanel() {
    if (worker) {
        // Nothing more of this run may reach the panel while its widgets go;
        // the worker's destructor then lets the running archive finish.
        worker->disconnect(this);
        worker.reset();
    }
}

QStringList ZipRepairPanel::choose_files() {
    return QFileDialog::getOpenFileNames(
        this, tr("Select corrupted ZIP(s)"), QString(),
        tr("ZIP files and parts (*.zip *.z?\? *.z?\?\? *.zip.?\?\?);;"
           "ZIP-based documents and packages (*.docx *.xlsx "
           "*.pptx *.odt *.ods *.odp *.epub *.jar *.apk *.war "
           "*.xpi *.vsix *.nupkg *.whl *.cbz *.kmz *.3mf);;"
           "All files (*.*)"));
}

QString ZipRepairPanel::choose_folder(const QString& title) {
    return QFileDialog::getExistingDirectory(this, title);
}

void ZipRepairPanel::warn(const QString& title, const QString& text) {
    QMessageBox::warning(this, title, text);
}

void ZipRepairPanel::start_worker(ZipRepairWorker& run) { run.start(); }

bool ZipRepairPanel::open_folder(const QString& folder) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

bool ZipRepairPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == file_list && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete)) {
        _remove_selected();
        return true;
    }
    if (watched != file_list->viewport()) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            // Only ever a copy: a source told "moved" may delete the user's archive.
            if (drag->possibleActions().testFlag(Qt::CopyAction) &&
                !local_paths(drag->mimeData()).isEmpty()) {
                drag->setDropAction(Qt::CopyAction);
                drag->accept();
            } else {
                drag->ignore();
            }
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QStringList paths = local_paths(drop->mimeData());
            if (!drop->possibleActions().testFlag(Qt::CopyAction) || paths.isEmpty()) {
                drop->ignore();
                return true;
            }
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            for (const QString& path : paths) _add_dropped(path);
            return true;
        }
        default:
            return QWidget::eventFilter(watched, event);
    }
}

void ZipRepairPanel::add_paths(const QStringList& paths) {
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.exists()) _add_dropped(info.absoluteFilePath());
    }
}

QStringList ZipRepairPanel::listed_paths() const {
    QStringList paths;
    paths.reserve(file_list->count());
    for (int row = 0; row < file_list->count(); ++row) {
        paths << file_list->item(row)->data(PATH_ROLE).toString();
    }
    return paths;
}

void ZipRepairPanel::_add_files() { _add_to_list(choose_files()); }

void ZipRepairPanel::_add_folder() {
    const QString folder = choose_folder(tr("Select a folder of corrupted ZIPs"));
    if (!folder.isEmpty()) _add_archives_of(folder);
}

void ZipRepairPanel::_remove_selected() { qDeleteAll(file_list->selectedItems()); }

void ZipRepairPanel::_clear_list() { file_list->clear(); }

void ZipRepairPanel::_browse_output_dir() {
    const QString folder = choose_folder(tr("Select an output folder"));
    if (!folder.isEmpty()) out_path_input->setText(QDir::toNativeSeparators(folder));
}

void ZipRepairPanel::_start_repair() {
    QStringList inputs = listed_paths();
    const QString output_dir = QDir::fromNativeSeparators(out_path_input->text().trimmed());

    if (inputs.isEmpty()) {
        warn(tr("Missing info"), tr("Add at least one corrupted ZIP to repair."));
        return;
    }
    if (output_dir.isEmpty()) {
        warn(tr("Missing info"), tr("Choose an output folder for the repaired copies."));
        return;
    }

    _set_running(true);
    open_output_btn->setEnabled(false);
    results_pane->show_results({});
    results_tabs->setCurrentWidget(log);
    archives_done = 0;
    // The first archive's name until its first report.
    progress_label->setText(progress_text(inputs, 0));
    progress_label->show();
    progress_bar->show();
    progress_bar->setRange(0, static_cast<int>(inputs.size()) * STEPS_PER_ARCHIVE);
    progress_bar->setValue(0);
    // Runs told apart in the log by the time each began.
    _append_log(QStringLiteral("\u2014 %1 \u2014").arg(QTime::currentTime().toString("HH:mm:ss")));
    _append_log(tr("Repairing %1 file(s)...").arg(inputs.size()));

    zip_repair::RepairOptions options;
    options.recover_descriptor_entries = descriptor_box->isChecked();
    options.check_data = check_box->isChecked();
    options.salvage_damaged = salvage_box->isChecked();
    // Replacing the previous worker waits for its thread, which has already
    // delivered its last signal: Repair was disabled until then.
    worker = std::make_unique<ZipRepairWorker>(std::move(inputs), output_dir, options);
    connect(worker.get(), &ZipRepairWorker::progress, this, &ZipRepairPanel::_on_progress);
    connect(worker.get(), &ZipRepairWorker::archive_progress, this,
            &ZipRepairPanel::_on_archive_progress);
    connect(worker.get(), &ZipRepairWorker::log_message, this, &ZipRepairPanel::_append_log);
    connect(worker.get(), &ZipRepairWorker::finished_ok, this, &ZipRepairPanel::_on_done);
    connect(worker.get(), &ZipRepairWorker::failed, this, &ZipRepairPanel::_on_failed);
    start_worker(*worker);
}

void ZipRepairPanel::_stop_repair() {
    if (!worker) return;
    worker->stop();
    _append_log(tr("Stopping..."));
}

void ZipRepairPanel::_on_progress(int done, int total) {
    archives_done = done;
    progress_bar->setValue(done * STEPS_PER_ARCHIVE);
    // The next archive's name, until its own first report.
    if (worker && done < total && done < worker->input_paths.size()) {
        progress_label->setText(progress_text(worker->input_paths, done));
    }
}

void ZipRepairPanel::_on_archive_progress(qint64 done, qint64 total) {
    if (!worker || archives_done >= worker->input_paths.size() || total <= 0) return;
    const double share =
        std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
    progress_bar->setValue(archives_done * STEPS_PER_ARCHIVE +
                           static_cast<int>(share * STEPS_PER_ARCHIVE));
    // The work counts the archive (all parts of a set) once for the scan,
    // once for the copy and once for the check when it runs; the line tells
    // how far through the archive itself that is.
    const bool checked = worker->options.check_data || worker->options.salvage_damaged;
    const auto size = static_cast<std::uint64_t>(total) / (checked ? 3 : 2);
    progress_label->setText(progress_text(
        worker->input_paths, archives_done,
        format_amount_of(static_cast<std::uint64_t>(share * static_cast<double>(size)), size)));
}

void ZipRepairPanel::_open_output_folder() {
    if (worker) _show_folder(QFileInfo(worker->output_dir).absoluteFilePath());
}

void ZipRepairPanel::_show_folder(const QString& folder) {
    if (!open_folder(folder)) {
        _append_log(tr("Could not open the folder %1: the system has no program to show it.")
                        .arg(QDir::toNativeSeparators(folder)));
    }
}

void ZipRepairPanel::_on_done(const zip_repair::BatchResult& results) {
    _set_running(false);
    progress_label->hide();
    results_pane->show_results(results);
    if (!results.empty()) results_tabs->setCurrentWidget(results_pane);
    int repaired = 0;
    for (const auto& [input_path, outcome] : results) {
        const QString name = QFileInfo(input_path).fileName();
        // One arg() call for both, so a "%2" inside a file name stays text.
        if (!outcome.result) {
            _append_log(tr("ERROR: %1 -- %2").arg(name, QString::fromStdString(outcome.error)));
            continue;
        }
        const zip_repair::RepairResult& result = *outcome.result;
        const bool has_note = !result.notes.empty();
        const QString note = has_note ? QString::fromStdString(result.notes.front()) : QString();
        if (result.repaired) {
            ++repaired;
            _append_log(tr("OK  %1 -- %2").arg(name, has_note ? note : tr("repaired")));
        } else {
            _append_log(
                tr("FAIL %1 -- %2").arg(name, has_note ? note : tr("could not be repaired")));
        }
        // Under the verdict: what a file without any header is, a set's
        // missing and cut-off parts with the files they took, and the
        // entries rebuilt from other evidence than their own header.
        for (std::size_t k = 1; k < result.notes.size() && k < result.note_kinds.size(); ++k) {
            switch (result.note_kinds[k]) {
                case zip_repair::NoteKind::file_kind:
                case zip_repair::NoteKind::parts_missing:
                case zip_repair::NoteKind::part_cut:
                case zip_repair::NoteKind::into_gaps:
                case zip_repair::NoteKind::from_old_directory:
                case zip_repair::NoteKind::from_neighbours:
                case zip_repair::NoteKind::wrapped_sizes:
                case zip_repair::NoteKind::transfer_undone:
                case zip_repair::NoteKind::crs_put_back:
                    _append_log("  " + QString::fromStdString(result.notes[k]));
                    break;
                default:
                    break;
            }
        }
    }
    open_output_btn->setEnabled(repaired > 0);
    _append_log(QString());
    // A run stopped early: the archives it did not start, still counted.
    const QStringList& inputs = worker->input_paths;
    const auto not_started =
        static_cast<std::size_t>(std::max<qsizetype>(0, inputs.size() - archives_done));
    if (not_started > 0) {
        _append_log(tr("Stopped: %1 archive(s) not repaired: %2")
                        .arg(not_started)
                        .arg(listed(
                            not_started,
                            [&](std::size_t k) {
                                return QFileInfo(inputs[archives_done + static_cast<qsizetype>(k)])
                                    .fileName()
                                    .toStdString();
                            },
                            "; ")));
    }
    _append_log(
        tr("Done. %1 of %2 file(s) repaired.").arg(repaired).arg(results.size() + not_started));
    _append_damage_summary(results);
}

void ZipRepairPanel::_on_failed(const QString& message) {
    _set_running(false);
    progress_label->hide();
    _append_log(tr("ERROR: %1").arg(message));
}

void ZipRepairPanel::_on_salvage_toggled(bool on) {
    // Salvage finds the damaged files through the check, so the check's box
    // shows it on and cannot be turned off meanwhile.
    if (on) {
        check_chosen = check_box->isChecked();
        check_box->setChecked(true);
    } else {
        check_box->setChecked(check_chosen);
    }
    check_box->setEnabled(!on);
}

void ZipRepairPanel::_add_to_list(const QStringList& paths) {
    // Each folder listed once, however many of its archives come.
    std::vector<std::filesystem::path> files;
    files.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString& path : paths) files.push_back(QFileInfo(path).filesystemFilePath());
    std::vector<std::optional<zip_repair::ArchiveSet>> sets(files.size());
    try {
        sets = zip_repair::find_archive_sets(files);
    } catch (const zip_repair::ZipRepairError&) {
        // A folder that cannot be listed: its files alone, as the batch takes them.
    }
    for (qsizetype k = 0; k < paths.size(); ++k) {
        const QString& path = paths[k];
        const std::optional<zip_repair::ArchiveSet>& set = sets[static_cast<std::size_t>(k)];
        QString text = printable(QDir::toNativeSeparators(path));
        QString set_key;
        if (set) {
            // A set is listed once, whichever of its parts come.
            set_key = QFileInfo(set->parts.front()).absoluteFilePath();
            bool listed = false;
            for (int row = 0; row < file_list->count() && !listed; ++row) {
                listed = file_list->item(row)->data(SET_ROLE).toString() == set_key;
            }
            if (listed) continue;
            const auto missing = static_cast<int>(set->missing_parts.size());
            text += missing == 0
                        ? tr("  (set of %1 parts)").arg(set->count)
                        : tr("  (set of %1 parts, %2 missing)").arg(set->count).arg(missing);
        }
        auto* item = new QListWidgetItem(text);
        item->setData(PATH_ROLE, path);
        item->setData(SET_ROLE, set_key);
        file_list->addItem(item);
    }
}

void ZipRepairPanel::_add_dropped(const QString& path) {
    if (QFileInfo(path).isDir()) {
        _add_archives_of(path);
    } else {
        _add_to_list({path});
    }
}

void ZipRepairPanel::_add_archives_of(const QString& folder) {
    // The engine holds the rule for which entries of a folder are archives.
    std::vector<std::filesystem::path> archives;
    try {
        archives = zip_repair::list_archives(QFileInfo(folder).filesystemFilePath());
    } catch (const zip_repair::ZipRepairError&) {
        _append_log(tr("Could not list the folder %1: it is gone or cannot be read.")
                        .arg(QDir::toNativeSeparators(folder)));
        return;
    }
    QStringList paths;
    paths.reserve(static_cast<qsizetype>(archives.size()));
    // Qt's own conversion back, the twin of filesystemFilePath().
    for (const auto& archive : archives) paths << QFileInfo(archive).filePath();
    _add_to_list(paths);
}

void ZipRepairPanel::_append_damage_summary(const zip_repair::BatchResult& results) {
    // The first few of each archive, as the engine's own notes list them:
    // one line of tens of thousands of names would hold the window up for a
    // second, and the results tab lists them all.
    QStringList damaged;
    QStringList salvaged;
    for (const auto& [input_path, outcome] : results) {
        if (!outcome.result) continue;
        const zip_repair::RepairResult& result = *outcome.result;
        const QString name = QFileInfo(input_path).fileName();
        if (!result.damaged_names.empty()) {
            damaged << tr("  %1: %2")
                           .arg(name,
                                listed(
                                    result.damaged_names.size(),
                                    [&](std::size_t k) { return result.damaged_names[k]; }, ", "));
        }
        std::vector<const zip_repair::EntryReport*> rewritten;
        for (const zip_repair::EntryReport& entry : result.entries) {
            if (entry.state == zip_repair::EntryState::salvaged ||
                entry.state == zip_repair::EntryState::corrected) {
                rewritten.push_back(&entry);
            }
        }
        if (!rewritten.empty()) {
            salvaged << tr("  %1: %2")
                            .arg(name, listed(
                                           rewritten.size(),
                                           [&](std::size_t k) {
                                               return rewritten[k]->name + " (" +
                                                      zip_repair::salvage_share(*rewritten[k]) +
                                                      ")";
                                           },
                                           "; "));
        }
    }
    if (!damaged.isEmpty()) {
        _append_log(tr("Damaged files found:"));
        for (const QString& line : damaged) _append_log(line);
    }
    if (!salvaged.isEmpty()) {
        _append_log(tr("Salvaged files:"));
        for (const QString& line : salvaged) _append_log(line);
    }
}

void ZipRepairPanel::_append_log(const QString& line) {
    // Inserted as plain text: QTextEdit::append would take a file named like
    // "<b>x<b>.zip" for markup. Whatever the line holds, a name's control
    // characters among it, it stays one line.
    QScrollBar* scroll = log->verticalScrollBar();
    const bool at_end = scroll->value() == scroll->maximum();
    QTextCursor cursor(log->document());
    cursor.movePosition(QTextCursor::End);
    if (!log->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(printable(line));
    if (at_end) scroll->setValue(scroll->maximum());
}

void ZipRepairPanel::_set_running(bool running) {
    repair_btn->setEnabled(!running);
    stop_btn->setEnabled(running);
}
