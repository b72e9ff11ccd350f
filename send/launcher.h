#pragma once

#include <windows.h>

namespace dropwell::send {

// Starts the delivery application on `path` (a BSTR) and does not wait for it.
// E_FAIL for an empty path or when the application is not registered; S_OK
// once a start was attempted. Never throws.
HRESULT LaunchDeliveryApp(BSTR path) noexcept;

}  // namespace dropwell::send
