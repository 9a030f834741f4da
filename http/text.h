// The byte-string rules now live in base/text.h.
#pragma once

#include "base/text.h"
