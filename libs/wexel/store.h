#pragma once
// The layout store: the client's handle to one named document of the terminal-session server
// (the workspace layout is the one named "olva"), the read that turns its stored value into a
// `Document` with its version, and the errors of reading and writing a named document.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "wexel/layout.h"
#include "wexel/records.h"
#include "wexel/terminal_session.h"

namespace olva::wexel {

/// Why a named document could not be read or written.
struct DocumentStoreError {
  /// The request itself failed (refused, or the connection lost); passed on unchanged.
  struct Core {
    WexelClientError error;
  };
  /// The stored value is not a document this build reads; `message` is the reader's, ending with
  /// the position in the value's text.
  struct DocumentUnreadable {
    std::string name;
    std::uint64_t version = 0;
    std::string message;
  };
  struct DocumentNotWritten {
    std::string name;
    std::string message;
  };
  /// Every attempt to write met a newer version.
  struct DocumentContended {
    std::string name;
    std::uint64_t attempts = 0;
  };
  using What = std::variant<Core, DocumentUnreadable, DocumentNotWritten, DocumentContended>;
  What what;

  /// "the document `olva` at version 5 is not in a shape this version reads: ...", ...; a core
  /// error's own text.
  [[nodiscard]] std::string to_string() const;
};

/// The store error as the client's: a core error unchanged; an unreadable layout the text that
/// tells the person what to do; the others their own text.
WexelClientError client_error_from_store_error(DocumentStoreError error);

/// The handle to one named document: its name and the client whose connection carries
/// "doc.get" and "doc.set". It keeps no copy of the document.
struct DocStore {
  std::string name = kLayoutDocumentName;
  WexelClient* client = nullptr;
};

/// What "doc.get" gave, as a layout: null is the initial document; anything else is read as a
/// `Document`, the reader's message ending " at line L column C" (lines and columns of the
/// value written out compactly, as it travels). The format is not looked at here.
std::expected<LayoutRead, DocumentStoreError> layout_from_stored(std::string_view name, const DocGot& got);

/// Reads the store's document from the server.
base::async::Task<std::expected<LayoutRead, DocumentStoreError>> read_layout_document(DocStore store);

}  // namespace olva::wexel
