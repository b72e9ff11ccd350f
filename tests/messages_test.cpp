// The plug-in's boxes in the user's language: how a text is found in a string
// block, which language is chosen, that every language has every text, and
// what each box says in a handful of languages. The setup's own texts beside
// them: the same languages, every text in each.

#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "send/messages.h"
#include "testing/delivery_app.h"
#include "testing/import_hook.h"
#include "testing/process_starts.h"
#include "testing/scoped_environment.h"
#include "testing/ui_languages.h"
#include "tests/plugin_fixture.h"

namespace {

using dropwell::send::FindInBlock;
using dropwell::send::LoadMessage;
using dropwell::send::LoadMessageIn;
using dropwell::send::Message;
using testing_support::UiLanguages;

constexpr LANGID kEnUs = 0x0409, kEnGb = 0x0809, kDe = 0x0007, kDeDe = 0x0407, kDeAt = 0x0C07, kDeCh = 0x0807,
                 kFr = 0x000C, kFrFr = 0x040C, kJa = 0x0011, kJaJp = 0x0411, kKoKr = 0x0412, kZhTw = 0x0404,
                 kZhCn = 0x0804, kPtBr = 0x0416, kPtPt = 0x0816, kRuRu = 0x0419, kSwKe = 0x0441, kFrCh = 0x100C;

// ------------------------------------------------------------ string blocks

struct BlockCase {
  const char* name;
  std::vector<WORD> words;  // the block, then a sentinel past its end
  size_t blockWords;        // where the block ends
  UINT index;
  bool found;
  std::wstring text;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

// Entries as the resource compiler lays them out: a length, then that many
// UTF-16 units, no terminator; an absent string is a length of 0.
const BlockCase kBlocks[] = {
    {"FirstEntry", {2, 'a', 'b', 1, 'c', 0x7777}, 5, 0, true, L"ab"},
    {"SecondEntrySkipsTheFirstsText", {2, 'a', 'b', 1, 'c', 0x7777}, 5, 1, true, L"c"},
    {"AbsentEntriesAreEmptyAndSkippedByOneWord", {0, 0, 3, 'x', 'y', 'z', 0x7777}, 6, 2, true, L"xyz"},
    {"AnAbsentEntryIsFoundEmpty", {0, 2, 'a', 'b', 0x7777}, 4, 0, true, L""},
    {"LastOfSixteen", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'q', 0x7777}, 17, 15, true, L"q"},
    {"PastTheEndOfTheBlock", {1, 'a', 1, 'b', 1, 'c'}, 4, 2, false, L""},
    {"RightAtTheEndOfTheBlock", {1, 'a', 0x7777, 0x7777}, 2, 1, false, L""},
    {"TextRunsPastTheBlock", {1, 'a', 3, 'b', 'c', 0x7777}, 5, 1, false, L""},
    {"TextEndsExactlyAtTheBlocksEnd", {1, 'a', 3, 'b', 'c', 'd', 0x7777}, 6, 1, true, L"bcd"},
    {"SkippingRunsPastTheBlock", {5, 'a', 0x7777, 0x7777}, 2, 1, false, L""},
    {"SkippingEndsRightAtTheBlocksEnd", {1, 'a', 0, 0x7777}, 2, 2, false, L""},
    {"EmptyBlock", {0x7777, 0x7777}, 0, 0, false, L""},
};

class StringBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(StringBlock, FindsTheEntryByItsPositionWithinTheBlockOnly) {
  const BlockCase& c = GetParam();
  const wchar_t* text = nullptr;
  size_t length = 99;
  ASSERT_EQ(FindInBlock(c.words.data(), c.blockWords, c.index, &text, &length), c.found);
  if (!c.found) return;
  EXPECT_EQ(std::wstring(text, length), c.text);
  // The text is the block's own, not a copy, and lies within it.
  const auto* begin = reinterpret_cast<const wchar_t*>(c.words.data());
  EXPECT_GE(text, begin);
  EXPECT_LE(text + length, begin + c.blockWords);
}

INSTANTIATE_TEST_SUITE_P(Entries, StringBlock, ::testing::ValuesIn(kBlocks),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

TEST(MessageText, KeepsWhatFitsAndIsAlwaysTerminated) {
  const std::wstring longest(Message::kCapacity - 1, L'x');
  const std::wstring tooLong = longest + L"yz";
  // One text, each assignment shorter than the last: what is kept ends
  // where it should, whatever was there before.
  const struct {
    std::wstring given;
    size_t length;
    std::wstring kept;
  } cases[] = {
      {tooLong, tooLong.size(), longest},
      {longest + L"y", longest.size() + 1, longest},
      {longest, longest.size(), longest},
      {L"Fehler!", 7, L"Fehler!"},
      {L"Fehler!", 6, L"Fehler"},
      {L"Erro", 4, L"Erro"},
      {L"", 0, L""},
  };
  Message message;
  EXPECT_STREQ(message.c_str(), L"");
  for (const auto& c : cases) {
    message.Assign(c.given.data(), c.length);
    EXPECT_EQ(std::wstring(message.c_str()), c.kept);
  }
}

// ------------------------------------------------- the choice of a language

// A loader that finds a resource in exactly the language asked for. Wine's
// (and this program's under it) also takes the language's neutral block for a
// region it lacks; the choice must come out the same with either. Both note
// which languages are asked for.
using FindResourceExFn = HRSRC(WINAPI*)(HMODULE, LPCWSTR, LPCWSTR, WORD);
FindResourceExFn g_winesFindResourceExW = nullptr;

struct LanguageSearch {
  WORD wanted;
  bool found;
};

BOOL CALLBACK MarkLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  auto* search = reinterpret_cast<LanguageSearch*>(param);
  if (language == search->wanted) search->found = true;
  return TRUE;
}

enum class Loader { kWines, kExact };
Loader g_loader = Loader::kWines;
std::vector<WORD> g_asked;  // every language a lookup asked for, in order

HRSRC WINAPI WatchedFindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  g_asked.push_back(language);
  if (g_loader == Loader::kExact) {
    LanguageSearch search = {language, false};
    EnumResourceLanguagesW(module, type, name, MarkLanguage, reinterpret_cast<LONG_PTR>(&search));
    if (!search.found) return nullptr;
  }
  return g_winesFindResourceExW(module, type, name, language);
}

