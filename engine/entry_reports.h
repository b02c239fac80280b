// What became of each local header a scan found: the entry reports of a
// repair's result.
#pragma once

#include <vector>

#include "data_check.h"
#include "salvage.h"
#include "zip_scan.h"
#include "zip_repair.h"

namespace zip_repair::detail {

// One report per placed entry and per left-out header, in file order (both
// lists are in it already). states holds the check's verdict per placed
// entry and plans the salvage's, each empty where that did not run.
std::vector<EntryReport> entry_reports(const std::vector<Entry>& placed,
                                       const std::vector<DataState>& states,
                                       const std::vector<SalvagePlan>& plans,
                                       const std::vector<LeftOutHeader>& left_out);

}  // namespace zip_repair::detail
