/*
 * Checks that stored values become layouts or errors with exact texts, and that store errors
 * become the client's texts. No server is involved: values are parsed from literals and handed
 * straight to layout_from_stored, and errors that only a write could give are built by hand. The
 * expected texts are compared whole, so a change of wording or of a reported column fails here.
 */
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "wexel/store.h"

namespace olva::wexel {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON; only its shape may
// be wrong.
DocGot stored(std::string_view text, std::uint64_t version) { return DocGot{*base::json::parse(text), version}; }

TEST(LayoutStore, StoredValuesReadAsDocumentsOrSayWhereTheyStop) {
  struct Case {
    const char* what;
    const char* value;
    const char* error;  // empty: it reads
  };
  // Two unknown keys are planted here, "x" inside the pane node and "extra" in the tab itself.
  const char* tab = R"({"id":"w1:t1","label":null,"root":{"type":"pane","id":"w1:p1","label":null,"shows":{"state":"new_chat","folder":null},"x":[1]},"focused":"w1:p1","zoomed":false,"extra":{}})";
  // Adds the unknown key "more" and gives "focused_space" twice, first w9 and then w1, so w1 must
  // win.
  const std::string with_extras = std::string(R"({"format":2,"next":{"space":2,"tab":2,"pane":2},"spaces":[{"id":"w1","label":null,"tabs":[)") +
                                  tab + R"(],"active_tab":"w1:t1"}],"focused_space":"w9","more":null,"focused_space":"w1"})";
  // Columns count characters of the compact text, from 1. For the missing `spaces`, column 48 is
  // the closing brace of the whole object; for the string it is 8, six letters and two quotes; for
  // the negative format it is 12, the digit after the minus sign.
  const Case cases[] = {
      {"unknown keys at the top and inside a tab are dropped, a repeated key counts with its later value",
       with_extras.c_str(), ""},
      {"a newer format of the right shape is given as it is", R"({"format":3,"next":{"space":1,"tab":1,"pane":1},"spaces":[]})", ""},
      {"no spaces", R"({"format":2,"next":{"space":1,"tab":1,"pane":1}})",
       "the document `olva` at version 5 is not in a shape this version reads: missing field `spaces` at line 1 column 48"},
      {"a string", R"("layout")",
       "the document `olva` at version 5 is not in a shape this version reads: invalid type: string \"layout\", expected "
       "struct Document at line 1 column 8"},
      {"a negative format", R"({"format":-1,"next":{"space":1,"tab":1,"pane":1},"spaces":[]})",
       "the document `olva` at version 5 is not in a shape this version reads: invalid value: integer `-1`, expected u32 "
       "at line 1 column 12"},
      {"a node of no known type, deep inside", R"({"format":2,"next":{"space":1,"tab":1,"pane":1},"spaces":[{"id":"w1","label":null,"tabs":[{"id":"t","label":null,"root":{"type":"leaf"},"focused":"p","zoomed":false}],"active_tab":"t"}]})",
       "the document `olva` at version 5 is not in a shape this version reads: unknown variant `leaf`, expected `pane` or "
       "`split` at line 1 column 134"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = layout_from_stored("olva", stored(c.value, 5));
    // An empty error text marks a case that must read; it skips the error checks below, which need
    // a failed result.
    if (!*c.error) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->version, 5u);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.error);
    ASSERT_TRUE(std::holds_alternative<DocumentStoreError::DocumentUnreadable>(read.error().what));
  }

  auto extras = layout_from_stored("olva", stored(with_extras, 7));
  ASSERT_TRUE(extras);
  EXPECT_EQ(extras->document.focused_space, "w1");
  // Writing the layout again shows what was kept: "x", "extra" and "more" are gone and the focus
  // is w1.
  EXPECT_EQ(base::json::write(document_to_json(extras->document)),
            R"({"format":2,"next":{"space":2,"tab":2,"pane":2},"spaces":[{"id":"w1","label":null,"tabs":[{"id":"w1:t1","label":null,"root":{"type":"pane","id":"w1:p1","label":null,"shows":{"state":"new_chat","folder":null}},"focused":"w1:p1","zoomed":false}],"active_tab":"w1:t1"}],"focused_space":"w1"})");
  // The format number comes through unchecked, so a caller that needs the current format has to
  // compare it itself.
  EXPECT_EQ(layout_from_stored("olva", stored(R"({"format":3,"next":{"space":1,"tab":1,"pane":1},"spaces":[]})", 2))->document.format, 3u);

  // A null value at version 0 must give the initial layout and still report version 0.
  auto nothing = layout_from_stored("olva", DocGot{base::json::Value(), 0});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(base::json::write(document_to_json(nothing->document)),
            R"({"format":2,"next":{"space":1,"tab":1,"pane":1},"spaces":[],"focused_space":null})");
  EXPECT_EQ(nothing->version, 0u);
}

TEST(LayoutStore, StoreErrorsBecomeTheClientsTexts) {
  // The same value as the missing `spaces` case above, but the client's text carries only the
  // reader's message, without the document's name or version 5.
  auto unreadable = layout_from_stored("olva", stored(R"({"format":2,"next":{"space":1,"tab":1,"pane":1}})", 5));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(client_error_from_store_error(unreadable.error()).to_string(),
            "this session's layout was written by a different Olva and cannot be read by this one (missing field "
            "`spaces` at line 1 column 48). Stop that terminal session, then open Olva again.");
  DocumentStoreError contended{DocumentStoreError::DocumentContended{"olva", 8}};
  EXPECT_EQ(client_error_from_store_error(contended).to_string(),
            "the document `olva` was changed by somebody else on each of 8 attempts to write it, so nothing was written");
  DocumentStoreError unwritten{DocumentStoreError::DocumentNotWritten{"olva", "no room"}};
  EXPECT_EQ(client_error_from_store_error(unwritten).to_string(), "the document `olva` could not be written: no room");
  // The kind is compared as well as the text, since callers branch on the kind.
  WexelClientError closed{WexelClientError::Kind::closed, {}, "it ended"};
  DocumentStoreError core{DocumentStoreError::Core{closed}};
  EXPECT_EQ(core.to_string(), closed.to_string());
  EXPECT_EQ(client_error_from_store_error(core).kind, WexelClientError::Kind::closed) << "a core error passes unchanged";
}

}  // namespace
}  // namespace olva::wexel
