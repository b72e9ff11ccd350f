// What Explorer and installers read from the plug-in's version resource.

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "testing/plugin_module.h"

namespace {

// Reads the version resource from the plug-in file on disk, without loading it as a module. The
// whole block is fetched once, and both the binary version fields and the named texts are then
// looked up inside it. The pointers that come back point into that block, so it has to outlive
// them.
TEST(VersionResource, NamesTheProductAndVersion122) {
  const std::wstring path = testing_support::ProgramFolder() + L"DropwellSend.cpg";
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Each field packs two numbers, the first one in the high word: MAKELONG(2, 1) is 1.2 and the
  // next line is 2.0, which makes 1.2.2.0.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(2, 1));
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 2));
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(2, 1));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  const struct {
    const wchar_t* name;
    const wchar_t* value;
  } strings[] = {
      {L"FileDescription", L"Dropwell Send plug-in"},
      {L"ProductName", L"Dropwell Send"},
      {L"FileVersion", L"1.2.2"},
      {L"ProductVersion", L"1.2.2"},
      {L"OriginalFilename", L"DropwellSend.cpg"},
  };
  for (const auto& s : strings) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(s.name)));
    wchar_t* value = nullptr;
    // 040904B0 joins the language 0409, US English, and the code page 04B0, which is 1200 or
    // Unicode; the texts are found only under this pair.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + s.name;
    ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
    EXPECT_STREQ(value, s.value);
  }
}

}  // namespace
