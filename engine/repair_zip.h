// The repair of one archive, for the batch. Internal to the engine.
#pragma once

#include <filesystem>
#include <optional>

#include "archive_set.h"
#include "zip_repair.h"

namespace zip_repair::detail {

// repair_zip, for a caller that has looked for the path's set already.
RepairResult repair_in_set(const std::filesystem::path& input_path,
                           const std::optional<ArchiveSet>& set,
                           const std::filesystem::path& output_path, const LogCallback& log,
                           const RepairOptions& options,
                           const ArchiveProgressCallback& archive_progress);

}  // namespace zip_repair::detail
