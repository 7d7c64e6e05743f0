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
// Callers: every NXAPI function, on every call. The guards cost nothing on
// the path that does not throw (the body is inlined, the handler is cold).
// Never: let an exception out; turn a failure into a result that reads as
// success.
#pragma once

#include "NxErrors.h"
#include "NxTypes.h"

#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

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
inline u32 edgeCode(Body&& body, EdgeNote note = nullptr) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        if (note) note();
        return edgeCurrentCode();
    }
}

template <class Body>
inline std::invoke_result_t<Body&> edgeValue(std::type_identity_t<std::invoke_result_t<Body&>> failure, Body&& body,
                                             EdgeNote note = nullptr) noexcept {
    try {
        return body();
    } catch (...) {
        if (note) note();
        return failure;
    }
}

template <class Body>
inline void edgeVoid(Body&& body, EdgeNote note = nullptr) noexcept {
    try {
        body();
    } catch (...) {
        if (note) note();
    }
}
