// The process's table of named semaphores: 243 slots whose numbers are the same
// in every process. The shared queue records keep each semaphore's slot and
// name, so a later process opens the semaphore by name into the same slot and a
// post in one process wakes a waiter in another.
//
// Callers: the pool and port queues (every wait and wake), the CN start-up
// signal, process detach (CloseComHandle). Slots are filled at start-up only.
//
// Never: write past slot 242; wait with the global lock held (callers give the
// lock up first).
#include "ComInternal.h"

#include "Edge.h"
#include <cstdio>

namespace {

bool validSlot(i32 slot) { return slot >= 0 && slot < kNumSemaphores; }

u32 waitResult(u32 r) {
    if (r == Win::kWaitObject0) return 0;
    if (r == Win::kWaitTimeout) return Win::kWaitTimeout;
    if (r == Win::kWaitAbandoned) return Win::kWaitAbandoned;
    u32 e = Win::lastError();
    return e != 0 ? e : Win::kErrorInvalidHandle;
}

}  // namespace

Win::Handle semHandle(i32 slot) { return validSlot(slot) ? gProc.ArrSemaphoreHandle[slot] : nullptr; }

u32 semWait(i32 slot, u32 timeoutMs) {
    Win::Handle h = semHandle(slot);
    if (h == nullptr) return Win::kErrorInvalidHandle;
    return waitResult(Win::waitOne(h, timeoutMs));
}

u32 semPost(i32 slot) {
    Win::Handle h = semHandle(slot);
    if (h == nullptr) return Win::kErrorInvalidHandle;
    if (Win::releaseSemaphore(h, 1, nullptr)) return 0;
    u32 e = Win::lastError();
    return e != 0 ? e : Win::kErrorInvalidHandle;
}

NXAPI int32_t WinCreateSemaphore(char* name) {
    return edgeValue(-1, [&]() -> int32_t {
        if (name == nullptr) return -1;
        GlobalLock g;
        i32 slot = gProc.NumSemaphore + 1;
        if (!validSlot(slot)) return -1;  // the table is full
        if (name[0] != 'S') std::snprintf(name, 10, "S_GEN%u", static_cast<unsigned>(slot) % 1000u);  // slot < 243
        gProc.NumSemaphore = slot;
        // A failed creation leaves the slot empty; waits on it then fail.
        gProc.ArrSemaphoreHandle[slot] = Win::createSemaphore(name, 0, 0x0FFFFFFF);
        return slot;
    });
}

NXAPI uint32_t WinOpenSemaphore(const char* name, int32_t slot) {
    return edgeValue(Win::kErrorNotEnoughMemory, [&]() -> uint32_t {
        if (name == nullptr || !validSlot(slot)) return Win::kErrorInvalidParameter;
        GlobalLock g;
        Win::Handle h = Win::openSemaphore(name);
        if (h == nullptr) {
            u32 e = Win::lastError();
            return e != 0 ? e : Win::kErrorFileNotFound;
        }
        if (gProc.ArrSemaphoreHandle[slot]) Win::closeHandle(gProc.ArrSemaphoreHandle[slot]);
        gProc.ArrSemaphoreHandle[slot] = h;
        if (slot > gProc.NumSemaphore) gProc.NumSemaphore = slot;
        return 0;
    });
}

NXAPI uint32_t PendSemaphore(int32_t slot, uint32_t timeoutMs, uint32_t* error) {
    return edgeValue(Win::kErrorNotEnoughMemory, [&]() -> uint32_t {
        u32 e = semWait(slot, timeoutMs == 0 ? Win::kInfinite : timeoutMs);
        if (error) *error = e;
        return e;
    });
}

NXAPI int32_t PendMultiSemaphore(uint32_t count, const int32_t* slots, uint32_t timeoutMs,
                                 uint32_t* error) {
    return edgeValue(-1, [&]() -> int32_t {
        if (count == 0 || count > Win::kMaxWaitObjects || slots == nullptr) {
            if (error) *error = Win::kErrorInvalidParameter;
            return -1;
        }
        Win::Handle handles[Win::kMaxWaitObjects];
        for (u32 i = 0; i < count; ++i) {
            handles[i] = semHandle(slots[i]);
            if (handles[i] == nullptr) {
                if (error) *error = Win::kErrorInvalidHandle;
                return -1;
            }
        }
        u32 r = Win::waitAny(count, handles, timeoutMs == 0 ? Win::kInfinite : timeoutMs);
        if (r < count) {
            if (error) *error = 0;
            return static_cast<i32>(r);
        }
        if (error) *error = waitResult(r);
        return -1;
    });
}

NXAPI uint32_t PostSemaphore(int32_t slot, uint32_t* error) {
    return edgeValue(Win::kErrorNotEnoughMemory, [&]() -> uint32_t {
        u32 e = semPost(slot);
        if (error) *error = e;
        return e;
    });
}

NXAPI void CloseComHandle(void) {
    edgeVoid([&] {
        for (i32 i = 0; i <= gProc.NumSemaphore && i < kNumSemaphores; ++i) {
            if (gProc.ArrSemaphoreHandle[i]) Win::closeHandle(gProc.ArrSemaphoreHandle[i]);
            gProc.ArrSemaphoreHandle[i] = nullptr;
        }
        gProc.NumSemaphore = -1;
    });
}
