/*
 * Lays out, slot by slot, the COM function tables through which the plug-in and the host call each
 * other. Calls to the host start at IHostApplication, which hands out documents and the toolbar
 * collection; from there the path runs through a bar and its controls to a single control. Calls
 * from the host arrive through IVGAppPlugin. A virtual call compiles to a table index, so the
 * order of the virtual declarations is the binary contract: adding, dropping or moving one sends
 * later calls to the wrong function.
 */
#pragma once

// The host's automation interfaces, declared from its documented function
// tables. Every used operation sits at its table position (QueryInterface is
// 0); DW_GAP fills the positions this plug-in never calls.

#include <windows.h>

#include <oaidl.h>

#include "host/bstr.h"
#include "host/com_ptr.h"
#include "host/variant.h"

// Declares one pure virtual function that only takes up a table position; DW_GAP(7) becomes Slot7.
// Its empty parameter list is a placeholder, so a gap must not be called. To use one, replace it
// at the same position with a declaration that has the real signature.
#define DW_GAP(n) virtual HRESULT STDMETHODCALLTYPE Slot##n() = 0;

// The same gaps as lists, for code that implements these interfaces.
#define DW_HOST_APPLICATION_GAPS(X) \
  X(7) X(8) X(9) X(10) X(11) X(13) X(14) X(15) X(16) X(17) X(18) X(19) \
  X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) \
  X(33) X(34) X(35) X(36) X(37) X(38) X(39) X(40) X(42) X(43) X(44) X(45) \
  X(46) X(47) X(48) X(49) X(50) X(51) X(52) X(53) X(54) X(55) X(56) X(57) \
  X(58) X(59) X(60) X(61) X(62) X(63) X(64) X(65) X(66) X(67) X(68) X(69) \
  X(70) X(71) X(73) X(74) X(75) X(76) X(77) X(78) X(79) X(80) X(81) X(82) \
  X(83) X(84) X(85) X(86) X(87) X(88) X(89) X(90) X(91) X(92) X(93) X(94) \
  X(95) X(96) X(99) X(100) X(101) X(102) X(103) X(104) X(105) X(106) X(107) X(108) \
  X(109) X(110) X(111) X(112) X(113) X(114) X(115) X(116) X(117) X(118) X(119) X(120)
// X is a macro applied to each number, for instance to define a stub for every gap. The numbers
// must match the DW_GAP entries of IHostDocument: 10, 11, 21 and 38 are absent because they are
// named operations, and the list stops at 44 because 45 and 46 are named too. A missing number
// leaves an implementing class abstract.
#define DW_HOST_DOCUMENT_GAPS(X) \
  X(7) X(8) X(9) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(20) \
  X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) X(32) X(33) \
  X(34) X(35) X(36) X(37) X(39) X(40) X(41) X(42) X(43) X(44)
#define DW_HOST_COMMAND_BAR_GAPS(X) \
  X(7) X(8) X(9)
#define DW_HOST_CONTROLS_GAPS(X) \
  X(9) X(10)
// Leaves out 7, 8 and 25, the positions IHostControl declares by name.
#define DW_HOST_CONTROL_GAPS(X) \
  X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(20) \
  X(21) X(22) X(23) X(24)

