// Data-link diagnostics: the debug log "C:\DataLink.log" (event and frame
// lines, fatal errors), the raw-frame log "C:\DL.log", the statistics page on
// the console.
//
// Callers: the engine, after each picked event and for each frame sent or
// received, only when the debug mask asks for it; start-up and shut-down open
// and close the files (the channel server's engine only).
// Never: change the protocol; fail a step because a log cannot be written.
//
// Debug mask (PrintDebugInfo):
//   1  statistics page at every step (then no event lines)
//   2  an event line for every step that finds an event
//   4  the channel table log (written by the channel layer, not here)
//   8  a frame line for every frame sent and every good frame received
//   16 each frame line's frame also goes to the raw-frame log
// The raw-frame log is a plain concatenation of records: "Tx" or "Rx" (two
// bytes, no terminator), then the frame's FrameSize bytes; a reader finds each
// frame's length in its size word.
#include "DataLink.h"

#include "Win32.h"

#include <cstring>

// ---- files ---------------------------------------------------------------------------------

void DlLog::open(const DlConfig& cfg, u32 mask) {
    std::lock_guard<std::mutex> g(m_);
    if ((mask & (2u | 8u)) && dl_ == nullptr) {
        dl_ = std::fopen(Win::hostPath(cfg.logPath).c_str(), "wb");
        if (dl_ && (mask & 2u)) {
            static const char kHeader[] = "Tx [AckExpected   - NextFrameToSend]\r\nRx [FrameExpected - TooFar]\r\n\r\n";
            std::fwrite(kHeader, 1, sizeof kHeader - 1, dl_);
        }
    }
    if ((mask & 16u) && raw_ == nullptr) raw_ = std::fopen(Win::hostPath(cfg.rawLogPath).c_str(), "wb");
}

void DlLog::close() {
    std::lock_guard<std::mutex> g(m_);
    if (dl_) std::fclose(dl_);
    if (raw_) std::fclose(raw_);
    dl_ = raw_ = nullptr;
}

void DlLog::writeText(const char* text) {
    std::lock_guard<std::mutex> g(m_);
    if (dl_ == nullptr) return;
    std::fwrite(text, 1, std::strlen(text), dl_);
    std::fflush(dl_);
}

void DlLog::writeRaw(bool sent, const TS_FRAME* frame) {
    std::lock_guard<std::mutex> g(m_);
    if (raw_ == nullptr) return;
    u32 n = frameSize(frame->Bytes);
    if (n > kFrameMaxBytes) n = kFrameMaxBytes;
    std::fwrite(sent ? "Tx" : "Rx", 1, 2, raw_);
    std::fwrite(frame->Bytes, 1, n, raw_);
    std::fflush(raw_);
}

// ---- lines ---------------------------------------------------------------------------------

namespace {

void splitTick(u32 t, u32* h, u32* m, u32* s, u32* ms) {
    *h = t / 3600000u;
    *m = (t / 60000u) % 60u;
    *s = (t / 1000u) % 60u;
    *ms = t % 1000u;
}

}  // namespace

void DataLinkEngine::DumpFrame(u32 Type, const TS_FRAME* f) {
    if (!log_.dataLinkOpen()) return;
    char line[256];
    if (formatFrameLine(line, sizeof line, Type, f, ctx_.clock->now()) == 0) return;
    log_.writeText(line);
    log_.writeRaw(Type == 1, f);
}

void DataLinkEngine::DumpPrint(const char* text) {
    if (!log_.dataLinkOpen()) return;
    u32 h, m, s, ms;
    splitTick(ctx_.clock->now(), &h, &m, &s, &ms);
    char line[400];
    std::snprintf(line, sizeof line, "\r\nT=%2d:%2.2d:%2.2d.%3.3d, STR=%s", h, m, s, ms, text);
    log_.writeText(line);
}

void DataLinkEngine::DataLinkFatalError(const char* sError) {
    DumpPrint(sError);
    std::strncpy(info_->LastFatalErrorMsg, sError, sizeof info_->LastFatalErrorMsg - 1);
    info_->LastFatalErrorMsg[sizeof info_->LastFatalErrorMsg - 1] = 0;
}

