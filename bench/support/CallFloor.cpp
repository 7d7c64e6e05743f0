// The floor of any read a program makes through a shared library: a
// function of a shared library of its own that does nothing but the load,
// built with the library's code options and called through the program's
// procedure linkage table, as read_regdword is.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) uint32_t nxbench_call_floor(const volatile uint32_t* p,
                                                                               uint32_t* out) {
    *out = *p;
    return 0;
}
