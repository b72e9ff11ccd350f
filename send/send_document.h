#pragma once

#include "host/interfaces.h"

namespace dropwell::send {

// Saves the active drawing (with the user's consent), writes a copy of it into
// %TEMP%, reopens the drawing's own file and hands the copy to the delivery
// application. Its own failures end in a message box; a failed host call
// leaves as _com_error with whatever the earlier steps did still in place.
void SendActiveDocument(VGCore::IHostApplication& app);

}  // namespace dropwell::send
