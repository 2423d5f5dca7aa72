// Libraries opened on first use.
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tessary;

TEST(SharedLibrary, FindsFunctionsOrSaysWhyNot) {
  SharedLibrary libc("libc.so.6");
  // The decltype is the function's own type, so the result can be called directly with checked
  // arguments.
  auto* length = FindFunction<decltype(::strlen)>(libc, "strlen");
  ASSERT_NE(length, nullptr) << libc.loadError();
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(libc.loadError(), "");
  EXPECT_EQ(libc.find("no_such_function_here"), nullptr);

  // Constructing with an unknown name does not fail; the reason is read from loadError after a
  // find has returned null.
  SharedLibrary missing("libtessary-missing.so.1");
  EXPECT_EQ(missing.find("anything"), nullptr);
  EXPECT_NE(missing.loadError().find("libtessary-missing.so.1"), std::string::npos) << missing.loadError();
}
