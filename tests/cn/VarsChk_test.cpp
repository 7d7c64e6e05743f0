// Checksum of the retained variables in one process: the incremental update
// against a full recomputation, the stored checksum's place and first value,
// the file layout and rotation, short and missing files, a disturbed
// verification, the file names, and the board-variable start-up from the
// files (verification and fallback), SysInfo filling, image copy, 4109, the
// reset of the retained data and the CN start-up signal.
#include "VarsChk.h"

#include "ComInternal.h"
#include "Priv.h"
#include "Kras.h"

#include <chrono>
#include <random>

using chktest::ChkTest;
using chktest::chkDef;
using chktest::imageOfArea;
using chktest::slurp;
using chktest::writeBytes;

namespace {

class VarsChk : public ChkTest {};

// The seed is fixed at 16, so each run makes the same 2000 writes and a failure repeats exactly.
// The moduli are the element counts of the arrays: 4 dwords, 13 bytes, 2 doubles and 5 words,
// together the 55 checksummed bytes that the layout test counts.
TEST_F(VarsChk, RandomWritesKeepTheStoredChecksumEqualToARecomputation) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    expectConsistent("first start");
    EXPECT_EQ(kChkResetValue, ReadRetainCheckSum()) << "zeroed data and the reset value agree";
    s_reg k = reg("k"), kb = reg("kb"), kd = reg("kd"), kw = reg("kw"), plain = reg("plain");
    std::mt19937 rng(16);
    const u32 before = gProc.PRam->ChksumWriteCount;
    for (int i = 0; i < 2000; ++i) {
        const u32 v = rng();
        switch (rng() % 7) {
        case 0: ASSERT_EQ(0u, write_regdword(&k, static_cast<u16>(v % 4), rng())); break;
        case 1: ASSERT_EQ(0u, write_regbyte(&kb, static_cast<u16>(v % 13), static_cast<u8>(rng()))); break;
        // Dividing by 7 gives values with long fractions, so the low bytes of the double change
        // too and the sum has to follow all eight of them.
        case 2: ASSERT_EQ(0u, write_regdouble(&kd, static_cast<u16>(v % 2), static_cast<double>(rng()) / 7)); break;
        case 3: ASSERT_EQ(0u, write_regword(&kw, static_cast<u16>(v % 5), static_cast<u16>(rng()))); break;
        case 4: ASSERT_EQ(0u, drive_reg_bit(&k, static_cast<u16>(v % 4), rng(), static_cast<u8>(rng() & 1))); break;
        case 5: {
            u8 buf[6];
            for (u8& b : buf) b = static_cast<u8>(rng());
            // The start index runs from 0 to 7, so the longest reach is 7 + 6 = 13, exactly the
            // end of kb. One more would run past the array.
            ASSERT_EQ(0u, write_regbuffer(&kb, static_cast<u16>(v % 8), 6, buf));
            break;
        }
        default: ASSERT_EQ(0u, write_regword(&plain, static_cast<u16>(v % 3), static_cast<u16>(rng())));
        }
        // Checks fall at i = 0, 97, 194 and so on. A failure therefore names a write at most 97
        // steps after the last good state, without recomputing the sum 2000 times.
        if (i % 97 == 0) expectConsistent("after write " + std::to_string(i));
    }
    expectConsistent("after all writes");
    EXPECT_NE(before, gProc.PRam->ChksumWriteCount) << "writes are counted in the shared area";
}

