/*
 * Reads the two model profiles under `agent_defaults` in a TOML settings text and writes changed
 * ones back while keeping the rest of the text as it was. Reading goes through toml++; editing
 * cuts the text into statements, drops those that belong to `agent_defaults`, inserts a newly
 * encoded block and reads the result back before accepting it. Saving and picking a model both
 * hold the storage lock from reading the stored profiles to writing the file, with the sign-in
 * rule checked in between.
 */
#include "core/agents/agent_defaults.h"

#include <toml++/toml.h>

#include <sstream>
#include <vector>

#include "base/fs.h"
#include "core/agents/connections.h"
#include "core/common/shell_words.h"
#include "core/common/storage.h"
#include "core/settings/cached_config.h"

namespace olva::core::agents {

namespace fs = std::filesystem;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::invalid_input, std::move(text)); }

std::string position(const toml::source_region& where) {
  return " at line " + std::to_string(where.begin.line) + " column " + std::to_string(where.begin.column);
}

// toml++ reports bad syntax by throwing; the exception is turned into a result here, with its
// position in the message, so callers handle only results.
base::Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << e.description() << position(e.source());
    return base::fail(ErrorKind::parse, out.str());
  }
}

// Names a value for an error message, such as ``integer `3` `` or `string "x"`. The kind is tested
// before a value is taken out, so the dereferences hold.
std::string type_text(const toml::node& node) {
  if (auto s = node.value<std::string>(); s && node.is_string()) return "string \"" + *s + "\"";
  if (node.is_integer()) return "integer `" + std::to_string(*node.value<std::int64_t>()) + "`";
  if (node.is_floating_point()) return "floating point `" + std::to_string(*node.value<double>()) + "`";
  if (node.is_boolean()) return std::string("boolean `") + (*node.value<bool>() ? "true" : "false") + "`";
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return "date or time";
}

// Accepts only the five known keys, with string values. Keys that are absent leave their field as
// a new `ModelProfile` has it.
base::Result<ModelProfile> read_profile(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (!table) return base::fail(message("invalid type: " + type_text(node) + ", expected struct ModelProfile" +
                                        position(node.source())));
  ModelProfile p;
  for (const auto& [key, value] : *table) {
    // `connection` gets no pointer because its field is optional, unlike the four plain strings; a
    // null pointer with any other key means an unknown field.
    std::string* field = key == "agent" ? &p.agent : key == "model" ? &p.model : key == "effort" ? &p.effort
                         : key == "mode" ? &p.mode : nullptr;
    if (!field && key != "connection")
      return base::fail(message("unknown field `" + std::string(key.str()) +
                                "`, expected one of `agent`, `connection`, `model`, `effort`, `mode`" +
                                position(key.source())));
    if (!value.is_string())
      return base::fail(message("invalid type: " + type_text(value) + ", expected a string" + position(value.source())));
    std::string text = *value.value<std::string>();
    if (field) *field = std::move(text);
    else p.connection = std::move(text);
  }
  return p;
}

// A TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  // Bytes are taken as unsigned, so those of UTF-8 letters are above 0x7F and pass unchanged; as
  // signed values they could fall under the control character test.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

/// One statement of a TOML text as the editor sees it: where it begins and ends (the line feed
/// included), whether it is a table header, and the first segment of its name or key.
struct Statement {
  std::size_t begin = 0;
  std::size_t end = 0;
  enum class Kind { header, key, blank_or_comment } kind = Kind::blank_or_comment;
  std::string first;
};

// Gives `agent_defaults` for `agent_defaults.default_model]`, and `a.b` for `"a.b".c`, as a dot
// inside quotes does not end the segment. Escapes in a quoted name are not decoded.
std::string first_segment(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && (name[i] == ' ' || name[i] == '\t')) ++i;
  if (i < name.size() && (name[i] == '"' || name[i] == '\'')) {
    char q = name[i];
    std::size_t close = name.find(q, i + 1);
    return std::string(name.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
  }
  std::size_t j = i;
  while (j < name.size() && name[j] != '.' && name[j] != ' ' && name[j] != '\t' && name[j] != '=' && name[j] != ']')
    ++j;
  return std::string(name.substr(i, j - i));
}

