// Runs one batch repair on a thread of its own and reports it through signals.
//
// One object serves exactly one run. Signals are emitted on the worker thread
// and reach receivers in other threads by queued connection, in emission
// order. Each run ends with exactly one of finished_ok or failed, and that is
// always its last signal. The running archive is the one after as many as
// progress has counted. A stop request takes effect between archives: the
// archive being repaired is always finished.
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>

#include "zip_repair.h"

class ZipRepairWorker : public QThread {
    Q_OBJECT
public:
    ZipRepairWorker(QStringList input_paths, QString output_dir,
                    zip_repair::RepairOptions options = {}, QObject* parent = nullptr);
    // Requests a stop, then waits until the running archive is finished and
    // the thread has ended.
    ~ZipRepairWorker() override;

    // Ends the batch before its next archive. Safe from any thread; never waits.
    void stop();

    const QStringList input_paths;
    const QString output_dir;
    const zip_repair::RepairOptions options;

signals:
    // The batch returned; one pair per processed archive, in input order,
    // each with its result or the text of the error it raised.
    void finished_ok(const zip_repair::BatchResult& results);
    // The batch as a whole failed before its first archive (an output
    // folder that cannot be made or written); the message is the error's.
    void failed(const QString& message);
    // After each archive: archives processed so far, and the total.
    void progress(int done, int total);
    // One log line of the batch or of the engine.
    void log_message(const QString& line);
    // Within the running archive: work done so far and its total, in bytes
    // (see ArchiveProgressCallback). At most about 20 a second, and always
    // the report that ends an archive (done == total).
    void archive_progress(qint64 done, qint64 total);

protected:
    void run() override;

private:
    // Written by any thread, read by the worker thread before each archive.
    std::atomic<bool> _stop{false};
};

Q_DECLARE_METATYPE(zip_repair::BatchResult)