// The stored value is the complement of the byte sum. 0x1221 and 0x2112 both add 0x33, so it stays
// at 0xFFFFFFCC and the write count stands still. Raising one byte from 0 to 1 makes the sum 0x34
// and the stored value 0xFFFFFFCB, one lower.
TEST_F(VarsChk, EqualByteSumsLeaveTheChecksumAndOneMoreLowersIt) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    s_reg kb = reg("kb"), kw = reg("kw");
    ASSERT_EQ(0u, write_regword(&kw, 0, 0x1221));
    const u32 stored = ReadRetainCheckSum();
    const u32 count = gProc.PRam->ChksumWriteCount;
    ASSERT_EQ(0u, write_regword(&kw, 0, 0x2112));  // the same bytes: the same sum
    EXPECT_EQ(stored, ReadRetainCheckSum());
    EXPECT_EQ(count, gProc.PRam->ChksumWriteCount) << "no checksum change, no count";
    ASSERT_EQ(0u, write_regbyte(&kb, 1, 0x01));  // from 0x00
    EXPECT_EQ(stored - 1, ReadRetainCheckSum());
}

// SharedCheckOffset holds the offset plus one, because 0 is reserved for "no stored checksum". A
// variable at offset 0 must therefore give 1, or it would be taken for absent.
TEST_F(VarsChk, StoredChecksumAtOffsetZeroIsFound) {
    ASSERT_EQ(0u, start(chkDef("zero.def")));
    ASSERT_EQ(0u, reg("SHCHK").iOff);
    EXPECT_EQ(1u, gProc.PRam->SharedCheckOffset) << "offset + 1";
    EXPECT_EQ(kChkResetValue, ReadRetainCheckSum());
    setDword("k", 1, 0x01020304);
    expectConsistent("after a write");
    EXPECT_EQ(0u, KRasSaveChecksumData());
}

TEST_F(VarsChk, WithoutStoredChecksumReadsGiveZero) {
    const std::string def = writeDef("noshchk.def", "CHKSUM byte k[2];\ndword x;\n");
    ASSERT_EQ(0u, start(def));
    EXPECT_EQ(0u, gProc.PRam->SharedCheckOffset);
    EXPECT_EQ(0u, ReadRetainCheckSum());
    // The read gives 0 while the complement of a zero sum is 0xFFFFFFFF. The two can't agree here,
    // so the save below is refused as well.
    EXPECT_EQ(1u, VerifyCheck()) << "zeroed data: the complement of the sum is not 0";
    EXPECT_EQ(kErrInvalidChecksumDefinition, KRasSaveChecksumData());
}

// The newest save is in the first file and the one before it in the second. Each expected image is
// taken from the area right after its save, before another write changes the data. The file size
// is 4 header bytes plus 55 data bytes, 59 in all.
TEST_F(VarsChk, TwoSavesRotateAndKeepTheLayout) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    const u64 dataBytes = chkfile::rangesBytes(chkRanges());
    EXPECT_EQ(16u + 13u + 16u + 10u, dataBytes);
    setDword("k", 0, 0x11223344);
    ASSERT_EQ(0u, KRasSaveChecksumData());
    const std::string first = imageOfArea();
    EXPECT_EQ(first, slurp(fileA()));
    EXPECT_FALSE(exists(fileB()));
    setDword("k", 3, 0xA5A5A5A5);
    s_reg kw = reg("kw");
    ASSERT_EQ(0u, write_regword(&kw, 4, 0xBEEF));
    ASSERT_EQ(0u, KRasSaveChecksumData());
    const std::string second = imageOfArea();
    ASSERT_EQ(4 + dataBytes, second.size());
    EXPECT_EQ(second, slurp(fileA()));
    EXPECT_EQ(first, slurp(fileB()));
    // The temporary name must not remain once a save has succeeded.
    EXPECT_FALSE(exists(fileA() + ".tmp"));
    // The header is the stored checksum: the data were consistent.
    EXPECT_EQ(ReadRetainCheckSum(), getU32(reinterpret_cast<const u8*>(second.data())));
}

