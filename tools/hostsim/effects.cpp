// What the send left behind: the boxes it showed, the drawing's own file,
// the copy in TEMP, what the host has open, and the delivery application.

#include "testing/process_starts.h"
#include "tools/hostsim/session.h"
#include "tools/hostsim/trace.h"

namespace hostsim {
namespace {

// One file directly inside a listed folder; `name` carries no folder part.
struct FileEntry {
  std::wstring name;
  unsigned long long size;
};

// Lists the files of `folder` without descending into subfolders. A folder that cannot be searched
// gives an empty list, as one without files does.
std::vector<FileEntry> FilesIn(const std::wstring& folder) {
  std::vector<FileEntry> files;
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return files;
  do {
    // This also drops "." and "..", which the pattern matches. In a do-while, `continue` jumps to
    // the condition, so the search still moves on.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // The cast must come before the shift, since a 32-bit value cannot be shifted by 32. High 1
    // and low 5 give 4294967301.
    files.push_back({data.cFileName, (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return files;
}

}  // namespace

// Compares caption, text and flags in order of appearance and records the result as one check.
void Session::CheckBoxes(const std::vector<ExpectedBox>& shown) {
  // Sizes are compared first, so the loop cannot index past the end of `boxes`.
  bool same = shown.size() == boxes.size();
  for (size_t i = 0; same && i < shown.size(); ++i)
    same = shown[i].caption == boxes[i].caption && shown[i].text == boxes[i].text && shown[i].flags == boxes[i].flags;
  std::wstring expected;
  for (const auto& box : boxes) expected += (expected.empty() ? L"" : L", ") + Quoted(box.caption);
  const std::wstring count = L" (" + std::to_wstring(shown.size()) + L" shown)";
  judge.Expect(same, expected.empty()
                         ? L"no message box during the send" + count
                         : L"the message boxes are " + expected + L", with their texts and buttons" + count);
}

void Session::CheckEffects() {
  Section(L"after the send");
  const std::string sent = document->content;
  std::string onDisk;
  const bool readable = fake::ReadBytes(options.drawing, &onDisk);
  // After a save in place the file must match the edited document, otherwise the bytes read at the
  // start.
  const std::string expectedOwn = savedInPlace ? sent : original;
  Print(L"   drawing file: " + options.drawing + L", " + (readable ? Bytes(onDisk.size()) : L"unreadable") +
        (readable && onDisk != original ? L" (saved in this session)" : L""));
  judge.Expect(readable && onDisk == expectedOwn,
               savedInPlace ? L"the own file holds the edited drawing (saved in place)" : L"the own file is untouched");

  // The copy.
  const std::wstring copy = temp + L"\\" + leaf;
  const std::vector<FileEntry> files = FilesIn(temp);
  for (const FileEntry& file : files)
    Print(L"   written to TEMP: " + temp + L"\\" + file.name + L", " + Bytes(static_cast<size_t>(file.size)));
  if (files.empty()) Print(L"   written to TEMP: nothing");
  // Both outcomes leave a copy and reopen the own file; they differ only in whether the delivery
  // application follows.
  const bool copied = outcome == Outcome::kDelivered || outcome == Outcome::kCopiedNotDelivered;
  if (copied) {
    std::string bytes;
    // ReadBytes must stand before the comparison, because it is what fills `bytes`.
    judge.Expect(files.size() == 1 && fake::ReadBytes(copy, &bytes) && bytes == sent,
                 L"the copy " + copy + L" holds the drawing as sent (" + Bytes(sent.size()) + L")");
  } else if (!options.noTemp) {
    judge.Expect(files.empty(), L"nothing is written to TEMP");
  }

  // What the host has open now.
  const std::vector<fake::FakeDocument*>& open = host.openDocuments();
  const fake::FakeDocument* active = host.Active();
  if (active) {
    Print(L"   active document: " + (active->path.empty() ? active->title + L" (never saved)" : active->path) + L", " +
          Bytes(active->content.size()) + (active->modified == VARIANT_TRUE ? L", modified" : L", unmodified") +
          (active == document ? L" (the one the user had open)" : L" (opened by the plug-in)"));
  } else {
    Print(L"   active document: none");
  }
  Print(L"   open documents: " + std::to_wstring(open.size()));
  if (copied) {
    judge.Expect(!document->open, L"the document the user had open is closed");
    // A different document object is required: the same pointer would mean that the user's
    // document was kept rather than closed and its file opened again.
    judge.Expect(open.size() == 1 && active && active != document && active->path == options.drawing &&
                     active->content == expectedOwn,
                 L"the own file is reopened and active");
  } else {
    judge.Expect(open.size() == 1 && active == document && document->content == sent,
                 L"the user's document stays open and active, as it was");
    // Only an edit that was not saved leaves the mark: changed and cancelled gives true, changed
    // and saved gives false.
    const bool stillModified = options.changed && !savedInPlace;
    judge.Expect((document->modified == VARIANT_TRUE) == stillModified,
                 stillModified ? L"the document is still modified" : L"the document is not modified");
  }

  // The delivery application.
  const std::vector<std::wstring>& starts = testing_support::ProcessStarts::Get().commandLines();
  testing_support::DeliveryRun run;
  if (outcome == Outcome::kDelivered) {
    if (judge.Expect(recorder.Wait(&run), L"the delivery application is started")) {
      TraceDelivery(run, copy);
      // An empty list fails at once; otherwise each recorded start must carry exactly the command
      // line that the application reports.
      bool same = !starts.empty();
      for (const std::wstring& line : starts) same = same && line == run.commandLine;
      judge.Expect(same, L"the delivery application received the command line the plug-in passed, as it was");
    }
  } else {
    // Absence shows only after waiting, so this branch takes the full wait when nothing starts.
    const bool started = !recorder.NothingWithin(1500);
    Print(std::wstring(L"   delivery application: ") + (started ? L"started" : L"not started"));
    judge.Expect(!started, L"no delivery application is started");
  }
  judge.Expect(static_cast<int>(starts.size()) == launches, L"the plug-in starts " + std::to_wstring(launches) +
                                                                L" process" + (launches == 1 ? L"" : L"es") + L" (" +
                                                                std::to_wstring(starts.size()) + L" started)");
}

// Prints the raw command line and the split arguments, then judges the arguments as a whole. The
// key's value is not known beforehand, so it is taken from the run itself.
void Session::TraceDelivery(const testing_support::DeliveryRun& run, const std::wstring& copy) {
  std::wstring key;
  // Starts after the program name and stops one short of the end, so that `-k` has a value behind
  // it.
  for (size_t i = 1; i + 1 < run.args.size(); ++i)
    if (run.args[i] == L"-k") key = run.args[i + 1];
  // Verbatim between quotes, so a trailing space shows; only the key is shortened.
  std::wstring line = run.commandLine;
  // Searching with the switch in front keeps the same characters elsewhere, such as in a path,
  // from being replaced.
  const size_t at = key.empty() ? std::wstring::npos : line.find(L" -k " + key);
  // The 4 skips " -k ", so only the key's own characters are exchanged.
  if (at != std::wstring::npos) line.replace(at + 4, key.size(), MaskKey(key));
  Print(L"   delivery application started with the command line");
  Print(L"     " + Quoted(line));
  Print(L"   it received:");
  for (size_t i = 0; i < run.args.size(); ++i) {
    const std::wstring& arg = run.args[i];
    if (i == 0) {
      Print(L"     program " + arg);
    } else if (!arg.empty() && arg[0] == L'-' && i + 1 < run.args.size()) {
      // A switch and its value share one line, hence the extra step of `i`. A switch at the very
      // end has no value and is printed alone.
      const std::wstring& value = run.args[i + 1];
      Print(L"     " + arg + L" " + (arg == L"-k" ? MaskKey(value) : value));
      ++i;
    } else {
      Print(L"     " + arg);
    }
  }
  const std::vector<std::wstring> expected = {options.delivery,   L"-k", key,  L"-v", L"1.2.2", L"-a",
                                              L"CorelDRAW-1.2.2", L"-f", copy, L"-s", L"5"};
  // The key is copied into `expected` and would match itself even when empty, so its presence
  // needs a test of its own.
  judge.Expect(!key.empty() && run.args == expected,
               L"it was started as \"<exe>\" -k <key> -v 1.2.2 -a CorelDRAW-1.2.2 -f \"<copy>\" -s 5");
}

}  // namespace hostsim
