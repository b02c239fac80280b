#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "standalone_app_common.h"
#include "zip_builder.h"
#include "zip_repair_panel.h"

namespace {

// The engine's note for a file without any local header signature.
const QString NO_SIGNATURE = QString::fromUtf8(
    R"(No local file headers ("PK\x03\x04") found anywhere in this file -- it may not be a ZIP )"
    R"(file at all, or the actual file content, not just the index to it, is missing or )"
    R"(unrecognizable.)");

// Answers the panel's dialogs from the test's script, and can hold a run's
// thread back so that the moment before its first archive can be observed.
class ScriptedPanel : public ZipRepairPanel {
public:
    using ZipRepairPanel::ZipRepairPanel;

    QStringList files_answer;
    QString folder_answer;
    QStringList folder_titles;
    QList<QStringList> warnings;  // {title, text}
    QStringList opened_folders;
    bool folders_open = true;  // whether the system can show a folder
    bool hold_runs = false;
    ZipRepairWorker* held = nullptr;

    void release() {
        ZipRepairWorker* run = std::exchange(held, nullptr);
        QVERIFY(run);
        run->start();
    }

protected:
    QStringList choose_files() override { return files_answer; }
    QString choose_folder(const QString& title) override {
        folder_titles << title;
        return folder_answer;
    }
    void warn(const QString& title, const QString& text) override {
        warnings << QStringList{title, text};
    }
    bool open_folder(const QString& folder) override {
        opened_folders << folder;
        return folders_open;
    }
    void start_worker(ZipRepairWorker& run) override {
        if (hold_runs) {
            held = &run;
        } else {
            ZipRepairPanel::start_worker(run);
        }
    }
};

template <typename T>
T* child(const QWidget& panel, const char* name) {
    return panel.findChild<T*>(QString::fromLatin1(name));
}

QPushButton* button(const QWidget& panel, const char* name) {
    return child<QPushButton>(panel, name);
}

// The line that begins each run, "— 14:02:11 —".
const QRegularExpression RUN_TIME(QStringLiteral("^\u2014 \\d\\d:\\d\\d:\\d\\d \u2014$"));

// The log's paragraphs, top to bottom; those of the runs' times too, or not.
QStringList log_lines(const QWidget& panel, bool with_times = false) {
    const QTextDocument* doc = child<QTextEdit>(panel, "log")->document();
    QStringList lines;
    if (doc->isEmpty()) return lines;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        if (with_times || !RUN_TIME.match(block.text()).hasMatch()) lines << block.text();
    }
    return lines;
}

QStringList listed(const QWidget& panel) {
    const auto* list = child<QListWidget>(panel, "file_list");
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) texts << list->item(row)->text();
    return texts;
}

QStringList native(const QStringList& paths) {
    QStringList out;
    for (const QString& path : paths) out << QDir::toNativeSeparators(path);
    return out;
}

void write_file(const QString& path, const std::string& bytes) {
    zip_test::write_bytes(QFileInfo(path).filesystemFilePath(), bytes);
}

// Five stored entries and no directory: repairs to "... from 5 file(s) ...".
std::string five_entries() {
    return zip_test::local_entries({{"1.txt", "one"},
                                    {"2.txt", "two"},
                                    {"3.txt", "three"},
                                    {"4.txt", "four"},
                                    {"5.txt", "five"}});
}

// A stored entry whose header sets bit 3, followed by its data descriptor
// (with signature): left out unless descriptor recovery is on.
std::string descriptor_entry(const std::string& name, const std::string& data) {
    std::string out = zip_test::local_entry({name, data, 0x0008});
    out.append("PK\x07\x08", 4);
    zip_test::put_u32(out, zip_test::crc32_of(data));
    zip_test::put_u32(out, static_cast<std::uint32_t>(data.size()));
    zip_test::put_u32(out, static_cast<std::uint32_t>(data.size()));
    return out;
}

// A stored entry whose last data byte no longer matches its CRC-32.
std::string damaged_entry(const zip_test::LocalFile& file) {
    std::string out = zip_test::local_entry(file);
    out.back() ^= 0x01;
    return out;
}

// What a widget in a layout row shows: a label's or button's text, else its objectName.
QStringList row_texts(QLayout* row) {
    QStringList texts;
    for (int i = 0; i < row->count(); ++i) {
        QWidget* widget = row->itemAt(i)->widget();
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            texts << label->text();
        } else if (auto* push = qobject_cast<QAbstractButton*>(widget)) {
            texts << push->text();
        } else if (widget) {
            texts << widget->objectName();
        } else {
            texts << QStringLiteral("<stretch>");
        }
    }
    return texts;
}

// The widgets the layouts under layout place, each container with a layout
// of its own (the panel) looked into rather than taken whole.
void placed_widgets(const QLayout& layout, QList<QWidget*>& widgets) {
    for (int i = 0; i < layout.count(); ++i) {
        QLayoutItem* item = layout.itemAt(i);
        if (item->layout()) {
            placed_widgets(*item->layout(), widgets);
        } else if (QWidget* widget = item->widget(); widget && widget->isVisible()) {
            if (widget->layout()) {
                placed_widgets(*widget->layout(), widgets);
            } else {
                widgets << widget;
            }
        }
    }
}

// Every widget the window's layouts place is whole (a wrapped label as high
// as its lines, every other no smaller than it asks to be), inside the
// window, and over no other; empty when so, else what is wrong.
QString layout_faults(const QWidget& window) {
    QList<QWidget*> widgets;
    placed_widgets(*window.layout(), widgets);
    QStringList faults;
    QList<QRect> taken;
    for (QWidget* widget : widgets) {
        const QRect rect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
        const QString name = widget->objectName().isEmpty()
                                 ? QString::fromLatin1(widget->metaObject()->className())
                                 : widget->objectName();
        // What it asks for, or the least it was set to take instead.
        const QSize least(widget->minimumWidth() > 0 ? widget->minimumWidth()
                                                     : widget->minimumSizeHint().width(),
                          widget->minimumHeight() > 0 ? widget->minimumHeight()
                                                      : widget->minimumSizeHint().height());
        const auto* label = qobject_cast<const QLabel*>(widget);
        const int needed = label && label->wordWrap() ? label->heightForWidth(rect.width())
                                                      : least.height();
        if (rect.height() < needed || rect.width() < least.width()) {
            faults << QStringLiteral("%1 cut: %2x%3").arg(name).arg(rect.width()).arg(rect.height());
        }
        if (!window.rect().contains(rect)) faults << name + " outside the window";
        for (const QRect& other : taken) {
            if (other.intersects(rect)) faults << name + " over another widget";
        }
        taken << rect;
    }
    return faults.join("; ");
}

bool wait_for_idle(const QWidget& panel) {
    return QTest::qWaitFor([&panel] { return button(panel, "repair_btn")->isEnabled(); }, 30000);
}

}  // namespace

class ZipRepairPanelTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _dir;

    QString path(const QString& name) const { return _dir->filePath(name); }

    // Adds paths through "Add file(s)...".
    static void add_files(ScriptedPanel& panel, const QStringList& paths) {
        panel.files_answer = paths;
        button(panel, "add_files_btn")->click();
    }

    // first.zip, five entries that repair; second.zip, no archive at all.
    std::pair<QString, QString> archive_and_not_a_zip() const {
        const QString first = path("first.zip");
        const QString second = path("second.zip");
        write_file(first, five_entries());
        write_file(second, "no archive here");
        return {first, second};
    }

    // Fills the list and the output field and presses Repair.
    void start_run(ScriptedPanel& panel, const QStringList& inputs) {
        add_files(panel, inputs);
        child<QLineEdit>(panel, "out_path_input")->setText(path("out"));
        button(panel, "repair_btn")->click();
    }

