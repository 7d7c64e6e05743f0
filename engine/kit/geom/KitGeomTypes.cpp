#include "KitGeom.h"
