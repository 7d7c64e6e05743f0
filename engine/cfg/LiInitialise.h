// LiInitialise.h - the engine's kit start-up, shut-down and diagnostic
// callback: LiInitialiseOptioned, LiTerminate, DiagnosticHandler.
//
// Who calls it: the MWEngine constructor (start-up, once per engine, before any
// other kit call) and its release path (shut-down, after every kit object is
// destroyed, whether or not start-up succeeded); the probe and the tests.
// Never: show anything for a failure other than a module start; stop on a
// missing messages file.
#pragma once

#include "Kit.h"

#include <functional>
#include <span>
#include <string_view>

namespace ZemoGph {

// The form of the kit's diagnostic callback.
using DiagnosticHandlerFn = ZemoKit::LiDiagnosticCallback;

// Starts the kit: initialise, messages file, handler, LI_DEBUG and LI_FREE_LIST,
// core start, then every module of kitModuleTable() in order (installed and
// started one by one; the driver mode control follows the driver module).
// Answers 0 or the kit status of the step that failed; a module that fails to
// start gives one notice naming it and its status, and the modules after it are not
// installed.
u32 LiInitialiseOptioned(DiagnosticHandlerFn handler, u32 driverMode);
// Closes the messages file, releases the kept texts, ends the kit.
u32 LiTerminate();
// The engine's diagnostic callback: kit diagnostics are neither shown nor logged.
void DiagnosticHandler(u32 module, u32 number, u32 severity, u32 count, ZemoKit::LtData* args);

// The messages file start-up hands to the kit.
inline constexpr std::string_view kDiagMessagesFile = ".\\Zemo.diagmsgs";
inline constexpr std::string_view kStartupErrorCaption = "LiInitialise error";

struct KitModule {
    ZemoKit::MwModuleEntry entry;
    const char* name;  // the entry's name, used in the failure notice
};
// The 27 module entries in installation order.
std::span<const KitModule> kitModuleTable();

// Who is told of a module that failed to start (the system's message box):
// caption and text. The default writes "caption: text" to stderr; null
// restores it.
using StartupNotifier = std::function<void(std::string_view caption, std::string_view text)>;
void setStartupNotifier(StartupNotifier notifier);

// Decimal conversion of an environment value: leading blanks skipped, an
// optional sign, digits up to the first other character; 0 without digits.
// Out-of-range values saturate at the 32-bit signed limits.
i32 envDecimal(const char* text);

}  // namespace ZemoGph
