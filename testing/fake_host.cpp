/*
 * Plays the host application for a plug-in: COM objects for the application, documents, bars and
 * controls, backed by one Host that holds their shared state. A modelled method first goes through
 * Enter, which logs and counts the call and looks for a scripted failure; only then does it act on
 * the state. Refusals leave error information on the thread, and strings go out through HandOut.
 * The Fire methods run the other way, calling the sink the plug-in subscribed. Each object's count
 * includes one reference for the host, so whatever is above that is still held by others.
 */
#include "testing/fake_host.h"

#include <stdio.h>

#include "testing/allocations.h"
#include "testing/broken_rules.h"

namespace fake {
namespace {

// Error information as a host leaves it on the thread; counts itself alive.
class FakeErrorInfo final : public IErrorInfo {
 public:
  FakeErrorInfo(Host& host, std::wstring description) : m_host(host), m_description(std::move(description)) {
    ++m_host.liveErrorInfos;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IErrorInfo)) {
      *ppv = static_cast<IErrorInfo*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because the object may be gone by the return.
    const ULONG left = --m_refs;
    if (left == 0) {
      // Uses m_host, so it must come before the delete. The host must also still exist when the
      // last reference is released.
      --m_host.liveErrorInfos;
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override {
    *guid = GUID_NULL;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) override {
    *source = m_host.HandOut(L"FakeHost");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override {
    // The object exists and can be fetched, but reading its text fails, so a caller needs a
    // fallback message.
    if (m_host.errorSupport == ErrorSupport::kUnreadable) {
      *description = nullptr;
      return E_FAIL;
    }
    *description = m_host.HandOut(m_description);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* file) override {
    *file = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* context) override {
    *context = 0;
    return S_OK;
  }

 private:
  Host& m_host;
  std::wstring m_description;
  // Starts with the creator's reference, which Refuse gives up once the thread's slot holds its
  // own.
  ULONG m_refs = 1;
};

// Takes the length from the BSTR, so embedded nulls survive. A null pointer becomes "(null)" and
// stays distinct from an empty string in the log, although COM treats the two alike.
std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : L"(null)"; }

std::wstring Number(long value) { return std::to_wstring(value); }

std::wstring Hex(long value) {
  wchar_t buffer[16];
  // The cast shows a negative value as its 32-bit pattern: -1 gives "FFFFFFFF".
  swprintf(buffer, 16, L"%lX", static_cast<unsigned long>(value));
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------- FakeObject

template <class Interface>
HRESULT FakeObject<Interface>::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IUnknown, IDispatch and the fake's own interface all get the same pointer, so comparing
  // IUnknown pointers identifies the object.
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, m_iid)) {
    *ppv = static_cast<Interface*>(this);
  } else if (IsEqualIID(riid, IID_ISupportErrorInfo) &&
             m_host.errorSupport == ErrorSupport::kAnswersWithNothing) {
    return S_OK;  // breaks COM's rule: success with no object
  } else if (IsEqualIID(riid, IID_ISupportErrorInfo) &&
             m_host.errorSupport != ErrorSupport::kNoInterface) {
    *ppv = static_cast<ISupportErrorInfo*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

template <class Interface>
HRESULT FakeObject<Interface>::InterfaceSupportsErrorInfo(REFIID riid) {
  // kUnreadable vouches like kVouches, so the caller goes on to fetch the error information and
  // fails only at its description. kVouchesForOtherIid says yes for IUnknown alone, so a caller
  // asking about the interface it really used is told no. S_FALSE is a success code too: the
  // caller has to compare with S_OK, as SUCCEEDED accepts both.
  switch (m_host.errorSupport) {
    case ErrorSupport::kVouches:
    case ErrorSupport::kUnreadable:
      return IsEqualIID(riid, m_iid) ? S_OK : S_FALSE;
    case ErrorSupport::kVouchesForOtherIid:
      return IsEqualIID(riid, IID_IUnknown) ? S_OK : S_FALSE;
    default:
      return S_FALSE;
  }
}

template <class Interface>
Outcome FakeObject<Interface>::Enter(const std::wstring& call, HRESULT* hr) {
  // refs counts the host's own reference too.
  if (refs < 2) {
    const std::wstring what = std::wstring(m_kind) + L"." + call;
    m_host.unreferenced.push_back(what);
    testing_support::BreakRule(L"called without holding a reference: " + what);
  }
  return m_host.Enter(call, hr);
}

template <class Interface>
HRESULT FakeObject<Interface>::Unexpected(int slot) {
  // Bypasses Host::Enter, so such a call is missing from calls and CallCount, and no script can
  // match it.
  m_host.unexpected.push_back(std::wstring(m_kind) + L" slot " + Number(slot));
  return E_NOTIMPL;
}

// --------------------------------------------------------------- FakeControl

HRESULT FakeControl::get_Label(BSTR* text) {
  *text = nullptr;
  HRESULT hr = S_OK;
  switch (Enter(L"Label", &hr)) {
    case Host::Outcome::kFail: return hr;
    // Success with a null string, which COM callers must read as empty.
    case Host::Outcome::kNull: return S_OK;
    case Host::Outcome::kProceed: break;
  }
  *text = m_host.HandOut(label);
  return S_OK;
}

HRESULT FakeControl::put_Label(BSTR text) {
  HRESULT hr = S_OK;
  // Enter cuts the operation name at the first parenthesis, and here there is none before the
  // text. Setting "Send" therefore counts as the operation "Label=Send", not "Label". There is no
  // result to withhold, so a kNull outcome lets the change go through.
  if (Enter(L"Label=" + Text(text), &hr) == Host::Outcome::kFail) return hr;
  label = text ? text : L"";
  return S_OK;
}

HRESULT FakeControl::raw_SetIconFile(BSTR path) {
  HRESULT hr = S_OK;
  if (Enter(L"SetIconFile(" + Text(path) + L")", &hr) == Host::Outcome::kFail) return hr;
  icon = path ? path : L"";
  return S_OK;
}

// ------------------------------------------------------------------- FakeBar

FakeBar::FakeBar(Host& host, std::wstring barName)
    : FakeObject(host, L"CommandBar", VGCore::IID_IHostCommandBar), name(std::move(barName)) {}

HRESULT FakeBar::raw_BarControls(VGCore::IHostControls** result) {
  *result = nullptr;
  HRESULT hr = S_OK;
  switch (Enter(L"BarControls", &hr)) {
    case Host::Outcome::kFail: return hr;
    case Host::Outcome::kNull: return S_OK;
    case Host::Outcome::kProceed: break;
  }
  // The pointer handed out carries its own reference, which the caller must release. Until then
  // OutstandingRefs counts it.
  collection->AddRef();
  *result = collection;
  return S_OK;
}

HRESULT FakeBar::Controls::raw_ControlCount(long* count) {
  *count = 0;
  HRESULT hr = S_OK;
  if (Enter(L"ControlCount", &hr) == Host::Outcome::kFail) return hr;
  *count = static_cast<long>(m_bar.controls.size());
  return S_OK;
}

HRESULT FakeBar::Controls::raw_ControlAt(long index, VGCore::IHostControl** result) {
  *result = nullptr;
  HRESULT hr = S_OK;
  switch (Enter(L"ControlAt(" + Number(index) + L")", &hr)) {
    case Host::Outcome::kFail: return hr;
    case Host::Outcome::kNull: return S_OK;
    case Host::Outcome::kProceed: break;
  }
  // Indexes start at 1: with three controls 1 to 3 are valid, 3 reads controls[2], and 0 or 4 is
  // refused. The check follows Enter, so a bad index is still logged and a scripted failure takes
  // precedence.
  if (index < 1 || index > static_cast<long>(m_bar.controls.size()))
    return m_host.Refuse(E_INVALIDARG, L"The index is out of range.");
  FakeControl* control = m_bar.controls[index - 1];
  control->AddRef();
  *result = control;
  return S_OK;
}

HRESULT FakeBar::Controls::raw_AddButton(BSTR categoryId, BSTR commandId, long index,
                                         VARIANT_BOOL flag, VGCore::IHostControl** result) {
  *result = nullptr;
  HRESULT hr = S_OK;
  const Host::Outcome outcome =
      Enter(L"AddButton(" + Text(categoryId) + L"," + Text(commandId) + L"," + Number(index) +
                       L"," + Number(flag) + L")",
                   &hr);
  // A scripted failure returns before the bar is touched, so no button is left behind.
  if (outcome == Host::Outcome::kFail) return hr;
  // The host places new buttons at the end of the bar.
  FakeControl& button = m_host.AddControl(m_bar);
  button.added = true;
  button.category = Text(categoryId);
  button.command = Text(commandId);
  // Only recorded; the requested position does not move the button.
  button.index = index;
  button.flag = flag;
  if (outcome == Host::Outcome::kNull) return S_OK;  // made, but not handed back
  button.AddRef();
  *result = &button;
  return S_OK;
}

HRESULT FakeBars::raw_BarByName(VARIANT name, VGCore::IHostCommandBar** result) {
  *result = nullptr;
  // A variant of another type is logged by its type number, so a VT_I4 gives "<vt 3>".
  const std::wstring text =
      V_VT(&name) == VT_BSTR ? Text(V_BSTR(&name)) : L"<vt " + Number(V_VT(&name)) + L">";
  HRESULT hr = S_OK;
  switch (Enter(L"BarByName(" + text + L")", &hr)) {
    case Host::Outcome::kFail: return hr;
    case Host::Outcome::kNull: return S_OK;
    case Host::Outcome::kProceed: break;
  }
  FakeBar* bar = m_host.Bar(text);
  // The type is checked as well as the lookup, because a bar could bear the very name that stands
  // for a non-string variant.
  if (!bar || V_VT(&name) != VT_BSTR)
    return m_host.Refuse(E_INVALIDARG, L"There is no command bar named \"" + text + L"\".");
  bar->AddRef();
  *result = bar;
  return S_OK;
}

// -------------------------------------------------------------- FakeDocument

FakeDocument::FakeDocument(Host& host, std::wstring documentPath, std::string bytes)
    : FakeObject(host, L"Document", VGCore::IID_IHostDocument),
      path(std::move(documentPath)),
      content(std::move(bytes)) {}

// Changes only the content in memory; the file keeps its old bytes until one of the save methods
// succeeds.
void FakeDocument::Edit(const std::string& more) {
  content += more;
  modified = VARIANT_TRUE;
}

HRESULT FakeDocument::raw_SaveUnderName(BSTR target, long options) {
  HRESULT hr = S_OK;
  if (Enter(L"SaveUnderName(" + Text(target) + L"," + Number(options) + L")", &hr) ==
      Host::Outcome::kFail)
    return hr;
  // A closed document can still be reached through a reference the plug-in kept, so each operation
  // on the file asks first.
  if (!open) return m_host.Refuse(E_UNEXPECTED, L"The document is closed.");
  if (!target) return m_host.Refuse(E_FAIL, L"The file could not be written.");
  // Runs before the write and before path changes, so the observer still sees the old path, the
  // modified flag and the file as it was. The false marks a save under another name.
  if (m_host.onSave) m_host.onSave(*this, false, target);
  // On failure path and modified keep their values, so the document still counts as unsaved.
  if (!WriteBytes(target, content)) return m_host.Refuse(E_FAIL, L"The file could not be written.");
  // As a host's save-as does: from now on the document is that file.
  path = target;
  modified = VARIANT_FALSE;
  return S_OK;
}

HRESULT FakeDocument::raw_SaveInPlace() {
  HRESULT hr = S_OK;
  if (Enter(L"SaveInPlace", &hr) == Host::Outcome::kFail) return hr;
  if (!open) return m_host.Refuse(E_UNEXPECTED, L"The document is closed.");
  // A document that was never saved has no file to write to; it needs raw_SaveUnderName first.
  if (path.empty()) return m_host.Refuse(E_FAIL, L"The file could not be written.");
  if (m_host.onSave) m_host.onSave(*this, true, path);
  if (!WriteBytes(path, content)) return m_host.Refuse(E_FAIL, L"The file could not be written.");
  modified = VARIANT_FALSE;
  return S_OK;
}

HRESULT FakeDocument::raw_CloseDrawing() {
  HRESULT hr = S_OK;
  if (Enter(L"CloseDrawing", &hr) == Host::Outcome::kFail) return hr;
  if (!open) return m_host.Refuse(E_UNEXPECTED, L"The document is closed.");
  // Only takes the document off the open list. References held on it stay valid, and a second
  // close is refused by the check above.
  m_host.Close(*this);
  return S_OK;
}

HRESULT FakeDocument::raw_IsModified(VARIANT_BOOL* result) {
  *result = VARIANT_FALSE;
  HRESULT hr = S_OK;
  // Does not ask whether the document is open, so a closed one still reports its last state.
  if (Enter(L"IsModified", &hr) == Host::Outcome::kFail) return hr;
  *result = modified;
  return S_OK;
}

// A document without a path answers with its title; otherwise "C:\a\b.txt" gives "b.txt".
HRESULT FakeDocument::raw_LeafName(BSTR* name) {
  *name = nullptr;
  HRESULT hr = S_OK;
  switch (Enter(L"LeafName", &hr)) {
    case Host::Outcome::kFail: return hr;
    case Host::Outcome::kNull: return S_OK;
    case Host::Outcome::kProceed: break;
  }
  *name = m_host.HandOut(path.empty() ? title : LeafOf(path));
  return S_OK;
}

HRESULT FakeDocument::raw_FullPath(BSTR* result) {
  *result = nullptr;
  HRESULT hr = S_OK;
  switch (Enter(L"FullPath", &hr)) {
    case Host::Outcome::kFail: return hr;
    case Host::Outcome::kNull: return S_OK;
    case Host::Outcome::kProceed: break;
  }
  *result = m_host.HandOut(path);
  return S_OK;
}

// ----------------------------------------------------------- FakeApplication

HRESULT FakeApplication::raw_CurrentDocument(VGCore::IHostDocument** result) {
  *result = nullptr;
  HRESULT hr = S_OK;
  switch (Enter(L"CurrentDocument", &hr)) {
    case Host::Outcome::kFail: return hr;
    case Host::Outcome::kNull: return S_OK;
    case Host::Outcome::kProceed: break;
  }
  // Without an active document the result stays null and the call still succeeds, so the caller
  // must test the pointer and not only the HRESULT.
  if (FakeDocument* active = m_host.Active()) {
    active->AddRef();
    *result = active;
  }
  return S_OK;
}

HRESULT FakeApplication::raw_OpenDrawing(BSTR path, long options, VGCore::IHostDocument** result) {
  *result = nullptr;
  HRESULT hr = S_OK;
  const Host::Outcome outcome =
      Enter(L"OpenDrawing(" + Text(path) + L"," + Number(options) + L")", &hr);
  if (outcome == Host::Outcome::kFail) return hr;
  std::string bytes;
  // A null path is caught before ReadBytes would build a string from it. On failure no document is
  // made and the active one stays.
  if (!path || !ReadBytes(path, &bytes)) return m_host.Refuse(E_FAIL, L"The file could not be opened.");
  FakeDocument& document = m_host.NewDocument(path, bytes);
  m_host.Activate(document);
  // The document has been opened and activated even though the caller gets no pointer to it.
  if (outcome == Host::Outcome::kNull) return S_OK;
  document.AddRef();
  *result = &document;
  return S_OK;
}

HRESULT FakeApplication::raw_InstallFolder(BSTR* folder) {
  *folder = nullptr;
  HRESULT hr = S_OK;
  switch (Enter(L"InstallFolder", &hr)) {
    case Host::Outcome::kFail: return hr;
    case Host::Outcome::kNull: return S_OK;
    case Host::Outcome::kProceed: break;
  }
  *folder = m_host.HandOut(m_host.installFolder);
  return S_OK;
}

HRESULT FakeApplication::raw_Toolbars(VGCore::IHostCommandBars** result) {
  *result = nullptr;
  HRESULT hr = S_OK;
  switch (Enter(L"Toolbars", &hr)) {
    case Host::Outcome::kFail: return hr;
    case Host::Outcome::kNull: return S_OK;
    case Host::Outcome::kProceed: break;
  }
  m_host.bars().AddRef();
  *result = &m_host.bars();
  return S_OK;
}

HRESULT FakeApplication::raw_Subscribe(IDispatch* sink, long* cookie) {
  *cookie = 0;
  HRESULT hr = S_OK;
  if (Enter(L"Subscribe", &hr) == Host::Outcome::kFail) return hr;
  if (!sink) return m_host.Refuse(E_POINTER, L"No event sink.");
  // The new sink is referenced before the old one is released. If the same sink subscribes twice,
  // the other order could destroy it in between.
  sink->AddRef();
  if (m_host.sink) m_host.sink->Release();
  m_host.sink = sink;
  // Each subscription gets the next number, so replacing a sink makes its old cookie useless.
  m_host.cookie = m_host.m_nextCookie++;
  *cookie = m_host.cookie;
  return S_OK;
}

HRESULT FakeApplication::raw_Unsubscribe(long cookie) {
  HRESULT hr = S_OK;
  if (Enter(L"Unsubscribe(" + Hex(cookie) + L")", &hr) == Host::Outcome::kFail) return hr;
  // The cookie keeps its value after unsubscribing, so the sink is checked too; using the same
  // cookie a second time is refused.
  if (!m_host.sink || cookie != m_host.cookie)
    return m_host.Refuse(E_INVALIDARG, L"There is no such subscription.");
  IDispatch* sink = m_host.sink;
  // Cleared before the release, which may run the plug-in's destructors: a call from there back
  // into the host finds no sink.
  m_host.sink = nullptr;
  sink->Release();
  return S_OK;
}

HRESULT FakeApplication::raw_RegisterCommand(BSTR id, BSTR caption, BSTR tooltip, VARIANT_BOOL* result) {
  *result = VARIANT_FALSE;
  HRESULT hr = S_OK;
  if (Enter(L"RegisterCommand(" + Text(id) + L"," + Text(caption) + L"," + Text(tooltip) + L")",
                   &hr) == Host::Outcome::kFail)
    return hr;
  // An id that is already registered is accepted again with VARIANT_TRUE.
  m_host.registered.insert(Text(id));
  *result = VARIANT_TRUE;
  return S_OK;
}

HRESULT FakeApplication::raw_UnregisterCommand(BSTR id, VARIANT_BOOL* result) {
  *result = VARIANT_FALSE;
  HRESULT hr = S_OK;
  // An unknown id is not an error: the call succeeds and the result is VARIANT_FALSE.
  if (Enter(L"UnregisterCommand(" + Text(id) + L")", &hr) == Host::Outcome::kFail) return hr;
  *result = m_host.registered.erase(Text(id)) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// ---------------------------------------------------------------------- Host

Host::Host() {
  m_app = &Make<FakeApplication>(*this);
  m_bars = &Make<FakeBars>(*this);
  // Clears what earlier code left on this thread, so it cannot be taken for this host's error.
  SetErrorInfo(0, nullptr);
}

// Error information left on the thread refers to this host and counts itself in it, so the
// thread's reference is dropped while the host still exists.
Host::~Host() { SetErrorInfo(0, nullptr); }

FakeBar& Host::AddBar(const std::wstring& name, const std::vector<std::wstring>& labels) {
  FakeBar& bar = Make<FakeBar>(*this, name);
  // raw_BarControls uses this pointer without a check, so it is set before the bar is listed and
  // can be found.
  bar.collection = &Make<FakeBar::Controls>(*this, bar);
  for (const std::wstring& label : labels) AddControl(bar).label = label;
  m_barList.push_back(&bar);
  return bar;
}

FakeControl& Host::AddControl(FakeBar& bar) {
  FakeControl& control = Make<FakeControl>(*this);
  bar.controls.push_back(&control);
  return control;
}

// Only unlists the bar, so BarByName no longer finds it while pointers already handed out keep
// working. The loop ends at once, because erase invalidates its iterator.
void Host::RemoveBar(FakeBar& bar) {
  for (auto it = m_barList.begin(); it != m_barList.end(); ++it) {
    if (*it == &bar) {
      m_barList.erase(it);
      return;
    }
  }
}

// Moves the document to the end of m_open: with a, b, c open, switching to a leaves b, c, a. A
// document not in the list, such as a closed one, is not added.
void Host::Switch(FakeDocument& document) {
  for (auto it = m_open.begin(); it != m_open.end(); ++it) {
    if (*it == &document) {
      m_open.erase(it);
      m_open.push_back(&document);
      return;
    }
  }
}

// Takes the name without arguments, such as "AddButton", and an empty name for the total of all
// calls. An operation never called gives 0.
int Host::CallCount(const std::wstring& op) const {
  if (op.empty()) return static_cast<int>(calls.size());
  const auto found = m_counts.find(op);
  return found == m_counts.end() ? 0 : found->second;
}

FakeBar* Host::Bar(const std::wstring& name) {
  for (FakeBar* bar : m_barList)
    if (bar->name == name) return bar;
  return nullptr;
}

HRESULT Host::FireCommandInvoked(const wchar_t* id) {
  if (!sink) return E_UNEXPECTED;
  VARIANT arg;
  VariantInit(&arg);
  V_VT(&arg) = VT_BSTR;
  testing_support::Allocations& texts = testing_support::Allocations::Get();
  V_BSTR(&arg) = id ? texts.HostText(id, static_cast<UINT>(wcslen(id))) : nullptr;
  DISPPARAMS params = {&arg, nullptr, 1, 0};
  const HRESULT hr = sink->Invoke(20, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  // An input argument stays the caller's, so the host frees the text once Invoke returns; a sink
  // that wants it later must copy it.
  texts.FreeHostText(V_BSTR(&arg));
  return hr;
}

HRESULT Host::FireStateQuery(const wchar_t* id, VARIANT_BOOL* answer) {
  if (!sink) return E_UNEXPECTED;
  VARIANT args[3];
  for (VARIANT& arg : args) VariantInit(&arg);
  // DISPPARAMS lists arguments last to first, so the id, the first parameter, sits in args[2] and
  // the final one in args[0].
  V_VT(&args[2]) = VT_BSTR;
  testing_support::Allocations& texts = testing_support::Allocations::Get();
  V_BSTR(&args[2]) = id ? texts.HostText(id, static_cast<UINT>(wcslen(id))) : nullptr;
  V_VT(&args[1]) = VT_BYREF | VT_BOOL;
  // Passed by reference: the sink writes straight into the caller's variable. If it writes
  // nothing, the variable keeps its value, so the caller should set it beforehand.
  V_BOOLREF(&args[1]) = answer;
  V_VT(&args[0]) = VT_I4;
  V_I4(&args[0]) = 0;
  DISPPARAMS params = {args, nullptr, 3, 0};
  const HRESULT hr = sink->Invoke(21, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  texts.FreeHostText(V_BSTR(&args[2]));
  return hr;
}

FakeDocument& Host::NewDocument(std::wstring path, std::string content) {
  return Make<FakeDocument>(*this, std::move(path), std::move(content));
}

FakeDocument& Host::OpenSaved(const std::wstring& path, const std::string& content) {
  // NewDocument does not touch the disk, so the file is written here to match the content in
  // memory.
  WriteBytes(path, content);
  FakeDocument& document = NewDocument(path, content);
  Activate(document);
  return document;
}

FakeDocument& Host::OpenNew(const std::string& content) {
  // The empty path marks a document that was never saved.
  FakeDocument& document = NewDocument(L"", content);
  Activate(document);
  return document;
}

void Host::Close(FakeDocument& document) {
  document.open = false;
  for (auto it = m_open.begin(); it != m_open.end(); ++it) {
    if (*it == &document) {
      m_open.erase(it);
      break;
    }
  }
}

long Host::OutstandingRefs() const {
  long total = 0;
  // Leaves out the host's own reference: counts of 1, 3 and 1 give 2 outstanding.
  for (const auto& object : m_objects) total += object->refs - 1;
  return total;
}

Host::Outcome Host::Enter(const std::wstring& call, HRESULT* hr) {
  calls.push_back(call);
  // Without a parenthesis find gives npos, and the whole call is the name.
  const std::wstring op = call.substr(0, call.find(L'('));
  const int opCount = ++m_counts[op];
  // Both counts are taken before the observer runs, so calls it makes itself do not shift this
  // call's number.
  const int total = static_cast<int>(calls.size());
  // Counted already, so the observer sees this call in CallCount.
  if (onCall) onCall(call);
  // The first script that matches decides; later ones are not looked at. The observer has already
  // run, so a script it adds applies to this very call.
  for (const Script& script : m_scripts) {
    // An empty op counts calls of all kinds. A count of 0 marks a script for another operation,
    // since a matching one has just been raised to at least 1.
    const int count = script.op.empty() ? total : (script.op == op ? opCount : 0);
    if (count == 0) continue;
    // With nth 2, an onward script hits the second call and all after it, any other only the
    // second.
    if (script.onward ? count < script.nth : count != script.nth) continue;
    switch (script.failure) {
      case Failure::kNullResult:
        return Outcome::kNull;
      case Failure::kErrorWithInfo:
        *hr = Refuse(script.hr, script.description);
        return Outcome::kFail;
      case Failure::kErrorWithoutInfo:
        // Error information from an earlier failure would otherwise be read as belonging to this
        // one.
        SetErrorInfo(0, nullptr);
        *hr = script.hr;
        return Outcome::kFail;
    }
  }
  return Outcome::kProceed;
}

HRESULT Host::Refuse(HRESULT hr, const std::wstring& description) {
  refusals.insert(description);
  auto* info = new FakeErrorInfo(*this, description);
  SetErrorInfo(0, info);
  // SetErrorInfo took its own reference, so the thread's slot now keeps the object alive until it
  // is replaced or fetched.
  info->Release();
  return hr;
}

BSTR Host::HandOut(const std::wstring& text) {
  BSTR copy = testing_support::Allocations::Get().HostText(text.data(), static_cast<UINT>(text.size()));
  // Keeps the pointer, not the text. The caller frees an out string, so an entry here may outlive
  // what it points to.
  handedOut.push_back(copy);
  testing_support::Allocations::Get().Adopt(copy);
  return copy;
}

// ---------------------------------------------------------------------- files

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  // Replaces an existing file, and shares it with nobody while writing. The open fails if another
  // handle to it is still in use.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  // WriteFile can succeed with fewer bytes than asked, so the count is compared too.
  return ok && written == bytes.size();
}

bool ReadBytes(const std::wstring& path, std::string* bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // A missing file leaves `bytes` untouched and returns false, whereas an empty one returns true
  // with an empty string.
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes->clear();
  // At the end ReadFile succeeds with 0 bytes, which stops the loop: 5000 bytes arrive as 4096,
  // 904 and 0.
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes->append(buffer, got);
  CloseHandle(file);
  return true;
}

// Accepts both separators. A name without one comes back whole, and a path that ends in one gives
// an empty string.
std::wstring LeafOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace fake

namespace fake {
// The template's member bodies are in this source file, so other sources can link only against the
// instantiations listed here. A fake for a further interface needs its own line.
template class FakeObject<VGCore::IHostApplication>;
template class FakeObject<VGCore::IHostDocument>;
template class FakeObject<VGCore::IHostCommandBars>;
template class FakeObject<VGCore::IHostCommandBar>;
template class FakeObject<VGCore::IHostControls>;
template class FakeObject<VGCore::IHostControl>;
}  // namespace fake
