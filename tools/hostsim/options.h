#pragma once

// What the session plays, from the command line.

#include <string>

namespace hostsim {

struct Options {
  std::wstring plugin;
  std::wstring drawing;
  std::wstring delivery;
  std::wstring installFolder;
  bool installFolderGiven = false;
  bool changed = false;
  bool neverSaved = false;
  bool cancel = false;
  bool noTemp = false;
  bool unregistered = false;
  // In a real window, with real message boxes.
  bool window = false;
  bool clickAgain = false;  // a second click while the save question is open
  bool closeHost = false;   // the host window closed while the save question is open
  std::wstring pictures;    // where the window mode's pictures go
  int scale = 1;            // the window's display scale: 2 draws it at 200%
  bool help = false;
};

extern const wchar_t kUsage[];

// Empty when the options make sense, otherwise why not.
std::wstring ParseOptions(int argc, wchar_t** argv, Options* options);

}  // namespace hostsim
