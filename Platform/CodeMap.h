// Code mappings of the operating-system layer: private memory a process
// writes machine code into and then runs, never writable and executable at
// once.
//
// Callers: the refresh code generator (one mapping per generated buffer, at
// every declaration; one probe per process).
// States: none --codeMap--> writable --codeSeal--> executable --codeUnmap--> none.
// Never: make a mapping executable while it is writable; move a mapping (the
// code in it is position-dependent).
#pragma once

#include "NxTypes.h"

#include <cstddef>

namespace Win {

struct CodeMapping {
    u8* base = nullptr;   // page-aligned
    size_t bytes = 0;     // whole pages
};

// The size of one page of memory.
size_t codePageBytes();
// Writable memory of at least `bytes`, whole pages, populated at once. False
// when there is no memory.
bool codeMap(size_t bytes, CodeMapping* m);
// Makes the mapping executable and read-only. False when the system refuses
// executable memory to this process.
bool codeSeal(const CodeMapping& m);
// Returns the memory; the mapping is empty afterwards.
void codeUnmap(CodeMapping* m);
// Whether this process may run code it wrote (one page is mapped, sealed and
// returned). A failure to get memory is not a refusal: true then.
bool codeExecutionAllowed();

}  // namespace Win
