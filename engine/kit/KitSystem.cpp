// KitSystem.cpp - the kit's system layer: initialise, start and terminate,
// module installation and start, controls, callbacks, thread registration,
// files through the path layer, the live-object counters and the start-up
// fault injection the tests and the probe use.
//
// Who calls it: the engine's start-up and shut-down (once per engine), the
// probe, the tests; MwFileOpen/MwFileClose also at stock and model file I/O.
// Never: throw out of a call, leave a file open after the last terminate,
// start a module that was not installed.
//
// System states:
//
//   down --MwSystemInitialise--> initialised --MwSystemStart--> core started
//     ^                             (count+1)                    (modules start
//     |                                                           as installed)
//     +---- MwSystemTerminate with the count back at 0 (frees everything) ----+
#include "KitState.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ZemoKit {

// A function-local static is built on first use, so a call during static initialisation already
// finds it. It must be recursive: MwSystemStart holds it while moduleEntry and kitModuleName lock
// it again on the same thread.
std::recursive_mutex& kitMutex() {
    static std::recursive_mutex m;
    return m;
}

KitState& kitState() {
    static KitState* s = new KitState();  // never destroyed: calls may come from static destructors
    return *s;
}

// Takes no lock itself, so callers hold the kit mutex. From 10000 lines on, new ones are dropped
// and the earliest kept, until the next first MwSystemInitialise empties the list.
void kitTrace(std::string line) {
    KitState& st = kitState();
    if (st.trace.size() < 10000) st.trace.push_back(std::move(line));
}

