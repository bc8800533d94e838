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

/// Reads a record of type T from a whole answer text; the reader's error (kind parse) on failure.
template <class T>
struct AnswerReader {
  static base::Result<T> read(std::string_view text) { return base::json::read<T>(text); }
};

/// The generic JSON value: any one JSON document.
template <>
struct AnswerReader<base::json::Value> {
  static base::Result<base::json::Value> read(std::string_view text) { return base::json::parse(text); }
};

/// An organization's sharing setting takes no key but its own.
template <>
struct AnswerReader<SharingPolicy> {
  static base::Result<SharingPolicy> read(std::string_view text) {
    base::json::Value value = OLVA_TRY(base::json::parse(text));
    if (const auto* object = value.get_object()) {
      for (const auto& member : *object)
        if (member.key != "allow_members")
          return base::fail(base::ErrorKind::parse, "unknown field `" + member.key + "`, expected `allow_members`");
    }
    return base::json::read<SharingPolicy>(text);
  }
};

/// The Unreadable error, or the record, of a 2xx answer.
template <class T>
ClientResult<T> decode_answer(const AnswerText& answer) {
  auto r = AnswerReader<T>::read(answer.text);
  if (!r) return fail(ClientError::unreadable(answer.final_url, std::move(r.error().message)));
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
