#pragma once
// The tools offered to agents, as `tools/list` shows them: names, descriptions and input schemas,
// in the fixed order agents see them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.h"

namespace olva::core::browser_mcp {

/// One (argument name, JSON type name) pair of a plain tool.
using ToolParam = std::pair<std::string_view, std::string_view>;

/// A tool definition {"name", "description", "inputSchema"} whose schema lists `properties` and
/// `required` as given, with "additionalProperties" false.
base::json::Value tool_definition(std::string_view name, std::string_view description, base::json::Object properties,
                                  base::json::Array required);

/// A plain tool: every argument {"type": <type>} and required, in the given order.
base::json::Value simple_tool_definition(std::string_view name, std::string_view description,
                                         const std::vector<ToolParam>& params);

/// The enum lists of `olva_open`'s schema: the 12 interfaces and the 18 settings sections.
base::json::Array interface_names();
base::json::Array settings_section_names();

/// `olva_context`, `olva_machines` and `olva_open`, in that order.
std::vector<base::json::Value> app_control_tools();

/// A connection the app catalogue offers, as `olva_connect`'s description names it.
struct CatalogConnection {
  std::string name;
  std::string label;
  std::vector<std::string> access;  // the access choices, when it has some
};

/// The connection list of `olva_connect`'s description: "name (label; access a, b)", joined by ", ".
std::string connection_names_text(const std::vector<CatalogConnection>& connections);

/// Installs where the tools list reads the cached catalogue's connections (none when it cannot be
/// read); until then the list is empty, as for an unreadable catalogue.
void set_catalog_connections(std::function<std::optional<std::vector<CatalogConnection>>()> source);

/// Every tool offered to an agent, in order; the eleven browser action tools only with `automation`.
std::vector<base::json::Value> browser_tool_definitions(bool automation);

}  // namespace olva::core::browser_mcp
