// The Windows 95/98/Me port device "\\.\TOVM2LP<n>.VXD" (n = 1 to 3), which the 95/98/Me builds open
// for LPT1 to LPT3. It is not one of the system's deliverables; this stand-in takes the port control
// numbers themselves and carries each one to the NT port driver's device "\\.\TOVM2LP<n>" as that
// driver's device control, with the same data and results.
#pragma once

namespace tova::portdriver {

void InstallPortVxdStandIn();
void RemovePortVxdStandIn();

}  // namespace tova::portdriver