TEST_F(VarsChk, ShortAndMissingFilesLoadNothing) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    setDword("k", 0, 77);
    ASSERT_EQ(0u, KRasSaveChecksumData());
    std::string image = slurp(fileA());
    // The area gets a value other than the saved 77, so even a partial load would show in k[0].
    setDword("k", 0, 5);
    // One byte short of the full image: the length has to be checked before anything reaches the
    // area.
    writeBytes(fileA(), image.substr(0, image.size() - 1));
    EXPECT_EQ(kErrReadFileError, LoadChecksumData(0));
    EXPECT_EQ(5u, dword("k")) << "a short file loads nothing";
    // Three bytes don't even fill the 4-byte header, which must give the same read error as
    // missing data.
    writeBytes(fileA(), image.substr(0, 3));
    EXPECT_EQ(kErrReadFileError, LoadChecksumData(0));
    std::filesystem::remove(fileA());
    EXPECT_EQ(kErrOpenFileError, LoadChecksumData(0));
    writeBytes(fileA(), image + "trailing bytes are ignored");
    EXPECT_EQ(0u, LoadChecksumData(0));
    EXPECT_EQ(77u, dword("k"));
    expectConsistent("after the load");
}

TEST_F(VarsChk, LoadTakesAnUnverifiedHeaderOnlyWhenAsked) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    setDword("k", 2, 9);
    ASSERT_EQ(0u, KRasSaveChecksumData());
    std::string image = slurp(fileA());
    // Byte 6 lies two bytes past the header, in k[0], which was 0. The flip raises the data sum by
    // 0x40 while the header keeps the old checksum.
    image[6] ^= 0x40;  // a data byte
    writeBytes(fileA(), image);
    setDword("k", 2, 1);
    // The verified load compares before it copies, so k[2] keeps the 1 written above. The plain
    // load copies the same image into the area, and VerifyCheck then reports the disagreement.
    EXPECT_EQ(kErrInvalidChecksumDefinition, loadVerifiedChecksumData(0));
    EXPECT_EQ(1u, dword("k", 2));
    EXPECT_EQ(0u, LoadChecksumData(0)) << "the caller verifies";
    EXPECT_EQ(1u, VerifyCheck());
}

// Runs in the middle of a verification and moves the checksum under it. v is static so that the
// values go on rising from one call to the next; writing an equal value again would leave the sum,
// and so the verification, undisturbed.
void writeDuringVerification(void* ctx) {
    auto* r = static_cast<s_reg*>(ctx);
    static u32 v = 0;
    for (int i = 0; i < 10; ++i) write_regdword(r, 0, ++v);
}

TEST_F(VarsChk, DisturbedOrBadDataAreNeverSaved) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    ASSERT_EQ(0u, KRasSaveChecksumData());
    const std::string saved = slurp(fileA());
    s_reg k = reg("k");
    chkSetVerifyHook(writeDuringVerification, &k);
    EXPECT_EQ(kErrInvalidChecksumDefinition, KRasSaveChecksumData());
    // The hook holds a pointer to the local k, so it has to be removed before the test returns.
    // The second half also needs a verification that nothing disturbs.
    chkSetVerifyHook(nullptr, nullptr);
    EXPECT_EQ(kPlcFlagsChkSaveFault, dword("PLCFLAGS") & kPlcFlagsChkSaveFault);
    EXPECT_EQ(saved, slurp(fileA()));
    EXPECT_FALSE(exists(fileB()));
    // Data that disagree with their checksum.
    setDword("PLCFLAGS", 0, 0);
    // The byte is changed directly in area 0. Going through write_regbyte would update the stored
    // checksum as well, and the data would still agree with it.
    gProc.prfsh_cram[0][reg("kb").iOff] ^= 1;  // behind the checksum's back
    EXPECT_EQ(kErrInvalidChecksumDefinition, KRasSaveChecksumData());
    EXPECT_EQ(kPlcFlagsChkSaveFault, dword("PLCFLAGS"));
    EXPECT_EQ(saved, slurp(fileA()));
}

