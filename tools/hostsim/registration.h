#pragma once

// The delivery application's registration in HKCU: set for the session,
// put back as it was afterwards.

#include <windows.h>

#include <string>
#include <vector>

namespace hostsim {

extern const wchar_t kSettingsKey[];
extern const wchar_t kAppValue[];

class RegistrationSnapshot {
 public:
  RegistrationSnapshot();
  ~RegistrationSnapshot();
  RegistrationSnapshot(const RegistrationSnapshot&) = delete;
  RegistrationSnapshot& operator=(const RegistrationSnapshot&) = delete;

  static bool Register(const std::wstring& exe);
  static void RemoveValue();
  static bool KeyExists();

 private:
  static bool Set(DWORD type, const BYTE* data, DWORD bytes);

  bool m_parentExisted = false;
  bool m_keyExisted = false;
  bool m_valueExisted = false;
  DWORD m_type = REG_NONE;
  std::vector<BYTE> m_data;
};

}  // namespace hostsim