void DataLinkEngine::DumpEvent(u32 event, s_datalink_instance* I, const u8* F) {
    if (!log_.dataLinkOpen() || event == ev_none || I == nullptr) return;
    char pre[16];
    std::snprintf(pre, sizeof pre, "[%2.2d]", F ? frameInst(F) : static_cast<u32>(I->Inst));
    const u32 AE = I->AckExpected, NFS = I->NextFrameToSend, FE = I->FrameExpected,
              TF = I->TooFar, OF = I->OldestFrame;
    char line[256];
    line[0] = 0;
    switch (event) {
    case ev_frame_arr:
        if (F == nullptr) return;
        switch (frameKind(F)) {
        case fk_data:
            std::snprintf(line, sizeof line,
                          "\r\n%s Tx[%3.3d - %3.3d] <- %3.3d               || Rx[%3.3d - %3.3d] <- %3.3d frame_arr data",
                          pre, AE, NFS, frameAck(F), FE, TF, frameSeq(F));
            break;
        case fk_ack:
            std::snprintf(line, sizeof line,
                          "\r\n%s Tx[%3.3d - %3.3d] <- %3.3d               || Rx[%3.3d - %3.3d] <- ___ frame_arr ack",
                          pre, AE, NFS, frameAck(F), FE, TF);
            break;
        case fk_nak:
            std::snprintf(line, sizeof line,
                          "\r\n%s Tx[%3.3d - %3.3d] <- %3.3d               || Rx[%3.3d - %3.3d] <- ___ frame_arr nack",
                          pre, AE, NFS, (frameAck(F) + 1u) & 127u, FE, TF);
            break;
        case fk_sync:
            std::snprintf(line, sizeof line, "\r\n%s                                    ||                      sync_request", pre);
            break;
        case fk_conn_nak:
            std::snprintf(line, sizeof line, "\r\n%s                                    ||                          conn_nak", pre);
            break;
        default:
            return;
        }
        break;
    case ev_higher_ver:
        std::snprintf(line, sizeof line, "\r\n%s                                          ||                      higher_ver", pre);
        break;
    case ev_cksum_err:
        std::snprintf(line, sizeof line, "\r\n%s                                          ||                      cksum_err", pre);
        break;
    case ev_timeout:
        std::snprintf(line, sizeof line, "\r\n%s Tx[%3.3d - %3.3d] -> %3.3d timeout       || Rx[%3.3d - %3.3d] -> %3.3d ",
                      pre, AE, NFS, OF, FE, TF, FE);
        break;
    case ev_sync_timeout:
        std::snprintf(line, sizeof line, "\r\n%s                      sync_timeout  ||", pre);
        break;
    case ev_sync_request:
        std::snprintf(line, sizeof line, "\r\n%s                      sync_request  ||", pre);
        break;
    case ev_nwk_layer_rdy:
        std::snprintf(line, sizeof line, "\r\n%s Tx[%3.3d - %3.3d] -> %3.3d nwk_layer_rdy || Rx[%3.3d - %3.3d] -> %3.3d ",
                      pre, AE, NFS, NFS, FE, TF, FE);
        break;
    case ev_ack_timeout:
        std::snprintf(line, sizeof line, "\r\n%s Tx[%3.3d - %3.3d] -> ___ ack_timeout   || Rx[%3.3d - %3.3d] -> %3.3d ",
                      pre, AE, NFS, FE, TF, FE);
        break;
    case ev_dump_nack:
        std::snprintf(line, sizeof line, "\r\n%s Tx[%3.3d - %3.3d] -> %3.3d dump_nack     || Rx[%3.3d - %3.3d] -> %3.3d ",
                      pre, AE, NFS, F ? (frameAck(F) + 1u) & 127u : 0u, FE, TF, FE);
        break;
    default:
        return;
    }
    log_.writeText(line);
}

void DataLinkEngine::PrintStatistics() {
    FILE* out = cfg_.console ? cfg_.console : Win::consoleStream();
    if (out == nullptr) return;  // the program shows no console lines
    const TS_DATALINK_STATS& s = info_->Stats;
    std::fwrite("\x1b[2J", 1, 4, out);
    std::fprintf(out, "\nStatistics \n");
    std::fprintf(out, "\tData Link Version:          %9d\n", info_->DataLinkVersion);
    std::fprintf(out, "\tTotal data bytes sent:      %9d\n", static_cast<i32>(s.TotalBytesSent));
    std::fprintf(out, "\tTotal data frames sent:     %9d\n", s.DataSent);
    std::fprintf(out, "\tData frames not lost:       %9d\n", s.DataNotLost);
    std::fprintf(out, "\tData frames lost:           %9d\n", s.DataLost);
    std::fprintf(out, "\tTimeouts:                   %9d\n", s.Timeouts);
    std::fprintf(out, "\tFrames retransmitted:       %9d\n", s.DataRetransmitted);
    std::fprintf(out, "\tGood ack frames rec'd:      %9d\n", s.GoodAcksRecd);
    std::fprintf(out, "\tBad ack frames rec'd:       %9d\n\n", s.CksumAcksRecd);
    std::fprintf(out, "\tTotal data bytes rec'd:     %9d\n", static_cast<i32>(s.TotalBytesReceived));
    std::fprintf(out, "\tGood data frames rec'd:     %9d\n", s.GoodDataRecd);
    std::fprintf(out, "\tBad data frames rec'd:      %9d\n", s.CksumDataRecd);
    std::fprintf(out, "\tAck frames not lost:        %9d\n", s.AcksNotLost);
    std::fprintf(out, "\tAck frames lost:            %9d\n", s.AcksLost);
    std::fprintf(out, "\tAck timeouts:               %9d\n", s.AckTimeouts);
    std::fprintf(out, "\tTotal ack frames sent:      %9d\n\n", s.AcksSent);
    std::fprintf(out, "\tPackets into RxCollector    %9d\n", info_->nRxFrames);
    std::fprintf(out, "\tPackets into F.P.Q.         %9d\n", static_cast<i32>(ctx_.pool->freeCount()));
    std::fflush(out);
}
