#pragma once

#include <windows.h>

#include <oaidl.h>

namespace bench {

// An IDispatch whose Invoke does nothing but return S_OK: the floor any event
// sink costs the host. Defined in its own translation unit so the caller
// cannot see its type, inline it or devirtualise the call.
IDispatch* TrivialDispatch();

}  // namespace bench
