#pragma once
// The typed request functions: a path and a record type in, the decoded record or a ClientError out.

#include <string>
#include <string_view>
#include <utility>

#include "base/json/parse.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "client/org_records.h"
#include "client/request.h"

namespace olva::client {

/// Reads a record of type T from a whole answer text; the reader's message on failure.
template <class T>
struct AnswerReader {
  static std::expected<T, std::string> read(std::string_view text) {
    auto r = base::json::read<T>(text);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
  }
};

/// The generic JSON value: any one JSON document.
template <>
struct AnswerReader<base::json::Value> {
  static std::expected<base::json::Value, std::string> read(std::string_view text) {
    auto v = base::json::parse(text);
    if (!v) return std::unexpected(v.error().message);
    return std::move(*v);
  }
};

/// An organization's sharing setting takes no key but its own.
template <>
struct AnswerReader<SharingPolicy> {
  static std::expected<SharingPolicy, std::string> read(std::string_view text) {
    auto value = base::json::parse(text);
    if (!value) return std::unexpected(value.error().message);
    if (const auto* object = value->get_object()) {
      for (const auto& member : *object)
        if (member.key != "allow_members")
          return std::unexpected("unknown field `" + member.key + "`, expected `allow_members`");
    }
    auto r = base::json::read<SharingPolicy>(text);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
  }
};

/// The Unreadable error, or the record, of a 2xx answer.
template <class T>
ClientResult<T> decode_answer(const AnswerText& answer) {
  auto r = AnswerReader<T>::read(answer.text);
  if (!r) return fail(ClientError::unreadable(answer.final_url, std::move(r.error())));
  return std::move(*r);
}

/// Writes a request body as compact JSON.
template <class B>
struct BodyWriter {
  static std::string write(const B& body) { return base::json::write(body); }
};

template <>
struct BodyWriter<base::json::Value> {
  static std::string write(const base::json::Value& v) { return base::json::write(v); }
};

template <class T>
ClientResult<T> api_get(const ApiClient& client, std::string_view path) {
  auto answer = OLVA_TRY(api_exchange(client, "GET", path));
  return decode_answer<T>(answer);
}

template <class T>
ClientResult<T> api_delete(const ApiClient& client, std::string_view path) {
  auto answer = OLVA_TRY(api_exchange(client, "DELETE", path));
  return decode_answer<T>(answer);
}

template <class T, class B>
ClientResult<T> api_send_body(const ApiClient& client, std::string_view method, std::string_view path,
                              const B& body) {
  auto answer = OLVA_TRY(api_exchange(client, method, path, BodyWriter<B>::write(body)));
  return decode_answer<T>(answer);
}

template <class T, class B>
ClientResult<T> api_post(const ApiClient& client, std::string_view path, const B& body) {
  return api_send_body<T>(client, "POST", path, body);
}
template <class T, class B>
ClientResult<T> api_put(const ApiClient& client, std::string_view path, const B& body) {
  return api_send_body<T>(client, "PUT", path, body);
}
template <class T, class B>
ClientResult<T> api_patch(const ApiClient& client, std::string_view path, const B& body) {
  return api_send_body<T>(client, "PATCH", path, body);
}
template <class T, class B>
ClientResult<T> api_delete_with_body(const ApiClient& client, std::string_view path, const B& body) {
  return api_send_body<T>(client, "DELETE", path, body);
}

}  // namespace olva::client
