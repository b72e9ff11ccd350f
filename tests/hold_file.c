/* Holds a file as a running drawing program holds its plug-in, while a
 * setup runs. Prints "holding" once it does, and lets go when STOP_FILE
 * appears (or after two minutes, so a failed test leaves nothing running).
 *   hold-file.exe MODE FILE STOP_FILE
 * MODE: load             loaded as a DLL
 *       no-write-share   open, others may read it only
 *       no-delete-share  open, others may read and write it, not rename or
 *                        delete it: a check for write access passes, a swap
 *                        by renaming fails
 */
#include <windows.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  DWORD share = 0;
  if (argc == 4 && strcmp(argv[1], "no-write-share") == 0) {
    share = FILE_SHARE_READ;
  } else if (argc == 4 && strcmp(argv[1], "no-delete-share") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  } else if (argc != 4 || strcmp(argv[1], "load") != 0) {
    fprintf(stderr, "usage: hold-file.exe load|no-write-share|no-delete-share FILE STOP_FILE\n");
    return 2;
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  HMODULE module = NULL;
  if (share) {
    file = CreateFileA(argv[2], GENERIC_READ, share, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
      fprintf(stderr, "cannot open %s: error %lu\n", argv[2], GetLastError());
      return 1;
    }
  } else {
    module = LoadLibraryA(argv[2]);
    if (!module) {
      fprintf(stderr, "cannot load %s: error %lu\n", argv[2], GetLastError());
      return 1;
    }
  }
  printf("holding\n");
  fflush(stdout);
  for (int waited = 0; waited < 120000; waited += 50) {
    if (GetFileAttributesA(argv[3]) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(50);
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (module) FreeLibrary(module);
  return 0;
}
