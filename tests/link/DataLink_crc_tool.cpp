// Reads lines of hexadecimal bytes on stdin and prints the data link's CRC of
// each (table and sliced forms, and the frame check of a sealed frame) as
// "tttt ssss f", for the independent check in DataLink_crc_check.py.
#include "DataLinkFrame.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

int main() {
    MakeCRCTable();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<u8> b;
        for (size_t k = 0; k + 1 < line.size(); k += 2) b.push_back(static_cast<u8>(std::stoul(line.substr(k, 2), nullptr, 16)));
        const u16 t = crc16Table(b.data(), static_cast<u32>(b.size()));
        const u16 s = crc16Sliced(b.data(), static_cast<u32>(b.size()));
        // The same bytes as the covered part of a frame: the seal must agree.
        int sealed = 2;
        if (b.size() >= 2 && b.size() + 2 <= kFrameMaxBytes) {
            TS_FRAME f{};
            std::memcpy(f.Bytes + 2, b.data(), b.size());
            frameSetWord(f.Bytes, static_cast<u32>(b.size() + 2), frameVer(f.Bytes), frameKind(f.Bytes));
            sealFrame(&f);
            sealed = CheckCRCFrame(&f) ? 1 : 0;
        }
        std::printf("%04x %04x %d\n", t, s, sealed);
    }
    return 0;
}