// Splits a text that parses as TOML into statements: a line, or several when a multi-line string,
// array or inline table goes on.
std::vector<Statement> statements_of(std::string_view text) {
  // The statements adjoin without gaps, so joining their ranges gives the text back unchanged. The
  // editor relies on this to keep what it does not own.
  std::vector<Statement> out;
  std::size_t i = 0;
  while (i < text.size()) {
    Statement s;
    s.begin = i;
    std::size_t j = i;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && text[j] == '[') {
      s.kind = Statement::Kind::header;
      // Skips one bracket for a table or two for an array of tables.
      std::size_t k = j;
      while (k < text.size() && text[k] == '[') ++k;
      s.first = first_segment(text.substr(k));
    } else if (j < text.size() && text[j] != '#' && text[j] != '\n' && text[j] != '\r') {
      s.kind = Statement::Kind::key;
      s.first = first_segment(text.substr(j));
    }
    // Walk to the end of the statement, past strings and brackets.
    int depth = 0;
    std::size_t k = j;
    for (; k < text.size(); ++k) {
      char c = text[k];
      // Quotes and brackets in a comment must not count. Inside an open array the comment ends
      // only its line, not the statement.
      if (c == '#') {
        while (k < text.size() && text[k] != '\n') ++k;
        if (depth == 0) break;
        continue;
      }
      // A line feed ends the statement only outside brackets; the line feeds of multi-line strings
      // are passed over with the string below.
      if (c == '\n') {
        if (depth == 0) break;
        continue;
      }
      if (c == '"' || c == '\'') {
        bool multi = text.substr(k, 3) == std::string(3, c);
        std::string close = multi ? std::string(3, c) : std::string(1, c);
        std::size_t from = k + close.size();
        for (;;) {
          std::size_t at = text.find(close, from);
          if (at == std::string_view::npos) {
            k = text.size();
            break;
          }
          // In a double-quoted string, an odd number of backslashes before the quote means it is
          // escaped. In `"a\"b"` the inner quote has one and is skipped; in `"a\\"` the last has
          // two and closes the string. Single-quoted strings have no escapes.
          std::size_t backslashes = 0;
          while (c == '"' && at > from + backslashes && text[at - 1 - backslashes] == '\\') ++backslashes;
          if (backslashes % 2 == 1) {
            from = at + 1;
            continue;
          }
          // Stops on the last closing quote; the loop's own step then moves past it.
          k = at + close.size() - 1;
          // A multi-line string may end with up to two more quotes of its own.
          while (multi && k + 1 < text.size() && text[k + 1] == c) ++k;
          break;
        }
        continue;
      }
      // Only values are counted: a header's brackets close on its own line and need no depth.
      if (s.kind == Statement::Kind::key && (c == '[' || c == '{')) ++depth;
      if (s.kind == Statement::Kind::key && (c == ']' || c == '}')) --depth;
    }
    // Includes the line feed, so the next statement begins at a line's start. The last one may
    // have none.
    s.end = k < text.size() ? k + 1 : text.size();
    out.push_back(std::move(s));
    i = s.end;
  }
  return out;
}

}  // namespace

base::Result<AgentDefaults> read_agent_defaults(std::string_view config_text) {
  auto invalid = [](const base::Error& e) { return base::fail(message("Invalid agent defaults: " + e.message)); };
  auto table = parse_toml(config_text);
  if (!table) return invalid(table.error());
  AgentDefaults defaults;
  const toml::node* node = table->get("agent_defaults");
  // A text without the table is valid and gives the built-in defaults.
  if (!node) return defaults;
  const toml::table* defaults_table = node->as_table();
  if (!defaults_table)
    return invalid(message("invalid type: " + type_text(*node) + ", expected struct AgentDefaults" + position(node->source())));
  // A profile that is present replaces its default as a whole, not field by field; one that is
  // absent keeps the default. Other keys of the table are not looked at.
  for (auto [name, profile] : {std::pair{"default_model", &defaults.default_model}, std::pair{"private_model", &defaults.private_model}}) {
    if (const toml::node* p = defaults_table->get(name)) {
      auto read = read_profile(*p);
      if (!read) return invalid(read.error());
      *profile = std::move(*read);
    }
  }
  return defaults;
}

// The connection line is written only when one is set, so that none and an empty one stay
// different when read back.
std::string encode_agent_defaults(const AgentDefaults& defaults) {
  std::string out;
  auto table = [&](const char* name, const ModelProfile& p) {
    out += std::string("[agent_defaults.") + name + "]\n";
    out += "agent = " + toml_string(p.agent) + "\n";
    if (p.connection) out += "connection = " + toml_string(*p.connection) + "\n";
    out += "model = " + toml_string(p.model) + "\neffort = " + toml_string(p.effort) + "\nmode = " + toml_string(p.mode) + "\n";
  };
  table("default_model", defaults.default_model);
  out += "\n";
  table("private_model", defaults.private_model);
  return out;
}

