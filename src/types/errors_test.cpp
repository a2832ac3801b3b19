/*
 * Checks that wrapping builds colon-joined text while Is still finds the sentinel at the bottom of
 * the chain, that equal text alone never matches a sentinel, and that error lists print newest
 * first.
 */
#include "types/errors.h"

#include <gtest/gtest.h>

namespace pylonex::types {
namespace {

TEST(ErrorTest, WrapBuildsTextAndKeepsIdentityOfCause) {
  struct Case {
    Error err;
    std::string text;
    bool unauthorized;
    bool no_credentials;
  };
  const Case cases[] = {
      {Error::Wrap(Error::Wrap(UnauthorizedError(), "b"), "a"), "a: b: Unauthorized.", true, false},
      {ContactSupportError(NoCredentialsError()),
       "Please contact Pylonex Support. Twitter: @PylonexApp: No Credentials Found.", false, true},
      {Error::New("Unauthorized."), "Unauthorized.", false, false},  // same text, not the sentinel
      {UnauthorizedError(), "Unauthorized.", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(c.err.Is(UnauthorizedError()), c.unauthorized);
    EXPECT_EQ(c.err.Is(NoCredentialsError()), c.no_credentials);
  }
  // Wrapping an empty error must stay empty, including through ContactSupportError.
  EXPECT_FALSE(Error::Wrap(Error(), "x"));
  EXPECT_FALSE(ContactSupportError(Error()));
  // Message returns only the outermost text, not the joined chain.
  EXPECT_EQ(Error::Wrap(UnauthorizedError(), "m").Message(), "m");
}

TEST(ErrorTest, ErrorListIsNewestFirst) {
  EXPECT_EQ(ErrorListText({}), "");
  // The empty entry is skipped, so one error remains and the singular header is used.
  EXPECT_EQ(ErrorListText({Error(), Error::New("only")}), "1 error occurred:\n\t* only\n\n");
  EXPECT_EQ(ErrorListText({Error::New("old"), Error::New("new")}),
            "2 errors occurred:\n\t* new\n\t* old\n\n");
}

}  // namespace
}  // namespace pylonex::types
