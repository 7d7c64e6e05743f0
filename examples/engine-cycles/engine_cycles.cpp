// engine_cycles: runs the simulation engine of the installed ZemoGph on a
// machine folder (the demo machine) for a few cycles, as a host does:
// construct the engine on a drawing surface, load the colours and the
// machine tree, create the machine axes, hand over the PLC memory image and
// call DoSimulation once per cycle while one axis value ramps.
//
//   engine_cycles MACHINE_DIR [CYCLES]
//     MACHINE_DIR  a folder with machine.cfg (and colors.cfg), for example
//                  PREFIX/share/nxcom3x/demo/mill3
//     CYCLES       cycles to run, 1 to 10000 (default 10)
//
// Prints the engine's version, the axes with their memory addresses and, after
// the cycles, each axis's position. Headless: the surface has no window, and
// NX_GL=none skips the rendering altogether. Exit 1 on a failure (a missing or
// broken machine folder is named on stderr), 2 on usage.
#include <ZemoGph/ZemoGph.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: engine_cycles MACHINE_DIR [CYCLES]\n");
    return 2;
}

// A 32-bit little-endian PLC value at a byte address of the image.
void writeValue(std::vector<std::uint8_t>& image, std::uint32_t address, std::int32_t value) {
    if (address + 4 > image.size()) return;
    const auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) image[address + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

int run(const std::string& dir, unsigned cycles) {
    std::printf("%s\n", ZemoGph::ZemoGphVersion());
    ZemoGph::OffscreenSurface surface(320, 240);
    ZemoGph::MWEngine engine(surface, false, 1, false);
    // Colours, machine tree, models and axes; a missing or broken folder throws
    // ZemoGph::MachineFolderError, caught in main.
    ZemoGph::LoadMachineFolder(engine, dir, ZemoGph::MachineFolderColours(dir));
    engine.ModelLoaded = true;
    if (engine.mchAxes.empty()) {
        std::fprintf(stderr, "engine_cycles: %s/machine.cfg has no axis\n", dir.c_str());
        engine.Dispose();
        return 1;
    }

    // The memory image: every address the machine reads, zero to start with.
    const std::uint32_t bytes = engine.MemoryManager->UsedImageBytes() < 64 ? 64 : engine.MemoryManager->UsedImageBytes();
    engine.MemoryManager->LoadMemoryImage(std::vector<std::uint8_t>(bytes, 0));
    std::vector<std::uint8_t>& image = *engine.MemoryManager->ReadMemory;
    for (const auto& axis : engine.mchAxes)
        std::printf("axis at byte %u\n", static_cast<unsigned>(axis->memAddress.Address));

    // The first axis ramps to 25000 counts over the cycles.
    const std::uint32_t moved = engine.mchAxes.front()->memAddress.Address;
    for (unsigned k = 1; k <= cycles; ++k) {
        writeValue(image, moved, static_cast<std::int32_t>(25000LL * k / cycles));
        engine.DoSimulation();
    }
    std::printf("cycles: %u\n", cycles);
    for (const auto& axis : engine.mchAxes)
        std::printf("axis at byte %u: position %.3f\n", static_cast<unsigned>(axis->memAddress.Address),
                    static_cast<double>(axis->GetPos()));
    engine.Dispose();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return usage();
    unsigned cycles = 10;
    if (argc == 3) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[2], &end, 10);
        if (*end != '\0' || n < 1 || n > 10000) return usage();
        cycles = static_cast<unsigned>(n);
    }
    try {
        return run(argv[1], cycles);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine_cycles: %s: %s\n", argv[1], e.what());
        return 1;
    }
}