base::Result<std::string> replace_agent_defaults(std::string_view text, const AgentDefaults& defaults) {
  // `statements_of` expects valid TOML, so a broken file is refused before anything is cut.
  if (auto parsed = parse_toml(text); !parsed) return base::fail(message("Invalid configuration: " + parsed.error().message));
  auto statements = statements_of(text);
  std::vector<bool> owned(statements.size(), false);
  std::optional<std::size_t> insert_at;
  bool in_owned_table = false;
  bool seen_header = false;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& s = statements[i];
    if (s.kind == Statement::Kind::header) {
      seen_header = true;
      in_owned_table = s.first == "agent_defaults";
      // The new block takes the place of the first owned table; later ones are only removed.
      if (in_owned_table && !insert_at) insert_at = s.begin;
    }
    // Covers the forms without a header, `agent_defaults = {...}` and
    // `agent_defaults.default_model.agent = "x"`. After a header the same key would belong to that
    // table and must stay.
    if (s.kind == Statement::Kind::key && !seen_header && s.first == "agent_defaults") owned[i] = true;
    if (in_owned_table) owned[i] = true;
  }
  // The comments and blank lines that end a removed table stay: they introduce what follows.
  for (std::size_t i = statements.size(); i-- > 0;) {
    // Going backwards releases a whole run. For key, blank, comment, `[other]`, the comment is
    // released first and then the blank, while the key stays owned. A comment between two owned
    // keys is removed with them.
    if (!owned[i] || statements[i].kind != Statement::Kind::blank_or_comment) continue;
    if (i + 1 == statements.size() || !owned[i + 1]) owned[i] = false;
  }
  std::string block = encode_agent_defaults(defaults);
  std::string out;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // The statement at this place is the owned header itself, so the block stands where it stood
    // and the header is dropped by the next test.
    if (insert_at && statements[i].begin == *insert_at) out += block + "\n";
    if (!owned[i]) out.append(text.substr(statements[i].begin, statements[i].end - statements[i].begin));
  }
  if (!insert_at) {
    // With no table to replace, the block goes to the end after one blank line: `a = 1` without a
    // line feed gets two. An empty text gets the block alone.
    if (!out.empty() && out.back() != '\n') out += "\n";
    if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
    out += block;
  }
  // The edit is checked by reading it back: a text this editor misread is refused, never written.
  auto back = parse_toml(out);
  if (!back) return base::fail(message("Could not encode agent defaults: " + back.error().message));
  auto reread = read_agent_defaults(out);
  // Parsing alone is not enough, as a leftover could still parse but change a profile; the values
  // read back must equal those asked for.
  if (!reread || *reread != defaults)
    return base::fail(message("Could not encode agent defaults: the settings file's layout could not be kept"));
  return out;
}

// Takes no lock itself, so the caller must hold it. A refused edit returns before the file is
// touched.
base::Result<void> write_agent_defaults(const fs::path& config, const AgentDefaults& defaults) {
  std::string text = OLVA_TRY(read_text_if_present(config));
  std::string edited = OLVA_TRY(replace_agent_defaults(text, defaults));
  return write_file_atomically(config, edited);
}

base::Result<void> require_sign_in_for_olva_ai(const AgentDefaults& changed, const AgentDefaults& stored,
                                               bool signed_in) {
  if (signed_in) return {};
  // Only a profile that changes and names `olva-ai` asks for sign-in. One already stored does not
  // stop a signed-out person from changing the other profile.
  bool newly = (changed.default_model.agent == "olva-ai" && changed.default_model != stored.default_model) ||
               (changed.private_model.agent == "olva-ai" && changed.private_model != stored.private_model);
  if (newly)
    return base::fail(ErrorKind::permission_denied,
                      "Connect your Olva account to use Olva AI on this machine. Your conversation will continue "
                      "after you approve access.");
  return {};
}

base::Result<void> save_agent_defaults(const AgentDefaults& defaults, bool signed_in, std::optional<fs::path> config) {
  fs::path path = config.value_or(user_config_path());
  // Held until the function returns, so no other holder of this lock can change the file between
  // the comparison with the stored profiles and the write.
  auto lock = OLVA_TRY(common::lock_storage_file(path));
  AgentDefaults stored = OLVA_TRY(read_agent_defaults(OLVA_TRY(read_text_if_present(path))));
  OLVA_TRY(require_sign_in_for_olva_ai(defaults, stored, signed_in));
  return write_agent_defaults(path, defaults);
}

base::Result<void> pick_model_for_new_chats(const ModelPick& pick, bool signed_in, std::optional<fs::path> config) {
  if (pick.agent.empty() || pick.model.empty()) return base::fail(message("Choose an agent and model"));
  fs::path path = config.value_or(user_config_path());
  auto lock = OLVA_TRY(common::lock_storage_file(path));
  AgentDefaults stored = OLVA_TRY(read_agent_defaults(OLVA_TRY(read_text_if_present(path))));
  const ModelProfile& priv = stored.private_model;
  // A pick that matches the private profile, or its agent when no private model is set, changes
  // nothing and leaves the default profile alone.
  if (pick.agent == priv.agent && (priv.model.empty() || priv.model == pick.model)) return {};
  AgentDefaults changed = stored;
  ModelProfile& d = changed.default_model;
  // Effort and mode belong to the earlier agent, so another agent starts with a new profile and
  // takes the pick's connection.
  if (d.agent != pick.agent) {
    d = ModelProfile{pick.agent, pick.connection, "", "", ""};
  }
  // A new model of the same agent keeps the mode but loses the effort, which was chosen for the
  // earlier model.
  if (d.model != pick.model) {
    d.model = pick.model;
    d.effort.clear();
  }
  // Picking what is already stored succeeds without a write and without asking for sign-in.
  if (changed == stored) return {};
  OLVA_TRY(require_sign_in_for_olva_ai(changed, stored, signed_in));
  return write_agent_defaults(path, changed);
}

// The pick travels as JSON in one quoted argument, so spaces and quotes in a model name do not
// split the command.
std::string pick_model_command_line(const ModelPick& pick) {
  return "olva agents settings --pick-model " + common::quote_shell_argument(base::json::write(pick));
}

}  // namespace olva::core::agents
