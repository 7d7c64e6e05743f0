// TarvoDatabase.h - the database file of the in-memory part-program manager:
// tools, heads with their tools, part-program variables, library devices and
// workpiece steps, in one line format (grammar in TarvoDatabase.cpp).
//
// Who calls it: the in-memory manager on every database request of the host
// (tools, variables, devices, workpiece states: one read of the file each),
// zgsim to check a database before it hands it over, the tests and the fuzz
// target.
// Outside input: every line, word, number, name and count is checked and
// bounded; a file with any error gives no records at all (the error names its
// line), never a partial database.
// Never: throw, read past the text, keep a number that is not finite or
// outside kMaxMagnitude, keep a name with a character outside [A-Za-z0-9_.-].
#pragma once

#include "TarvoTypes.h"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ZemoTrv {

inline constexpr std::size_t kMaxDatabaseBytes = 16u << 20;
inline constexpr std::size_t kMaxDatabaseLineBytes = 4096;
inline constexpr std::size_t kMaxDatabaseRecords = 100000;
inline constexpr std::size_t kMaxShapeEntities = 10000;
inline constexpr std::size_t kMaxHeadTools = 256;
inline constexpr std::size_t kMaxDeviceVariables = 256;
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr double kMaxMagnitude = 1e7;

struct TarvoOperationRecord {
    i32 step = 0;
    std::shared_ptr<TarvoWorkPieceBase> operation;
};

struct TarvoDatabase {
    std::vector<std::shared_ptr<TarvoTool>> tools;
    std::vector<std::shared_ptr<TarvoHead>> heads;
    std::vector<std::pair<std::string, double>> variables;  // in file order
    std::vector<std::shared_ptr<TarvoDevice>> devices;
    bool hasArea = false;
    i32 area = 0;
    std::vector<TarvoOperationRecord> operations;  // in file order
};

struct TarvoDatabaseError {
    int line = 0;  // 1-based; 0 for the file as a whole
    std::string message;
};

// Parses the whole text; false with the first error and an empty database.
bool parseTarvoDatabase(std::string_view text, TarvoDatabase& out, TarvoDatabaseError& error);
// Reads and parses a file (at most kMaxDatabaseBytes).
bool loadTarvoDatabaseFile(const std::string& path, TarvoDatabase& out, TarvoDatabaseError& error);

// A number as the configuration writes it (invariant culture).
std::string tarvoNumber(double v);
// Three numbers as one x/y/z text.
std::string tarvoVector(const double v[3]);

}  // namespace ZemoTrv
