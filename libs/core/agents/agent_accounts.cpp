#include "core/agents/agent_accounts.h"

namespace olva::core::common {

base::Result<std::vector<Account>> read_account_rows(std::string_view text) {
  return base::json::read<std::vector<Account>>(text);
}

base::Result<Saved> read_saved(std::string_view text) { return base::json::read<Saved>(text); }

}  // namespace olva::core::common
