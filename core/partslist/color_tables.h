// The built-in colour tables: BrickLink colour ids (BrickStore files),
// Rebrickable colour ids (Rebrickable CSV exports, when the colour cache lacks
// an id) and LDraw colour codes (LDCad, LDraw and Studio files, when the LDraw
// colour definitions lack a code).
#pragma once

#include <string>

#include "core/base/records.h"

namespace tessaloom::core {

// BrickLink colour id → name and hex, in ascending id order: BrickLink's 213
// ids from 0 "(Not Applicable)" to 255, then 999 "Unknown".
extern const ColorTable BRICKLINK_COLORS;

// The same ids in the same order, each to its entry's name.
extern const OrderedMap<int, std::string> BRICKLINK_TO_NAME;

// Rebrickable colour id → name and hex, in ascending id order (275 entries,
// from -1 "[Unknown]" to 9999 "[No Color/Any Color]").
extern const ColorTable REBRICKABLE_COLORS;

// LDraw colour code → hex, in ascending code order (89 entries, no names).
extern const OrderedMap<int, std::string> LDRAW_COLOR_HEX;

}  // namespace tessaloom::core
