// The names and texts of the system's error numbers: the numbers lastError()
// gives (files, processes, named objects, libraries, devices, services) and
// the ones the remote file and flash functions keep as their last error,
// which the CN's file system and flash answer in the same numbering.
//
// Callers: the tools that report such a number (nxfile, nxflash, nxsc) and
// nxerr, once per number printed. Never: allocate; answer a text for a number
// not in the table.
#include "Win32.h"

#include <iterator>

namespace Win {
namespace {

// One table entry, pairing an error number with the name and text handed out for it. It is a plain
// aggregate, which lets kRows be written as nested braces and built as a constant, so a lookup
// constructs nothing and only copies one entry out.
struct Row {
    // The search key. The rows must ascend by it, because systemErrorText stops at the first
    // larger number; it also returns at the first match, so a second row with the same number
    // would never be reached.
    u32 code;
    // Kept as one value so that a hit can be handed over with a single assignment.
    SystemErrorText text;
};

// Sorted by number.
constexpr Row kRows[] = {
    {0, {"ERROR_SUCCESS", "The operation completed successfully."}},
    {1, {"ERROR_INVALID_FUNCTION", "Incorrect function."}},
    {2, {"ERROR_FILE_NOT_FOUND", "The system cannot find the file specified."}},
    {3, {"ERROR_PATH_NOT_FOUND", "The system cannot find the path specified."}},
    {4, {"ERROR_TOO_MANY_OPEN_FILES", "The system cannot open the file."}},
    {5, {"ERROR_ACCESS_DENIED", "Access is denied."}},
    {6, {"ERROR_INVALID_HANDLE", "The handle is invalid."}},
    {8, {"ERROR_NOT_ENOUGH_MEMORY", "Not enough memory resources are available to process this command."}},
    {10, {"ERROR_BAD_ENVIRONMENT", "The environment is incorrect (no communication channel to the CN)."}},
    {15, {"ERROR_INVALID_DRIVE", "The system cannot find the drive specified."}},
    {18, {"ERROR_NO_MORE_FILES", "There are no more files."}},
    {19, {"ERROR_WRITE_PROTECT", "The media is write protected."}},
    {21, {"ERROR_NOT_READY", "The device is not ready (the CN's channel is not open)."}},
    {24, {"ERROR_BAD_LENGTH", "The program issued a command but the command length is incorrect."}},
    {29, {"ERROR_WRITE_FAULT", "The system cannot write to the specified device."}},
    {31, {"ERROR_GEN_FAILURE", "A device attached to the system is not functioning."}},
    {32, {"ERROR_SHARING_VIOLATION",
          "The process cannot access the file because it is being used by another process."}},
    {50, {"ERROR_NOT_SUPPORTED", "The request is not supported."}},
    {80, {"ERROR_FILE_EXISTS", "The file exists."}},
    {87, {"ERROR_INVALID_PARAMETER", "The parameter is incorrect."}},
    {111, {"ERROR_BUFFER_OVERFLOW", "The file name is too long."}},
    {112, {"ERROR_DISK_FULL", "There is not enough space on the disk."}},
    {121, {"ERROR_SEM_TIMEOUT", "The semaphore timeout period has expired."}},
    {122, {"ERROR_INSUFFICIENT_BUFFER", "The data area passed to a system call is too small."}},
    {123, {"ERROR_INVALID_NAME", "The filename, directory name, or volume label syntax is incorrect."}},
    {126, {"ERROR_MOD_NOT_FOUND", "The specified module could not be found."}},
    {127, {"ERROR_PROC_NOT_FOUND", "The specified procedure could not be found."}},
    {145, {"ERROR_DIR_NOT_EMPTY", "The directory is not empty."}},
    {161, {"ERROR_BAD_PATHNAME", "The specified path is invalid."}},
    {183, {"ERROR_ALREADY_EXISTS", "Cannot create a file when that file already exists."}},
    {206, {"ERROR_FILENAME_EXCED_RANGE", "The filename or extension is too long."}},
    {267, {"ERROR_DIRECTORY", "The directory name is invalid."}},
    {288, {"ERROR_NOT_OWNER", "Attempt to release mutex not owned by caller."}},
    {298, {"ERROR_TOO_MANY_POSTS", "Too many posts were made to a semaphore."}},
    {487, {"ERROR_INVALID_ADDRESS", "Attempt to access invalid address."}},
    {995, {"ERROR_OPERATION_ABORTED",
           "The I/O operation has been aborted because of either a thread exit or an application request."}},
    {1052, {"ERROR_INVALID_SERVICE_CONTROL", "The requested control is not valid for this service."}},
    {1053, {"ERROR_SERVICE_REQUEST_TIMEOUT",
            "The service did not respond to the start or control request in a timely fashion."}},
    {1056, {"ERROR_SERVICE_ALREADY_RUNNING", "An instance of the service is already running."}},
    {1060, {"ERROR_SERVICE_DOES_NOT_EXIST", "The specified service does not exist as an installed service."}},
    {1062, {"ERROR_SERVICE_NOT_ACTIVE", "The service has not been started."}},
    {1065, {"ERROR_DATABASE_DOES_NOT_EXIST", "The database specified does not exist."}},
    {1067, {"ERROR_PROCESS_ABORTED", "The process terminated unexpectedly."}},
    {1072, {"ERROR_SERVICE_MARKED_FOR_DELETE", "The specified service has been marked for deletion."}},
    {1073, {"ERROR_SERVICE_EXISTS", "The specified service already exists."}},
    {1117, {"ERROR_IO_DEVICE", "The request could not be performed because of an I/O device error."}},
    {1150, {"ERROR_BAD_VERSION", "The shared area is of another layout version."}},
    {1167, {"ERROR_DEVICE_NOT_CONNECTED", "The device is not connected."}},
    {1450, {"ERROR_NO_SYSTEM_RESOURCES", "Insufficient system resources exist to complete the requested service."}},
};

}  // namespace

// Walks the table from the lowest number upward and returns true on an exact match. An unlisted
// number gives false rather than a substitute text, so the caller decides how to show it. The
// calling thread's last error is neither read nor changed here; the number has to be passed in.
bool systemErrorText(u32 error, SystemErrorText* out) {
    for (const Row& r : kRows) {
        if (r.code == error) {
            // A null out turns the call into a plain test of whether the number is listed.
            if (out) *out = r.text;
            return true;
        }
        // Relies on the ascending order: once a row is past the number, no later row can match.
        // For 7, the rows up to 6 are passed, row 8 is larger and the search ends. A row inserted
        // out of order would break this: with 50 placed after 80, looking up 50 would stop at 80
        // and report it as unlisted.
        if (r.code > error) break;
    }
    // Reached after the early stop and also after running off the end, as for 2000, which is above
    // the last row. *out has not been written in either case, so callers must test the result
    // before using it.
    return false;
}

}  // namespace Win
