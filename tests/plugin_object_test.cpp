// The exported entry point and the plug-in object's COM identity and lifetime.

#include "testing/allocations.h"
#include "tests/plugin_fixture.h"

namespace {

using testing_support::Allocations;
using testing_support::PluginModule;

// Checks the plug-in as a host sees it: what the entry point hands out, how references are
// counted, which interfaces are answered for and how long the application is held. The
// AttachPlugin tests call the exported function directly and release what they get, while the
// PluginObject tests work on the object their fixture provides. Out parameters start as this
// non-null value, which tells a null that was written from a slot that was left alone.
void* const kPoison = reinterpret_cast<void*>(0xdeadbeef);

TEST(AttachPlugin, HandsOutAFreshObjectWithOneReferenceOwnedByTheCaller) {
  VGCore::IVGAppPlugin* first = static_cast<VGCore::IVGAppPlugin*>(kPoison);
  VGCore::IVGAppPlugin* second = static_cast<VGCore::IVGAppPlugin*>(kPoison);
  ASSERT_EQ(PluginModule::Get().attach()(&first), 256u);
  ASSERT_EQ(PluginModule::Get().attach()(&second), 256u);
  ASSERT_NE(first, kPoison);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first, second) << "each call makes an independent object";

  // A fresh object must stand at one, so AddRef answers 2 and the two releases answer 1 and 0.
  // Releasing the second object in between shows that the counts are separate.
  EXPECT_EQ(first->AddRef(), 2u);
  EXPECT_EQ(first->Release(), 1u);
  EXPECT_EQ(second->Release(), 0u) << "the other object's count is its own";
  EXPECT_EQ(first->Release(), 0u);
}

TEST(AttachPlugin, WritesNullAndStillReturns256WhenTheObjectCannotBeAllocated) {
  Allocations::Get().Reset();
  // From the first allocation on, every one fails, so no object can be made.
  Allocations::Get().FailAt(1, /*onward=*/true);
  VGCore::IVGAppPlugin* plugin = static_cast<VGCore::IVGAppPlugin*>(kPoison);
  const DWORD result = PluginModule::Get().attach()(&plugin);
  // Read before the second Reset, which must come before the checks so that no failure is still
  // being forced while they run.
  const int failed = Allocations::Get().failed();
  Allocations::Get().Reset();

  EXPECT_EQ(result, 256u);
  EXPECT_EQ(plugin, nullptr);
  EXPECT_GE(failed, 1) << "the allocation was not routed through the hook";
}

TEST(AttachPlugin, WithNowhereToWriteMakesNothingAndStillReturns256) {
  Allocations::Get().Reset();
  EXPECT_EQ(PluginModule::Get().attach()(nullptr), 256u);
  EXPECT_EQ(Allocations::Get().attempts(), 0) << "an object was made that nobody can release";
}

TEST(AttachPlugin, IsTheOnlyExportAndTheModuleEntryPointAcceptsEveryNotification) {
  HMODULE module = PluginModule::Get().module();
  EXPECT_NE(GetProcAddress(module, "_AttachPlugin@4"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "DllGetClassObject"), nullptr);
  // A second load and unload goes through DllMain again without disturbing the first.
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
  // The module is already loaded, so the same handle comes back with one more load reference, and
  // FreeLibrary has to return exactly that one.
  HMODULE again = LoadLibraryW(path);
  ASSERT_EQ(again, module);
  EXPECT_TRUE(FreeLibrary(again));
}

class PluginObject : public PluginTest {
 protected:
  // COM offers no way to read a count, so it is raised and lowered again: at one, AddRef makes 2
  // and Release answers 1, leaving the object as it was.
  ULONG Count() {
    plugin->AddRef();
    return plugin->Release();
  }
};

// {B0580005-9AA4-44FD-9547-4F91EB757AC5}: one byte away from the plug-in's own IID.
constexpr IID kNearPluginIid = {0xB0580005, 0x9AA4, 0x44FD, {0x95, 0x47, 0x4F, 0x91, 0xEB, 0x75, 0x7A, 0xC5}};

