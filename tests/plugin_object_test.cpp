#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_host.h"
#include "testing/plugin_module.h"

namespace {

using testing_support::PluginModule;

TEST(PluginObject, Smoke) {
  VGCore::IVGAppPlugin* plugin = PluginModule::Get().Create();
  EXPECT_EQ(plugin->AddRef(), 2u);
  EXPECT_EQ(plugin->Release(), 1u);
  EXPECT_EQ(plugin->Release(), 0u);
}

}  // namespace