// Path rule of the platform layer: '\' becomes '/', a relative path stays
// relative to the working directory (a leading ".\" is "./").
std::string kitHostPath(std::string_view name) {
    // Works on a copy, since a string_view cannot be changed in place: ".\parts\a.stl" comes out
    // as "./parts/a.stl".
    std::string out(name);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

namespace {

// The injected failure for a start of `name`, or 0.
LtStatus injectedFailure(std::string_view name) {
    // The match is exact and case-sensitive. Matching does not use the failure up, so every retry
    // fails the same way until the name is changed or emptied.
    KitState& st = kitState();
    return (!st.failName.empty() && st.failName == name) ? st.failStatus : kLtStatusSuccess;
}

// Every module entry: answers its name, and starts (doing nothing of its own:
// the kit's state is made on demand) unless a failure is injected for it.
LtStatus moduleEntry(const char* name, LtNat32 info, LtData* value) {
    KitLock lock(kitMutex());
    switch (info) {
    case kMwModuleName:
        if (!value) return kLtStatusBadArgument;
        *value = LtData::ofPointer(const_cast<char*>(name));
        // The name goes out as a plain pointer without a copy. It comes from a string literal in
        // ZEMOKIT_ENTRY, so it stays valid for the whole run.
        return kLtStatusSuccess;
    case kMwModuleStart:
        return injectedFailure(name);
    case kMwModuleTerminate:
        return kLtStatusSuccess;
    default:
        return kLtStatusBadArgument;
    }
}

// Takes "name" or "name:status", split at the first colon. An unset or empty variable leaves a
// failure set through kitFailModuleStart in force; any other value replaces it.
void readFailEnvironment() {
    const char* env = std::getenv("ZEMOKIT_FAIL_MODULE");
    if (!env || !*env) return;
    std::string v(env);
    LtStatus status = kLtStatusModuleFailed;
    auto colon = v.find(':');
    if (colon != std::string::npos) {
        char* end = nullptr;
        unsigned long s = std::strtoul(v.c_str() + colon + 1, &end, 10);
        // Only a whole decimal number from 1 to 0xFFFFFFFF replaces the default. "LiEntryRender:6"
        // fails with 6, while "LiEntryRender:0", "LiEntryRender:" and "LiEntryRender:6x" all keep
        // kLtStatusModuleFailed, because 0 would read as success.
        if (end && *end == '\0' && s != 0 && s <= 0xFFFFFFFFul) status = static_cast<LtStatus>(s);
        v.resize(colon);
    }
    kitState().failName = v;
    kitState().failStatus = status;
}

// Frees every object left (the last terminate), children before parents.
void freeEverything() {
    KitState& st = kitState();
    // Sessions and then primitives go before the materials, because session solids and primitives
    // hold user references to materials. Clearing the file records closes streams their callers
    // left open.
    for (LtSession s : st.sessions.handles()) LiSessionDestroy(s);
    for (LtPrim p : st.prims.handles()) destroyPrimitive(p);
    st.profiles.clear();
    st.transforms.clear();
    st.materials.clear();
    st.files.clear();
}

}  // namespace

// The stringised function name is at once the answer to kMwModuleName, the text in the trace and
// the name a failure is injected by. Each entry is a function of its own, so MwInstallModule can
// tell modules apart by pointer.
#define ZEMOKIT_ENTRY(fn) \
    LtStatus fn(LtNat32 info, LtData* value) { return moduleEntry(#fn, info, value); }
ZEMOKIT_ENTRY(MwEntryMemory)
ZEMOKIT_ENTRY(MwEntryDriver)
ZEMOKIT_ENTRY(MwEntryView)
ZEMOKIT_ENTRY(MwEntryGeometry)
ZEMOKIT_ENTRY(MwEntryTransforms)
ZEMOKIT_ENTRY(MwEntryShader)
ZEMOKIT_ENTRY(MwEntryDriverLwi)
ZEMOKIT_ENTRY(MwEntryDriverBmp)
ZEMOKIT_ENTRY(MwEntryDriverPng)
ZEMOKIT_ENTRY(MwEntryDriverTga)
ZEMOKIT_ENTRY(MwEntryDriverTif)
ZEMOKIT_ENTRY(MwEntryDriverJPG)
ZEMOKIT_ENTRY(LiEntryMachineWorks)
ZEMOKIT_ENTRY(LiEntryRender)
ZEMOKIT_ENTRY(LiEntryRenderOpenGL)
ZEMOKIT_ENTRY(LiEntryMachineWorksBRep)
ZEMOKIT_ENTRY(LiEntryMWProfileOperations)
ZEMOKIT_ENTRY(LiEntryMachineWorksClash)
ZEMOKIT_ENTRY(LiEntryMachineWorksGouge)
ZEMOKIT_ENTRY(LiEntryMWPickingOperations)
ZEMOKIT_ENTRY(LiEntryVisicut)
ZEMOKIT_ENTRY(LiEntryVisicut5Axis)
ZEMOKIT_ENTRY(LiEntryVisicutKinematics)
ZEMOKIT_ENTRY(LiEntrySolidOperations)
ZEMOKIT_ENTRY(LiEntryMWSolidClosing)
ZEMOKIT_ENTRY(LiEntrySamplecutBase)
ZEMOKIT_ENTRY(LiEntryMWUtilities)
#undef ZEMOKIT_ENTRY

const char* kitModuleName(MwModuleEntry entry) {
    // Gives an empty string, never null, for a null entry or one that does not answer with a raw
    // pointer, so callers can append the result directly.
    if (!entry) return "";
    // Every entry answers its own name.
    LtData v;
    if (entry(kMwModuleName, &v) == kLtStatusSuccess && v.asPointer()) return static_cast<const char*>(v.asPointer());
    return "";
}

LtStatus MwSystemInitialise() {
    KitLock lock(kitMutex());
    KitState& st = kitState();
    if (st.initCount == 0) {
        // The trace is emptied here and not at terminate, so the record of a finished run can
        // still be read until the next one begins.
        st.trace.clear();
        readFailEnvironment();
        kitTrace("MwSystemInitialise");
        // Returns before the count goes up, so after an injected failure the system is still down
        // and MwSystemStart answers kLtStatusNotInitialised.
        if (LtStatus s = injectedFailure("MwSystemInitialise")) return s;
    } else {
        kitTrace("MwSystemInitialise");
    }
    ++st.initCount;
    return kLtStatusSuccess;
}

LtStatus MwSystemStart() {
    KitLock lock(kitMutex());
    KitState& st = kitState();
    if (st.initCount == 0) return kLtStatusNotInitialised;
    if (!st.coreStarted) {
        if (LtStatus s = injectedFailure("MwSystemStart")) {
            kitTrace("MwSystemStart failed");
            return s;
        }
        st.coreStarted = true;
        kitTrace("MwSystemStart");
    }
    // Can be called repeatedly: modules already started are skipped. With A, B and C installed and
    // B failing, A stays started and C is not tried; the next call begins again at B. A module
    // installed after a start also waits here for the next call.
    for (ModuleRecord& m : st.modules) {
        if (m.started) continue;
        LtStatus s = m.entry(kMwModuleStart, nullptr);
        if (s != kLtStatusSuccess) {
            kitTrace(std::string("start failed ") + kitModuleName(m.entry));
            return s;
        }
        m.started = true;
        kitTrace(std::string("start ") + kitModuleName(m.entry));
    }
    return kLtStatusSuccess;
}

LtStatus MwSystemTerminate() {
    KitLock lock(kitMutex());
    KitState& st = kitState();
    if (st.initCount == 0) return kLtStatusNotInitialised;
    kitTrace("MwSystemTerminate");
    // Calls nest: after two initialises the first terminate takes the count from 2 to 1 and frees
    // nothing, and the second does the work below.
    if (--st.initCount > 0) return kLtStatusSuccess;
    // Modules get their terminate call while the kit's objects still exist, in installation order,
    // and only if their start succeeded.
    for (ModuleRecord& m : st.modules)
        if (m.started) m.entry(kMwModuleTerminate, nullptr);
    freeEverything();
    // Installed modules, controls and callbacks are forgotten, so the next run must set them up
    // again. The injected failure is not reset.
    st.modules.clear();
    st.controls.clear();
    st.callbacks.clear();
    st.diagTexts.clear();
    st.coreStarted = false;
    st.threads = 0;
    return kLtStatusSuccess;
}

LtStatus MwInstallModule(MwModuleEntry entry) {
    KitLock lock(kitMutex());
    KitState& st = kitState();
    if (!entry) return kLtStatusBadArgument;
    if (st.initCount == 0) return kLtStatusNotInitialised;
    for (const ModuleRecord& m : st.modules)
        if (m.entry == entry) return kLtStatusSuccess;  // installed once
    st.modules.push_back(ModuleRecord{entry, false});
    kitTrace(std::string("install ") + kitModuleName(entry));
    return kLtStatusSuccess;
}

LtStatus MwControlSet(u32 code, const LtData& value) {
    KitLock lock(kitMutex());
    KitState& st = kitState();
    if (st.initCount == 0) return kLtStatusNotInitialised;
    // A later value for the same code replaces the earlier one. A pointer value is stored as the
    // bare pointer, so what it points to stays the caller's.
    st.controls[code] = value;
    char buf[64];
    std::snprintf(buf, sizeof buf, "control 0x%X", code);
    kitTrace(buf);
    return kLtStatusSuccess;
}

LtStatus MwControlGet(u32 code, LtData* value) {
    KitLock lock(kitMutex());
    if (!value) return kLtStatusBadArgument;
    KitState& st = kitState();
    auto it = st.controls.find(code);
    // A code that was never set, or was dropped by the last terminate, ends here with *value
    // untouched.
    if (it == st.controls.end()) return kLtStatusNotFound;
    *value = it->second;
    return kLtStatusSuccess;
}

LtStatus MwCallBackSet(u32 code, LiDiagnosticCallback callback) {
    KitLock lock(kitMutex());
    KitState& st = kitState();
    if (st.initCount == 0) return kLtStatusNotInitialised;
    st.callbacks[code] = callback;
    char buf[64];
    std::snprintf(buf, sizeof buf, "callback 0x%X", code);
    kitTrace(buf);
    return kLtStatusSuccess;
}

LiDiagnosticCallback kitDiagnosticCallback() {
    KitLock lock(kitMutex());
    auto& cbs = kitState().callbacks;
    auto it = cbs.find(LI_CALL_DIAGNOSTIC);
    // Null means no callback, whether none was set or a null one was stored, so the caller tests
    // the result before calling it.
    return it == cbs.end() ? nullptr : it->second;
}

LtStatus MwThreadRegister() {
    KitLock lock(kitMutex());
    // Only a count is kept, not which thread registered. The last terminate sets it to 0, so an
    // unregister after that answers kLtStatusFailed.
    ++kitState().threads;
    return kLtStatusSuccess;
}

LtStatus MwThreadUnregister() {
    KitLock lock(kitMutex());
    KitState& st = kitState();
    if (st.threads == 0) return kLtStatusFailed;
    --st.threads;
    return kLtStatusSuccess;
}

u32 kitRegisteredThreads() {
    KitLock lock(kitMutex());
    return kitState().threads;
}

LtFile MwFileOpen(std::string_view name, u32 mode) {
    KitLock lock(kitMutex());
    // An empty name, an unknown mode, a failed open and a failed allocation all give the same null
    // handle. An initialised system is not required.
    if (name.empty() || (mode != kMwFileRead && mode != kMwFileWrite)) return {};
    std::string path = kitHostPath(name);
    std::FILE* f = std::fopen(path.c_str(), mode == kMwFileRead ? "rb" : "wb");
    if (!f) return {};
    auto obj = std::unique_ptr<FileObj>(new (std::nothrow) FileObj);
    if (!obj) {
        // No record owns the stream yet, so it has to be closed by hand; once obj->stream is set,
        // the FileObj destructor does it.
        std::fclose(f);
        return {};
    }
    obj->stream = f;
    obj->path = path;
    obj->mode = mode;
    kitTrace("open " + path);
    return kitState().files.add(std::move(obj));
}

LtStatus MwFileClose(LtFile file) {
    KitLock lock(kitMutex());
    auto obj = kitState().files.take(file);
    if (!obj) return kLtStatusBadHandle;
    kitTrace("close " + obj->path);
    return kLtStatusSuccess;  // the record's destructor closes the stream
}

u32 kitLiveObjects(KitKind kind) {
    KitLock lock(kitMutex());
    KitState& st = kitState();
    switch (kind) {
    case KitKind::File: return st.files.live();
    case KitKind::Transform: return st.transforms.live();
    case KitKind::Material: return st.materials.live();
    case KitKind::Primitive: return st.prims.live();
    case KitKind::Profile: return st.profiles.live();
    case KitKind::Session: return st.sessions.live();
    case KitKind::SessionPrim: return st.sessionPrims.live();
    case KitKind::Assembly: return st.assemblies.live();
    case KitKind::MachineAxis: return st.axes.live();
    case KitKind::Viewport: return st.viewports.live();
    // Reached for Pointer and Count, which have no registry.
    default: return 0;
    }
}

u32 kitLiveObjectsTotal() {
    u32 n = 0;
    // Starts at 1 to skip Pointer and stops before Count, which covers the ten object kinds. A new
    // kind also needs its case in kitLiveObjects, or it counts as 0 here.
    for (u32 k = 1; k < static_cast<u32>(KitKind::Count); ++k) n += kitLiveObjects(static_cast<KitKind>(k));
    return n;
}

// An empty name switches injection off. Call it before the start it should affect; a set
// ZEMOKIT_FAIL_MODULE overrides it at the first initialise.
void kitFailModuleStart(std::string_view entryName, LtStatus status) {
    KitLock lock(kitMutex());
    kitState().failName = std::string(entryName);
    kitState().failStatus = entryName.empty() ? 0 : status;
}

std::vector<std::string> kitInstalledModules() {
    KitLock lock(kitMutex());
    std::vector<std::string> out;
    for (const ModuleRecord& m : kitState().modules) out.emplace_back(kitModuleName(m.entry));
    return out;
}

std::vector<std::string> kitStartedModules() {
    KitLock lock(kitMutex());
    std::vector<std::string> out;
    for (const ModuleRecord& m : kitState().modules)
        if (m.started) out.emplace_back(kitModuleName(m.entry));
    return out;
}

bool kitIsStarted() {
    KitLock lock(kitMutex());
    // Tells about the core only: it stays true when a module failed to start, and until the last
    // nested terminate.
    return kitState().initCount > 0 && kitState().coreStarted;
}

std::vector<std::string> kitSystemTrace() {
    KitLock lock(kitMutex());
    // Returns a copy made under the lock, so the caller can read it while other threads go on
    // tracing.
    return kitState().trace;
}

}  // namespace ZemoKit
