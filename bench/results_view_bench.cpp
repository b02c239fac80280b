// How long the window is busy while it shows a large run's results.
//
//   results_view_bench [ENTRIES [DAMAGED_EVERY]]
//
// ENTRIES defaults to 70,000; in the archive of part 2 every DAMAGED_EVERY-th
// entry's data is damaged (default 0: none). Needs a display, or
// QT_QPA_PLATFORM=offscreen.
//
// 1. The results tab alone: a hand-built batch of ENTRIES entries (every
//    DAMAGED_EVERY-th damaged, else one in a thousand) shown and painted, then the problems-only filter
//    switched on and off; five rounds, the slowest reported.
// 2. The whole window: an archive of ENTRIES tiny stored entries, its
//    directory missing, repaired with the data check from the Repair button
//    to the end of the run; the longest time the event loop did not get
//    round to a 1 ms timer is the longest the window was blocked.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <string>

#include "results_pane.h"
#include "standalone_app_common.h"
#include "zip_builder.h"
#include "zip_repair_panel.h"

namespace {

double ms_since(const QElapsedTimer& clock) { return static_cast<double>(clock.nsecsElapsed()) / 1e6; }

zip_repair::BatchResult made_batch(int entries, int damaged_every) {
    zip_repair::RepairResult result{true, std::filesystem::path("/out/big.zip")};
    result.notes = {"Rebuilt the central directory."};
    result.entries.reserve(static_cast<std::size_t>(entries));
    for (int k = 0; k < entries; ++k) {
        zip_repair::EntryReport entry;
        char name[32];
        std::snprintf(name, sizeof name, "d%02d/f%05d.txt", k / 1000, k);
        entry.name = name;
        entry.header_offset = static_cast<std::uint64_t>(k) * 60;
        entry.compressed_size = entry.uncompressed_size = 12;
        entry.state = k % damaged_every == damaged_every - 1 ? zip_repair::EntryState::damaged
                                                             : zip_repair::EntryState::intact;
        if (entry.state == zip_repair::EntryState::damaged) entry.reason = "CRC-32 does not match";
        result.entries.push_back(std::move(entry));
    }
    return {{"/in/big.zip", {std::move(result)}}};
}

// The longest gap between two turns of the event loop while it runs.
class StallMeter : public QObject {
public:
    StallMeter() {
        _timer.setInterval(1);
        connect(&_timer, &QTimer::timeout, this, [this] {
            const qint64 now = _clock.nsecsElapsed();
            _worst = std::max(_worst, now - _last);
            _last = now;
        });
    }
    void start() {
        _clock.start();
        _last = 0;
        _worst = 0;
        _timer.start();
    }
    double worst_ms() const { return static_cast<double>(_worst) / 1e6; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _worst = 0;
};

void run_until(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
    apply_rendering_defaults();
    QApplication app(argc, argv);
    _apply_dark_theme(app);
    const int entries = argc > 1 ? std::atoi(argv[1]) : 70'000;
    const int damaged_every = argc > 2 ? std::atoi(argv[2]) : 0;

    {
        const zip_repair::BatchResult batch = made_batch(entries, damaged_every > 0 ? damaged_every : 1000);
        ResultsPane pane;
        pane.resize(740, 420);
        pane.show();
        settle(200);
        auto* box = pane.findChild<QCheckBox*>("problems_only_box");
        double fill = 0, filter_on = 0, filter_off = 0;
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer clock;
            clock.start();
            pane.show_results(batch);
            pane.repaint();
            fill = std::max(fill, ms_since(clock));
            clock.start();
            box->setChecked(true);
            pane.repaint();
            filter_on = std::max(filter_on, ms_since(clock));
            clock.start();
            box->setChecked(false);
            pane.repaint();
            filter_off = std::max(filter_off, ms_since(clock));
            pane.show_results({});
        }
        std::printf("results tab, %d entries (slowest of 5):\n", entries);
        std::printf("  fill and paint:            %7.1f ms\n", fill);
        std::printf("  show only problems on:     %7.1f ms\n", filter_on);
        std::printf("  show only problems off:    %7.1f ms\n", filter_off);
    }

    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    std::vector<zip_test::LocalFile> files;
    files.reserve(static_cast<std::size_t>(entries));
    for (int k = 0; k < entries; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "d%02d/f%05d.txt", k / 1000, k);
        files.emplace_back(name, "file " + std::to_string(k));
    }
    std::string bytes;
    for (int k = 0; k < entries; ++k) {
        std::string entry = zip_test::local_entry(files[static_cast<std::size_t>(k)]);
        if (damaged_every > 0 && k % damaged_every == damaged_every - 1) entry.back() ^= 0x01;
        bytes += entry;
    }
    const QString archive = dir.filePath("big.zip");
    zip_test::write_bytes(archive.toStdString(), bytes);

    auto* panel = new ZipRepairPanel;
    StandaloneMainWindow window("Kestrune ZIP Repair", {}, panel);
    window.resize(760, 860);
    window.show();
    panel->add_paths({archive});
    panel->findChild<QLineEdit*>("out_path_input")->setText(dir.filePath("out"));
    panel->findChild<QCheckBox*>("check_box")->setChecked(true);
    settle(300);

    StallMeter meter;
    meter.start();
    QElapsedTimer clock;
    clock.start();
    auto* repair = panel->findChild<QPushButton*>("repair_btn");
    repair->click();
    run_until([repair] { return repair->isEnabled(); });
    const double run = ms_since(clock);
    settle(300);  // the paint of the filled view comes after the run's last signal
    std::printf("whole window, %d entries (every %d-th damaged), repair with the data check:\n",
                entries, damaged_every);
    std::printf("  run, Repair to its end:    %7.1f ms\n", run);
    std::printf("  longest event-loop stall:  %7.1f ms (target <= 100)\n", meter.worst_ms());
    auto* view = panel->findChild<QTreeView*>("results_view");
    std::printf("  rows under the archive:    %7d\n", view->model()->rowCount(view->model()->index(0, 0)));
    return 0;
}
