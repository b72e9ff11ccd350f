/* A call through a pointer, which Control Flow Guard checks, for the DLLs,
   which have the guard as the plug-in has it. */
static int Twice(int value) { return 2 * value; }
int (*volatile Operation)(int) = Twice;

__declspec(dllexport) int CallThrough(int value) { return Operation(value); }
