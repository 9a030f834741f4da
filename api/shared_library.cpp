// The shared library's own translation unit; its content comes whole from the
// internal library, of which only the C interface is exported.
#include "cddb.h"
