#pragma once

// A desktop of the caller's own, ready for windows, with the calling thread
// on it.

#include <windows.h>

#include <string>

namespace hostsim {

struct OwnDesktop {
  HDESK desktop = nullptr;
  // Its name: the one asked for, or AgainName of it.
  std::wstring name;
  // Why there is none, when there is none.
  std::wstring error;
};

// Under Wine a desktop is drawn by an explorer.exe of its own. The first
// window on a desktop starts it and waits 10 s for it; after that Wine gives
// the desktop a window no display driver draws, and no process can make a
// top-level window there again. On a starved machine explorer takes longer:
// it is started here instead and waited for up to limit_ms, so that every
// window of the desktop's programs finds it ready. Windows draws a desktop
// itself, at once.
OwnDesktop MakeOwnDesktop(const std::wstring& name, DWORD limit_ms);

// The second desktop's name, tried when the first one's explorer showed
// nothing.
std::wstring AgainName(const std::wstring& name);

}  // namespace hostsim
