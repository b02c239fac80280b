#include "zip_repair_worker.h"

#include "archive_set.h"
#include "progress_throttle.h"

#include <QFileInfo>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

ZipRepairWorker::ZipRepairWorker(QStringList inputs, QString output,
                                 zip_repair::RepairOptions repair_options, QObject* parent)
    : QThread(parent),
      input_paths(std::move(inputs)),
      output_dir(std::move(output)),
      options(repair_options) {
    // finished_ok carries the result across threads by queued connection.
    qRegisterMetaType<zip_repair::BatchResult>();
}

ZipRepairWorker::~ZipRepairWorker() {
    // The thread uses this object's fields and signals until run() returns.
    stop();
    wait();
}

void ZipRepairWorker::stop() { _stop.store(true); }

void ZipRepairWorker::run() {
    // Nothing escapes run(): an exception reaching QThread's machinery would
    // end the process.
    try {
        // Qt's own conversion to std::filesystem, so no name is garbled on
        // either platform.
        std::vector<std::filesystem::path> inputs;
        inputs.reserve(static_cast<std::size_t>(input_paths.size()));
        for (const QString& path : input_paths) {
            inputs.push_back(QFileInfo(path).filesystemFilePath());
        }
        const std::filesystem::path output = QFileInfo(output_dir).filesystemFilePath();
        // The engine reports about once per MiB, thousands of times a second
        // on a fast disk: more than a queue to the window should carry. The
        // check's threads may report too, one call at a time, so the
        // throttle needs no lock of its own.
        ProgressThrottle throttle(std::chrono::milliseconds(50));

        const zip_repair::ProgressCallback progressed = [this](std::size_t done,
                                                               std::size_t total) {
            emit progress(static_cast<int>(done), static_cast<int>(total));
        };
        const zip_repair::StopFlag stopped = [this] { return _stop.load(); };
        const zip_repair::LogCallback logged = [this](const std::string& line) {
            emit log_message(QString::fromStdString(line));
        };
        const zip_repair::ArchiveProgressCallback within =
            [this, &throttle](std::uint64_t done, std::uint64_t total) {
                if (throttle.pass(done, total, ProgressThrottle::Clock::now())) {
                    emit archive_progress(static_cast<qint64>(done), static_cast<qint64>(total));
                }
            };
        // The inputs' sets as they are now, each folder listed once, so that
        // the batch need not look for each archive's set on its own.
        std::optional<std::vector<std::optional<zip_repair::ArchiveSet>>> sets;
        try {
            sets = zip_repair::find_archive_sets(inputs);
        } catch (const zip_repair::ZipRepairError&) {
            // A folder that cannot be listed: the batch looks archive by archive.
        }
        const zip_repair::BatchResult results =
            sets ? zip_repair::batch_repair(inputs, *sets, output, progressed, stopped, logged,
                                            options, within)
                 : zip_repair::batch_repair(inputs, output, progressed, stopped, logged, options,
                                            within);
        emit finished_ok(results);
    } catch (const std::exception& error) {
        emit failed(QString::fromUtf8(error.what()));
    } catch (...) {
        emit failed(QStringLiteral("unexpected error"));
    }
}
