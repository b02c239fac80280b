// The results tab on the program's own dark theme: rows of a batch, the
// problems-only filter, the state colours' contrast, the double-click that
// asks for a copy's folder, and the byte counts as shown.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_sizes.h"
#include "contrast_ratio.h"
#include "results_model.h"
#include "results_pane.h"
#include "standalone_app_common.h"

namespace {

using zip_repair::EntryState;

zip_repair::EntryReport report(std::string name, EntryState state, std::uint64_t size,
                               std::string reason = {}) {
    zip_repair::EntryReport entry;
    entry.name = std::move(name);
    entry.uncompressed_size = size;
    entry.compressed_size = size;
    entry.state = state;
    entry.reason = std::move(reason);
    return entry;
}

// One archive with an entry of every state, in enum order, and one that held
// no local header at all.
zip_repair::BatchResult sample_batch() {
    zip_repair::RepairResult mixed{true, std::filesystem::path("/out/mixed.zip")};
    mixed.notes = {"Rebuilt the central directory from 6 file(s) found in the archive."};
    mixed.entries = {
        report("ok.txt", EntryState::intact, 1500),
        report("bad.bin", EntryState::damaged, 2'100'000, "CRC-32 does not match"),
        report("half.txt", EntryState::salvaged, 900, "cut off after 512 bytes"),
        report("fixed.txt", EntryState::corrected, 12),
        report("secret.txt", EntryState::unchecked, 0),
        report("plain.txt", EntryState::not_checked, 5'300'000'000),
        report("streamed.txt", EntryState::left_out, 7, "sizes in a data descriptor"),
    };
    zip_repair::RepairResult none{false, std::nullopt};
    none.notes = {"No local file headers found.", "The file is empty."};
    none.note_kinds = {zip_repair::NoteKind::summary, zip_repair::NoteKind::file_kind};
    none.file_kind = zip_repair::FileKind::empty;
    return {{"/in/mixed.zip", {mixed}}, {"/in/none.zip", {none}}};
}

QStringList row_texts(const QAbstractItemModel& model, const QModelIndex& index) {
    QStringList texts;
    for (int column = 0; column < model.columnCount(); ++column) {
        texts << model.index(index.row(), column, index.parent()).data().toString();
    }
    return texts;
}

QList<QStringList> child_rows(const QAbstractItemModel& model, const QModelIndex& parent) {
    QList<QStringList> rows;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        rows << row_texts(model, model.index(row, 0, parent));
    }
    return rows;
}

}  // namespace

class ResultsPaneTest : public QObject {
    Q_OBJECT

    ResultsPane* pane = nullptr;
    QTreeView* view = nullptr;

private slots:
    void initTestCase() { _apply_dark_theme(*qobject_cast<QApplication*>(qApp)); }

