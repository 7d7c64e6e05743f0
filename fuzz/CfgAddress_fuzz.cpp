// Fuzz target: PLC address, range and position texts (from machine
// configuration values). Parses the text in every memory model, reads and
// writes it over a small image, which must stay in bounds.
#include "MemManager.h"

#include <cstdint>
#include <string>

using namespace ZemoMem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MemManager m;
    m.LoadMemoryImage(std::vector<u8>(64, 0x5A));
    for (int model = 0; model < 2; ++model) {
        for (bool hex : {false, true}) {
            m.SetMemoryModel(model, hex);
            MemoryAddress a;
            m.GetAddressAndType(text, a);
            m.GetValue(a);
            a.ActVal = 0x12345678;
            m.SetValue(a);
            m.UsingAddress(a);
            std::string t = text;
            m.GetAddressAndTypeAndDivider(t, a);
            MemoryAddressVector3 v;
            MemoryRangeVector3 r;
            try {
                m.DecodePlcRPositionCommand(text, v, r);
            } catch (const MemTextError&) {
            }
            m.GetValues(v);
            double x = 0, y = 0, z = 0;
            v.GetValues(x, y, z, true);
            r.Apply(x, y, z);
            MemoryRange range;
            range.Set(text);
        }
    }
    return 0;
}
