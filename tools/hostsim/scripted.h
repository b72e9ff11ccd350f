#pragma once

#include "tools/hostsim/session.h"

namespace hostsim {

// The session played by calling the plug-in's entry points in turn, its
// message boxes answered by the scripted user without being shown.
int PlayScripted(Session& session);

}  // namespace hostsim
