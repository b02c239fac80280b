#include "zip_repair_worker.h"

#include <QFileInfo>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

ZipRepairWorker::ZipRepairWorker(QStringList input_paths, QString output_dir,
                                 zip_repair::RepairOptions options, QObject* parent)
    : QThread(parent),
      input_paths(std::move(input_paths)),
      output_dir(std::move(output_dir)),
      options(options) {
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

        zip_repair::BatchResult results = zip_repair::batch_repair(
            inputs, output,
            [this](std::size_t done, std::size_t total) {
                emit progress(static_cast<int>(done), static_cast<int>(total));
            },
            [this] { return _stop.load(); },
            [this](const std::string& line) { emit log_message(QString::fromStdString(line)); },
            options);
        emit finished_ok(results);
    } catch (const std::exception& error) {
        emit failed(QString::fromUtf8(error.what()));
    } catch (...) {
        emit failed(QStringLiteral("unexpected error"));
    }
}
