/*
 * Exercises the propagation macros in plain functions and in coroutines. Small sources such as
 * number and boxed succeed or fail on a flag, the form functions chain them through the macros,
 * and a Steps counter passed by reference shows whether control got past the last macro. The tests
 * compare the returned values, the error kinds and texts, and that counter.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/async/runtime.h"

namespace olva::base {
namespace {
using async::Task;

/// A domain error of the kind the tree keeps beside Error, converting to it for reports.
struct DiskError {
  int sector = 0;
};
Error to_error(const DiskError& e) { return Error(ErrorKind::io, "bad sector " + std::to_string(e.sector)); }

Result<int> number(bool ok) {
  if (!ok) return fail(ErrorKind::io, "disk is full");
  return 41;
}
Result<void> nothing(bool ok) {
  if (!ok) return fail(ErrorKind::not_found, "no such note");
  return {};
}
Result<std::unique_ptr<int>> boxed(bool ok) {
  if (!ok) return fail(ErrorKind::parse, "unreadable box");
  return std::make_unique<int>(5);
}
// Its error type is not Error and does not convert to it, so a function returning Result<int>
// needs a mapping form to pass it on.
std::expected<int, DiskError> read_sector(bool ok) {
  if (!ok) return std::unexpected(DiskError{7});
  return 3;
}

TEST(Result, TryPropagatesAndContextChains) {
  auto inner = []() -> Result<int> { return fail(ErrorKind::io, "disk is full"); };
  auto outer = [&]() -> Result<int> {
    int v = OLVA_TRY_CONTEXT("cannot save the note", inner());
    return v + 1;
  };
  auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cannot save the note: disk is full");
  EXPECT_EQ(r.error().root().message, "disk is full");
  auto ok = []() -> Result<void> { return {}; };
  auto chain = [&]() -> Result<int> {
    // A Result<void> yields nothing, so the macro stands alone as a statement.
    OLVA_TRY(ok());
    return 7;
  };
  EXPECT_EQ(*chain(), 7);
}

// Each form: the value passes through, an error returns at once (nothing after it runs), and the
// mapping forms apply their function. Move-only values come out moved, not copied.
struct Steps {
  int after = 0;  // statements reached after the macro
};

Result<int> plain_form(bool a, bool b, bool c, Steps& s) {
  int n = OLVA_TRY(number(a));
  OLVA_TRY(nothing(b));
  // A unique_ptr cannot be copied, so this line compiles only because the macro moves the value
  // out.
  std::unique_ptr<int> p = OLVA_TRY(boxed(c));
  ++s.after;
  return n + *p;
}

Result<int> map_form(bool ok, Steps& s) {
  int n = OLVA_TRY_MAP(read_sector(ok), to_error);
  // number(true) succeeds, so the lambda must not be applied here; the line checks that a mapper
  // leaves a good value alone.
  int m = OLVA_TRY_MAP(number(true), [](Error e) { return std::move(e).context("never"); });
  ++s.after;
  return n + m;
}

Result<int> map_context_form(Steps& s) {
  // The lambda runs before the increment below, so a fresh counter gives "step 0".
  int m = OLVA_TRY_MAP(number(false), [&s](Error e) { return std::move(e).context("step " + std::to_string(s.after)); });
  ++s.after;
  return m;
}

std::expected<int, DiskError> domain_form(bool ok, Steps& s) {
  int n = OLVA_TRY(read_sector(ok));  // the same error type passes as it is
  ++s.after;
  return n;
}

TEST(Result, TryFormsPassValuesAndReturnErrorsEarly) {
  Steps s;
  // 41 from number plus 5 from boxed.
  EXPECT_EQ(*plain_form(true, true, true, s), 46);
  EXPECT_EQ(s.after, 1);

  struct Case {
    bool a, b, c;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {false, true, true, ErrorKind::io, "disk is full"},
      {true, false, true, ErrorKind::not_found, "no such note"},
      {true, true, false, ErrorKind::parse, "unreadable box"},
  };
  for (const auto& c : cases) {
    // A new counter for each case, so 0 shows that this failure alone stopped before the
    // increment.
    Steps t;
    auto r = plain_form(c.a, c.b, c.c, t);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(t.after, 0) << c.message;
  }

  Steps m;
  // 3 from read_sector plus 41 from number.
  EXPECT_EQ(*map_form(true, m), 44);
  auto mapped = map_form(false, m);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().kind, ErrorKind::io);
  EXPECT_EQ(mapped.error().message, "bad sector 7");
  // Still 1 from the successful call: the failing one shares the counter and added nothing.
  EXPECT_EQ(m.after, 1);

  Steps c;
  auto ctx = map_context_form(c);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().to_string(), "step 0: disk is full");
  EXPECT_EQ(ctx.error().kind, ErrorKind::io);
  EXPECT_EQ(c.after, 0);

  Steps d;
  EXPECT_EQ(*domain_form(true, d), 3);
  auto domain = domain_form(false, d);
  ASSERT_FALSE(domain);
  EXPECT_EQ(domain.error().sector, 7);
  EXPECT_EQ(d.after, 1);
}

// These tasks wrap the plain sources so that a co_await can stand inside the macro's argument.
Task<Result<int>> later_number(bool ok) { co_return number(ok); }
Task<Result<std::unique_ptr<int>>> later_box(bool ok) { co_return boxed(ok); }
Task<std::expected<int, DiskError>> later_sector(bool ok) { co_return read_sector(ok); }

// The coroutine keeps only a reference to the counter, so the caller's Steps must live until the
// task has finished.
Task<Result<int>> co_form(bool a, bool b, Steps& s) {
  int n = OLVA_CO_TRY(co_await later_number(a));
  // A result that needs no awaiting still takes the CO_ form here, because a coroutine may not
  // contain a plain return.
  OLVA_CO_TRY(nothing(true));
  std::unique_ptr<int> p = OLVA_CO_TRY(co_await later_box(b));
  int k = OLVA_CO_TRY_CONTEXT("reading the third", co_await later_number(true));
  ++s.after;
  co_return n + *p + k;
}

Task<Result<int>> co_map_form(bool ok, bool context, Steps& s) {
  int n = OLVA_CO_TRY_MAP(co_await later_sector(ok), to_error);
  // The macro is a single expression, so it can be the unbraced body of the if. With context set
  // it fails every time it is reached, after the sector was read.
  if (context) OLVA_CO_TRY_CONTEXT("reading the tail", co_await later_number(false));
  ++s.after;
  co_return n;
}

TEST(Result, CoroutineFormsPassValuesAndReturnErrorsEarly) {
  async::Runtime rt(1, 1);
  Steps s;
  // 41 + 5 + 41: the third value comes through the context form unchanged.
  EXPECT_EQ(*rt.block_on(co_form(true, true, s)), 87);
  EXPECT_EQ(s.after, 1);

  Steps t;
  auto first = rt.block_on(co_form(false, true, t));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "disk is full");
  auto second = rt.block_on(co_form(true, false, t));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::parse);
  // Both failing runs share t, so 0 covers the two of them.
  EXPECT_EQ(t.after, 0);

  Steps m;
  EXPECT_EQ(*rt.block_on(co_map_form(true, false, m)), 3);
  auto mapped = rt.block_on(co_map_form(false, false, m));
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().message, "bad sector 7");
  auto tail = rt.block_on(co_map_form(true, true, m));
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().to_string(), "reading the tail: disk is full");
  // Of the three runs sharing m, only the first got as far as the increment.
  EXPECT_EQ(m.after, 1);
}

}  // namespace
}  // namespace olva::base
