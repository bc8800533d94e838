#include "core/agents/agent_accounts.h"

namespace olva::core::agents {

base::Result<std::vector<Account>> read_account_rows(std::string_view text) {
  return base::json::read<std::vector<Account>>(text);
}

base::Result<Saved> read_saved(std::string_view text) { return base::json::read<Saved>(text); }

}  // namespace olva::core::agents
