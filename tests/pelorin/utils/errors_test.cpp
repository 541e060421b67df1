#include "pelorin/utils/errors.hpp"

#include <gtest/gtest.h>

namespace pelorin::utils {
namespace {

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

TEST(Errors, ResultCarriesValueAndWarning) {
  Result<int> ok(3);
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Value(), 3);
  Result<int> warn(4, Error::New("warning"));
  EXPECT_FALSE(warn.Ok());
  EXPECT_EQ(warn.Value(), 4);
  Result<int> bad(Error::New("bad"));
  EXPECT_THROW((void)bad.Value(), Fault);
}

}  // namespace
}  // namespace pelorin::utils
