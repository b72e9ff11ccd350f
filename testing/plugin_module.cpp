#include "testing/plugin_module.h"

#include <stdexcept>
#include <string>

#include "testing/allocations.h"
#include "testing/guard_check.h"
#include "testing/message_boxes.h"
#include "testing/process_starts.h"
#include "testing/registry_keys.h"
#include "testing/ui_languages.h"

namespace testing_support {

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  // With no backslash in the path, npos + 1 wraps to 0 and the result is empty.
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

PluginModule& PluginModule::Get() {
  static PluginModule instance;
  return instance;
}

PluginModule::PluginModule() {
  // A child of the guard's test loads a planted copy in its place.
  wchar_t planted[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"DWL_TEST_PLUGIN", planted, MAX_PATH);
  const std::wstring path =
      length > 0 && length < MAX_PATH ? std::wstring(planted, length) : ProgramFolder() + L"DropwellSend.cpg";
  // Under the check a Windows that enforces Control Flow Guard runs, before
  // any code of the plug-in does.
  m_module = GuardCheck::Load(path);
  if (!m_module) throw std::runtime_error("cannot load DropwellSend.cpg");
  m_attach = reinterpret_cast<AttachPluginFn>(
      reinterpret_cast<void*>(GetProcAddress(m_module, "_AttachPlugin@4")));
  if (!m_attach) throw std::runtime_error("DropwellSend.cpg has no _AttachPlugin@4");
  MessageBoxes::Install(m_module);
  Allocations::Install(m_module);
  ProcessStarts::Install(m_module);
  RegistryKeys::Install(m_module);
  UiLanguages::Install(m_module);
}

VGCore::IVGAppPlugin* PluginModule::Create() const {
  // A marker that is neither null nor a real object shows whether the export wrote the pointer at
  // all.
  VGCore::IVGAppPlugin* plugin = reinterpret_cast<VGCore::IVGAppPlugin*>(0xdeadbeef);
  const DWORD result = m_attach(&plugin);
  if (result != 256 || !plugin || plugin == reinterpret_cast<VGCore::IVGAppPlugin*>(0xdeadbeef))
    throw std::runtime_error("AttachPlugin handed out no object");
  return plugin;
}

}  // namespace testing_support