// This code differs from the one given when checksummed variables exist but no stored checksum
// does, which is kErrInvalidChecksumDefinition.
TEST_F(VarsChk, NoChecksummedVariableGives4098) {
    ASSERT_EQ(0u, start(chkDef("nochk.def")));
    EXPECT_EQ(kErrNotInizializedResource, KRasSaveChecksumData());
    EXPECT_FALSE(exists(fileA()));
}

// The save doesn't create the folder it is given; a folder that is absent shows up as an open
// error.
TEST_F(VarsChk, MissingFolderGivesAnOpenError) {
    env_->writeIni("[COM]\nCHKDATA=" + folder_ + "/absent\n");
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    EXPECT_EQ(kErrOpenFileError, KRasSaveChecksumData());
}

TEST_F(VarsChk, FileNamesFollowTheFolderSetting) {
    // Without the setting the folder is NULLO. A trailing backslash is not doubled, and a setting
    // that is present but empty leaves a bare backslash before the name, not NULLO.
    struct Case {
        const char* ini;
        int previous;
        const char* want;
    } cases[] = {
        {"", 0, "NULLO\\ChkData.bin"},
        {"", 1, "NULLO\\ChkDatb.bin"},
        {"[COM]\nCHKDATA=D:\\Save\\\n", 0, "D:\\Save\\ChkData.bin"},
        {"[COM]\nCHKDATA=D:\\Save\n", 1, "D:\\Save\\ChkDatb.bin"},
        {"[COM]\nCHKDATA=\n", 0, "\\ChkData.bin"},
    };
    for (const Case& c : cases) {
        env_->writeIni(c.ini);
        char buf[128];
        ASSERT_TRUE(FindPathSaveParam(buf, sizeof buf, c.previous)) << c.ini;
        EXPECT_STREQ(c.want, buf) << c.ini;
    }
    EXPECT_EQ("NULLO/ChkDatb.bin", chkfile::fileName("NULLO", true));
    // A folder of 200 characters is taken whole; it does not fit 128 bytes.
    const std::string longFolder(200, 'x');
    env_->writeIni("[COM]\nCHKDATA=" + longFolder + "\n");
    char small[128];
    // The path needs 200 + 1 + 11 characters and a NUL, 213 bytes. The call must report failure
    // instead of handing back a cut path, while chkFilePath has no such limit.
    EXPECT_FALSE(FindPathSaveParam(small, sizeof small, 0));
    EXPECT_EQ(longFolder + "/ChkData.bin", chkFilePath(0));
}

// ---- start-up ----------------------------------------------------------------------------

struct Saved {
    std::string a, b;  // file images: after the first and the second save
};

class VarsChkStartUp : public ChkTest {
protected:
    // Two saves: k0 = 1 then k0 = 2.
    Saved twoSaves() {
        Saved s;
        setDword("k", 0, 1);
        EXPECT_EQ(0u, KRasSaveChecksumData());
        // Read from the first file before the second save moves it to the second name. So b holds
        // k[0] = 1, the older image, and a holds k[0] = 2, the newer one.
        s.b = slurp(fileA());
        setDword("k", 0, 2);
        EXPECT_EQ(0u, KRasSaveChecksumData());
        s.a = slurp(fileA());
        return s;
    }
};