private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    void layout_and_initial_state() {
        ScriptedPanel panel;
        panel.show();
        auto* layout = qobject_cast<QVBoxLayout*>(panel.layout());
        QVERIFY(layout);
        QCOMPARE(layout->count(), 9);

        auto* info = qobject_cast<QLabel*>(layout->itemAt(0)->widget());
        QVERIFY(info);
        QCOMPARE(info->textFormat(), Qt::RichText);
        QVERIFY(info->wordWrap());
        QCOMPARE(info->text(),
                 QStringLiteral(
                     "Fixes ZIP archives that won't open because their central directory (the "
                     "index of files, near the end of the archive) is missing, truncated, or "
                     "corrupted -- while the actual file contents are usually still intact. "
                     "Rebuilds the index from scratch by scanning the whole archive for real "
                     "files. No reference file needed. Files written using a \"data "
                     "descriptor\" (common for streamed ZIP writers) are recovered too with the "
                     "option below.<br><b>Can't fix:</b> file data that is itself missing or "
                     "corrupted -- e.g. a download that was cut off mid-file. What was lost stays "
                     "lost: the data check below names the files it hit, and the salvage keeps "
                     "what can still be read of them."));

        QLayout* input_row = layout->itemAt(1)->layout();
        QVERIFY(input_row);
        QCOMPARE(row_texts(input_row),
                 (QStringList{"Corrupted ZIP(s):", "Add file(s)...", "Add folder...",
                              "Remove selected", "Clear", "<stretch>"}));
        QCOMPARE(qobject_cast<QBoxLayout*>(input_row)->stretch(5), 1);

        auto* list = child<QListWidget>(panel, "file_list");
        QCOMPARE(layout->itemAt(2)->widget(), list);
        QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);

        QLayout* output_row = layout->itemAt(3)->layout();
        QVERIFY(output_row);
        QCOMPARE(row_texts(output_row), (QStringList{"Save to:", "out_path_input", "Browse..."}));
        QCOMPARE(child<QLineEdit>(panel, "out_path_input")->placeholderText(),
                 QStringLiteral("Select an output folder for the repaired copies..."));

        QLayout* options_row = layout->itemAt(4)->layout();
        QVERIFY(options_row);
        QCOMPARE(row_texts(options_row),
                 (QStringList{"Also recover files written with a data descriptor",
                              "Check each file's data after repair (slower)",
                              "Salvage what can be read of damaged files", "<stretch>"}));
        for (const char* name : {"descriptor_box", "check_box", "salvage_box"}) {
            auto* box = child<QCheckBox>(panel, name);
            QVERIFY2(box && !box->isChecked(), name);
            QVERIFY2(box->toolTip().endsWith('.') && box->toolTip().count(". ") == 0, name);
        }
        QCOMPARE(options_row->itemAt(0)->widget(), child<QCheckBox>(panel, "descriptor_box"));
        QCOMPARE(options_row->itemAt(1)->widget(), child<QCheckBox>(panel, "check_box"));
        QCOMPARE(options_row->itemAt(2)->widget(), child<QCheckBox>(panel, "salvage_box"));
        // In a window of 700 pixels the boxes take further lines rather than
        // widening it: each whole, inside the panel, none over another. With
        // Windows' fonts the other rows need more than 700: as narrow as it goes.
#ifdef Q_OS_WIN
        const int narrow = panel.minimumSizeHint().width();
#else
        const int narrow = 700;
