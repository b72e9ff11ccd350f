#pragma once

// An instrumented stand-in for the drawing host: its application, documents
// and command bars at the exact table positions the plug-in calls. Every call
// is logged, every reference counted, every operation can be made to fail.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/interfaces.h"

namespace fake {

class Host;

// How a scripted operation goes wrong.
enum class Failure {
  kErrorWithInfo,     // failing status; error information with a description
  kErrorWithoutInfo,  // failing status; no error information
  kNullResult,        // success, but a null interface or text comes back
};

// How the fakes answer ISupportErrorInfo, for the error-adoption rules.
enum class ErrorSupport {
  kVouches,             // S_OK for the interface just called
  kNoInterface,         // no ISupportErrorInfo at all
  kAnswersFalse,        // S_FALSE for everything
  kVouchesForOtherIid,  // S_OK only for IUnknown
  kUnreadable,          // vouches, but the error information will not give its description
  kAnswersWithNothing,  // the query for ISupportErrorInfo succeeds and hands out null
};

// How the host answers one logged call.
enum class Outcome { kProceed, kFail, kNull };

// Base of every fake object: the references handed out on it. Objects never
// free themselves, so an over-release shows as a count below 1.
class Counted {
 public:
  virtual ~Counted() = default;
  long refs = 1;  // the host's own reference
};

template <class Interface>
class FakeObject : public Interface, public ISupportErrorInfo, public Counted {
 public:
  FakeObject(Host& host, const wchar_t* kind, REFIID iid) : m_host(host), m_kind(kind), m_iid(iid) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return Unexpected(3); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return Unexpected(4); }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return Unexpected(5);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return Unexpected(6);
  }
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

 protected:
  HRESULT Unexpected(int slot);
  // Host::Enter for a call on this object. A call while the plug-in holds no
  // reference on it breaks COM's rule: a real host may have freed it by then.
  Outcome Enter(const std::wstring& call, HRESULT* hr);
  Host& m_host;
  const wchar_t* m_kind;
  IID m_iid;
};

#define FAKE_GAP(n) \
  HRESULT STDMETHODCALLTYPE Slot##n() override { return Unexpected(n); }

class FakeControl final : public FakeObject<VGCore::IHostControl> {
 public:
  explicit FakeControl(Host& host) : FakeObject(host, L"Control", VGCore::IID_IHostControl) {}
  HRESULT STDMETHODCALLTYPE get_Label(BSTR* label) override;
  HRESULT STDMETHODCALLTYPE put_Label(BSTR label) override;
  HRESULT STDMETHODCALLTYPE raw_SetIconFile(BSTR path) override;
  DW_HOST_CONTROL_GAPS(FAKE_GAP)

  std::wstring label;
  std::wstring icon;
  bool added = false;  // made by AddButton
  std::wstring category, command;
  long index = 0;
  VARIANT_BOOL flag = 0;
};

class FakeBar final : public FakeObject<VGCore::IHostCommandBar> {
 public:
  FakeBar(Host& host, std::wstring name);
  HRESULT STDMETHODCALLTYPE raw_BarControls(VGCore::IHostControls** controls) override;
  DW_HOST_COMMAND_BAR_GAPS(FAKE_GAP)

  class Controls final : public FakeObject<VGCore::IHostControls> {
   public:
    Controls(Host& host, FakeBar& bar) : FakeObject(host, L"Controls", VGCore::IID_IHostControls), m_bar(bar) {}
    HRESULT STDMETHODCALLTYPE raw_ControlCount(long* count) override;
    HRESULT STDMETHODCALLTYPE raw_ControlAt(long index, VGCore::IHostControl** control) override;
    HRESULT STDMETHODCALLTYPE raw_AddButton(BSTR categoryId, BSTR commandId, long index,
                                            VARIANT_BOOL flag, VGCore::IHostControl** button) override;
    DW_HOST_CONTROLS_GAPS(FAKE_GAP)

