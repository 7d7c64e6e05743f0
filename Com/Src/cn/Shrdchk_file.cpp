// The checksum file codec: the ranges of a table checked against the area,
// the decoding of a file image, a whole-file read, the start-up choice
// between the two files, the incremental checksum update, the rotated and
// durable write of a new save, and the file names.
//
// Callers: the checksum module (saves and loads, a few times a run; the
// update on every checksummed write), the CN stand-in (its save, its start-up
// load and its update on every remote checksummed write), the fuzz targets.
// Never: touch shared memory or a lock; read past an image or a range; leave
// a temporary file behind on a failure.
//
// The write (writeRotated), and what a crash at each step leaves:
//   1. image -> "a.tmp", flushed          a, b as before
//   2. rename a -> b (replacing b)         a missing, b = the former a
//   3. rename a.tmp -> a                   a = new, b = the former a
// A loader that falls back to "b" when "a" is missing or bad therefore
// always finds the last or the one before last complete save.
#include "Shrdchk.h"

#include "Files.h"

namespace chkfile {

u32 byteSum(const u8* p, size_t n) {
    u32 s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return s;
}

bool rangesOf(const s_retain_tab* tab, u32 areaBytes, std::vector<ChkRange>* out) {
    out->clear();
    if (tab == nullptr) return true;
    u32 end = 0;
    for (const s_retain_tab* r = tab; r->bValidate == 1; ++r) {
        if (r->dwFirstOffset >= r->dwLastOffset || r->dwLastOffset > areaBytes ||
            (!out->empty() && r->dwFirstOffset < end)) {
            out->clear();
            return false;
        }
        out->push_back({r->dwFirstOffset, r->dwLastOffset});
        end = r->dwLastOffset;
    }
    return true;
}

u64 rangesBytes(const std::vector<ChkRange>& ranges) {
    u64 n = 0;
    for (const ChkRange& r : ranges) n += r.last - r.first;
    return n;
}

u32 decode(const u8* image, size_t size, u64 dataBytes, Decoded* out) {
    *out = Decoded{};
    if (image == nullptr || size < 4 || size - 4 < dataBytes) return kErrReadFileError;
    out->header = getU32(image);
    out->dataSum = byteSum(image + 4, static_cast<size_t>(dataBytes));
    out->valid = out->header == ~out->dataSum;
    return 0;
}

namespace {
u32 bytesOf(u32 v) { return (v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF) + (v >> 24); }
}  // namespace

bool changesSum(u32 newValue, u32 oldValue) { return newValue != oldValue && bytesOf(newValue) != bytesOf(oldValue); }

u32 incrUpdate(u32 stored, u32 newValue, u32 oldValue) {
    if (!changesSum(newValue, oldValue)) return stored;
    return ~(~stored - bytesOf(oldValue) + bytesOf(newValue));
}

StartPick pickStart(const StartFile& a, const StartFile& b, u64 dataBytes, bool acceptUnverified) {
    const StartFile* files[2] = {&a, &b};
    Decoded d[2];
    bool whole[2] = {false, false};
    for (int i = 0; i < 2; ++i)
        whole[i] = files[i]->readCode == 0 &&
                   decode(files[i]->image.data(), files[i]->image.size(), dataBytes, &d[i]) == 0;
    StartPick p;
    for (int i = 0; i < 2; ++i)
        if (whole[i] && d[i].valid) {
            p.which = i;
            p.d = d[i];
            return p;
        }
    if (a.readCode == kErrOpenFileError && b.readCode == kErrOpenFileError) return p;
    p.unverified = true;
    if (acceptUnverified)
        for (int i = 0; i < 2; ++i)
            if (whole[i]) {
                p.which = i;
                p.d = d[i];
                break;
            }
    return p;
}

StartPick pickStartFiles(const std::string& pathA, const std::string& pathB, u64 dataBytes,
                         bool acceptUnverified, StartFile* a, StartFile* b) {
    a->readCode = readFile(pathA, dataBytes + 4, &a->image);
    b->readCode = readFile(pathB, dataBytes + 4, &b->image);
    return pickStart(*a, *b, dataBytes, acceptUnverified);
}

u32 readFile(const std::string& path, u64 maxBytes, std::vector<u8>* out) {
    out->clear();
    const Win::FileHandle f = Win::createFile(path, Win::kGenericRead, Win::kOpenExisting, 0);
    if (f == Win::kInvalidFile) return kErrOpenFileError;
    u64 size = 0;
    u32 e = 0;
    if (!Win::getFileSize(f, &size)) e = kErrReadFileError;
    if (e == 0) {
        const u64 want = size < maxBytes ? size : maxBytes;
        try {
            out->resize(static_cast<size_t>(want));
        } catch (...) {
            e = kErrInsufficientRamSpace;
        }
        u64 done = 0;
        while (e == 0 && done < want) {
            const u32 chunk = static_cast<u32>(want - done < (1u << 20) ? want - done : (1u << 20));
            u32 got = 0;
            if (!Win::readFile(f, out->data() + done, chunk, &got)) e = kErrReadFileError;
            else if (got == 0) break;  // shorter than its size said: the decoder judges
            done += got;
        }
        out->resize(static_cast<size_t>(done));
    }
    Win::closeFile(f);
    if (e != 0) out->clear();
    return e;
}

std::string temporaryName(const std::string& pathA) { return pathA + ".tmp"; }

void removeStaleTemporary(const std::string& pathA) {
    const std::string tmp = temporaryName(pathA);
    if (Win::getFileAttributes(tmp) != Win::kInvalidAttributes) Win::deleteFile(tmp);
}

u32 writeRotated(const std::string& pathA, const std::string& pathB, const std::vector<u8>& image) {
    const std::string tmp = temporaryName(pathA);
    const Win::FileHandle f = Win::createFile(tmp, Win::kGenericWrite, Win::kCreateAlways, 0);
    if (f == Win::kInvalidFile) return kErrOpenFileError;
    u32 written = 0;
    u32 e = 0;
    if (image.size() > 0xFFFFFFFFu || !Win::writeFile(f, image.data(), static_cast<u32>(image.size()), &written) ||
        written != image.size() || !Win::flushFile(f))
        e = kErrWriteFileError;
    if (!Win::closeFile(f) && e == 0) e = kErrCloseFileError;
    if (e != 0) {
        Win::deleteFile(tmp);
        return e;
    }
    if (Win::getFileAttributes(pathA) != Win::kInvalidAttributes && !Win::replaceFile(pathA, pathB)) {
        Win::deleteFile(tmp);
        return kErrWriteFileError;
    }
    if (!Win::replaceFile(tmp, pathA)) {
        Win::deleteFile(tmp);
        return kErrWriteFileError;
    }
    return 0;
}

std::string fileName(const std::string& folder, bool previous) {
    std::string name = folder;
    if (name.empty() || name.back() != '\\') name += '\\';
    name += previous ? "ChkDatb.bin" : "ChkData.bin";
    return Win::hostPath(name);
}

}  // namespace chkfile
