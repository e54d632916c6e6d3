// The sign-in page check over plain readers (the dispatcher's end-to-end tests
// run it against real Chromium).
#include "actions/async_test_util.h"  // first: see http_client.h
#include <gtest/gtest.h>

#include "actions/auth_check.h"

using namespace quenlo::actions;

TEST(SignInCheck, MarkersAndMessage) {
  struct Case {
    const char* name;
    std::string integration, url, source;
    bool signed_out;
  };
  // The calendly rows match without regard to case in both page source and URL, but "Signin"
  // without its blank doesn't count. The openai rows match on the login path or the page title;
  // the bare word "login" in the source, enough for calendly, leaves an openai page signed in.
  const std::vector<Case> cases = {
      {"console page", "calendly", "http://127.0.0.1:1/app/admin/users", "<h1>Members</h1>", false},
      {"login anywhere in the source, in capitals", "calendly", "http://127.0.0.1:1/app/admin", "<a href=/x>LOGIN</a>", true},
      {"sign in with one blank", "calendly", "", "<h1>Sign In</h1>", true},
      {"sign-in host in the URL", "calendly", "https://AUTH.calendly.com/x", "", true},
      {"signin without the blank", "calendly", "http://127.0.0.1:1/a", "Signin", false},
      {"openai path in mixed case", "openai", "http://127.0.0.1:1/Auth/Login?next=1", "", true},
      {"openai title", "openai", "http://127.0.0.1:1/", "<title>Log in to ChatGPT</title>", true},
      {"openai console", "openai", "http://127.0.0.1:1/admin", "login is not an openai marker", false},
  };
  for (const auto& c : cases) {
    auto r = check_auth_page([&] { return c.url; }, [&] { return c.source; }, c.integration);
    EXPECT_EQ(r.has_value(), c.signed_out) << c.name;
    if (r) {
      // The URL is quoted as the reader gave it, capitals included, though matching ignores case.
      EXPECT_EQ(*r, "Not authenticated to " + c.integration + ". Browser is on login page: " + c.url +
                        "\n  Run 'quenlo-agent login' to authenticate first.")
          << c.name;
    }
  }
}

TEST(SignInCheck, NoMarkersReadsNothingAndBrokenReadsPass) {
  int reads = 0;
  auto url = [&] {
    ++reads;
    return std::string("http://127.0.0.1:1/login");
  };
  auto source = [&] {
    ++reads;
    return std::string("Sign in");
  };
  // The integration key is compared exactly, so "Calendly" has no markers although "calendly"
  // does.
  for (const char* integration : {"linear", "", "Calendly"}) EXPECT_FALSE(check_auth_page(url, source, integration));
  // Without markers neither reader may be called, which spares the browser two round trips.
  EXPECT_EQ(reads, 0);
  auto broken = []() -> std::string { throw std::runtime_error("no such window"); };
  // A reader that throws gives no finding instead of an error, even when the other reader returned
  // text that looks like a login page.
  EXPECT_FALSE(check_auth_page(broken, source, "calendly"));
  EXPECT_FALSE(check_auth_page(url, broken, "calendly"));
}
