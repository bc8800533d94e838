#pragma once
// Running this program as a user service of the computer (the share host, say): a systemd user
// unit where systemd runs for the user, else a detached process of its own. Behind an interface so
// that tests stand it in.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace olva::core::pane {

/// A user service of this program: its unit name, the label people see and its arguments.
struct UserService {
  std::string name;
  std::string label;
  std::vector<std::string> arguments;
};

/// What starting a user service reports: true when the user's services stop at log-out.
using ServiceStarted = base::Result<bool>;

/// Installs and starts user services.
class UserServiceManager {
 public:
  virtual ~UserServiceManager() = default;
  virtual ServiceStarted install_user_service(const UserService& service) = 0;
};

/// The manager of this computer: nothing when `OLVA_SERVICES` is "off"; a systemd user unit
/// (enabled and started) when the user's systemd answers; else a detached process.
UserServiceManager& system_user_services();

/// "com.olva.<name>.<first 24 hex digits of the SHA-256 of the per-user home's path>", one per home.
base::Result<std::string> user_service_name(const std::string& name);

/// The unit file text for `service`, running `program` (quoted for systemd's command-line rules).
std::string systemd_unit_text(const UserService& service, const std::string& program,
                              const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace olva::core::pane
