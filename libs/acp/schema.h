#pragma once
// The agent protocol's records that the client side sends and reads. Their names on the wire are
// the protocol's own camelCase ones; fields the system never sets are left out when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace olva::acp {

namespace json = base::json;

/// One environment variable of a server the agent or the system starts.
struct EnvVariable {
  std::string name;
  std::string value;
  std::optional<json::Value> meta;
  bool operator==(const EnvVariable&) const = default;
};
OLVA_JSON_RECORD(EnvVariable, name, value, (meta, json::rename("_meta") | json::defaulted | json::skip_empty))

/// A server started as a program speaking over its standard input and output.
struct McpServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  std::optional<json::Value> meta;
  bool operator==(const McpServerStdio&) const = default;
};
OLVA_JSON_RECORD(McpServerStdio, name, command, (args, json::defaulted), (env, json::defaulted),
                 (meta, json::rename("_meta") | json::defaulted | json::skip_empty))

/// One HTTP header of a server reached over HTTP.
struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
OLVA_JSON_RECORD(HttpHeader, name, value)

/// The tags of the two network forms of a server description.
enum class HttpTransport { http };
OLVA_JSON_ENUM(HttpTransport, "http")
enum class SseTransport { sse };
OLVA_JSON_ENUM(SseTransport, "sse")

/// A server reached over streamable HTTP.
struct McpServerHttp {
  HttpTransport type = HttpTransport::http;
  std::string name;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<json::Value> meta;
  bool operator==(const McpServerHttp&) const = default;
};
OLVA_JSON_RECORD(McpServerHttp, type, name, url, (headers, json::defaulted),
                 (meta, json::rename("_meta") | json::defaulted | json::skip_empty))

/// A server reached over server-sent events.
struct McpServerSse {
  SseTransport type = SseTransport::sse;
  std::string name;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<json::Value> meta;
  bool operator==(const McpServerSse&) const = default;
};
OLVA_JSON_RECORD(McpServerSse, type, name, url, (headers, json::defaulted),
                 (meta, json::rename("_meta") | json::defaulted | json::skip_empty))

/// A server description: the stdio form carries no tag, the network forms carry "type".
struct McpServer : std::variant<McpServerStdio, McpServerHttp, McpServerSse> {
  using variant::variant;
};
OLVA_JSON_UNION(McpServer, json::untagged().named("McpServer"))

/// What the client lets the agent do with files.
struct FileSystemCapabilities {
  bool read_text_file = false;
  bool write_text_file = false;
};
OLVA_JSON_RECORD(FileSystemCapabilities, (read_text_file, json::rename("readTextFile")),
                 (write_text_file, json::rename("writeTextFile")))

/// What the client offers the agent.
struct ClientCapabilities {
  FileSystemCapabilities fs;
  bool terminal = false;
  std::optional<json::Value> meta;
};
OLVA_JSON_RECORD(ClientCapabilities, fs, terminal, (meta, json::rename("_meta") | json::defaulted | json::skip_empty))

/// The params of `initialize`.
struct InitializeRequest {
  std::uint16_t protocol_version = 1;
  ClientCapabilities client_capabilities;
};
OLVA_JSON_RECORD(InitializeRequest, (protocol_version, json::rename("protocolVersion")),
                 (client_capabilities, json::rename("clientCapabilities")))

/// The session methods beyond the baseline that an agent advertises; present means offered.
struct SessionCapabilities {
  std::optional<json::Value> resume;
  std::optional<json::Value> fork;
  std::optional<json::Value> close;
};
OLVA_JSON_RECORD(SessionCapabilities, (resume, json::defaulted), (fork, json::defaulted), (close, json::defaulted))

/// What the agent offers the client.
struct AgentCapabilities {
  bool load_session = false;
  SessionCapabilities session_capabilities;
};
OLVA_JSON_RECORD(AgentCapabilities, (load_session, json::rename("loadSession") | json::defaulted),
                 (session_capabilities, json::rename("sessionCapabilities") | json::defaulted))

/// One sign-in method the agent advertises.
struct AuthMethod {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};
OLVA_JSON_RECORD(AuthMethod, id, name, (description, json::defaulted))

/// The answer to `initialize`, as far as the client reads it.
struct InitializeResponse {
  std::uint16_t protocol_version = 1;
  AgentCapabilities agent_capabilities;
  std::vector<AuthMethod> auth_methods;
};
OLVA_JSON_RECORD(InitializeResponse, (protocol_version, json::rename("protocolVersion") | json::defaulted),
                 (agent_capabilities, json::rename("agentCapabilities") | json::defaulted),
                 (auth_methods, json::rename("authMethods") | json::defaulted))

/// The params of `session/new`.
struct NewSessionRequest {
  std::string cwd;
  std::vector<McpServer> mcp_servers;
  std::optional<json::Value> meta;
};
OLVA_JSON_RECORD(NewSessionRequest, cwd, (mcp_servers, json::rename("mcpServers")),
                 (meta, json::rename("_meta") | json::defaulted | json::skip_empty))

