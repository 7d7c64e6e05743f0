// libFuzzer target: the kit's diagnostic-messages reader on arbitrary file
// content, for every kept message number and a few others; a found text must
// lie inside the input.
#include "KitDiag.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (u32 number : {0u, 1u, 2u, 3u, 5u, 10u, 4294967295u}) {
        std::string found;
        if (ZemoKit::kitDiagFindMessage(text, number, &found) && found.size() > size) std::abort();
    }
    return 0;
}
