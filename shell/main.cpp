// Kestrune ZIP Repair: the repair panel hosted in the application shell.
#include "standalone_app_common.h"
#include "zip_repair_panel.h"

namespace {

const char APP_NAME[] = "Kestrune ZIP Repair";

}  // namespace

int main(int argc, char** argv) {
    // The shell builds the panel only once the application object exists.
    return run_standalone_app(
        argc, argv, APP_NAME, [] { return new ZipRepairPanel; }, 700, 700);
}
