/*
 * Remembers one registry value and the two keys above it, lets the session change them, and puts
 * them back on destruction. The snapshot has to be made before the first Register or RemoveValue
 * and outlive the last use of the registration.
 */
#include "tools/hostsim/registration.h"

namespace hostsim {

const wchar_t kSettingsKey[] = L"Software\\Dropwell\\Settings";
const wchar_t kAppValue[] = L"DwlApp";

namespace {
constexpr wchar_t kParentKey[] = L"Software\\Dropwell";
}  // namespace

RegistrationSnapshot::RegistrationSnapshot() {
  HKEY key = nullptr;
  m_parentExisted = RegOpenKeyExW(HKEY_CURRENT_USER, kParentKey, 0, KEY_READ, &key) == ERROR_SUCCESS;
  if (key) RegCloseKey(key);
  key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  m_keyExisted = true;
  DWORD size = 0;
  // The first query only asks for the size, the second reads the bytes. The type is kept as well,
  // so a value that is not a plain string returns as it was.
  if (RegQueryValueExW(key, kAppValue, nullptr, &m_type, nullptr, &size) == ERROR_SUCCESS) {
    m_data.resize(size);
    m_valueExisted = RegQueryValueExW(key, kAppValue, nullptr, &m_type, m_data.data(), &size) == ERROR_SUCCESS;
    m_data.resize(size);
  }
  RegCloseKey(key);
}

RegistrationSnapshot::~RegistrationSnapshot() {
  if (m_valueExisted) {
    Set(m_type, m_data.data(), static_cast<DWORD>(m_data.size()));
    return;
  }
  RemoveValue();
  // Register may have created both keys. The inner one goes first, because RegDeleteKeyW refuses a
  // key that has subkeys.
  if (!m_keyExisted) RegDeleteKeyW(HKEY_CURRENT_USER, kSettingsKey);
  if (!m_parentExisted) RegDeleteKeyW(HKEY_CURRENT_USER, kParentKey);
}

bool RegistrationSnapshot::Set(DWORD type, const BYTE* data, DWORD bytes) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const bool set = RegSetValueExW(key, kAppValue, 0, type, data, bytes) == ERROR_SUCCESS;
  RegCloseKey(key);
  return set;
}

bool RegistrationSnapshot::Register(const std::wstring& exe) {
  // The size is in bytes and includes the terminator: five characters make 12 bytes.
  return Set(REG_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
             static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
}

void RegistrationSnapshot::RemoveValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, kAppValue);
  RegCloseKey(key);
}

bool RegistrationSnapshot::KeyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace hostsim
