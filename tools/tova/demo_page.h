// The demo's test page: frames, grey and black filled areas, a fan of lines, a disc and a ring, a
// checkerboard and two lines of block letters, drawn into the open sheet of an enabled VX-20 device
// with the driver's band lists and resource store (the drawing entries GDI calls are not there yet).
#pragma once

#include <string>

#include "devdata.h"

namespace tova::demo {

// Draws the test page on pdev's current sheet. False (with the reason) when a list or resource could
// not be made.
bool DrawTestPage(tova::driver::DEVDATA* pdev, std::string* error);

}  // namespace tova::demo
