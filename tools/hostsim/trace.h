#pragma once

// The session's trace: one line at a time on standard output.

#include <windows.h>

#include <string>

namespace hostsim {

void Print(const std::wstring& line);
void Section(const std::wstring& title);

std::wstring Hex(unsigned long value);
std::wstring Status(HRESULT hr);
std::wstring Quoted(const std::wstring& text);
std::wstring Bytes(size_t count);
// The first four characters, and never the whole key however short it is.
std::wstring MaskKey(const std::wstring& key);
// Box text on indented lines, so a multi-line message reads as one.
void PrintBoxText(const std::wstring& text);

}  // namespace hostsim
