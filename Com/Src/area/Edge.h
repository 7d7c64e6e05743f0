// The C edge: every exported function of the library runs its body through
// one of the three guards below, so that nothing thrown below the boundary
// (an allocation that fails, a thread or a lock that cannot be made) ever
// crosses into a caller that only knows C. Each guard turns an escaping
// exception into the function's own failure result:
//
//   edgeCode(body)            a function that answers 0 or a system code:
//                             4110 ("insufficient ram space") when memory ran
//                             out, 4103 ("com gen error") for anything else
//   edgeValue(failure, body)  a function that answers a value (a handle, a
//                             count, a flag, a pointer): its failure value
//   edgeVoid(body)            a function without a result: nothing escapes
//
// A module that keeps a last error of its own passes a note (a plain
// function) that records it when a guard caught something, so the caller
// that asks why finds a failure, never a success.
//
// Each guard also counts its thread as inside the library while the body
// runs (EdgeCall), so that the shut-down of a program a stop signal ends can
// wait for its other threads to leave before it releases what they use
// (edgeCallersLeft); a call that begins once that stop is on is refused with
// the guard's failure result (4098, "not inizialized resource", for a code)
// and touches nothing. The straight local register read is the one body
// that runs uncounted (edgeCodeUncounted): it touches only the views and the
// fields that such a shut-down leaves as they are.
//
// Callers: every NXAPI function, on every call. The guards cost nothing on
// the path that does not throw (the body is inlined, the handler is cold)
// but two stores and a load of this thread's own words.
// Never: let an exception out; turn a failure into a result that reads as
// success.
#pragma once

#include "NxErrors.h"
#include "NxTypes.h"
#include "Win32.h"

#include <atomic>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace edge {

// Whether one thread is inside a library call now: a cache line of its own,
// since its thread writes it at every call. Never freed: a thread that ends
// gives it to the next one (edgeCallersLeft reads the list without a lock).
struct alignas(64) Presence {
    std::atomic<u32> inside{0};  // a count instead where `shared`
    std::atomic<u32> taken{0};
    bool shared = false;         // the one kept for threads no record could be made for
    Presence* next = nullptr;
};

struct ThreadEdge {
    Presence* presence;
    u32 depth;  // nested guards of this thread; only the outermost counts it
};
extern constinit thread_local ThreadEdge tEdge;

Presence* enlistThread() noexcept;  // this thread's record, made or reused
bool refuseCall() noexcept;         // a stop is on: whether this thread's call is refused

}  // namespace edge

// This thread inside the library for the guard's life (the outermost one
// of a thread counts it); admitted() false: the call is refused.
class EdgeCall {
public:
    // edge::tEdge is named at each use, never bound to a reference: the
    // null check of the undefined-behaviour sanitizer on a bound
    // thread-local address reads flags the linker's relaxation of that
    // address does not set.
    EdgeCall() noexcept {
        if (edge::tEdge.depth++ != 0) return;
        edge::Presence* p = edge::tEdge.presence != nullptr ? edge::tEdge.presence : edge::enlistThread();
        if (!p->shared) [[likely]]
            p->inside.store(1, std::memory_order_relaxed);
        else
            p->inside.fetch_add(1, std::memory_order_relaxed);
        // Before the look at the stop word (edgeCallersLeft pairs it with a
        // process-wide barrier: either the stop's shut-down sees this thread
        // inside, or this thread sees the stop).
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (Win::processStopping()) [[unlikely]]
            if (edge::refuseCall()) {
                leave();
                admitted_ = false;
            }
    }
    ~EdgeCall() {
        if (admitted_) leave();
    }
    EdgeCall(const EdgeCall&) = delete;
    EdgeCall& operator=(const EdgeCall&) = delete;
    bool admitted() const { return admitted_; }

private:
    static void leave() noexcept {
        if (--edge::tEdge.depth != 0) return;
        edge::Presence* p = edge::tEdge.presence;
        if (!p->shared) [[likely]]
            p->inside.store(0, std::memory_order_release);
        else
            p->inside.fetch_sub(1, std::memory_order_release);
    }
    bool admitted_ = true;
};

// For the shut-down of a program a stop signal ends, from its own thread
// (outside every guard), once the stop is on: waits until no thread is
// inside the library, at most boundMs; false when one still is then, or
// when the process-wide barrier the look needs is not to be had.
bool edgeCallersLeft(u32 boundMs);

// The system code of the exception being handled (call only inside a catch).
inline u32 edgeCurrentCode() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return kErrInsufficientRamSpace;
    } catch (const std::length_error&) {
        return kErrInsufficientRamSpace;
    } catch (...) {
        return kErrComGenError;
    }
}

using EdgeNote = void (*)();

template <class Body>
inline u32 edgeCodeUncounted(Body&& body, EdgeNote note = nullptr) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        if (note) note();
        return edgeCurrentCode();
    }
}

template <class Body>
inline u32 edgeCode(Body&& body, EdgeNote note = nullptr) noexcept {
    EdgeCall call;
    if (!call.admitted()) [[unlikely]]
        return kErrNotInizializedResource;
    return edgeCodeUncounted(std::forward<Body>(body), note);
}

template <class Body>
inline std::invoke_result_t<Body&> edgeValue(std::type_identity_t<std::invoke_result_t<Body&>> failure, Body&& body,
                                             EdgeNote note = nullptr) noexcept {
    EdgeCall call;
    if (!call.admitted()) [[unlikely]]
        return failure;
    try {
        return body();
    } catch (...) {
        if (note) note();
        return failure;
    }
}

template <class Body>
inline void edgeVoid(Body&& body, EdgeNote note = nullptr) noexcept {
    EdgeCall call;
    if (!call.admitted()) [[unlikely]]
        return;
    try {
        body();
    } catch (...) {
        if (note) note();
    }
}
