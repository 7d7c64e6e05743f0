// ZemoGph.cpp - the shared engine library's own translation unit: it holds the
// library's version text; the engine's modules come in whole from the static
// core so the tests can link them directly.
//
// Who calls it: the host, once, to check which engine it loaded.
// Never: do any work at load time.
#include "ZemoGph.h"
#include "ZemoGphVersion.h"

namespace ZemoGph {
extern "C" const char* ZemoGphVersion() { return kZemoGphVersionText; }
}  // namespace ZemoGph
