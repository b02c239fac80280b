#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <new>

#include "progress_throttle.h"
#include "zip_builder.h"
#include "zip_repair_worker.h"

namespace {

// Everything a run emitted, as received by an object of the test's thread
// (queued connections). Its connections end with it.
class Recorder : public QObject {
public:
    QStringList events;
    bool all_on_receiver_thread = true;
    zip_repair::BatchResult results;

    explicit Recorder(ZipRepairWorker& worker) {
        connect(&worker, &ZipRepairWorker::finished_ok, this,
                [this](const zip_repair::BatchResult& batch) {
                    note(QStringLiteral("finished_ok %1").arg(batch.size()));
                    results = batch;
                });
        connect(&worker, &ZipRepairWorker::failed, this,
                [this](const QString& message) { note("failed " + message); });
        connect(&worker, &ZipRepairWorker::progress, this, [this](int done, int total) {
            note(QStringLiteral("progress %1/%2").arg(done).arg(total));
        });
        connect(&worker, &ZipRepairWorker::log_message, this,
                [this](const QString& line) { note("log " + line); });
    }

    void note(const QString& event) {
        events << event;
        all_on_receiver_thread = all_on_receiver_thread &&
                                 QThread::currentThread() == QCoreApplication::instance()->thread();
    }
};

// Runs the worker to its end and delivers every signal it posted, so that
// anything emitted after the final signal would show up too.
bool run_to_end(ZipRepairWorker& worker) {
    worker.start();
    const bool ended = QTest::qWaitFor([&worker] { return worker.isFinished(); }, 20000);
    QCoreApplication::sendPostedEvents();
    return ended;
}

}  // namespace

class ZipRepairWorkerTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _dir;

    QString path(const QString& name) const { return _dir->filePath(name); }

    // A one-entry archive that repairs to "Found 1 recoverable file(s).".
    QString archive(const QString& name) const {
        const QString file = path(name);
        zip_test::write_bytes(QFileInfo(file).filesystemFilePath(),
                              zip_test::local_entry(zip_test::LocalFile("a.txt", "hello")));
        return file;
    }

    QString output_dir() const { return path(QStringLiteral("out")); }

