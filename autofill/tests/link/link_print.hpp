// Test failures name a LinkError by its case and detail.
#pragma once

#include <ostream>

#include "autofill/link_records.hpp"

namespace autofill {

inline void PrintTo(const LinkError& error, std::ostream* out) {
  *out << "LinkError(" << static_cast<int>(error.kind()) << ", \"" << error.detail() << "\")";
}

}  // namespace autofill
