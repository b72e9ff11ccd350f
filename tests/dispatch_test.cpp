// Application events as the host delivers them through IDispatch::Invoke.

#include <functional>

#include "tests/plugin_fixture.h"

namespace {

constexpr wchar_t kCommand[] = L"Send by Dropwell";
// An address that is not meant to be readable, handed over where the plug-in has no business
// looking, so that a stray access shows up as a crash.
void* const kPoison = reinterpret_cast<void*>(0xdeadbeef);

// Arguments in the host's order; DISPPARAMS gets them reversed, as COM has it.
class Args {
 public:
  // The explicit length lets a text carry nulls of its own. A null pointer gives an argument of
  // type VT_BSTR without a string, which differs from the empty text.
  Args& Text(const wchar_t* text, UINT length) {
    VARIANT& v = Push(VT_BSTR);
    // Placed as the host's texts are while texts are guarded: ending at an inaccessible page.
    V_BSTR(&v) = text ? testing_support::Allocations::Get().HostText(text, length) : nullptr;
    return *this;
  }
  Args& Text(const wchar_t* text) { return Text(text, text ? static_cast<UINT>(wcslen(text)) : 0); }
  // Stores the pointer without taking ownership. The destructor frees only arguments whose type is
  // exactly VT_BSTR, so a string passed by reference stays with the caller.
  Args& Raw(VARTYPE type, void* pointer) {
    V_BYREF(&Push(type)) = pointer;
    return *this;
  }
  Args& Int(LONG value) {
    V_I4(&Push(VT_I4)) = value;
    return *this;
  }
  ~Args() {
    for (VARIANT& v : m_values)
      if (V_VT(&v) == VT_BSTR) testing_support::Allocations::Get().FreeHostText(V_BSTR(&v));
  }
  // Call this after the last argument was added: it hands out a pointer into the vector and a
  // fixed count, and both go stale when another argument arrives. The Args object must outlive the
  // call that uses them.
  DISPPARAMS* params() {
    // Named-argument fields are poisoned: the plug-in must not look at them.
    m_params.rgvarg = m_values.empty() ? nullptr : m_values.data();
    m_params.cArgs = static_cast<UINT>(m_values.size());
    m_params.rgdispidNamedArgs = static_cast<DISPID*>(kPoison);
    m_params.cNamedArgs = 3;
    return &m_params;
  }

 private:
  std::vector<VARIANT> m_values;
  DISPPARAMS m_params = {};

  VARIANT& Push(VARTYPE type) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = type;
    // Inserting at the front makes the reversed order: Text, Raw, Int ends up as Int in rgvarg[0],
    // Raw in [1] and Text in [2]. The returned reference holds only until the next insertion.
    return *m_values.insert(m_values.begin(), v);
  }
};

class Dispatch : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // Attached but not activated: the events go straight to the sink, so no subscription is needed
    // and the application reference is the only one to expect.
    Attach();
  }

  // Invoke exactly as a host would, with the untouchable arguments poisoned.
  HRESULT Fire(DISPID id, DISPPARAMS* params) {
    // The result and the argument index get recognisable values beforehand and must still have
    // them afterwards, which shows that the plug-in writes to neither, whatever the event.
    VariantInit(&result);
    V_VT(&result) = VT_I4;
    V_I4(&result) = 4321;
    UINT argErr = 0xdeadbeef;
    const HRESULT hr = Sink()->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, params, &result,
                                      static_cast<EXCEPINFO*>(kPoison), &argErr);
    EXPECT_EQ(argErr, 0xdeadbeefu);
    EXPECT_EQ(V_VT(&result), VT_I4);
    EXPECT_EQ(V_I4(&result), 4321);
    return hr;
  }

  VARIANT result;
};

