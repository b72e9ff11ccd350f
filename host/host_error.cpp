#include "host/interfaces.h"

namespace dropwell::host {

void RaiseHostError(HRESULT hr, IUnknown* object, REFIID iid) {
  IErrorInfo* info = nullptr;
  ISupportErrorInfo* support = nullptr;
  // A host that answers the query without an object vouches for nothing.
  if (SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) && support) {
    // Only an exact S_OK vouches that the thread's error object is about this call.
    const HRESULT answer = support->InterfaceSupportsErrorInfo(iid);
    support->Release();
    // GetErrorInfo hands over its reference; the error adopts it as it is.
    if (answer == S_OK && ::GetErrorInfo(0, &info) != S_OK) info = nullptr;
  }
  throw _com_error(hr, info);
}

}  // namespace dropwell::host
