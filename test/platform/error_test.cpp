#include <gtest/gtest.h>

#include "platform/error.h"

using tessary::Error;

namespace {
struct AuthFailure {
  int code;
};
}  // namespace

TEST(Error, WrapKeepsTextAndChain) {
  Error root = Error::New("connection refused");
  Error wrapped = Error::Wrap(Error::Wrap(root, "failed to fetch"), "failed to analyze artifact");
  EXPECT_EQ(wrapped.message(), "failed to analyze artifact: failed to fetch: connection refused");
  EXPECT_TRUE(wrapped.is(root));
  EXPECT_FALSE(wrapped.is(Error::New("connection refused"))) << "identity, not text";
  EXPECT_EQ(wrapped.cause().cause().message(), "connection refused");
  EXPECT_TRUE(wrapped.contains("fetch"));
}

TEST(Error, TypedPayloadFoundAnywhereInChain) {
  Error typed = Error::Typed(AuthFailure{401}, "authentication failed");
  Error chain = Error::Wrap(Error::WithCause("outer text", typed), "top");
  ASSERT_NE(chain.find<AuthFailure>(), nullptr);
  EXPECT_EQ(chain.find<AuthFailure>()->code, 401);
  EXPECT_EQ(Error::New("plain").find<AuthFailure>(), nullptr);
  EXPECT_EQ(chain.message(), "top: outer text");
}

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_TRUE(none.is(Error{}));
}