private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    void cleanup() { _dir.reset(); }

    void stop_before_start_finishes_with_no_results() {
        // Missing inputs: anything that opened one would fail.
        ZipRepairWorker worker({path("missing1.zip"), path("missing2.zip")}, output_dir());
        Recorder recorder(worker);
        worker.stop();

        QVERIFY(run_to_end(worker));

        QCOMPARE(recorder.events, QStringList{"finished_ok 0"});
    }

    void signals_arrive_on_receiver_thread_in_emission_order() {
        // A name beyond ASCII checks the UTF-8 path on the way down and up.
        const QString first = archive(QStringLiteral("first.zip"));
        const QString second = archive(QStringLiteral("d\u00e9fekt \u00fc.zip"));
        ZipRepairWorker worker({first, second}, output_dir());
        Recorder recorder(worker);

        QVERIFY(run_to_end(worker));

        const QStringList expected{
            "log Repairing first.zip...",
            "log Found 1 recoverable file(s).",
            "progress 1/2",
            QStringLiteral("log Repairing d\u00e9fekt \u00fc.zip..."),
            "log Found 1 recoverable file(s).",
            "progress 2/2",
            "finished_ok 2",
        };
        QCOMPARE(recorder.events, expected);
        QVERIFY(recorder.all_on_receiver_thread);

        // The result survived the queued connection; paths as passed in.
        QCOMPARE(recorder.results.size(), std::size_t{2});
        QCOMPARE(recorder.results[0].first, QFileInfo(first).filesystemFilePath());
        QCOMPARE(recorder.results[1].first, QFileInfo(second).filesystemFilePath());
        QVERIFY(recorder.results[1].second.result->repaired);
        QCOMPARE(QFileInfo(*recorder.results[1].second.result->output_path).fileName(),
                 QFileInfo(second).fileName());
        QVERIFY(QFileInfo::exists(QDir(output_dir()).filePath(QFileInfo(second).fileName())));
    }

    void stop_during_third_of_five_finishes_that_archive() {
        QStringList inputs;
        for (const char* name : {"a.zip", "b.zip", "c.zip", "d.zip", "e.zip"}) {
            inputs << archive(QString::fromLatin1(name));
        }
        int repairing = 0;
        ZipRepairWorker worker(inputs, output_dir());
        Recorder recorder(worker);
        // Direct, so the stop lands on the worker thread while the third
        // archive is being repaired, not whenever the queue gets to it.
        connect(
            &worker, &ZipRepairWorker::log_message, this,
            [&worker, &repairing](const QString& line) {
                if (line.startsWith(QLatin1String("Repairing ")) && ++repairing == 3) {
                    worker.stop();
                }
            },
            Qt::DirectConnection);

        QVERIFY(run_to_end(worker));

        QCOMPARE(recorder.events.filter(QStringLiteral("progress")),
                 (QStringList{"progress 1/5", "progress 2/5", "progress 3/5"}));
        QCOMPARE(recorder.events.last(), QStringLiteral("finished_ok 3"));
        QCOMPARE(recorder.results.size(), std::size_t{3});
        QVERIFY(recorder.results[2].second.result->repaired);
        QVERIFY(!QFileInfo::exists(QDir(output_dir()).filePath("d.zip")));
    }

    void unreadable_archive_is_its_own_failure_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("as_directory");
        QTest::newRow("missing file") << QStringLiteral("gone.zip") << false;
        QTest::newRow("missing file, name beyond ASCII")
            << QStringLiteral("\u65e7\u6863\u6848.zip") << false;
        QTest::newRow("directory") << QStringLiteral("folder.zip") << true;
    }

    // Its pair carries the error's text, naming it; the batch goes on to the
    // next archive, and the run ends as any other.
    void unreadable_archive_is_its_own_failure() {
        QFETCH(QString, name);
        QFETCH(bool, as_directory);
        const QString input = path(name);
        if (as_directory) {
            QVERIFY(QDir().mkpath(input));
        }
        ZipRepairWorker worker({input, archive(QStringLiteral("good.zip"))}, output_dir());
        Recorder recorder(worker);

        QVERIFY(run_to_end(worker));

        QCOMPARE(recorder.events.front(), "log Repairing " + name + "...");
        QCOMPARE(recorder.events.back(), QStringLiteral("finished_ok 2"));
        QVERIFY(!recorder.results[0].second.result);
        QVERIFY2(QString::fromStdString(recorder.results[0].second.error).contains(name),
                 recorder.results[0].second.error.c_str());
        QVERIFY(recorder.results[1].second.result->repaired);
        QVERIFY(QFileInfo::exists(QDir(output_dir()).filePath("good.zip")));
    }

    // An output folder that is a file fails the run before its first archive.
    void output_folder_that_cannot_be_made_fails_the_run() {
        const QString not_a_folder = path("file");
        zip_test::write_bytes(QFileInfo(not_a_folder).filesystemFilePath(), "x");
        ZipRepairWorker worker({archive(QStringLiteral("a.zip"))}, not_a_folder);
        Recorder recorder(worker);

        QVERIFY(run_to_end(worker));

        QCOMPARE(recorder.events.size(), 1);
        // The engine's message on Windows writes the path with forward slashes.
        QVERIFY2(recorder.events[0].startsWith("failed ") &&
                     QDir::fromNativeSeparators(recorder.events[0]).contains(not_a_folder),
                 qPrintable(recorder.events[0]));
    }

    void errors_of_any_kind_end_in_failed_data() {
        QTest::addColumn<bool>("standard");
        QTest::addColumn<QString>("message");
        QTest::newRow("std::bad_alloc") << true << QString::fromUtf8(std::bad_alloc().what());
        QTest::newRow("not a std::exception") << false << QStringLiteral("unexpected error");
    }

    // The engine's own errors are covered above; these come from a callback
    // and must not reach QThread either.
    void errors_of_any_kind_end_in_failed() {
        QFETCH(bool, standard);
        QFETCH(QString, message);
        ZipRepairWorker worker({archive(QStringLiteral("a.zip"))}, output_dir());
        Recorder recorder(worker);
        connect(
            &worker, &ZipRepairWorker::log_message, this,
            [standard](const QString&) {
                if (standard) {
                    throw std::bad_alloc();
                }
                throw 42;
            },
            Qt::DirectConnection);

        QVERIFY(run_to_end(worker));

        QCOMPARE(recorder.events, (QStringList{"log Repairing a.zip...", "failed " + message}));
    }

    // Two archives of 24 MiB, about 48 reports each from the engine: the
    // window gets a few that rise to each archive's total, no more than the
    // throttle lets through in the time the run took.
    void archive_progress_rises_to_each_archive_total() {
        const QString first = path("big1.zip");
        const std::string bytes =
            zip_test::local_entry({"big.bin", std::string(std::size_t{24} << 20, 'z')});
        zip_test::write_bytes(QFileInfo(first).filesystemFilePath(), bytes);
        const QString second = path("big2.zip");
        QVERIFY(QFile::copy(first, second));
        ZipRepairWorker worker({first, second}, output_dir());
        QList<QList<qint64>> archives{{}};  // the done values of each archive's reports
        QList<qint64> totals;
        bool on_receiver_thread = true;
        connect(&worker, &ZipRepairWorker::progress, this,
                [&](int done, int) { if (done < 2) archives.append(QList<qint64>{}); });
        connect(&worker, &ZipRepairWorker::archive_progress, this,
                [&](qint64 done, qint64 total) {
                    archives.last() << done;
                    totals << total;
                    on_receiver_thread = on_receiver_thread &&
                                         QThread::currentThread() == thread();
                });

        QElapsedTimer clock;
        clock.start();
        QVERIFY(run_to_end(worker));
        const qint64 elapsed = clock.elapsed();

        QVERIFY(on_receiver_thread);
        QCOMPARE(archives.size(), 2);
        const auto whole = static_cast<qint64>(2 * bytes.size());  // scanned, then copied
        for (const QList<qint64>& reports : archives) {
            QVERIFY(!reports.isEmpty());
            QVERIFY(std::is_sorted(reports.begin(), reports.end()));
            QCOMPARE(reports.last(), whole);
        }
        QCOMPARE(totals, QList<qint64>(totals.size(), whole));
        // The first and the last of each archive, one per 50 ms besides.
        QVERIFY2(totals.size() <= 4 + elapsed / 50,
                 qPrintable(QStringLiteral("%1 reports in %2 ms").arg(totals.size()).arg(elapsed)));
    }

    void throttle_passes_one_report_per_interval_and_every_end_data() {
        // Each report: milliseconds since the start, done, total; passed or not.
        QTest::addColumn<QList<QList<int>>>("reports");
        QTest::newRow("the first at once, then one per 50 ms")
            << QList<QList<int>>{{0, 1, 100, 1},  {10, 2, 100, 0}, {49, 3, 100, 0},
                                 {50, 4, 100, 1}, {60, 5, 100, 0}, {120, 6, 100, 1}};
        QTest::newRow("an archive's end always passes, and counts as a report")
            << QList<QList<int>>{{0, 1, 100, 1},  {5, 100, 100, 1}, {10, 1, 200, 0},
                                 {30, 200, 200, 1}, {40, 0, 0, 1},  {60, 5, 300, 0},
                                 {90, 6, 300, 1}};
    }

    void throttle_passes_one_report_per_interval_and_every_end() {
        QFETCH(QList<QList<int>>, reports);
        ProgressThrottle throttle(std::chrono::milliseconds(50));
        const ProgressThrottle::Clock::time_point start{};
        for (const QList<int>& r : reports) {
            const bool passed = throttle.pass(static_cast<std::uint64_t>(r[1]),
                                              static_cast<std::uint64_t>(r[2]),
                                              start + std::chrono::milliseconds(r[0]));
            QVERIFY2(passed == (r[3] == 1), qPrintable(QStringLiteral("report at %1 ms").arg(r[0])));
        }
    }

    void destroying_a_running_worker_waits_for_its_thread() {
        QStringList inputs;
        for (int i = 0; i < 20; ++i) {
            inputs << archive(QStringLiteral("%1.zip").arg(i));
        }
        auto* worker = new ZipRepairWorker(inputs, output_dir());
        // Written on the worker thread; read after the destructor's wait().
        QSemaphore started;
        std::atomic<bool> ended_ok{false};
        std::atomic<bool> thread_finished{false};
        std::atomic<std::size_t> processed{0};
        connect(
            worker, &ZipRepairWorker::log_message, this,
            [&started](const QString&) { started.release(); }, Qt::DirectConnection);
        connect(
            worker, &ZipRepairWorker::finished_ok, this,
            [&](const zip_repair::BatchResult& results) {
                processed = results.size();
                ended_ok = true;
            },
            Qt::DirectConnection);
        connect(
            worker, &QThread::finished, this, [&thread_finished] { thread_finished = true; },
            Qt::DirectConnection);

        worker->start();
        started.acquire();
        delete worker;

        QVERIFY(ended_ok);
        QVERIFY(thread_finished);
        QVERIFY(processed >= 1 && processed <= 20);
    }
};

QTEST_GUILESS_MAIN(ZipRepairWorkerTest)
#include "zip_repair_worker_test.moc"