// This test program's own string tables (lookup_fixture.rc), so that a text
// that exists both for a region and for its language tells which was taken.
// Its own copy of the lookup asks the same hooked language functions.
class LanguageChoice : public ::testing::TestWithParam<Loader> {
 protected:
  static void SetUpTestSuite() { UiLanguages::Install(GetModuleHandleW(nullptr)); }
  void SetUp() override {
    UiLanguages::Get().Reset();
    g_loader = GetParam();
    g_asked.clear();
    m_wines = testing_support::HookImport(GetModuleHandleW(nullptr), "kernel32.dll", "FindResourceExW",
                                          reinterpret_cast<void*>(&WatchedFindResourceExW));
    ASSERT_NE(m_wines, nullptr);
    g_winesFindResourceExW = reinterpret_cast<FindResourceExFn>(m_wines);
  }
  void TearDown() override {
    UiLanguages::Get().Reset();
    if (m_wines) testing_support::HookImport(GetModuleHandleW(nullptr), "kernel32.dll", "FindResourceExW", m_wines);
  }

 private:
  void* m_wines = nullptr;
};

// The most languages the lookup takes from the thread, only the last with
// text 200; and one more than it takes.
std::vector<LANGID> AsManyAsTaken() {
  std::vector<LANGID> languages(11, kKoKr);
  languages.push_back(kJaJp);
  return languages;
}
const std::vector<LANGID> kTooMany(13, kDeAt);

