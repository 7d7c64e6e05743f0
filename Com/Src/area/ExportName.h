// The names the library's exports are known by: one row shape for every table
// of decorated names (register calls, asynchronous requests, error texts,
// services, checksums, fast inputs, keys) and the one way a decorated name is
// spelled, so no table writes one by hand.
//
// A decorated name is an underscore, the function's name, "@" and the bytes of
// its arguments ("_read_regbyte@12"); an undecorated export has none; an RF_
// copy names the function it is (alias).
//
// Callers: the modules that own a table (once, at static initialisation), the
// PLC binding table (once per process), the export-list tests.
// Never: spell a decorated name outside NX_EXPORT_CALL / NX_EXPORT_ALIAS.
#pragma once

#include "NxTypes.h"

#include <cstddef>
#include <cstring>

struct ExportName {
    const char* name;
    const char* decorated;  // null for an undecorated export
    const char* alias;      // the function an RF_ name is, null for the others
};

// Rows of a table: a decorated call, a second decorated name of target, an
// undecorated export, an undecorated second name of target.
#define NX_EXPORT_CALL(name, bytes) ExportName{#name, "_" #name "@" #bytes, nullptr}
#define NX_EXPORT_ALIAS(name, bytes, target) ExportName{#name, "_" #name "@" #bytes, #target}
#define NX_EXPORT_PLAIN(name) ExportName{#name, nullptr, nullptr}
#define NX_EXPORT_PLAIN_ALIAS(name, target) ExportName{#name, nullptr, #target}

// The decorated name of `name` in a table, or null when the name is not in it
// or is exported undecorated.
inline const char* decoratedNameIn(const ExportName* table, u32 count, const char* name) {
    if (table == nullptr || name == nullptr) return nullptr;
    for (u32 i = 0; i < count; ++i)
        if (std::strcmp(table[i].name, name) == 0) return table[i].decorated;
    return nullptr;
}