namespace VGCore {

// Needed because the interfaces mention each other before they are defined, as IHostApplication
// does with IHostDocument. An incomplete type is enough to declare a pointer or a ComPtr return
// type; the bodies that need the full type come after all the structs.
struct IHostApplication;
struct IHostDocument;
struct IHostCommandBars;
struct IHostCommandBar;
struct IHostControls;
struct IHostControl;

// {B0580005-9AA4-44FD-9547-4F91EB757AC4}
inline constexpr IID IID_IVGAppPlugin = {0xB0580005, 0x9AA4, 0x44FD, {0x95, 0x47, 0x4F, 0x91, 0xEB, 0x75, 0x7A, 0xC4}};
// {B058000B-9AA4-44FD-9547-4F91EB757AC4}
inline constexpr IID IID_IHostApplication = {0xB058000B, 0x9AA4, 0x44FD, {0x95, 0x47, 0x4F, 0x91, 0xEB, 0x75, 0x7A, 0xC4}};
// {B0580024-9AA4-44FD-9547-4F91EB757AC4}
inline constexpr IID IID_IHostDocument = {0xB0580024, 0x9AA4, 0x44FD, {0x95, 0x47, 0x4F, 0x91, 0xEB, 0x75, 0x7A, 0xC4}};
// {A2524E6E-50C1-11D3-8EA3-0090271BECDD}
inline constexpr IID IID_IHostCommandBars = {0xA2524E6E, 0x50C1, 0x11D3, {0x8E, 0xA3, 0x00, 0x90, 0x27, 0x1B, 0xEC, 0xDD}};
// {A2524E6F-50C1-11D3-8EA3-0090271BECDD}
inline constexpr IID IID_IHostCommandBar = {0xA2524E6F, 0x50C1, 0x11D3, {0x8E, 0xA3, 0x00, 0x90, 0x27, 0x1B, 0xEC, 0xDD}};
// {A2524E70-50C1-11D3-8EA3-0090271BECDD}
inline constexpr IID IID_IHostControls = {0xA2524E70, 0x50C1, 0x11D3, {0x8E, 0xA3, 0x00, 0x90, 0x27, 0x1B, 0xEC, 0xDD}};
// {A2524E71-50C1-11D3-8EA3-0090271BECDD}
inline constexpr IID IID_IHostControl = {0xA2524E71, 0x50C1, 0x11D3, {0x8E, 0xA3, 0x00, 0x90, 0x27, 0x1B, 0xEC, 0xDD}};

// raw_* are the table entries; the members without the prefix are the
// checking wrappers (host_calls.h): a failing status raises _com_error.

// No virtual destructors, as in every COM interface: an object is destroyed
// by its own Release, never deleted through an interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

struct IHostApplication : IDispatch {
  // Numbering starts at 7 because IUnknown takes positions 0-2 and IDispatch 3-6. The five gaps
  // here fill 7-11, which puts raw_CurrentDocument at 12.
  DW_GAP(7) DW_GAP(8) DW_GAP(9) DW_GAP(10) DW_GAP(11)  // 7-11
  virtual HRESULT STDMETHODCALLTYPE raw_CurrentDocument(IHostDocument** document) = 0;  // 12
  DW_GAP(13) DW_GAP(14) DW_GAP(15) DW_GAP(16) DW_GAP(17) DW_GAP(18) DW_GAP(19) DW_GAP(20)  // 13-20
  DW_GAP(21) DW_GAP(22) DW_GAP(23) DW_GAP(24) DW_GAP(25) DW_GAP(26) DW_GAP(27) DW_GAP(28)  // 21-28
  DW_GAP(29) DW_GAP(30) DW_GAP(31)  // 29-31
  virtual HRESULT STDMETHODCALLTYPE raw_OpenDrawing(BSTR path, long options, IHostDocument** document) = 0;  // 32
  DW_GAP(33) DW_GAP(34) DW_GAP(35) DW_GAP(36) DW_GAP(37) DW_GAP(38) DW_GAP(39) DW_GAP(40)  // 33-40
  virtual HRESULT STDMETHODCALLTYPE raw_InstallFolder(BSTR* folder) = 0;  // 41
  DW_GAP(42) DW_GAP(43) DW_GAP(44) DW_GAP(45) DW_GAP(46) DW_GAP(47) DW_GAP(48) DW_GAP(49)  // 42-49
  DW_GAP(50) DW_GAP(51) DW_GAP(52) DW_GAP(53) DW_GAP(54) DW_GAP(55) DW_GAP(56) DW_GAP(57)  // 50-57
  DW_GAP(58) DW_GAP(59) DW_GAP(60) DW_GAP(61) DW_GAP(62) DW_GAP(63) DW_GAP(64) DW_GAP(65)  // 58-65
  DW_GAP(66) DW_GAP(67) DW_GAP(68) DW_GAP(69) DW_GAP(70) DW_GAP(71)  // 66-71
  virtual HRESULT STDMETHODCALLTYPE raw_Toolbars(IHostCommandBars** bars) = 0;  // 72
  DW_GAP(73) DW_GAP(74) DW_GAP(75) DW_GAP(76) DW_GAP(77) DW_GAP(78) DW_GAP(79) DW_GAP(80)  // 73-80
  DW_GAP(81) DW_GAP(82) DW_GAP(83) DW_GAP(84) DW_GAP(85) DW_GAP(86) DW_GAP(87) DW_GAP(88)  // 81-88
  DW_GAP(89) DW_GAP(90) DW_GAP(91) DW_GAP(92) DW_GAP(93) DW_GAP(94) DW_GAP(95) DW_GAP(96)  // 89-96
  virtual HRESULT STDMETHODCALLTYPE raw_Subscribe(IDispatch* sink, long* cookie) = 0;  // 97
  virtual HRESULT STDMETHODCALLTYPE raw_Unsubscribe(long cookie) = 0;  // 98
  DW_GAP(99) DW_GAP(100) DW_GAP(101) DW_GAP(102) DW_GAP(103) DW_GAP(104) DW_GAP(105) DW_GAP(106)  // 99-106
  DW_GAP(107) DW_GAP(108) DW_GAP(109) DW_GAP(110) DW_GAP(111) DW_GAP(112) DW_GAP(113) DW_GAP(114)  // 107-114
  DW_GAP(115) DW_GAP(116) DW_GAP(117) DW_GAP(118) DW_GAP(119) DW_GAP(120)  // 115-120
  virtual HRESULT STDMETHODCALLTYPE raw_RegisterCommand(BSTR id, BSTR caption, BSTR tooltip, VARIANT_BOOL* result) = 0;  // 121
  virtual HRESULT STDMETHODCALLTYPE raw_UnregisterCommand(BSTR id, VARIANT_BOOL* result) = 0;  // 122