#endif
        panel.resize(narrow, 700);
        layout->activate();
        QCOMPARE(panel.width(), narrow);
        QList<QRect> boxes;
        for (int i = 0; i < 3; ++i) {
            QWidget* box = options_row->itemAt(i)->widget();
            QVERIFY(box->width() >= box->sizeHint().width());
            QVERIFY(panel.rect().contains(box->geometry()));
            for (const QRect& other : boxes) QVERIFY(!other.intersects(box->geometry()));
            boxes << box->geometry();
        }

        QLayout* command_row = layout->itemAt(5)->layout();
        QVERIFY(command_row);
        QCOMPARE(row_texts(command_row), (QStringList{"Repair", "Stop", "Open output folder"}));
        QCOMPARE(command_row->itemAt(0)->widget(), button(panel, "repair_btn"));
        QCOMPARE(command_row->itemAt(1)->widget(), button(panel, "stop_btn"));
        QCOMPARE(command_row->itemAt(2)->widget(), button(panel, "open_output_button"));

        QCOMPARE(layout->itemAt(6)->widget(), child<QLabel>(panel, "progress_label"));
        QCOMPARE(layout->itemAt(7)->widget(), child<QProgressBar>(panel, "progress_bar"));
        // Log and results share the space under the buttons, the log in front.
        auto* tabs = child<QTabWidget>(panel, "results_tabs");
        QCOMPARE(layout->itemAt(8)->widget(), tabs);
        QCOMPARE(tabs->count(), 2);
        auto* log = child<QTextEdit>(panel, "log");
        QCOMPARE(tabs->tabText(0), QStringLiteral("Log"));
        QCOMPARE(tabs->widget(0), log);
        QVERIFY(log->isReadOnly());
        QCOMPARE(tabs->tabText(1), QStringLiteral("Results"));
        QVERIFY(tabs->widget(1)->isAncestorOf(child<QTreeView>(panel, "results_view")));
        QVERIFY(tabs->widget(1)->isAncestorOf(child<QCheckBox>(panel, "problems_only_box")));
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(child<QTreeView>(panel, "results_view")->model()->rowCount(), 0);

        // The list and the tabs share the spare height, the tabs two parts of
        // three; the rest keep their own.
        for (int i = 0; i < layout->count(); ++i) {
            QCOMPARE(layout->stretch(i), i == 2 ? 1 : i == 8 ? 2 : 0);
        }

        QVERIFY(button(panel, "repair_btn")->isEnabled());
        QVERIFY(!button(panel, "stop_btn")->isEnabled());
        QVERIFY(!button(panel, "open_output_button")->isEnabled());
        QVERIFY(!child<QLabel>(panel, "progress_label")->isVisible());
        QVERIFY(!child<QProgressBar>(panel, "progress_bar")->isVisible());
        QVERIFY(log_lines(panel).isEmpty());
    }

    void missing_info_data() {
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("warning");
        const QString no_list = "Add at least one corrupted ZIP to repair.";
        const QString no_folder = "Choose an output folder for the repaired copies.";
        QTest::newRow("nothing at all: the list wins") << QStringList() << "" << no_list;
        QTest::newRow("empty list") << QStringList() << "out" << no_list;
        QTest::newRow("empty folder") << QStringList{"a.zip"} << "" << no_folder;
        QTest::newRow("folder of spaces") << QStringList{"a.zip"} << " \t  " << no_folder;
    }

    void missing_info() {
        QFETCH(QStringList, inputs);
        QFETCH(QString, folder);
        QFETCH(QString, warning);
        ScriptedPanel panel;
        panel.show();
        panel.hold_runs = true;
        add_files(panel, inputs);
        child<QLineEdit>(panel, "out_path_input")->setText(folder);

        button(panel, "repair_btn")->click();

        QCOMPARE(panel.warnings, (QList<QStringList>{{"Missing info", warning}}));
        QVERIFY(!panel.held);
        QVERIFY(button(panel, "repair_btn")->isEnabled());
        QVERIFY(!button(panel, "stop_btn")->isEnabled());
        QVERIFY(!child<QProgressBar>(panel, "progress_bar")->isVisible());
        QVERIFY(log_lines(panel).isEmpty());
    }

    void add_folder_lists_its_archives_in_code_point_order() {
        const QDir folder(path("in"));
        QVERIFY(folder.mkpath("x.zip"));  // a subfolder named like an archive
        QVERIFY(folder.mkpath("sub"));
        for (const char* name :
             {"b.ZIP", "a.zip", "notes.txt", "C.zip", ".hidden.zip", "archive.zip.txt",
              "\xEF\xBD\x9E.zip", "\xF0\x9F\x98\x80.zip", "sub/deeper.zip", "report.docx",
              "Book.EPUB", "scan.pdf"}) {
            write_file(folder.filePath(QString::fromUtf8(name)), "x");
        }
        QVERIFY(QFile::link(folder.filePath("nowhere"), folder.filePath("dangling.zip")));

        ScriptedPanel panel;
        panel.folder_answer = folder.path();
        button(panel, "add_folder_btn")->click();
        button(panel, "add_folder_btn")->click();  // the same folder again lists it again

        // U+FF5E comes before U+1F600 by code point, after it by UTF-16 code unit.
        QStringList once;
        for (const char* name :
             {".hidden.zip", "Book.EPUB", "C.zip", "a.zip", "b.ZIP", "dangling.zip", "report.docx",
              "x.zip", "\xEF\xBD\x9E.zip", "\xF0\x9F\x98\x80.zip"}) {
            once << folder.filePath(QString::fromUtf8(name));
        }
        QCOMPARE(listed(panel), native(once + once));
        QCOMPARE(panel.folder_titles, QStringList(2, "Select a folder of corrupted ZIPs"));

        panel.folder_answer.clear();  // cancelled
        button(panel, "add_folder_btn")->click();
        QCOMPARE(listed(panel).size(), 2 * once.size());
        QVERIFY(log_lines(panel).isEmpty());
    }

    void folder_that_cannot_be_listed_adds_nothing() {
        const QString gone = path("gone");
        QVERIFY(QDir().mkpath(gone));
        QVERIFY(QDir(gone).removeRecursively());  // gone since the dialog closed
        ScriptedPanel panel;
        panel.folder_answer = gone;

        button(panel, "add_folder_btn")->click();

        QVERIFY(listed(panel).isEmpty());
        const QStringList lines = log_lines(panel);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].contains(QDir::toNativeSeparators(gone)), qPrintable(lines[0]));
    }

    // The engine's second note on a file that is no ZIP follows its verdict.
    void a_file_that_is_no_zip_is_named_in_the_log() {
        ScriptedPanel panel;
        const QString page = path("page.zip");
        write_file(page, "<!DOCTYPE html>\n<html><body>Not Found</body></html>\n");
        start_run(panel, {page});
        QVERIFY(wait_for_idle(panel));
        const QStringList lines = log_lines(panel);
        const qsizetype verdict = lines.indexOf("FAIL page.zip -- " + NO_SIGNATURE);
        QVERIFY2(verdict >= 0 && verdict + 1 < lines.size(), qPrintable(lines.join('\n')));
        QVERIFY2(lines[verdict + 1].startsWith("  The file is an HTML page, not an archive"),
                 qPrintable(lines[verdict + 1]));
    }

    void add_remove_and_clear() {
        ScriptedPanel panel;
        const QStringList paths{"/in/a.zip", "/in/b.zip", "/in/c.zip", "/in/d.txt", "/in/a.zip"};
        add_files(panel, paths);
        QCOMPARE(listed(panel), native(paths));
        add_files(panel, {});  // cancelled
        QCOMPARE(listed(panel), native(paths));

        auto* list = child<QListWidget>(panel, "file_list");
        list->item(0)->setSelected(true);
        list->item(2)->setSelected(true);
        button(panel, "remove_btn")->click();
        QCOMPARE(listed(panel), native({"/in/b.zip", "/in/d.txt", "/in/a.zip"}));

        list->item(1)->setSelected(true);
        QTest::keyClick(list, Qt::Key_Delete);
        QCOMPARE(listed(panel), native({"/in/b.zip", "/in/a.zip"}));

        button(panel, "clear_btn")->click();
        QVERIFY(listed(panel).isEmpty());
    }

    void browse_sets_the_output_folder() {
        ScriptedPanel panel;
        auto* field = child<QLineEdit>(panel, "out_path_input");
        panel.folder_answer = "/some/where";
        button(panel, "browse_btn")->click();
        QCOMPARE(field->text(), QDir::toNativeSeparators("/some/where"));
        panel.folder_answer.clear();  // cancelled
        button(panel, "browse_btn")->click();
        QCOMPARE(field->text(), QDir::toNativeSeparators("/some/where"));
        QCOMPARE(panel.folder_titles, QStringList(2, "Select an output folder"));
    }

    void run_reports_each_archive_and_a_summary() {
        const auto [first, second] = archive_and_not_a_zip();
        ScriptedPanel panel;
        panel.show();
        panel.hold_runs = true;
        start_run(panel, {first, second});

        // Running, just before the first archive.
        auto* bar = child<QProgressBar>(panel, "progress_bar");
        QVERIFY(!button(panel, "repair_btn")->isEnabled());
        QVERIFY(button(panel, "stop_btn")->isEnabled());
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->maximum(), 2000);
        QCOMPARE(bar->value(), 0);
        // The run has its own copies: the list and the folder stay free to change.
        for (const char* name :
             {"add_files_btn", "add_folder_btn", "remove_btn", "clear_btn", "browse_btn"}) {
            QVERIFY2(button(panel, name)->isEnabled(), name);
        }
        QVERIFY(child<QLineEdit>(panel, "out_path_input")->isEnabled());
        button(panel, "clear_btn")->click();
        child<QLineEdit>(panel, "out_path_input")->setText(path("elsewhere"));
        panel.release();

        QVERIFY(wait_for_idle(panel));
        QCOMPARE(log_lines(panel),
                 (QStringList{
                     "Repairing 2 file(s)...",
                     "Repairing first.zip...",
                     "Found 5 recoverable file(s).",
                     "Repairing second.zip...",
                     "OK  first.zip -- Rebuilt the central directory from 5 file(s) found in the "
                     "archive.",
                     "FAIL second.zip -- " + NO_SIGNATURE,
                     "",
                     "Done. 1 of 2 file(s) repaired.",
                 }));
        QVERIFY(QFileInfo::exists(path("out/first.zip")));
        QVERIFY(!QFileInfo::exists(path("out/second.zip")));
        QVERIFY(!QFileInfo::exists(path("elsewhere")));
        QVERIFY(!button(panel, "stop_btn")->isEnabled());
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->value(), 2000);

        // The next run starts the bar afresh, with a new worker in place of the old.
        start_run(panel, {first});
        QCOMPARE(bar->maximum(), 1000);
        QCOMPARE(bar->value(), 0);
        panel.release();
        QVERIFY(wait_for_idle(panel));
        QCOMPARE(log_lines(panel).last(), QStringLiteral("Done. 1 of 1 file(s) repaired."));
        QCOMPARE(bar->value(), 1000);

        // Each run begins with the time it began, just before its first line.
        const QStringList all = log_lines(panel, true);
        QStringList times;
        for (qsizetype k = 0; k < all.size(); ++k) {
            if (RUN_TIME.match(all[k]).hasMatch()) {
                QVERIFY2(k + 1 < all.size() && all[k + 1].startsWith("Repairing ") &&
                             all[k + 1].endsWith(" file(s)..."),
                         qPrintable(all.join('\n')));
                times << all[k];
            }
        }
        QCOMPARE(times.size(), 2);
        QCOMPARE(all.front(), times.front());
    }

    void progress_within_the_running_archive_data() {
        QTest::addColumn<bool>("check");
        QTest::addColumn<qint64>("passes");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("scan and copy") << false << qint64{2} << "big.zip" << "big.zip";
        QTest::newRow("scan, copy and check") << true << qint64{3} << "big.zip" << "big.zip";
        // Cut in the middle, so that the figures stay in sight.
        QTest::newRow("long name") << false << qint64{2} << QString(70, 'a') + ".zip"
                                   << QString(29, 'a') + QChar(0x2026) + QString(26, 'a') + ".zip";
    }

    // Within an archive the bar moves by its share of the work, and the line
    // above it tells how far through the archive that is: the work counts it
    // once per pass.
    void progress_within_the_running_archive() {
        QFETCH(bool, check);
        QFETCH(qint64, passes);
        QFETCH(QString, name);
        QFETCH(QString, shown);
        const QString first = path("first.zip");
        write_file(first, five_entries());
        ScriptedPanel panel;
        panel.show();
        panel.hold_runs = true;
        child<QCheckBox>(panel, "check_box")->setChecked(check);
        start_run(panel, {first, path(name)});
        ZipRepairWorker& run = *panel.held;
        auto* bar = child<QProgressBar>(panel, "progress_bar");
        auto* line = child<QLabel>(panel, "progress_label");
        // Each archive is named from its start, before its first report.
        QVERIFY(line->isVisible());
        QCOMPARE(line->text(), QStringLiteral("Archive 1 of 2: first.zip"));

        // The worker's signals as its thread would send them: the first
        // archive is done, the second, of 5,300 bytes, 39.6 % through.
        emit run.progress(1, 2);
        QCOMPARE(bar->value(), 1000);
        QCOMPARE(line->text(), "Archive 2 of 2: " + shown);
        emit run.archive_progress(2100 * passes, 5300 * passes);
        QCOMPARE(bar->value(), 1396);
        QCOMPARE(line->text(), "Archive 2 of 2: " + shown + ": 2.1 of 5.3 KB");
        emit run.archive_progress(5300 * passes, 5300 * passes);
        QCOMPARE(bar->value(), 2000);
        QCOMPARE(line->text(), "Archive 2 of 2: " + shown + ": 5.3 of 5.3 KB");
        emit run.progress(2, 2);
        QCOMPARE(bar->value(), 2000);
        emit run.finished_ok({});
        QVERIFY(!line->isVisible());
    }

    // The results tab after a run: a row per archive with its verdict; the
    // output folder opens from the button and from a repaired archive's row.
    void results_and_output_folder_after_a_run() {
        const auto [first, second] = archive_and_not_a_zip();
        ScriptedPanel panel;
        panel.resize(700, 700);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        start_run(panel, {first, second});
        QVERIFY(wait_for_idle(panel));

        auto* tabs = child<QTabWidget>(panel, "results_tabs");
        auto* view = child<QTreeView>(panel, "results_view");
        QCOMPARE(tabs->currentWidget(), view->parentWidget());
        const QAbstractItemModel& model = *view->model();
        QCOMPARE(model.rowCount(), 2);
        const QStringList states{model.index(0, 0).data().toString(),
                                 model.index(0, 2).data().toString(),
                                 model.index(1, 0).data().toString(),
                                 model.index(1, 2).data().toString()};
        QCOMPARE(states, (QStringList{"first.zip", "repaired", "second.zip", "not repaired"}));
        QCOMPARE(model.index(1, 3).data().toString(), NO_SIGNATURE);

        auto* open = button(panel, "open_output_button");
        QVERIFY(open->isEnabled());
        open->click();
        QCOMPARE(panel.opened_folders, QStringList{path("out")});

        const auto double_click = [&](int row) {
            const QPoint at = view->visualRect(model.index(row, 0)).center();
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
        };
        double_click(1);  // no copy was written
        double_click(0);
        QCOMPARE(panel.opened_folders, (QStringList{path("out"), path("out")}));

        // A run that writes nothing leaves the button off, and the log in front.
        button(panel, "clear_btn")->click();
        start_run(panel, {second});
        QVERIFY(!open->isEnabled());
        QCOMPARE(tabs->currentWidget(), child<QTextEdit>(panel, "log"));
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(wait_for_idle(panel));
        QVERIFY(!open->isEnabled());
        QCOMPARE(model.rowCount(), 1);
        open->click();
        QCOMPARE(panel.opened_folders.size(), 2);

        // A folder the system cannot show is said so in one line, with its path.
        panel.folders_open = false;
        start_run(panel, {first});
        QVERIFY(wait_for_idle(panel));
        open->click();
        QCOMPARE(log_lines(panel).last(),
                 "Could not open the folder " + QDir::toNativeSeparators(path("out")) +
                     ": the system has no program to show it.");
        QCOMPARE(log_lines(panel).count(log_lines(panel).last()), 1);
    }

    // The engine's report of every header found reaches the results tab in
    // file order, and the filter keeps the problems among them.
    void results_list_every_file_found_with_its_state() {
        const QString input = path("mixed.zip");
        write_file(input, zip_test::local_entry({"ok.txt", "fine"}) +
                              damaged_entry({"x.txt", "hello"}) +
                              descriptor_entry("streamed.txt", "streamed") +
                              zip_test::local_entry({"last.txt", "end"}));
        ScriptedPanel panel;
        panel.show();
        child<QCheckBox>(panel, "check_box")->setChecked(true);
        start_run(panel, {input});
        QVERIFY(wait_for_idle(panel));

        const QAbstractItemModel& model = *child<QTreeView>(panel, "results_view")->model();
        const QModelIndex archive = model.index(0, 0);
        const auto rows = [&] {
            QStringList texts;
            for (int row = 0; row < model.rowCount(archive); ++row) {
                const QString reason = model.index(row, 3, archive).data().toString();
                texts << model.index(row, 0, archive).data().toString() + ' ' +
                             model.index(row, 2, archive).data().toString() +
                             (reason.isEmpty() ? QString() : QStringLiteral(" (reason)"));
            }
            return texts;
        };
        QCOMPARE(rows(), (QStringList{"ok.txt intact", "x.txt damaged (reason)",
                                      "streamed.txt left out (reason)", "last.txt intact"}));
        QCOMPARE(model.index(0, 1, archive).data().toString(), QStringLiteral("4 B"));
        QCOMPARE(model.index(0, 3).data().toString(),
                 QStringLiteral("4 file(s): 2 intact, 1 damaged, 1 left out"));

        child<QCheckBox>(panel, "problems_only_box")->setChecked(true);
        QCOMPARE(rows(), (QStringList{"x.txt damaged (reason)", "streamed.txt left out (reason)"}));
    }

    void boxes_reach_the_worker_data() {
        QTest::addColumn<bool>("descriptors");
        QTest::addColumn<bool>("check");
        QTest::newRow("neither") << false << false;
        QTest::newRow("descriptors") << true << false;
        QTest::newRow("check") << false << true;
        QTest::newRow("both") << true << true;
    }

    // The boxes as they were when Repair was pressed make the run; changing
    // them while it runs changes nothing of it, and they stay free to change.
    void boxes_reach_the_worker() {
        QFETCH(bool, descriptors);
        QFETCH(bool, check);
        const QString input = path("mixed.zip");
        write_file(input, zip_test::local_entry({"plain.txt", "plain"}) +
                              descriptor_entry("streamed.txt", "streamed"));
        ScriptedPanel panel;
        panel.hold_runs = true;
        auto* descriptor_box = child<QCheckBox>(panel, "descriptor_box");
        auto* check_box = child<QCheckBox>(panel, "check_box");
        descriptor_box->setChecked(descriptors);
        check_box->setChecked(check);
        start_run(panel, {input});

        QVERIFY(panel.held);
        QCOMPARE(panel.held->options.recover_descriptor_entries, descriptors);
        QCOMPARE(panel.held->options.check_data, check);
        QVERIFY(descriptor_box->isEnabled() && check_box->isEnabled());
        descriptor_box->setChecked(!descriptors);
        check_box->setChecked(!check);
        ZipRepairWorker* run = panel.held;
        panel.release();
        QCOMPARE(run->options.recover_descriptor_entries, descriptors);
        QCOMPARE(run->options.check_data, check);

        // The engine's own lines show what the run did.
        QVERIFY(wait_for_idle(panel));
        const QStringList lines = log_lines(panel);
        // Without the option, the verdict names it for the header left out.
        const QString verdict =
            descriptors ? QStringLiteral("OK  mixed.zip -- Rebuilt the central directory from 2 "
                                         "file(s) found in the archive.")
                        : QStringLiteral("OK  mixed.zip -- Rebuilt the central directory from 1 "
                                         "file(s) found in the archive; 1 more use a data "
                                         "descriptor: tick 'Also recover files written with a "
                                         "data descriptor' (`-d` on the command line) to recover "
                                         "them.");
        QVERIFY2(lines.contains(verdict), qPrintable(lines.join('\n')));
        QCOMPARE(!lines.filter(QRegularExpression("^Checked \\d+ file")).isEmpty(), check);
        QCOMPARE(lines.last(), QStringLiteral("Done. 1 of 1 file(s) repaired."));
    }

    // With the check on, the damaged files of each archive are listed after
    // the summary, in input order and each archive's directory order; the
    // verdict and summary lines are those of a run without the check.
    void run_with_check_ends_with_the_damaged_files() {
        const QString bad = path("bad.zip");
        const QString good = path("good.zip");
        const QString worse = path("worse.zip");
        write_file(bad, zip_test::local_entry({"ok.txt", "fine"}) +
                            damaged_entry({"x.txt", "hello"}) + damaged_entry({"y.bin", "world"}));
        write_file(good, five_entries());
        // Flag bit 11: the name is UTF-8.
        write_file(worse, damaged_entry({"d\xC3\xA9j\xC3\xA0.txt", "again", 0x0800}));
        ScriptedPanel panel;
        child<QCheckBox>(panel, "check_box")->setChecked(true);
        start_run(panel, {bad, good, worse});
        QVERIFY(wait_for_idle(panel));

        const QStringList lines = log_lines(panel);
        const QString rebuilt =
            "Rebuilt the central directory from %1 file(s) found in the archive.";
        const qsizetype first_verdict = lines.indexOf("OK  bad.zip -- " + rebuilt.arg(3));
        QVERIFY2(first_verdict > 0, qPrintable(lines.join('\n')));
        QCOMPARE(lines.mid(first_verdict),
                 (QStringList{
                     "OK  bad.zip -- " + rebuilt.arg(3),
                     "OK  good.zip -- " + rebuilt.arg(5),
                     "OK  worse.zip -- " + rebuilt.arg(1),
                     "",
                     "Done. 3 of 3 file(s) repaired.",
                     "Damaged files found:",
                     "  bad.zip: x.txt, y.bin",
                     QStringLiteral("  worse.zip: d\u00e9j\u00e0.txt"),
                 }));
    }

    // While salvage is on the check is too: its box shows it and cannot be
    // unchecked, and gets back what it was when salvage goes off again.
    void salvage_holds_the_check_on() {
        ScriptedPanel panel;
        auto* check_box = child<QCheckBox>(panel, "check_box");
        auto* salvage_box = child<QCheckBox>(panel, "salvage_box");
        for (const bool chosen : {false, true}) {
            check_box->setChecked(chosen);
            salvage_box->setChecked(true);
            QVERIFY(check_box->isChecked());
            QVERIFY(!check_box->isEnabled());
            QTest::mouseClick(check_box, Qt::LeftButton);
            QVERIFY(check_box->isChecked());
            salvage_box->setChecked(false);
            QCOMPARE(check_box->isChecked(), chosen);
            QVERIFY(check_box->isEnabled());
        }
    }

    // The run salvages, and the summary names the salvaged files of each
    // archive with the share of each that came back.
    void run_with_salvage_names_the_salvaged_files() {
        const QString bad = path("bad.zip");
        const QString good = path("good.zip");
        std::string cut = zip_test::local_entry({"cut.txt", std::string(1000, 'c')});
        cut.resize(cut.size() - 250);
        // Four bits flipped: more than salvage can correct.
        std::string flipped = zip_test::local_entry({"x.txt", "hello"});
        flipped.back() ^= 0x55;
        write_file(bad, flipped + zip_test::local_entry({"ok", "ok"}) + cut);
        write_file(good, five_entries());
        ScriptedPanel panel;
        panel.hold_runs = true;
        child<QCheckBox>(panel, "salvage_box")->setChecked(true);
        start_run(panel, {bad, good});
        QVERIFY(panel.held);
        QVERIFY(panel.held->options.salvage_damaged);
        QVERIFY(panel.held->options.check_data);
        panel.release();
        QVERIFY(wait_for_idle(panel));

        const QStringList lines = log_lines(panel);
        const qsizetype done = lines.indexOf("Done. 2 of 2 file(s) repaired.");
        QVERIFY2(done > 0, qPrintable(lines.join('\n')));
        // The flipped bits are not located: x.txt is decoded, but unverified.
        QVERIFY(lines.contains(
            QStringLiteral("Salvaged 2 damaged file(s): 750 byte(s) recovered, 5 unverified.")));
        QCOMPARE(lines.mid(done + 1), (QStringList{
                                          "Damaged files found:",
                                          "  bad.zip: x.txt, cut.txt",
                                          "Salvaged files:",
                                          "  bad.zip: x.txt (damage not located: 100% decoded, none verified); "
                                          "cut.txt (75.0% recovered)",
                                      }));
    }

    // A file that is no ZIP at all: the log and the results tab both say
    // what it is, in the engine's words.
    void not_a_zip_says_what_it_is() {
        const QString page = path("download.zip");
        write_file(page, "<!DOCTYPE html>\n<html><body>Not found</body></html>\n");
        const zip_repair::RepairResult inspected =
            zip_repair::inspect_zip(QFileInfo(page).filesystemFilePath());
        QCOMPARE(inspected.notes.size(), std::size_t{2});
        const QString kind = QString::fromStdString(inspected.notes[1]);
        ScriptedPanel panel;
        start_run(panel, {page});
        QVERIFY(wait_for_idle(panel));

        const QStringList lines = log_lines(panel);
        const qsizetype verdict = lines.indexOf("FAIL download.zip -- " + NO_SIGNATURE);
        QVERIFY2(verdict > 0, qPrintable(lines.join('\n')));
        QCOMPARE(lines.value(verdict + 1), "  " + kind);
        const QAbstractItemModel& model = *child<QTreeView>(panel, "results_view")->model();
        QCOMPARE(model.index(0, 3).data().toString(), kind);
    }

    // A set without a header: what its joined parts are where that can be
    // told, and never one of the notes on its parts in that place.
    void a_set_that_is_no_zip_says_what_it_is() {
        write_file(path("zeros.z01"), std::string(70000, '\0'));
        write_file(path("zeros.zip"), std::string(1000, '\0'));
        write_file(path("noise.z01"), std::string(70000, '\x11'));
        write_file(path("noise.zip"), std::string(1000, '\x11'));
        ScriptedPanel panel;
        start_run(panel, {path("zeros.zip"), path("noise.zip")});
        QVERIFY(wait_for_idle(panel));

        const QStringList lines = log_lines(panel);
        const qsizetype zeros = lines.indexOf("FAIL zeros.zip -- " + NO_SIGNATURE);
        const qsizetype noise = lines.indexOf("FAIL noise.zip -- " + NO_SIGNATURE);
        QVERIFY2(zeros > 0 && noise == zeros + 2, qPrintable(lines.join('\n')));
        QVERIFY2(lines[zeros + 1].startsWith("  The file holds nothing but zero bytes"),
                 qPrintable(lines[zeros + 1]));
        QVERIFY2(!lines.value(noise + 1).startsWith("  "), qPrintable(lines.value(noise + 1)));
        const QAbstractItemModel& model = *child<QTreeView>(panel, "results_view")->model();
        QCOMPARE(model.index(0, 3).data().toString(), lines[zeros + 1].mid(2));
        QCOMPARE(model.index(1, 3).data().toString(), NO_SIGNATURE);
    }

    // Past twenty, the log counts the damaged files; the results tab has them all.
    void log_names_twenty_damaged_files_and_counts_the_rest() {
        std::string bytes;
        QStringList first_twenty;
        for (int k = 0; k < 22; ++k) {
            const std::string name = "d" + std::to_string(k) + ".txt";
            bytes += damaged_entry({name, "data"});
            if (k < 20) first_twenty << QString::fromStdString(name);
        }
        const QString input = path("many.zip");
        write_file(input, bytes);
        ScriptedPanel panel;
        child<QCheckBox>(panel, "check_box")->setChecked(true);
        start_run(panel, {input});
        QVERIFY(wait_for_idle(panel));

        QCOMPARE(log_lines(panel).mid(log_lines(panel).indexOf("Damaged files found:")),
                 (QStringList{"Damaged files found:",
                              "  many.zip: " + first_twenty.join(", ") + ", and 2 more"}));
        const QAbstractItemModel& model = *child<QTreeView>(panel, "results_view")->model();
        QCOMPARE(model.rowCount(model.index(0, 0)), 22);
    }

    void stop_before_the_first_archive() {
        const QString first = path("first.zip");
        write_file(first, five_entries());
        ScriptedPanel panel;
        panel.hold_runs = true;
        start_run(panel, {first});

        button(panel, "stop_btn")->click();
        button(panel, "stop_btn")->click();
        panel.release();

        QVERIFY(wait_for_idle(panel));
        QCOMPARE(log_lines(panel),
                 (QStringList{"Repairing 1 file(s)...", "Stopping...", "Stopping...", "",
                              "Stopped: 1 archive(s) not repaired: first.zip",
                              "Done. 0 of 1 file(s) repaired."}));
        QVERIFY(!QFileInfo::exists(path("out")));
        QVERIFY(!button(panel, "stop_btn")->isEnabled());
        QCOMPARE(child<QProgressBar>(panel, "progress_bar")->value(), 0);
    }

    // Stopped after the first of three: the two not started are named, and
    // the summary still counts all three.
    void stop_names_the_archives_not_started() {
        ScriptedPanel panel;
        panel.hold_runs = true;
        start_run(panel, {path("a.zip"), path("b.zip"), path("c.zip")});
        ZipRepairWorker& run = *panel.held;
        button(panel, "stop_btn")->click();
        zip_repair::RepairResult first{true, QFileInfo(path("out/a.zip")).filesystemFilePath()};
        first.notes = {"Rebuilt the central directory from 1 file(s) found in the archive."};
        first.note_kinds = {zip_repair::NoteKind::summary};
        emit run.progress(1, 3);
        emit run.finished_ok({{QFileInfo(path("a.zip")).filesystemFilePath(), {first}}});
        panel.held = nullptr;  // never started: nothing to wait for

        QCOMPARE(log_lines(panel).mid(2),
                 (QStringList{"OK  a.zip -- " + QString::fromStdString(first.notes[0]), "",
                              "Stopped: 2 archive(s) not repaired: b.zip; c.zip",
                              "Done. 1 of 3 file(s) repaired."}));
    }

    void an_archive_that_raises_an_error_is_that_archives_failure_data() {
        QTest::addColumn<bool>("as_folder");
        QTest::newRow("deleted after it was added") << false;
        QTest::newRow("a folder named like an archive") << true;
    }

    // The archive that cannot be read gets its ERROR line in place of a
    // verdict; the others are repaired, the summary counts all three, and
    // the bar reaches its end.
    void an_archive_that_raises_an_error_is_that_archives_failure() {
        QFETCH(bool, as_folder);
        QStringList inputs;
        for (const char* name : {"first.zip", "second.zip", "third.zip"}) {
            inputs << path(name);
            write_file(inputs.last(), five_entries());
        }
        ScriptedPanel panel;
        add_files(panel, inputs);
        QVERIFY(QFile::remove(inputs[1]));
        if (as_folder) QVERIFY(QDir().mkpath(inputs[1]));
        child<QLineEdit>(panel, "out_path_input")->setText(path("out"));
        button(panel, "repair_btn")->click();

        QVERIFY(wait_for_idle(panel));
        const QString verdict =
            "OK  %1 -- Rebuilt the central directory from 5 file(s) found in the archive.";
        const QStringList lines = log_lines(panel);
        QVERIFY2(lines.size() == 11, qPrintable(lines.join('\n')));
        QCOMPARE(lines.mid(0, 6),
                 (QStringList{"Repairing 3 file(s)...", "Repairing first.zip...",
                              "Found 5 recoverable file(s).", "Repairing second.zip...",
                              "Repairing third.zip...", "Found 5 recoverable file(s)."}));
        QCOMPARE(lines[6], verdict.arg("first.zip"));
        // The engine's message on Windows writes the path with forward slashes.
        QVERIFY2(lines[7].startsWith("ERROR: second.zip -- ") &&
                     QDir::fromNativeSeparators(lines[7]).contains(inputs[1]),
                 qPrintable(lines[7]));
        QCOMPARE(lines.mid(8),
                 (QStringList{verdict.arg("third.zip"), "", "Done. 2 of 3 file(s) repaired."}));

        const QAbstractItemModel& model = *child<QTreeView>(panel, "results_view")->model();
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("first.zip"));
        QCOMPARE(model.index(1, 0).data().toString(), QStringLiteral("third.zip"));
        auto* bar = child<QProgressBar>(panel, "progress_bar");
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(button(panel, "open_output_button")->isEnabled());
    }

    // A folder for the copies that cannot be made fails the run with one
    // line before any archive is read.
    void output_folder_that_cannot_be_made_ends_the_run_before_any_archive() {
        const QString first = path("first.zip");
        write_file(first, five_entries());
        write_file(path("out"), "a file, not a folder");
        ScriptedPanel panel;
        start_run(panel, {first});

        QVERIFY(wait_for_idle(panel));
        const QStringList lines = log_lines(panel);
        QVERIFY2(lines.size() == 2, qPrintable(lines.join('\n')));
        QCOMPARE(lines[0], QStringLiteral("Repairing 1 file(s)..."));
        QVERIFY2(lines[1].startsWith("ERROR: cannot create the output folder"),
                 qPrintable(lines[1]));
        QVERIFY(!button(panel, "stop_btn")->isEnabled());
        QVERIFY(!button(panel, "open_output_button")->isEnabled());
    }

    // The window closes while an archive is being repaired: that archive is
    // finished and written whole, no later one is started, and nothing of the
    // run reaches the panel once it is gone.
    void destroying_the_panel_during_a_run_finishes_the_running_archive() {
        constexpr int copies = 12;
        const std::string bytes =
            zip_test::local_entry({"big.bin", std::string(std::size_t{24} << 20, 'z')});
        write_file(path("big0.zip"), bytes);
        QStringList inputs{path("big0.zip")};
        for (int i = 1; i < copies; ++i) {
            // Hard links: many archives for the price of one on disk.
            inputs << path(QStringLiteral("big%1.zip").arg(i));
            std::filesystem::create_hard_link(QFileInfo(inputs[0]).filesystemFilePath(),
                                              QFileInfo(inputs[i]).filesystemFilePath());
        }

        auto* window = new QWidget;
        QPointer<ScriptedPanel> panel = new ScriptedPanel(window);
        window->show();
        start_run(*panel, inputs);
        QVERIFY(QTest::qWaitFor(
            [&] { return log_lines(*panel).contains(QStringLiteral("Repairing big0.zip...")); },
            30000));
        delete window;
        QVERIFY(panel.isNull());
        QCoreApplication::sendPostedEvents();

        const QDir out(path("out"));
        const qint64 repaired_size = static_cast<qint64>(bytes.size()) + 46 + 7 + 22;
        int written = 0;
        while (written < copies && out.exists(QStringLiteral("big%1.zip").arg(written))) {
            QCOMPARE(QFileInfo(out.filePath(QStringLiteral("big%1.zip").arg(written))).size(),
                     repaired_size);
            ++written;
        }
        QVERIFY(written >= 1);
        QVERIFY2(written < copies, "the run went on to the end");
        // Nothing but whole copies, and none beyond the first missing one.
        QCOMPARE(out.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
                 written);
    }

    void drag_enter_data() {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<Qt::DropActions>("actions");
        QTest::addColumn<bool>("accepted");
        const QUrl file = QUrl::fromLocalFile("/in/a.zip");
        QTest::newRow("local file, move proposed")
            << QList<QUrl>{file} << Qt::DropActions(Qt::CopyAction | Qt::MoveAction) << true;
        QTest::newRow("move only") << QList<QUrl>{file} << Qt::DropActions(Qt::MoveAction) << false;
        QTest::newRow("remote only") << QList<QUrl>{QUrl("https://example.invalid/a.zip")}
                                     << Qt::DropActions(Qt::CopyAction) << false;
    }

    // A drop is always taken as a copy: a source told "moved" may delete the archive.
    void drag_enter() {
        QFETCH(QList<QUrl>, urls);
        QFETCH(Qt::DropActions, actions);
        QFETCH(bool, accepted);
        ScriptedPanel panel;
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(5, 5), actions, &mime, Qt::LeftButton, Qt::ShiftModifier);
        QCoreApplication::sendEvent(child<QListWidget>(panel, "file_list")->viewport(), &enter);
        QCOMPARE(enter.isAccepted(), accepted);
        if (accepted) QCOMPARE(enter.dropAction(), Qt::CopyAction);
    }

    void drop_adds_files_and_the_archives_of_folders() {
        const QDir folder(path("in"));
        QVERIFY(folder.mkpath("."));
        for (const char* name : {"b.zip", "a.ZIP", "n.txt"}) write_file(folder.filePath(name), "x");
        const QString single = path("single.zip");
        write_file(single, "x");

        ScriptedPanel panel;
        add_files(panel, {path("earlier.zip")});
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(single), QUrl::fromLocalFile(folder.path()),
                      QUrl("https://example.invalid/c.zip")});
        QWidget* viewport = child<QListWidget>(panel, "file_list")->viewport();
        // As in a real drag: the drop goes where the drag's entry was accepted.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton,
                              Qt::ShiftModifier);
        QCoreApplication::sendEvent(viewport, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton,
                        Qt::ShiftModifier);
        QCoreApplication::sendEvent(viewport, &drop);

        QVERIFY(drop.isAccepted());
        QCOMPARE(drop.dropAction(), Qt::CopyAction);
        QCOMPARE(listed(panel), native({path("earlier.zip"), single, folder.filePath("a.ZIP"),
                                        folder.filePath("b.zip")}));
    }

    // The paths the program is opened with: each one that exists is added as
    // a drop adds it, a relative one from the working directory; the rest
    // are left out.
    void add_paths_adds_what_exists_as_a_drop_does() {
        const QDir folder(path("in"));
        QVERIFY(folder.mkpath("."));
        for (const char* name : {"b.zip", "a.ZIP", "n.txt"}) write_file(folder.filePath(name), "x");
        write_file(path("single.zip"), "x");
        write_file(path("notes.txt"), "x");  // a file is taken as it is, whatever its name
        QVERIFY(QFile::link(path("nowhere"), path("dangling.zip")));

        ScriptedPanel panel;
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(_dir->path()));
        panel.add_paths({path("single.zip"), path("missing.zip"), folder.path(), "notes.txt",
                         path("dangling.zip"), ""});
        QVERIFY(QDir::setCurrent(previous));

        QStringList expected{path("single.zip"), folder.filePath("a.ZIP"), folder.filePath("b.zip"),
                             path("notes.txt")};
