#pragma once

// Pictures of what the screen shows, as PNG files through the system's
// imaging component.

#include <windows.h>

#include <string>

namespace hostsim {

struct Picture {
  std::wstring path;
  int width = 0;
  int height = 0;
  size_t colours = 0;  // distinct colours: a blank or failed capture has one or two
  std::wstring error;  // empty when the file was written
};

// What the screen shows in `area` (screen coordinates), written to `path`.
Picture TakePicture(const RECT& area, const std::wstring& path);

}  // namespace hostsim
