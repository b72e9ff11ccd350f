#pragma once

#include "tools/hostsim/session.h"

namespace hostsim {

// Before anything makes a window on this thread (COM does, for its
// apartment): a desktop of the session's own, on the display. Empty, or why
// there is none.
std::wstring PrepareDisplay(int scale);

// The session played in a real host window: its message loop delivers the
// click, the plug-in's boxes are real windows that the user reads and
// answers, and each step leaves a picture.
int PlayInWindow(Session& session);

}  // namespace hostsim