   private:
    FakeBar& m_bar;
  };

  std::wstring name;
  std::vector<FakeControl*> controls;
  Controls* collection = nullptr;
};

class FakeBars final : public FakeObject<VGCore::IHostCommandBars> {
 public:
  explicit FakeBars(Host& host) : FakeObject(host, L"CommandBars", VGCore::IID_IHostCommandBars) {}
  HRESULT STDMETHODCALLTYPE raw_BarByName(VARIANT name, VGCore::IHostCommandBar** bar) override;
};

class FakeDocument final : public FakeObject<VGCore::IHostDocument> {
 public:
  FakeDocument(Host& host, std::wstring path, std::string content);
  HRESULT STDMETHODCALLTYPE raw_SaveUnderName(BSTR path, long options) override;
  HRESULT STDMETHODCALLTYPE raw_SaveInPlace() override;
  HRESULT STDMETHODCALLTYPE raw_CloseDrawing() override;
  HRESULT STDMETHODCALLTYPE raw_IsModified(VARIANT_BOOL* modified) override;
  HRESULT STDMETHODCALLTYPE raw_LeafName(BSTR* name) override;
  HRESULT STDMETHODCALLTYPE raw_FullPath(BSTR* path) override;
  DW_HOST_DOCUMENT_GAPS(FAKE_GAP)

  // A change by the user: the content grows and the document counts as modified.
  void Edit(const std::string& more);

  std::wstring path;     // empty until first saved
  std::wstring title = L"Graphic1";
  std::string content;
  VARIANT_BOOL modified = VARIANT_FALSE;  // what IsModified answers, any value
  bool open = true;
};

class FakeApplication final : public FakeObject<VGCore::IHostApplication> {
 public:
  explicit FakeApplication(Host& host) : FakeObject(host, L"Application", VGCore::IID_IHostApplication) {}
  HRESULT STDMETHODCALLTYPE raw_CurrentDocument(VGCore::IHostDocument** document) override;
  HRESULT STDMETHODCALLTYPE raw_OpenDrawing(BSTR path, long options, VGCore::IHostDocument** document) override;
  HRESULT STDMETHODCALLTYPE raw_InstallFolder(BSTR* folder) override;
  HRESULT STDMETHODCALLTYPE raw_Toolbars(VGCore::IHostCommandBars** bars) override;
  HRESULT STDMETHODCALLTYPE raw_Subscribe(IDispatch* sink, long* cookie) override;
  HRESULT STDMETHODCALLTYPE raw_Unsubscribe(long cookie) override;
  HRESULT STDMETHODCALLTYPE raw_RegisterCommand(BSTR id, BSTR caption, BSTR tooltip, VARIANT_BOOL* result) override;
  HRESULT STDMETHODCALLTYPE raw_UnregisterCommand(BSTR id, VARIANT_BOOL* result) override;
  DW_HOST_APPLICATION_GAPS(FAKE_GAP)
};

#undef FAKE_GAP

// A scripted failure: the nth call (1-based) of `op`, or every call from the
// nth on. An empty op counts every logged call.
struct Script {
  std::wstring op;
  int nth = 1;
  bool onward = false;
  Failure failure = Failure::kErrorWithInfo;
  HRESULT hr = E_FAIL;
  std::wstring description = L"The host refused.";
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  VGCore::IHostApplication* app() { return m_app; }  // borrowed

  // --- command bars ---
  FakeBar& AddBar(const std::wstring& name, const std::vector<std::wstring>& labels = {});
  FakeBar* Bar(const std::wstring& name);
  const std::vector<FakeBar*>& barList() const { return m_barList; }
  // The user closes a bar; the object stays valid for references still out.
  void RemoveBar(FakeBar& bar);
  std::wstring installFolder = L"C:\\Program Files\\Corel\\Draw\\";

