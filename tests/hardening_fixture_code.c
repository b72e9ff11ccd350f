/* The code of a small DLL: a function with a buffer on its stack, which the
   stack protector guards, and an import to call. */
#include <windows.h>

__declspec(dllexport) int CopyName(const char *name) {
  char buffer[64];
  lstrcpyA(buffer, name);
  return lstrlenA(buffer);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