TEST_P(LanguageChoice, RegionThenLanguageForEachPreferenceThenEnglish) {
  const struct {
    const char* name;
    std::vector<LANGID> thread;
    LANGID user;
    UINT id;
    const wchar_t* text;
  } cases[] = {
      {"the region's own text before its language's", {}, kDeAt, 200, L"de-AT"},
      {"another region: its language", {}, kDeCh, 200, L"de"},
      {"a text the region lacks: its language's", {}, kDeAt, 201, L"de 201"},
      {"a region only", {}, kJaJp, 200, L"ja-JP"},
      {"the host's choice for its thread over the user's", {kJaJp}, kDeAt, 200, L"ja-JP"},
      {"the host's second choice when the first is lacking", {kKoKr, kDeCh}, kJaJp, 200, L"de"},
      {"the host's second choice before English", {kSwKe, kFrFr}, kDeAt, 201, L"fr 201"},
      {"no such language: English", {}, kSwKe, 200, L"en"},
      {"English elsewhere: the English one", {}, kEnGb, 201, L"en 201"},
      {"an empty entry counts as lacking", {}, kFrFr, 200, L"en"},
      {"a text of one character is a text", {}, kDeAt, 203, L"d"},
      {"lacking in every preference: English", {kJaJp}, kDeAt, 202, L"en 202"},
      {"in no language at all: empty", {}, kDeAt, 250, L""},
      {"more choices than are asked for: the user's", kTooMany, kJaJp, 200, L"ja-JP"},
      {"as many choices as are asked for: the last one too", AsManyAsTaken(), kDeAt, 200, L"ja-JP"},
      {"the host's choice lacking: English, not the user's", {kKoKr}, kDeAt, 200, L"en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiLanguages::Get().SetThread(c.thread);
    UiLanguages::Get().SetUser(c.user);
    EXPECT_EQ(std::wstring(LoadMessage(GetModuleHandleW(nullptr), c.id).c_str()), c.text);
  }
}

// Text 202 is English only: every language on the way is asked, and nothing more.
TEST_P(LanguageChoice, AsksEachPreferenceThenItsLanguageThenEnglishOnly) {
  std::vector<WORD> asManyAsked;
  for (int i = 0; i < 11; ++i) asManyAsked.insert(asManyAsked.end(), {kKoKr, 0x0012});
  asManyAsked.insert(asManyAsked.end(), {kJaJp, kJa, kEnUs});
  const struct {
    const char* name;
    std::vector<LANGID> thread;
    LANGID user;
    std::vector<WORD> asked;
  } cases[] = {
      {"the user's region, its language", {}, kDeAt, {kDeAt, kDe, kDeDe, kEnUs}},
      {"each of the host's, the user's not", {kJaJp, kFrFr}, kDeAt, {kJaJp, kJa, kFrFr, kFr, kEnUs}},
      {"an id with four digits of its own", {kJaJp, kFrCh}, kDeAt, {kJaJp, kJa, kFrCh, kFr, kFrFr, kEnUs}},
      {"the host's one", {kKoKr}, kDeAt, {kKoKr, 0x0012, kEnUs}},
      {"a region: its language, then the language's main region", {}, kPtPt, {kPtPt, 0x0016, kPtBr, kEnUs}},
      {"English elsewhere: the main region's is the last", {}, kEnGb, {kEnGb, 0x0009, kEnUs}},
      {"the main region: no second ask for it", {}, kFrFr, {kFrFr, kFr, kEnUs}},
      {"Hong Kong: Traditional Chinese, never a neutral form", {}, 0x0C04, {0x0C04, kZhTw, kEnUs}},
      {"Macao: Traditional Chinese", {}, 0x1404, {0x1404, kZhTw, kEnUs}},
      {"zh-Hant: Traditional Chinese", {}, 0x7C04, {0x7C04, kZhTw, kEnUs}},
      {"Taiwan: its own", {}, kZhTw, {kZhTw, kZhTw, kEnUs}},
      {"Singapore: Simplified Chinese", {}, 0x1004, {0x1004, kZhCn, kEnUs}},
      {"zh-Hans: Simplified Chinese", {}, 0x0004, {0x0004, kZhCn, kEnUs}},
      {"as many as are asked for", AsManyAsTaken(), kDeAt, asManyAsked},
      {"more than are asked for: the user's", kTooMany, kJaJp, {kJaJp, kJa, kEnUs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiLanguages::Get().SetThread(c.thread);
    UiLanguages::Get().SetUser(c.user);
    g_asked.clear();
    EXPECT_STREQ(LoadMessage(GetModuleHandleW(nullptr), 202).c_str(), L"en 202");
    EXPECT_EQ(g_asked, c.asked);
  }
}

TEST_P(LanguageChoice, ALookupInOneLanguageLeavesTheTextAloneWhenItFindsNothing) {
  const HMODULE self = GetModuleHandleW(nullptr);
  Message message;
  message.Assign(L"before", 6);
  EXPECT_FALSE(LoadMessageIn(self, 200, kFrFr, &message)) << "an empty entry";
  EXPECT_FALSE(LoadMessageIn(self, 250, kEnUs, &message)) << "no such block";
  EXPECT_FALSE(LoadMessageIn(self, 200, kKoKr, &message)) << "no such language";
  EXPECT_FALSE(LoadMessageIn(self, 320, MAKELANGID(LANG_SWEDISH, SUBLANG_NEUTRAL), &message))
      << "a block that ends inside its entry";
  EXPECT_STREQ(message.c_str(), L"before");
  ASSERT_TRUE(LoadMessageIn(self, 201, kDe, &message));
  EXPECT_STREQ(message.c_str(), L"de 201");
}

INSTANTIATE_TEST_SUITE_P(Loaders, LanguageChoice, ::testing::Values(Loader::kWines, Loader::kExact),
                         [](const ::testing::TestParamInfo<Loader>& info) {
                           return std::string(info.param == Loader::kWines ? "WinesLoader" : "ExactLoader");
                         });

// --------------------------------------------- the plug-in's own languages

HMODULE Plugin() { return testing_support::PluginModule::Get().module(); }

std::wstring Entry(UINT id, LANGID language) {
  Message message;
  EXPECT_TRUE(LoadMessageIn(Plugin(), id, language, &message)) << std::hex << language << " lacks " << std::dec << id;
  return message.c_str();
}

constexpr UINT kIds[] = {IDS_ERROR_CAPTION, IDS_DROPWELL_CAPTION, IDS_SAVE_QUESTION_CAPTION, IDS_NOT_SAVED,
                         IDS_SAVE_QUESTION, IDS_FAIL_TO_SAVE,     IDS_NO_TEMP,               IDS_NO_DELIVERY_APP};

// The host's interface languages, each where its block is stored.
constexpr LANGID kShipped[] = {kEnUs, kDe,    0x000C, 0x000A, 0x0010, kPtBr, 0x0013, 0x0015, 0x0005,
                               0x000E, 0x0019, 0x001D, 0x001F, kJa,    kZhCn, kZhTw,  0x0012};

size_t Count(const std::wstring& text, const std::wstring& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST(PluginLanguages, EveryLanguageHasEveryTextShapedAsTheEnglishOne) {
  for (LANGID language : kShipped) {
    for (UINT id : kIds) {
      SCOPED_TRACE(::testing::Message() << "language " << std::hex << language << std::dec << ", text " << id);
      const std::wstring english = Entry(id, kEnUs);
      const std::wstring text = Entry(id, language);
      ASSERT_FALSE(text.empty());
      EXPECT_LT(text.size(), Message::kCapacity - 1) << "cut short when shown";
      // The names stay as they are; the question keeps its empty line between
      // its two sentences; nothing else breaks a line; nothing is filled in.
      for (const wchar_t* kept : {L"Dropwell", L"CorelDRAW"})
        EXPECT_EQ(Count(text, kept) > 0, Count(english, kept) > 0) << text;
      EXPECT_EQ(Count(text, L"\n"), Count(english, L"\n")) << text;
      EXPECT_EQ(Count(text, L"\n\n"), Count(english, L"\n\n")) << text;
      EXPECT_EQ(Count(text, L"%"), 0u) << text;
      if (id == IDS_SAVE_QUESTION) {
        const size_t gap = text.find(L"\n\n");
        ASSERT_NE(gap, std::wstring::npos);
        EXPECT_GT(gap, 0u);
        EXPECT_LT(gap + 2, text.size());
      }
      if (id == IDS_DROPWELL_CAPTION || id == IDS_SAVE_QUESTION_CAPTION) {
        EXPECT_EQ(text, english);
      }
    }
  }
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) {
  reinterpret_cast<std::vector<LANGID>*>(list)->push_back(language);
  return TRUE;
}

TEST(PluginLanguages, TheTablesHoldExactlyTheShippedLanguages) {
  std::vector<LANGID> expected(std::begin(kShipped), std::end(kShipped));
  std::sort(expected.begin(), expected.end());
  for (UINT id : {IDS_ERROR_CAPTION, IDS_FAIL_TO_SAVE}) {
    std::vector<LANGID> found;
    EnumResourceLanguagesW(Plugin(), MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(id / 16 + 1), CollectLanguage,
                           reinterpret_cast<LONG_PTR>(&found));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << "block of text " << id;
  }
}

TEST(PluginLanguages, EnglishIsTodaysText) {
  const struct {
    UINT id;
    const wchar_t* text;
  } cases[] = {
      {IDS_ERROR_CAPTION, L"Error"},
      {IDS_DROPWELL_CAPTION, L"Dropwell"},
      {IDS_SAVE_QUESTION_CAPTION, L"CorelDRAW"},
      {IDS_NOT_SAVED, L"The new document is not saved, please save it first."},
      {IDS_SAVE_QUESTION, L"You must save this document before sending it.\n\nDo you want to save and send it now?"},
      {IDS_FAIL_TO_SAVE, L"Fail to save the file."},
      {IDS_NO_TEMP, L"Unable to find temp environment variables. Closing the Dropwell application."},
      {IDS_NO_DELIVERY_APP, L"Dropwell SDK is not existent, please reinstall it first."},
  };
  for (const auto& c : cases) EXPECT_EQ(Entry(c.id, kEnUs), c.text);
}

// Texts a native reader put right: each as it now reads.
TEST(PluginLanguages, ReviewedTextsReadAsTheReaderWroteThem) {
  const struct {
    LANGID language;
    UINT id;
    const wchar_t* text;
  } cases[] = {
      {0x000C, IDS_SAVE_QUESTION,
       L"Vous devez enregistrer ce document avant de l’envoyer.\n\nVoulez-vous l’enregistrer et l’envoyer "
       L"maintenant\u00A0?"},
      {0x0005, IDS_NO_DELIVERY_APP, L"Sada Dropwell SDK není nainstalována. Nainstalujte ji znovu."},
      {0x0010, IDS_NO_DELIVERY_APP, L"L’SDK di Dropwell non è installato. Reinstallarlo prima di continuare."},
      {kZhCn, IDS_NO_DELIVERY_APP, L"未安装 Dropwell SDK，请重新安装。"},
      {kZhTw, IDS_NO_DELIVERY_APP, L"未安裝 Dropwell SDK，請重新安裝。"},
      {0x001D, IDS_NO_DELIVERY_APP, L"Dropwell SDK är inte installerat. Installera om det."},
      {0x0013, IDS_NO_DELIVERY_APP, L"De Dropwell SDK is niet geïnstalleerd. Installeer deze opnieuw."},
      {kDe, IDS_NO_DELIVERY_APP, L"Das Dropwell SDK ist nicht installiert. Bitte installieren Sie es neu."},
      {0x0015, IDS_SAVE_QUESTION,
       L"Przed wysłaniem należy zapisać ten dokument.\n\nCzy chcesz go teraz zapisać i wysłać?"},
      {0x0013, IDS_FAIL_TO_SAVE, L"Het bestand kon niet worden opgeslagen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "language " << std::hex << c.language << std::dec << ", text " << c.id);
    EXPECT_EQ(Entry(c.id, c.language), c.text);
  }
}

// ----------------------------------------------------- the setup's own texts

// installer_texts.nsh, copied beside this program: one line per text and
// language, LangString NAME ${LANG_LANGUAGE} "TEXT", the text as NSIS writes
// it ($1, $\r$\n, ${ARCH} not filled in).
struct SetupText {
  std::string name;
  std::string language;
  std::wstring text;
};

std::wstring FromUtf8(const std::string& bytes) {
  if (bytes.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                       nullptr, 0);
  std::wstring text(size > 0 ? size : 0, L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], size);
  return text;
}

// Every line is a comment, empty, or a text; anything else is a problem.
std::vector<SetupText> ReadSetupTexts(std::vector<std::string>* problems) {
  std::string path;
  for (wchar_t c : testing_support::ProgramFolder() + L"installer_texts.nsh") path += static_cast<char>(c);
  std::ifstream file(path, std::ios::binary);
  if (!file) problems->push_back("cannot read " + path);
  std::vector<SetupText> texts;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    const std::string head = "LangString ", lang = " ${LANG_";
    const size_t nameEnd = line.find(' ', head.size());
    const size_t langEnd = line.find("} \"", nameEnd);
    if (line.compare(0, head.size(), head) != 0 || nameEnd == std::string::npos ||
        line.compare(nameEnd, lang.size(), lang) != 0 || langEnd == std::string::npos || line.back() != '"') {
      problems->push_back("not a text: " + line);
      continue;
    }
    const std::string text = line.substr(langEnd + 3, line.size() - langEnd - 4);
    const std::wstring wide = FromUtf8(text);
    if (wide.empty() && !text.empty()) problems->push_back("not UTF-8: " + line);
    texts.push_back({line.substr(head.size(), nameEnd - head.size()),
                     line.substr(nameEnd + lang.size(), langEnd - nameEnd - lang.size()), wide});
  }
  return texts;
}

// What NSIS fills in or turns into a character, sorted: variables, defines,
// $\r and $\n; the rest is the text a reader sees.
std::vector<std::wstring> Placeholders(const std::wstring& text) {
  std::vector<std::wstring> found;
  for (size_t at = text.find(L'$'); at != std::wstring::npos; at = text.find(L'$', at)) {
    size_t end = at + 2;
    const wchar_t next = at + 1 < text.size() ? text[at + 1] : L'\0';
    if (next == L'{' || next == L'(') {
      end = text.find(next == L'{' ? L'}' : L')', at);
      end = end == std::wstring::npos ? text.size() : end + 1;
    } else if (next == L'\\') {
      end = at + 3;
    } else if (iswupper(next)) {
      while (end < text.size() && (iswupper(text[end]) || text[end] == L'_')) ++end;
    }
    end = std::min(end, text.size());
    found.push_back(text.substr(at, end - at));
    at = end;
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Each language the setup inserts, and what Windows itself calls things in it.
struct SetupLanguage {
  const char* name;  // as NSIS names it
  LANGID id;         // its NSIS language table's
  const wchar_t* appsAndFeatures;  // where Windows 10 removes a program
  const wchar_t* installedApps;    // Windows 11
  const wchar_t* programsAndFeatures;  // Windows 7, and Control Panel after it
  const wchar_t* retry;  // the message box's buttons, without their access keys
  const wchar_t* cancel;
  const wchar_t* folder;     // the start of its word for a folder, in every form
  const wchar_t* notFolder;  // a word for one that Windows does not use there
};

const SetupLanguage kSetupLanguages[] = {
    {"ENGLISH", 0x0409, L"Apps & features", L"Installed apps", L"Programs and Features", L"Retry", L"Cancel", L"folder", L"directory"},
    {"GERMAN", 0x0407, L"Apps & Features", L"Installierte Apps", L"Programme und Features", L"Wiederholen", L"Abbrechen", L"ordner", L"verzeichnis"},
    {"FRENCH", 0x040C, L"Applications et fonctionnalités", L"Applications installées", L"Programmes et fonctionnalités", L"Recommencer", L"Annuler", L"dossier", L"répertoire"},
    {"SPANISH", 0x040A, L"Aplicaciones y características", L"Aplicaciones instaladas", L"Programas y características", L"Reintentar", L"Cancelar", L"carpeta", L"directorio"},
    {"ITALIAN", 0x0410, L"App e funzionalità", L"App installate", L"Programmi e funzionalità", L"Riprova", L"Annulla", L"cartella", L"directory"},
    {"PORTUGUESEBR", 0x0416, L"Aplicativos e recursos", L"Aplicativos instalados", L"Programas e Recursos", L"Repetir", L"Cancelar", L"pasta", L"diretório"},
    {"DUTCH", 0x0413, L"Apps en onderdelen", L"Geïnstalleerde apps", L"Programma's en onderdelen", L"Opnieuw", L"Annuleren", L"map", L"directory"},
    {"POLISH", 0x0415, L"Aplikacje i funkcje", L"Zainstalowane aplikacje", L"Programy i funkcje", L"Ponów próbę", L"Anuluj", L"folder", L"katalog"},
    {"CZECH", 0x0405, L"Aplikace a funkce", L"Nainstalované aplikace", L"Programy a funkce", L"Opakovat", L"Storno", L"slož", L"adresář"},
    {"HUNGARIAN", 0x040E, L"Alkalmazások és funkciók", L"Telepített alkalmazások", L"Programok és szolgáltatások", L"Újra", L"Mégse", L"mapp", L"könyvtár"},
    {"RUSSIAN", 0x0419, L"Приложения и возможности", L"Установленные приложения", L"Программы и компоненты", L"Повтор", L"Отмена", L"папк", L"каталог"},
    {"SWEDISH", 0x041D, L"Appar och funktioner", L"Installerade appar", L"Program och funktioner", L"Försök igen", L"Avbryt", L"mapp", L"katalog"},
    {"TURKISH", 0x041F, L"Uygulamalar ve özellikler", L"Yüklü uygulamalar", L"Programlar ve Özellikler", L"Yeniden Dene", L"İptal", L"klasör", L"dizin"},
    {"JAPANESE", 0x0411, L"アプリと機能", L"インストールされているアプリ", L"プログラムと機能", L"再試行", L"キャンセル", L"フォルダー", L"フォルダ"},
    {"SIMPCHINESE", 0x0804, L"应用和功能", L"已安装的应用", L"程序和功能", L"重试", L"取消", L"文件夹", L"目录"},
    {"TRADCHINESE", 0x0404, L"應用程式與功能", L"已安裝的應用程式", L"程式和功能", L"重試", L"取消", L"資料夾", L"目錄"},
    {"KOREAN", 0x0412, L"앱 및 기능", L"설치된 앱", L"프로그램 및 기능", L"다시 시도", L"취소", L"폴더", L"디렉터리"},
};

// The plug-in keeps most of its blocks under the language alone; the setup
// names each by its main region.
LANGID PluginBlock(const SetupLanguage& language) {
  const bool regional = std::any_of(std::begin(kShipped), std::end(kShipped),
                                    [&](LANGID shipped) { return shipped == language.id; });
  return regional ? language.id : MAKELANGID(PRIMARYLANGID(language.id), SUBLANG_NEUTRAL);
}

TEST(SetupLanguages, AreThePluginsLanguages) {
  std::vector<LANGID> setup, plugin(std::begin(kShipped), std::end(kShipped));
  for (const SetupLanguage& language : kSetupLanguages) setup.push_back(PluginBlock(language));
  std::sort(setup.begin(), setup.end());
  std::sort(plugin.begin(), plugin.end());
  EXPECT_EQ(setup, plugin);
}

TEST(SetupLanguages, EveryLanguageHasEveryTextShapedAsTheEnglishOne) {
  std::vector<std::string> problems;
  const std::vector<SetupText> texts = ReadSetupTexts(&problems);
  EXPECT_EQ(problems, std::vector<std::string>{});
  std::vector<std::string> names;
  for (const SetupText& text : texts)
    if (text.language == "ENGLISH") names.push_back(text.name);
  ASSERT_FALSE(names.empty());
  const SetupLanguage& englishNames = kSetupLanguages[0];
  for (const SetupLanguage& language : kSetupLanguages) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(language.name) + ", " + name);
      std::vector<const SetupText*> found;
      const SetupText* english = nullptr;
      for (const SetupText& text : texts) {
        if (text.name == name && text.language == language.name) found.push_back(&text);
        if (text.name == name && text.language == "ENGLISH") english = &text;
      }
      ASSERT_EQ(found.size(), 1u) << "the text, once";
      const std::wstring& text = found[0]->text;
      ASSERT_FALSE(text.empty());
      // What NSIS fills in is all there, and so are the line breaks.
      EXPECT_EQ(Placeholders(text), Placeholders(english->text)) << text;
      // The names stay; what Windows names, as it names it in the language.
      for (const wchar_t* kept : {L"Dropwell Send", L"CorelDRAW", L"Plugins"})
        EXPECT_EQ(Count(text, kept) > 0, Count(english->text, kept) > 0) << text;
      const struct {
        const wchar_t* english;
        const wchar_t* here;
      } windowsNames[] = {{englishNames.appsAndFeatures, language.appsAndFeatures},
                          {englishNames.installedApps, language.installedApps},
                          {englishNames.programsAndFeatures, language.programsAndFeatures},
                          {englishNames.retry, language.retry},
                          {englishNames.cancel, language.cancel}};
      for (const auto& named : windowsNames)
        EXPECT_EQ(Count(text, named.here) > 0, Count(english->text, named.english) > 0) << text;
    }
  }
  // Nothing in a language the setup does not insert, nor a text English lacks.
  for (const SetupText& text : texts) {
    EXPECT_TRUE(std::any_of(std::begin(kSetupLanguages), std::end(kSetupLanguages),
                            [&](const SetupLanguage& language) { return text.language == language.name; }))
        << text.language;
    EXPECT_NE(std::find(names.begin(), names.end(), text.name), names.end()) << text.name;
  }
}

// What the setup shows a user - its boxes, the lines of its details list, its
// status line, the folder page - is always one of those texts, never a
// sentence in the script itself that only English would have.
TEST(SetupLanguages, EveryTextTheScriptShowsIsInTheTexts) {
  std::vector<std::string> problems;
  std::vector<std::string> names;
  for (const SetupText& text : ReadSetupTexts(&problems))
    if (text.language == "ENGLISH") names.push_back(text.name);
  ASSERT_EQ(problems, std::vector<std::string>{});
  std::string path;
  for (wchar_t c : testing_support::ProgramFolder() + L"installer.nsi") path += static_cast<char>(c);
  std::ifstream script(path, std::ios::binary);
  ASSERT_TRUE(script) << "cannot read " << path;
  size_t shown = 0;
  std::string line;
  while (std::getline(script, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string statement = line.substr(start);
    const bool showsText = statement.rfind("MessageBox ", 0) == 0 || statement.rfind("DetailPrint ", 0) == 0 ||
                           statement.rfind("Abort ", 0) == 0 ||
                           (statement.rfind("!define MUI_", 0) == 0 && statement.find("TEXT") != std::string::npos);
    if (!showsText) continue;
    ++shown;
    SCOPED_TRACE(statement);
    const size_t open = statement.find('"');
    const size_t close = statement.find('"', open + 1);
    ASSERT_NE(close, std::string::npos) << "no text in quotes";
    const std::string text = statement.substr(open + 1, close - open - 1);
    ASSERT_TRUE(text.size() > 3 && text.compare(0, 2, "$(") == 0 && text.back() == ')') << "not a text's name: " << text;
    EXPECT_NE(std::find(names.begin(), names.end(), text.substr(2, text.size() - 3)), names.end());
  }
  EXPECT_GT(shown, 0u);
}

std::wstring Lower(std::wstring text) {
  if (!text.empty()) CharLowerBuffW(&text[0], static_cast<DWORD>(text.size()));
  return text;
}

// The folder page, header and all, calls a folder what Windows calls it in
// that language; no text uses a word Windows does not, as NSIS's own header
// did ("Verzeichnis", "フォルダ").
TEST(SetupLanguages, CallAFolderWhatWindowsCallsIt) {
  std::vector<std::string> problems;
  const std::vector<SetupText> texts = ReadSetupTexts(&problems);
  ASSERT_EQ(problems, std::vector<std::string>{});
  const char* const folderPage[] = {"FolderPageTitle", "FolderPageSubtitle", "FolderPageText", "FolderPageLabel"};
  for (const SetupLanguage& language : kSetupLanguages) {
    const std::wstring folder = Lower(language.folder), notFolder = Lower(language.notFolder);
    for (const char* name : folderPage) {
      SCOPED_TRACE(std::string(language.name) + ", " + name);
      const auto text = std::find_if(texts.begin(), texts.end(), [&](const SetupText& candidate) {
        return candidate.name == name && candidate.language == language.name;
      });
      ASSERT_NE(text, texts.end());
      EXPECT_GT(Count(Lower(text->text), folder), 0u) << text->text;
    }
    for (const SetupText& text : texts) {
      if (text.language != language.name) continue;
      SCOPED_TRACE(std::string(language.name) + ", " + text.name);
      // The word Windows uses may start with the one it does not.
      std::wstring rest = Lower(text.text);
      for (size_t at = rest.find(folder); at != std::wstring::npos; at = rest.find(folder, at))
        rest.erase(at, folder.size());
      EXPECT_EQ(Count(rest, notFolder), 0u) << text.text;
    }
  }
}

// ------------------------------------------------ every region, both kits

// regions.txt, copied beside this program, which the setup's language test
// reads too: name|display language|language id|the setup's language.
struct Region {
  std::string name;
  LANGID id;
  std::string setupLanguage;
};

std::vector<Region> ReadRegions(std::vector<std::string>* problems) {
  std::string path;
  for (wchar_t c : testing_support::ProgramFolder() + L"regions.txt") path += static_cast<char>(c);
  std::ifstream file(path, std::ios::binary);
  if (!file) problems->push_back("cannot read " + path);
  std::vector<Region> regions;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t bar = line.find('|', start);
      fields.push_back(line.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    char* end = nullptr;
    const unsigned long id = fields.size() == 4 ? strtoul(fields[2].c_str(), &end, 16) : 0;
    if (fields.size() != 4 || fields[0].empty() || !end || *end || id == 0 || id > 0xFFFF) {
      problems->push_back("not a region: " + line);
      continue;
    }
    regions.push_back({fields[0], static_cast<LANGID>(id), fields[3]});
  }
  return regions;
}

// Each region reads the plug-in's messages in the language its setup
// speaks, whether it is the user's display language or, for a language the
// plug-in has, the first the host chose for its thread, before a second one.
TEST(Regions, ThePluginSpeaksTheSetupsLanguageInEach) {
  struct Installed {
    Installed() { UiLanguages::Install(GetModuleHandleW(nullptr)); }
    ~Installed() { UiLanguages::Get().Reset(); }
  } installed;
  std::vector<std::string> problems;
  const std::vector<Region> regions = ReadRegions(&problems);
  ASSERT_EQ(problems, std::vector<std::string>{});
  ASSERT_FALSE(regions.empty());
  for (const SetupLanguage& language : kSetupLanguages) {
    EXPECT_TRUE(std::any_of(regions.begin(), regions.end(),
                            [&](const Region& region) { return region.setupLanguage == language.name; }))
        << "no region speaks " << language.name;
  }
  for (const Region& region : regions) {
    SCOPED_TRACE(region.name);
    const auto language = std::find_if(std::begin(kSetupLanguages), std::end(kSetupLanguages),
                                       [&](const SetupLanguage& candidate) { return region.setupLanguage == candidate.name; });
    ASSERT_NE(language, std::end(kSetupLanguages)) << "the setup has no language " << region.setupLanguage;
    const std::wstring expected = Entry(IDS_SAVE_QUESTION, PluginBlock(*language));
    UiLanguages::Get().SetThread({});
    UiLanguages::Get().SetUser(region.id);
    EXPECT_EQ(std::wstring(LoadMessage(Plugin(), IDS_SAVE_QUESTION).c_str()), expected) << "the user's language";
    // A language the plug-in lacks gives way to the host's second choice.
    if (PRIMARYLANGID(region.id) != PRIMARYLANGID(language->id)) continue;
    const LANGID second = PRIMARYLANGID(region.id) == LANG_JAPANESE ? kKoKr : kJaJp;
    UiLanguages::Get().SetThread({region.id, second});
    UiLanguages::Get().SetUser(kDeDe);
    EXPECT_EQ(std::wstring(LoadMessage(Plugin(), IDS_SAVE_QUESTION).c_str()), expected) << "the host's first choice";
  }
}

// French sets its high punctuation apart with a space that never breaks, so
// a window cannot wrap a lone "?" or ":" onto a line of its own.
TEST(FrenchTexts, KeepTheirPunctuationOnTheLineOfItsWord) {
  std::vector<std::wstring> french;
  for (UINT id : kIds) french.push_back(Entry(id, 0x000C));
  std::vector<std::string> problems;
  for (const SetupText& text : ReadSetupTexts(&problems))
    if (text.language == "FRENCH") french.push_back(text.text);
  ASSERT_EQ(problems, std::vector<std::string>{});
  ASSERT_GT(french.size(), std::size(kIds));
  const auto noBreak = [](wchar_t c) { return c == L'\u00A0' || c == L'\u202F'; };
  for (const std::wstring& text : french) {
    for (size_t at = 0; at < text.size(); ++at) {
      if (wcschr(L"?!:;»", text[at])) {
        EXPECT_TRUE(at > 0 && noBreak(text[at - 1])) << "before " << at << ": " << text;
      }
      if (text[at] == L'«') {
        EXPECT_TRUE(at + 1 < text.size() && noBreak(text[at + 1])) << "after " << at << ": " << text;
      }
    }
  }
}

// ----------------------------------------------- every box, several languages

enum class Trigger { kChanged, kNeverSaved, kNoLeafName, kNoTemp, kUnregistered, kHostError };

struct BoxRow {
  const char* name;
  Trigger trigger;
  UINT caption;
  UINT text;  // 0: the host's own description
};

const BoxRow kBoxRows[] = {
    {"Question", Trigger::kChanged, IDS_SAVE_QUESTION_CAPTION, IDS_SAVE_QUESTION},
    {"NotSaved", Trigger::kNeverSaved, IDS_ERROR_CAPTION, IDS_NOT_SAVED},
    {"FailToSave", Trigger::kNoLeafName, IDS_ERROR_CAPTION, IDS_FAIL_TO_SAVE},
    {"NoTemp", Trigger::kNoTemp, IDS_DROPWELL_CAPTION, IDS_NO_TEMP},
    {"NoDeliveryApp", Trigger::kUnregistered, IDS_ERROR_CAPTION, IDS_NO_DELIVERY_APP},
    {"HostError", Trigger::kHostError, IDS_ERROR_CAPTION, 0},
};

struct LanguageRow {
  const char* name;
  std::vector<LANGID> thread;
  LANGID user;
  LANGID shown;              // the block whose texts the boxes must show
  const wchar_t* errorCaption;  // as a speaker of it reads it
};

const LanguageRow kLanguageRows[] = {
    {"English", {}, kEnUs, kEnUs, L"Error"},
    {"German", {}, kDeDe, kDe, L"Fehler"},
    {"AustrianGerman", {}, kDeAt, kDe, L"Fehler"},
    {"Japanese", {}, kJaJp, kJa, L"\u30A8\u30E9\u30FC"},
    {"TraditionalChinese", {}, kZhTw, kZhTw, L"\u932F\u8AA4"},
    {"BrazilianPortuguese", {}, kPtBr, kPtBr, L"Erro"},
    {"EuropeanPortugueseGetsTheBrazilianTexts", {}, kPtPt, kPtBr, L"Erro"},
    {"HongKongChineseGetsTheTraditionalTexts", {}, 0x0C04, kZhTw, L"\u932F\u8AA4"},
    {"SingaporeChineseGetsTheSimplifiedTexts", {}, 0x1004, kZhCn, L"\u9519\u8BEF"},
    {"HostRunsInBritishEnglishBeforeGerman", {kEnGb, kDeDe}, kDeDe, kEnUs, L"Error"},
    {"SwahiliIsLacking", {}, kSwKe, kEnUs, L"Error"},
    {"HostRunsInFrench", {kFrFr}, kDeDe, 0x000C, L"Erreur"},
    {"HostRunsInRussian", {kRuRu}, kEnUs, 0x0019, L"\u041E\u0448\u0438\u0431\u043A\u0430"},
};

void PrintTo(const BoxRow& row, std::ostream* os) { *os << row.name; }
void PrintTo(const LanguageRow& row, std::ostream* os) { *os << row.name; }

// Whether the ANSI code page carries `text` unchanged there and back.
bool AnsiCarries(const std::wstring& text) {
  char bytes[256];
  const int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, bytes, sizeof(bytes), nullptr, nullptr);
  return size > 0 && testing_support::FromAnsi(bytes) == text;
}

class LocalisedBox : public PluginTest, public ::testing::WithParamInterface<std::tuple<BoxRow, LanguageRow>> {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    UiLanguages::Get().Reset();
    testing_support::ProcessStarts::Get().Reset();
    testing_support::ProcessStarts::Get().RefuseAll();
    SetErrorInfo(0, nullptr);
    docs = testing_support::MakeScratchFolder(L"localised-docs");
    temp = testing_support::MakeScratchFolder(L"localised-temp");
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    registration.SetPath(docs + L"\\Dropwell.exe");
  }
  void TearDown() override {
    PluginTest::TearDown();
    UiLanguages::Get().Reset();
    SetErrorInfo(0, nullptr);
  }

  testing_support::ScopedEnvironment savedTemp{L"TEMP"};
  testing_support::DeliveryRegistration registration;
  std::wstring docs, temp;
};

TEST_P(LocalisedBox, SaysItInTheChosenLanguage) {
  const BoxRow& box = std::get<0>(GetParam());
  const LanguageRow& language = std::get<1>(GetParam());
  UiLanguages::Get().SetThread(language.thread);
  UiLanguages::Get().SetUser(language.user);

  if (box.trigger == Trigger::kNeverSaved) {
    host.OpenNew("new drawing");
  } else {
    fake::FakeDocument& drawing = host.OpenSaved(docs + L"\\Poster.cdr", "poster");
    if (box.trigger == Trigger::kChanged) drawing.Edit(" + edit");
  }
  if (box.trigger == Trigger::kNoLeafName) host.Fail(L"LeafName", fake::Failure::kNullResult);
  if (box.trigger == Trigger::kNoTemp) SetEnvironmentVariableW(L"TEMP", nullptr);
  if (box.trigger == Trigger::kUnregistered) registration.RemoveValue();
  if (box.trigger == Trigger::kHostError) host.Fail(L"SaveUnderName", fake::Failure::kErrorWithInfo);
  Boxes().Answer(IDCANCEL);
  Attach();
  ASSERT_EQ(ClickSendByDropwell(Sink()), S_OK);

  ASSERT_EQ(Boxes().shown().size(), 1u);
  const testing_support::Box& shown = Boxes().shown()[0];
  const std::wstring caption = Entry(box.caption, language.shown);
  if (box.text == 0) {
    // The host's words as the host wrote them, in an ANSI box; the caption
    // too, unless the code page cannot carry it.
    EXPECT_TRUE(shown.ansi);
    EXPECT_EQ(shown.ansiText, "The host refused.");
    EXPECT_EQ(shown.caption, AnsiCarries(caption) ? caption : L"Error");
  } else {
    EXPECT_FALSE(shown.ansi);
    EXPECT_EQ(shown.text, Entry(box.text, language.shown));
    EXPECT_EQ(shown.caption, caption);
  }
  if (box.caption == IDS_ERROR_CAPTION) {
    EXPECT_EQ(caption, language.errorCaption);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryBox, LocalisedBox, ::testing::Combine(::testing::ValuesIn(kBoxRows), ::testing::ValuesIn(kLanguageRows)),
    [](const ::testing::TestParamInfo<std::tuple<BoxRow, LanguageRow>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The ANSI code page of a Western system (this test's, under Wine) has no
// Cyrillic and no Japanese: the host error's caption falls back to English
// rather than to question marks; a German one fits.
TEST(HostErrorCaption, IsEnglishWhereTheCodePageLacksTheLanguage) {
  if (GetACP() != 1252) GTEST_SKIP() << "needs the Western code page 1252, have " << GetACP();
  const struct {
    LANGID user;
    const wchar_t* caption;
  } cases[] = {{kRuRu, L"Error"}, {kJaJp, L"Error"}, {0x0415, L"Error"}, {kDeDe, L"Fehler"}, {kFrFr, L"Erreur"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "user language " << std::hex << c.user);
    UiLanguages::Get().SetUser(c.user);
    testing_support::MessageBoxes::Get().Reset();
    fake::Host host;
    host.AddBar(L"Standard", {L"New"});  // the other three bars are missing
    VGCore::IVGAppPlugin* plugin = testing_support::PluginModule::Get().Create();
    ASSERT_EQ(plugin->AttachApplication(host.app()), S_OK);
    ASSERT_EQ(plugin->Activate(), S_OK);
    const auto& boxes = testing_support::MessageBoxes::Get().shown();
    ASSERT_FALSE(boxes.empty());
    EXPECT_TRUE(boxes[0].ansi);
    EXPECT_EQ(boxes[0].caption, c.caption);
    plugin->Deactivate();
    plugin->DetachApplication();
    EXPECT_EQ(plugin->Release(), 0u);
  }
  UiLanguages::Get().Reset();
}

// A code page the caption cannot be converted into at all (a UTF-8 one
// refuses the conversion's flags): the English caption, not an empty one.
int WINAPI RefusingWideCharToMultiByte(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

TEST(HostErrorCaption, IsEnglishWhenTheCodePageConvertsNothing) {
  const HMODULE module = testing_support::PluginModule::Get().module();
  void* const original = testing_support::HookImport(module, "kernel32.dll", "WideCharToMultiByte",
                                                     reinterpret_cast<void*>(&RefusingWideCharToMultiByte));
  ASSERT_NE(original, nullptr);
  UiLanguages::Get().SetUser(kDeDe);
  testing_support::MessageBoxes::Get().Reset();
  {
    fake::Host host;
    host.AddBar(L"Standard", {L"New"});
    VGCore::IVGAppPlugin* plugin = testing_support::PluginModule::Get().Create();
    ASSERT_EQ(plugin->AttachApplication(host.app()), S_OK);
    ASSERT_EQ(plugin->Activate(), S_OK);
    plugin->Deactivate();
    plugin->DetachApplication();
    EXPECT_EQ(plugin->Release(), 0u);
  }
  testing_support::HookImport(module, "kernel32.dll", "WideCharToMultiByte", original);
  UiLanguages::Get().Reset();
  const auto& boxes = testing_support::MessageBoxes::Get().shown();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes[0].caption, L"Error");
  EXPECT_EQ(boxes[0].ansiText, "") << "the host's text cannot be converted either";
}

// A double-byte code page, each character past ASCII two bytes ("##" here).
// A length of -1 reads up to the null and counts it; no other below 0 is
// defined (Wine takes any as -1).
int WINAPI DoubleByteWideCharToMultiByte(UINT, DWORD, LPCWCH wide, int units, LPSTR bytes, int size, LPCCH,
                                         LPBOOL lossy) {
  if (units < -1 || size < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (units == -1) units = static_cast<int>(wcslen(wide)) + 1;
  std::string converted;
  for (int i = 0; i < units; ++i) converted += wide[i] < 0x80 ? std::string(1, static_cast<char>(wide[i])) : "##";
  if (size == 0) return static_cast<int>(converted.size());
  if (converted.size() > static_cast<size_t>(size)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  converted.copy(bytes, converted.size());
  if (lossy) *lossy = FALSE;
  return static_cast<int>(converted.size());
}

// Block 7 of a table whose caption (text 100, the fifth) is as long as a
// text can be, in Japanese.
std::vector<WORD> LongCaptionBlock() {
  std::vector<WORD> block = {0, 0, 0, 0, static_cast<WORD>(Message::kCapacity - 1)};
  block.insert(block.end(), Message::kCapacity - 1, 0x30A8);
  block.insert(block.end(), 11, 0);
  return block;
}
const std::vector<WORD>& g_longCaptionBlock = *new std::vector<WORD>(LongCaptionBlock());

LPVOID WINAPI LongCaptionLockResource(HGLOBAL) { return const_cast<WORD*>(g_longCaptionBlock.data()); }
DWORD WINAPI LongCaptionSizeofResource(HMODULE, HRSRC) {
  return static_cast<DWORD>(g_longCaptionBlock.size() * sizeof(WORD));
}

TEST(HostErrorCaption, TheLongestFitsWhereEachCharacterTakesTwoBytes) {
  ASSERT_EQ(IDS_ERROR_CAPTION / 16 + 1, 7);
  ASSERT_EQ(IDS_ERROR_CAPTION % 16, 4);
  const HMODULE module = testing_support::PluginModule::Get().module();
  struct {
    const char* function;
    void* replacement;
    void* original;
  } hooks[] = {
      {"WideCharToMultiByte", reinterpret_cast<void*>(&DoubleByteWideCharToMultiByte), nullptr},
      {"LockResource", reinterpret_cast<void*>(&LongCaptionLockResource), nullptr},
      {"SizeofResource", reinterpret_cast<void*>(&LongCaptionSizeofResource), nullptr},
  };
  bool hooked = true;
  for (auto& hook : hooks) {
    hook.original = testing_support::HookImport(module, "kernel32.dll", hook.function, hook.replacement);
    EXPECT_NE(hook.original, nullptr) << hook.function;
    hooked = hooked && hook.original;
  }
  testing_support::MessageBoxes::Get().Reset();
  if (hooked) {
    fake::Host host;
    host.AddBar(L"Standard", {L"New"});
    VGCore::IVGAppPlugin* plugin = testing_support::PluginModule::Get().Create();
    EXPECT_EQ(plugin->AttachApplication(host.app()), S_OK);
    EXPECT_EQ(plugin->Activate(), S_OK);
    plugin->Deactivate();
    plugin->DetachApplication();
    EXPECT_EQ(plugin->Release(), 0u);
  }
  for (auto& hook : hooks) {
    if (hook.original) testing_support::HookImport(module, "kernel32.dll", hook.function, hook.original);
  }
  ASSERT_TRUE(hooked);
  const auto& boxes = testing_support::MessageBoxes::Get().shown();
  ASSERT_FALSE(boxes.empty());
  EXPECT_TRUE(boxes[0].ansi);
  EXPECT_EQ(boxes[0].caption, std::wstring(2 * (Message::kCapacity - 1), L'#'));
}

}  // namespace
