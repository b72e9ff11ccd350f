/*
 * Turns a seed into a random sequence of host steps, and turns steps into readable text for
 * reports. Generate seeds one Generator, which draws a step's kind by weight, fills in its
 * parameters, and may hang box replies and nested host actions on it, so a step is a small tree.
 * Describe walks that same tree and calls itself for the nested actions. The randomness all comes
 * from one Rng, so the order of the draws is part of what a seed means. String arguments are kept
 * as raw bytes, not wide text, so that odd byte lengths can be expressed; Bytes, Wide and
 * FirstNullText convert between the two.
 */
#include "testing/fuzz_steps.h"

#include <stdio.h>
#include <string.h>

namespace fuzz {
namespace {

// Ten characters and a terminator fit the buffer, since unsigned long has 32 bits on Windows.
std::string Hex(unsigned long value) {
  char buffer[16];
  snprintf(buffer, sizeof(buffer), "0x%08lX", value);
  return buffer;
}

// Adding, removing or reordering a draw anywhere shifts the draws after it, so the same seed then
// gives another sequence.
class Rng {
 public:
  explicit Rng(uint64_t seed) : m_state(seed) {}
  // The state only counts up by a fixed odd step, wrapping at 64 bits, and the result is mixed
  // from it. Neighbouring seeds therefore still give streams that look unrelated.
  uint64_t Next() {  // splitmix64
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n of zero or less it gives 0 without using up a draw.
  int Below(int n) { return n > 0 ? static_cast<int>(Next() % static_cast<uint64_t>(n)) : 0; }
  bool Percent(int p) { return Below(100) < p; }
  // An index drawn by weight.
  template <size_t N>
  int Weighted(const int (&weights)[N]) {
    // Example with weights 5, 3, 2: the total is 10; a pick of 6 is not below 5, becomes 1, and is
    // below 3, so the index is 1. An entry of weight 0 can't be picked, because the pick never
    // goes below zero.
    int total = 0;
    for (int w : weights) total += w;
    int pick = Below(total);
    for (size_t i = 0; i < N; ++i) {
      if (pick < weights[i]) return static_cast<int>(i);
      pick -= weights[i];
    }
    // Reached when the weights add up to zero.
    return 0;
  }

 private:
  uint64_t m_state;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : m_rng(seed) {}

  Sequence Make(uint64_t seed) {
    Sequence sequence;
    sequence.seed = seed;
    // Set for about two sequences in a hundred. It belongs to the sequence and not to a step, so
    // dropping steps leaves it as it was.
    sequence.attachFails = m_rng.Percent(2);
    // Most hosts attach and activate first; as steps of their own, a shrink can drop them.
    if (m_rng.Percent(90)) {
      sequence.steps.push_back(Make(Kind::kAttach, 0));
      // Make draws which application to attach to; the opening attach is forced to the real one.
      sequence.steps.back().p[0] = 0;
      if (m_rng.Percent(85)) sequence.steps.push_back(Make(Kind::kActivate, 0));
    }
    // One to 40 random steps, so a sequence with both opening steps has at most 42.
    const int length = 1 + m_rng.Below(40);
    for (int i = 0; i < length; ++i) sequence.steps.push_back(TopLevel());
    return sequence;
  }

 private:
  Step TopLevel() {
    // Indexed by the value of Kind, so the entries must stay in the enum's order. They are shares
    // of their sum, 115, not percentages: kInvoke comes up 32 times in 115. kQuit has weight 0
    // here and is drawn only by Action, as something that happens behind a box or inside a host
    // call.
    static const int weights[kKinds] = {
        /*kAttach*/ 4,  /*kActivate*/ 8, /*kDeactivate*/ 5, /*kDetach*/ 3, /*kAddRef*/ 2, /*kRelease*/ 2,
        /*kQuery*/ 3,   /*kTypeInfo*/ 1, /*kInvoke*/ 32,
        /*kOpenSaved*/ 5, /*kOpenNew*/ 2, /*kClose*/ 3, /*kSwitch*/ 2, /*kEdit*/ 6, /*kSetModified*/ 2,
        /*kUserSave*/ 2,
        /*kAddBar*/ 2, /*kRemoveBar*/ 1, /*kRelabel*/ 2, /*kEmptyBar*/ 1, /*kRemoveButton*/ 2,
        /*kDuplicateButton*/ 2, /*kInstallFolder*/ 1,
        /*kTemp*/ 3, /*kRegistry*/ 3, /*kErrorSupport*/ 1, /*kFailHostCall*/ 7, /*kFailAllocation*/ 4,
        /*kDuringCall*/ 4, /*kQuit*/ 0};
    return Make(static_cast<Kind>(m_rng.Weighted(weights)), 0);
  }

  // Fills in a step of the given kind. The depth is 0 for a step of the sequence itself and one
  // more for each action nested in another; MakeReply uses it to end the nesting.
  Step Make(Kind kind, int depth) {
    Step step;
    step.kind = kind;
    // Every parameter gets a raw draw from 0 to 65535 first. The kinds handled below replace those
    // that serve as direct indexes or flags; the others keep the raw value, and Describe reduces
    // it with a remainder.
    for (int& p : step.p) p = m_rng.Below(1 << 16);
    step.p[0] = m_rng.Percent(80) ? 0 : 1;  // which host, for host changes
    switch (kind) {
      case Kind::kAttach: step.p[0] = m_rng.Weighted({5, 3, 2}); break;
      // This range, like the number of weights for kTemp and kRegistry, must match the length of
      // the name table that Describe indexes with the same parameter.
      case Kind::kQuery: step.p[0] = m_rng.Below(9); break;
      case Kind::kTypeInfo: step.p[0] = m_rng.Below(3); break;
      case Kind::kInvoke: MakeInvoke(step); break;
      case Kind::kTemp: step.p[0] = m_rng.Weighted({5, 1, 1, 1, 1, 1, 1, 1}); break;
      case Kind::kRegistry:
        step.p[0] = m_rng.Weighted({6, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
        step.p[1] = m_rng.Percent(70) ? 0 : 1;
        break;
      case Kind::kErrorSupport: step.p[1] = m_rng.Below(4); break;
      case Kind::kFailHostCall:
        step.p[1] = m_rng.Below(kOpCount);
        // p[2] is a countdown: 1 means the next matching call. The last op gets up to 12, the
        // others up to 3.
        step.p[2] = 1 + m_rng.Below(step.p[1] == kOpCount - 1 ? 12 : 3);
        step.p[3] = m_rng.Below(3);
        // Set in 15 of 100 cases: the failure then goes on from that call instead of striking
        // once.
        step.p[4] = m_rng.Percent(15);
        step.p[5] = m_rng.Below(kRefusalCount);
        break;
      case Kind::kFailAllocation:
        step.p[1] = 1 + m_rng.Below(30);
        step.p[2] = m_rng.Percent(30);
        break;
      case Kind::kDuringCall:
        // Both branches give an index into kOps. The short list is favoured, and the other 40
        // percent may hit any op.
        step.p[1] = m_rng.Percent(60) ? kDuringOps[m_rng.Below(kDuringOpCount)] : m_rng.Below(kOpCount);
        step.p[2] = 1 + m_rng.Below(2);
        step.during = Action(depth);
        break;
      default: break;
    }
    // Only these three kinds get scripted box answers. The index drawn is the number of replies, 0
    // to 3, with one the likeliest at 5 in 11.
    if (kind == Kind::kActivate || kind == Kind::kDeactivate || kind == Kind::kInvoke) {
      const int replies = m_rng.Weighted({3, 5, 2, 1});
      for (int i = 0; i < replies; ++i) step.replies.push_back(MakeReply(depth));
    }
    return step;
  }

  Reply MakeReply(int depth) {
    Reply reply;
    // Zero stands for a box that could not be shown, and DescribeReplies words it that way.
    static const int answers[] = {IDOK, IDCANCEL, 0, IDYES, IDABORT};
    reply.answer = answers[m_rng.Weighted({60, 30, 4, 3, 3})];
    // The depth test bounds the recursion: a top-level step's reply may hold an action at depth 1,
    // whose reply may hold one at depth 2, and replies at depth 2 hold none.
    if (depth < 2 && m_rng.Percent(40)) reply.action = Action(depth);
    return reply;
  }

  // What a live host lets the user do behind a box without an owner, or
  // does itself while one of its calls runs.
  std::shared_ptr<Step> Action(int depth) {
    // The weights below run parallel to this list and add up to 20. The two kInvoke entries
    // together take 6 of 20, and kQuit takes 3. kDuringCall is not in the list, so such steps do
    // not nest in each other.
    static const Kind actions[] = {Kind::kInvoke, Kind::kInvoke, Kind::kClose,  Kind::kOpenSaved,
                                   Kind::kSwitch, Kind::kEdit,   Kind::kDeactivate, Kind::kDetach,
                                   Kind::kAttach, Kind::kQuit,   Kind::kActivate};
    const Kind kind = actions[m_rng.Weighted({4, 2, 2, 2, 1, 1, 2, 1, 1, 3, 1})];
    auto action = std::make_shared<Step>(Make(kind, depth + 1));
    if (kind == Kind::kInvoke) {
      // A click on the button again, or the host's state query.
      action->id = m_rng.Percent(60) ? 20 : 21;
      // Make has already drawn random, possibly malformed, arguments through MakeInvoke. They are
      // replaced here so that a nested call is well formed; its replies are kept.
      action->nullParams = false;
      action->p[0] = 0;
      action->args = ProperArgs(action->id, Bytes(kCommand));
    }
    return action;
  }

  // DISPPARAMS holds arguments last to first, so the identifier, the first parameter, goes at the
  // end. MakeInvoke relies on this when it replaces args.back(), and on the by-ref bool being at
  // index 1 for id 21.
  std::vector<Arg> ProperArgs(DISPID id, const std::string& identifier) {
    std::vector<Arg> args;
    if (id == 20) {
      args.push_back({Arg::kBstr, identifier});
    } else {
      args.push_back({Arg::kI4, {}});
      args.push_back({Arg::kBoolRef, {}});
      args.push_back({Arg::kBstr, identifier});
    }
    return args;
  }

  Arg RandomIdentifier() {
    Arg arg;
    const int shape = m_rng.Weighted({85, 8, 7});
    arg.type = shape == 0 ? Arg::kBstr : shape == 1 ? Arg::kNullBstr : Arg::kBstrRef;
    if (arg.type != Arg::kNullBstr) {
      const auto& ids = Identifiers();
      // Half the draws take entry 0, the exact name, and the rest pick evenly among all entries,
      // entry 0 included. Without this bias most calls would carry a near miss and get no further.
      arg.bytes = m_rng.Percent(50) ? ids[0] : ids[m_rng.Below(static_cast<int>(ids.size()))];
    }
    return arg;
  }

  // Draws the id first, then the shape of the arguments. For 20 and 21, four in five get the
  // proper shape with a random identifier; what remains gets zero to four arguments of mixed
  // types, whatever the id expects.
  void MakeInvoke(Step& step) {
    static const DISPID others[] = {18, 19, 22, 0, -1, 1, 1000, 0x7FFFFFFF, static_cast<DISPID>(0x80000000)};
    const int which = m_rng.Weighted({45, 30, 10, 15});
    step.id = which == 0 ? 20 : which == 1 ? 21 : which == 2 ? 18 : others[m_rng.Below(9)];
    step.nullParams = m_rng.Percent(3);
    step.p[0] = m_rng.Percent(90) ? 0 : 1 + m_rng.Below(2);  // named arguments claimed
    if ((step.id == 20 || step.id == 21) && m_rng.Percent(80)) {
      step.args = ProperArgs(step.id, {});
      step.args.back() = RandomIdentifier();
      if (step.id == 21 && m_rng.Percent(10)) step.args[1].type = Arg::kNullBoolRef;
      // Comes after the null reference, so it wins when both are drawn.
      if (step.id == 21 && m_rng.Percent(5)) step.args[1].type = Arg::kBool;
      return;
    }
    const int count = m_rng.Below(5);
    for (int i = 0; i < count; ++i) {
      Arg arg = RandomIdentifier();
      if (m_rng.Percent(50)) {
        static const Arg::Type types[] = {Arg::kBoolRef, Arg::kNullBoolRef, Arg::kI4, Arg::kEmpty, Arg::kBool};
        arg.type = types[m_rng.Below(5)];
      }
      step.args.push_back(arg);
    }
  }

  Rng m_rng;
};

// Gives text such as "; boxes: OK after {DetachApplication}, Cancel", or nothing when the step has
// no replies.
std::string DescribeReplies(const Step& step) {
  std::string text;
  for (const Reply& reply : step.replies) {
    text += text.empty() ? "; boxes: " : ", ";
    switch (reply.answer) {
      case IDOK: text += "OK"; break;
      case IDCANCEL: text += "Cancel"; break;
      case 0: text += "box fails (0)"; break;
      default: text += "answer " + std::to_string(reply.answer); break;
    }
    if (reply.action) text += " after {" + Describe(*reply.action) + "}";
  }
  return text;
}

std::string HostName(const Step& step) { return step.p[0] ? "host B: " : ""; }

}  // namespace

// The explicit length keeps embedded nulls and adds no terminator. Empty text returns early
// because the API treats a length of zero as an error; a failed conversion gives an empty string.
std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string bytes(size > 0 ? size : 0, '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, nullptr, nullptr);
  return bytes;
}

std::string Show(const std::wstring& text, size_t limit) {
  std::wstring shown;
  for (size_t i = 0; i < text.size() && shown.size() < limit; ++i) {
    const wchar_t c = text[i];
    // Written as an escape, so that an embedded null is visible in a report.
    if (c == 0) shown += L"\\0";
    else if (c == L'\n') shown += L"\\n";
    else if (c == L'\t') shown += L"\\t";
    else shown += c;
  }
  // The count is the length of the whole text before escaping.
  if (text.size() > limit) shown += L"...(" + std::to_wstring(text.size()) + L" chars)";
  return "\"" + Utf8(shown) + "\"";
}


std::string Status(HRESULT hr) { return hr == S_OK ? "S_OK" : Hex(static_cast<unsigned long>(hr)); }

// Drops an odd last byte and keeps embedded nulls. For even lengths it undoes Bytes.
std::wstring Wide(const std::string& bytes) {
  std::wstring text(bytes.size() / 2, L'\0');
  memcpy(&text[0], bytes.data(), text.size() * 2);
  return text;
}

std::string Bytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// Reads the bytes as a reader that stops at the first null character would. The two bytes of
// padding end text that has no null of its own, and complete an odd last byte: 53 00 78 reads as
// "Sx", where Wide gives only "S".
std::wstring FirstNullText(const std::string& bytes) {
  std::string padded = bytes + std::string(2, '\0');
  std::wstring text;
  for (size_t i = 0; i + 1 < padded.size(); i += 2) {
    // The unsigned casts keep bytes of 0x80 and above from being sign-extended into the other half
    // of the unit.
    const wchar_t unit = static_cast<wchar_t>(static_cast<unsigned char>(padded[i]) |
                                              (static_cast<unsigned char>(padded[i + 1]) << 8));
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

// Entry 0 must stay the exact name, since RandomIdentifier favours it by index. Both it and the
// relabel text choose by position and list size, so a change to the list changes what existing
// seeds produce.
const std::vector<std::string>& Identifiers() {
  static const std::vector<std::string> ids = [] {
    const std::wstring name = kCommand;
    std::vector<std::wstring> texts = {
        name, L"send by dropwell", L"SEND BY DROPWELL", L"Send By Dropwell", L"Send by DropWell",
        L" Send by Dropwell", L"Send by Dropwell ", L"Send by Dropwell\t", L"Send  by Dropwell",
        L"Send by Dropwel", L"Send by", L"S", L"", L"Send by Dropwell2", L"Send by Dropwell\u00A0",
        L"\uFF33end by Dropwell", L"Save", L"Send by Dropwell Send by Dropwell",
        std::wstring(L"Send by Dropwell\0junk", 21), std::wstring(L"Send by\0 Dropwell", 17),
        std::wstring(L"\0Send by Dropwell", 17), std::wstring(L"Send by Dropwell\0", 17)};
    std::vector<std::string> all;
    for (const std::wstring& text : texts) all.push_back(Bytes(text));
    // Odd byte lengths. One whose last byte is not a null holds no text of
    // whole characters, so no answer would be wrong for a near miss: only
    // the null byte, and an odd length too short to be the name either way.
    all.push_back(Bytes(name) + std::string(1, '\0'));
    all.push_back(Bytes(L"Send by") + "x");
    return all;
  }();
  return ids;
}

// The seed both starts the generator and is stored in the sequence, so a sequence can be made
// again from its own record.
Sequence Generate(uint64_t seed) { return Generator(seed).Make(seed); }

std::string DescribeArgs(const Step& step) {
  if (step.nullParams) return "no DISPPARAMS";
  std::string text = "[";
  for (size_t i = 0; i < step.args.size(); ++i) {
    const Arg& arg = step.args[i];
    if (i) text += ", ";
    switch (arg.type) {
      // Wide drops an odd last byte, so it is mentioned separately; otherwise such a string would
      // look the same as its even neighbour.
      case Arg::kBstr: text += "BSTR " + Show(Wide(arg.bytes)) + (arg.bytes.size() % 2 ? "+1 byte" : ""); break;
      case Arg::kNullBstr: text += "null BSTR"; break;
      case Arg::kBstrRef: text += "BSTR by ref " + Show(Wide(arg.bytes)); break;
      case Arg::kBoolRef: text += "VARIANT_BOOL by ref"; break;
      case Arg::kNullBoolRef: text += "null VARIANT_BOOL ref"; break;
      case Arg::kI4: text += "I4"; break;
      case Arg::kEmpty: text += "EMPTY"; break;
      case Arg::kBool: text += "BOOL by value"; break;
    }
  }
  text += "]";
  // For kInvoke p[0] is the number of named arguments claimed, not the host.
  if (step.p[0]) text += " +" + std::to_string(step.p[0]) + " named";
  return text;
}

// Expects parameters in the ranges Make draws: p[0] indexes several name tables without a check,
// so a step built by hand must keep to them too.
std::string Describe(const Step& step) {
  const int* p = step.p;
  switch (step.kind) {
    case Kind::kAttach:
      return std::string("AttachApplication(") + (p[0] == 0 ? "the application" : p[0] == 1 ? "another application" : "null") + ")";
    case Kind::kActivate: return "Activate" + DescribeReplies(step);
    case Kind::kDeactivate: return "Deactivate" + DescribeReplies(step);
    case Kind::kDetach: return "DetachApplication";
    case Kind::kAddRef: return "AddRef";
    case Kind::kRelease: return "Release";
    case Kind::kQuery: {
      static const char* const names[] = {"IUnknown", "IDispatch", "IVGAppPlugin", "IHostApplication",
                                          "ISupportErrorInfo", "IVGAppPlugin off by one bit", "a random IID",
                                          "IUnknown into a null pointer", "IID_NULL"};
      return std::string("QueryInterface(") + names[p[0]] + ")";
    }
    case Kind::kTypeInfo: return p[0] == 0 ? "GetTypeInfoCount" : p[0] == 1 ? "GetTypeInfo" : "GetIDsOfNames";
    case Kind::kInvoke: return "Invoke(" + std::to_string(step.id) + ", " + DescribeArgs(step) + ")" + DescribeReplies(step);
    // The remainder turns the raw draw into an index: p[1] of 10 gives file 2. Code that carries
    // out the step has to reduce it the same way for the text to be true.
    case Kind::kOpenSaved: return HostName(step) + "the user opens " + Utf8(kFiles[p[1] % 4]);
    case Kind::kOpenNew: return HostName(step) + "the user starts a new drawing" + (p[1] % 2 ? " and draws" : "");
    case Kind::kClose: return HostName(step) + "the user closes open drawing #" + std::to_string(p[1] % 3) + " from the front";
    case Kind::kSwitch: return HostName(step) + "the user brings open drawing #" + std::to_string(p[1] % 3) + " to the front";
    case Kind::kEdit: return HostName(step) + "the user changes the active drawing";
    case Kind::kSetModified:
      return HostName(step) + "IsModified answers " + std::to_string(kModifiedValues[p[1] % 5]);
    case Kind::kUserSave: return HostName(step) + "the user saves the active drawing in the host";
    case Kind::kAddBar: return HostName(step) + "a bar " + Utf8(kBarNames[p[1] % 6]) + " is added" + (p[2] % 3 == 0 ? " with our button" : "");
    case Kind::kRemoveBar: return HostName(step) + "bar #" + std::to_string(p[1] % 6) + " is removed";
    case Kind::kRelabel: return HostName(step) + "a control is relabelled " + Show(Wide(Identifiers()[p[2] % Identifiers().size()]));
    case Kind::kEmptyBar: return HostName(step) + "bar #" + std::to_string(p[1] % 6) + " is emptied";
    case Kind::kRemoveButton: return HostName(step) + "our buttons are removed";
    case Kind::kDuplicateButton: return HostName(step) + "our button is duplicated on bar #" + std::to_string(p[1] % 6);
    case Kind::kInstallFolder: return HostName(step) + "the install folder is " + Show(kInstallFolders[p[1] % 4]);
    case Kind::kTemp: {
      static const char* const names[] = {"the scratch folder", "unset", "empty", "the scratch folder with a trailing backslash",
                                          "the drawings' own folder", "a 300-character path", "a folder that does not exist",
                                          "a folder with a name beyond ASCII"};
      return std::string("TEMP is ") + names[p[0]];
    }
    case Kind::kRegistry: {
      static const char* const names[] = {"a REG_SZ path", "a REG_SZ path with spaces", "a REG_EXPAND_SZ path",
                                          "missing (value)", "missing (key)", "REG_BINARY without a terminator",
                                          "a REG_DWORD", "a path and one odd byte", "exactly 520 bytes",
                                          "522 bytes", "empty data", "REG_SZ without a terminator",
                                          "520 bytes without a terminator"};
      return std::string("DwlApp is ") + names[p[0]] + (p[1] ? "; its program fails to start" : "");
    }
    case Kind::kErrorSupport: {
      static const char* const names[] = {"vouch for error information", "have no ISupportErrorInfo",
                                          "answer S_FALSE for error information", "vouch for IUnknown only"};
      return HostName(step) + "host objects " + names[p[1]];
    }
    case Kind::kFailHostCall: {
      static const char* const modes[] = {"an error with a description", "an error without one", "a null result"};
      const std::wstring op = kOps[p[1]];
      // An op with an empty name reads as plain "host call", as in "host call #5 from now and on
      // fails with".
      return HostName(step) + (op.empty() ? "host call" : Utf8(op)) + " #" + std::to_string(p[2]) + " from now" +
             (p[4] ? " and on" : "") + " fails with " + modes[p[3]] + " (" + Status(kRefusals[p[5]].hr) + ", " +
             Show(kRefusals[p[5]].description, 24) + ")";
    }
    case Kind::kFailAllocation:
      return "allocation #" + std::to_string(p[1]) + " from now" + (p[2] ? " and on" : "") + " fails";
    case Kind::kDuringCall: {
      const std::wstring op = kOps[p[1]];
      return HostName(step) + "inside " + Utf8(op) + " #" + std::to_string(p[2]) + " from now, the host does {" +
             (step.during ? Describe(*step.during) : std::string("nothing")) + "}";
    }
    case Kind::kQuit: return "the host quits (Deactivate, DetachApplication, its last Release)";
    case Kind::kCount: break;
  }
  // Reached for kCount, which marks the end of the enum, and for values outside it.
  return "?";
}

}  // namespace fuzz
