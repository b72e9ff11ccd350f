#pragma once

// The fuzzer's steps: what a host can do to the plug-in, drawn from a seed,
// and how each is told in a trace or a shrunk sequence. For the driver.

#include <windows.h>

#include <oleauto.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace fuzz {

inline constexpr wchar_t kCommand[] = L"Send by Dropwell";

enum class Kind : uint8_t {
  kAttach, kActivate, kDeactivate, kDetach, kAddRef, kRelease, kQuery, kTypeInfo, kInvoke,
  kOpenSaved, kOpenNew, kClose, kSwitch, kEdit, kSetModified, kUserSave,
  kAddBar, kRemoveBar, kRelabel, kEmptyBar, kRemoveButton, kDuplicateButton, kInstallFolder,
  kTemp, kRegistry, kErrorSupport, kFailHostCall, kFailAllocation,
  kDuringCall,  // the host acts from inside one of its own calls, as hosts deliver events
  kQuit,  // only while a box is open: Deactivate, DetachApplication, the host's last Release
  kCount
};
constexpr int kKinds = static_cast<int>(Kind::kCount);

struct Arg {
  enum Type : uint8_t { kBstr, kNullBstr, kBstrRef, kBoolRef, kNullBoolRef, kI4, kEmpty, kBool } type = kEmpty;
  std::string bytes;  // a BSTR's data, any length, odd ones too
};

struct Step;
struct Reply {
  int answer = IDOK;
  std::shared_ptr<Step> action;  // what the host does while the box is open
};

struct Step {
  Kind kind = Kind::kActivate;
  int p[6] = {};
  DISPID id = 0;
  bool nullParams = false;
  std::vector<Arg> args;  // in rgvarg order (the last argument first)
  std::vector<Reply> replies;
  std::shared_ptr<Step> during;  // kDuringCall: what the host does
};

struct Sequence {
  uint64_t seed = 0;
  bool attachFails = false;  // AttachPlugin meets an allocation failure
  std::vector<Step> steps;
};

inline const wchar_t* const kFiles[] = {L"Poster.cdr", L"Leaflet.cdr", L"Harbour map with spaces.cdr",
                                 L"\u00C9t\u00E9 \u6D77.cdr"};
inline constexpr wchar_t kWideFolder[] = L"\u00DCbertragung \u6D77";
inline const wchar_t* const kBarNames[] = {L"Standard", L"Property Bar", L"Status Bar", L"Toolbox", L"Text", L"standard"};
inline const VARIANT_BOOL kModifiedValues[] = {VARIANT_TRUE, VARIANT_FALSE, 1, 2, 0x7FFF};
inline const wchar_t* const kInstallFolders[] = {L"C:\\Program Files\\Corel\\Draw\\", L"C:\\Program Files\\Corel\\Draw",
                                          L"", L"D:\\\u00DCbung\\"};
inline const wchar_t* const kOps[] = {L"CurrentDocument", L"OpenDrawing", L"InstallFolder", L"Toolbars",
                               L"Subscribe", L"Unsubscribe", L"RegisterCommand", L"UnregisterCommand",
                               L"SaveUnderName", L"SaveInPlace", L"CloseDrawing", L"IsModified",
                               L"LeafName", L"FullPath", L"BarByName", L"BarControls",
                               L"ControlCount", L"ControlAt", L"AddButton", L"Label",
                               L"Label=Send by Dropwell", L"SetIconFile", L""};
inline constexpr int kOpCount = sizeof(kOps) / sizeof(kOps[0]);
// Where a host most often runs something of its own: events it raises for
// documents opened, saved and closed, and the subscription changing.
inline const int kDuringOps[] = {0, 1, 4, 5, 8, 9, 10, 13, 22};
inline constexpr int kDuringOpCount = sizeof(kDuringOps) / sizeof(kDuringOps[0]);

struct Refusal {
  HRESULT hr;
  std::wstring description;
};
inline const Refusal kRefusals[] = {
    {E_FAIL, L"The host refused."},
    {E_ACCESSDENIED, L""},
    {E_OUTOFMEMORY, L"Not enough memory to complete this operation."},
    {DISP_E_EXCEPTION, L"\u00DCberschreiben fehlgeschlagen \u2013 \u4FDD\u5B58\u3067\u304D\u307E\u305B\u3093"},
    {static_cast<HRESULT>(0x800706BA), std::wstring(600, L'R')},
    {E_UNEXPECTED, std::wstring(L"first line\nsecond\0hidden", 24)},
};
inline constexpr int kRefusalCount = sizeof(kRefusals) / sizeof(kRefusals[0]);

// The command name and its near misses, as BSTR data.
const std::vector<std::string>& Identifiers();

// The sequence of that seed, always the same one.
Sequence Generate(uint64_t seed);

std::string Describe(const Step& step);
std::string DescribeArgs(const Step& step);

// Texts for traces and for building host data.
std::string Utf8(const std::wstring& text);
// Printable: control characters and nulls spelled out, long texts cut.
std::string Show(const std::wstring& text, size_t limit = 80);
std::string Status(HRESULT hr);
std::wstring Wide(const std::string& bytes);
std::string Bytes(const std::wstring& text);
// The text a BSTR of these bytes holds up to its first null (its terminator
// counts as zero bytes after the data).
std::wstring FirstNullText(const std::string& bytes);

}  // namespace fuzz
