// The settings library: values by section and key from the INI file NX_INI.
// Sections and keys match without regard to case; a value too long for the
// caller's buffer counts as missing; an integer value without digits gives the
// default. Read from any thread of any process, at start-up and later.
#pragma once

#include "NxTypes.h"

extern "C" {

// The key's value as a 32-bit integer (decimal, or hex with 0x), or the default.
i32 ENVGetProfileInt(const char* section, const char* key, i32 defaultValue);

// Fills buffer (bufferSize bytes, zero-terminated) with the value, or with the
// default text when the key is missing or its value does not fit.
void ENVGetProfileString(const char* section, const char* key, const char* defaultText,
                         char* buffer, u32 bufferSize);

// 0 when the key exists and buffer holds its value; nonzero when it is missing.
// The caller's buffer is 128 bytes for COM/BAUD and COM/CHKDATA and 260 for
// every other key; a longer value counts as missing.
i32 ENVGetString(const char* section, const char* key, char* buffer);
}

// Our own callers pass their buffer size.
i32 envGetStringSized(const char* section, const char* key, char* buffer, u32 bufferSize);
