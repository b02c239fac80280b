// Salvage of damaged entries of the methods other than stored and deflate
// that the build decodes (Deflate64, BZip2, LZMA, XZ, Zstandard): what
// decodes before the damage is kept, and in BZip2 data every later block
// that decodes on its own. Planned and written as plan_salvage and
// write_salvage do for deflate, whose contracts hold here too.
#pragma once

#include "archive_window.h"
#include "salvage.h"
#include "zip_records.h"

namespace zip_repair::detail {

// Whether the entry is salvaged here: not encrypted, and of a method above
// whose decoder the build has.
bool salvaged_by_method(const Entry& entry);

// The plan: for BZip2, one decoded piece per block whose data gives its own
// CRC-32, in order, with zeros for the blocks between them that do not
// (as many as the recorded size leaves, shared in proportion to their
// compressed size, or where the data is cut off, as many as the blocks
// around them decode to per bit); for the other methods, the bytes decoded
// before the decoder failed, at most the recorded size. Time: a fixed
// multiple of the data's size; memory: one block's data.
SalvagePlan plan_method_salvage(const ByteSource& source, const Entry& entry);

// Produces the plan's bytes.
void write_method_salvage(const ByteSource& source, const Entry& entry, const SalvagePlan& plan,
                          const SalvageSink& sink);

}  // namespace zip_repair::detail
