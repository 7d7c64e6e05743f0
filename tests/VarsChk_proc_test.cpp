// Checksum files across processes (concurrent savers, a saver killed mid-save,
// a file-size limit, start-up through nxreg) and the remote save through cnsim.
#include "VarsChk.h"
