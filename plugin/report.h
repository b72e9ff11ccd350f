#pragma once

#include "host/com_error.h"

namespace dropwell {

// Shows a failed host call in the "Error" box, with the host's description in
// the ANSI code page (empty when it gave none). Never throws.
void ReportHostError(const _com_error& error) noexcept;

}  // namespace dropwell
