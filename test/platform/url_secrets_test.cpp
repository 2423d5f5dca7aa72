/*
 * Compares MaskURLSecrets with the full expected text for each table row, so a masked value and
 * everything around it must both match, then asks SecretLookingParameter directly about three
 * names.
 */
#include <gtest/gtest.h>

#include "platform/url_secrets.h"

using namespace tessary;

TEST(UrlSecrets, SecretLookingValuesAreMaskedAndTheRestKept) {
  // A masked value may itself contain '=': in "API_KEY=k==#id_token=j" the value is "k==", ended
  // by '#'. The ';' after "access_token=t" ends a value too, and an empty value stays empty.
  for (const auto& [text, shown] : std::vector<std::pair<std::string, std::string>>{
           {"https://b.s3.example/a.jar?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA%2F1&X-Amz-Signature=ab12",
            "https://b.s3.example/a.jar?X-Amz-Algorithm=AWS4&X-Amz-Credential=xxxxx&X-Amz-Signature=xxxxx"},
           {"https://acct.blob.example/c/a.jar?sv=2022-11-02&sig=b64%2B%3D", "https://acct.blob.example/c/a.jar?sv=2022-11-02&sig=xxxxx"},
           {"h/a?access_token=t;API_KEY=k==#id_token=j&state=s", "h/a?access_token=xxxxx;API_KEY=xxxxx#id_token=xxxxx&state=s"},
           // URLs quoted in a message: the value ends where the URL does.
           {"Get \"https://h/a?token=t1\": EOF; see https://h/b?sig=t2 now",
            "Get \"https://h/a?token=xxxxx\": EOF; see https://h/b?sig=xxxxx now"},
           {"h/a?token=&sig&v=1", "h/a?token=&sig&v=1"},  // nothing to hide
           {"what? #5 a=b", "what? #5 a=b"},
           {"", ""},
       }) {
    EXPECT_EQ(MaskURLSecrets(text), shown) << text;
  }
  EXPECT_TRUE(SecretLookingParameter("X-Goog-Signature"));
  EXPECT_TRUE(SecretLookingParameter("password"));
  EXPECT_FALSE(SecretLookingParameter("version"));
}
