/*
 * Fetches a named document from the server, turns the stored value into a layout with its version,
 * and turns each kind of failure into text or into the client's own error. A read passes from the
 * request through the reply's record to the parse of the value. A failed request or a reply of the
 * wrong shape becomes a Core error, while a stored value of the wrong shape becomes
 * DocumentUnreadable.
 */
#include "wexel/store.h"

#include "base/json/write.h"

namespace olva::wexel {

std::string DocumentStoreError::to_string() const {
  struct Text {
    std::string operator()(const Core& e) const { return e.error.to_string(); }
    std::string operator()(const DocumentUnreadable& e) const {
      return document_unreadable_text(e.name, e.version, e.message);
    }
    std::string operator()(const DocumentNotWritten& e) const { return document_not_written_text(e.name, e.message); }
    std::string operator()(const DocumentContended& e) const { return document_contended_text(e.name, e.attempts); }
  };
  return std::visit(Text{}, what);
}

WexelClientError client_error_from_store_error(DocumentStoreError error) {
  // Moving the core error out keeps its kind, which callers test; going through text would lose
  // it.
  if (auto* core = std::get_if<DocumentStoreError::Core>(&error.what)) return std::move(core->error);
  if (const auto* unreadable = std::get_if<DocumentStoreError::DocumentUnreadable>(&error.what))
    return WexelClientError::document(different_layout_text(unreadable->message));
  return WexelClientError::message(error.to_string());
}

std::expected<LayoutRead, DocumentStoreError> layout_from_stored(std::string_view name, const DocGot& got) {
  // The version is kept even for null, so a later write can name the version the server holds for
  // the empty document.
  if (got.value.is_null()) return LayoutRead{initial_layout_document(), got.version};
  // The reply came parsed; its text is written again so that the reader can say where in the
  // document it stopped. A key the stored text repeated counts with its later value either way.
  auto document = json::read<Document>(json::write(got.value));
  if (!document)
    return std::unexpected(DocumentStoreError{
        DocumentStoreError::DocumentUnreadable{std::string(name), got.version, document.error().message}});
  return LayoutRead{std::move(*document), got.version};
}

// The store is taken by value, so its name lives through the waits; its client must be set and
// outlive the task.
base::async::Task<std::expected<LayoutRead, DocumentStoreError>> read_layout_document(DocStore store) {
  base::json::Object params;
  params.insert("name", base::json::Value(store.name));
  auto reply = co_await store.client->call("doc.get", std::move(params));
  if (!reply) co_return std::unexpected(DocumentStoreError{DocumentStoreError::Core{std::move(reply.error())}});
  auto got = read_server_record<DocGot>(*reply);
  if (!got)
    co_return std::unexpected(DocumentStoreError{DocumentStoreError::Core{
        WexelClientError{WexelClientError::Kind::unreadable, "doc.get", got.error().message}}});
  co_return layout_from_stored(store.name, *got);
}

}  // namespace olva::wexel