  // The wrappers are not virtual, so they take no table position and can be added or reordered
  // without disturbing the layout.
  dropwell::ComPtr<IHostDocument> CurrentDocument();
  dropwell::ComPtr<IHostDocument> OpenDrawing(BSTR path, long options);
  dropwell::Bstr InstallFolder();
  dropwell::ComPtr<IHostCommandBars> Toolbars();
  // The returned cookie identifies this subscription and has to be kept, since Unsubscribe takes
  // it back to end it.
  long Subscribe(IDispatch* sink);
  void Unsubscribe(long cookie);
  VARIANT_BOOL RegisterCommand(BSTR id, BSTR caption, BSTR tooltip);
  VARIANT_BOOL UnregisterCommand(BSTR id);
};

struct IHostDocument : IDispatch {
  DW_GAP(7) DW_GAP(8) DW_GAP(9)  // 7-9
  virtual HRESULT STDMETHODCALLTYPE raw_SaveUnderName(BSTR path, long options) = 0;  // 10
  virtual HRESULT STDMETHODCALLTYPE raw_SaveInPlace() = 0;  // 11
  DW_GAP(12) DW_GAP(13) DW_GAP(14) DW_GAP(15) DW_GAP(16) DW_GAP(17) DW_GAP(18) DW_GAP(19)  // 12-19
  DW_GAP(20)  // 20
  virtual HRESULT STDMETHODCALLTYPE raw_CloseDrawing() = 0;  // 21
  DW_GAP(22) DW_GAP(23) DW_GAP(24) DW_GAP(25) DW_GAP(26) DW_GAP(27) DW_GAP(28) DW_GAP(29)  // 22-29
  DW_GAP(30) DW_GAP(31) DW_GAP(32) DW_GAP(33) DW_GAP(34) DW_GAP(35) DW_GAP(36) DW_GAP(37)  // 30-37
  virtual HRESULT STDMETHODCALLTYPE raw_IsModified(VARIANT_BOOL* modified) = 0;  // 38
  DW_GAP(39) DW_GAP(40) DW_GAP(41) DW_GAP(42) DW_GAP(43) DW_GAP(44)  // 39-44
  // Called directly: the host's status for these two is not looked at.
  virtual HRESULT STDMETHODCALLTYPE raw_LeafName(BSTR* name) = 0;  // 45
  virtual HRESULT STDMETHODCALLTYPE raw_FullPath(BSTR* path) = 0;  // 46