/// The params of `session/load` and of `session/resume`, which take the same fields.
struct ReopenSessionRequest {
  std::string session_id;
  std::string cwd;
  std::vector<McpServer> mcp_servers;
  std::optional<json::Value> meta;
};
OLVA_JSON_RECORD(ReopenSessionRequest, (session_id, json::rename("sessionId")), cwd,
                 (mcp_servers, json::rename("mcpServers")),
                 (meta, json::rename("_meta") | json::defaulted | json::skip_empty))

/// The params of `session/fork`; the empty lists are left out of the message.
struct ForkSessionRequest {
  std::string session_id;
  std::string cwd;
  std::vector<std::string> additional_directories;
  std::vector<McpServer> mcp_servers;
  std::optional<json::Value> meta;
};
OLVA_JSON_RECORD(ForkSessionRequest, (session_id, json::rename("sessionId")), cwd,
                 (additional_directories, json::rename("additionalDirectories") | json::defaulted | json::skip_empty),
                 (mcp_servers, json::rename("mcpServers") | json::defaulted | json::skip_empty),
                 (meta, json::rename("_meta") | json::defaulted | json::skip_empty))

/// The params of `session/close` and of the notification `session/cancel`.
struct SessionIdParams {
  std::string session_id;
};
OLVA_JSON_RECORD(SessionIdParams, (session_id, json::rename("sessionId")))

/// The params of `session/prompt`: the content blocks as the conversation host made them.
struct PromptRequest {
  std::string session_id;
  json::Array prompt;
};
OLVA_JSON_RECORD(PromptRequest, (session_id, json::rename("sessionId")), prompt)

/// The params of `session/set_config_option`.
struct SetConfigOptionRequest {
  std::string session_id;
  std::string config_id;
  std::string value;
};
OLVA_JSON_RECORD(SetConfigOptionRequest, (session_id, json::rename("sessionId")),
                 (config_id, json::rename("configId")), value)

/// The params of `session/set_mode` (the older way to change the mode).
struct SetModeRequest {
  std::string session_id;
  std::string mode_id;
};
OLVA_JSON_RECORD(SetModeRequest, (session_id, json::rename("sessionId")), (mode_id, json::rename("modeId")))

/// The params of `session/set_model` (the older way to change the model).
struct SetModelRequest {
  std::string session_id;
  std::string model_id;
};
OLVA_JSON_RECORD(SetModelRequest, (session_id, json::rename("sessionId")), (model_id, json::rename("modelId")))

/// The params of the system's own `_session/async_task/stop`.
struct StopAsyncTaskRequest {
  std::string session_id;
  std::string async_task_id;
};
OLVA_JSON_RECORD(StopAsyncTaskRequest, (session_id, json::rename("sessionId")),
                 (async_task_id, json::rename("asyncTaskId")))

/// The tool call a permission request is about, as far as the client reads it.
struct ToolCallRef {
  std::string tool_call_id;
  std::optional<std::string> title;
  std::optional<std::string> kind;
};
OLVA_JSON_RECORD(ToolCallRef, (tool_call_id, json::rename("toolCallId")), (title, json::defaulted),
                 (kind, json::defaulted))

/// One answer an agent offers with a permission request.
struct PermissionOption {
  std::string option_id;
  std::string name;
  std::string kind;
};
OLVA_JSON_RECORD(PermissionOption, (option_id, json::rename("optionId")), name, kind)

/// The params of `session/request_permission`.
struct RequestPermissionRequest {
  std::string session_id;
  ToolCallRef tool_call;
  std::vector<PermissionOption> options;
  std::optional<json::Value> meta;
};
OLVA_JSON_RECORD(RequestPermissionRequest, (session_id, json::rename("sessionId")),
                 (tool_call, json::rename("toolCall")), options, (meta, json::rename("_meta") | json::defaulted))

/// The params of `fs/read_text_file`.
struct ReadTextFileRequest {
  std::string session_id;
  std::string path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> limit;
};
OLVA_JSON_RECORD(ReadTextFileRequest, (session_id, json::rename("sessionId")), path, (line, json::defaulted),
                 (limit, json::defaulted))

/// The params of `fs/write_text_file`.
struct WriteTextFileRequest {
  std::string session_id;
  std::string path;
  std::string content;
};
OLVA_JSON_RECORD(WriteTextFileRequest, (session_id, json::rename("sessionId")), path, content)

/// The params of `terminal/create`.
struct CreateTerminalRequest {
  std::string session_id;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> output_byte_limit;
};
OLVA_JSON_RECORD(CreateTerminalRequest, (session_id, json::rename("sessionId")), command, (args, json::defaulted),
                 (env, json::defaulted), (cwd, json::defaulted),
                 (output_byte_limit, json::rename("outputByteLimit") | json::defaulted))

/// The params of `terminal/output`, `terminal/wait_for_exit`, `terminal/kill` and `terminal/release`.
struct TerminalIdRequest {
  std::string session_id;
  std::string terminal_id;
};
OLVA_JSON_RECORD(TerminalIdRequest, (session_id, json::rename("sessionId")), (terminal_id, json::rename("terminalId")))

/// The params of the notification `session/update`, as far as the client routes it.
struct SessionNotification {
  std::string session_id;
  json::Value update;
};
OLVA_JSON_RECORD(SessionNotification, (session_id, json::rename("sessionId")), update)

}  // namespace olva::acp
