// Completion of a bare set number ("75344" → "75344-1") before a Rebrickable run.
#pragma once

#include <string>

#include "core/partslist/rebrickable.h"

namespace tessaloom::core {

// A set number with a "-" anywhere is returned unchanged. Otherwise the
// variants "-1", "-2" and "-3" are tried in this order with get_set_name; the
// first that does not fail is returned (its set record is then cached). When
// all three fail, the number comes back unchanged. Never throws for a failed
// lookup.
std::string resolve_set_num(const std::string& set_num, RebrickableClient& client);

}  // namespace tessaloom::core
