// ZemoGph.h - the header a host includes: the engine class MWEngine with
// every type it hands out (MWEngine.h), the loading of a machine folder in one
// call (MachineFolder.h), and the library's version export.
//
// Who calls it: hosts built against the installed engine (examples/), and
// the library's own translation unit, which defines the version.
#pragma once

#include "MWEngine.h"
#include "MachineFolder.h"

namespace ZemoGph {
// The engine library's name and version, "ZemoGph MAJOR.MINOR".
extern "C" const char* ZemoGphVersion();
}  // namespace ZemoGph
