/* Stands in for a prefix's explorer.exe on a starved machine: it waits
 * longer than the 10 s Wine gives a desktop's explorer, then runs the real
 * one, moved beside it as explorer-real.exe, with the same command line, on
 * the same desktop, and ends with it.
 *   explorer.exe ARGUMENTS...   (as Wine starts it: /desktop...)
 */
#include <windows.h>
#include <string.h>

#define LATE_MS 12000

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show) {
  (void)instance;
  (void)previous;
  (void)show;
  wchar_t real[MAX_PATH + 32];
  DWORD length = GetModuleFileNameW(NULL, real, MAX_PATH);
  wchar_t* leaf = wcsrchr(real, L'\\');
  if (!length || length >= MAX_PATH || !leaf) return 2;
  wcscpy(leaf + 1, L"explorer-real.exe");
  wchar_t command[32768];
  if (wcslen(real) + wcslen(arguments) + 4 > sizeof(command) / sizeof(command[0])) return 2;
  wcscpy(command, L"\"");
  wcscat(command, real);
  wcscat(command, L"\" ");
  wcscat(command, arguments);

  Sleep(LATE_MS);
  STARTUPINFOW startup;
  GetStartupInfoW(&startup);
  PROCESS_INFORMATION process;
  if (!CreateProcessW(real, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return 3;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  return (int)code;
}
