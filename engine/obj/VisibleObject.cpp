// VisibleObject.cpp - the visible object holds only borrowed handles and an
// address; its behaviour lives in the simulation cycle.
#include "VisibleObject.h"
