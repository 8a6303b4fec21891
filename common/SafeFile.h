// Replacing a file without ever destroying the previous one.
#pragma once

#include <QString>
#include <cstddef>
#include <functional>

// Writes size bytes to a temporary file beside name, syncs it and renames it
// over name; a symbolic link is written through, an existing file keeps its
// permissions. On any failure the temporary file is removed and name is left
// as it was: "Cannot create file %s" when the file cannot be made or put in
// place, "Stream write error" when its bytes cannot all be stored.
//
// An existing file that a new one would not replace as itself is rewritten
// in place instead: one with other hard links, one whose folder takes no new
// file (or whose disk has no room for a second copy), one a new file would
// give another owner or group. Its blocks are reserved first, so a disk too
// full for the new contents fails before any byte changes.
void WriteFileSafely(const QString& name, const char* data, size_t size);

// The same with the bytes made piece by piece: produce calls put with each
// piece in order; the disk starts on each piece while the next is made. An
// exception from produce also leaves name as it was. A write in place calls
// produce more than once (the first time to learn the size), so it must make
// the same bytes each time.
using TPutBytes = std::function<void(const char* data, size_t size)>;
void WriteFileSafely(const QString& name, const std::function<void(const TPutBytes& put)>& produce);
