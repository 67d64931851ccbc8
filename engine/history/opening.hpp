// Opening the history at engine start: the history directory under the cache
// directory, its writability probe, the index over it, and the indexer thread.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/history/index.hpp"
#include "kit/io_error.hpp"

namespace history {

// Creates <cache_dir>/history (0700), proves it writable with a probe file
// (".probe-<pid>", 0600, never through a link) and opens the index over it
// with the scratch directory <history>/tmp.
kit::IoResult<std::shared_ptr<HistoryIndex>> open_history(const std::filesystem::path& cache_dir, IndexConfig config);

// Starts the detached thread "corrald-history" holding the index weakly and
// requests the first pass.
kit::IoResult<> start_indexer(const std::shared_ptr<HistoryIndex>& index);

}  // namespace history
