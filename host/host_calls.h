/*
 * Gives callers one path for checked host calls: a local result starts out null, zero or
 * VARIANT_FALSE, the host fills it in, Check looks at the status, and only then is the value
 * returned. On failure RaiseHostError throws, and the local's destructor gives back any reference
 * or string the host had already stored. Interfaces and strings come back inside ComPtr and Bstr,
 * so callers free nothing by hand. The bodies use the complete interface types and their IIDs, so
 * those declarations must come first.
 */
#pragma once

// Checking wrappers of the host interfaces: each makes the raw call and turns a
// failing status into a _com_error. Included at the end of interfaces.h.

namespace dropwell::host {

// Raises the error for a failed call through `iid` on `object`, with the
// thread's error information when the object vouches for that interface.
[[noreturn]] void RaiseHostError(HRESULT hr, IUnknown* object, REFIID iid);

// FAILED tests only the sign bit: S_FALSE (1) returns normally like S_OK, while E_POINTER
// (0x80004003) raises. Callers therefore cannot tell one success code from another.
inline void Check(HRESULT hr, IUnknown* object, REFIID iid) {
  if (FAILED(hr)) RaiseHostError(hr, object, iid);
}

}  // namespace dropwell::host

namespace VGCore {

inline dropwell::ComPtr<IHostDocument> IHostApplication::CurrentDocument() {
  dropwell::ComPtr<IHostDocument> document;
  dropwell::host::Check(raw_CurrentDocument(document.put()), this, IID_IHostApplication);
  // If the host reports success but stores no object, this returns an empty ComPtr; the error then
  // appears as E_POINTER at the first use through ->.
  return document;
}

inline dropwell::ComPtr<IHostDocument> IHostApplication::OpenDrawing(BSTR path, long options) {
  dropwell::ComPtr<IHostDocument> document;
  dropwell::host::Check(raw_OpenDrawing(path, options, document.put()), this, IID_IHostApplication);
  return document;
}

inline dropwell::Bstr IHostApplication::InstallFolder() {
  dropwell::Bstr folder;
  // The host allocates the string and `folder` adopts it through put(), so it is freed once, by
  // whoever ends up holding the returned Bstr.
  dropwell::host::Check(raw_InstallFolder(folder.put()), this, IID_IHostApplication);
  return folder;
}

inline dropwell::ComPtr<IHostCommandBars> IHostApplication::Toolbars() {
  dropwell::ComPtr<IHostCommandBars> bars;
  dropwell::host::Check(raw_Toolbars(bars.put()), this, IID_IHostApplication);
  return bars;
}

inline long IHostApplication::Subscribe(IDispatch* sink) {
  long cookie = 0;
  dropwell::host::Check(raw_Subscribe(sink, &cookie), this, IID_IHostApplication);
  return cookie;
}

inline void IHostApplication::Unsubscribe(long cookie) {
  dropwell::host::Check(raw_Unsubscribe(cookie), this, IID_IHostApplication);
}

inline VARIANT_BOOL IHostApplication::RegisterCommand(BSTR id, BSTR caption, BSTR tooltip) {
  // The host's yes or no is separate from the call's status: a VARIANT_FALSE answer is returned,
  // not raised.
  VARIANT_BOOL result = VARIANT_FALSE;
  dropwell::host::Check(raw_RegisterCommand(id, caption, tooltip, &result), this, IID_IHostApplication);
  return result;
}

inline VARIANT_BOOL IHostApplication::UnregisterCommand(BSTR id) {
  VARIANT_BOOL result = VARIANT_FALSE;
  dropwell::host::Check(raw_UnregisterCommand(id, &result), this, IID_IHostApplication);
  return result;
}

inline void IHostDocument::SaveUnderName(BSTR path, long options) {
  dropwell::host::Check(raw_SaveUnderName(path, options), this, IID_IHostDocument);
}

inline void IHostDocument::SaveInPlace() {
  dropwell::host::Check(raw_SaveInPlace(), this, IID_IHostDocument);
}

inline void IHostDocument::CloseDrawing() {
  dropwell::host::Check(raw_CloseDrawing(), this, IID_IHostDocument);
}

inline VARIANT_BOOL IHostDocument::IsModified() {
  VARIANT_BOOL modified = VARIANT_FALSE;
  dropwell::host::Check(raw_IsModified(&modified), this, IID_IHostDocument);
  return modified;
}

inline dropwell::ComPtr<IHostCommandBar> IHostCommandBars::BarByName(const VARIANT& name) {
  dropwell::ComPtr<IHostCommandBar> bar;
  // Passing `name` by value copies the VARIANT structure but not its string, so the caller's
  // VARIANT must stay alive until the call returns.
  dropwell::host::Check(raw_BarByName(name, bar.put()), this, IID_IHostCommandBars);
  return bar;
}

inline dropwell::ComPtr<IHostControls> IHostCommandBar::BarControls() {
  dropwell::ComPtr<IHostControls> controls;
  dropwell::host::Check(raw_BarControls(controls.put()), this, IID_IHostCommandBar);
  return controls;
}

inline long IHostControls::ControlCount() {
  long count = 0;
  dropwell::host::Check(raw_ControlCount(&count), this, IID_IHostControls);
  return count;
}

inline dropwell::ComPtr<IHostControl> IHostControls::ControlAt(long index) {
  dropwell::ComPtr<IHostControl> control;
  dropwell::host::Check(raw_ControlAt(index, control.put()), this, IID_IHostControls);
  return control;
}

inline dropwell::ComPtr<IHostControl> IHostControls::AddButton(BSTR categoryId, BSTR commandId,
                                                               long index, VARIANT_BOOL flag) {
  dropwell::ComPtr<IHostControl> button;
  dropwell::host::Check(raw_AddButton(categoryId, commandId, index, flag, button.put()), this,
                        IID_IHostControls);
  return button;
}

inline void IHostControl::SetIconFile(BSTR path) {
  dropwell::host::Check(raw_SetIconFile(path), this, IID_IHostControl);
}

}  // namespace VGCore
