// The rate-limit check and Fail, driven the way the server drives checks.
#include "app/ratelimit_check.hpp"

#include <gtest/gtest.h>

namespace vantorel::app {
namespace {

// Holds both the request's own flag and the number of replies sent, so a check that changes one
// without the other is noticed.
struct Outcome {
  bool answered = false;
  int replies = 0;
  http::Response response;
};

// Each run gets a fresh request. The reply writes to the local outcome by reference, so the check
// has to answer before it returns, not later.
Outcome RunCheck(const HandlerFunc& check) {
  http::Request req;
  req.method = "GET";
  req.path = "/metrics";
  Outcome out;
  http::Reply reply = [&](http::Response r) {
    out.response = std::move(r);
    ++out.replies;
  };
  Request r{&req, &reply, std::nullopt, false};
  check(r);
  out.answered = r.answered;
  return out;
}

TEST(RatelimitCheckTest, PassesWhileTokensLastThenAnswers429) {
  // Taken as nanoseconds the interval is 3,600 seconds, so no token comes back while the test runs
  // and exactly the burst of 2 passes.
  auto limiter = ratelimit::NewRateLimiter(3'600'000'000'000, 2);
  ASSERT_TRUE(limiter.has_value());
  auto check = Ratelimit(*limiter);
  for (int i = 0; i < 2; ++i) {
    auto passed = RunCheck(check);
    EXPECT_FALSE(passed.answered);
    EXPECT_EQ(passed.replies, 0);
  }
  auto refused = RunCheck(check);
  EXPECT_TRUE(refused.answered);
  ASSERT_EQ(refused.replies, 1);
  EXPECT_EQ(refused.response.status, 429);
  EXPECT_EQ(refused.response.body, "rate limited");  // no line end
  ASSERT_EQ(refused.response.headers.size(), 1u);
  EXPECT_EQ(refused.response.Get("Content-Type"), "text/html");
}

TEST(RatelimitCheckTest, WithoutALimiterEveryRequestPasses) {
  auto check = Ratelimit(nullptr);
  // Far more requests than a small burst would let through, so a hidden default limit would show.
  for (int i = 0; i < 1000; ++i) {
    auto passed = RunCheck(check);
    ASSERT_FALSE(passed.answered);
    ASSERT_EQ(passed.replies, 0);
  }
}

TEST(RequestFailTest, AnswersOnceWithTheErrorText) {
  http::Request req;
  int replies = 0;
  http::Response last;
  http::Reply reply = [&](http::Response r) {
    last = std::move(r);
    ++replies;
  };
  Request r{&req, &reply, Error{"teapot\n"}, false};
  r.Fail(418);
  // A new error text after the answer must not reach the client either: the body checked below is
  // still the first one.
  r.error = Error{"second"};
  r.Fail(500);  // a response has one status; the first answer stands
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(last.status, 418);
  EXPECT_EQ(last.body, "teapot\n");
  EXPECT_EQ(last.Get("Content-Type"), "text/html");

  // No error set: the status with an empty body.
  Request bare{&req, &reply, std::nullopt, false};
  // The reply and its counter are shared with the request above, so one more answer makes 2 and
  // overwrites the last response.
  bare.Fail(403);
  EXPECT_EQ(replies, 2);
  EXPECT_EQ(last.status, 403);
  EXPECT_EQ(last.body, "");
}

}  // namespace
}  // namespace vantorel::app
