// The Windows module entry: the library keeps no state, so there is nothing to set up
// or tear down for any notification.
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