    void init() {
        pane = new ResultsPane;
        pane->resize(700, 400);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane));
        view = pane->findChild<QTreeView*>("results_view");
        QVERIFY(view);
        // Checks the model's answers against each other at every change.
        new QAbstractItemModelTester(view->model(),
                                     QAbstractItemModelTester::FailureReportingMode::QtTest, pane);
        pane->show_results(sample_batch());
    }

    void cleanup() { delete pane; }

    void rows_show_each_archive_and_its_entries_in_file_order() {
        const QAbstractItemModel& model = *view->model();
        QCOMPARE(child_rows(model, {}),
                 (QList<QStringList>{
                     {"mixed.zip", "", "repaired",
                      "7 file(s): 1 intact, 1 damaged, 1 salvaged, 1 corrected, 1 unchecked, "
                      "1 not checked, 1 left out"},
                     {"none.zip", "", "not repaired", "The file is empty."},
                 }));
        const QModelIndex mixed = model.index(0, 0);
        QCOMPARE(child_rows(model, mixed),
                 (QList<QStringList>{
                     {"ok.txt", "1.5 KB", "intact", ""},
                     {"bad.bin", "2.1 MB", "damaged", "CRC-32 does not match"},
                     {"half.txt", "900 B", "salvaged", "cut off after 512 bytes"},
                     {"fixed.txt", "12 B", "corrected", ""},
                     {"secret.txt", "0 B", "unchecked", ""},
                     {"plain.txt", "5.3 GB", "not checked", ""},
                     {"streamed.txt", "7 B", "left out", "sizes in a data descriptor"},
                 }));
        // The archive with problems is open; the one without entries has none to show.
        QVERIFY(view->isExpanded(mixed));
        QCOMPARE(model.rowCount(model.index(1, 0)), 0);
        // Every note of an archive is at hand on its row.
        QCOMPARE(model.index(1, ResultsModel::details_column).data(Qt::ToolTipRole).toString(),
                 QStringLiteral("/in/none.zip\nNo local file headers found.\nThe file is empty."));

        // The next run's results replace these; none clears the view.
        pane->show_results({});
        QCOMPARE(model.rowCount(), 0);
    }

    // A copy of a set with a part missing is written, but incomplete: its
    // row says so in the damaged colour. An archive that raised an error
    // has no row; its ERROR line in the log says what happened.
    void a_set_with_parts_missing_reads_as_incomplete() {
        zip_repair::RepairResult whole{true, std::filesystem::path("/out/whole.zip")};
        whole.verdict = zip_repair::Verdict::repaired;
        zip_repair::RepairResult set{true, std::filesystem::path("/out/set.zip")};
        set.verdict = zip_repair::Verdict::parts_missing;
        set.missing_parts = {"set.z02"};
        zip_repair::BatchOutcome failed;
        failed.error = "cannot read \"/in/gone.zip\": No such file or directory";
        pane->show_results({{"/in/whole.zip", {whole}}, {"/in/gone.zip", failed},
                            {"/in/set.z01", {set}}});

        const QAbstractItemModel& model = *view->model();
        QCOMPARE(model.rowCount(), 2);
        const QModelIndex whole_state = model.index(0, ResultsModel::state_column);
        const QModelIndex set_state = model.index(1, ResultsModel::state_column);
        QCOMPARE(model.index(1, 0).data().toString(), QStringLiteral("set.z01"));
        QCOMPARE(whole_state.data().toString(), QStringLiteral("repaired"));
        QCOMPARE(set_state.data().toString(), QStringLiteral("repaired, incomplete"));
        QCOMPARE(whole_state.data(Qt::ForegroundRole).value<QColor>(),
                 ResultsModel::state_colour(EntryState::intact));
        QCOMPARE(set_state.data(Qt::ForegroundRole).value<QColor>(),
                 ResultsModel::state_colour(EntryState::damaged));
    }

    void problems_only_hides_intact_and_not_checked_entries() {
        auto* box = pane->findChild<QCheckBox*>("problems_only_box");
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Show only problems"));
        QVERIFY(!box->isChecked());
        const QAbstractItemModel& model = *view->model();

        box->setChecked(true);
        QModelIndex mixed = model.index(0, 0);
        QStringList names;
        for (const QStringList& row : child_rows(model, mixed)) names << row[0];
        QCOMPARE(names, (QStringList{"bad.bin", "half.txt", "fixed.txt", "secret.txt",
                                     "streamed.txt"}));
        // Archives stay, with their counts over all entries, and stay open.
        QCOMPARE(model.rowCount(), 2);
        QVERIFY(model.index(0, ResultsModel::details_column).data().toString().startsWith("7 file(s)"));
        QVERIFY(view->isExpanded(mixed));
        // The colour follows the row's own entry, not its position.
        QCOMPARE(model.index(0, ResultsModel::state_column, mixed).data(Qt::ForegroundRole).value<QColor>(),
                 ResultsModel::state_colour(EntryState::damaged));

        // A closed archive stays closed through the switch back.
        view->collapse(mixed);
        box->setChecked(false);
        mixed = model.index(0, 0);
        QCOMPARE(model.rowCount(mixed), 7);
        QVERIFY(!view->isExpanded(mixed));
    }

    // Text of at least 4.5:1 against the view's own base colour, the state
    // told apart by colour too.
    void state_colours_keep_their_contrast_on_the_dark_theme() {
        const QColor base = view->palette().color(QPalette::Base);
        QCOMPARE(base, QColor("#0e2340"));
        const QAbstractItemModel& model = *view->model();
        const QModelIndex mixed = model.index(0, 0);
        QModelIndexList cells;  // every entry's state, then every verdict
        for (int row = 0; row < model.rowCount(mixed); ++row) {
            cells << model.index(row, ResultsModel::state_column, mixed);
        }
        for (int row = 0; row < model.rowCount(); ++row) {
            cells << model.index(row, ResultsModel::state_column);
        }
        QList<QRgb> entry_colours;
        for (const QModelIndex& cell : cells) {
            const QColor colour = cell.data(Qt::ForegroundRole).value<QColor>();
            const QString what = cell.data().toString();
            QVERIFY2(colour.isValid(), qPrintable(what));
            QVERIFY2(contrast(colour, base) >= 4.5,
                     qPrintable(QStringLiteral("%1: %2 is %3:1 on %4")
                                    .arg(what, colour.name())
                                    .arg(contrast(colour, base), 0, 'f', 2)
                                    .arg(base.name())));
            if (cell.parent().isValid()) {
                QVERIFY2(!entry_colours.contains(colour.rgb()), qPrintable(what));
                entry_colours << colour.rgb();
            }
        }
    }

    void double_click_on_a_repaired_archive_asks_for_its_folder() {
        QSignalSpy asked(pane, &ResultsPane::open_folder_requested);
        const QAbstractItemModel& model = *view->model();
        const auto double_click = [&](const QModelIndex& index) {
            const QRect cell = view->visualRect(index);
            QVERIFY(cell.isValid());
            // As a mouse sends it: a click, then the press that makes it double.
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
            QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        };

        double_click(model.index(0, 0, model.index(0, 0)));  // an entry
        double_click(model.index(1, ResultsModel::state_column));  // no copy written
        QCOMPARE(asked.count(), 0);
        double_click(model.index(0, ResultsModel::details_column));
        QCOMPARE(asked.count(), 1);
#ifdef Q_OS_WIN
        // There a path from the root is on the current drive.
        QCOMPARE(asked.first().first().toString(), QDir::currentPath().left(2) + "/out");
#else
        QCOMPARE(asked.first().first().toString(), QStringLiteral("/out"));
#endif
        // The row stays open: a double-click is not the arrow.
        QVERIFY(view->isExpanded(model.index(0, 0)));
    }

    void byte_counts_data() {
        QTest::addColumn<quint64>("done");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("amount");
        QTest::newRow("nothing") << 0ull << 0ull << "0 B" << "0 of 0 B";
        QTest::newRow("bytes") << 512ull << 999ull << "999 B" << "512 of 999 B";
        QTest::newRow("first kilobyte") << 0ull << 1000ull << "1.0 KB" << "0.0 of 1.0 KB";
        QTest::newRow("rounds up into the next unit")
            << 500'000ull << 999'960ull << "1.0 MB" << "0.5 of 1.0 MB";
        QTest::newRow("gigabytes")
            << 2'100'000'000ull << 5'300'000'000ull << "5.3 GB" << "2.1 of 5.3 GB";
        QTest::newRow("no unit past GB")
            << 0ull << 12'345'000'000'000ull << "12345.0 GB" << "0.0 of 12345.0 GB";
    }

    void byte_counts() {
        QFETCH(quint64, done);
        QFETCH(quint64, total);
        QFETCH(QString, size);
        QFETCH(QString, amount);
        QCOMPARE(format_size(total), size);
        QCOMPARE(format_amount_of(done, total), amount);
    }
};

QTEST_MAIN(ResultsPaneTest)
#include "results_pane_test.moc"
