#include "pelorin/utils/errors.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "pelorin/utils/clip.hpp"
#include "testing/result.hpp"

namespace pelorin::utils {
namespace {

TEST(ClipValue, KeepsShortValuesAndCutsLongOnesOnACharacter) {
  EXPECT_EQ(ClipValue(""), "");
  EXPECT_EQ(ClipValue(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(ClipValue(std::string(10 << 20, 'a')), std::string(200, 'a') + "... (10485760 bytes in all)");
  // A two-byte character across the cut is left out whole.
  EXPECT_EQ(ClipValue(std::string(199, 'a') + "\u00e9bb"), std::string(199, 'a') + "... (203 bytes in all)");
  EXPECT_EQ(ClipValue(std::string(198, 'a') + "\u00e9bb"), std::string(198, 'a') + "\u00e9... (202 bytes in all)");
  // So is a three- or four-byte character, whichever of its bytes byte 200
  // (the first one left out) is.
  const struct {
    size_t before;
    std::string character;
    size_t kept;
  } cases[] = {
      {196, "\U0001F600", 200},  // F0 9F 98 80 ends at byte 199: kept whole
      {197, "\U0001F600", 197},  // byte 200 is its last: three bytes to back over
      {198, "\U0001F600", 198},
      {199, "\U0001F600", 199},
      {200, "\U0001F600", 200},
      {198, "\u20ac", 198},  // E2 82 AC
      {199, "\u20ac", 199},
  };
  for (const auto& c : cases) {
    const std::string value = std::string(c.before, 'a') + c.character + "bb";
    EXPECT_EQ(ClipValue(value), value.substr(0, c.kept) + "... (" + std::to_string(value.size()) + " bytes in all)")
        << c.before << " bytes, then " << c.character.size() << "-byte character";
  }
}

// A quoted value keeps its note after the closing quote.
TEST(ClipValue, QuotedFormsKeepTheNoteOutsideTheQuotes) {
  EXPECT_EQ(ClipNote(std::string(200, 'a')), "");
  EXPECT_EQ(ClipNote(std::string(201, 'a')), "... (201 bytes in all)");
  EXPECT_EQ(ClipQuoted("x"), "\"x\"");
  EXPECT_EQ(ClipQuoted(std::string(200, 'a')), "\"" + std::string(200, 'a') + "\"");
  EXPECT_EQ(ClipQuoted(std::string(300, 'a')), "\"" + std::string(200, 'a') + "\"... (300 bytes in all)");
}

TEST(Errors, WrappingKeepsInnermostCauseReachable) {
  Error inner = ErrEOF();
  Error mid = Errorf("buffer.ReadAsUint64[int]: {}", inner);
  Error outer = Wrap(mid, "cannot ReadFrom");
  EXPECT_EQ(outer.Message(), "cannot ReadFrom: buffer.ReadAsUint64[int]: EOF");
  EXPECT_TRUE(Is(outer, ErrEOF()));
  EXPECT_EQ(outer.Innermost(), ErrEOF());
  EXPECT_EQ(outer.Unwrap(), mid);
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error::New("EOF"), ErrEOF()));
  EXPECT_FALSE(Is(Error(), ErrEOF()));
  EXPECT_TRUE(Wrap(Error(), "ctx").Ok());
}

TEST(Errors, ErrorfWithoutErrorHasNoCause) {
  Error e = Errorf("level {} above {}", 3, 2);
  EXPECT_EQ(e.Message(), "level 3 above 2");
  EXPECT_FALSE(e.Unwrap());
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

// The form without the value keeps every context wrapped before the quoting
// words; a context after them cannot be placed, so only those words remain.
TEST(Errors, QuotingValueHasAFormWithoutTheValue) {
  const Error quoting =
      Errorf("reading: {}", QuotingValue("cell 1.5 at row 2 is odd", "cell at row 2 is odd; it is not logged"));
  const Error wrapped = Wrap(Errorf("step 3: {}", quoting), "encrypting");
  EXPECT_EQ(wrapped.Message(), "encrypting: step 3: reading: cell 1.5 at row 2 is odd");
  EXPECT_TRUE(QuotesValue(wrapped));
  EXPECT_EQ(TextWithoutValues(wrapped), "encrypting: step 3: reading: cell at row 2 is odd; it is not logged");
  const Error after = Errorf("{} (in a batch)", quoting);
  EXPECT_EQ(TextWithoutValues(after), "cell at row 2 is odd; it is not logged");
  // A message that quotes nothing is its own log form.
  const Error plain = Wrap(ErrEOF(), "reading");
  EXPECT_FALSE(QuotesValue(plain));
  EXPECT_EQ(TextWithoutValues(plain), "reading: EOF");
  EXPECT_EQ(TextWithoutValues(Error()), "");
}

// A value next to an error is never built implicitly: not from two
// arguments, not from a braced pair.
static_assert(!std::is_constructible_v<Result<int>, int, Error>);
static_assert(!std::is_convertible_v<std::pair<int, Error>, Result<int>>);

TEST(Errors, ResultHasThreeDistinctStates) {
  const Error warning = Error::New("warning secret standard HammingWeight is 0");
  const Error failure = Error::New("bad");
  Result<int> value(3);
  Result<int> warned = Result<int>::WithWarning(4, warning);
  Result<int> failed(failure);

  struct Want {
    const char* name;
    const Result<int>& r;
    bool ok, hasValue, hasWarning, isFailed;
    Error err;
  };
  for (const Want& w : {Want{"value", value, true, true, false, false, Error()},
                        Want{"warning", warned, false, true, true, false, warning},
                        Want{"failure", failed, false, false, false, true, failure}}) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.r.Ok(), w.ok);
    EXPECT_EQ(w.r.HasValue(), w.hasValue);
    EXPECT_EQ(w.r.HasWarning(), w.hasWarning);
    EXPECT_EQ(w.r.Failed(), w.isFailed);
    EXPECT_EQ(w.r.Err(), w.err);  // identity: the error handed in, not a copy of its text
  }
  EXPECT_EQ(value.Value(), 3);
  EXPECT_EQ(warned.Value(), 4);