// The value of k[0] tells which file was used: 2 for the first, 1 for the second, 0 for neither.
// The first file that verifies wins without a fault. If none does, the data of the first file that
// could be read whole are kept and the fault is shown, and having no files at all is no fault.
TEST_F(VarsChkStartUp, FilesAreVerifiedWithFallbackAndFaultsAreShown) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    const Saved s = twoSaves();
    auto corrupt = [](std::string img) {
        img[1] ^= 0x10;  // the header: the data stay as saved
        return img;
    };
    struct Case {
        const char* what;
        std::string a, b;  // "" = missing
        u32 k0;
        u32 flags;
        u32 faults;
    } cases[] = {
        {"good a", s.a, s.b, 2, 0, 0},
        {"corrupt a, good b", corrupt(s.a), s.b, 1, 0, 0},
        {"missing a, good b", "", s.b, 1, 0, 0},
        {"short a, good b", s.a.substr(0, 10), s.b, 1, 0, 0},
        {"both corrupt: a's data kept", corrupt(s.a), corrupt(s.b), 2, kPlcFlagsChkKept, 1},
        {"short a, corrupt b: b's data kept", s.a.substr(0, 10), corrupt(s.b), 1, kPlcFlagsChkKept, 1},
        {"neither file: a first start", "", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Both files go first, otherwise a case that wants one missing would find the file of the
        // case before it.
        std::filesystem::remove(fileA());
        std::filesystem::remove(fileB());
        if (!c.a.empty()) writeBytes(fileA(), c.a);
        if (!c.b.empty()) writeBytes(fileB(), c.b);
        // tail is not in the files, so the 99 can disappear only through the clearing done at
        // start-up. It is set anew for each case because the same process starts its variables
        // again.
        setDword("tail", 0, 99);
        ASSERT_EQ(0u, init_board_vars()) << c.what;
        EXPECT_EQ(c.k0, dword("k")) << c.what;
        EXPECT_EQ(0u, dword("tail")) << c.what << ": everything else is cleared";
        EXPECT_EQ(c.flags, dword("PLCFLAGS")) << c.what;
        EXPECT_EQ(c.faults, dword("ShFault")) << c.what;
        // Kept data still disagree with their header, so verification must fail exactly in the
        // cases that raise a flag.
        EXPECT_EQ(c.flags == 0 ? 0u : 1u, VerifyCheck()) << c.what;
        if (c.a.empty() && c.b.empty()) {
            EXPECT_EQ(kChkResetValue, ReadRetainCheckSum());
        }
        // The image holds what area 0 holds.
        ASSERT_NE(nullptr, cram_image);
        EXPECT_EQ(0, std::memcmp(cram_image, gProc.prfsh_cram[0], gProc.PRam->MaxImageOffSet)) << c.what;
    }
}

// sysinfo.def yields 20 read-only variables. The first sixteen in search order are filled with
// ones and the last four stay 0, so the order of the search decides which are marked.
TEST_F(VarsChkStartUp, SysInfoVariablesAreMarkedUpToSixteen) {
    ASSERT_EQ(0u, start(chkDef("sysinfo.def")));
    std::vector<u32> values;  // in the order found
    s_find_sym fs{};
    int err = 0;
    for (long h = FindFirstVar(-1, ".", &fs, &err); h != -1; h = FindNextVar(h, &fs, &err))
        if (fs.wVarAttributes & kAttrReadOnly) values.push_back(dword(fs.VarName));
    ASSERT_EQ(20u, values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(i < 16 ? 0xFFFFFFFFu : 0u, values[i]) << i;
}

TEST_F(VarsChkStartUp, TooSmallVariableSpaceGives4109BeforeClearing) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    setDword("tail", 0, 42);
    const u32 saved = proms.vars_size;
    // proms is global, so the real size is put back right after the call. The 42 in tail shows
    // that the size is checked before any clearing begins.
    proms.vars_size = 8;
    EXPECT_EQ(kErrInsufficientSharedSpace, init_board_vars());
    proms.vars_size = saved;
    EXPECT_EQ(42u, dword("tail"));
}

TEST_F(VarsChkStartUp, ResetOfRetainedDataResetsTheStoredChecksum) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    setDword("k", 1, 1234);
    // Makes sure the write has moved the checksum first: 1234 is 0x04D2, its bytes add up to 0xD6
    // and the stored value is 0xFFFFFF29. Otherwise the last check would pass even if the reset
    // did nothing.
    ASSERT_NE(kChkResetValue, ReadRetainCheckSum());
    {
        GlobalLock g;
        ResetStaticRamShared();
    }
    EXPECT_EQ(kChkResetValue, ReadRetainCheckSum());
}

