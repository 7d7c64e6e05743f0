// The kernel stand-in's run-time helpers: counted strings, pool memory, the
// debug print, and the shared name and time helpers of KernelInternal.h.
//
// Callers: drivers (string set-up at start, DbgPrint anywhere) and the
// other kernel files. Never: read a counted string past its Length.
#include "KernelInternal.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <ctime>

namespace Kern {

// Gives one char per WCHAR counted by Length, so a terminator isn't needed and a trailing partial
// unit is dropped. Anything from 0x80 up becomes a single '?', so distinct non-ASCII names can
// narrow to the same string.
std::string narrow(PCUNICODE_STRING s) {
    std::string out;
    if (s == nullptr || s->Buffer == nullptr) return out;
    const size_t n = s->Length / sizeof(WCHAR);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<u32>(s->Buffer[i]);
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, hence the step through
    // unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::wstring widen(const std::string& s) {
    std::wstring w;
    w.reserve(s.size());
    // Without the unsigned char step a byte such as 0xE9 could sign-extend instead of becoming
    // 0x00E9.
    for (char c : s) w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}

// Uses the monotonic clock so that setting the wall clock can't stretch or cut short a wait. 2 s
// and 350 ns give 20000003.
u64 interruptTime100ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 10000000ull + static_cast<u64>(ts.tv_nsec) / 100u;
}

namespace {
// System time in 100 ns units since 1601-01-01.
i64 systemTime100ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    constexpr i64 kEpochDelta = 116444736000000000ll;  // 1601 -> 1970
    return kEpochDelta + static_cast<i64>(ts.tv_sec) * 10000000ll + ts.tv_nsec / 100;
}
}  // namespace

// Turns a time-out into a deadline on the interruptTime100ns clock. False means no time-out was
// given and leaves the output unwritten: KeWaitForSingleObject then waits for ever,
// KeDelayExecutionThread refuses the call.
bool deadlineOf(const LARGE_INTEGER* timeout, u64* deadline100ns) {
    if (timeout == nullptr) return false;
    const u64 now = interruptTime100ns();
    const i64 q = timeout->QuadPart;
    // -50000 gives now + 50000, 5 ms ahead. A sum that wraps is pinned to UINT64_MAX, as a wrapped
    // deadline would look already expired.
    if (q <= 0) {
        // Relative (0 = poll). -INT64_MIN would overflow: clamp.
        const u64 rel = q == INT64_MIN ? static_cast<u64>(INT64_MAX) : static_cast<u64>(-q);
        *deadline100ns = now + rel < now ? UINT64_MAX : now + rel;
    } else {
        // The absolute time is converted once to a distance from the current system time, so later
        // wall clock changes don't move the deadline. A time already past gives now, which acts as
        // a poll.
        const i64 rel = q - systemTime100ns();
        *deadline100ns = rel <= 0 ? now : now + static_cast<u64>(rel);
    }
    return true;
}

void trace(const char* fmt, ...) {
    // The environment is read on the first call only; setting the variable later has no effect.
    static const bool on = std::getenv("NX_KDEBUG") != nullptr;
    if (!on) return;
    va_list ap;
    va_start(ap, fmt);
    std::fputs("kernel: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

}  // namespace Kern

extern "C" {

// Buffer points at Source itself, so Source must outlive Destination.
VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Destination == nullptr) return;
    if (Source == nullptr) {
        Destination->Length = Destination->MaximumLength = 0;
        Destination->Buffer = nullptr;
        return;
    }
    size_t bytes = std::wcslen(Source) * sizeof(WCHAR);
    // Largest whole number of WCHARs that still leaves room for a terminator in a USHORT. With a
    // 4-byte WCHAR: 65535 - 4 - 3 = 65528, and MaximumLength becomes 65532. Longer sources are
    // cut.
    constexpr size_t kMax = 0xFFFF - sizeof(WCHAR) - (0xFFFF % sizeof(WCHAR));
    if (bytes > kMax) bytes = kMax;
    Destination->Length = static_cast<USHORT>(bytes);
    Destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    Destination->Buffer = const_cast<PWSTR>(Source);
}

// Two null pointers compare equal, one null does not. Case folding covers a to z only, so accented
// letters must match exactly.
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN CaseInsensitive) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->Length != b->Length) return FALSE;
    const size_t n = a->Length / sizeof(WCHAR);
    for (size_t i = 0; i < n; ++i) {
        wchar_t x = a->Buffer[i], y = b->Buffer[i];
        if (CaseInsensitive) {
            if (x >= L'a' && x <= L'z') x = static_cast<wchar_t>(x - L'a' + L'A');
            if (y >= L'a' && y <= L'z') y = static_cast<wchar_t>(y - L'a' + L'A');
        }
        if (x != y) return FALSE;
    }
    return TRUE;
}

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    // A zero-byte request still allocates one byte, so null means only that memory ran out.
    return std::calloc(1, NumberOfBytes == 0 ? 1 : NumberOfBytes);
}
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) { return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 0); }
// The tag isn't checked, and either free function accepts memory from either allocator.
VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { std::free(P); }
VOID ExFreePool(PVOID P) { std::free(P); }

// Unlike trace, adds no prefix or newline; the caller's format must bring its own.
ULONG DbgPrint(const char* Format, ...) {
    static const bool on = std::getenv("NX_KDEBUG") != nullptr;
    if (!on || Format == nullptr) return 0;
    va_list ap;
    va_start(ap, Format);
    std::vfprintf(stderr, Format, ap);
    va_end(ap);
    return 0;
}

}  // extern "C"
