// The host simulator: loads a plug-in the way the drawing host does, plays one
// user session on the fake host with file-backed drawings, prints what the
// plug-in did, and judges whether the session went as its options say.
//
// Exit codes: 0 the session went as expected, 1 it did not, 2 bad options,
// 3 the process crashed.

#include <windows.h>

#include <objbase.h>

#include "tools/hostsim/options.h"
#include "tools/hostsim/registration.h"
#include "tools/hostsim/scripted.h"
#include "tools/hostsim/session.h"
#include "tools/hostsim/trace.h"
#include "tools/hostsim/window_session.h"

namespace {

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  wchar_t address[32];
  swprintf(address, 32, L"0x%llX",
           static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(record.ExceptionAddress)));
  hostsim::Print(L"hostsim: session FAILED: crashed with exception " + hostsim::Hex(record.ExceptionCode) + L" at " +
                 address);
  ExitProcess(hostsim::kExitCrashed);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetUnhandledExceptionFilter(&OnCrash);
  hostsim::Options options;
  const std::wstring problem = hostsim::ParseOptions(argc, argv, &options);
  if (options.help) {
    hostsim::Print(hostsim::kUsage);
    return hostsim::kExitOk;
  }
  if (!problem.empty()) {
    hostsim::Print(hostsim::kUsage);
    hostsim::Print(L"hostsim: session FAILED: " + problem);
    return hostsim::kExitUsage;
  }

  if (options.window) {
    const std::wstring display = hostsim::PrepareDisplay(options.scale);
    if (!display.empty()) {
      hostsim::Print(L"hostsim: session FAILED: " + display);
      return hostsim::kExitFailed;
    }
  }
  // Single-threaded, as a host's user-interface thread is.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int code = hostsim::kExitFailed;
  {
    // Put back whatever registration the prefix had once the session is over.
    hostsim::RegistrationSnapshot registration;
    hostsim::Session session(options);
    code = options.window ? hostsim::PlayInWindow(session) : hostsim::PlayScripted(session);
  }
  CoUninitialize();
  return code;
}
