// Kestrune ZIP Repair: the repair panel hosted in the application shell.
#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <cstdio>

#include "standalone_app_common.h"
#include "zip_repair_panel.h"

namespace {

const char APP_NAME[] = "Kestrune ZIP Repair";

// When set (to anything), the program prints its list's paths to standard
// output once its event loop runs, "listed: PATH" one per line, so that the
// smoke test and the package check can see what its command line added.
const char PRINT_LIST_VARIABLE[] = "KESTRUNE_ZIP_REPAIR_PRINT_LIST";

}  // namespace

int main(int argc, char** argv) {
    // The version the build and the package carry, for the About dialog.
    QCoreApplication::setApplicationVersion(QStringLiteral(ZIP_REPAIR_VERSION));
    // The shell builds the panel only once the application object exists.
    return run_standalone_app(
        argc, argv, APP_NAME,
        [] {
            auto* panel = new ZipRepairPanel;
            // The paths the program is opened with, as a file manager's "Open
            // with" passes them. The application object has already taken out
            // the toolkit's own options, such as -platform.
            panel->add_paths(QCoreApplication::arguments().mid(1));
            if (qEnvironmentVariableIsSet(PRINT_LIST_VARIABLE)) {
                QTimer::singleShot(0, panel, [panel] {
                    for (const QString& path : panel->listed_paths()) {
                        std::printf("listed: %s\n", qPrintable(QDir::toNativeSeparators(path)));
                    }
                    std::fflush(stdout);
                });
            }
            return panel;
        },
        760, 860);
}