// With no drawing open, a send that starts shows up as CurrentDocument calls
// and one empty "Error" box; one that does not start leaves no trace at all.
TEST_F(Dispatch, CommandInvokedStartsTheSendOnlyForExactlyItsOwnCommand) {
  // The array has 22 elements: 16 for the name, the inner null, 4 for "tail" and the terminator.
  // ARRAYSIZE less one passes 21, so the text goes on behind the first null.
  const wchar_t withNull[] = L"Send by Dropwell\0tail";
  BSTR byRef = SysAllocString(kCommand);
  const struct {
    const char* name;
    DISPID id;
    // Run on a fresh argument list for each case. Some of them capture locals by reference, so
    // they must not outlive this test.
    std::function<void(Args&)> fill;
    bool sends;
  } cases[] = {
      {"own command", 20, [](Args& a) { a.Text(kCommand); }, true},
      {"text continues after a null", 20, [&](Args& a) { a.Text(withNull, ARRAYSIZE(withNull) - 1); }, true},
      {"other letter case", 20, [](Args& a) { a.Text(L"send by dropwell"); }, false},
      {"trailing blank", 20, [](Args& a) { a.Text(L"Send by Dropwell "); }, false},
      {"a prefix of it", 20, [](Args& a) { a.Text(L"Send by Dropwel"); }, false},
      {"another command", 20, [](Args& a) { a.Text(L"Export to PDF"); }, false},
      {"empty text", 20, [](Args& a) { a.Text(L""); }, false},
      {"null text", 20, [](Args& a) { a.Text(nullptr); }, false},
      {"no arguments", 20, [](Args&) {}, false},
      {"two arguments", 20, [](Args& a) { a.Text(kCommand).Int(1); }, false},
      {"identifier not a string", 20, [](Args& a) { a.Int(20); }, false},
      {"identifier a string by reference", 20, [&](Args& a) { a.Raw(VT_BYREF | VT_BSTR, &byRef); }, false},
      {"event 18", 18, [](Args& a) { a.Text(kCommand); }, false},
      {"event 19", 19, [](Args& a) { a.Text(kCommand); }, false},
      {"event 22", 22, [](Args& a) { a.Text(kCommand); }, false},
      {"event 0", 0, [](Args& a) { a.Text(kCommand); }, false},
      {"negative event", -20, [](Args& a) { a.Text(kCommand); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Boxes and calls gather over the test, so both are cleared to make the counts below those of
    // this case alone.
    Boxes().Reset();
    host.calls.clear();
    Args args;
    c.fill(args);
    EXPECT_EQ(Fire(c.id, args.params()), S_OK);
    if (c.sends) {
      // With no document there is nothing more to ask: the send ends after this single call and
      // reports it.
      EXPECT_THAT(host.calls, ::testing::ElementsAre(L"CurrentDocument"));
      ASSERT_EQ(Boxes().shown().size(), 1u);
      EXPECT_EQ(Boxes().shown()[0].caption, L"Error");
      EXPECT_EQ(Boxes().shown()[0].text, L"") << "no document: E_POINTER, which has no description";
      EXPECT_EQ(Boxes().shown()[0].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
      EXPECT_TRUE(Boxes().shown()[0].ansi);
      EXPECT_FALSE(Boxes().shown()[0].owned);
    } else {
      EXPECT_THAT(host.calls, ::testing::IsEmpty());
      EXPECT_THAT(Boxes().shown(), ::testing::IsEmpty());
    }
    EXPECT_EQ(host.OutstandingRefs(), 1) << "only the application reference from attaching";
  }
  SysFreeString(byRef);
}

TEST_F(Dispatch, NullArgumentsAreIgnored) {
  // 20 and 21 are the events whose arguments the plug-in reads, so for them the missing block must
  // be noticed before any access. 18 and 7 show that other events don't mind it either.
  for (DISPID id : {18, 20, 21, 7}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Fire(id, nullptr), S_OK);
  }
  EXPECT_THAT(host.calls, ::testing::IsEmpty());
  EXPECT_THAT(Boxes().shown(), ::testing::IsEmpty());
}

TEST_F(Dispatch, StateQueryAnswersEnabledOnlyForItsOwnCommandAndOnlyThroughTheSecondArgument) {
  // Neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so an answer written for a foreign command
  // would be seen even if it were "false".
  constexpr VARIANT_BOOL kHostsValue = 0x1234;
  const struct {
    const char* name;
    const wchar_t* command;
    int extra;  // arguments after the three (negative: fewer)
    VARTYPE answerType;
    bool nullAnswer;
    VARIANT_BOOL expected;
  } cases[] = {
      {"own command", kCommand, 0, VT_BYREF | VT_BOOL, false, VARIANT_TRUE},
      {"another command", L"Export to PDF", 0, VT_BYREF | VT_BOOL, false, kHostsValue},
      {"other letter case", L"SEND BY DROPWELL", 0, VT_BYREF | VT_BOOL, false, kHostsValue},
      {"two arguments", kCommand, -1, VT_BYREF | VT_BOOL, false, kHostsValue},
      {"four arguments", kCommand, 1, VT_BYREF | VT_BOOL, false, kHostsValue},
      {"answer slot of another type", kCommand, 0, VT_BYREF | VT_I4, false, kHostsValue},
      {"answer slot without a pointer", kCommand, 0, VT_BYREF | VT_BOOL, true, kHostsValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT_BOOL answer[2] = {kHostsValue, kHostsValue};  // [1] guards against a wide write
    Args args;
    // With one argument fewer it is the command that is left out, and the answer slot and the
    // number remain.
    if (c.extra >= 0) args.Text(c.command);
    // Points to the same slot even when the declared type is wrong, so a write that ignores the
    // type is noticed.
    args.Raw(c.answerType, c.nullAnswer ? nullptr : &answer[0]);
    args.Int(77);                  // the third argument, neither read nor written
    if (c.extra > 0) args.Int(9);  // one too many
    DISPPARAMS* params = args.params();
    EXPECT_EQ(Fire(21, params), S_OK);
    EXPECT_EQ(answer[0], c.expected);
    EXPECT_EQ(answer[1], kHostsValue);
    // The last argument in the host's order is rgvarg[0]. With four arguments that would be the
    // surplus 9, so the check is limited to the regular three.
    if (c.extra == 0) {
      EXPECT_EQ(V_VT(&params->rgvarg[0]), VT_I4);
      EXPECT_EQ(V_I4(&params->rgvarg[0]), 77);
    }
  }
  EXPECT_THAT(host.calls, ::testing::IsEmpty()) << "the state query asks the host nothing";
  EXPECT_THAT(Boxes().shown(), ::testing::IsEmpty());
}

// The query's identifier compare takes a shortcut through the BSTR's length
// prefix; its answers must stay those of comparing up to the first null.
TEST_F(Dispatch, StateQueryComparesTheIdentifierUpToItsFirstNull) {
  const std::wstring name = kCommand;
  struct Case {
    std::string name;
    // Keeps its own length, so inner nulls survive. The case with a null inside the name is 7 + 1
    // + 8 = 16 units, as long as the name itself, and so cannot be turned down by its length; the
    // name plus a null has 17 and must still match.
    std::wstring text;
    bool matches;
  };
  std::vector<Case> cases = {
      {"exactly the name", name, true},
      {"the name, a null, more text", name + std::wstring(1, L'\0') + L"tail", true},
      {"the name and a null only", name + std::wstring(1, L'\0'), true},
      {"a trailing blank", name + L" ", false},
      {"one unit more", name + L"s", false},
      {"a prefix of it", name.substr(0, 15), false},
      {"its first unit only", L"S", false},
      {"a null inside the name", name.substr(0, 7) + std::wstring(1, L'\0') + name.substr(8), false},
      {"all capitals", L"SEND BY DROPWELL", false},
      {"empty", L"", false},
  };
  // Any single unit of the name (and the terminator's place) changed.
  for (size_t i = 0; i <= name.size(); ++i) {
    // The added "!" makes 17 units, which lets the last turn, i = 16, change the place where the
    // name would end.
    std::wstring changed = name + L"!";
    // Flips a bit of the upper byte only: "S", 0x0053, becomes 0x0153. A comparison that looked at
    // the lower bytes alone would miss it.
    changed[i] = static_cast<wchar_t>(changed[i] ^ 0x0100);
    cases.push_back({"unit " + std::to_string(i) + " changed", changed, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT_BOOL answer = 0x1234;
    Args args;
    args.Text(c.text.data(), static_cast<UINT>(c.text.size())).Raw(VT_BYREF | VT_BOOL, &answer).Int(0);
    EXPECT_EQ(Fire(21, args.params()), S_OK);
    EXPECT_EQ(answer, c.matches ? VARIANT_TRUE : 0x1234);
  }
  EXPECT_THAT(host.calls, ::testing::IsEmpty());
}

}  // namespace
