#include "PlcRfshFixture.h"
