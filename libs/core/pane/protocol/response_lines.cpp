/*
 * Turns pane replies into text lines and back, with or without the connection header. Reading goes
 * from text or a parsed value to a Response, and the header is read separately from a parsed
 * value, so one parse can serve both. Writing puts header and reply into one JSON object, header
 * first, and the encoding check looks at the finished line. The relay chains these steps: parse,
 * decode, filter, encode again, then put the original header keys in front.
 */
#include "core/pane/protocol/response_lines.h"

#include "base/json/parse.h"
#include "base/json/record.h"
#include "base/json/write.h"
#include "base/text.h"
#include "base/version.h"

namespace olva::core::pane::protocol {

// The one unit that makes Response's reader (its writers: response_writers.cpp).
OLVA_JSON_INSTANTIATE_READER(Response);

namespace {

// The JSON record behind a PaneGreeting, used for writing only; read_greeting picks the keys out
// by hand so that it can tolerate odd values.
struct Header {
  std::string olva_version;
  bool resource_health = false;
  bool folder_replies = false;
  std::optional<std::string> olva_machine;
};
OLVA_JSON_RECORD(Header, (olva_version, json::defaulted), (resource_health, json::defaulted),
                 (folder_replies, json::defaulted), (olva_machine, json::defaulted | json::skip_empty))

constexpr std::string_view kHeaderKeys[] = {"olva_version", "resource_health", "folder_replies", "olva_machine"};

}  // namespace

PaneGreeting server_greeting(std::optional<std::string> machine) {
  // Filled by position, so the values must follow the order of PaneGreeting's fields; swapping the
  // two flags there would compile unnoticed.
  return PaneGreeting{std::string(base::kVersion), true, true, std::move(machine)};
}

base::Result<Response> read_pane_response(std::string_view line) { return json::read<Response>(line); }

base::Result<Response> read_response_value(const json::Value& value) { return json::read<Response>(value); }

base::Result<Response> read_response_value(const json::Value& value, std::string_view text) {
  return json::read<Response>(value, text);
}

PaneGreeting read_greeting(const json::Value& line) {
  PaneGreeting g;
  if (!line.is_object()) return g;
  // Each key on its own, so a header with one odd value still gives the others.
  if (const json::Value* v = line.find("olva_version"); v && v->is_string()) g.olva_version = v->as_string();
  if (const json::Value* v = line.find("resource_health"); v && v->is_bool()) g.resource_health = v->as_bool();
  if (const json::Value* v = line.find("folder_replies"); v && v->is_bool()) g.folder_replies = v->as_bool();
  if (const json::Value* v = line.find("olva_machine"); v && v->is_string()) g.olva_machine = v->as_string();
  return g;
}

std::string write_response(const Response& response) {
  std::string out;
  out.reserve(128);
  json::write(response, out);
  return out;
}

std::string write_connection_line(const Response& response, const PaneGreeting& greeting) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  Header h{greeting.olva_version, greeting.resource_health, greeting.folder_replies, greeting.olva_machine};
  // Both calls add members to the object already open, which is what makes header and reply one
  // flat object with the header before "type".
  json::write_members(h, w);
  json::write_members(response, w);
  w.end_object();
  out.push_back('\n');
  return out;
}

std::string encode_connection_line(const Response& response, const PaneGreeting& greeting) {
  std::string line = write_connection_line(response, greeting);
  // Checking the finished line covers text at any depth of the reply, without a walk over each
  // variant's fields.
  if (base::is_valid_utf8(line)) return line;
  return write_connection_line(response::Error{"Could not encode the reply: a text in it is not valid UTF-8"}, greeting);
}

json::Value response_to_value(const Response& response) { return json::to_value(response); }

bool set_summary_id(Response& response, std::string_view pane_id) {
  return std::visit(
      [&]<class A>(A& a) {
        // The branch must be chosen at compile time: a.session exists only in Attached, so a plain
        // if would not compile for the other variants.
        if constexpr (std::is_same_v<A, response::Attached>) {
          a.session.id = pane_id;
        } else if constexpr (std::is_same_v<A, response::BrowserAttached>) {
          a.browser.id = pane_id;
        } else if constexpr (std::is_same_v<A, response::MachineAttached>) {
          a.machine.id = pane_id;
        } else if constexpr (std::is_same_v<A, response::FilesAttached>) {
          a.files.id = pane_id;
        } else if constexpr (std::is_same_v<A, response::RemoteAttached>) {
          a.remote.id = pane_id;
        } else {
          return false;
        }
        return true;
      },
      response);
}

base::Result<std::optional<std::string>> relay_server_line(std::string_view server_line,
                                                           const ResponseFilter& filter) {
  auto value = OLVA_TRY(json::parse(server_line));
  auto response = OLVA_TRY(read_response_value(value, server_line));
  // An empty filter keeps the reply. A filter's changes count because the reply is encoded only
  // after this call.
  if (filter && !filter(response)) return std::optional<std::string>();
  json::Value body = json::to_value(response);
  json::Object line;
  // Values are copied as they came, and absent keys are not made up. Other unknown keys of the
  // server's line are lost here.
  for (std::string_view key : kHeaderKeys)
    if (const json::Value* v = value.find(key)) line.push(std::string(key), *v);
  for (json::Member& m : body.as_object().members()) line.push(std::move(m.key), std::move(m.value));
  std::string out = json::write(json::Value(std::move(line)));
  out.push_back('\n');
  return std::optional<std::string>(std::move(out));
}

std::string_view response_tag(const Response& response) {
  // Relies on names() listing the tags in the order of the variant's types.
  return json::detail::UnionCodec<Response>::names()[response.index()];
}

}  // namespace olva::core::pane::protocol
