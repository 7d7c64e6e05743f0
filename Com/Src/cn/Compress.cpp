// The run-length coder (see Compress.h for the coded form).
//
// Encoder state: one pending group, either a run (a byte value and a count)
// or a list of up to 127 literal bytes. For each input byte:
//  1. no group: start one with this byte (count 1);
//  2. the byte equals the group's last byte: a literal list of two or more
//     writes all but its last byte and turns into a run of that byte; the run
//     count rises, and past 127 a run of 127 is written and the group starts
//     again with this byte;
//  3. another byte: a run of 2 or more is written and a group starts with this
//     byte; otherwise the byte joins the literals, and past 127 literals 127
//     of them are written and a group starts with this byte;
//  4. at the end the pending group is written (a run when its count is above 1).
// Callers and rules: Compress.h.
#include "Compress.h"

#include <cstring>

namespace {

class Writer {
public:
    Writer(u8* out, u32 limit) : out_(out), limit_(limit) {}
    bool run(u8 value, u32 count) {
        if (limit_ - n_ < 2) return full_ = false;
        out_[n_++] = static_cast<u8>(count);
        out_[n_++] = value;
        return true;
    }
    bool literals(const u8* p, u32 count) {
        if (limit_ - n_ < count + 1) return full_ = false;
        out_[n_++] = static_cast<u8>(-static_cast<i32>(count));
        std::memcpy(out_ + n_, p, count);
        n_ += count;
        return true;
    }
    u32 written() const { return n_; }

private:
    u8* out_;
    u32 limit_;
    u32 n_ = 0;
    bool full_ = true;
};

constexpr u32 kMaxRecord = 127;

}  // namespace

RleResult rleEncode(const u8* in, u32 inLen, u8* out, u32 outLimit) {
    RleResult r;
    Writer w(out, outLimit);
    bool isRun = false;
    u32 count = 0;        // bytes in the pending group
    u32 start = 0;        // literals: index of the first pending literal
    u8 value = 0;         // run: its byte
    u32 taken = 0;        // input bytes fully accounted for in written records
    const auto flush = [&](u32 at) -> bool {
        if (count == 0) return true;
        const bool ok = isRun && count > 1 ? w.run(value, count) : w.literals(in + start, count);
        if (ok) taken = at;
        return ok;
    };
    for (u32 i = 0; i < inLen; ++i) {
        const u8 b = in[i];
        if (count == 0) {
            isRun = false, start = i, count = 1, value = b;
            continue;
        }
        const u8 last = isRun ? value : in[start + count - 1];
        if (b == last) {
            if (!isRun) {
                if (count >= 2) {
                    if (!w.literals(in + start, count - 1)) goto stop;
                    taken = i - 1;
                }
                isRun = true, value = b, count = 1;
            }
            if (++count > kMaxRecord) {
                if (!w.run(value, kMaxRecord)) goto stop;
                taken = i;
                isRun = false, start = i, count = 1, value = b;
            }
        } else if (isRun && count >= 2) {
            if (!w.run(value, count)) goto stop;
            taken = i;
            isRun = false, start = i, count = 1, value = b;
        } else {
            if (isRun) isRun = false, start = i - 1;  // a run of 1 is a literal
            if (++count > kMaxRecord) {
                if (!w.literals(in + start, kMaxRecord)) goto stop;
                taken = i;
                start = i, count = 1, value = b;
            }
        }
    }
    if (!flush(inLen)) goto stop;
    r.complete = true;
stop:
    r.written = w.written();
    r.consumed = r.complete ? inLen : taken;
    return r;
}

RleResult rleDecode(const u8* in, u32 inLen, u8* out, u32 outLimit) {
    RleResult r;
    u32 i = 0, n = 0;
    while (i < inLen && n < outLimit) {
        const i8 c = static_cast<i8>(in[i]);
        if (c == 0 || i + 1 >= inLen) {
            r.malformed = true;
            break;
        }
        if (c > 0) {
            const u32 k = static_cast<u32>(c) < outLimit - n ? static_cast<u32>(c) : outLimit - n;
            std::memset(out + n, in[i + 1], k);
            n += k;
            if (k < static_cast<u32>(c)) break;  // output limit inside the record
            i += 2;
        } else {
            const u32 want = static_cast<u32>(-static_cast<i32>(c));
            const u32 avail = inLen - i - 1;
            u32 k = want < avail ? want : avail;
            if (k > outLimit - n) k = outLimit - n;
            std::memcpy(out + n, in + i + 1, k);
            n += k;
            if (want > avail) {
                r.malformed = true;
                i = inLen;
                break;
            }
            if (k < want) break;
            i += 1 + want;
        }
    }
    r.written = n;
    r.consumed = i;
    r.complete = !r.malformed && i >= inLen;
    return r;
}

u32 CompressBuffer(const u8* in, u32 inLen, u8* out, u32 outLimit) {
    if (in == nullptr || out == nullptr) return 0;
    return rleEncode(in, inLen, out, outLimit).written;
}

u32 DeCompressBuffer(const u8* in, u32 inLen, u8* out, u32 outLimit) {
    if (in == nullptr || out == nullptr) return 0;
    return rleDecode(in, inLen, out, outLimit).written;
}

u32 rleChooseForm(const u8* data, u32 len, u8* out, bool* coded) {
    *coded = false;
    if (len == 0) return 0;
    const RleResult r = rleEncode(data, len, out, kRleWorstCase(len));
    if (r.complete && r.written > 0 && r.written < len) {
        *coded = true;
        return r.written;
    }
    std::memcpy(out, data, len);
    return len;
}
