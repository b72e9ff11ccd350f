/*
 * Translates message box flags and answers into ids and readable words, and loads message texts
 * from a plug-in's resources. ButtonsOf builds on ButtonTexts, while Answer picks the id that a
 * simulated user would return for the same flags. The words match those box_driver.cpp reads from
 * real boxes for the standard icons.
 */
#include "tools/hostsim/boxes.h"

#include "send/messages.h"
#include "tools/hostsim/trace.h"

namespace hostsim {

// The module is loaded on the first call and kept, so the path given then decides the tables for
// later calls too.
std::wstring PluginText(const std::wstring& plugin, UINT id) {
  // Its tables only: the session loads the plug-in itself later.
  static const HMODULE tables = LoadLibraryExW(plugin.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  return dropwell::send::LoadMessage(tables, id).c_str();
}

// Without a cancel button, cancelling takes the refusing answer: MB_YESNO gives IDNO and
// MB_ABORTRETRYIGNORE gives IDABORT. MB_OK falls to the default, so it gives IDOK either way.
int Answer(UINT flags, bool cancel) {
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL: return cancel ? IDCANCEL : IDOK;
    case MB_YESNO: return cancel ? IDNO : IDYES;
    case MB_YESNOCANCEL: return cancel ? IDCANCEL : IDYES;
    case MB_RETRYCANCEL: return cancel ? IDCANCEL : IDRETRY;
    case MB_ABORTRETRYIGNORE: return cancel ? IDABORT : IDRETRY;
    case MB_CANCELTRYCONTINUE: return cancel ? IDCANCEL : IDCONTINUE;
    default: return IDOK;
  }
}

std::vector<std::wstring> ButtonTexts(UINT flags) {
  switch (flags & MB_TYPEMASK) {
    case MB_OK: return {L"OK"};
    case MB_OKCANCEL: return {L"OK", L"Cancel"};
    case MB_ABORTRETRYIGNORE: return {L"Abort", L"Retry", L"Ignore"};
    case MB_YESNOCANCEL: return {L"Yes", L"No", L"Cancel"};
    case MB_YESNO: return {L"Yes", L"No"};
    case MB_RETRYCANCEL: return {L"Retry", L"Cancel"};
    case MB_CANCELTRYCONTINUE: return {L"Cancel", L"Try Again", L"Continue"};
    default: return {};
  }
}

std::wstring ButtonsOf(UINT flags) {
  const std::vector<std::wstring> texts = ButtonTexts(flags);
  // An empty list marks a button type ButtonTexts does not know, which is then shown by its masked
  // value.
  if (texts.empty()) return L"buttons " + Hex(flags & MB_TYPEMASK);
  std::wstring joined;
  // The slash goes in only once something is joined, so MB_YESNO becomes "Yes/No" with none in
  // front.
  for (const std::wstring& text : texts) joined += (joined.empty() ? L"" : L"/") + text;
  return joined;
}

std::wstring IconOf(UINT flags) {
  switch (flags & MB_ICONMASK) {
    case 0: return L"no icon";
    case MB_ICONERROR: return L"error icon";
    case MB_ICONQUESTION: return L"question icon";
    case MB_ICONWARNING: return L"warning icon";
    case MB_ICONINFORMATION: return L"information icon";
    default: return L"icon " + Hex(flags & MB_ICONMASK);
  }
}

// MessageBox returns 0 when it fails, so that value gets its own wording. An id not listed here
// becomes its decimal digits: 42 gives "42".
std::wstring AnswerName(int answer) {
  switch (answer) {
    case 0: return L"0 (no button)";
    case IDOK: return L"OK";
    case IDCANCEL: return L"Cancel";
    case IDYES: return L"Yes";
    case IDNO: return L"No";
    case IDRETRY: return L"Retry";
    case IDABORT: return L"Abort";
    case IDCONTINUE: return L"Continue";
    default: return std::to_wstring(answer);
  }
}

}  // namespace hostsim