TEST_F(VarsChkStartUp, CnWaitTimesOutThenTakesOneSignal) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    const i32 slot = gProc.PRam->InitCNMBox;
    // The slots before it are numbered from 0, so 2 * (1 + kNumChanRecords) is the first one after
    // them.
    EXPECT_EQ(2 * (1 + static_cast<i32>(kNumChanRecords)), slot) << "after the queue semaphores";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kErrTimeoutExpired, InitCNWait(100));
    // Ten milliseconds less than the wait, which leaves room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    u32 err = 0;
    ASSERT_EQ(0u, PostSemaphore(slot, &err));
    EXPECT_EQ(0u, InitCNWait(100));
    EXPECT_EQ(kErrTimeoutExpired, InitCNWait(50)) << "one signal wakes one wait";
    // A repeated initialisation must not take a second slot, or a signal posted to the first would
    // miss its waiter.
    InitCNInit();  // once more: the same slot
    EXPECT_EQ(slot, gProc.PRam->InitCNMBox);
}

// ---- start-up with a battery RAM ------------------------------------------------------

// A board with a battery RAM of two pages behind a latch and a window.
struct BatteryBoard {
    static constexpr u32 kLrb = 0x1000, kWindow = 0x8000;
    std::vector<u8> ram = std::vector<u8>(2 * kPageBytes, 0);
    u16 latch = 0;
    BoardOps ops() {
        BoardOps o{};
        o.ctx = this;
        o.read = [](void* c, u32 a, void* out, u32 n) {
            auto* b = static_cast<BatteryBoard*>(c);
            // The latch holds twice the page number: 0 selects page 0, 2 selects page 1, and 4 or
            // more is refused. An access must lie wholly inside the window, so it can't run from
            // one page into the next.
            if (a < kWindow || a + n > kWindow + kPageBytes || b->latch / 2 > 1) return false;
            std::memcpy(out, b->ram.data() + (b->latch / 2) * kPageBytes + (a - kWindow), n);
            return true;
        };
        o.write = [](void* c, u32 a, const void* in, u32 n) {
            auto* b = static_cast<BatteryBoard*>(c);
            // The latch accepts only a two-byte write at its exact address. It lies outside the
            // window, so it has to be tested before the window check, which would refuse it.
            if (a == kLrb + kLatchRegister && n == 2) {
                std::memcpy(&b->latch, in, 2);
                return true;
            }
            if (a < kWindow || a + n > kWindow + kPageBytes || b->latch / 2 > 1) return false;
            std::memcpy(b->ram.data() + (b->latch / 2) * kPageBytes + (a - kWindow), in, n);
            return true;
        };
        return o;
    }
    // at and put use plain offsets into the whole RAM and bypass latch and window, so the test can
    // look at any page without changing the one selected.
    u32 at(u32 off) const { return getU32(ram.data() + off); }
    void put(u32 off, u32 v) { putU32(ram.data() + off, v); }
};

class VarsChkBattery : public ChkTest {
protected:
    // Undoes the mapping while the shared area can still be reached, and before the base class
    // takes the process down. The null test covers a test that ended before PRam was set.
    void TearDown() override {
        proms.phead_cram = 0;
        StartUp_SharedStatus = 0;
        if (gProc.PRam) {
            s_ram& r = *gProc.PRam;
            r.bLRBId = kNoBoard;
            r.LRBAddress = r.PagedMemoryAddress = 0;
            r.pCramRetainStatusAddress = r.pCramRetainCheckAddress = r.pCramSharedStartAddress = 0;
        }
        ChkTest::TearDown();
    }
    // Needs a successful start first, since it writes into PRam. The battery RAM begins with the
    // status word at 0 and the checksum copy at 4, and the variables follow from kCramHeadBytes.
    void mapBattery() {
        const BoardOps o = board_.ops();
        varsSetBoardOps(&o);
        s_ram& r = *gProc.PRam;
        r.bLRBId = 11;
        r.LRBAddress = BatteryBoard::kLrb;
        r.PagedMemoryAddress = BatteryBoard::kWindow;
        proms.phead_cram = kPagedBase;
        r.pCramRetainStatusAddress = kPagedBase;
        r.pCramRetainCheckAddress = kPagedBase + 4;
        r.pCramSharedStartAddress = kPagedBase + kCramHeadBytes;
    }
    BatteryBoard board_;
};