  // --- commands and events ---
  std::set<std::wstring> registered;
  IDispatch* sink = nullptr;  // the subscriber, referenced while subscribed
  long cookie = 0;            // the one handed out by the last Subscribe
  // Deliver an event to the subscriber as the host does; the result of Invoke.
  HRESULT FireCommandInvoked(const wchar_t* id);
  HRESULT FireStateQuery(const wchar_t* id, VARIANT_BOOL* answer);

  // --- documents ---
  // A drawing already saved at `path` (written there now) and open, active.
  FakeDocument& OpenSaved(const std::wstring& path, const std::string& content);
  // A new drawing that was never saved, open and active.
  FakeDocument& OpenNew(const std::string& content);
  FakeDocument* Active() const { return m_open.empty() ? nullptr : m_open.back(); }
  const std::vector<FakeDocument*>& openDocuments() const { return m_open; }
  // The user brings an open drawing to the front.
  void Switch(FakeDocument& document);

  // --- failures ---
  void Fail(Script script) { m_scripts.push_back(std::move(script)); }
  void Fail(const std::wstring& op, Failure failure, HRESULT hr = E_FAIL, int nth = 1) {
    Script s;
    s.op = op;
    s.failure = failure;
    s.hr = hr;
    s.nth = nth;
    m_scripts.push_back(s);
  }
  void ClearFailures() { m_scripts.clear(); }
  // Calls of `op` logged so far (all calls for an empty op), for scripts that
  // count from now.
  int CallCount(const std::wstring& op) const;
  ErrorSupport errorSupport = ErrorSupport::kVouches;

  // --- observation ---
  std::vector<std::wstring> calls;       // "Toolbars", "BarByName(Standard)", ...
  std::vector<std::wstring> unexpected;  // calls of slots the plug-in must not use
  std::vector<std::wstring> unreferenced;  // "Application.CurrentDocument": calls without a reference
  // References handed out and not yet given back (negative: over-released).
  long OutstandingRefs() const;
  int liveErrorInfos = 0;
  // BSTRs the host handed to the plug-in: it owns and must free them.
  std::vector<BSTR> handedOut;
  // Descriptions of every error information left on the thread.
  std::set<std::wstring> refusals;
  // Told of each logged call as it comes, and of each save a document makes
  // (after the checks that refuse it, before the file is written).
  std::function<void(const std::wstring& call)> onCall;
  std::function<void(FakeDocument& document, bool inPlace, const std::wstring& target)> onSave;

  // --- for the fakes ---
  using Outcome = fake::Outcome;
  // Logs the call and says how it must go; for kFail, *hr is the status and
  // error information has been set as scripted.
  Outcome Enter(const std::wstring& call, HRESULT* hr);
  BSTR HandOut(const std::wstring& text);
  // Leaves error information with `description` on the thread and returns hr.
  HRESULT Refuse(HRESULT hr, const std::wstring& description);
  FakeDocument& NewDocument(std::wstring path, std::string content);
  FakeControl& AddControl(FakeBar& bar);
  void Close(FakeDocument& document);
  void Activate(FakeDocument& document) { m_open.push_back(&document); }
  FakeBars& bars() { return *m_bars; }

 private:
  template <class T, class... Args>
  T& Make(Args&&... args) {
    auto object = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *object;
    m_objects.push_back(std::move(object));
    return ref;
  }

  FakeApplication* m_app = nullptr;
  FakeBars* m_bars = nullptr;
  std::vector<FakeBar*> m_barList;
  std::vector<FakeDocument*> m_open;
  std::vector<std::unique_ptr<Counted>> m_objects;
  std::vector<Script> m_scripts;
  std::map<std::wstring, int> m_counts;
  long m_nextCookie = 0x5150;
  friend class FakeApplication;
};

// File helpers for file-backed drawings (paths are Windows paths).
bool WriteBytes(const std::wstring& path, const std::string& bytes);
bool ReadBytes(const std::wstring& path, std::string* bytes);
std::wstring LeafOf(const std::wstring& path);

}  // namespace fake
