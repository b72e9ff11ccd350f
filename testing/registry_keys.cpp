#include "testing/registry_keys.h"

#include "testing/import_hook.h"

namespace testing_support {
namespace {

LONG WINAPI HookRegOpenKeyW(HKEY parent, LPCWSTR subKey, PHKEY result) {
  const LONG status = RegOpenKeyW(parent, subKey, result);
  if (status == ERROR_SUCCESS && result) RegistryKeys::Get().Opened(*result);
  return status;
}

LONG WINAPI HookRegCloseKey(HKEY key) {
  RegistryKeys::Get().Closed(key);
  return RegCloseKey(key);
}

}  // namespace

RegistryKeys& RegistryKeys::Get() {
  // Never destroyed: the plug-in still frees and closes through the hooks
  // when it is unloaded, after the program's own statics are gone.
  static RegistryKeys& instance = *new RegistryKeys;
  return instance;
}

void RegistryKeys::Install(HMODULE plugin) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  HookImport(plugin, "advapi32.dll", "RegOpenKeyW", reinterpret_cast<void*>(&HookRegOpenKeyW));
  HookImport(plugin, "advapi32.dll", "RegCloseKey", reinterpret_cast<void*>(&HookRegCloseKey));
}

}  // namespace testing_support
