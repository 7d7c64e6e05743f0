// The recording checksum of the register tests (defined in Reg_mem_test.cpp).
#pragma once

#include "NxTypes.h"

#include <utility>
#include <vector>

namespace regtest {
extern std::vector<std::pair<u32, u32>> gCheckCalls;
extern u32 gModelSum;
}  // namespace regtest
