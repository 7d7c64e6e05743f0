// Sealed data frames for the transport tests: sequence seq, instance 7,
// acknowledging 127, and `payload` bytes of a pattern that depends on seq,
// so that a frame arriving whole and in its place can be told apart.
#pragma once

#include "DataLinkFrame.h"

namespace nxtest {

inline TS_FRAME dataFrame(u8 seq, u32 payload) {
    TS_FRAME f{};
    for (u32 i = 0; i < payload; ++i) f.Bytes[kFrameDataOffset + 4 + i] = static_cast<u8>(seq * 7 + i);
    frameSetWord(f.Bytes, kFrameDataOffset + 4 + payload, 3, fk_data);
    frameSetSeq(f.Bytes, seq);
    frameSetAck(f.Bytes, 127);
    frameSetInst(f.Bytes, 7);
    sealFrame(&f);
    return f;
}

}  // namespace nxtest