// k and r together tell what happened. k is in the files, so 7 means a file was loaded, 0x55 that
// the battery data stayed and 0 that they were cleared. r is in no file, so 9 means kept and 0
// cleared, even where a file then replaced k.
TEST_F(VarsChkBattery, ChecksumModesDecideBetweenClearingKeepingAndFiles) {
    ASSERT_EQ(0u, start(chkDef("chk.def")));
    setDword("k", 0, 7);  // saved in the files: k0 = 7
    ASSERT_EQ(0u, KRasSaveChecksumData());
    const u32 k0 = reg("k").iOff, r0 = reg("r").iOff;
    struct Case {
        const char* what;
        bool consistent;  // the battery RAM's data agree with their stored copy
        u32 status;       // the status word found at start-up
        int mode;         // COM/CHKMODE
        u32 k0, r0, flags;
        bool verifies;
    } cases[] = {
        {"battery data good", true, 1, 1, 0x55, 9, 0, true},
        {"bad, status below 16, mode 1: kept, then the file", false, 1, 1, 7, 9, kPlcFlagsChkKept, true},
        {"bad, status 16, mode 1: cleared, then the file", false, 16, 1, 7, 0, kPlcFlagsCleared, true},
        {"bad, status 16, mode 3: kept, then the file", false, 16, 3, 7, 9, kPlcFlagsChkKept, true},
        {"bad, status 16, mode 2: cleared and accepted", false, 16, 2, 0, 0, kPlcFlagsCleared, true},
        {"bad, status 1, mode 2: accepted as they are", false, 1, 2, 0x55, 9, kPlcFlagsChkKept, true},
        {"bad, status 1, mode 4: kept, nothing more", false, 1, 4, 0x55, 9, kPlcFlagsChkKept, false},
    };
    mapBattery();
    for (const Case& c : cases) {
        // Start-up writes back to the battery RAM, at least the checksum copy, so each case fills
        // it from nothing.
        std::fill(board_.ram.begin(), board_.ram.end(), 0);
        board_.put(kCramHeadBytes + k0, 0x55);
        board_.put(kCramHeadBytes + r0, 9);
        // The sum is 0x55 alone, because r is not checksummed, so ~0x55 agrees and 0x1234 does
        // not.
        board_.put(4, c.consistent ? ~0x55u : 0x1234);
        StartUp_SharedStatus = c.status;
        // The folder is repeated because the whole setting file is rewritten. Every case thus
        // finds the files of the one save made at the top.
        env_->writeIni("[COM]\nCHKDATA=" + folder_ + "\nCHKMODE=" + std::to_string(c.mode) + "\n");
        ASSERT_EQ(0u, init_board_vars()) << c.what;
        EXPECT_EQ(c.k0, dword("k")) << c.what;
        EXPECT_EQ(c.r0, dword("r")) << c.what;
        EXPECT_EQ(c.flags, dword("PLCFLAGS")) << c.what;
        EXPECT_EQ(c.flags ? 1u : 0u, dword("ShFault")) << c.what;
        EXPECT_EQ(c.verifies ? 0u : 1u, VerifyCheck()) << c.what;
        if (c.verifies) {
            // Left out for mode 4, where the kept data still disagree with their checksum.
            EXPECT_EQ(ReadRetainCheckSum(), board_.at(4)) << c.what << ": the battery copy follows";
        }
    }
}

}  // namespace
