// Where a pane's endpoint lies: the panes folder, the session folder, and the file name.

#include <gtest/gtest.h>

#include "base/testing/temp.h"
#include "core/pane/upgrade/pane_reach.h"

namespace olva::core::pane {
namespace {

using base::testing::ScopedEnv;

TEST(PaneEndpointPath, FolderSessionAndName) {
  ScopedEnv session("OLVA_WEXEL_SESSION", "s");
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::optional<std::string> panes;
    std::string id, path;
  } cases[] = {
      {"/p", "3", "/p/s/3.sock"},
      {"/p", "local-7", "/p/local-7.sock"},
      // One '-' per character, whatever its length in bytes.
      {"/p", "caf\xc3\xa9", "/p/s/caf-.sock"},
      {"/p", "a:b/c\xf0\x9f\x99\x82", "/p/s/a-b-c-.sock"},
      {"/p", "", "/p/s/.sock"},
      // An empty value still counts: the endpoint is relative to the working folder.
      {"", "3", "s/3.sock"},
      // A value that is not UTF-8 counts as unset.
      {"/p\xff", "3", "/home/u/.olva/panes/s/3.sock"},
      {std::nullopt, "3", "/home/u/.olva/panes/s/3.sock"},
  };
  for (const auto& c : cases) {
    ScopedEnv panes("OLVA_PANES", c.panes);
    EXPECT_EQ(pane_endpoint_path(c.id).string(), c.path) << c.id;
  }
}

}  // namespace
}  // namespace olva::core::pane