  void SaveUnderName(BSTR path, long options);
  void SaveInPlace();
  void CloseDrawing();
  // VARIANT_TRUE is -1, not 1, so test the result against VARIANT_FALSE; comparing it with TRUE
  // would fail for a modified document.
  VARIANT_BOOL IsModified();
};

struct IHostCommandBars : IDispatch {
  // `name` is a VT_BSTR passed by value; the host does not take it over.
  virtual HRESULT STDMETHODCALLTYPE raw_BarByName(VARIANT name, IHostCommandBar** bar) = 0;  // 7

  dropwell::ComPtr<IHostCommandBar> BarByName(const VARIANT& name);
};

struct IHostCommandBar : IDispatch {
  DW_GAP(7) DW_GAP(8) DW_GAP(9)  // 7-9
  virtual HRESULT STDMETHODCALLTYPE raw_BarControls(IHostControls** controls) = 0;  // 10

  dropwell::ComPtr<IHostControls> BarControls();
};

struct IHostControls : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE raw_ControlCount(long* count) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE raw_ControlAt(long index, IHostControl** control) = 0;  // 8, 1-based
  DW_GAP(9) DW_GAP(10)  // 9-10
  virtual HRESULT STDMETHODCALLTYPE raw_AddButton(BSTR categoryId, BSTR commandId, long index, VARIANT_BOOL flag, IHostControl** button) = 0;  // 11

  long ControlCount();
  // Valid indexes run from 1 to ControlCount() inclusive: with three controls they are 1, 2 and 3.
  // FindExistingButton looks the bar up afresh for every index, because the host may rearrange its
  // bars between calls.
  dropwell::ComPtr<IHostControl> ControlAt(long index);
  dropwell::ComPtr<IHostControl> AddButton(BSTR categoryId, BSTR commandId, long index, VARIANT_BOOL flag);
};

struct IHostControl : IDispatch {
  // Called directly: the host's status for both is not looked at.
  virtual HRESULT STDMETHODCALLTYPE get_Label(BSTR* label) = 0;  // 7
  // The caller keeps ownership of `label` and still has to free it after the call, as CreateButton
  // does through its Bstr.
  virtual HRESULT STDMETHODCALLTYPE put_Label(BSTR label) = 0;  // 8, not taken over
  DW_GAP(9) DW_GAP(10) DW_GAP(11) DW_GAP(12) DW_GAP(13) DW_GAP(14) DW_GAP(15) DW_GAP(16)  // 9-16
  DW_GAP(17) DW_GAP(18) DW_GAP(19) DW_GAP(20) DW_GAP(21) DW_GAP(22) DW_GAP(23) DW_GAP(24)  // 17-24
  virtual HRESULT STDMETHODCALLTYPE raw_SetIconFile(BSTR path) = 0;  // 25

  void SetIconFile(BSTR path);
};

// The plug-in's own interface, as the host calls it.
struct IVGAppPlugin : IDispatch {
  // The plug-in adds its own reference to `application` and releases the one it held before, so
  // the host keeps responsibility for its own reference. A null argument leaves the plug-in with
  // no application.
  virtual HRESULT STDMETHODCALLTYPE AttachApplication(IHostApplication* application) = 0;  // 7
  // Needs an attached application, since scanning the bars, registering the command and
  // subscribing all go through it. The plug-in answers S_OK even when one of these fails, so the
  // status tells the host nothing about success.
  virtual HRESULT STDMETHODCALLTYPE Activate() = 0;  // 8
  // Has to come before DetachApplication: unsubscribing and unregistering go through the attached
  // application, and without one the first call raises E_POINTER inside the plug-in and neither
  // reaches the host.
  virtual HRESULT STDMETHODCALLTYPE Deactivate() = 0;  // 9
  // Releases the plug-in's reference and clears the pointer, so a repeated call does nothing. The
  // destructor calls it as well, for a host that never detached.
  virtual HRESULT STDMETHODCALLTYPE DetachApplication() = 0;  // 10
};

#pragma GCC diagnostic pop

}  // namespace VGCore

#undef DW_GAP

#include "host/host_calls.h"