#ifdef Q_OS_WIN
        // There the link is a shortcut, a file of its own.
        expected << path("dangling.zip");
#endif
        QCOMPARE(listed(panel), native(expected));
        QVERIFY(log_lines(panel).isEmpty());
    }

    // Any part of a set adds the set, once, by the part added and the number
    // of its parts; a folder adds each set once and nothing but archive names.
    void a_set_is_listed_once_by_the_part_added() {
        const QDir folder(path("in"));
        QVERIFY(folder.mkpath("."));
        for (const char* name : {"a.z01", "a.z02", "a.zip", "b.zip.001", "b.zip.003", "c.zip",
                                 "d.z01", "e.7z.001", "e.7z.002"}) {
            write_file(folder.filePath(name), "x");
        }
        ScriptedPanel panel;
        panel.add_paths({folder.filePath("a.z02"), folder.filePath("a.zip"), folder.path()});

        const QString a = QDir::toNativeSeparators(folder.filePath("a.z02"));
        const QString b = QDir::toNativeSeparators(folder.filePath("b.zip.001"));
        QCOMPARE(listed(panel),
                 QStringList({a + "  (set of 3 parts)", b + "  (set of 3 parts, 1 missing)",
                              QDir::toNativeSeparators(folder.filePath("c.zip")),
                              QDir::toNativeSeparators(folder.filePath("d.z01"))}));
        QCOMPARE(panel.listed_paths(),
                 QStringList({folder.filePath("a.z02"), folder.filePath("b.zip.001"),
                              folder.filePath("c.zip"), folder.filePath("d.z01")}));
    }

    // File names go into the log as text: no markup, no entities, no collapsed
    // spaces, no placeholders filled twice.
    void file_names_show_literally_in_the_log() {
#ifdef Q_OS_WIN
        // Windows allows no < or > in a file name; an entity read as markup
        // would still show as one.
        const QStringList names{"&lt;b&gt;x.zip", "a &amp;  b.zip", "50%2.zip"};
#else
        const QStringList names{"<b>x<b>.zip", "<img src=a.png>.zip", "a &amp;  b.zip", "50%2.zip"};
#endif
        QStringList inputs;
        for (const QString& name : names) {
            inputs << path(name);
            write_file(inputs.last(), "no archive here");
        }
        ScriptedPanel panel;
        start_run(panel, inputs);
        QVERIFY(wait_for_idle(panel));

        const QStringList lines = log_lines(panel);
        for (const QString& name : names) {
            QVERIFY2(lines.contains("Repairing " + name + "..."), qPrintable(name));
            QVERIFY2(lines.contains("FAIL " + name + " -- " + NO_SIGNATURE), qPrintable(name));
        }
        QCOMPARE(listed(panel), native(inputs));
    }

    // A crafted name holds terminal controls, a line break, a C1 control and
    // a right-to-left override: every line and cell shows them as escapes,
    // each line stays one line, and the copy keeps the name exactly.
    void control_characters_in_names_show_as_escapes() {
#ifdef Q_OS_WIN
        // Windows allows no control characters in a file name; the reversing mark it does.
        const QString hostile = QString::fromUtf8("t\xe2\x80\xaegpj.zip");
        const QString shown = QStringLiteral("t\\xe2\\x80\\xaegpj.zip");
#else
        const QString hostile = QString::fromUtf8("t\x1b]0;owned\x07\n\xe2\x80\xaegpj.zip");
        const QString shown = QStringLiteral("t\\x1b]0;owned\\x07\\x0a\\xe2\\x80\\xaegpj.zip");
#endif
        const std::string entry = "a\x1b[2J\xc2\x9b.txt";
        const QString entry_shown = QStringLiteral("a\\x1b[2J\\xc2\\x9b.txt");
        const QString input = path(hostile);
        write_file(input, damaged_entry({entry, "hello"}) + zip_test::local_entry({"b.txt", "b"}));
        ScriptedPanel panel;
        child<QCheckBox>(panel, "check_box")->setChecked(true);
        start_run(panel, {input});
        QVERIFY(wait_for_idle(panel));

        QCOMPARE(listed(panel), QStringList{QDir::toNativeSeparators(path(shown))});
        const QStringList lines = log_lines(panel);
        QVERIFY2(lines.contains("Repairing " + shown + "..."), qPrintable(lines.join('\n')));
        QVERIFY2(lines.contains(QStringLiteral("OK  %1 -- ").arg(shown) +
                                "Rebuilt the central directory from 2 file(s) found in the "
                                "archive."),
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.contains(QStringLiteral("  %1: %2").arg(shown, entry_shown)),
                 qPrintable(lines.join('\n')));
        static const QRegularExpression controls(
            QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}-\\x{9f}\\x{202a}-\\x{202e}\\x{2066}-\\x{2069}]"));
        QVERIFY(!log_lines(panel).join(QString()).contains(controls));

        const QAbstractItemModel& model = *child<QTreeView>(panel, "results_view")->model();
        QCOMPARE(model.index(0, 0).data().toString(), shown);
        QCOMPARE(model.index(0, 0, model.index(0, 0)).data().toString(), entry_shown);
        QVERIFY(!model.index(0, 0).data(Qt::ToolTipRole).toString().contains(QChar(0x1b)));
        QVERIFY(QFileInfo::exists(path("out/" + hostile)));
    }

    void window_fits_the_screen_and_its_minimum_size_data() {
        QTest::addColumn<QSize>("size");
        // 760 x 860 asked for, on a 1280 x 720 screen (a 1080p laptop at 150%).
        QTest::newRow("1280 x 720 screen") << QSize(760, 720);
        QTest::newRow("minimum size") << QSize();
    }

    // Idle and after a run (the progress bar shown), every control whole and
    // apart from the others, and the results tab showing its rows.
    void window_fits_the_screen_and_its_minimum_size() {
        QFETCH(QSize, size);
        const auto [first, second] = archive_and_not_a_zip();
        auto* panel = new ScriptedPanel;
        StandaloneMainWindow window("Kestrune ZIP Repair", path("no logo.png"), panel);
        window.show();
        const auto fit = [&] {
            window.resize(size.isValid() ? size : window.minimumSize());
            window.layout()->activate();
            return layout_faults(window);
        };
        QString faults = fit();
        QVERIFY2(faults.isEmpty(), qPrintable(faults));

        start_run(*panel, {first, second});
        QVERIFY(wait_for_idle(*panel));
        faults = fit();
        QVERIFY2(faults.isEmpty(), qPrintable(faults));
        QVERIFY(window.height() <= 720);
        auto* view = child<QTreeView>(*panel, "results_view");
        QVERIFY(view->isVisible());
        const QRect last_row = view->visualRect(view->model()->index(1, 0));
        QVERIFY2(view->viewport()->rect().contains(last_row),
                 qPrintable(QStringLiteral("row at %1, view %2 high")
                                .arg(last_row.y())
                                .arg(view->viewport()->height())));
    }

    // A set with a part missing: the verdict says what was written, the
    // missing part is named under it, and its row reads as incomplete.
    void a_set_with_a_missing_part_is_repaired_incomplete() {
        std::string bytes;
        for (int k = 0; k < 6; ++k) {
            bytes += zip_test::local_entry(
                {"f" + std::to_string(k) + ".txt", std::string(150, static_cast<char>('a' + k))});
        }
        const QDir folder(path("in"));
        QVERIFY(folder.mkpath("."));
        for (std::size_t at = 0, part = 1; at < bytes.size(); at += 400, ++part) {
            if (part == 2) continue;
            write_file(folder.filePath(QStringLiteral("s.zip.%1").arg(part, 3, 10, QChar('0'))),
                       bytes.substr(at, 400));
        }
        ScriptedPanel panel;
        start_run(panel, {folder.filePath("s.zip.001")});
        QVERIFY(wait_for_idle(panel));

        const QStringList lines = log_lines(panel);
        const auto verdict = std::find_if(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith("OK  s.zip.001 -- ");
        });
        QVERIFY2(verdict != lines.end() && verdict + 1 != lines.end(), qPrintable(lines.join('\n')));
        QVERIFY2(verdict[1].startsWith("  ") && verdict[1].contains("s.zip.002"),
                 qPrintable(verdict[1]));
        const QAbstractItemModel& model = *child<QTreeView>(panel, "results_view")->model();
        QCOMPARE(model.index(0, 2).data().toString(), QStringLiteral("repaired, incomplete"));
    }
};

QTEST_MAIN(ZipRepairPanelTest)
#include "zip_repair_panel_test.moc"