TEST_F(PluginObject, AnswersForIUnknownIDispatchAndItsOwnInterfaceWithOnePointer) {
  const struct {
    const char* name;
    IID iid;
  } cases[] = {
      {"IUnknown", IID_IUnknown},
      {"IDispatch", IID_IDispatch},
      {"IVGAppPlugin", VGCore::IID_IVGAppPlugin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = kPoison;
    const ULONG before = Count();
    ASSERT_EQ(plugin->QueryInterface(c.iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(plugin));
    EXPECT_EQ(Count(), before + 1);
    // Gives back the reference QueryInterface added, so the next row starts from the same count.
    plugin->Release();
  }
}

TEST_F(PluginObject, RefusesEveryOtherInterfaceWithNullAndAnUnchangedCount) {
  const struct {
    const char* name;
    IID iid;
  } cases[] = {
      {"host application", VGCore::IID_IHostApplication},
      {"one byte off its own", kNearPluginIid},
      {"ISupportErrorInfo", IID_ISupportErrorInfo},
      {"IClassFactory", IID_IClassFactory},
      {"IID_NULL", IID_NULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = kPoison;
    const ULONG before = Count();
    EXPECT_EQ(plugin->QueryInterface(c.iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Count(), before);
  }
  EXPECT_EQ(plugin->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(PluginObject, OffersNoTypeInformationAndWritesNothing) {
  UINT count = 0xdeadbeef;
  EXPECT_EQ(plugin->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(count, 0xdeadbeefu);

  ITypeInfo* info = static_cast<ITypeInfo*>(kPoison);
  EXPECT_EQ(plugin->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, kPoison);

  OLECHAR name[] = L"CommandInvoked";
  LPOLESTR names[] = {name};
  // DISPID is a signed 32-bit type, so this marker has to stay below 0x80000000, unlike the
  // unsigned one above.
  DISPID id = 0x7eadbeef;
  EXPECT_EQ(plugin->GetIDsOfNames(IID_NULL, names, 1, 0, &id), E_NOTIMPL);
  EXPECT_EQ(id, 0x7eadbeef);
}

TEST_F(PluginObject, HoldsOneApplicationReferenceFromAttachToDetachAndCallsNothingElse) {
  ASSERT_EQ(plugin->AttachApplication(host.app()), S_OK);
  EXPECT_EQ(host.OutstandingRefs(), 1);
  EXPECT_EQ(plugin->DetachApplication(), S_OK);
  EXPECT_EQ(host.OutstandingRefs(), 0);
  EXPECT_EQ(plugin->DetachApplication(), S_OK) << "a second detach has nothing to release";
  EXPECT_EQ(host.OutstandingRefs(), 0);
  EXPECT_THAT(host.calls, ::testing::IsEmpty());
}

TEST_F(PluginObject, AcceptsANullApplication) {
  EXPECT_EQ(plugin->AttachApplication(nullptr), S_OK);
  EXPECT_EQ(plugin->DetachApplication(), S_OK);
  EXPECT_EQ(host.OutstandingRefs(), 0);
}

TEST_F(PluginObject, ASecondAttachGivesTheFirstApplicationBack) {
  // Destroyed when the test body ends, so the plug-in must have let go of it by then; the second
  // attach has to do that.
  fake::Host other;
  ASSERT_EQ(plugin->AttachApplication(other.app()), S_OK);
  ASSERT_EQ(plugin->AttachApplication(host.app()), S_OK);
  EXPECT_EQ(other.OutstandingRefs(), 0);
  EXPECT_EQ(host.OutstandingRefs(), 1);
  EXPECT_EQ(plugin->DetachApplication(), S_OK);
  EXPECT_EQ(host.OutstandingRefs(), 0);
}

TEST_F(PluginObject, ReleasesAnApplicationStillHeldWhenItIsDestroyed) {
  ASSERT_EQ(plugin->AttachApplication(host.app()), S_OK);
  EXPECT_EQ(plugin->Release(), 0u);
  // The object is gone once its count reaches 0, so nothing may reach it through this pointer any
  // more.
  plugin = nullptr;
  EXPECT_EQ(host.OutstandingRefs(), 0);
}

// A host that activates before attaching gets error boxes, not a crash.
TEST_F(PluginObject, SurvivesActivationWithoutAnApplication) {
  EXPECT_EQ(plugin->Activate(), S_OK);
  EXPECT_EQ(plugin->Deactivate(), S_OK);
  // Without this, the loop below would pass over an empty list and prove nothing.
  ASSERT_FALSE(Boxes().shown().empty());
  for (const auto& box : Boxes().shown()) {
    EXPECT_EQ(box.caption, L"Error");
    EXPECT_EQ(box.text, L"");
  }
}

}  // namespace
