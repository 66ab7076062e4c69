// The built-in colour tables: BrickLink colour ids (BrickStore files) and
// LDraw colour codes (LDCad, LDraw and Studio files, when the LDraw colour
// definitions lack a code).
#pragma once

#include <string>

#include "records.h"

namespace tessaloom::core {

// BrickLink colour id → name and hex, in ascending id order (222 entries,
// the last one 999 "Unknown").
extern const ColorTable BRICKLINK_COLORS;

// The same ids in the same order, each to its entry's name.
extern const OrderedMap<int, std::string> BRICKLINK_TO_NAME;

// LDraw colour code → hex, in ascending code order (89 entries, no names).
extern const OrderedMap<int, std::string> LDRAW_COLOR_HEX;

}  // namespace tessaloom::core
