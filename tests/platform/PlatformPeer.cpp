// nxplatpeer: the second process of the platform layer's tests. Each command
// does one thing in the namespace it inherits (NX_NS, NX_ROOT) and reports
// through its exit code; "hold" commands signal readiness and then wait to be
// killed.
//
// Callers: tests/Platform*_test.cpp, through Win::spawnProcess.
// Exit codes: 0 success, 10 time-out, 11 abandoned, 20 + lastError() % 50 on a
// failed call, 2 bad arguments; map-read exits with the byte read.
#include "PlatformInternal.h"
#include "Win32.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace Win;

namespace {

int failed() { return 20 + static_cast<int>(lastError() % 50); }

int waitResult(u32 r) {
    switch (r) {
    case kWaitObject0: return 0;
    case kWaitTimeout: return 10;
    case kWaitAbandoned: return 11;
    default: return failed();
    }
}

[[noreturn]] void holdForever() {
    for (;;) sleepMs(1000);
}

// Readiness without attaching the waiter: a file in NX_ROOT.
void markReady(const char* tag) { std::ofstream(rootDir() + "/" + tag) << "1"; }

u32 num(const char* s) { return static_cast<u32>(std::strtoul(s, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string cmd = argv[1];
    auto arg = [&](int i) -> const char* { return i + 2 < argc ? argv[i + 2] : nullptr; };
    if (nsAttach() != 0) return failed();

    if (cmd == "hold-mutex" && arg(1)) {   // name readyTag
        Handle m = createMutex(arg(0), false);
        if (!m || waitOne(m, kInfinite) != kWaitObject0) return failed();
        markReady(arg(1));
        holdForever();
    }
    if (cmd == "try-mutex" && arg(0)) {   // name
        Handle m = openMutex(arg(0));
        if (!m) return failed();
        const int r = waitResult(waitOne(m, 0));
        if (r == 0 || r == 11) releaseMutex(m);
        closeHandle(m);
        nsDetach();
        return r;
    }
    if (cmd == "post-sem" && arg(1)) {   // name count
        Handle s = openSemaphore(arg(0));
        if (!s || !releaseSemaphore(s, static_cast<i32>(num(arg(1))), nullptr)) return failed();
        closeHandle(s);
        nsDetach();
        return 0;
    }
    if (cmd == "wait-sem" && arg(1)) {   // name timeoutMs
        Handle s = openSemaphore(arg(0));
        if (!s) return failed();
        markReady("waiting");
        const int r = waitResult(waitOne(s, num(arg(1))));
        closeHandle(s);
        nsDetach();
        return r;
    }
    if (cmd == "post-die" && arg(0)) {   // name
        // A post of a semaphore (or a set of an event) of that name cut short
        // by a kill: its word is changed as the post changes it, and the
        // process dies before the wake that follows.
        Handle h = openSemaphore(arg(0));
        if (h != nullptr) {
            std::atomic_ref<u32>(h->rec->state.semaphore.count).fetch_add(1);
        } else if ((h = openEvent(arg(0))) != nullptr) {
            std::atomic_ref<u32>(h->rec->state.event.signaled).store(1);
        } else {
            return failed();
        }
        ::raise(SIGKILL);
    }
    if (cmd == "set-event" && arg(0)) {   // name
        Handle e = openEvent(arg(0));
        if (!e || !setEvent(e)) return failed();
        closeHandle(e);
        nsDetach();
        return 0;
    }
    if (cmd == "map-write" && arg(2)) {   // name offset byte
        Handle h = openMapping(arg(0));
        if (!h) return failed();
        auto* p = static_cast<u8*>(mapView(h));
        if (!p || num(arg(1)) >= mappingSize(h)) return failed();
        p[num(arg(1))] = static_cast<u8>(num(arg(2)));
        unmapView(p);
        closeHandle(h);
        nsDetach();
        return 0;
    }
    if (cmd == "map-read" && arg(1)) {   // name offset
        Handle h = openMapping(arg(0));
        if (!h) return 200;
        auto* p = static_cast<u8*>(mapView(h));
        if (!p || num(arg(1)) >= mappingSize(h)) return 201;
        const int v = p[num(arg(1))];
        unmapView(p);
        closeHandle(h);
        nsDetach();
        return v;
    }
    if (cmd == "open-mutex" && arg(0)) {   // name: 0 when it exists
        Handle m = openMutex(arg(0));
        const int r = m ? 0 : failed();
        if (m) closeHandle(m);
        nsDetach();
        return r;
    }
    if (cmd == "map-race" && arg(1)) {   // name size: 1 created, 0 opened
        // Start barrier: count in on "Ready", wait for the manual event "Go";
        // after the create, count out on "Done" and stay until "Exit".
        Handle ready = openSemaphore("Ready");
        Handle go = openEvent("Go");
        Handle done = openSemaphore("Done");
        Handle quit = openEvent("Exit");
        if (!ready || !go || !done || !quit) return failed();
        releaseSemaphore(ready, 1, nullptr);
        if (waitOne(go, 20000) != kWaitObject0) return 3;
        bool created = false;
        Handle h = createMapping(arg(0), num(arg(1)), &created);
        if (!h || mappingSize(h) != num(arg(1))) return failed();
        auto* p = static_cast<volatile u8*>(mapView(h));
        if (!p) return failed();
        (void)p[num(arg(1)) - 1];   // the last byte is there
        releaseSemaphore(done, 1, nullptr);
        if (waitOne(quit, 20000) != kWaitObject0) return 4;
        closeHandle(h);
        nsDetach();
        return created ? 1 : 0;
    }
    if (cmd == "hold-ns" && arg(0)) {   // readyTag: leaves objects behind when killed
        bool created = false;
        if (!createMutex("Stale", false) || !createMapping("StaleMap", 4096, &created) ||
            !createSemaphore("StaleSem", 1, 1))
            return failed();
        markReady(arg(0));
        holdForever();
    }
    if (cmd == "die-in-table" && arg(1)) {   // name readyTag
        // Dies holding the table mutex, halfway through making a record of
        // that name (kind written, no reference yet).
        auto* lock = new detail::TableLock;
        if (!lock->ok()) return failed();
        const u32 i = detail::allocRecord();
        detail::Record* r = detail::recordAt(i);
        if (!r) return failed();
        std::strncpy(r->name, arg(0), detail::kMaxNameBytes);
        r->refs = 0;
        r->kind = detail::kKindSemaphore;
        markReady(arg(1));
        holdForever();
    }
    if (cmd == "attach") {   // attach, create one object and detach cleanly
        if (!createEvent("Passing", true, false)) return failed();
        nsDetach();
        return 0;
    }
    return 2;
}
