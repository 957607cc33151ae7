// Which origins a Mac may talk to, and where request paths may lead.
#include "relay_client/relay_url.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "relay_client/api.h"

namespace vek {
namespace {

const char* const originMessage =
    "Server must be an HTTPS origin. HTTP is allowed only for localhost testing.";

TEST(RelayOrigin, AcceptsHttpsAnywhereAndHttpOnlyOnLoopback) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"https://relay.example.com", true},
      {"https://relay.example.com/", true},
      {"https://relay.example.com:8443", true},
      {"https://relay.example.com:8443/", true},
      {"https://10.0.0.5", true},
      {"https://[2001:db8::1]:443", true},
      {"http://localhost", true},
      {"http://localhost:8787", true},
      {"http://localhost/", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8787/", true},
      {"http://[::1]", true},
      {"http://[::1]:8787", true},
      // Longer paths, queries, fragments, user parts.
      {"https://relay.example.com/v1", false},
      {"https://relay.example.com//", false},
      {"https://relay.example.com?x=1", false},
      {"https://relay.example.com/?", false},
      {"https://relay.example.com#top", false},
      {"https://user@relay.example.com", false},
      {"https://user:secret@relay.example.com", false},
      {"https://@relay.example.com", false},
      // Plain http off loopback, loopback spelled differently, other schemes.
      {"http://relay.example.com", false},
      {"http://10.0.0.5:8787", false},
      {"http://127.0.0.2", false},
      {"http://LOCALHOST", false},
      {"http://[0:0:0:0:0:0:0:1]", false},
      {"http://::1", false},
      {"http://localhost.example.com", false},
      {"ftp://relay.example.com", false},
      {"ws://localhost", false},
      {"HTTPS://relay.example.com", false},
      {"relay.example.com", false},
      {"//relay.example.com", false},
      // Not a URL with a host.
      {"", false},
      {"https:", false},
      {"https://", false},
      {"https:///", false},
      {"https:relay.example.com", false},
      {"https://relay example.com", false},
      {" https://relay.example.com", false},
      {"https://relay.example.com ", false},
      {"https://relay.example.com:", false},
      {"https://relay.example.com:port", false},
      {"https://relay.example.com:65536", false},
      {"https://[::1", false},
      {"https://[relay]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelayOrigin::parse(c.text).has_value(), c.accepted) << c.text;
    if (!c.accepted) {
      try {
        API api(c.text, std::nullopt);
        ADD_FAILURE() << c.text << " was accepted by API";
      } catch (const VEKError& error) {
        EXPECT_EQ(error.message(), originMessage) << c.text;
      }
    }
  }
}

TEST(RelayOrigin, KeepsTheOriginTextAndNamesTheRelayByItsAuthority) {
  API api("http://[::1]:8787/", std::nullopt);
  EXPECT_EQ(api.server(), "http://[::1]:8787/");
  EXPECT_EQ(RelayOrigin::parse("http://[::1]:8787/")->authority(), "[::1]:8787");
  EXPECT_EQ(RelayOrigin::parse("https://relay.example.com")->authority(), "relay.example.com");
}

TEST(RelayPath, ResolvesOnlyToTheRelayItself) {
  struct Case {
    const char* origin;
    const char* path;
    const char* url;  // nullptr: "Invalid API path"
  };
  const Case cases[] = {
      {"https://relay.example.com", "/v1/group", "https://relay.example.com/v1/group"},
      {"https://relay.example.com/", "/v1/group", "https://relay.example.com/v1/group"},
      {"http://127.0.0.1:8787", "/v1/jobs/J/events?after=3",
       "http://127.0.0.1:8787/v1/jobs/J/events?after=3"},
      {"http://[::1]:8787", "/v1/group", "http://[::1]:8787/v1/group"},
      {"https://relay.example.com", "/v1/devices/../group", "https://relay.example.com/v1/group"},
      {"https://relay.example.com", "/../../etc/passwd", "https://relay.example.com/etc/passwd"},
      {"https://relay.example.com", "/v1/./group#part", "https://relay.example.com/v1/group"},
      {"https://relay.example.com", "/v1/devices/a%20b",
       "https://relay.example.com/v1/devices/a%20b"},
      {"https://relay.example.com", "//relay.example.com/v1/group",
       "https://relay.example.com/v1/group"},
      {"https://relay.example.com", "v1/group", nullptr},
      {"https://relay.example.com", "", nullptr},
      {"https://relay.example.com", "https://other.example.com/v1/group", nullptr},
      {"https://relay.example.com", "//other.host/x", nullptr},
      {"https://relay.example.com", "//relay.example.com:444/x", nullptr},
      {"https://relay.example.com", "//user@relay.example.com/x", nullptr},
      {"https://relay.example.com", "//", nullptr},
      {"http://127.0.0.1:8787", "//127.0.0.1:9/x", nullptr},
      {"https://relay.example.com", "/v1/devices/a b", nullptr},
      {"https://relay.example.com", "/v1/devices/a\r\nX-Evil: 1", nullptr},
      {"https://relay.example.com", "/v1/devices/\xc3\xa9", nullptr},
      {"https://relay.example.com", "/v1/devices/%zz", nullptr},
      {"https://relay.example.com", "/v1/devices/%4", nullptr},
  };
  for (const Case& c : cases) {
    API api(c.origin, std::nullopt);
    if (c.url) {
      EXPECT_EQ(api.url(c.path), c.url) << c.origin << " + " << c.path;
    } else {
      try {
        std::string url = api.url(c.path);
        ADD_FAILURE() << c.path << " resolved to " << url;
      } catch (const VEKError& error) {
        EXPECT_EQ(error.message(), "Invalid API path") << c.path;
      }
    }
  }
}

TEST(RelayPath, IdsBecomeSingleSegments) {
  EXPECT_EQ(pathSegment("0f8fad5b-d9cb-469f-a165-70867728950e"),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(pathSegment("../group"), "..%2Fgroup");
  EXPECT_EQ(pathSegment(".."), "%2E%2E");
  EXPECT_EQ(pathSegment("."), "%2E");
  EXPECT_EQ(pathSegment("a?b#c d"), "a%3Fb%23c%20d");
  auto origin = RelayOrigin::parse("https://relay.example.com");
  ASSERT_TRUE(origin);
  for (const char* id : {"..", "../group", "../../v1/group?x", "%2e%2e"}) {
    EXPECT_TRUE(origin->resolve("/v1/devices/" + pathSegment(id))
                    .starts_with("https://relay.example.com/v1/devices/"))
        << id;
  }
}

}  // namespace
}  // namespace vek
