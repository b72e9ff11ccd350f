#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/allocations.h"
#include "testing/fake_host.h"
#include "testing/message_boxes.h"
#include "testing/plugin_module.h"

// The host's click on the button: the command event naming "Send by Dropwell".
inline HRESULT ClickSendByDropwell(IDispatch* sink) {
  VARIANT arg;
  VariantInit(&arg);
  V_VT(&arg) = VT_BSTR;
  V_BSTR(&arg) = testing_support::Allocations::Get().HostText(L"Send by Dropwell", 16);
  DISPPARAMS params = {&arg, nullptr, 1, 0};
  const HRESULT hr = sink->Invoke(20, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  testing_support::Allocations::Get().FreeHostText(V_BSTR(&arg));
  return hr;
}

// The host's question whether "Send by Dropwell" is enabled, as it asks on a
// refresh: identifier, answer by reference, and a third argument.
inline HRESULT AskStateOfSendByDropwell(IDispatch* sink, VARIANT_BOOL* answer) {
  VARIANT args[3];
  for (VARIANT& arg : args) VariantInit(&arg);
  V_VT(&args[2]) = VT_BSTR;
  V_BSTR(&args[2]) = testing_support::Allocations::Get().HostText(L"Send by Dropwell", 16);
  V_VT(&args[1]) = VT_BYREF | VT_BOOL;
  V_BOOLREF(&args[1]) = answer;
  DISPPARAMS params = {args, nullptr, 3, 0};
  const HRESULT hr = sink->Invoke(21, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  testing_support::Allocations::Get().FreeHostText(V_BSTR(&args[2]));
  return hr;
}

// One fresh plug-in object from the shipped DLL, attached to a fresh fake host.
// Afterwards: no unexpected host call, and the object goes with its last Release.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Boxes().Reset();
    plugin = testing_support::PluginModule::Get().Create();
    // Every text the plug-in makes ends at a page it may not touch.
    testing_support::Allocations::Get().GuardTexts(true);
  }

  void TearDown() override {
    if (plugin) {
      if (attached) plugin->DetachApplication();
      EXPECT_EQ(plugin->Release(), 0u) << "the host's last Release must destroy the object";
    }
    testing_support::Allocations::Get().GuardTexts(false);
    EXPECT_THAT(host.unexpected, ::testing::IsEmpty());
    EXPECT_EQ(host.OutstandingRefs(), 0);
  }

  void Attach() {
    ASSERT_EQ(plugin->AttachApplication(host.app()), S_OK);
    attached = true;
  }

  // The plug-in's IDispatch, as the host sees its event sink.
  IDispatch* Sink() { return plugin; }

  static testing_support::MessageBoxes& Boxes() { return testing_support::MessageBoxes::Get(); }

  // The log since the last call, so each step can be checked on its own.
  std::vector<std::wstring> TakeCalls() {
    std::vector<std::wstring> calls;
    calls.swap(host.calls);
    return calls;
  }

  fake::Host host;
  VGCore::IVGAppPlugin* plugin = nullptr;
  bool attached = false;
};
