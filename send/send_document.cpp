#include "send/send_document.h"

#include <wchar.h>

#include "send/launcher.h"
#include "send/messages.h"

namespace dropwell::send {
namespace {

constexpr DWORD kTempChars = 260;

// Every step asks the host for the active document again and drops it right
// after, so no step acts on a document a previous step may have closed.
ComPtr<VGCore::IHostDocument> Fresh(VGCore::IHostApplication& app) {
  return app.CurrentDocument();
}

// %TEMP% + "\" + leaf, joined as they are; a null text when TEMP is absent or
// empty. Raises E_OUTOFMEMORY when the text cannot be allocated.
Bstr MakeCopyPath(const Bstr& leaf) {
  wchar_t shortBuffer[kTempChars];
  DWORD tempLength = ::GetEnvironmentVariableW(L"TEMP", shortBuffer, kTempChars);
  const wchar_t* temp = shortBuffer;
  Bstr longBuffer;
  if (tempLength >= kTempChars) {
    // Too long for the short buffer, which then holds nothing usable;
    // tempLength is the room the value needs, terminator included.
    const DWORD room = tempLength;
    longBuffer = Bstr::Allocate(room - 1);
    // GCC gives the system call an edge for exceptions it cannot throw.
    tempLength = ::GetEnvironmentVariableW(L"TEMP", longBuffer.get(), room);  // GCOVR_EXCL_BR_LINE
    if (tempLength >= room) tempLength = 0;  // grew in between: nothing usable
    temp = longBuffer.get();
  }
  if (tempLength == 0) return Bstr();

  const UINT leafLength = leaf.length();
  Bstr copy = Bstr::Allocate(tempLength + 1 + leafLength);
  wchar_t* end = wmemcpy(copy.get(), temp, tempLength) + tempLength;
  *end++ = L'\\';
  wmemcpy(end, leaf.get(), leafLength);
  return copy;
}

}  // namespace

void SendActiveDocument(VGCore::IHostApplication& app, const Attachment& attachment) {
  Bstr fullPath;
  Fresh(app)->raw_FullPath(fullPath.put());
  const VARIANT_BOOL modified = Fresh(app)->IsModified();

  if (fullPath.empty()) {
    ShowMessage(IDS_NOT_SAVED, IDS_ERROR_CAPTION, MB_ICONERROR);
    return;
  }

  // Only VARIANT_TRUE means changed; any other value counts as saved.
  if (modified == VARIANT_TRUE) {
    const int answer = ShowMessage(IDS_SAVE_QUESTION, IDS_SAVE_QUESTION_CAPTION, MB_OKCANCEL | MB_ICONQUESTION);
    // The host took its application back while the question was open (it quit).
    if (!attachment.Holds()) return;
    if (answer == IDCANCEL) return;
    Fresh(app)->SaveInPlace();
  }

  Fresh(app)->raw_FullPath(fullPath.put());
  Bstr leaf;
  Fresh(app)->raw_LeafName(leaf.put());
  if (fullPath.empty() || leaf.empty()) {
    ShowMessage(IDS_FAIL_TO_SAVE, IDS_ERROR_CAPTION, MB_ICONERROR);
    return;
  }

  const Bstr copyPath = MakeCopyPath(leaf);
  if (!copyPath.get()) {
    ShowMessage(IDS_NO_TEMP, IDS_DROPWELL_CAPTION, 0);
    return;
  }

  Fresh(app)->SaveUnderName(copyPath.get(), 0);
  Fresh(app)->CloseDrawing();
  app.OpenDrawing(fullPath.get(), 0);  // the reopened document is not needed
  LaunchDeliveryApp(copyPath.get());
}

}  // namespace dropwell::send
