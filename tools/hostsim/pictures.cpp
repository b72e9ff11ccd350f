/*
 * Copies a rectangle of the screen into memory, counts its distinct colours and encodes it as a
 * PNG. The pixels travel from the screen into a 24-bit bitmap, from there into a plain buffer, and
 * then to the encoder, all with the same row layout. A failure at any step ends up as text in the
 * picture's error, and the size and path are filled in regardless. COM has to be initialized on
 * the calling thread before a picture is taken.
 */
#include "tools/hostsim/pictures.h"

#include <wincodec.h>

#include <unordered_set>
#include <vector>

#include "tools/hostsim/trace.h"

namespace hostsim {
namespace {

// Owns one COM reference and releases it at scope end, so the early returns in WritePng leak
// nothing.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (m_p) m_p->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  // For an out parameter that hands over a reference. It does not release a pointer already held,
  // so use it once per object.
  T** put() { return &m_p; }
  T* operator->() const { return m_p; }
  T* get() const { return m_p; }

 private:
  T* m_p = nullptr;
};

// Empty when written, otherwise the step that failed.
std::wstring WritePng(const std::wstring& path, int width, int height, std::vector<BYTE>& pixels) {
  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr)) return L"no imaging component (" + Status(hr) + L")";
  Com<IWICStream> stream;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> frame;
  if (FAILED(hr = factory->CreateStream(stream.put())) ||
      FAILED(hr = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)))
    return L"cannot write the file (" + Status(hr) + L")";
  if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put())) ||
      FAILED(hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) ||
      FAILED(hr = encoder->CreateNewFrame(frame.put(), nullptr)) || FAILED(hr = frame->Initialize(nullptr)) ||
      FAILED(hr = frame->SetSize(width, height)))
    return L"no PNG encoder (" + Status(hr) + L")";
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  // SetPixelFormat succeeds even when it substitutes another format and writes that one back, so
  // the result has to be compared too.
  if (FAILED(hr = frame->SetPixelFormat(&format)) || !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR))
    return L"the PNG encoder takes no 24-bit pixels (" + Status(hr) + L")";
  // Rows are padded to a multiple of four bytes, as in the bitmap: a width of 5 gives 15 bytes of
  // pixels and a stride of 16.
  const UINT stride = (static_cast<UINT>(width) * 3 + 3) & ~3u;
  // The frame has to be committed before the encoder, which finishes the file.
  if (FAILED(hr = frame->WritePixels(height, stride, static_cast<UINT>(pixels.size()), pixels.data())) ||
      FAILED(hr = frame->Commit()) || FAILED(hr = encoder->Commit()))
    return L"encoding failed (" + Status(hr) + L")";
  return {};
}

}  // namespace

Picture TakePicture(const RECT& area, const std::wstring& path) {
  Picture picture;
  picture.path = path;
  picture.width = area.right - area.left;
  picture.height = area.bottom - area.top;
  if (picture.width <= 0 || picture.height <= 0) {
    picture.error = L"nothing to take";
    return picture;
  }
  // Drawing reaches the screen asynchronously.
  GdiFlush();

  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = picture.width;
  info.bmiHeader.biHeight = -picture.height;  // top row first, as the encoder takes it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HDC screen = GetDC(nullptr);
  const HDC memory = CreateCompatibleDC(screen);
  const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool copied = false;
  if (bitmap && memory) {
    const HGDIOBJ old = SelectObject(memory, bitmap);
    copied = BitBlt(memory, 0, 0, picture.width, picture.height, screen, area.left, area.top, SRCCOPY | CAPTUREBLT);
    // A bitmap still selected into a device context cannot be deleted, so the old one goes back
    // first.
    SelectObject(memory, old);
  }
  const UINT stride = (static_cast<UINT>(picture.width) * 3 + 3) & ~3u;
  std::vector<BYTE> pixels;
  if (copied) {
    // The copy may still be queued, and the bits are read directly. They belong to the bitmap, so
    // they are saved before it is deleted.
    GdiFlush();
    const BYTE* rows = static_cast<const BYTE*>(bits);
    pixels.assign(rows, rows + static_cast<size_t>(stride) * picture.height);
  }
  if (bitmap) DeleteObject(bitmap);
  if (memory) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!copied) {
    picture.error = L"the screen could not be copied";
    return picture;
  }

  std::unordered_set<DWORD> colours;
  for (int y = 0; y < picture.height; ++y) {
    const BYTE* row = pixels.data() + static_cast<size_t>(y) * stride;
    // Goes by width, not stride, so that padding bytes never count as a colour.
    for (int x = 0; x < picture.width; ++x) colours.insert(row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16));
  }
  picture.colours = colours.size();
  picture.error = WritePng(path, picture.width, picture.height, pixels);
  return picture;
}

}  // namespace hostsim
