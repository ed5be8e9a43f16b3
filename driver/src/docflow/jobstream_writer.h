// The job commands: each KVD_ packet of the printer job stream, filled from the device block at the
// moment it is written and handed to the device's page output (the NT 4.0 driver writes it as a
// command frame of its intermediate stream, the user-mode driver into its job block).
#pragma once

#include <span>

#include "devdata.h"
#include "jobstream_format.h"

namespace tova::driver {

// The output paper's id (a device-mode paper code, or 580, 581, 582 for the custom papers).
WORD SelectPageFormat(const DEVDATA* pdev);

jobstream::BeginJob BeginJobFields(const DEVDATA& d);
jobstream::PageInfo PageInfoFields(const DEVDATA& d);
jobstream::BeginPage BeginPageFields(const DEVDATA& d);

// Writes one job packet (as a command frame {7, packet length, packet} in the intermediate stream);
// false when the packet is too long or the write failed.
bool WriteCommand(DEVDATA* pdev, std::span<const BYTE> packet);

bool KVD_BeginJob(DEVDATA* pdev);
bool KVD_PageInfo(DEVDATA* pdev);
bool KVD_BeginPage(DEVDATA* pdev);
bool KVD_BeginData(DEVDATA* pdev);
bool KVD_EndPage(DEVDATA* pdev);
bool KVD_JCEndPage(DEVDATA* pdev);
bool KVD_EndJob(DEVDATA* pdev);

}  // namespace tova::driver
