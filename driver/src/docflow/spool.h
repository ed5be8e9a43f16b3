// The spool write buffer of a device block: every byte of the intermediate stream goes through it to
// the engine's printer write. A failed or short write sets the write-failed bit; from then on nothing
// more is written.
#pragma once

#include <cstddef>

#include "devdata.h"

namespace tova::driver {

// Empties the buffer: count 0, position at the start, capacity 4096.
void InitWritebuf(DEVDATA* pdev);
// Appends to the buffer; data that does not fit the space left is written directly after a flush,
// in pieces of at most 4096 bytes. False when anything could not be written (or writing had failed).
bool SpoolWrite(DEVDATA* pdev, const void* data, std::size_t length);
// Writes out the buffered bytes and empties the buffer; false when that write failed.
bool SpoolFlush(DEVDATA* pdev);

}  // namespace tova::driver
