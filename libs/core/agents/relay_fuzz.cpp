// Relay parameters from any bytes: never a crash, and an accepted request never carries an option
// that could widen what the agent may do, nor names another conversation.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/parse.h"
#include "core/agents/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace relay = olva::core::agents::relay;
  auto params = olva::base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!params) return 0;
  const relay::RelayScope scope{"conv-1", std::string("pane-1")};
  relay::RelayRoute route = relay::route_relay_request(relay::kRelayMethod, *params, scope);
  if (route.kind != relay::RelayRoute::Kind::accepted) return 0;
  auto words = relay::relay_command_words(route.ask, scope);
  if (!words || words->empty()) std::abort();
  for (const auto& w : *words)
    for (std::string_view refused : {"--allow", "--dir", "--agent", "--connection", "--folder"})
      if (w == refused || w.starts_with(std::string(refused) + "=")) std::abort();
  if (route.ask.command == relay::Relayed::intercept) {
    const std::string& target = (*words)[1];
    if (target != "conv-1" && target != "pane-1") {
      // The target is the first word that is not an option or an option's value.
      bool found = false;
      for (std::size_t i = 1; i < words->size(); ++i) {
        const std::string& w = (*words)[i];
        if (w.size() > 1 && w.front() == '-') {
          if (w.find('=') == std::string::npos && (w == "--model" || w == "--mode" || w == "--effort")) ++i;
          continue;
        }
        if (w != "conv-1" && w != "pane-1") std::abort();
        found = true;
        break;
      }
      if (!found) std::abort();
    }
  }
  return 0;
}
