// The button's icon at every display scale: the installed DwlApp.ico and the
// plug-in's own icon resource carry the same frames, each decodable at its
// size and showing something, the 256 one PNG-compressed.

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "testing/plugin_module.h"

namespace {

// Collects the frames of an icon from two containers, the .ico file and the module's resources,
// into the same Frame form and puts both through CheckFrames. That compares the list of sizes,
// reads each picture's own header and lets the system draw it. Drawing goes onto a white and a
// black ground, which tells opaque pixels from transparent ones without decoding anything here.
// Only the directory layout and the size from which frames are PNG differ between the two tests.
const std::vector<int> kSizes = {16, 24, 32, 48, 64, 96, 128, 256};

struct Frame {
  int size = 0;       // from the directory entry; 0 there means 256
  std::vector<BYTE> data;
};

// The length is tested first, so a short frame is never read past its end.
bool IsPng(const std::vector<BYTE>& data) {
  static const BYTE kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return data.size() > sizeof(kSignature) && std::equal(std::begin(kSignature), std::end(kSignature), data.begin());
}

// PNG stores numbers with the high byte first: 00 00 01 00 is 256. Each shifted byte is widened to
// DWORD first, so a high bit cannot land in the sign of an int.
DWORD BigEndian(const BYTE* at) { return (DWORD{at[0]} << 24) | (DWORD{at[1]} << 16) | (DWORD{at[2]} << 8) | at[3]; }

// The picture's own width and height, as its header says.
void HeaderSize(const std::vector<BYTE>& data, LONG* width, LONG* height) {
  if (IsPng(data)) {
    // The first chunk follows the 8-byte signature with 4 bytes of length and 4 of type, so width
    // starts at 16, height at 20, and 24 bytes are needed. A failed assertion leaves only this
    // function; the caller's zeros then fail its size checks too.
    ASSERT_GE(data.size(), 24u);
    *width = static_cast<LONG>(BigEndian(&data[16]));
    *height = static_cast<LONG>(BigEndian(&data[20]));
  } else {
    // An icon frame starts directly with this header, without a bitmap file header. A 32-pixel
    // frame states a height of 64.
    ASSERT_GE(data.size(), sizeof(BITMAPINFOHEADER));
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(data.data());
    *width = header->biWidth;
    *height = header->biHeight / 2;  // colour and mask, one above the other
  }
}

// Draws the frame on two backgrounds: where they differ it is transparent.
// Returns the opaque pixels' colours.
std::set<DWORD> OpaqueColours(const Frame& frame, int* transparent) {
  std::set<DWORD> colours;
  HICON icon = CreateIconFromResourceEx(const_cast<BYTE*>(frame.data.data()), static_cast<DWORD>(frame.data.size()),
                                        TRUE, 0x00030000, frame.size, frame.size, LR_DEFAULTCOLOR);
  EXPECT_NE(icon, nullptr) << "the system cannot decode it";
  if (!icon) return colours;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = frame.size;
  // A negative height makes the rows run from the top down.
  info.bmiHeader.biHeight = -frame.size;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  // White, then black. An opaque pixel covers both and comes out equal; a half-transparent one
  // lets some ground through, differs, and counts as transparent.
  const DWORD backgrounds[] = {0x00FFFFFF, 0x00000000};
  std::vector<DWORD> drawn[2];
  HDC dc = CreateCompatibleDC(nullptr);
  for (int i = 0; i < 2; ++i) {
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(dc, bitmap);
    auto* pixels = static_cast<DWORD*>(bits);
    std::fill(pixels, pixels + frame.size * frame.size, backgrounds[i]);
    EXPECT_TRUE(DrawIconEx(dc, 0, 0, icon, frame.size, frame.size, 0, nullptr, DI_NORMAL));
    // GDI may batch its drawing, so it must be flushed before the pixels are read directly from
    // memory.
    GdiFlush();
    drawn[i].assign(pixels, pixels + frame.size * frame.size);
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(dc, old);
    DeleteObject(bitmap);
  }
  DeleteDC(dc);
  DestroyIcon(icon);
  *transparent = 0;
  for (size_t p = 0; p < drawn[0].size(); ++p) {
    if (drawn[0][p] != drawn[1][p]) {
      ++*transparent;
    } else {
      // The top byte is no part of the colour; masking it keeps one colour from being counted
      // twice.
      colours.insert(drawn[0][p] & 0x00FFFFFF);
    }
  }
  return colours;
}

void CheckFrames(const std::vector<Frame>& frames, int firstPng) {
  std::vector<int> sizes;
  for (const Frame& frame : frames) sizes.push_back(frame.size);
  // Compares order and number as well, so a missing, repeated or misplaced frame fails.
  EXPECT_EQ(sizes, kSizes);
  for (const Frame& frame : frames) {
    SCOPED_TRACE(::testing::Message() << frame.size << " pixels");
    EXPECT_EQ(IsPng(frame.data), frame.size >= firstPng);
    LONG width = 0, height = 0;
    HeaderSize(frame.data, &width, &height);
    EXPECT_EQ(width, frame.size);
    EXPECT_EQ(height, frame.size);
    int transparent = 0;
    const std::set<DWORD> colours = OpaqueColours(frame, &transparent);
    // The drop on a clear ground: several colours, and clear corners.
    EXPECT_GT(colours.size(), 2u) << "blank or a single colour";
    EXPECT_GT(transparent, 0) << "no transparent ground";
    // For the 16-pixel frame, with 256 pixels, the two limits allow 1 to 191 transparent ones.
    EXPECT_LT(transparent, frame.size * frame.size * 3 / 4) << "mostly empty";
  }
}

TEST(ButtonIcon, TheInstalledFileHasEveryFrameAndOnlyThe256OneIsPng) {
  // Narrow path: the build folder is plain ASCII.
  std::string path;
  for (wchar_t c : testing_support::ProgramFolder() + L"DwlApp.ico") path += static_cast<char>(c);
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "DwlApp.ico is not beside the test program";
  const std::vector<BYTE> ico((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GE(ico.size(), 6u);
  const WORD count = *reinterpret_cast<const WORD*>(&ico[4]);
  // A 6-byte header, then 16 bytes per entry: 8 frames need at least 134 bytes before any picture.
  // Checked before the loop reads the entries.
  ASSERT_GE(ico.size(), 6u + 16u * count);
  std::vector<Frame> frames;
  for (WORD i = 0; i < count; ++i) {
    const BYTE* entry = &ico[6 + 16 * i];
    const DWORD bytes = *reinterpret_cast<const DWORD*>(entry + 8);
    const DWORD offset = *reinterpret_cast<const DWORD*>(entry + 12);
    ASSERT_LE(static_cast<size_t>(offset) + bytes, ico.size()) << "frame " << i << " runs past the file";
    frames.push_back({entry[0] ? entry[0] : 256, std::vector<BYTE>(&ico[offset], &ico[offset] + bytes)});
  }
  CheckFrames(frames, 256);
}

#pragma pack(push, 2)
// Packed to 2 bytes an entry is 14 bytes long, as stored in the resource. Default alignment would
// pad it to 16, and each entry after the first would be read from the wrong place.
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(ButtonIcon, ThePluginsOwnIconHasTheSameFramesWithTheLargeOnesPng) {
  const HMODULE module = testing_support::PluginModule::Get().module();
  const HRSRC groupFound = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
  ASSERT_NE(groupFound, nullptr) << "no icon group";
  const auto* group = static_cast<const BYTE*>(LockResource(LoadResource(module, groupFound)));
  const WORD count = *reinterpret_cast<const WORD*>(group + 4);
  ASSERT_EQ(SizeofResource(module, groupFound), 6u + sizeof(GroupEntry) * count);
  std::vector<Frame> frames;
  for (WORD i = 0; i < count; ++i) {
    const auto* entry = reinterpret_cast<const GroupEntry*>(group + 6 + sizeof(GroupEntry) * i);
    // Where the file's entry gives an offset, this one gives the id of a separate resource, so
    // each frame is looked up on its own.
    const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(entry->id), MAKEINTRESOURCEW(3) /* RT_ICON */);
    ASSERT_NE(found, nullptr) << "frame " << entry->id << " is missing";
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
    ASSERT_EQ(SizeofResource(module, found), entry->bytes);
    frames.push_back({entry->width ? entry->width : 256, std::vector<BYTE>(bytes, bytes + entry->bytes)});
  }
  // From 64 up means the frames of 64, 96, 128 and 256 pixels are PNG here.
  CheckFrames(frames, 64);
}

}  // namespace
