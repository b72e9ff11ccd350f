#pragma once

#include "host/interfaces.h"

namespace dropwell::send {

// Asked after the save question, whose box lets the host run: whether the
// application the send started with is still attached to the plug-in.
class Attachment {
 public:
  virtual bool Holds() const noexcept = 0;

 protected:
  ~Attachment() = default;
};

// Saves the active drawing (with the user's consent), writes a copy of it into
// %TEMP%, reopens the drawing's own file and hands the copy to the delivery
// application. Its own failures end in a message box; a failed host call
// leaves as _com_error with whatever the earlier steps did still in place.
// The caller holds a reference on `app` for the whole run; once `attachment`
// no longer holds, the run ends without another call.
void SendActiveDocument(VGCore::IHostApplication& app, const Attachment& attachment);

}  // namespace dropwell::send