  // An empty warning is no warning.
  Result<int> plain = Result<int>::WithWarning(5, Error());
  EXPECT_TRUE(plain.Ok());
  EXPECT_FALSE(plain.HasWarning());
  EXPECT_EQ(plain.Value(), 5);
}

TEST(Errors, FailedResultHasNoValueToRead) {
  Result<std::string> failed(Errorf("cannot NewParameters: {}", Error::New("invalid LogN")));
  const Result<std::string>& cref = failed;
  for (auto read : std::initializer_list<std::function<void()>>{
           [&] { (void)failed.Value(); },
           [&] { (void)cref.Value(); },
           [&] { (void)std::move(failed).Value(); },
       }) {
    try {
      read();
      ADD_FAILURE() << "reading the value of a failure did not fault";
    } catch (const Fault& f) {
      EXPECT_STREQ(f.what(), "Result: reading the value of a failed result: cannot NewParameters: invalid LogN");
    }
  }
  // A failure needs an error.
  EXPECT_THROW((void)Result<int>{Error()}, Fault);
}

TEST(Errors, ResultHoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  std::unique_ptr<int> p = std::move(r).Value();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
  auto w = Result<std::unique_ptr<int>>::WithWarning(std::make_unique<int>(8), Error::New("w"));
  EXPECT_EQ(*w.Value(), 8);
}

// The test assertions over results stop a test whose result failed.
void AssignFromFailure() {
  ASSERT_OK_AND_ASSIGN(int v, Result<int>(Error::New("no parameters")));
  (void)v;
  ADD_FAILURE() << "not reached";
}
void AssignFromWarning() {
  ASSERT_OK_AND_ASSIGN([[maybe_unused]] int v, Result<int>::WithWarning(1, Error::New("odd")));
}
void StopOnFailure() {
  try {
    (void)testhelp::ValueOrStop(Result<int>(Error::New("no parameters")));
  } catch (const testhelp::StopTest&) {
    return;
  }
  ADD_FAILURE() << "not stopped";
}

TEST(Errors, TestAssertionsStopOnFailure) {
  EXPECT_FATAL_FAILURE(AssignFromFailure(), "failed: no parameters");
  EXPECT_FATAL_FAILURE(AssignFromWarning(), "has a warning: odd");
  EXPECT_NONFATAL_FAILURE(StopOnFailure(), "result failed: no parameters");
  ASSERT_OK_AND_ASSIGN(const int v, Result<int>(9));
  EXPECT_EQ(v, 9);
  EXPECT_EQ(testhelp::ValueAllowingWarning(Result<int>::WithWarning(2, Error::New("w"))), 2);
}

}  // namespace
}  // namespace pelorin::utils
