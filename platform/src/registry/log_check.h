// The check of a registry database's write-ahead log before SQLite reads it.
//
// SQLite rebuilds its view of the log (the "-wal" file) from the log alone when the first
// connection opens the database, and silently stops at the first frame it cannot read: committed
// transactions after a damaged frame are dropped, a log with a damaged header is ignored and then
// overwritten. The check finds that before SQLite does, from the log's header and frames (magic,
// version, page size, salts, cumulative checksums) and from the index SQLite left beside it (the
// "-shm" file, which still holds the committed frame count and the salts of the log it indexed).
//
// What a writer killed in the middle of a transaction leaves is no damage: frames after the last
// commit that fail their checksum (a frame cut short, a frame header written before its page), and
// frames of earlier runs of the log (other salts) beyond its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tova::registry {

struct LogCheck {
  bool damaged = false;
  // The damage in words (without the file's name).
  std::string damage;
  // How many bytes at the start of the log are sound and hold committed transactions only (its
  // header and the committed frames before the damage); 0 when none can be kept as a log.
  std::uint64_t soundBytes = 0;
};

// Checks the log and the index of the database `file` (file + "-wal", file + "-shm"). Only
// meaningful while no connection uses the database.
LogCheck CheckLog(const std::filesystem::path& file);

}  // namespace tova::registry
